// The save passes: which routers expire at which store size, uptime and role,
// the rescues that keep a small or struggling store, saving of new records,
// the two-step release of raw buffers, and the own record.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDbExpiry.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"

namespace {

using namespace storetest;
using i2p::data::GetRouterExpirationTimeout;

// Runs save passes over a filled store and checks which routers are left, what lies on disk and
// which buffers are still in memory. Fill and One put records straight into the tables, while the
// tests that compare files use signed records through AddRouterInfo. Pass starts a save and waits
// for it, since part of the work goes on in the background. The outcome depends on state set
// beforehand: uptime, the success rate and peers in services, the options and the floodfill role.
// The last two are process-wide and are reset around each test.
constexpr uint64_t kMinute = 60 * 1000;

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

TEST(NetDbExpiryLimit, ByStoreSizeUptimeAndRole) {
  // With 90 routers, or at 3600 s of uptime, the limit is 27 hours = 97200000 ms. Past both, a
  // floodfill gets one hour and the other rows fit 5400000 + 91800000 * 90 / total: for 100
  // routers 5400000 + 82620000 = 88020000, falling towards 90 minutes as the store grows.
  struct Case {
    size_t total;
    uint64_t uptime;
    bool floodfill;
    uint64_t limit;
  } cases[] = {
      {90, 7200, false, 97200000},  {91, 3600, false, 97200000},   {91, 3601, true, 3600000},
      {100, 3601, false, 88020000}, {1000, 3601, false, 13662000}, {10000, 3601, false, 6226200},
      {90, 3601, true, 97200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " routers, uptime " + std::to_string(c.uptime) +
                 (c.floodfill ? ", floodfill" : ""));
    EXPECT_EQ(GetRouterExpirationTimeout(c.total, c.uptime, c.floodfill), c.limit);
  }
}

class NetDbExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbexpiry");
    i2p::fs::DetectDataDir(m_Dir);
    SetOptions({});
    db.PlaceStorage();
    // The first second at which age counts: at 600 it does not yet, and up to 3600 the limit is 27
    // hours.
    db.uptime = 601;
    services.up = true;
    i2p::context.SetFloodfill(false);
  }
  void TearDown() override {
    // A save still running could write into the directory, so it is waited for before the tree is
    // removed.
    db.WaitForSave();
    i2p::data::SaveProfiles();
    i2p::context.SetFloodfill(false);
    SetOptions({});
    testutil::RemoveTree(m_Dir);
  }

  // n routers published age ms ago, parsed from one body.
  std::vector<std::shared_ptr<RouterInfo>> Fill(size_t n, uint64_t age = kMinute,
                                                const std::string& caps = "LR",
                                                bool floodfill = false) {
    // One body serves all n routers, and FakeRecord gives each its own hash. The floodfill
    // argument goes to Put apart from the caps, so tests that want a floodfill pass both.
    auto body = ritool::WriteBody(PublishedSpec(caps, NowMs() - age));
    std::vector<std::shared_ptr<RouterInfo>> routers;
    for (size_t i = 0; i < n; i++) {
      auto r = FakeRecord(body);
      db.Put(r, floodfill);
      routers.push_back(r);
    }
    return routers;
  }

  std::shared_ptr<RouterInfo> One(uint64_t age, const std::string& caps = "LR",
                                  bool floodfill = false) {
    return Fill(1, age, caps, floodfill)[0];
  }

  size_t Remaining(const std::vector<std::shared_ptr<RouterInfo>>& routers) const {
    size_t n = 0;
    for (const auto& r : routers) n += db.HasRouter(r->GetIdentHash()) ? 1 : 0;
    return n;
  }

  void Pass() {
    db.SaveUpdated();
    db.WaitForSave();
  }

  std::string m_Dir;
  ServiceDoubles services;
  OwnRouter own;
  TestNetDb db;
};

