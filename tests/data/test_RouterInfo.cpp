// Reading crafted router records: every case is checked for its own expected
// outcome and, where the independent Python reader can say, against it too.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>

#include <functional>

#include "RouterInfoTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"
#include "data/RouterInfo.h"

using i2p::data::RouterInfo;
using namespace ritest;

namespace {

// These are bit masks for the transport getters, while Slot() takes an index. The first four
// together make 0x0F, and the mesh transport has a bit and a slot of its own.
constexpr uint8_t NTCP2V4 = RouterInfo::eNTCP2V4, NTCP2V6 = RouterInfo::eNTCP2V6,
                  SSU2V4 = RouterInfo::eSSU2V4, SSU2V6 = RouterInfo::eSSU2V6,
                  MESH = RouterInfo::eNTCP2V6Mesh;

// The first two fields are the cost and the date. The last one takes option bytes that are already
// encoded, which lets a test hand over damaged items that the option list could not express.
AddressSpec NTCP2(Items options) { return {3, 0, "NTCP2", std::move(options), {}}; }
AddressSpec SSU2(Items options) { return {8, 0, "SSU2", std::move(options), {}}; }

// Empty caps leave the item out altogether instead of writing an empty value, because a missing
// caps item is a case of its own. Keys are added in ascending order.
Items NTCP2Unpublished(const std::string& caps, uint8_t seed = 1) {
  Items o;
  if (!caps.empty()) o.emplace_back("caps", caps);
  o.emplace_back("s", StaticKey(seed));
  o.emplace_back("v", "2");
  return o;
}

// The items in more go between "i" and "s", so keys such as iexp0, ih0, itag0 and mtu keep the
// list in ascending order. The value of "i" uses seed + 50, which is StaticKey(52) by default.
Items SSU2Unpublished(const std::string& caps, Items more = {}, uint8_t seed = 2) {
  Items o = {{"caps", caps}, {"i", StaticKey(seed + 50)}};
  o.insert(o.end(), more.begin(), more.end());
  o.emplace_back("s", StaticKey(seed));
  o.emplace_back("v", "2");
  return o;
}

// Only addresses and properties are set here. A test that needs another publication time or a peer
// count changes the returned spec before encoding it.
RecordSpec Record(std::vector<AddressSpec> addresses, Items properties = DefaultProperties()) {
  RecordSpec spec;
  spec.addresses = std::move(addresses);
  spec.properties = std::move(properties);
  return spec;
}

// The result is null for an empty slot, so test it before following it. Returning a shared pointer
// keeps the address alive even if the record replaces its address array later.
std::shared_ptr<RouterInfo::Address> Slot(const RouterInfo& ri, int k) {
  return (*ri.GetAddresses())[k];
}

// One row of the table: the spec to encode and the checks to run on the record read back from it.
// An ASSERT inside expect leaves only that function, so the cases after it still run.
struct Case {
  std::string name;
  RecordSpec spec;
  std::function<void(const RouterInfo&)> expect;
};

// The table is built on each call because introducer expiry times are set relative to the current
// time.
std::vector<Case> Cases() {
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  Bytes noEquals = EncodeItems({{"caps", "4"}});
  // Byte 0 holds the key length 4 and bytes 1 to 4 hold "caps", which puts the '=' at index 5.
  // EncodeItems puts no block size in front, so the index counts from the first item.
  noEquals[5] = '~';  // "caps~..." instead of "caps=..."
  // Intact items follow the damaged one. The address can only be stored if the reader finds its
  // place again after skipping the bad item.
  Bytes rest = EncodeItems(NTCP2Unpublished(""));
  noEquals.insert(noEquals.end(), rest.begin(), rest.end());

  return {
      {"published NTCP2 and SSU2 on both families",
       Record({NTCP2(NTCP2Published("8.8.8.8", 12345)), NTCP2(NTCP2Published("2a01::1", 12345)),
               SSU2(SSU2Published("8.8.8.8", 12346)), SSU2(SSU2Published("2a01::1", 12346))}),
       [](const RouterInfo& ri) {
         EXPECT_FALSE(ri.IsUnreachable());
         // 0x0F is the four masks NTCP2V4, NTCP2V6, SSU2V4 and SSU2V6 together, one for each
         // address of the record.
         EXPECT_EQ(ri.GetCompatibleTransports(false), 0x0F);
         EXPECT_EQ(ri.GetPublishedTransports(), 0x0F);
         EXPECT_EQ(ri.GetReachableTransports(), 0x0F);
         EXPECT_TRUE(Slot(ri, 0)->published);
       }},
      {"NTCP2 with key but no host, no caps: slot 0 unpublished",
       Record({NTCP2(NTCP2Unpublished(""))}),
       [](const RouterInfo& ri) {
         EXPECT_FALSE(ri.IsUnreachable());
         // With neither host nor caps to name a family, the address counts as IPv4. It is
         // compatible but not reachable, since nobody can dial it.
         EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4);
         EXPECT_EQ(ri.GetReachableTransports(), 0);
         ASSERT_TRUE(Slot(ri, 0));
         EXPECT_FALSE(Slot(ri, 0)->published);
       }},
      {"NTCP2 without host, caps 6: slot 1", Record({NTCP2(NTCP2Unpublished("6"))}),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V6);
         EXPECT_FALSE(Slot(ri, 0));
         EXPECT_TRUE(Slot(ri, 1));
       }},
      {"NTCP2 without host, caps 46: one object in slots 0 and 1",
       Record({NTCP2(NTCP2Unpublished("46"))}),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4 | NTCP2V6);
         ASSERT_TRUE(Slot(ri, 0));
         // This compares pointers, not contents: both slots share one address object, so a change
         // made through one slot shows in the other.
         EXPECT_EQ(Slot(ri, 0), Slot(ri, 1));
       }},
      {"NTCP2 with an IV of exactly 16 bytes but no host is not published",
       Record({NTCP2({{"i", B64(Bytes(16, 7))}, {"s", StaticKey(1)}, {"v", "2"}})}),
       [](const RouterInfo& ri) {
         // The address is still stored, because a valid IV without a host does not make it
         // unusable. It only fails to make it published.
         ASSERT_TRUE(Slot(ri, 0));
         EXPECT_FALSE(Slot(ri, 0)->published);
         EXPECT_EQ(ri.GetPublishedTransports(), 0);
       }},
      {"NTCP2 IV of 15 or 17 bytes drops the address",
       Record({NTCP2({{"host", "8.8.8.8"}, {"i", B64(Bytes(15, 7))}, {"port", "1"},
                      {"s", StaticKey(1)}}),
               NTCP2({{"host", "8.8.4.4"}, {"i", B64(Bytes(17, 7))}, {"port", "1"},
                      {"s", StaticKey(1)}}),
               SSU2(SSU2Published("8.8.8.8", 2))}),
       [](const RouterInfo& ri) {
         // Both NTCP2 addresses have a usable host and port, so the IV length alone rules them
         // out. The SSU2 address after them shows that dropping an address does not stop the
         // reading of the record.
         EXPECT_EQ(ri.GetCompatibleTransports(false), SSU2V4);
         EXPECT_FALSE(Slot(ri, 0));
       }},
      {"NTCP2 on a Yggdrasil host: mesh slot",
       Record({NTCP2(NTCP2Published("300:1234::1", 4567))}),
       [](const RouterInfo& ri) {
         EXPECT_FALSE(ri.IsUnreachable());
         EXPECT_TRUE(ri.IsMesh());
         // 300:1234::1 lies in Yggdrasil's 200::/7 range. Although it is an IPv6 address, it sets
         // the mesh bit alone and leaves the ordinary IPv6 slot 1 empty.
         EXPECT_EQ(ri.GetPublishedTransports(), MESH);
         EXPECT_EQ(ri.GetReachableTransports(), MESH);
         EXPECT_TRUE(Slot(ri, 4));
         EXPECT_FALSE(Slot(ri, 1));
       }},
      {"static key with the top bit of its last byte set drops the address",
       Record({NTCP2({{"host", "8.8.8.8"},
                      {"i", B64(Bytes(16, 1))},
                      {"port", "1"},
                      {"s", B64(Bytes(32, 0x80))},
                      {"v", "2"}}),
               SSU2(SSU2Published("8.8.8.8", 2))}),
       [](const RouterInfo& ri) {
         // The key is 32 bytes of 0x80. X25519 keys are little-endian, so the last byte holds the
         // highest bits, and the top one is not part of a 255-bit coordinate.
         EXPECT_FALSE(Slot(ri, 0));
         EXPECT_EQ(ri.GetCompatibleTransports(false), SSU2V4);
       }},
      {"SSU2 without v=2 is dropped, leaving a record without transports",
       Record({SSU2({{"caps", "BC"},
                     {"host", "8.8.8.8"},
                     {"i", StaticKey(9)},
                     {"port", "9"},
                     {"s", StaticKey(2)}})}),
       [](const RouterInfo& ri) {
         // The only address is gone, so both answers turn negative. In the netId case further
         // down, the record is unreachable while its addresses remain valid.
         EXPECT_TRUE(ri.IsUnreachable());
         EXPECT_FALSE(ri.HasValidAddresses());
       }},
      {"SSU2 with v=3 is dropped",
       Record({SSU2({{"host", "8.8.8.8"}, {"i", StaticKey(9)}, {"port", "9"},
                     {"s", StaticKey(2)}, {"v", "3"}}),
               NTCP2(NTCP2Unpublished(""))}),
       [](const RouterInfo& ri) { EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4); }},
      {"unpublished SSU2 whose introducers expired: stored, list emptied, not reachable",
       Record({SSU2(SSU2Unpublished("4", {{"iexp0", std::to_string(now - 10)},
                                          {"ih0", StaticKey(20)},
                                          {"itag0", "1234"}}))}),
       [](const RouterInfo& ri) {
         EXPECT_FALSE(ri.IsUnreachable());
         EXPECT_EQ(ri.GetCompatibleTransports(false), SSU2V4);
         // The address keeps its compatible bit, but an unpublished SSU2 address needs a usable
         // introducer to be reachable, and the only one expired ten seconds ago.
         EXPECT_EQ(ri.GetReachableTransports(), 0);
         ASSERT_TRUE(Slot(ri, 2));
         EXPECT_TRUE(Slot(ri, 2)->ssu->introducers.empty());
       }},
      {"unpublished SSU2 with a live introducer is reachable through it",
       Record({SSU2(SSU2Unpublished("6", {{"iexp0", std::to_string(now + 3600)},
                                          {"ih0", StaticKey(20)},
                                          {"itag0", "1234"},
                                          {"iexp1", std::to_string(now + 3600)},
                                          {"itag1", "99"}}))}),  // no hash: voided
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetReachableTransports(), SSU2V6);
         ASSERT_TRUE(Slot(ri, 3));
         // The introducer without a hash keeps its place in the list and has its tag set to 0.
         // Code that walks the list must therefore expect entries with tag 0, and the size is not
         // the number of usable introducers.
         ASSERT_EQ(Slot(ri, 3)->ssu->introducers.size(), 2u);
         EXPECT_EQ(Slot(ri, 3)->ssu->introducers[0].iTag, 1234u);
         EXPECT_EQ(Slot(ri, 3)->ssu->introducers[1].iTag, 0u);
       }},
      {"introducer keys whose last character is no digit are ignored",
       Record({SSU2(SSU2Unpublished("4", {{"ih/", StaticKey(20)},
                                          {"itag:", "5"},
                                          {"iexp~", "5"},
                                          {"i", StaticKey(52)}}))}),
       [](const RouterInfo& ri) {
         // In ASCII '/' comes just before '0' and ':' just after '9', so these keys catch a digit
         // check that is off by one at either end. Taken as indexes they would give -1 and 10.
         ASSERT_TRUE(Slot(ri, 2));
         EXPECT_TRUE(Slot(ri, 2)->ssu->introducers.empty());
       }},
      {"introducer on an NTCP2 address is skipped",
       Record({NTCP2({{"ih0", StaticKey(20)}, {"s", StaticKey(1)}, {"v", "2"}})}),
       [](const RouterInfo& ri) { EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4); }},
      {"of two IPv4 NTCP2 addresses only the first is stored",
       Record({NTCP2(NTCP2Published("8.8.8.8", 1111, 1)), NTCP2(NTCP2Published("8.8.4.4", 2222, 3))}),
       [](const RouterInfo& ri) {
         ASSERT_TRUE(Slot(ri, 0));
         // The two addresses differ in their ports, so 1111 shows that the first was kept and the
         // second did not overwrite it.
         EXPECT_EQ(Slot(ri, 0)->port, 1111);
       }},
      {"an address sharing one bit with an earlier one is not stored at all",
       Record({NTCP2(NTCP2Unpublished("4")), NTCP2(NTCP2Unpublished("46", 5))}),
       [](const RouterInfo& ri) {
         // The second address claims the IPv4 and IPv6 bits, and the IPv4 bit is already taken. A
         // set transport bit is therefore no promise that the slot is filled, and callers still
         // have to check the pointer.
         EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4 | NTCP2V6);
         EXPECT_FALSE(Slot(ri, 1));  // bits counted, slot left empty
       }},
      {"host in a reserved range drops the address", Record({NTCP2(NTCP2Published("10.1.2.3", 1)),
                                                              SSU2(SSU2Published("8.8.8.8", 2))}),
       [](const RouterInfo& ri) {
         EXPECT_FALSE(Slot(ri, 0));
         EXPECT_EQ(ri.GetPublishedTransports(), SSU2V4);
       }},
      {"unparsable host and port: an unpublished address",
       Record({NTCP2({{"host", "no.such.host"}, {"i", B64(Bytes(16, 1))}, {"port", "1"},
                      {"s", StaticKey(1)}, {"v", "2"}}),
               SSU2({{"caps", "4"}, {"host", "8.8.8.8"}, {"i", StaticKey(9)}, {"port", "x9"},
                     {"s", StaticKey(2)}, {"v", "2"}})}),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetPublishedTransports(), 0);
         ASSERT_TRUE(Slot(ri, 0));
         EXPECT_FALSE(Slot(ri, 0)->published);
         ASSERT_TRUE(Slot(ri, 2));
         // "x9" is not a number, so the port stays 0, and that keeps the address unpublished
         // although its host is good.
         EXPECT_EQ(Slot(ri, 2)->port, 0);
       }},
      {"pq: one digit 3 to 5 on NTCP2, a leading 3 or 4 on SSU2",
       Record({NTCP2({{"host", "8.8.8.8"}, {"i", B64(Bytes(16, 1))}, {"port", "1"},
                      {"pq", "5"}, {"s", StaticKey(1)}, {"v", "2"}}),
               NTCP2({{"pq", "34"}, {"caps", "6"}, {"s", StaticKey(1)}, {"v", "2"}}),
               SSU2({{"caps", "4"}, {"i", StaticKey(9)}, {"pq", "3x"}, {"s", StaticKey(2)},
                     {"v", "2"}}),
               SSU2({{"caps", "6"}, {"i", StaticKey(9)}, {"pq", "5"}, {"s", StaticKey(3)},
                     {"v", "2"}})}),
       [](const RouterInfo& ri) {
         // The four results in slot order: "5" is accepted, "34" is refused on NTCP2 for having
         // two digits, "3x" is accepted on SSU2 for its first character, and "5" is outside the
         // SSU2 range. A refused value leaves the default of 2.
         EXPECT_EQ(Slot(ri, 0)->v, 5);
         EXPECT_EQ(Slot(ri, 1)->v, 2);
         EXPECT_EQ(Slot(ri, 2)->v, 3);
         EXPECT_EQ(Slot(ri, 3)->v, 2);
       }},
      {"mtu on SSU2, none on NTCP2, conversion errors",
       Record({NTCP2({{"mtu", "1400"}, {"s", StaticKey(1)}, {"v", "2"}}),
               SSU2(SSU2Unpublished("4", {{"mtu", "1420"}})),
               SSU2(SSU2Unpublished("6", {{"mtu", "big"}}, 4))}),
       [](const RouterInfo& ri) {
         EXPECT_EQ(Slot(ri, 2)->ssu->mtu, 1420);
         // "big" cannot be converted, which leaves the MTU at 0. The address itself is still
         // stored.
         EXPECT_EQ(Slot(ri, 3)->ssu->mtu, 0);
       }},
      {"old style names and unknown styles",
       Record({AddressSpec{10, 0, "SSU", SSU2Unpublished("4"), {}},
               AddressSpec{10, 0, "NTCP", NTCP2Unpublished(""), {}},
               AddressSpec{10, 77, "XYZ", NTCP2Unpublished("6"), {}}}),
       [](const RouterInfo& ri) {
         // "SSU" and "NTCP" are read like their newer names. The XYZ address has caps 6 and would
         // add the IPv6 bit if it were accepted, so the missing bit proves that it was dropped.
         EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4 | SSU2V4);
         EXPECT_EQ(Slot(ri, 2)->transportStyle, RouterInfo::eTransportSSU2);
       }},
      {"an item without '=' is skipped and the next one read",
       Record({AddressSpec{3, 0, "NTCP2", {}, noEquals}}),
       [](const RouterInfo& ri) {
         ASSERT_TRUE(Slot(ri, 0));
         EXPECT_EQ(Slot(ri, 0)->caps, 0);  // the caps item was lost
       }},
      {"version 0.9.61 strips peer testing from both SSU2 slots",
       Record({SSU2(SSU2Published("8.8.8.8", 2)), SSU2(SSU2Published("2a01::2", 2, 3))},
              DefaultProperties("XR", "0.9.61")),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetVersion(), 961);
         // Equality with the introducer flag alone shows two things: the peer testing flag is gone
         // and the introducer flag survived. Both slots are checked because the old version must
         // affect each family.
         EXPECT_EQ(Slot(ri, 2)->caps, RouterInfo::eSSUIntroducer);
         EXPECT_EQ(Slot(ri, 3)->caps, RouterInfo::eSSUIntroducer);
         EXPECT_FALSE(ri.IsEligibleFloodfill());
       }},
      {"version 0.9.62 keeps peer testing",
       Record({SSU2(SSU2Published("8.8.8.8", 2))}, DefaultProperties("XR", "0.9.62")),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetVersion(), 962);
         EXPECT_TRUE(Slot(ri, 2)->IsPeerTesting());
         // The router caps are "XR" without an f, so eligibility is judged from the record's other
         // qualities and not from what the router declares.
         EXPECT_TRUE(ri.IsEligibleFloodfill());
         EXPECT_TRUE(ri.IsSSU2PeerTesting(true));
       }},
      {"a version with more digits than an int holds does not overflow",
       Record({NTCP2(NTCP2Unpublished(""))}, DefaultProperties("L", "99999999999.9.9a1")),
       [](const RouterInfo& ri) {
         // Eleven nines do not fit a 32-bit int, whose largest value is 2147483647. Signed
         // overflow is undefined in C++, so the test asks only for a positive result and a usable
         // record.
         EXPECT_GT(ri.GetVersion(), 0);
         EXPECT_FALSE(ri.IsUnreachable());
       }},
      {"netId 77 on network 2", Record({NTCP2(NTCP2Unpublished(""))}, DefaultProperties("L", "0.9.64", "77")),
       [](const RouterInfo& ri) {
         // A foreign network makes the whole record unreachable, yet its addresses were read and
         // stay valid. The two questions are answered separately.
         EXPECT_TRUE(ri.IsUnreachable());
         EXPECT_TRUE(ri.HasValidAddresses());
       }},
      {"no netId", Record({NTCP2(NTCP2Unpublished(""))}, {{"caps", "L"}, {"router.version", "0.9.64"}}),
       [](const RouterInfo& ri) { EXPECT_TRUE(ri.IsUnreachable()); }},
      {"no router.version", Record({NTCP2(NTCP2Unpublished(""))}, {{"caps", "L"}, {"netId", "2"}}),
       [](const RouterInfo& ri) { EXPECT_TRUE(ri.IsUnreachable()); }},
      {"caps XfR", Record({NTCP2(NTCP2Published("8.8.8.8", 1))}, DefaultProperties("XfR")),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetCaps(), 0x0F);
         EXPECT_EQ(ri.GetBandwidthCap(), 'X');
         EXPECT_TRUE(ri.IsFloodfill());
         // IsFloodfill, IsDeclaredFloodfill and IsEligibleFloodfill are separate questions. They
         // agree here because the router says f, is new enough and has a published IPv4 address.
         EXPECT_TRUE(ri.IsDeclaredFloodfill());
         EXPECT_TRUE(ri.IsEligibleFloodfill());
       }},
      {"caps PE", Record({NTCP2(NTCP2Published("8.8.8.8", 1))}, DefaultProperties("PE")),
       [](const RouterInfo& ri) {
         EXPECT_EQ(ri.GetCaps(), 0x06);
         // The E is reported as a congestion level. The caps value 0x06 lacks the 0x09 that XfR
         // has on top of it, and without an f the router is no floodfill.
         EXPECT_EQ(ri.GetCongestion(), RouterInfo::eHighCongestion);
         EXPECT_FALSE(ri.IsFloodfill());
       }},
      {"hidden router is not published", Record({NTCP2(NTCP2Published("8.8.8.8", 1))}, DefaultProperties("LH")),
       [](const RouterInfo& ri) {
         EXPECT_TRUE(ri.IsHidden());
         EXPECT_FALSE(ri.IsPublished(true));
         // The address has a host and a port, so the question about one transport is still
         // answered with yes. The H in the router caps counts only for the router as a whole.
         EXPECT_TRUE(ri.IsPublishedOn(NTCP2V4));
       }},
      {"peers are skipped", [] {
         // Record() has no parameter for peers, so a lambda called on the spot builds the spec and
         // then sets the count.
         auto spec = Record({NTCP2(NTCP2Unpublished(""))});
         // The peers stand between the addresses and the properties. If they were not skipped by
         // their exact size, the netId would be looked for in the wrong place and the record would
         // come out unreachable.
         spec.peers = 3;
         return spec;
       }(),
       [](const RouterInfo& ri) { EXPECT_FALSE(ri.IsUnreachable()); }},
  };
}

