/*
 * Checks two guards that act when they go out of scope, both at a normal end and while an
 * exception unwinds: one puts back the struct's contents as they were when it was built, the other
 * runs a callable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "base/ScopeGuard.h"

using i2p::util::Defer;
using i2p::util::SaveStateHelper;

namespace {
struct GuardState {
  uint8_t h[32];
  uint64_t n;
};
}  // namespace

TEST(ScopeGuard, SaveStateHelperRestoresOnEveryExit) {
  GuardState s{};
  s.h[0] = 1;
  s.n = 5;
  {
    SaveStateHelper<GuardState> guard(s);
    s.h[0] = 9;
    // The last byte is changed too, so that a restore of only part of the array would show.
    s.h[31] = 9;
    s.n = 6;
  }
  EXPECT_EQ(s.h[0], 1);
  EXPECT_EQ(s.h[31], 0);
  EXPECT_EQ(s.n, 5u);

  EXPECT_THROW(
      {
        SaveStateHelper<GuardState> guard(s);
        s.n = 77;
        throw std::runtime_error("bad reply");
      },
      std::runtime_error);
  EXPECT_EQ(s.n, 5u);
}

TEST(ScopeGuard, DeferRunsAtScopeEndAndOnThrow) {
  int calls = 0;
  {
    Defer d([&] { ++calls; });
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  try {
    Defer d([&] { calls += 10; });
    throw std::runtime_error("download failed");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(calls, 11);  // already run while unwinding
  }
}
