// The own record: caps text, the byte writer with its option order and cost
// bytes, signing, size limit and the introducer list; read back by the record
// reader and by the independent Python reader.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "RouterInfoTestHelpers.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "data/LocalRouterInfo.h"
#include "data/NetworkSettings.h"

using i2p::data::LocalRouterInfo;
using i2p::data::RouterInfo;
using boost::asio::ip::make_address;
using namespace ritest;

namespace {

uint8_t Key(int seed, size_t i) { return static_cast<uint8_t>((seed * 37 + i * 11) & 0x7F); }

struct Keys32 {
  uint8_t b[32];
  explicit Keys32(int seed) {
    for (size_t i = 0; i < 32; i++) b[i] = Key(seed, i);
  }
};

std::vector<std::string> KeysOf(const Items& items) {
  std::vector<std::string> keys;
  for (const auto& kv : items) keys.push_back(kv.first);
  return keys;
}

std::string Value(const Items& items, const std::string& key) {
  for (const auto& [k, v] : items)
    if (k == key) return v;
  return "<absent>";
}

void SetBasics(LocalRouterInfo& ri) {
  ri.SetProperty("router.version", "0.9.70");
  ri.SetProperty("netId", "2");
  ri.UpdateCaps(RouterInfo::eReachable | RouterInfo::eHighBandwidth);
}

Bytes Signed(LocalRouterInfo& ri) {
  EXPECT_TRUE(ri.CreateBuffer(TestKeys()));
  return Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen());
}

}  // namespace

TEST(LocalRouterInfo, CapsText) {
  struct {
    uint8_t caps;
    RouterInfo::Congestion congestion;
    std::string text;
  } table[] = {
      {0x01, RouterInfo::eLowCongestion, "Of"},    {0x05, RouterInfo::eLowCongestion, "Pf"},
      {0x07, RouterInfo::eLowCongestion, "Xf"},    {0x0E, RouterInfo::eLowCongestion, "XR"},
      {0x20, RouterInfo::eHighCongestion, "LUE"},  {0x00, RouterInfo::eLowCongestion, "L"},
      {0x02, RouterInfo::eLowCongestion, "O"},     {0x04, RouterInfo::eLowCongestion, "P"},
      {0x03, RouterInfo::eLowCongestion, "Of"},    {0x38, RouterInfo::eMediumCongestion, "LHRUD"},
      {0x06, RouterInfo::eRejectAll, "XG"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    LocalRouterInfo ri;
    ri.SetCongestion(row.congestion);
    ri.UpdateCaps(row.caps);
    EXPECT_EQ(ri.GetProperty("caps"), row.text);
    EXPECT_EQ(ri.GetCaps(), row.caps);
  }
}

TEST(LocalRouterInfo, PublishedClassPIsReadBackWithBothBandwidthBits) {
  LocalRouterInfo ri;
  SetBasics(ri);
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("8.8.8.8"), 1234);
  ri.UpdateCaps(RouterInfo::eExtraBandwidth | RouterInfo::eReachable);
  EXPECT_EQ(ri.GetProperty("caps"), "PR");
  Bytes bytes = Signed(ri);
  RouterInfo other(bytes.data(), bytes.size());
  EXPECT_EQ(other.GetCaps(), RouterInfo::eExtraBandwidth | RouterInfo::eHighBandwidth |
                                 RouterInfo::eReachable);
  EXPECT_EQ(other.GetBandwidthCap(), 'P');
}

TEST(LocalRouterInfo, CongestionAndFloodfill) {
  LocalRouterInfo ri;
  ri.UpdateCaps(RouterInfo::eHighBandwidth);
  EXPECT_FALSE(ri.UpdateCongestion(RouterInfo::eLowCongestion));
  EXPECT_EQ(ri.GetProperty("caps"), "O");
  EXPECT_TRUE(ri.UpdateCongestion(RouterInfo::eMediumCongestion));
  EXPECT_EQ(ri.GetProperty("caps"), "OD");
  ri.UpdateFloodfillProperty(true);
  EXPECT_TRUE(ri.IsFloodfill());
  EXPECT_EQ(ri.GetProperty("caps"), "OfD");
  ri.UpdateFloodfillProperty(false);
  EXPECT_FALSE(ri.IsFloodfill());
  EXPECT_EQ(ri.GetProperty("caps"), "OD");
}

