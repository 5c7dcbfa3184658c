#ifndef GARLIC_GARLIC_CLOCK_H
#define GARLIC_GARLIC_CLOCK_H

// The clock of the garlic layer: network time, unless a test installs a
// source of its own to step through tag and session lifetimes without
// waiting for them.

#include <cstdint>
#include <functional>

namespace i2p {
namespace garlic {

// Network milliseconds and seconds since the epoch.
uint64_t GetGarlicMilliseconds();
uint64_t GetGarlicSeconds();

// source returns milliseconds since the epoch; an empty source restores the
// network clock. Safe to call while other threads read the clock.
void SetGarlicClock(std::function<uint64_t()> source);

}  // namespace garlic
}  // namespace i2p

#endif
