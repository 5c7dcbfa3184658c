#include <gtest/gtest.h>
#include <cstring>
#include <thread>

#include <dirent.h>

#include <fstream>

#include "TransportTestHelpers.h"
#include "common/LogCapture.h"
#include "transport/X25519KeysPairSupplier.h"

using i2p::transport::X25519KeysPairSupplier;
using transporttest::WaitUntil;

namespace {

bool ThreadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (auto* e = readdir(dir)) {
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) found = true;
  }
  closedir(dir);
  return found;
}

bool ValidPair(const i2p::crypto::X25519Keys& k) {
  uint8_t zero[32] = {};
  return std::memcmp(k.GetPublicKey(), zero, 32) != 0;
}

}  // namespace

TEST(X25519KeysPairSupplier, StoppedSupplierStillGivesPairs) {
  X25519KeysPairSupplier s(25);
  auto a = s.Acquire(), b = s.Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ValidPair(*a));
  EXPECT_NE(std::memcmp(a->GetPublicKey(), b->GetPublicKey(), 32), 0);
  EXPECT_EQ(s.GetQueueLength(), 0u);
}

TEST(X25519KeysPairSupplier, KeepsTwentyFiveAndRefillsWhatIsTaken) {
  X25519KeysPairSupplier s(25);
  s.Start();
  ASSERT_TRUE(WaitUntil([&] { return s.GetQueueLength() == 25; }));
  EXPECT_TRUE(ThreadNamed("Ephemerals"));
  auto taken = s.Acquire();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(WaitUntil([&] { return s.GetQueueLength() == 25; }));
  // exactly one was made: more would show here
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.GetQueueLength(), 25u);
  s.Stop();
  EXPECT_EQ(s.GetQueueLength(), 0u);
  EXPECT_FALSE(ThreadNamed("Ephemerals"));
}

TEST(X25519KeysPairSupplier, ReturnedPairsAreKeptUpToTwiceTheSize) {
  X25519KeysPairSupplier s(25);
  std::vector<std::shared_ptr<i2p::crypto::X25519Keys> > pairs;
  for (int i = 0; i < 60; i++) pairs.push_back(s.Acquire());
  for (auto& p : pairs) s.Return(p);
  EXPECT_EQ(s.GetQueueLength(), 50u);
  testutil::LogCapture log;
  s.Return(nullptr);
  EXPECT_TRUE(log.WaitFor("Transports: Return null keys"));
  EXPECT_EQ(s.GetQueueLength(), 50u);
}

TEST(X25519KeysPairSupplier, ManagerOffersItsSupplierToTheGarlicLayer) {
  transporttest::Connectors c;
  transporttest::TestTransports t;
  t.Start(true, true);
  ASSERT_TRUE(WaitUntil([&] { return ThreadNamed("Ephemerals"); }));
  auto pair = t.GetNextX25519KeysPair();
  ASSERT_TRUE(pair);
  t.Stop();
}
