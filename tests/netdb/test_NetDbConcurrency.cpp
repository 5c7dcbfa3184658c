// The database's queue under several posting threads, with readers and random
// picks of its tables alongside: every record posted arrives once in the
// router table.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"

namespace {

using namespace storetest;

class NetDbConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbconc");
    i2p::fs::DetectDataDir(m_Dir);
    SetOptions({});
    i2p::util::WireNetDb(db);
  }
  void TearDown() override {
    db.Stop();
    i2p::util::UnwireNetDb(db);
    SetOptions({});
    testutil::RemoveTree(m_Dir);
  }

  std::string m_Dir;
  ServiceDoubles services;
  OwnRouter own;
  TestNetDb db;
};

}  // namespace

TEST_F(NetDbConcurrency, StoresFromFourThreadsAllArrive) {
  constexpr int kPosters = 4, kEach = 10;
  // signed records made first, so that posting is all the threads do
  std::vector<std::vector<std::shared_ptr<const RouterInfo>>> records(kPosters);
  std::vector<IdentHash> idents;
  for (auto& list : records)
    for (int i = 0; i < kEach; i++) {
      auto keys = ritool::NewRouterKeys();
      const auto bytes = ritool::WriteRecord(keys, PublishedSpec("LR"));
      auto r = std::make_shared<RouterInfo>(bytes.data(), bytes.size());
      ASSERT_FALSE(r->IsUnreachable());
      idents.push_back(r->GetIdentHash());
      list.push_back(r);
    }
  db.Start();
  const size_t before = db.GetNumRouters();

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& ident : idents) db.FindRouter(ident);
      db.GetNumRouters();
    }
  });
  // Random picks rebuild the table's index of positions after each store.
  std::thread picker([&] {
    while (!done) db.GetRandomRouter(nullptr, false, false, false);
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++)
    posters.emplace_back([&, p] {
      for (const auto& r : records[p]) db.PostI2NPMsg(i2p::CreateDatabaseStoreMsg(r));
    });
  for (auto& t : posters) t.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db.GetNumRouters() < before + idents.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  reader.join();
  picker.join();
  EXPECT_EQ(db.GetNumRouters(), before + idents.size());
  for (const auto& ident : idents) EXPECT_TRUE(db.FindRouter(ident)) << ident.ToBase64();
}