TEST(LocalRouterInfo, Properties) {
  LocalRouterInfo ri;
  EXPECT_EQ(ri.GetProperty("absent"), "");
  ri.SetProperty("k", "1");
  ri.SetProperty("k", "2");
  EXPECT_EQ(ri.GetProperty("k"), "2");
  ri.DeleteProperty("k");
  ri.DeleteProperty("k");
  EXPECT_EQ(ri.GetProperty("k"), "");
  ri.SetProperty("a", "1");
  ri.ClearProperties();
  EXPECT_EQ(ri.GetProperty("a"), "");
}

TEST(LocalRouterInfo, WrittenOptionsCostsAndOrder) {
  LocalRouterInfo ri;
  SetBasics(ri);
  ri.SetProperty("a.first", "x");  // properties come out in key order
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, 4567, RouterInfo::eV4 | RouterInfo::eV6);
  ri.GetNTCP2V4Address()->v = 4;
  ri.AddSSU2Address(Keys32(3).b, Keys32(4).b, make_address("8.8.8.8"), 9000);
  ri.GetSSU2V4Address()->caps = 0;  // neither peer testing nor introducer
  ri.GetSSU2V4Address()->ssu->mtu = 1500;
  ri.GetSSU2V4Address()->v = 5;
  ri.AddSSU2Address(Keys32(5).b, Keys32(6).b, 9001, RouterInfo::eV6);
  auto v6 = ri.GetSSU2V6Address();
  v6->ssu->mtu = 1499;
  RouterInfo::Introducer in;
  for (auto [tag, exp] : {std::pair{0u, 100u}, {5u, 0u}, {7u, 200u}}) {
    in.iTag = tag;
    in.iExp = exp;
    in.iH.Fill(static_cast<uint8_t>(tag + 1));
    v6->ssu->introducers.push_back(in);
  }
  Bytes bytes = Signed(ri);

  std::vector<WrittenAddress> addresses;
  Items properties;
  ASSERT_TRUE(WalkRecord(bytes, TestKeys().GetPublic()->GetFullLen(), addresses, properties));
  ASSERT_EQ(addresses.size(), 3u);  // the NTCP2 address of both families once

  EXPECT_EQ(addresses[0].style, "NTCP2");
  EXPECT_EQ(addresses[0].cost, 14);
  EXPECT_EQ(KeysOf(addresses[0].options), (std::vector<std::string>{"caps", "pq", "s", "v"}));
  EXPECT_EQ(Value(addresses[0].options, "caps"), "46");
  EXPECT_EQ(Value(addresses[0].options, "pq"), "4");
  EXPECT_EQ(Value(addresses[0].options, "v"), "2");

  EXPECT_EQ(addresses[1].style, "SSU2");
  EXPECT_EQ(addresses[1].cost, 8);
  EXPECT_EQ(KeysOf(addresses[1].options),
            (std::vector<std::string>{"host", "i", "port", "s", "v"}));  // no mtu 1500, no pq 5
  EXPECT_EQ(Value(addresses[1].options, "host"), "8.8.8.8");
  EXPECT_EQ(Value(addresses[1].options, "port"), "9000");
  EXPECT_EQ(Value(addresses[1].options, "i").size(), 44u);

  EXPECT_EQ(addresses[2].cost, 15);
  EXPECT_EQ(KeysOf(addresses[2].options),
            (std::vector<std::string>{"caps", "i", "iexp1", "ih0", "ih1", "itag0", "itag1", "mtu",
                                      "s", "v"}));
  EXPECT_EQ(Value(addresses[2].options, "caps"), "6");
  EXPECT_EQ(Value(addresses[2].options, "iexp1"), "200");
  EXPECT_EQ(Value(addresses[2].options, "itag0"), "5");
  EXPECT_EQ(Value(addresses[2].options, "itag1"), "7");
  i2p::data::IdentHash h6;
  h6.Fill(6);
  EXPECT_EQ(Value(addresses[2].options, "ih0"), h6.ToBase64());
  EXPECT_EQ(Value(addresses[2].options, "mtu"), "1499");

  EXPECT_EQ(KeysOf(properties),
            (std::vector<std::string>{"a.first", "caps", "netId", "router.version"}));
  EXPECT_EQ(Value(properties, "caps"), "OR");
}

