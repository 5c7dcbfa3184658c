// Changing a record's address list, the per-family getters, introducer
// expiry and subnets.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "RouterInfoTestHelpers.h"
#include "base/Timestamp.h"
#include "common/TestPaths.h"
#include "data/LocalRouterInfo.h"
#include "data/NetworkSettings.h"

using i2p::data::LocalRouterInfo;
using i2p::data::RouterInfo;
using boost::asio::ip::make_address;
using namespace ritest;

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIV[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The shared pointer is copied out of the list, so an address a test holds stays valid after the
// record empties or refills the slot. The tests below expect slots 0 and 1 to hold NTCP2 for v4
// and v6, 2 and 3 SSU2 for v4 and v6, and 4 the mesh address; k is not checked.
std::shared_ptr<RouterInfo::Address> AddressSlot(const RouterInfo& ri, int k) {
  return (*ri.GetAddresses())[k];
}

// Counts filled slots, not objects: one address that serves both families sits in two slots and
// counts twice.
int Filled(const RouterInfo& ri) {
  int n = 0;
  auto addresses = ri.GetAddresses();
  for (const auto& a : *addresses) n += a != nullptr;
  return n;
}

}  // namespace

TEST(RouterInfoAddresses, UnpublishedNTCP2ForBothFamiliesFillsTwoSlots) {
  LocalRouterInfo ri;
  ri.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  ASSERT_TRUE(AddressSlot(ri, 0));
  // One object sits in both slots, not a copy in each, so a change to its caps is seen through
  // either family.
  EXPECT_EQ(AddressSlot(ri, 0), AddressSlot(ri, 1));
  // 0x03 is the two NTCP2 bits together. Reachability stays 0 because this overload takes no host
  // that a peer could connect to.
  EXPECT_EQ(ri.GetCompatibleTransports(false), 0x03);
  EXPECT_EQ(ri.GetReachableTransports(), 0);
  EXPECT_FALSE(AddressSlot(ri, 0)->published);
  EXPECT_EQ(Bytes(AddressSlot(ri, 0)->i.data(), AddressSlot(ri, 0)->i.data() + 16), Bytes(kIV, kIV + 16));
  EXPECT_FALSE(ri.GetPublishedNTCP2V4Address());
}

TEST(RouterInfoAddresses, PublishedNTCP2GoesToTheSlotOfItsHost) {
  struct {
    std::string host;
    int slot;
    uint8_t bit, caps;
  } table[] = {
      {"8.8.8.8", 0, RouterInfo::eNTCP2V4, 0},
      {"2a01::1", 1, RouterInfo::eNTCP2V6, 0},
      {"300:1234::1", 4, RouterInfo::eNTCP2V6Mesh, 0},
      {"::", 1, RouterInfo::eNTCP2V6, RouterInfo::eV6},
      {"0.0.0.0", 0, RouterInfo::eNTCP2V4, RouterInfo::eV4},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.host);
    LocalRouterInfo ri;
    ri.AddNTCP2Address(kKey, kIV, make_address(row.host), 4567);
    ASSERT_TRUE(AddressSlot(ri, row.slot));
    EXPECT_EQ(Filled(ri), 1);
    EXPECT_EQ(ri.GetCompatibleTransports(false), row.bit);
    EXPECT_EQ(ri.GetReachableTransports(), row.bit);
    EXPECT_EQ(ri.GetPublishedTransports(), 0);  // left to the writer's reader
    EXPECT_EQ(AddressSlot(ri, row.slot)->caps, row.caps);
    EXPECT_TRUE(AddressSlot(ri, row.slot)->IsPublishedNTCP2());
  }
}

