// The settings of tunnel-file sections: required keys, conversions,
// defaults by side and the destination options.

#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/Mapping.h"
#include "client/TunnelSection.h"

namespace {

using i2p::client::TunnelSection;

TunnelSection Section(const std::string& body) {
  TunnelSection file;
  std::istringstream in("[s]\n" + body);
  boost::property_tree::read_ini(in, file);
  // Without the default, get_child would throw for an empty body, because the path "s" is then
  // absent. The default makes such a body behave as a section with no keys, which the tests of
  // defaults rely on.
  return file.get_child("s", TunnelSection());  // the reader keeps no empty section
}

i2p::util::Mapping Options(const std::string& body, bool isServer) {
  i2p::util::Mapping options;
  i2p::client::ReadI2CPOptions(Section(body), isServer, options);
  return options;
}

TEST(TunnelSectionTest, OptionDefaultsDependOnTheSide) {
  auto server = Options("", true), client = Options("", false);
  EXPECT_EQ(server["i2p.streaming.answerPings"], "1");
  EXPECT_EQ(client["i2p.streaming.answerPings"], "0");
  EXPECT_EQ(server["i2cp.leaseSetEncType"], "6,4");
  EXPECT_EQ(client["i2cp.leaseSetEncType"], "6,4,0");
  // What both sides share. The two keys that differ by side are compared above and are left out of
  // this table.
  const std::map<std::string, std::string> common = {
      {"inbound.length", "3"},
      {"outbound.length", "3"},
      {"inbound.quantity", "5"},
      {"outbound.quantity", "5"},
      {"inbound.lengthVariance", "0"},
      {"outbound.lengthVariance", "0"},
      {"crypto.tagsToSend", "40"},
      {"latency.min", "0"},
      {"latency.max", "0"},
      {"i2p.streaming.initialAckDelay", "200"},
      {"i2p.streaming.maxOutboundSpeed", "1730000000"},
      {"i2p.streaming.maxInboundSpeed", "1730000000"},
      {"i2p.streaming.maxConcurrentStreams", "2048"},
      {"i2p.streaming.maxConnsPerMinute", "0"},
      {"i2p.streaming.dontSign", "0"},
      {"i2p.streaming.profile", "1"},
      {"i2p.streaming.maxWindowSize", "512"},
      {"i2cp.leaseSetType", "3"},
      {"i2p.streaming.maxResends", "10"},
  };
  for (const auto* options : {&server, &client}) {
    // The size catches a default that no line here names: 19 common entries plus answerPings and
    // leaseSetEncType make 21.
    EXPECT_EQ(options->GetOptions().size(), common.size() + 2);
    for (const auto& [key, value] : common) EXPECT_EQ((*options)[key], value) << key;
    // the optional ones stay out while empty or "0"
    for (auto key : {"i2cp.leaseSetPrivKey", "i2cp.leaseSetAuthType", "explicitPeers", "trustedRouters",
                     "crypto.ratchet.inboundTags", "inbound.randomKey", "outbound.randomKey"})
      EXPECT_FALSE(options->Contains(key)) << key;
  }
}

TEST(TunnelSectionTest, SectionValuesAreCopiedAsTextAndNicknamesAreNot) {
  auto options = Options(
      "inbound.length=1\ni2cp.leaseSetEncType=\ntrustedRouters=abc\noutbound.nickname=mine\n"
      "inbound.nickname=mine\nlatency.max=not a number\n",
      false);
  EXPECT_EQ(options["inbound.length"], "1");
  // The reader does not check numbers in these options, so a malformed value reaches the mapping
  // unchanged instead of throwing.
  EXPECT_EQ(options["latency.max"], "not a number");
  EXPECT_EQ(options["trustedRouters"], "abc");
  // An empty value overrides the client default "6,4,0" rather than falling back to it, and the
  // option is then left out.
  EXPECT_FALSE(options.Contains("i2cp.leaseSetEncType"));  // set empty
  EXPECT_FALSE(options.Contains("outbound.nickname"));
  EXPECT_FALSE(options.Contains("inbound.nickname"));
}

TEST(TunnelSectionTest, PerClientKeysFollowTheAuthType) {
  const std::string clients =
      "i2cp.leaseSetClient.dh.1=a:b\ni2cp.leaseSetClient.dh.2=c:d\ni2cp.leaseSetClient.psk.1=e:f\n";
  struct Case {
    std::string authType;
    std::vector<std::string> present, absent;
  };
  // Type "0" copies no per-client key and drops the auth type itself, "1" takes the dh keys and
  // "2" the psk keys. The section holds both kinds each time, so the choice comes from the type
  // alone.
  for (const auto& c : std::vector<Case>{
           {"0", {}, {"i2cp.leaseSetClient.dh.1", "i2cp.leaseSetClient.psk.1", "i2cp.leaseSetAuthType"}},
           {"1", {"i2cp.leaseSetClient.dh.1", "i2cp.leaseSetClient.dh.2"}, {"i2cp.leaseSetClient.psk.1"}},
           {"2", {"i2cp.leaseSetClient.psk.1"}, {"i2cp.leaseSetClient.dh.1"}},
       }) {
    SCOPED_TRACE(c.authType);
    // Appending the auth type works because clients ends in a newline; without it the line would
    // run into the last key's value.
    auto options = Options(clients + "i2cp.leaseSetAuthType=" + c.authType + "\n", true);
    for (const auto& key : c.present) EXPECT_TRUE(options.Contains(key)) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(options.Contains(key)) << key;
  }
}

TEST(TunnelSectionTest, ClientDefaultsAndKeysByType) {
  // These two required keys are enough for a client. The bad gzip value shows that this type does
  // not parse it, since a malformed boolean that is read throws, as matchtunnels=yes does further
  // down.
  auto s = i2p::client::ReadClientTunnelSettings(Section("port=9000\ndestination=x.i2p\ngzip=nonsense\n"), "client");
  EXPECT_EQ(s.destination, "x.i2p");
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.keys, "transient");
  EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_EQ(s.sigType, 7);
  EXPECT_FALSE(s.matchTunnels);
  EXPECT_TRUE(s.gzip);  // only a udpclient reads it

