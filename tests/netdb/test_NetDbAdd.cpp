// Admitting router records: new records by age and clock, updates of known
// routers, the floodfill table's admission, and reachability marks.

#include <gtest/gtest.h>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "netdb/Profiling.h"

namespace {

using namespace storetest;
using i2p::data::PrivateKeys;

// Feeds signed router records to AddRouterInfo and looks at four results after a call: the
// returned pointer, the updated flag, the router table and the floodfill table. Record builds the
// bytes and Add passes them in on the test's own thread, so the results can be read at once
// without starting the database. Uptime, publication time and the fill of the floodfill table are
// set by hand before the call. Router profiles live outside the fixture and are reached by ident
// hash.
class NetDbAdd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbadd");
    i2p::fs::DetectDataDir(m_Dir);
    db.PlaceStorage();
    // An hour puts the tests past the first minute of uptime, in which a 28 hour old record is
    // still taken in.
    db.uptime = 3600;
  }
  void TearDown() override {
    // Profiles are kept outside db, so they are written out while the directory still exists.
    i2p::data::SaveProfiles();
    testutil::RemoveTree(m_Dir);
  }

  // A signed record of keys, published at the given time (ms; now when 0).
  static ritool::Bytes Record(const PrivateKeys& keys, const std::string& caps = "LR",
                              uint64_t published = 0) {
    auto bytes = ritool::WriteRecord(keys, PublishedSpec(caps, published));
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  std::shared_ptr<RouterInfo> Add(const ritool::Bytes& bytes, bool& updated) {
    return db.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()), updated);
  }

  // Fills the floodfill table with n routers that nothing else knows.
  void FillFloodfills(size_t n) {
    for (size_t i = 0; i < n; i++) {
      auto r = std::make_shared<RouterInfo>();
      // A fresh identity each time, so that n calls give n entries and the table size can be set
      // exactly.
      r->SetRouterIdentity(RandomIdentity());
      db.PutFloodfillOnly(r);
    }
  }

  std::string m_Dir;
  ServiceDoubles services;
  TestNetDb db;
};

