#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Timestamp.h"

namespace util = i2p::util;

namespace {

// Every test leaves the process-wide correction as it found it (zero).
class Clock : public ::testing::Test {
 protected:
  void TearDown() override {
    util::ReleaseClock();
    util::SetTimeOffset(0);
  }
};

template <typename Unit>
int64_t SystemNow() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads a value bracketed by two system-clock readings and retries when the
// unit ticked over in between, so that the comparison is exact.
template <typename Unit>
bool ReadStable(const std::function<int64_t()>& read, int64_t& local, int64_t& value) {
  for (int i = 0; i < 100; ++i) {
    int64_t before = SystemNow<Unit>();
    value = read();
    int64_t after = SystemNow<Unit>();
    if (before == after) {
      local = before;
      return true;
    }
  }
  return false;
}

std::string Date(uint64_t seconds) {
  char buf[9];
  std::memset(buf, 'x', sizeof(buf));
  util::GetDateString(seconds, buf);
  return std::string(buf, strnlen(buf, sizeof(buf)));
}

}  // namespace

TEST_F(Clock, DateStringsAtKnownInstants) {
  // Seconds computed with Python's calendar.timegm.
  struct {
    uint64_t seconds;
    const char* date;
  } cases[] = {
      {0, "19700101"},
      {946684799, "19991231"},   // last second of 1999
      {946684800, "20000101"},
      {1709164800, "20240229"},  // leap day
      {1709251199, "20240229"},
      {1709251200, "20240301"},
      {1677585600, "20230228"},  // no leap day in 2023
      {2147483648, "20380119"},  // past the 32-bit time_t limit
      {4107456000, "21000228"},  // 2100 is not a leap year
  };
  for (const auto& c : cases) EXPECT_EQ(Date(c.seconds), c.date) << c.seconds;

  char buf[16];
  std::memset(buf, 'x', sizeof(buf));
  util::GetDateString(1709251200, buf);
  EXPECT_EQ(buf[8], '\0');
  EXPECT_EQ(buf[9], 'x');  // nothing written past the 9 bytes
}

TEST_F(Clock, CurrentAndNextDayFollowTheOffset) {
  // Network time is put at midday of a month's last day, each time in the past
  // of the real clock, so every offset is negative; midday keeps the result
  // away from a second ticking over during the test.
  struct {
    uint64_t target;
    const char* today;
    const char* tomorrow;
  } cases[] = {
      {1709208000, "20240229", "20240301"},  // 2024-02-29 12:00
      {1677585600, "20230228", "20230301"},  // 2023-02-28 12:00
      {1714478400, "20240430", "20240501"},  // 2024-04-30 12:00
      {1735646400, "20241231", "20250101"},  // 2024-12-31 12:00
  };
  for (const auto& c : cases) {
    int64_t offset = static_cast<int64_t>(c.target) - SystemNow<std::chrono::seconds>();
    ASSERT_LT(offset, 0);
    util::SetTimeOffset(offset);
    char today[9], tomorrow[9];
    util::GetCurrentDate(today);
    util::GetNextDayDate(tomorrow);
    EXPECT_STREQ(today, c.today);
    EXPECT_STREQ(tomorrow, c.tomorrow);
  }
}

TEST_F(Clock, NetworkTimeIsLocalPlusOffsetPerUnit) {
  struct {
    int64_t offset;
    int64_t minutesDelta;  // offset / 60 truncated toward zero
    int64_t hoursDelta;    // offset / 3600 truncated toward zero
  } cases[] = {
      {0, 0, 0},       {-90, -1, 0},      {90, 1, 0},       {-59, 0, 0},
      {-3599, -59, 0}, {-3600, -60, -1},  {7300, 121, 2},   {-86400 * 3, -4320, -72},
  };
  using namespace std::chrono;
  for (const auto& c : cases) {
    util::SetTimeOffset(c.offset);
    int64_t local, value;
    ASSERT_TRUE(ReadStable<seconds>([] { return (int64_t)util::GetSecondsSinceEpoch(); }, local, value));
    EXPECT_EQ(value, local + c.offset) << c.offset;
    ASSERT_TRUE(ReadStable<minutes>([] { return (int64_t)util::GetMinutesSinceEpoch(); }, local, value));
    EXPECT_EQ(value, local + c.minutesDelta) << c.offset;
    ASSERT_TRUE(ReadStable<hours>([] { return (int64_t)util::GetHoursSinceEpoch(); }, local, value));
    EXPECT_EQ(value, local + c.hoursDelta) << c.offset;

    int64_t before = SystemNow<milliseconds>();
    int64_t ms = util::GetMillisecondsSinceEpoch();
    int64_t after = SystemNow<milliseconds>();
    EXPECT_GE(ms, before + c.offset * 1000) << c.offset;
    EXPECT_LE(ms, after + c.offset * 1000) << c.offset;
  }
}

