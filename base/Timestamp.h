#ifndef BASE_TIMESTAMP_H
#define BASE_TIMESTAMP_H

// Network time: the local wall clock plus one process-wide correction in whole
// seconds, set by the NTP synchroniser and nudged when peers agree on a skew.
// Everything other routers see (record times, expiries, daily keys) reads these
// functions; loops, rate limits and uptime use the monotonic ones instead.

#include <cstdint>

namespace i2p {
namespace util {

// Network time since 1970-01-01 UTC.
uint64_t GetMillisecondsSinceEpoch();
uint64_t GetSecondsSinceEpoch();
uint32_t GetMinutesSinceEpoch();  // local minutes + offset / 60 (truncated)
uint32_t GetHoursSinceEpoch();    // local hours + offset / 3600 (truncated)

// The system clock alone, each truncated to its unit. The synchroniser
// measures its correction against local seconds.
uint64_t GetLocalMillisecondsSinceEpoch();
uint64_t GetLocalSecondsSinceEpoch();
uint32_t GetLocalMinutesSinceEpoch();
uint32_t GetLocalHoursSinceEpoch();

// The steady clock since its own epoch; never moved by the correction.
uint64_t GetMonotonicMicroseconds();
uint64_t GetMonotonicMilliseconds();
uint64_t GetMonotonicSeconds();

// Writes the UTC date of `seconds` as eight digits YYYYMMDD and a terminating
// zero: `date` must hold 9 bytes.
void GetDateString(uint64_t seconds, char* date);
void GetCurrentDate(char* date);  // date of network time
void GetNextDayDate(char* date);  // date of network time + 86400 s

// The process-wide correction in seconds. Lock-free; readers see either the
// old or the new value.
int64_t GetTimeOffset();
void SetTimeOffset(int64_t offset);
void AdjustTimeOffset(int64_t delta);

// For a test that drives sessions by hand on one thread: while the clock is
// held, every reading above (local, network and monotonic) stands at one
// instant, taken from the clocks when the hold starts, and moves only by
// AdvanceHeldClock; so what the test sees does not hang on how fast the
// machine runs it. Not for a router: its timers keep the real clock.
void HoldClock();
void AdvanceHeldClock(uint64_t milliseconds);
void ReleaseClock();
bool IsClockHeld();

}  // namespace util
}  // namespace i2p

#endif
