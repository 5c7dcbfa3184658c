#ifndef DESTINATION_STREAMING_WAITS_H
#define DESTINATION_STREAMING_WAITS_H

// The streaming layer's waits counted in whole seconds (a reader's receive
// wait, pending incoming streams, packets that came before their stream, a
// synchronous stream request, a stream's watch on a silent remote): real
// seconds, unless a test installs a duration of its own to step through
// them without waiting for them.

#include <chrono>
#include <functional>

namespace i2p {
namespace stream {

using WaitDuration = std::function<std::chrono::steady_clock::duration(int seconds)>;

// What a timer armed for the given seconds waits.
std::chrono::steady_clock::duration StreamingWait(int seconds);

// An empty duration restores real seconds. Safe to call while other
// threads arm timers.
void SetStreamingWait(WaitDuration duration);

}  // namespace stream
}  // namespace i2p

#endif