TEST(RouterInfoAddresses, PublishedSSU2OffersTestsAndIntroductions) {
  LocalRouterInfo ri;
  ri.AddSSU2Address(kKey, kKey, make_address("8.8.8.8"), 4567);
  ASSERT_TRUE(AddressSlot(ri, 2));
  EXPECT_EQ(AddressSlot(ri, 2)->caps, RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer);
  EXPECT_TRUE(AddressSlot(ri, 2)->ssu);
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
  EXPECT_TRUE(ri.IsSSU2Introducer(true));
  EXPECT_TRUE(ri.IsSSU2PeerTesting(true));
  // Only the v4 slot is filled, so the same question for v6 gets a no.
  EXPECT_FALSE(ri.IsSSU2Introducer(false));

  LocalRouterInfo noPort;
  // The host is the same as above; port 0 alone takes the introducer role away.
  noPort.AddSSU2Address(kKey, kKey, make_address("8.8.8.8"), 0);
  EXPECT_FALSE(noPort.IsSSU2Introducer(true));

  LocalRouterInfo any;
  // An unspecified host gets its family's cap in place of the testing and introducer caps.
  any.AddSSU2Address(kKey, kKey, make_address("::"), 4567);
  ASSERT_TRUE(AddressSlot(any, 3));
  EXPECT_EQ(AddressSlot(any, 3)->caps, RouterInfo::eV6);
  EXPECT_FALSE(any.IsSSU2Introducer(false));

  LocalRouterInfo hidden;
  hidden.AddSSU2Address(kKey, kKey, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  EXPECT_EQ(AddressSlot(hidden, 2), AddressSlot(hidden, 3));
  EXPECT_EQ(hidden.GetCompatibleTransports(false), 0x0C);
  EXPECT_EQ(hidden.GetReachableTransports(), 0);
}

TEST(RouterInfoAddresses, RemovingOneFamilyKeepsTheOtherOnTheSharedObject) {
  LocalRouterInfo ri;
  ri.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  auto shared = AddressSlot(ri, 0);
  // True selects v4. Slot 0 is emptied and the v4 cap is taken off the shared object, which turns
  // eV4 | eV6 into eV6. The supported bits follow the caps, so a cap left behind would keep
  // offering v4.
  ri.RemoveNTCP2Address(true);
  EXPECT_FALSE(AddressSlot(ri, 0));
  EXPECT_EQ(AddressSlot(ri, 1), shared);
  EXPECT_EQ(shared->caps, RouterInfo::eV6);
  EXPECT_EQ(ri.GetCompatibleTransports(false), RouterInfo::eNTCP2V6);

  ri.AddSSU2Address(kKey, kKey, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  // False selects v6, the mirror case. The NTCP2 v6 bit left from the first half must survive a
  // change to the SSU2 slots.
  ri.RemoveSSU2Address(false);
  ASSERT_TRUE(AddressSlot(ri, 2));
  EXPECT_FALSE(AddressSlot(ri, 3));
  EXPECT_EQ(AddressSlot(ri, 2)->caps, RouterInfo::eV4);
  EXPECT_EQ(ri.GetCompatibleTransports(false), RouterInfo::eNTCP2V6 | RouterInfo::eSSU2V4);
}

TEST(RouterInfoAddresses, EnableV6MarksUnpublishedAddressesInPlace) {
  LocalRouterInfo ri;
  ri.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV4);
  // Adds a cap to the object in slot 0 and does not fill slot 1. The supported bits come from the
  // caps, so the mask becomes 0x03 with a single slot in use.
  ri.EnableV6();
  ASSERT_TRUE(AddressSlot(ri, 0));
  EXPECT_EQ(AddressSlot(ri, 0)->caps, RouterInfo::eV4 | RouterInfo::eV6);
  EXPECT_FALSE(AddressSlot(ri, 1));
  EXPECT_EQ(ri.GetCompatibleTransports(false), 0x03);
  ri.EnableV6();  // already on
  EXPECT_EQ(ri.GetCompatibleTransports(false), 0x03);

  LocalRouterInfo v6;
  v6.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV6);
  // The published address takes slot 1 over from the unpublished one added before it, so EnableV4
  // finds no unpublished address left to mark.
  v6.AddNTCP2Address(kKey, kIV, make_address("2a01::1"), 4567);
  v6.EnableV4();
  EXPECT_EQ(AddressSlot(v6, 1)->caps, 0);  // published: left alone
  EXPECT_FALSE(v6.IsV4());
}

