/*
 * Keeps the daemon's control in one atomic slot and turns console requests into calls on it. A
 * request first copies the pointer out of the slot, so a control taken back meanwhile lives until
 * that call returns.
 */
#include "console/DaemonControl.h"

#include <utility>

#include "base/AtomicSharedPtr.h"
#include "base/Log.h"

namespace i2p {
namespace util {

namespace {

// Built on the first call, so no caller can meet the slot before it is constructed.
AtomicSharedPtr<DaemonControl>& Slot() {
  static AtomicSharedPtr<DaemonControl> slot;
  return slot;
}

// The control to act on; logs what is dropped when there is none.
std::shared_ptr<DaemonControl> ControlFor(const char* request) {
  auto control = Slot().load();
  if (!control) LogPrint(eLogError, "DaemonControl: No daemon to ", request);
  return control;
}

}  // namespace

void SetDaemonControl(std::shared_ptr<DaemonControl> control) { Slot().store(std::move(control)); }

std::shared_ptr<DaemonControl> GetDaemonControl() { return Slot().load(); }

bool StopDaemonNow() {
  auto control = ControlFor("stop");
  if (!control) return false;
  control->StopNow();
  return true;
}

bool StartGracefulShutdown() {
  auto control = ControlFor("shut down gracefully");
  if (!control) return false;
  control->SetGracefulShutdownInterval(CONSOLE_GRACEFUL_SHUTDOWN_INTERVAL);
  return true;
}

bool CancelGracefulShutdown() {
  auto control = ControlFor("cancel the graceful shutdown of");
  if (!control) return false;
  control->SetGracefulShutdownInterval(0);
  return true;
}

int GracefulShutdownSecondsLeft() {
  // Skips ControlFor, whose logged error would repeat with each page drawn without a daemon.
  auto control = Slot().load();
  return control ? control->GetGracefulShutdownInterval() : 0;
}

}  // namespace util
}  // namespace i2p