// The network id and the reserved range check are global settings, not part of a record. They are
// set before each test so that the outcome does not depend on which test ran earlier.
class RouterInfoRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records are compared with this id while they are read, so a record whose netId is not 2 is
    // unreachable in these tests.
    i2p::data::SetNetID(2);
    i2p::data::SetCheckReserved(true);
  }
};

}  // namespace

// Works in two passes. The first reads each record from memory, runs its own checks and writes it
// to a numbered file; then the Python reader is started once for all files, and the second pass
// compares its answers with ours. The position n ties together the case, the file and the Python
// record.
TEST_F(RouterInfoRead, CraftedRecords) {
  auto cases = Cases();
  std::string dir = testutil::MakeTempDir("ri-crafted");
  std::vector<std::string> files;
  for (size_t n = 0; n < cases.size(); n++) {
    SCOPED_TRACE(cases[n].name);
    Bytes record = MakeRecord(cases[n].spec);
    RouterInfo ri(record.data(), record.size());
    cases[n].expect(ri);
    files.push_back(dir + "/" + std::to_string(n) + ".dat");
    WriteFileBytes(files.back(), record);
  }
  auto py = ReadWithPython(files);
  // This comes after the first pass, so the expectations of each case have already been checked
  // even where the Python reader cannot run.
  if (py.skipped) ORACLE_UNAVAILABLE(py.error);
  // This has to stop the test, since the loop below indexes py.records by case number and relies
  // on a complete answer.
  ASSERT_TRUE(py.ok) << py.error;
  for (size_t n = 0; n < cases.size(); n++) {
    SCOPED_TRACE(cases[n].name);
    Bytes record = ReadFileBytes(files[n]);
    RouterInfo ri(record.data(), record.size());
    // "true" is expected for every case, including those that RouterInfo calls unreachable, so
    // this is a different verdict from IsUnreachable.
    EXPECT_EQ(py.records[n].get<std::string>("valid"), "true");
    for (const auto& d : CompareWithPy(ri, py.records[n])) ADD_FAILURE() << d;
  }
  testutil::RemoveTree(dir);
}