TEST(LocalRouterInfo, PublishedNTCP2WritesItsIVAndVersionFive) {
  LocalRouterInfo ri;
  SetBasics(ri);
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("2a01::5"), 4567);
  ri.GetNTCP2V6Address()->v = 5;
  Bytes bytes = Signed(ri);
  std::vector<WrittenAddress> addresses;
  Items properties;
  ASSERT_TRUE(WalkRecord(bytes, TestKeys().GetPublic()->GetFullLen(), addresses, properties));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].cost, 3);
  EXPECT_EQ(KeysOf(addresses[0].options),
            (std::vector<std::string>{"host", "i", "port", "pq", "s", "v"}));
  EXPECT_EQ(Value(addresses[0].options, "i").size(), 24u);  // 16 bytes
  EXPECT_EQ(Value(addresses[0].options, "pq"), "5");
  EXPECT_EQ(Value(addresses[0].options, "host"), "2a01::5");
}

TEST(LocalRouterInfo, OwnRecordIsReadBackByBothReaders) {
  i2p::data::SetNetID(2);
  LocalRouterInfo ri;
  SetBasics(ri);
  ri.SetRouterIdentity(TestKeys().GetPublic());
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("8.8.8.8"), 4567);
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("2a01::5"), 4567);
  ri.AddSSU2Address(Keys32(3).b, Keys32(4).b, make_address("8.8.8.8"), 4568);
  ri.AddSSU2Address(Keys32(5).b, Keys32(6).b, 4569, RouterInfo::eV6);
  ri.GetSSU2V6Address()->ssu->mtu = 1280;
  RouterInfo::Introducer in;
  in.iTag = 1234;
  in.iExp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 3600);
  in.iH.Fill(0x42);
  ASSERT_TRUE(ri.AddSSU2Introducer(in, false));
  Bytes bytes = Signed(ri);

  RouterInfo back(bytes.data(), bytes.size());
  EXPECT_FALSE(back.IsUnreachable());
  EXPECT_EQ(back.GetIdentHash(), TestKeys().GetPublic()->GetIdentHash());
  EXPECT_EQ(back.GetTimestamp(), ri.GetTimestamp());
  EXPECT_EQ(back.GetCompatibleTransports(false), 0x0F);
  EXPECT_EQ(back.GetPublishedTransports(), 0x07);
  EXPECT_EQ(back.GetReachableTransports(), 0x0F);
  EXPECT_EQ(back.GetVersion(), 970);
  ASSERT_TRUE(back.GetSSU2V6Address());
  ASSERT_EQ(back.GetSSU2V6Address()->ssu->introducers.size(), 1u);
  EXPECT_EQ(back.GetSSU2V6Address()->ssu->introducers[0].iTag, 1234u);
  EXPECT_EQ(back.GetNTCP2V6Address()->host.to_string(), "2a01::5");

  // taking the bytes over rebuilds the properties
  LocalRouterInfo copy;
  copy.SetRouterIdentity(TestKeys().GetPublic());
  ASSERT_TRUE(copy.Update(bytes.data(), bytes.size()));
  EXPECT_EQ(copy.GetProperty("router.version"), "0.9.70");
  EXPECT_EQ(copy.GetProperty("caps"), "OR");

  std::string dir = testutil::MakeTempDir("ri-own");
  WriteFileBytes(dir + "/own.dat", bytes);
  auto py = ReadWithPython({dir + "/own.dat"});
  testutil::RemoveTree(dir);
  if (py.skipped) ORACLE_UNAVAILABLE(py.error);
  ASSERT_TRUE(py.ok) << py.error;
  const Tree& t = py.records[0];
  EXPECT_EQ(t.get<std::string>("valid"), "true");
  EXPECT_EQ(t.get<std::string>("signature_valid"), "true");
  for (const auto& d : CompareWithPy(back, t)) ADD_FAILURE() << d;
  std::vector<std::string> costs;
  for (const auto& [k, a] : t.get_child("addresses")) costs.push_back(a.get<std::string>("cost"));
  EXPECT_EQ(costs, (std::vector<std::string>{"3", "3", "8", "15"}));
}