TEST_F(NetDbExpiry, AgeLimits) {
  // Each row stores fresh + 2 records: 88 + 2 = 90 is a size at which age is ignored, 98 + 2 = 100
  // the one for which the formula gives 88020000 ms. In the rows that expire, the ages lie a
  // minute from the limit on either side, because time goes on while the pass runs.
  struct Case {
    const char* name;
    size_t fresh;
    uint64_t uptime;
    bool floodfill;
    uint64_t keptAge, expiredAge;  // ms; a second record older than the limit
    bool expires;
  } cases[] = {
      {"90 routers never expire by age", 88, 601, false, 26 * kHour, 28 * kHour, false},
      {"uptime 600 is too early", 98, 600, false, 26 * kHour, 28 * kHour, false},
      {"27 hours at 601 s", 98, 601, false, 27 * kHour - kMinute, 27 * kHour + kMinute, true},
      {"27 hours at 3600 s", 98, 3600, false, 27 * kHour - kMinute, 27 * kHour + kMinute, true},
      // 88020000 ms at 100 routers
      {"formula at 3601 s", 98, 3601, false, 88020000 - kMinute, 88020000 + kMinute, true},
      {"floodfill hour at 3601 s", 98, 3601, true, 59 * kMinute, 61 * kMinute, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.ClearRouterInfos();
    db.uptime = c.uptime;
    i2p::context.SetFloodfill(c.floodfill);
    Fill(c.fresh);
    auto kept = One(c.keptAge);
    auto old = One(c.expiredAge);
    Pass();
    EXPECT_TRUE(db.HasRouter(kept->GetIdentHash()));
    EXPECT_EQ(db.HasRouter(old->GetIdentHash()), !c.expires);
    EXPECT_EQ(db.GetNumRouters(), c.fresh + (c.expires ? 1 : 2));
  }
}

// Expiry stops once fewer than 90 would remain.
TEST_F(NetDbExpiry, StoreKeepsAtLeast89) {
  // All are past the 27 hours. The first pass goes from 91 to 90 to 89 and stops; the second
  // starts at 89 and takes none.
  auto old = Fill(91, 28 * kHour);
  Pass();
  EXPECT_EQ(Remaining(old), 89u);
  Pass();
  EXPECT_EQ(Remaining(old), 89u);
}

TEST_F(NetDbExpiry, UnreachableFloodfillStaysWhileFewerThanFiveWouldRemain) {
  // Keeps the store well above 90, so that the number of floodfills decides and not the size of
  // the store.
  Fill(100);
  auto floodfills = Fill(5, kMinute, "XfR", true);
  floodfills[0]->SetUnreachable(true);
  floodfills[1]->SetUnreachable(true);
  Pass();
  // the first one met goes, the second would leave four
  EXPECT_EQ(Remaining(floodfills), 4u);
  EXPECT_EQ(db.GetNumFloodfills(), 4u);
}

TEST_F(NetDbExpiry, StrugglingRouterKeepsItsUnreachableRouters) {
  // A success rate below the option or fewer than 10 peers is enough by itself to keep the three
  // marked routers: with 9 peers even a rate of 100 does not matter. A null zombies leaves
  // limits.zombies at its default, for which a rate of 30 is high enough.
  struct Case {
    const char* name;
    const char* zombies;
    double rate;
    size_t peers;
    size_t remaining;
  } cases[] = {
      {"defaults", nullptr, 30, 100, 0},
      {"rate 30 below limits.zombies 50", "50", 30, 100, 3},
      {"rate 60 above limits.zombies 50", "50", 60, 100, 0},
      {"9 peers", nullptr, 100, 9, 3},
      {"10 peers", nullptr, 100, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.ClearRouterInfos();
    SetOptions(c.zombies ? std::vector<std::string>{std::string("--limits.zombies=") + c.zombies}
                         : std::vector<std::string>{});
    services.successRate = c.rate;
    services.peers = c.peers;
    Fill(100);
    auto marked = Fill(3);
    for (auto& r : marked) r->SetUnreachable(true);
    Pass();
    EXPECT_EQ(Remaining(marked), c.remaining);
    for (auto& r : marked) {
      if (db.HasRouter(r->GetIdentHash())) {
        // The rescue also takes the mark away, so a kept router counts as reachable again.
        EXPECT_FALSE(r->IsUnreachable());
      }
    }
  }
}

TEST_F(NetDbExpiry, RouterFromTheFuture) {
  enum Rescue { kNone, kConnected, kTrusted };
  for (Rescue rescue : {kNone, kConnected, kTrusted}) {
    SCOPED_TRACE(rescue);
    db.ClearRouterInfos();
    Fill(100);
    // AddRouterInfo would refuse a record three minutes ahead, so it is put into the table
    // directly.
    auto body = ritool::WriteBody(PublishedSpec("LR", NowMs() + 3 * kMinute));
    auto r = FakeRecord(body);
    db.Put(r);
    if (rescue == kConnected) services.Connect(r->GetIdentHash());
    if (rescue == kTrusted) services.Trust(r->GetIdentHash());
    testutil::LogCapture log;
    Pass();
    // Logged in the rescued cases too. The text ends after one digit, since the rest depends on
    // how long the test took to get here.
    EXPECT_TRUE(log.WaitFor("NetDb: RouterInfo is from future for 1"));
    EXPECT_EQ(db.HasRouter(r->GetIdentHash()), rescue != kNone);
  }
}

TEST_F(NetDbExpiry, RoutersWithoutUseAreDropped) {
  Fill(100);
  auto noTransport = FakeRecord(ritool::WriteBody([] {
    auto spec = PublishedSpec();
    for (auto& a : spec.addresses) a.host.clear();  // nothing reachable
    return spec;
  }()));
  db.Put(noTransport);
  auto oldVersion = FakeRecord(ritool::WriteBody([] {
    auto spec = PublishedSpec();
    spec.version = "0.9.57";
    return spec;
  }()));
  db.Put(oldVersion);
  // The same version as the router before, but with XR in its caps it is kept.
  auto oldButFast = FakeRecord(ritool::WriteBody([] {
    auto spec = PublishedSpec("XR");
    spec.version = "0.9.57";
    return spec;
  }()));
  db.Put(oldButFast);
  auto profileUnreachable = One(kMinute);
  auto profile = i2p::data::GetRouterProfile(profileUnreachable->GetIdentHash());
  profile->Unreachable(true);
  ASSERT_TRUE(profileUnreachable->GetProfile());  // cached by the record
  // Makes the survivor hold a profile, without which the last check would show nothing.
  ASSERT_TRUE(oldButFast->GetProfile());
  Pass();
  EXPECT_FALSE(db.HasRouter(noTransport->GetIdentHash()));
  EXPECT_FALSE(db.HasRouter(oldVersion->GetIdentHash()));
  EXPECT_TRUE(db.HasRouter(oldButFast->GetIdentHash()));
  EXPECT_FALSE(db.HasRouter(profileUnreachable->GetIdentHash()));
  // the survivors let go of their profiles
  EXPECT_FALSE(oldButFast->HasProfile());
}

// Above 8000 routers half the limit is enough for the slow routers, except
// that a floodfill keeps those near its own position in the key space.
TEST_F(NetDbExpiry, LargeStore) {
  db.uptime = 3601;
  Fill(9000);
  // The four routers added below are counted in, as the pass will see 9004: the limit is about
  // 6317600 ms and half of it about 52.6 minutes. A minute more or less than that half separates
  // slow from young.
  const uint64_t limit = GetRouterExpirationTimeout(9000 + 4, 3601, false);
  auto slow = One(limit / 2 + kMinute);
  auto fast = One(limit / 2 + kMinute, "XR");
  auto floodfill = One(limit / 2 + kMinute, "XfR", true);
  auto young = One(limit / 2 - kMinute);
  Pass();
  EXPECT_FALSE(db.HasRouter(slow->GetIdentHash()));
  EXPECT_TRUE(db.HasRouter(fast->GetIdentHash()));
  EXPECT_TRUE(db.HasRouter(floodfill->GetIdentHash()));
  EXPECT_TRUE(db.HasRouter(young->GetIdentHash()));

  // As a floodfill (limit 1 hour): by the first byte of the distance from
  // the own hash to the record's routing key.
  i2p::context.SetFloodfill(true);
  // 45 minutes lies between half the floodfill limit, 30, and the full hour, so the distance
  // decides.
  auto body = ritool::WriteBody(PublishedSpec("LR", NowMs() - 45 * kMinute));
  std::shared_ptr<RouterInfo> near0, near1, far;
  // Random hashes are drawn until each slot has one. A first byte of 0 turns up about once in 256
  // draws, and so does 1, so this takes some hundreds of rounds. Everything else falls to far, and
  // the first hit in a slot stays.
  while (!near0 || !near1 || !far) {
    auto r = FakeRecord(body);
    auto d = i2p::data::CreateRoutingKey(r->GetIdentHash()) ^ own.GetIdentHash();
    auto& slot = d.metric[0] == 0 ? near0 : d.metric[0] == 1 ? near1 : far;
    if (!slot) slot = r;
  }
  for (const auto& r : {near0, near1, far}) db.Put(r);
  Pass();
  EXPECT_TRUE(db.HasRouter(near0->GetIdentHash()));
  EXPECT_TRUE(db.HasRouter(near1->GetIdentHash()));
  EXPECT_FALSE(db.HasRouter(far->GetIdentHash()));
}

TEST_F(NetDbExpiry, NewRecordsAreWrittenOnce) {
  db.uptime = 3600;
  auto keys = ritool::NewRouterKeys(), keys2 = ritool::NewRouterKeys();
  auto bytes = ritool::WriteRecord(keys, PublishedSpec());
  auto bytes2 = ritool::WriteRecord(keys2, PublishedSpec());
  auto r = db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
  auto r2 = db.AddRouterInfo(bytes2.data(), static_cast<int>(bytes2.size()));
  ASSERT_TRUE(r && r2);
  r2->SetUnreachable(true);  // saved as counted, but not written
  testutil::LogCapture log;
  Pass();
  EXPECT_TRUE(log.WaitFor("NetDb: Saved 2 new/updated routers"));
  ritool::Bytes saved;
  ASSERT_TRUE(ritool::ReadFile(db.RecordPath(r->GetIdentHash()), saved));
  EXPECT_EQ(saved, bytes);
  EXPECT_FALSE(Exists(db.RecordPath(r2->GetIdentHash())));
  EXPECT_FALSE(r->IsUpdated());

  // With the file gone, a second write would show as a new file. The pass has to leave it missing,
  // because the first one cleared IsUpdated.
  std::filesystem::remove(db.RecordPath(r->GetIdentHash()));
  log.Clear();
  Pass();
  // A text that should be absent cannot be waited for, so the log is flushed before it is
  // searched.
  log.Flush();
  EXPECT_FALSE(log.Contains("new/updated routers"));
  EXPECT_FALSE(Exists(db.RecordPath(r->GetIdentHash())));
}

TEST_F(NetDbExpiry, DeletedRouterLosesItsFile) {
  Fill(100);
  auto keys = ritool::NewRouterKeys();
  auto bytes = ritool::WriteRecord(keys, PublishedSpec());
  auto r = db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_TRUE(r);
  Pass();
  ASSERT_TRUE(Exists(db.RecordPath(r->GetIdentHash())));
  // Marked after the first pass, since an unreachable record is not written and there would be no
  // file to lose.
  r->SetUnreachable(true);
  testutil::LogCapture log;
  Pass();
  EXPECT_TRUE(log.WaitFor("NetDb: Deleting 1 unreachable routers"));
  EXPECT_FALSE(db.HasRouter(r->GetIdentHash()));
  EXPECT_FALSE(Exists(db.RecordPath(r->GetIdentHash())));
}

// Buffers of routers without a session are released in two steps and read
// back from the file on demand; receiving the record again keeps it.
TEST_F(NetDbExpiry, BufferReleaseIsTwoStep) {
  struct Case {
    const char* name;
    bool connected, receivedAgain, released;
  } cases[] = {
      {"no session", false, false, true},
      {"session", true, false, false},
      {"received again", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = ritool::NewRouterKeys();
    auto bytes = ritool::WriteRecord(keys, PublishedSpec());
    const IdentHash ident = keys.GetPublic()->GetIdentHash();
    if (c.connected) services.Connect(ident);
    auto r = db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(r);
    Pass();  // saves, marks
    EXPECT_NE(r->GetBuffer(), nullptr);
    EXPECT_EQ(r->IsBufferScheduledToDelete(), !c.connected);
    // The same bytes are no newer record, but receiving them spares the buffer from the next
    // release.
    if (c.receivedAgain) db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
    Pass();  // releases
    EXPECT_EQ(r->GetBuffer() == nullptr, c.released);
    // For a released buffer this reads the file written by the first pass; in every row the bytes
    // must be the ones received.
    ASSERT_TRUE(db.PopulateRouterInfoBuffer(r));
    EXPECT_EQ(ritool::Bytes(r->GetBuffer(), r->GetBuffer() + r->GetBufferLen()), bytes);
  }
}

TEST_F(NetDbExpiry, OldRecordsReleaseTheirBuffers) {
  db.uptime = 3600;
  auto keys = ritool::NewRouterKeys();
  // Two hours is past the 90 minutes. The first pass saves and, because of the session, does not
  // mark; the second marks by age in spite of the session; the third releases.
  auto bytes = ritool::WriteRecord(keys, PublishedSpec("LR", NowMs() - 2 * kHour));
  services.Connect(keys.GetPublic()->GetIdentHash());
  auto r = db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_TRUE(r);
  Pass();  // saved; a session, so kept
  EXPECT_FALSE(r->IsBufferScheduledToDelete());
  Pass();  // older than 90 minutes
  EXPECT_TRUE(r->IsBufferScheduledToDelete());
  EXPECT_NE(r->GetBuffer(), nullptr);
  Pass();
  EXPECT_EQ(r->GetBuffer(), nullptr);
}

TEST_F(NetDbExpiry, BusySaveLeavesEverythingAsItWas) {
  Fill(100);
  auto keys = ritool::NewRouterKeys();
  auto bytes = ritool::WriteRecord(keys, PublishedSpec());
  auto r = db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
  auto marked = One(kMinute);
  marked->SetUnreachable(true);
  std::promise<void> release;
  db.BlockSave(release.get_future().share());
  testutil::LogCapture log;
  // Not Pass: its WaitForSave would wait for the promise that is set further down, and the test
  // would hang.
  db.SaveUpdated();
  EXPECT_TRUE(log.WaitFor("NetDb: Can't save updated routers. Routers are being saved to disk"));
  EXPECT_TRUE(r->IsUpdated());
  EXPECT_TRUE(db.HasRouter(marked->GetIdentHash()));
  release.set_value();
  db.WaitForSave();
  Pass();
  EXPECT_FALSE(r->IsUpdated());
  EXPECT_FALSE(db.HasRouter(marked->GetIdentHash()));
  EXPECT_TRUE(Exists(db.RecordPath(r->GetIdentHash())));
}

// The own record is the router context's: never written, never expired.
TEST_F(NetDbExpiry, OwnRecordIsLeftAlone) {
  Fill(100);
  auto record = std::const_pointer_cast<RouterInfo>(own.GetRecord());
  db.Put(record, true);
  record->SetUpdated(true);
  record->SetUnreachable(true);
  auto marked = One(kMinute);
  marked->SetUnreachable(true);  // so that the pass deletes
  Pass();
  EXPECT_TRUE(db.HasRouter(own.GetIdentHash()));
  EXPECT_TRUE(db.HasFloodfill(own.GetIdentHash()));
  // A save would have cleared the flag, so it shows that the pass skipped this record.
  EXPECT_TRUE(record->IsUpdated());
  EXPECT_FALSE(Exists(db.RecordPath(own.GetIdentHash())));
  EXPECT_FALSE(db.HasRouter(marked->GetIdentHash()));
  // The record belongs to the router context and not to db, so the mark is taken off again.
  record->SetUnreachable(false);
}

// Introducers of records published 20 minutes ago or more expire; an SSU2
// address left without them is no longer reachable.
TEST_F(NetDbExpiry, ExpiredIntroducersMakeSSU2Unreachable) {
  Fill(100);
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  auto spec = PublishedSpec("LR", NowMs() - 21 * kMinute);
  ritool::AddressSpec ssu2;
  ssu2.ssu2 = true;
  i2p::data::RouterInfo::Introducer in;
  in.iH.Randomize();
  in.iTag = 1234;
  // In seconds, 30 from now: still valid in the first call and run out in the second, made with
  // the clock 60 s ahead.
  in.iExp = static_cast<uint32_t>(now + 30);
  ssu2.introducers.push_back(in);
  // The SSU2 address is reachable through its introducer alone, while the first address does not
  // depend on one.
  spec.addresses = {spec.addresses[0], ssu2};
  auto r = FakeRecord(ritool::WriteBody(spec));
  db.Put(r);
  ASSERT_EQ(r->GetCompatibleTransports(true), RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
  db.ManageRouterInfos();
  EXPECT_EQ(r->GetCompatibleTransports(true), RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
  i2p::util::AdjustTimeOffset(60);
  db.ManageRouterInfos();
  // Set back at once, as the offset applies to the whole process.
  i2p::util::AdjustTimeOffset(-60);
  db.WaitForSave();
  EXPECT_EQ(r->GetCompatibleTransports(true), RouterInfo::eNTCP2V4);
}

}  // namespace