TEST_F(RouterInfoRead, ReservedRangeCheckCanBeTurnedOff) {
  Bytes record = MakeRecord(Record({NTCP2(NTCP2Published("10.1.2.3", 1))}));
  {
    RouterInfo ri(record.data(), record.size());
    // The reserved host drops the only address, and a record without transports is unreachable.
    EXPECT_TRUE(ri.IsUnreachable());
  }
  i2p::data::SetCheckReserved(false);
  RouterInfo ri(record.data(), record.size());
  // The check takes effect while the constructor reads the addresses. It is switched back on right
  // away, so just this one record is read without it.
  i2p::data::SetCheckReserved(true);
  EXPECT_FALSE(ri.IsUnreachable());
  EXPECT_EQ(ri.GetPublishedTransports(), NTCP2V4);
}

TEST_F(RouterInfoRead, WarningsOfTheItemReader) {
  // The warnings are written while the constructor runs, so the capture has to exist before the
  // record is read.
  testutil::LogCapture log(eLogWarning);
  Bytes noEquals = EncodeItems({{"caps", "4"}});
  noEquals[5] = '~';
  Bytes noSemicolon = EncodeItems({{"v", "2"}});
  // The last byte of an encoded item is its ';', here the one that closes "v=2".
  noSemicolon.back() = '!';
  Bytes options = noEquals;
  options.insert(options.end(), noSemicolon.begin(), noSemicolon.end());
  // These items come after both damaged ones. The conversion error for the port can only be logged
  // if reading went on past them.
  Bytes more = EncodeItems({{"s", StaticKey(1)}, {"port", "-"}});
  options.insert(options.end(), more.begin(), more.end());
  Bytes record = MakeRecord(Record({AddressSpec{3, 0, "NTCP2", {}, options}},
                                   DefaultProperties("L", "0.9.64", "two")));
  RouterInfo ri(record.data(), record.size());
  EXPECT_TRUE(log.WaitFor("RouterInfo: Unexpected character ~ instead '=' after caps"));
  EXPECT_TRUE(log.Contains("RouterInfo: Unexpected character ! instead ';' after 2"));
  EXPECT_TRUE(log.Contains("RouterInfo: 'port' conversion error: Invalid argument"));
  EXPECT_TRUE(log.Contains("RouterInfo: Unexpected netId=two"));
  EXPECT_TRUE(ri.IsUnreachable());
}