TEST(RouterInfoAddresses, DisablingAFamily) {
  LocalRouterInfo ri;
  ri.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  ri.AddSSU2Address(kKey, kKey, make_address("8.8.8.8"), 4568);
  ri.AddSSU2Address(kKey, kKey, make_address("2a01::1"), 4568);
  // Slots 0 and 1 share one object, while each SSU2 address is its own. Slots 0 and 2 are emptied,
  // and the object still in slot 1 loses only its v4 cap. NTCP2 over v6 then stays compatible but
  // not reachable, as it has no host.
  ri.DisableV4();
  EXPECT_FALSE(AddressSlot(ri, 0));
  EXPECT_FALSE(AddressSlot(ri, 2));
  EXPECT_EQ(AddressSlot(ri, 1)->caps, RouterInfo::eV6);
  EXPECT_EQ(ri.GetCompatibleTransports(false), RouterInfo::eNTCP2V6 | RouterInfo::eSSU2V6);
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V6);
  ri.DisableV6();
  EXPECT_EQ(Filled(ri), 0);
  EXPECT_FALSE(ri.HasValidAddresses());
}

TEST(RouterInfoAddresses, Mesh) {
  LocalRouterInfo ri;
  ri.AddNTCP2Address(kKey, kIV, make_address("8.8.8.8"), 4567);
  ri.DisableMesh();  // not on: nothing
  EXPECT_EQ(ri.GetCompatibleTransports(false), RouterInfo::eNTCP2V4);
  EXPECT_TRUE(AddressSlot(ri, 0));
  // Mesh support is a transport bit that can be on before there is a mesh address, which is why
  // IsReachableBy already holds here. The address added next fills the mesh slot.
  ri.EnableMesh();
  EXPECT_TRUE(ri.IsMesh());
  EXPECT_TRUE(ri.IsReachableBy(RouterInfo::eNTCP2V6Mesh));
  ri.AddNTCP2Address(kKey, kIV, make_address("300::1"), 4567);
  EXPECT_TRUE(ri.GetYggdrasilAddress());
  // The bit and the mesh address go together; the v4 address in slot 0 is not touched.
  ri.DisableMesh();
  EXPECT_FALSE(ri.IsMesh());
  EXPECT_FALSE(ri.GetYggdrasilAddress());
  EXPECT_TRUE(AddressSlot(ri, 0));
}

TEST(RouterInfoAddresses, GettersFollowTheSupportedBits) {
  LocalRouterInfo ri;
  ri.AddSSU2Address(kKey, kKey, 4567, RouterInfo::eV6);
  ASSERT_TRUE(ri.GetSSU2Address(false));
  ri.GetSSU2V6Address()->caps = 0;  // serves no family any more
  // The caps were changed directly on the address, so the record has to recompute its bits. Slot 3
  // is still filled, which the v6 getter reports, while GetSSU2Address goes by the bits and finds
  // nothing for either family.
  ri.UpdateSupportedTransports();
  EXPECT_TRUE(ri.GetSSU2V6Address());
  EXPECT_FALSE(ri.GetSSU2Address(false));
  EXPECT_FALSE(ri.GetSSU2Address(true));

  ri.AddNTCP2Address(kKey, kIV, make_address("2a01::1"), 4567);
  EXPECT_TRUE(ri.GetPublishedNTCP2V6Address());
  EXPECT_FALSE(ri.GetPublishedNTCP2V4Address());
}

TEST(RouterInfoAddresses, TransportNames) {
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::eNTCP2V4), "NTCP2V4");
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::eNTCP2V6), "NTCP2V6");
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::eSSU2V4), "SSU2V4");
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::eSSU2V6), "SSU2V6");
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::eNTCP2V6Mesh), "Mesh");
  // Two bits at once match no single transport, so the name is empty.
  EXPECT_EQ(RouterInfo::GetTransportName(RouterInfo::SupportedTransports(0x03)), "");
}