TEST_F(NetDbAdd, NewRecordByClockAndAge) {
  // The rows sit on both sides of the limits, with offsets in milliseconds and uptime in seconds:
  // two minutes ahead of the clock, one minute of uptime, and an age between 26 and 28 hours that
  // counts after that minute.
  const int64_t s = 1000, h = 3600 * 1000;
  struct Case {
    const char* name;
    int64_t offset;  // ms from now
    uint64_t uptime;
    bool stored;
  } cases[] = {
      {"2 min 1 s ahead", 121 * s, 3600, false},    {"1 min 59 s ahead", 119 * s, 3600, true},
      {"28 h old, uptime 59 s", -28 * h, 59, true}, {"28 h old, uptime 61 s", -28 * h, 61, false},
      {"26 h old, uptime 61 s", -26 * h, 61, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.uptime = c.uptime;
    auto keys = ritool::NewRouterKeys();
    // The sum is made signed because an offset can be negative, such as -28 * h = -100800000, and
    // is turned back to unsigned for the record.
    auto bytes =
        Record(keys, "LR", static_cast<uint64_t>(static_cast<int64_t>(NowMs()) + c.offset));
    // Starts as the opposite of what is expected, so a call that leaves the flag untouched fails
    // the row.
    bool updated = !c.stored;
    auto r = Add(bytes, updated);
    EXPECT_EQ(r != nullptr, c.stored);
    EXPECT_EQ(updated, c.stored);
    EXPECT_EQ(db.HasRouter(keys.GetPublic()->GetIdentHash()), c.stored);
    if (r) {
      EXPECT_EQ(r, db.FindRouter(keys.GetPublic()->GetIdentHash()));
    }
  }
}

// A record that is not stored is not handed out either: its caller would take
// it for the known router.
TEST_F(NetDbAdd, UnusableNewRecordIsNeitherStoredNorReturned) {
  auto keys = ritool::NewRouterKeys();
  auto spec = PublishedSpec();
  struct Case {
    const char* name;
    // Each row holds its own copy of the spec, so the three changes below spoil one row each.
    ritool::RecordSpec spec;
  } cases[] = {
      {"bad signature", spec},
      {"other network", spec},
      {"no address", spec},
  };
  cases[0].spec.spoilSignature = true;
  cases[1].spec.netId = "77";
  cases[2].spec.addresses.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = ritool::WriteRecord(keys, c.spec);
    bool updated = true;
    EXPECT_EQ(Add(bytes, updated), nullptr);
    EXPECT_FALSE(updated);
    IdentHash ident = keys.GetPublic()->GetIdentHash();
    EXPECT_FALSE(db.AddRouterInfo(ident, bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_FALSE(db.HasRouter(ident));
  }
}

TEST_F(NetDbAdd, KnownRouterUpdates) {
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  // One minute back leaves room for the later steps: even t + 3000 is still in the past, so the
  // clock limit plays no part.
  const uint64_t t = NowMs() - 60000;
  bool updated = false;
  auto stored = Add(Record(keys, "XfR", t), updated);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(updated);
  ASSERT_TRUE(db.HasFloodfill(ident));

  testutil::LogCapture log;
  // older
  EXPECT_EQ(Add(Record(keys, "XfR", t - 1000), updated), stored);
  EXPECT_FALSE(updated);
  // Updates change the stored object in place, so its timestamp shows which record was taken in.
  EXPECT_EQ(stored->GetTimestamp(), t);
  EXPECT_TRUE(log.WaitFor("NetDb: RouterInfo is older: " + ident.ToBase64()));
  // newer, but not signed by the router
  auto forged = PublishedSpec("XfR", t + 1000);
  forged.spoilSignature = true;
  EXPECT_EQ(Add(ritool::WriteRecord(keys, forged), updated), stored);
  EXPECT_FALSE(updated);
  EXPECT_EQ(stored->GetTimestamp(), t);
  EXPECT_TRUE(db.HasFloodfill(ident));
  // newer and good
  EXPECT_EQ(Add(Record(keys, "XfR", t + 2000), updated), stored);
  EXPECT_TRUE(updated);
  EXPECT_EQ(stored->GetTimestamp(), t + 2000);
  EXPECT_TRUE(log.WaitFor("NetDb: RouterInfo updated: " + ident.ToBase64()));
  // newer, from another network: the router leaves both tables
  auto foreign = PublishedSpec("XfR", t + 3000);
  foreign.netId = "77";
  EXPECT_EQ(Add(ritool::WriteRecord(keys, foreign), updated), nullptr);
  // The flag is true although nothing is returned: it also reports a removal, so it does not
  // promise a pointer.
  EXPECT_TRUE(updated);
  EXPECT_FALSE(db.HasRouter(ident));
  EXPECT_FALSE(db.HasFloodfill(ident));
  EXPECT_EQ(db.GetNumRouters(), 0u);
  EXPECT_EQ(db.GetNumFloodfills(), 0u);
}

TEST_F(NetDbAdd, UpdateFromTheFutureRemovesTheRouter) {
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  bool updated;
  ASSERT_TRUE(Add(Record(keys, "XfR", NowMs() - 1000), updated));
  // Three minutes ahead is past the two minute limit. A new router would just be refused; here the
  // known entry is removed as well, though its stored record was in time.
  EXPECT_EQ(Add(Record(keys, "XfR", NowMs() + 180000), updated), nullptr);
  EXPECT_FALSE(db.HasRouter(ident));
  EXPECT_FALSE(db.HasFloodfill(ident));
}

TEST_F(NetDbAdd, FloodfillFlagChangesMoveTheRouter) {
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  const uint64_t t = NowMs() - 60000;
  bool updated;
  auto r = Add(Record(keys, "XR", t), updated);
  ASSERT_TRUE(r);
  EXPECT_FALSE(db.HasFloodfill(ident));
  // Each record is a second newer than the one before, because an older one would be ignored
  // whatever its caps.
  Add(Record(keys, "XfR", t + 1000), updated);
  EXPECT_TRUE(db.HasFloodfill(ident));
  Add(Record(keys, "XR", t + 2000), updated);
  EXPECT_FALSE(db.HasFloodfill(ident));
  EXPECT_TRUE(db.HasRouter(ident));
}

// From 2000 floodfills on a newcomer needs a real profile; without one it is
// kept as a plain router.
TEST_F(NetDbAdd, FloodfillAdmissionAt1999And2000) {
  struct Case {
    size_t inTable;
    bool realProfile;
    bool admitted;
  } cases[] = {{1999, false, true}, {2000, false, false}, {2000, true, true}};
  size_t filled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inTable) + (c.realProfile ? " real" : " not real"));
    // The table is carried over between rows: 1999 are filled and the newcomer makes 2000, so the
    // second and third rows add none, and the third ends at 2001. Sizes must not go down from row
    // to row, since the difference is unsigned.
    FillFloodfills(c.inTable - filled);
    filled = c.inTable;
    auto keys = ritool::NewRouterKeys();
    const IdentHash ident = keys.GetPublic()->GetIdentHash();
    // Has to come before Add, which decides on admission with the profile it finds.
    if (c.realProfile) i2p::data::GetRouterProfile(ident)->Connected();
    bool updated;
    auto r = Add(Record(keys, "XfR"), updated);
    ASSERT_TRUE(r);
    EXPECT_TRUE(updated);
    EXPECT_EQ(db.HasFloodfill(ident), c.admitted);
    // IsFloodfill follows the admission, while IsDeclaredFloodfill keeps what the record says.
    EXPECT_EQ(r->IsFloodfill(), c.admitted);
    EXPECT_TRUE(r->IsDeclaredFloodfill());
    ASSERT_EQ(db.GetNumFloodfills(), c.inTable + (c.admitted ? 1 : 0));
    filled += c.admitted ? 1 : 0;
  }
}