TEST_F(RouterInfoRead, AddressBlockMustEndBeforeTheBuffer) {
  // The options size of the only address is declared to reach the last byte
  // of the record (signature included), or to stop one byte before it.
  for (int shortOf : {0, 1}) {
    SCOPED_TRACE(shortOf);
    RecordSpec spec = Record({NTCP2(NTCP2Unpublished(""))});
    Bytes body = EncodeBody(spec);
    size_t identityLen = TestKeys().GetPublic()->GetFullLen();
    // 9 bytes cover the 8-byte timestamp and the address count. With the cost, the date, the
    // length byte of the name and the name itself, the size field starts at offset 24 of the body.
    size_t sizePos = 9 + 1 + 8 + 1 + 5;  // after count, cost, date and "NTCP2"
    size_t total = identityLen + body.size() + TestKeys().GetSignatureLen();
    // The options begin right after the 2-byte size, at identityLen + 26. With shortOf 0 they take
    // up everything to the last byte of the record, and with shortOf 1 they leave one byte over.
    size_t declared = total - (identityLen + sizePos + 2) - shortOf;
    // Only the size field is overwritten and the body keeps its length, so the total computed
    // above still holds. The format stores sizes big-endian.
    htobe16buf(body.data() + sizePos, static_cast<uint16_t>(declared));
    Bytes record = SignRecord(TestKeys(), body);
    RouterInfo ri(record.data(), record.size());
    EXPECT_TRUE(ri.IsUnreachable());  // nothing sensible follows either way
    // the address array is only replaced once every block was read
    EXPECT_EQ(Slot(ri, 0) != nullptr, shortOf == 1);
  }
}