TEST(RouterInfoAddresses, Subnets) {
  struct {
    std::string a, b;
    bool same;
  } table[] = {
      {"10.1.2.3", "10.1.2.200", true}, {"10.1.2.3", "10.1.3.1", false},
      {"fd00:1:2:300::", "fd00:1:2:3ff::", true}, {"fd00:1:2:300::", "fd00:1:2:400::", false},
      {"10.1.2.3", "::ffff:10.1.2.3", false}, {"0.0.0.0", "0.0.0.1", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.a + " " + row.b);
    RouterInfo::Address x, y;
    x.host = make_address(row.a);
    y.host = make_address(row.b);
    EXPECT_EQ(x.IsSameSubnet(y), row.same);
  }

  LocalRouterInfo r1, r2, r3;
  r1.AddNTCP2Address(kKey, kIV, make_address("10.1.2.3"), 1);
  r1.AddSSU2Address(kKey, kKey, make_address("2a01::1"), 1);
  r2.AddNTCP2Address(kKey, kIV, make_address("10.1.2.200"), 1);
  r3.AddSSU2Address(kKey, kKey, make_address("2a01::2"), 1);
  // In slot 3 r3 is in the same subnet as r1, but in slot 0 10.9.2 stands against 10.1.2, and that
  // difference settles the answer.
  r3.AddNTCP2Address(kKey, kIV, make_address("10.9.2.3"), 1);
  EXPECT_TRUE(r1.IsSameSubnet(r2));
  EXPECT_FALSE(r1.IsSameSubnet(r3));  // slot 0 decides before the SSU2 slots
  LocalRouterInfo r4;
  // Without an NTCP2 address in r4, slot 0 is not filled on both sides and the comparison moves on
  // to slot 3.
  r4.AddSSU2Address(kKey, kKey, make_address("2a01::2"), 1);
  EXPECT_TRUE(r1.IsSameSubnet(r4));
  EXPECT_FALSE(r2.IsSameSubnet(r4));  // nothing in common
}

TEST(RouterInfoAddresses, IntroducersOfAStoredRecordExpireAfterTheGracePeriod) {
  // Set before the record is read, since the constructor marks a record of another network as
  // unreachable.
  i2p::data::SetNetID(2);
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  RecordSpec spec;
  // The publication time is in milliseconds, while iexp0 and the argument of UpdateIntroducers are
  // in seconds.
  spec.published = now * 1000;
  // The address has no host or port, so its one introducer, which expires after 300 seconds, is
  // all that makes it reachable.
  spec.addresses = {{8, 0, "SSU2",
                     {{"caps", "4"},
                      {"i", StaticKey(60)},
                      {"iexp0", std::to_string(now + 5 * 60)},
                      {"ih0", StaticKey(61)},
                      {"itag0", "77"},
                      {"s", StaticKey(62)},
                      {"v", "2"}},
                     {}}};
  spec.properties = DefaultProperties("LU");
  Bytes record = MakeRecord(spec);
  RouterInfo ri(record.data(), record.size());
  ASSERT_FALSE(ri.IsUnreachable());
  ASSERT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
  auto addr = ri.GetSSU2V4Address();
  ASSERT_TRUE(addr && addr->UsesIntroducer());

  ri.UpdateIntroducers(now + 19 * 60);  // expired, but within 20 minutes of publication
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
  EXPECT_EQ(addr->ssu->introducers.size(), 1u);
  EXPECT_EQ(addr->ssu->introducers[0].iTag, 77u);

  // 1260 seconds is past the 1200 of the grace period, where the 1140 above was not. The
  // introducer is removed from the address object in place, so addr, fetched earlier, shows the
  // empty list, and reachability goes with the last introducer.
  ri.UpdateIntroducers(now + 21 * 60);
  EXPECT_TRUE(addr->ssu->introducers.empty());
  EXPECT_EQ(ri.GetReachableTransports(), 0);
  EXPECT_TRUE(ri.IsSSU2V4());  // still an address, only not reachable
}