  // Unlike "client", an httpproxy section without a destination is accepted. Booleans may be
  // written as words or as 0 and 1: "false" and "1" both work here, while "2" is among the
  // throwing cases below.
  auto proxy = i2p::client::ReadClientTunnelSettings(
      Section("port=1\naddresshelper=false\nsenduseragent=1\ni2cp.closeIdleTime=60000\ni2cp.newDestOnResume=true\n"
              "signaturetype=12\n"),
      "httpproxy");
  EXPECT_TRUE(proxy.destination.empty());  // not asked for
  EXPECT_FALSE(proxy.addressHelper);
  EXPECT_TRUE(proxy.sendUserAgent);
  EXPECT_EQ(proxy.closeIdleTime, 60000);
  EXPECT_TRUE(proxy.newDestOnResume);
  // An out-of-range signature type does not throw; it is replaced by the default 7.
  EXPECT_EQ(proxy.sigType, 7);  // above 11

  // The malformed connecttimeout must not make a udpclient section fail.
  auto udp = i2p::client::ReadClientTunnelSettings(
      Section("port=1\ndestination=d\ngzip=false\ndatagramversion=2\nconnecttimeout=x\n"), "udpclient");
  EXPECT_FALSE(udp.gzip);
  EXPECT_EQ(udp.datagramVersion, 2);
}