// The last option of the first block claims a 200-byte value where 4 bytes
// of the block are left. It is read only as far as the block goes, and the
// next address starts where the block's size says.
TEST_F(RouterInfoRead, AnOptionRunningPastItsBlockLeavesTheNextAddressWhole) {
  Bytes options = EncodeItems(NTCP2Published("8.8.8.8", 12345));
  // A proper key "zz" and '=' are followed by a length byte of 200, after which only "abc;" is
  // left. The bytes are appended by hand because the length must disagree with the data.
  const Bytes lying = {2, 'z', 'z', '=', 200, 'a', 'b', 'c', ';'};
  options.insert(options.end(), lying.begin(), lying.end());
  Bytes record = MakeRecord(Record({AddressSpec{3, 0, "NTCP2", {}, options},
                                    SSU2(SSU2Published("8.8.4.4", 12346))}));
  testutil::LogCapture log(eLogWarning);
  RouterInfo ri(record.data(), record.size());
  // The 5 counts the length byte itself together with the four bytes behind it.
  EXPECT_TRUE(log.WaitFor("RouterInfo: String length 200 exceeds buffer size 5"));
  EXPECT_FALSE(ri.IsUnreachable());
  // Both transports are present, so neither the address with the bad option nor the one after it
  // was lost.
  EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4 | SSU2V4);
  EXPECT_EQ(ri.GetPublishedTransports(), NTCP2V4 | SSU2V4);
  auto ntcp2 = Slot(ri, RouterInfo::eNTCP2V4Idx), ssu2 = Slot(ri, RouterInfo::eSSU2V4Idx);
  ASSERT_TRUE(ntcp2);
  EXPECT_EQ(ntcp2->host.to_string(), "8.8.8.8");
  EXPECT_EQ(ntcp2->port, 12345);
  ASSERT_TRUE(ssu2);
  EXPECT_TRUE(ssu2->IsSSU2());
  EXPECT_EQ(ssu2->host.to_string(), "8.8.4.4");
  EXPECT_EQ(ssu2->port, 12346);
  // The properties come after all addresses. Reading the version correctly shows that the position
  // was still right once the second address was done.
  EXPECT_EQ(ri.GetVersion(), 964);
}

// The fuzz seed of that case: a real record whose first block got such an
// option. Its addresses read as those of the record without it.
TEST_F(RouterInfoRead, FuzzSeedWithAnOptionPastItsBlockReadsLikeTheRecordWithout) {
  const std::string seeds = testutil::SourceDir() + "/fuzz/seeds/routerinfo/";
  RouterInfo original(seeds + "record-0.dat"), lying(seeds + "option-past-its-block.dat");
  // Without these two checks, two files that both failed to load would agree on everything below
  // and the test would pass without testing anything.
  ASSERT_TRUE(original.GetRouterIdentity());
  ASSERT_TRUE(lying.GetRouterIdentity());
  EXPECT_EQ(lying.IsUnreachable(), original.IsUnreachable());
  EXPECT_EQ(lying.GetCompatibleTransports(false), original.GetCompatibleTransports(false));
  EXPECT_EQ(lying.GetPublishedTransports(), original.GetPublishedTransports());
  EXPECT_EQ(lying.GetVersion(), original.GetVersion());
  for (int k = 0; k < RouterInfo::eNumTransports; k++) {
    SCOPED_TRACE(k);
    auto a = Slot(original, k), b = Slot(lying, k);
    // Either both slots are filled or both are empty. The assertion ends the test on a mismatch,
    // so the comparisons below never follow a null pointer.
    ASSERT_EQ(a != nullptr, b != nullptr);
    if (!a) continue;
    EXPECT_EQ(b->host, a->host);
    EXPECT_EQ(b->port, a->port);
    EXPECT_EQ(b->s, a->s);
  }
}

TEST_F(RouterInfoRead, PropertiesMayEndExactlyAtTheBuffer) {
  RecordSpec spec = Record({NTCP2(NTCP2Unpublished(""))});
  Bytes body = EncodeBody(spec);
  size_t propSize = EncodeItems(spec.properties).size();
  // The properties are the last part of the body and their 2-byte size stands right before them,
  // so the position is found by counting back from the end.
  size_t sizePos = body.size() - propSize - 2;
  // The signature adds 64 bytes after the body. With 64 extra the properties end exactly at the
  // last byte of the record, and with 65 they claim one byte that does not exist.
  for (int extra : {64, 65}) {  // the signature length, one more
    SCOPED_TRACE(extra);
    Bytes b = body;
    htobe16buf(b.data() + sizePos, static_cast<uint16_t>(propSize + extra));
    Bytes record = SignRecord(TestKeys(), b);
    RouterInfo ri(record.data(), record.size());
    // Unlike the address block, the properties may use up the buffer, because nothing has to
    // follow them.
    EXPECT_EQ(ri.IsUnreachable(), extra == 65);  // malformed
    // Version 0 in the refused case shows that no property was taken from a block with an
    // impossible size.
    EXPECT_EQ(ri.GetVersion(), extra == 64 ? 964 : 0);
  }
}

TEST_F(RouterInfoRead, BufferOfTheLargestSizeIsReadAndOneMoreRefused) {
  RecordSpec spec = Record({NTCP2(NTCP2Published("8.8.8.8", 1))});
  // The number of bytes still to be filled so that the encoded record reaches the limit exactly.
  size_t remaining = i2p::data::MAX_RI_BUFFER_SIZE - MakeRecord(spec).size();
  while (remaining) {  // items "zz?=...;" of 7 bytes plus the value, at most 255
    size_t v = remaining - 7;
    // Leaves at least 7 bytes for one more item. With 265 bytes to fill, a value of 255 would use
    // 262 and leave 3, too few for any item; min(255, 251) uses 258 and leaves 7, which an item
    // with an empty value fills.
    if (v > 255) v = std::min<size_t>(255, remaining - 14);
    // The letter follows from the number of properties so far, so each filler gets its own key and
    // the keys rise in order.
    spec.properties.emplace_back("zz" + std::string(1, 'a' + spec.properties.size()),
                                 std::string(v, 'x'));
    remaining -= 7 + v;
  }
  Bytes record = MakeRecord(spec);
  // The rest of the test is about the exact limit, so it stops here if the padding missed it.
  ASSERT_EQ(record.size(), i2p::data::MAX_RI_BUFFER_SIZE);
  {
    RouterInfo ri(record.data(), record.size());
    EXPECT_FALSE(ri.IsUnreachable());
    EXPECT_EQ(ri.GetBufferLen(), i2p::data::MAX_RI_BUFFER_SIZE);
  }
  // One byte after the signature is enough: the record is refused for its length, although its
  // first 3072 bytes are the ones just accepted.
  record.push_back(0);
  testutil::LogCapture log(eLogError);
  RouterInfo ri(record.data(), record.size());
  EXPECT_TRUE(log.WaitFor("RouterInfo: Buffer is too long 3073. Ignored"));
  EXPECT_TRUE(ri.IsUnreachable());
  EXPECT_FALSE(ri.GetBuffer());
  EXPECT_EQ(ri.GetBufferLen(), 0u);
  // The address array exists even after a refused read, with all its slots empty. The local
  // variable keeps it alive for the whole loop.
  auto addresses = ri.GetAddresses();
  for (const auto& a : *addresses) EXPECT_FALSE(a);
}

