#include "base/StopRequest.h"

#include <atomic>

namespace i2p {
namespace util {

namespace {

// Only a lock-free atomic may be touched from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_StopRequested{false};

}  // namespace

void RequestStop() noexcept { g_StopRequested.store(true); }

bool IsStopRequested() noexcept { return g_StopRequested.load(); }

void ClearStopRequest() noexcept { g_StopRequested.store(false); }

}  // namespace util
}  // namespace i2p