TEST(LocalRouterInfo, LargestOwnRecordIsOneByteBelowTheReadersLimit) {
  LocalRouterInfo ri;
  SetBasics(ri);
  ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("8.8.8.8"), 4567);
  size_t base = Signed(ri).size();
  auto pad = [&ri](size_t extra) {  // items "zz?=...;" of 7 bytes plus the value
    for (char c = 'a'; c <= 'z'; c++) ri.DeleteProperty(std::string("zz") + c);
    char c = 'a';
    while (extra) {
      size_t v = extra - 7;
      if (v > 255) v = std::min<size_t>(255, extra - 14);
      ri.SetProperty(std::string("zz") + c++, std::string(v, 'x'));
      extra -= 7 + v;
    }
  };
  pad(3071 - base);
  Bytes accepted = Signed(ri);
  ASSERT_EQ(accepted.size(), 3071u);
  RouterInfo back(accepted.data(), accepted.size());
  EXPECT_FALSE(back.IsUnreachable());

  pad(3072 - base);
  testutil::LogCapture log(eLogError);
  EXPECT_FALSE(ri.CreateBuffer(TestKeys()));
  EXPECT_TRUE(log.WaitFor("RouterInfo: Our RouterInfo is too long 3072"));
  EXPECT_EQ(Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen()), accepted);
}

TEST(LocalRouterInfo, SSU2Introducers) {
  LocalRouterInfo ri;
  RouterInfo::Introducer a, b;
  a.iTag = 5;
  a.iH.Fill(1);
  b.iTag = 6;
  b.iH.Fill(2);
  EXPECT_FALSE(ri.AddSSU2Introducer(a, true));  // no address yet
  ri.AddSSU2Address(Keys32(3).b, Keys32(4).b, 4568, RouterInfo::eV4 | RouterInfo::eV6);
  ASSERT_TRUE(ri.AddSSU2Introducer(a, false));  // the shared address counts as IPv4
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
  RouterInfo::Introducer sameTag = b;
  sameTag.iTag = 5;
  EXPECT_FALSE(ri.AddSSU2Introducer(sameTag, true));
  auto& list = ri.GetSSU2V4Address()->ssu->introducers;
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(ri.AddSSU2Introducer(b, true));
  EXPECT_TRUE(ri.UpdateSSU2Introducer(b.iH, true, 60, 1000));
  EXPECT_EQ(list[1].iTag, 60u);
  EXPECT_EQ(list[1].iExp, 1000u);
  i2p::data::IdentHash none;
  none.Fill(9);
  EXPECT_FALSE(ri.UpdateSSU2Introducer(none, true, 1, 1));
  EXPECT_FALSE(ri.RemoveSSU2Introducer(none, true));
  EXPECT_TRUE(ri.RemoveSSU2Introducer(a.iH, true));
  EXPECT_EQ(ri.GetReachableTransports(), RouterInfo::eSSU2V4);
  EXPECT_TRUE(ri.RemoveSSU2Introducer(b.iH, true));
  EXPECT_EQ(ri.GetReachableTransports(), 0);
  EXPECT_TRUE(list.empty());
}

namespace {

// Every field of an address that a record keeps, compared one by one.
void ExpectSameAddress(const RouterInfo::Address& a, const RouterInfo::Address& b) {
  EXPECT_EQ(a.transportStyle, b.transportStyle);
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.s, b.s);
  EXPECT_EQ(a.i, b.i);
  EXPECT_EQ(int(a.v), int(b.v));
  EXPECT_EQ(a.date, b.date);
  EXPECT_EQ(a.caps, b.caps);
  EXPECT_EQ(a.published, b.published);
  ASSERT_EQ(a.ssu != nullptr, b.ssu != nullptr);
  if (!a.ssu) return;
  EXPECT_EQ(a.ssu->mtu, b.ssu->mtu);
  ASSERT_EQ(a.ssu->introducers.size(), b.ssu->introducers.size());
  for (size_t k = 0; k < a.ssu->introducers.size(); k++) {
    EXPECT_EQ(a.ssu->introducers[k].iH, b.ssu->introducers[k].iH);
    EXPECT_EQ(a.ssu->introducers[k].iTag, b.ssu->introducers[k].iTag);
    EXPECT_EQ(a.ssu->introducers[k].iExp, b.ssu->introducers[k].iExp);
  }
}

}  // namespace

