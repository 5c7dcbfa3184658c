/*
 * Holds one process-wide duration function that can be swapped while other threads arm timers; an
 * empty slot means real seconds.
 */
#include "destination/StreamingWaits.h"

#include <memory>
#include <utility>

#include "base/AtomicSharedPtr.h"

namespace i2p {
namespace stream {

namespace {

i2p::util::AtomicSharedPtr<const WaitDuration>& DurationSlot() {
  static i2p::util::AtomicSharedPtr<const WaitDuration> slot;
  return slot;
}

}  // namespace

std::chrono::steady_clock::duration StreamingWait(int seconds) {
  // This local copy of the pointer keeps the function alive through the call, even if another
  // thread replaces it meanwhile.
  auto duration = DurationSlot().load();
  if (duration) return (*duration)(seconds);
  return std::chrono::seconds(seconds);
}

void SetStreamingWait(WaitDuration duration) {
  if (duration)
    DurationSlot().store(std::make_shared<const WaitDuration>(std::move(duration)));
  else
    DurationSlot().store(nullptr);
}

}  // namespace stream
}  // namespace i2p