TEST_F(NetDbAdd, ReachableAgainWithRealProfileRejoinsTheFloodfills) {
  FillFloodfills(2000);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  bool updated;
  auto r = Add(Record(keys, "XfR"), updated);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->IsFloodfill());
  db.SetUnreachable(ident, true);
  EXPECT_TRUE(r->IsUnreachable());
  db.SetUnreachable(ident, false);  // no real profile yet
  EXPECT_FALSE(db.HasFloodfill(ident));
  i2p::data::GetRouterProfile(ident)->Connected();
  // The same call as before now lets the router in, although the table still holds 2000 others:
  // what changed is the profile.
  db.SetUnreachable(ident, false);
  EXPECT_FALSE(r->IsUnreachable());
  EXPECT_TRUE(r->IsFloodfill());
  EXPECT_TRUE(db.HasFloodfill(ident));
}

TEST_F(NetDbAdd, ExcludedTransportsLeaveTheReachableSet) {
  auto keys = ritool::NewRouterKeys();
  bool updated;
  auto r = Add(Record(keys), updated);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetCompatibleTransports(true), RouterInfo::eNTCP2V4 | RouterInfo::eSSU2V4);
  db.ExcludeReachableTransports(r->GetIdentHash(), RouterInfo::eNTCP2V4);
  EXPECT_EQ(r->GetCompatibleTransports(true), RouterInfo::eSSU2V4);
}

TEST_F(NetDbAdd, MalformedInputIsDropped) {
  bool updated = true;
  EXPECT_EQ(db.AddRouterInfo(nullptr, 10, updated), nullptr);
  EXPECT_FALSE(updated);
  uint8_t junk[100] = {};
  EXPECT_EQ(db.AddRouterInfo(junk, sizeof(junk), updated), nullptr);
  EXPECT_EQ(db.AddRouterInfo(junk, -1, updated), nullptr);
  EXPECT_EQ(db.GetNumRouters(), 0u);
}

}  // namespace