TEST_F(RouterInfoRead, BodyShorterThanTimestampAndCountIsMalformed) {
  // Files are read without the signature check, so the body can be cut short.
  std::string dir = testutil::MakeTempDir("ri-body");
  Bytes record = MakeRecord(Record({NTCP2(NTCP2Unpublished(""))}));
  size_t identityLen = TestKeys().GetPublic()->GetFullLen();
  // 8 bytes hold the timestamp without the count, 9 add a count that promises an address, and 10
  // add just the first byte of that address.
  for (size_t body : {8, 9, 10}) {
    SCOPED_TRACE(body);
    WriteFileBytes(dir + "/r.dat", Bytes(record.begin(), record.begin() + identityLen + body));
    // A new capture for each round, so that the message of an earlier length cannot satisfy the
    // wait.
    testutil::LogCapture log(eLogError);
    RouterInfo ri(dir + "/r.dat");
    EXPECT_TRUE(ri.IsUnreachable());
    EXPECT_TRUE(log.WaitFor("RouterInfo: Malformed message"));
  }
  testutil::RemoveTree(dir);
}

TEST_F(RouterInfoRead, FilesOfThirtyNineAndFortyBytes) {
  std::string dir = testutil::MakeTempDir("ri-files");
  Bytes record = MakeRecord(Record({NTCP2(NTCP2Unpublished(""))}));
  testutil::LogCapture log(eLogError);
  // 39 bytes are refused for the file size alone. The 40-byte file below passes that check and
  // fails later, when its identity turns out to need more than 40 bytes, hence the different
  // message.
  WriteFileBytes(dir + "/39.dat", Bytes(record.begin(), record.begin() + 39));
  RouterInfo r39(dir + "/39.dat");
  EXPECT_TRUE(r39.IsUnreachable());
  EXPECT_TRUE(log.WaitFor("RouterInfo: File " + dir + "/39.dat is malformed"));
  WriteFileBytes(dir + "/40.dat", Bytes(record.begin(), record.begin() + 40));
  RouterInfo r40(dir + "/40.dat");
  EXPECT_TRUE(r40.IsUnreachable());
  EXPECT_TRUE(log.WaitFor("RouterInfo: Identity length "));
  EXPECT_TRUE(log.Contains(" exceeds buffer size 40"));
  RouterInfo missing(dir + "/none.dat");
  EXPECT_TRUE(missing.IsUnreachable());
  EXPECT_TRUE(log.WaitFor("RouterInfo: Can't open file " + dir + "/none.dat"));
  // longer than any record, and a folder in a record's place
  Bytes tooLong = record;
  tooLong.resize(i2p::data::MAX_RI_BUFFER_SIZE + 1);
  WriteFileBytes(dir + "/long.dat", tooLong);
  RouterInfo longer(dir + "/long.dat");
  EXPECT_TRUE(longer.IsUnreachable());
  EXPECT_TRUE(log.WaitFor("RouterInfo: File " + dir + "/long.dat is malformed"));
  std::filesystem::create_directory(dir + "/folder.dat");
  RouterInfo folder(dir + "/folder.dat");
  EXPECT_TRUE(folder.IsUnreachable());
  // With a folder in its place there is nothing to read, so the object is left without an identity
  // and callers have to check for that.
  EXPECT_FALSE(folder.GetRouterIdentity());

  // a whole file is read without checking the signature
  Bytes unsignedRecord = record;
  // One flipped bit in the last byte spoils the signature and leaves the identity, the timestamp
  // and the addresses as they were.
  unsignedRecord.back() ^= 1;
  WriteFileBytes(dir + "/full.dat", unsignedRecord);
  RouterInfo full(dir + "/full.dat");
  EXPECT_FALSE(full.IsUnreachable());
  EXPECT_FALSE(full.IsUpdated());
  EXPECT_EQ(full.GetIdentHash(), TestKeys().GetPublic()->GetIdentHash());
  testutil::RemoveTree(dir);
}

TEST_F(RouterInfoRead, BufferReleasedAndLoadedBack) {
  std::string dir = testutil::MakeTempDir("ri-buffer");
  Bytes record = MakeRecord(Record({NTCP2(NTCP2Published("8.8.8.8", 1))}));
  RouterInfo ri(record.data(), record.size());
  ASSERT_TRUE(ri.SaveToFile(dir + "/r.dat"));
  EXPECT_EQ(ReadFileBytes(dir + "/r.dat"), record);
  // Scheduling only sets a mark. The bytes go away in DeleteBuffer, which also clears the mark.
  ri.ScheduleBufferToDelete();
  EXPECT_TRUE(ri.IsBufferScheduledToDelete());
  ri.DeleteBuffer();
  EXPECT_FALSE(ri.IsBufferScheduledToDelete());
  EXPECT_FALSE(ri.GetBuffer());
  testutil::LogCapture log(eLogWarning);
  // Once its bytes are released, a record cannot be saved until LoadBuffer has brought them back.
  EXPECT_FALSE(ri.SaveToFile(dir + "/again.dat"));
  EXPECT_TRUE(log.WaitFor("RouterInfo: Can't save, m_Buffer == NULL"));
  const uint8_t* bytes = ri.LoadBuffer(dir + "/r.dat");
  ASSERT_TRUE(bytes);
  // LoadBuffer restores the length along with the bytes, so the pointer and GetBufferLen can be
  // used together again.
  EXPECT_EQ(Bytes(bytes, bytes + ri.GetBufferLen()), record);
  EXPECT_FALSE(RouterInfo::SaveToFile(dir + "/no/such/folder/x.dat", ri.CopyBuffer()));
  EXPECT_FALSE(RouterInfo::SaveToFile(dir + "/null.dat", nullptr));
  // A save that cannot be done keeps the record saved before.
  std::filesystem::create_directories(dir + "/r.dat.tmp/x");
  // A folder that is not empty now occupies the name r.dat.tmp, so no file can be written under
  // it. The save has to report failure and leave r.dat alone.
  EXPECT_FALSE(RouterInfo::SaveToFile(dir + "/r.dat", ri.CopyBuffer()));
  EXPECT_EQ(ReadFileBytes(dir + "/r.dat"), record);
  ri.SetUnreachable(true);
  // The buffer is loaded at this point, so the refusal comes from the unreachable mark alone.
  EXPECT_FALSE(ri.SaveToFile(dir + "/unreachable.dat"));
  testutil::RemoveTree(dir);
}