TEST(RouterInfoAddresses, PublishedAddressKeepsItsReachabilityWhenIntroducersAreChecked) {
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  RecordSpec spec;
  spec.published = now * 1000;
  spec.addresses = {{8, 0, "SSU2", SSU2Published("8.8.8.8", 5), {}}};
  spec.properties = DefaultProperties();
  Bytes record = MakeRecord(spec);
  RouterInfo ri(record.data(), record.size());
  // An hour is far beyond the grace period, but this address has its own host and port and does
  // not depend on introducers.
  ri.UpdateIntroducers(now + 3600);
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
}

TEST(RouterInfoAddresses, UnreachableRecordIsNotSaved) {
  std::string dir = testutil::MakeTempDir("ri-save");
  Bytes record = MakeRecord({0, {{3, 0, "NTCP2", NTCP2Published("8.8.8.8", 1), {}}}, 0,
                             DefaultProperties("L", "0.9.64", "3"), {}});
  RouterInfo ri(record.data(), record.size());
  ASSERT_TRUE(ri.IsUnreachable());
  // Both the result and the path are checked, because the refusal must come before a file is
  // created.
  EXPECT_FALSE(ri.SaveToFile(dir + "/r.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/r.dat"));
  testutil::RemoveTree(dir);
}

TEST(RouterInfoAddresses, ReadersKeepWorkingWhileTheListChanges) {
  // Readers take snapshots and copy slots while a writer replaces them and
  // while records are re-read; a slot replaced under a reader would show up
  // as a use after free.
  i2p::data::SetNetID(2);
  LocalRouterInfo own;
  Bytes a = MakeRecord({1000, {{3, 0, "NTCP2", NTCP2Published("8.8.8.8", 1), {}}}, 0,
                        DefaultProperties(), {}});
  Bytes b = MakeRecord({2000, {{8, 0, "SSU2", SSU2Published("8.8.4.4", 2), {}}}, 0,
                        DefaultProperties(), {}});
  RouterInfo stored(a.data(), a.size());
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  auto reader = [&] {
    while (!stop) {
      // The casts give both records one pointer type for the list and hold the reader to const
      // methods.
      for (const RouterInfo* ri : {static_cast<const RouterInfo*>(&own), static_cast<const RouterInfo*>(&stored)}) {
        auto addresses = ri->GetAddresses();
        for (const auto& addr : *addresses)
          if (addr) seen += addr->port;
        if (auto v4 = ri->GetNTCP2V4Address()) seen += v4->port;
        if (auto s = ri->GetSSU2Address(true)) seen += s->port;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  // Each round leaves own empty: RemoveNTCP2Address keeps the NTCP2 object in slot 1, DisableV4
  // clears the SSU2 address in slot 2, and DisableV6 clears slot 1.
  for (int i = 0; i < 1500; i++) {
    own.AddNTCP2Address(kKey, kIV, 4567, RouterInfo::eV4 | RouterInfo::eV6);
    own.AddSSU2Address(kKey, kKey, make_address("8.8.8.8"), 4568);
    own.RemoveNTCP2Address(true);
    own.DisableV4();
    own.DisableV6();
    // The last round is i = 1499, which is odd, so stored ends on a with timestamp 1000 and an
    // NTCP2 address. Every second update goes back from 2000 to 1000, so the test also relies on
    // Update taking an older record.
    const Bytes& next = (i & 1) ? a : b;
    stored.Update(next.data(), next.size());
  }
  // The readers loop until this is set, so it must come before the joins. Both threads are joined
  // before the final checks and before the locals they refer to are destroyed.
  stop = true;
  r1.join();
  r2.join();
  EXPECT_FALSE(own.HasValidAddresses());
  EXPECT_EQ(stored.GetTimestamp(), 1000u);
  EXPECT_TRUE(stored.GetNTCP2V4Address());
}