// The parsed form of an address keeps its fields in fewer bytes than the
// options say them in: a record read and written again gives the bytes it
// was read from, and the network database's form of the same record (its
// parts from the process-wide pools) holds the same fields.
TEST(LocalRouterInfo, ParsedRecordWritesBackTheBytesItWasReadFrom) {
  i2p::data::SetNetID(2);
  const auto later = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 3600);
  auto introducers = [later](RouterInfo::Address& a, int count) {
    for (int n = 0; n < count; n++) {
      RouterInfo::Introducer in;
      in.iTag = 1000u + unsigned(n);
      in.iExp = later + unsigned(n);
      in.iH.Fill(static_cast<uint8_t>(0x40 + n));
      a.ssu->introducers.push_back(in);
    }
  };
  struct Case {
    const char* name;
    std::function<void(LocalRouterInfo&)> add;
  } cases[] = {
      {"IPv6 hosts, post-quantum versions and an mtu",
       [](LocalRouterInfo& ri) {
         ri.AddNTCP2Address(Keys32(1).b, Keys32(2).b, make_address("2a01:4f8:c17:1a2b::5"), 65535);
         ri.GetNTCP2V6Address()->v = 5;
         ri.AddSSU2Address(Keys32(3).b, Keys32(4).b, make_address("2a01:4f8:c17:1a2b::6"), 1);
         ri.GetSSU2V6Address()->v = 4;
         ri.GetSSU2V6Address()->ssu->mtu = 1280;
       }},
      {"every option: caps, three introducers, mtu and pq on a firewalled address",
       [&introducers](LocalRouterInfo& ri) {
         ri.AddNTCP2Address(Keys32(5).b, Keys32(6).b, make_address("8.8.8.8"), 4567);
         ri.GetNTCP2V4Address()->v = 3;
         ri.AddSSU2Address(Keys32(7).b, Keys32(8).b, 9001, RouterInfo::eV4 | RouterInfo::eV6);
         auto ssu = ri.GetSSU2V4Address();
         ssu->v = 3;
         ssu->ssu->mtu = 1420;
         introducers(*ssu, 3);
       }},
      {"five addresses: both families of both transports and the mesh",
       [](LocalRouterInfo& ri) {
         ri.AddNTCP2Address(Keys32(9).b, Keys32(10).b, make_address("8.8.4.4"), 10001);
         ri.AddNTCP2Address(Keys32(11).b, Keys32(12).b, make_address("2a01::7"), 10002);
         ri.AddNTCP2Address(Keys32(13).b, Keys32(14).b, make_address("200:1:2:3::1"), 10003);
         ri.AddSSU2Address(Keys32(15).b, Keys32(16).b, make_address("9.9.9.9"), 10004);
         ri.AddSSU2Address(Keys32(17).b, Keys32(18).b, make_address("2a01::8"), 10005);
         ri.GetSSU2V4Address()->ssu->mtu = 1400;
       }},
  };
  const auto& identity = *TestKeys().GetPublic();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRouterInfo ri;
    SetBasics(ri);
    ri.SetRouterIdentity(TestKeys().GetPublic());
    c.add(ri);
    Bytes bytes = Signed(ri);

    LocalRouterInfo back;
    back.SetRouterIdentity(TestKeys().GetPublic());
    ASSERT_TRUE(back.Update(bytes.data(), bytes.size()));
    ASSERT_FALSE(back.IsUnreachable());
    std::ostringstream written;
    back.WriteToStream(written);
    const std::string w = written.str();
    EXPECT_EQ(Bytes(w.begin(), w.end()),
              Bytes(bytes.begin() + long(identity.GetFullLen()),
                    bytes.end() - long(identity.GetSignatureLen())));

    RouterInfo stored(bytes.data(), bytes.size());
    ASSERT_FALSE(stored.IsUnreachable());
    EXPECT_EQ(stored.GetCompatibleTransports(false), back.GetCompatibleTransports(false));
    auto mine = back.GetAddresses(), theirs = stored.GetAddresses();
    for (int k = 0; k < RouterInfo::eNumTransports; k++) {
      SCOPED_TRACE(k);
      ASSERT_EQ((*mine)[k] != nullptr, (*theirs)[k] != nullptr);
      if ((*mine)[k]) ExpectSameAddress(*(*mine)[k], *(*theirs)[k]);
    }
  }
}