TEST_F(RouterInfoRead, HighCongestionOnlyForFifteenMinutesAfterPublication) {
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  // The medium column is the answer expected from IsHighCongestion(true), and high the one from
  // IsHighCongestion(false). D counts only for the first, E for both but just while the record is
  // fresh, and G for both even after an hour.
  struct {
    std::string caps;
    uint64_t published;
    bool medium, high;
  } table[] = {
      {"XR", now, false, false},
      {"XRD", now, true, false},
      {"XRE", now - 14 * 60 * 1000, true, true},
      {"XRE", now - 16 * 60 * 1000, false, false},
      {"XRG", now - 60 * 60 * 1000, true, true},
  };
  for (const auto& row : table) {
    // The trace shows the caps and the age in milliseconds, since several rows share the caps XRE.
    // Their ages lie a minute to either side of the limit, so a slow run does not change the
    // result.
    SCOPED_TRACE(row.caps + " " + std::to_string(now - row.published));
    RecordSpec spec = Record({NTCP2(NTCP2Published("8.8.8.8", 1))}, DefaultProperties(row.caps));
    spec.published = row.published;
    Bytes record = MakeRecord(spec);
    RouterInfo ri(record.data(), record.size());
    EXPECT_EQ(ri.IsHighCongestion(true), row.medium);
    EXPECT_EQ(ri.IsHighCongestion(false), row.high);
  }
}

TEST_F(RouterInfoRead, EligibleFloodfill) {
  // The rows hold plain pointers to their keys, so this object has to outlive the table.
  auto dsa = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1);
  struct {
    std::string name;
    const i2p::data::PrivateKeys* keys;
    std::vector<AddressSpec> addresses;
    std::string caps, version;
    bool eligible;
  } table[] = {
      {"published IPv4", &TestKeys(), {NTCP2(NTCP2Published("8.8.8.8", 1))}, "XfR", "0.9.62", true},
      {"version 961", &TestKeys(), {NTCP2(NTCP2Published("8.8.8.8", 1))}, "XfR", "0.9.61", false},
      {"DSA identity", &dsa, {NTCP2(NTCP2Published("8.8.8.8", 1))}, "XfR", "0.9.64", false},
      {"unreachable caps", &TestKeys(), {NTCP2(NTCP2Published("8.8.8.8", 1))}, "XfU", "0.9.64", false},
      {"published IPv6 only", &TestKeys(), {NTCP2(NTCP2Published("2a01::1", 1))}, "XfR", "0.9.64", false},
      {"IPv6 published, IPv4 reachable through introducers", &TestKeys(),
       {NTCP2(NTCP2Published("2a01::1", 1)),
        SSU2(SSU2Unpublished("4", {{"iexp0", std::to_string(i2p::util::GetSecondsSinceEpoch() + 3600)},
                                   {"ih0", StaticKey(20)},
                                   {"itag0", "7"}}))},
       "XfR", "0.9.64", true},
      {"not published", &TestKeys(), {NTCP2(NTCP2Unpublished(""))}, "XfR", "0.9.64", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // The record carries the identity of the keys that sign it, which is how the DSA row gets a
    // DSA router.
    Bytes record = SignRecord(*row.keys, EncodeBody(Record(row.addresses,
                                                         DefaultProperties(row.caps, row.version))));
    RouterInfo ri(record.data(), record.size());
    // Every row has to be a usable record, otherwise a "not eligible" could come from a failed
    // read instead of the rule being tested.
    EXPECT_FALSE(ri.IsUnreachable());
    EXPECT_EQ(ri.IsEligibleFloodfill(), row.eligible);
  }
}

TEST_F(RouterInfoRead, UpdateTakesOnlyNewerBytesOfTheSameKey) {
  RecordSpec first = Record({NTCP2(NTCP2Published("8.8.8.8", 1))}, DefaultProperties("XfR"));
  first.published = 1000000;
  Bytes a = MakeRecord(first);
  RouterInfo ri(a.data(), a.size());
  // Clears the mark first, so that a later IsUpdated can only come from a call to Update.
  ri.SetUpdated(false);

  RecordSpec second = Record({SSU2(SSU2Published("8.8.4.4", 2))}, DefaultProperties("L"));
  second.published = 2000000;
  Bytes foreign = SignRecord(OtherKeys(), EncodeBody(second));
  // IsNewer does not look at the signature, so its yes is no reason to accept the bytes. That
  // decision is left to Update.
  EXPECT_TRUE(ri.IsNewer(foreign.data(), foreign.size()));  // timestamps only
  testutil::LogCapture log(eLogWarning);
  // The new bytes are checked against the identity this record already has, so a record that is
  // correctly signed by other keys fails too.
  EXPECT_FALSE(ri.Update(foreign.data(), foreign.size()));
  EXPECT_TRUE(log.WaitFor("RouterInfo: Updated signature verification failed. Not changed"));
  EXPECT_FALSE(ri.IsUpdated());
  EXPECT_EQ(ri.GetTimestamp(), 1000000u);
  EXPECT_EQ(ri.GetCompatibleTransports(false), NTCP2V4);
  EXPECT_TRUE(ri.IsFloodfill());
  // After a refused update everything must be as before: the mark, the timestamp, the addresses,
  // the caps and the raw bytes.
  EXPECT_EQ(Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen()), a);

  Bytes b = MakeRecord(second);
  EXPECT_TRUE(ri.IsNewer(b.data(), b.size()));
  EXPECT_FALSE(ri.IsNewer(a.data(), a.size()));
  // The identity takes 391 bytes and the timestamp 8. With only 7 of them present there is no time
  // to compare, and the answer is no.
  EXPECT_FALSE(ri.IsNewer(b.data(), 391 + 7));
  ASSERT_TRUE(ri.Update(b.data(), b.size()));
  EXPECT_TRUE(ri.IsUpdated());
  EXPECT_EQ(ri.GetTimestamp(), 2000000u);
  EXPECT_EQ(ri.GetCompatibleTransports(false), SSU2V4);
  EXPECT_FALSE(ri.IsFloodfill());
  // The new record replaces the addresses instead of adding to them, so the NTCP2 address of the
  // first one is gone.
  EXPECT_FALSE(Slot(ri, 0));
  EXPECT_EQ(Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen()), b);

  Bytes tooLong(i2p::data::MAX_RI_BUFFER_SIZE + 1, 0);
  EXPECT_FALSE(ri.Update(tooLong.data(), tooLong.size()));
  EXPECT_TRUE(log.WaitFor("RouterInfo: Updated buffer is too long 3073. Not changed"));

  // an update whose record is unusable clears the mark but keeps the old bytes
  RecordSpec third = Record({SSU2(SSU2Published("8.8.4.4", 2))}, DefaultProperties("L", "0.9.64", "5"));
  third.published = 3000000;
  Bytes c = MakeRecord(third);
  // True means that the bytes were newer and properly signed, not that the record is usable. Its
  // netId of 5 makes it unreachable, so callers have to ask IsUnreachable as well.
  ASSERT_TRUE(ri.Update(c.data(), c.size()));
  EXPECT_TRUE(ri.IsUnreachable());
  EXPECT_EQ(Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen()), b);
}

