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

template <typename Unit>
uint64_t LocalSince1970() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename Unit>
uint64_t MonotonicCount() {
  return std::chrono::duration_cast<Unit>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t GetLocalMillisecondsSinceEpoch() { return LocalSince1970<std::chrono::milliseconds>(); }
uint64_t GetLocalSecondsSinceEpoch() { return LocalSince1970<std::chrono::seconds>(); }
uint32_t GetLocalMinutesSinceEpoch() { return LocalSince1970<std::chrono::minutes>(); }
uint32_t GetLocalHoursSinceEpoch() { return LocalSince1970<std::chrono::hours>(); }

uint64_t GetMillisecondsSinceEpoch() {
  return GetLocalMillisecondsSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed) * 1000;
}

uint64_t GetSecondsSinceEpoch() {
  return GetLocalSecondsSinceEpoch() + g_TimeOffset.load(std::memory_order_relaxed);
}

uint32_t GetMinutesSinceEpoch() {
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

void GetNextDayDate(char* date) { GetDateString(GetSecondsSinceEpoch() + 86400, date); }

int64_t GetTimeOffset() { return g_TimeOffset.load(std::memory_order_relaxed); }

void SetTimeOffset(int64_t offset) { g_TimeOffset.store(offset, std::memory_order_relaxed); }

void AdjustTimeOffset(int64_t delta) { g_TimeOffset.fetch_add(delta, std::memory_order_relaxed); }

}  // namespace util
}  // namespace i2p