TEST_F(Clock, AdjustAddsAndSetReplaces) {
  util::SetTimeOffset(100);
  util::AdjustTimeOffset(-250);
  EXPECT_EQ(util::GetTimeOffset(), -150);
  util::SetTimeOffset(7);
  EXPECT_EQ(util::GetTimeOffset(), 7);
}

TEST_F(Clock, ConcurrentAdjustmentsAreNotLost) {
  // Several threads adjust at once, as the synchroniser and SSU2 may.
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) util::AdjustTimeOffset(t % 2 ? 3 : -1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(util::GetTimeOffset(), (kThreads / 2) * kRounds * 3 - (kThreads / 2) * kRounds);
}

TEST_F(Clock, MonotonicClocksIgnoreTheOffset) {
  uint64_t us0 = util::GetMonotonicMicroseconds();
  uint64_t ms0 = util::GetMonotonicMilliseconds();
  uint64_t s0 = util::GetMonotonicSeconds();
  util::SetTimeOffset(-10 * 86400);
  uint64_t us1 = util::GetMonotonicMicroseconds();
  util::SetTimeOffset(10 * 86400);
  uint64_t ms1 = util::GetMonotonicMilliseconds();
  uint64_t s1 = util::GetMonotonicSeconds();
  // No jump in either direction: the readings only move forward, by far less
  // than the day-sized offsets.
  EXPECT_GE(us1, us0);
  EXPECT_LT(us1 - us0, 60ull * 1000000);
  EXPECT_GE(ms1, ms0);
  EXPECT_LT(ms1 - ms0, 60ull * 1000);
  EXPECT_GE(s1, s0);
  EXPECT_LT(s1 - s0, 60ull);
  // The three units read one clock.
  EXPECT_LE(ms0, us1 / 1000 + 1);
  EXPECT_LE(s0, ms1 / 1000);
}

TEST_F(Clock, AHeldClockMovesOnlyWhenAdvancedAndAllUnitsAgree) {
  using namespace std::chrono;
  const int64_t before = SystemNow<milliseconds>();
  util::HoldClock();
  ASSERT_TRUE(util::IsClockHeld());
  const uint64_t local = util::GetLocalMillisecondsSinceEpoch();
  const uint64_t mono = util::GetMonotonicMicroseconds();
  EXPECT_GE((int64_t)local, before);
  EXPECT_LE((int64_t)local, SystemNow<milliseconds>());
  util::HoldClock();  // a second hold keeps the instant
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(util::GetLocalMillisecondsSinceEpoch(), local);
  EXPECT_EQ(util::GetMillisecondsSinceEpoch(), local);
  EXPECT_EQ(util::GetMonotonicMicroseconds(), mono);

  // each unit reads the one held instant; network time keeps the correction
  util::AdvanceHeldClock(3 * 3600 * 1000 + 1500);
  util::SetTimeOffset(-90);
  const uint64_t ms = local + 3 * 3600 * 1000 + 1500;
  EXPECT_EQ(util::GetLocalMillisecondsSinceEpoch(), ms);
  EXPECT_EQ(util::GetLocalSecondsSinceEpoch(), ms / 1000);
  EXPECT_EQ(util::GetLocalMinutesSinceEpoch(), ms / 60000);
  EXPECT_EQ(util::GetLocalHoursSinceEpoch(), ms / 3600000);
  EXPECT_EQ(util::GetMillisecondsSinceEpoch(), ms - 90000);
  EXPECT_EQ(util::GetSecondsSinceEpoch(), ms / 1000 - 90);
  EXPECT_EQ(util::GetMinutesSinceEpoch(), ms / 60000 - 1);
  EXPECT_EQ(util::GetMonotonicMicroseconds(), mono + (3 * 3600 * 1000 + 1500) * 1000ull);
  EXPECT_EQ(util::GetMonotonicMilliseconds(), (mono + (3 * 3600 * 1000 + 1500) * 1000ull) / 1000);
  EXPECT_EQ(util::GetMonotonicSeconds(), (mono + (3 * 3600 * 1000 + 1500) * 1000ull) / 1000000);

  // released, the clocks run again from where they really are
  util::SetTimeOffset(0);
  util::ReleaseClock();
  EXPECT_FALSE(util::IsClockHeld());
  const int64_t now = util::GetLocalMillisecondsSinceEpoch();
  EXPECT_GE(now, before + 30);
  EXPECT_LT(now, (int64_t)ms - 3600 * 1000);
  EXPECT_GE(util::GetMonotonicMicroseconds(), mono + 30000);
}