TEST_F(RouterInfoRead, NatToNatOnly) {
  Bytes hidden1 = MakeRecord(Record({NTCP2(NTCP2Unpublished(""))}));
  Bytes hidden2 = SignRecord(OtherKeys(), EncodeBody(Record({SSU2(SSU2Unpublished("4"))})));
  Bytes open = SignRecord(OtherKeys(), EncodeBody(Record({NTCP2(NTCP2Published("8.8.8.8", 1))})));
  RouterInfo a(hidden1.data(), hidden1.size()), b(hidden2.data(), hidden2.size()),
      c(open.data(), open.size());
  // Neither router publishes an address, so neither can dial the other. The answer is the same
  // from both sides, although one offers NTCP2 and the other SSU2.
  EXPECT_TRUE(a.IsNAT2NATOnly(b));
  EXPECT_TRUE(b.IsNAT2NATOnly(a));
  EXPECT_FALSE(a.IsNAT2NATOnly(c));
  EXPECT_TRUE(c.IsReachableFrom(a));
  // Reachability has a direction: the open router can be dialled by the hidden one, but not the
  // other way round.
  EXPECT_FALSE(a.IsReachableFrom(c));
}

TEST_F(RouterInfoRead, SnapshotOutlivesAnUpdate) {
  RecordSpec first = Record({NTCP2(NTCP2Published("8.8.8.8", 1))});
  first.published = 1000;
  Bytes a = MakeRecord(first);
  RouterInfo ri(a.data(), a.size());
  // Update puts a new address array in place and leaves the old one untouched, so code that is
  // still working with a snapshot sees consistent addresses.
  auto snapshot = ri.GetAddresses();
  auto address = ri.GetNTCP2V4Address();
  RecordSpec second = Record({SSU2(SSU2Published("8.8.4.4", 2))});
  second.published = 2000;
  Bytes b = MakeRecord(second);
  ASSERT_TRUE(ri.Update(b.data(), b.size()));
  EXPECT_TRUE((*snapshot)[0]);
  // The getter hands out the same object as slot 0, not a copy.
  EXPECT_EQ((*snapshot)[0], address);
  EXPECT_EQ(address->host.to_string(), "8.8.8.8");
  EXPECT_FALSE(ri.GetNTCP2V4Address());
}

// A stored record's identity keeps a repeated filler once: records whose
// identity repeats none, or only part of one, are read back byte for byte and
// their signatures still check, from the network and from a file.
TEST_F(RouterInfoRead, IdentityOfEveryPaddingLayoutIsKept) {
  // The range from 32 to 352 is 320 bytes, ten fillers of 32 bytes each. The other rows break the
  // repetition in a single byte or only in the 96 bytes before the signing key, so a check of just
  // part of the padding would be caught.
  struct Case {
    const char* name;
    size_t from, to;  // identity bytes made random; from == to: none
  } cases[] = {
      {"as made: one filler ten times", 0, 0},
      {"random padding, as older routers publish", 32, 352},
      {"one filler byte differs", 300, 301},
      {"the signing area's filler differs", 256, 352},
  };
  std::string dir = testutil::MakeTempDir("ri-padding");
  RecordSpec spec = Record({NTCP2(NTCP2Published("8.8.8.8", 1)), SSU2(SSU2Published("8.8.8.8", 2))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding runs from byte 32 to the signing key at 352; the keys'
    // serialized form starts with the identity.
    auto made = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
    Bytes serialized(made.GetFullLen());
    ASSERT_EQ(made.ToBuffer(serialized.data(), serialized.size()), serialized.size());
    if (c.to > c.from) RAND_bytes(serialized.data() + c.from, int(c.to - c.from));
    i2p::data::PrivateKeys keys;
    // The keys are rebuilt from the changed bytes, so the padding becomes part of the identity
    // that signs the record.
    ASSERT_EQ(keys.FromBuffer(serialized.data(), serialized.size()), serialized.size());
    Bytes record = SignRecord(keys, EncodeBody(spec));
    const size_t identityLen = keys.GetPublic()->GetFullLen();
    ASSERT_EQ(identityLen, 391u);
    i2p::data::IdentHash expected;
    // The router's hash is the SHA-256 of the whole identity, padding included. It is computed
    // here from the raw bytes, so a padding restored wrongly would give another hash.
    SHA256(record.data(), identityLen, expected);
    // The row number comes from the distance between c and the start of the array, which works
    // because c is a reference to the element and not a copy.
    std::string path = dir + "/" + std::to_string(&c - cases) + ".dat";
    ASSERT_TRUE(RouterInfo::SaveToFile(path, std::make_shared<RouterInfo::Buffer>(record.data(), record.size())));
    RouterInfo fromNetwork(record.data(), record.size()), fromFile(path);
    for (const RouterInfo* ri : {&fromNetwork, &fromFile}) {
      ASSERT_FALSE(ri->IsUnreachable());
      auto id = ri->GetRouterIdentity();
      Bytes written(id->GetFullLen());
      ASSERT_EQ(id->ToBuffer(written.data(), written.size()), identityLen);
      EXPECT_EQ(written, Bytes(record.begin(), record.begin() + long(identityLen)));
      EXPECT_EQ(ri->GetIdentHash(), expected);
      // The last 64 bytes are the signature, and it covers everything before them.
      EXPECT_TRUE(id->Verify(record.data(), record.size() - 64, record.data() + record.size() - 64));
      EXPECT_EQ(std::memcmp(id->GetEncryptionPublicKey(), record.data(), 32), 0);
    }
  }
}

TEST(RouterInfoBuffer, CopiesAtMostTheLargestRecord) {
  Bytes big(i2p::data::MAX_RI_BUFFER_SIZE + 10, 0xAB);
  // The input is 10 bytes over the limit. The constructor keeps the first 3072 bytes and does not
  // fail, so the stored length can be smaller than the one passed in.
  RouterInfo::Buffer b(big.data(), big.size());
  EXPECT_EQ(b.GetBufferLen(), i2p::data::MAX_RI_BUFFER_SIZE);
  RouterInfo::Buffer c(b);
  EXPECT_EQ(c.GetBufferLen(), b.GetBufferLen());
  EXPECT_EQ(c[100], 0xAB);
  EXPECT_EQ(RouterInfo::Buffer().GetBufferLen(), 0u);
  auto pooled = i2p::data::NewRouterInfoBuffer(big.data(), 10);
  EXPECT_EQ(pooled->GetBufferLen(), 10u);
  // A copy takes over the stored length of 10, not the capacity of the buffer.
  EXPECT_EQ(i2p::data::NewRouterInfoBuffer(*pooled)->GetBufferLen(), 10u);
  EXPECT_EQ(i2p::data::NewRouterInfoBuffer()->GetBufferLen(), 0u);
  auto addr = i2p::data::NewRouterInfoAddress();
  EXPECT_EQ(addr->transportStyle, RouterInfo::eTransportUnknown);
  EXPECT_TRUE(addr->host.is_unspecified());
  // The same 2 is what an address keeps when its pq option is missing or refused.
  EXPECT_EQ(addr->v, 2);
  EXPECT_FALSE(addr->published);
  // The SSU part is missing in a new address, so it has to be created before anything is stored in
  // it.
  EXPECT_FALSE(addr->ssu);
  auto addresses = i2p::data::NewRouterInfoAddresses();
  for (const auto& a : *addresses) EXPECT_FALSE(a);
}
