#include "base/RunnableService.h"

#include <chrono>
#include <exception>

#include "base/Log.h"
#include "base/Thread.h"

namespace i2p {
namespace util {

namespace {
constexpr size_t kMaxNameLength = 15;
}

RunnableService::~RunnableService() { StopIOService(); }

void RunnableService::StartIOService() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  // A loop stopped earlier stays stopped until restarted.
  if (m_Service.stopped()) m_Service.restart();
  m_Thread = std::make_unique<std::thread>(&RunnableService::Run, this);
}

void RunnableService::StopIOService(bool stopService) {
  if (!m_IsRunning) return;
  {
    // Under the lock, so the loop cannot restart the event loop after this stop.
    std::lock_guard<std::mutex> l(m_RestartMutex);
    m_IsRunning = false;
    if (stopService) m_Service.stop();
  }
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
}

void RunnableService::SetName(std::string_view name) {
  m_Name = std::string(name.substr(0, kMaxNameLength));
}

void RunnableService::Run() {
  SetThreadName(m_Name.c_str());
  // The loop runs at least once and is run again after a throwing handler
  // even when the flag is already cleared: a stop that lets queued work finish
  // may come before this thread gets here, or while a handler throws, and the
  // handlers still queued must not be lost. A stopped loop returns at once.
  for (;;) {
    try {
      m_Service.run();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, m_Name, ": Runtime exception: ", ex.what());
      continue;
    } catch (...) {
      LogPrint(eLogError, m_Name, ": Runtime exception: unknown");
      continue;
    }
    if (!m_IsRunning) break;
    // Out of work while still running: the owner has nothing pending for the
    // moment. Wait a little instead of spinning, then take up the loop again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(m_RestartMutex);
    if (!m_IsRunning) break;
    m_Service.restart();
  }
}

void RunnableServiceWithWork::StopWorkAndFinishTasks() {
  m_Work.reset();
  StopIOService(false);
}

}  // namespace util
}  // namespace i2p