TEST(TunnelSectionTest, ServerDefaults) {
  auto s = i2p::client::ReadServerTunnelSettings(Section("host=127.0.0.1\nport=80\nkeys=k.dat\n"), "http");
  // With no inport key, inPort takes the value of port; the next section sets inport=81 and keeps
  // port=80 apart from it.
  EXPECT_EQ(s.inPort, 80);
  EXPECT_TRUE(s.uniqueLocal);
  EXPECT_TRUE(s.i2pHeaders);
  EXPECT_FALSE(s.gzip);
  EXPECT_FALSE(s.ssl);
  auto v6 = i2p::client::ReadServerTunnelSettings(
      Section("host=::1\nport=80\nkeys=k\ninport=81\nwhitelist=w\nssl=true\n"), "server");
  // No enableuniquelocal key is given here, so the IPv6 host alone turns the default off.
  EXPECT_FALSE(v6.uniqueLocal);
  EXPECT_EQ(v6.inPort, 81);
  EXPECT_EQ(v6.accessList, "w");
  EXPECT_TRUE(v6.ssl);
  auto both = i2p::client::ReadServerTunnelSettings(
      Section("host=h\nport=80\nkeys=k\naccesslist=a\nwhitelist=w\nenableuniquelocal=false\n"), "irc");
  // When both keys are present accesslist wins; whitelist counts only as a fallback, as in the
  // section before.
  EXPECT_EQ(both.accessList, "a");
  EXPECT_FALSE(both.uniqueLocal);
}

TEST(TunnelSectionTest, MissingAndBadValuesThrowNamingTheKey) {
  struct Case {
    std::string type, body, key;
  };
  // Each body has a single fault, so the key in the message can only be the one expected. The port
  // rows cover a missing key, one past the 16-bit maximum (65536), a negative number, trailing
  // text and an empty value.
  for (const auto& c : std::vector<Case>{
           {"client", "port=1\n", "destination"},
           {"udpclient", "port=1\n", "destination"},
           {"socks", "address=127.0.0.1\n", "port"},
           {"socks", "port=65536\n", "port"},
           {"socks", "port=-1\n", "port"},
           {"socks", "port=80x\n", "port"},
           {"socks", "port=\n", "port"},
           {"client", "destination=d\nport=1\nmatchtunnels=yes\n", "matchtunnels"},
           {"httpproxy", "port=1\naddresshelper=2\n", "addresshelper"},
           {"client", "destination=d\nport=1\ni2cp.closeIdleTime=1.5\n", "i2cp.closeIdleTime"},
           {"server", "port=1\nkeys=k\n", "host"},
           {"server", "host=h\nkeys=k\n", "port"},
           {"server", "host=h\nport=1\n", "keys"},
           {"http", "host=h\nport=1\nkeys=k\ni2pheaders=maybe\n", "i2pheaders"},
           {"udpserver", "host=h\nport=1\nkeys=k\ninport=70000\n", "inport"},
       }) {
    SCOPED_TRACE(c.type + ": " + c.body);
    auto section = Section(c.body);
    try {
      if (i2p::client::SideOf(c.type) == i2p::client::SectionSide::client)
        i2p::client::ReadClientTunnelSettings(section, c.type);
      else
        i2p::client::ReadServerTunnelSettings(section, c.type);
      ADD_FAILURE() << "no exception";
    } catch (std::exception& ex) {
      // Just the key has to appear; the rest of the message may change freely.
      EXPECT_NE(std::string(ex.what()).find(c.key), std::string::npos) << ex.what();
    }
  }
}

TEST(TunnelSectionTest, SidesOfTheNineTypes) {
  using i2p::client::SectionSide;
  for (auto t : {"client", "socks", "httpproxy", "websocks", "udpclient"})
    EXPECT_EQ(i2p::client::SideOf(t), SectionSide::client) << t;
  for (auto t : {"server", "http", "irc", "udpserver"}) EXPECT_EQ(i2p::client::SideOf(t), SectionSide::server) << t;
  // The match is exact and case-sensitive, and a type that is not recognised gives unknown.
  for (auto t : {"", "Client", "proxy"}) EXPECT_EQ(i2p::client::SideOf(t), SectionSide::unknown) << t;
}

}  // namespace
