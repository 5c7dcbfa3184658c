/*
 * Turns the system and steady clocks into counts of whole units, and adds one shared correction in
 * seconds to the system clock for network time. The readings all pass through ClockCount, which
 * takes either the live clock or a held instant, so a hold freezes local, network and monotonic
 * time together. The correction stays outside the hold: changing it still moves network time while
 * the clock is held.
 */
#include "base/Timestamp.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace i2p {
namespace util {

namespace {

std::atomic<int64_t> g_TimeOffset{0};
static_assert(std::atomic<int64_t>::is_always_lock_free,
              "the clock correction is read on every thread without a lock");

// The held instant of each clock, in microseconds since its epoch; read only
// while g_ClockHeld is set.
std::atomic<bool> g_ClockHeld{false};
std::atomic<uint64_t> g_HeldLocalMicros{0}, g_HeldMonotonicMicros{0};

template <typename Unit, typename Clock>
uint64_t ClockCount(const std::atomic<uint64_t>& held) {
  // Acquire pairs with the release store in HoldClock: a reader that sees the flag set also sees
  // the held instants, though they are loaded relaxed.
  if (g_ClockHeld.load(std::memory_order_acquire))
    return std::chrono::duration_cast<Unit>(
               std::chrono::microseconds(held.load(std::memory_order_relaxed)))
        .count();
  return std::chrono::duration_cast<Unit>(Clock::now().time_since_epoch()).count();
}

template <typename Unit>
uint64_t LocalSince1970() {
  return ClockCount<Unit, std::chrono::system_clock>(g_HeldLocalMicros);
}

template <typename Unit>
uint64_t MonotonicCount() {
  return ClockCount<Unit, std::chrono::steady_clock>(g_HeldMonotonicMicros);
}

}  // namespace

uint64_t GetLocalMillisecondsSinceEpoch() { return LocalSince1970<std::chrono::milliseconds>(); }
uint64_t GetLocalSecondsSinceEpoch() { return LocalSince1970<std::chrono::seconds>(); }
uint32_t GetLocalMinutesSinceEpoch() { return LocalSince1970<std::chrono::minutes>(); }
uint32_t GetLocalHoursSinceEpoch() { return LocalSince1970<std::chrono::hours>(); }

uint64_t GetMillisecondsSinceEpoch() {
  // A negative offset works through unsigned wraparound: 10000 ms with an offset of -2 gives 8000.
  return GetLocalMillisecondsSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed) * 1000;
}

uint64_t GetSecondsSinceEpoch() {
  return GetLocalSecondsSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed);
}

uint32_t GetMinutesSinceEpoch() {
  // The division drops the remainder towards zero, so offsets from -59 to 59 leave the minute
  // unchanged and 90 adds one.
  return GetLocalMinutesSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed) / 60;
}

uint32_t GetHoursSinceEpoch() {
  return GetLocalHoursSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed) / 3600;
}

uint64_t GetMonotonicMicroseconds() { return MonotonicCount<std::chrono::microseconds>(); }
uint64_t GetMonotonicMilliseconds() { return MonotonicCount<std::chrono::milliseconds>(); }
uint64_t GetMonotonicSeconds() { return MonotonicCount<std::chrono::seconds>(); }

void GetDateString(uint64_t seconds, char* date) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // yyyymmdd; a year past 9999 does not fit and leaves an empty string
  if (std::strftime(date, 9, "%Y%m%d", &tm) == 0) date[0] = '\0';
}

void GetCurrentDate(char* date) { GetDateString(GetSecondsSinceEpoch(), date); }

// Days in epoch time have 86400 seconds, and gmtime_r carries the sum over month and year ends.
void GetNextDayDate(char* date) { GetDateString(GetSecondsSinceEpoch() + 86400, date); }

int64_t GetTimeOffset() { return g_TimeOffset.load(std::memory_order_relaxed); }

void SetTimeOffset(int64_t offset) { g_TimeOffset.store(offset, std::memory_order_relaxed); }

void HoldClock() {
  if (IsClockHeld()) return;
  g_HeldLocalMicros.store(LocalSince1970<std::chrono::microseconds>(), std::memory_order_relaxed);
  g_HeldMonotonicMicros.store(MonotonicCount<std::chrono::microseconds>(), std::memory_order_relaxed);
  // Set last: until then the two readings above come from the live clocks, and no reader can see
  // the flag before the instants are stored.
  g_ClockHeld.store(true, std::memory_order_release);
}

// Moves both instants equally. Outside a hold this changes no reading, and the next HoldClock
// overwrites it.
void AdvanceHeldClock(uint64_t milliseconds) {
  g_HeldLocalMicros.fetch_add(milliseconds * 1000, std::memory_order_relaxed);
  g_HeldMonotonicMicros.fetch_add(milliseconds * 1000, std::memory_order_relaxed);
}

void ReleaseClock() { g_ClockHeld.store(false, std::memory_order_release); }

bool IsClockHeld() { return g_ClockHeld.load(std::memory_order_acquire); }

// One atomic addition, so concurrent adjustments add up, whereas a get followed by a set could
// lose one.
void AdjustTimeOffset(int64_t delta) { g_TimeOffset.fetch_add(delta, std::memory_order_relaxed); }

}  // namespace util
}  // namespace i2p
