#ifndef BASE_STOP_REQUEST_H
#define BASE_STOP_REQUEST_H

// A request to stop the whole router, which a signal handler may make while
// the main thread is still busy starting the services. The steps of the
// start that can take long (the reseed rounds, their pauses and downloads)
// look at it and give up, so that such a stop is obeyed at once.

#include <chrono>

namespace i2p {
namespace util {

// How often a wait that must end on a stop looks at the request.
constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

// Safe in a signal handler.
void RequestStop() noexcept;
bool IsStopRequested() noexcept;
// For a new start in the same process.
void ClearStopRequest() noexcept;

}  // namespace util
}  // namespace i2p

#endif
