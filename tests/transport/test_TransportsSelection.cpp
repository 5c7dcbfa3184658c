/*
 * Checks which connected peers may be picked as a first hop, and the network grouping behind the
 * subnet limit. Connect adds a record and an established incoming session, so a peer starts out
 * eligible; a test then spoils one property and asks GetRandomPeer. A pick has a side effect,
 * since the chosen peer rests for a while, so tests that ask again for the same peer must first
 * move its selection time back.
 */
#include <gtest/gtest.h>

#include "TransportTestHelpers.h"
#include "router/RouterContext.h"

using namespace transporttest;

namespace {

class FirstHops : public ::testing::Test {
 protected:
  void SetUp() override { t.Start(true, true); }
  void TearDown() override { t.Stop(); }

  // A connected, eligible peer over an incoming session from remote.
  std::shared_ptr<transporttest::TestSession> Connect(const std::string& remote, const std::string& caps = "LR") {
    transporttest::RecordOptions o;
    o.ntcp2v4 = remote;
    o.caps = caps;
    auto r = AddRecord(o);
    if (!r) return nullptr;
    // Kept in order of connection, so records[0] is the first router a test connected.
    records.push_back(r);
    auto s = IncomingSession(r->GetIdentHash(), remote);
    s->SetEstablished(true);
    t.PeerConnected(s);
    if (!t.Sync()) return nullptr;
    return s;
  }
  // Makes the measured rate exact: 49153 B/s becomes 294918 bytes over 6 seconds. Both activity
  // times are set from the creation time, so the real clock has no part in it.
  static void SetOutBandwidth(transporttest::TestSession& s, uint64_t perSecond) {
    const uint64_t base = s.GetCreationTime();
    s.SetLastActivityTimestamp(base);
    s.UpdateNumSentBytes(perSecond * 6);
    s.SetLastActivityTimestamp(base + 6);
    s.UpdateBandwidth();
  }

  Connectors c;
  TestTransports t;
  std::vector<std::shared_ptr<RouterInfo> > records;
};

}  // namespace

TEST_F(FirstHops, EmptyTableGivesNone) { EXPECT_FALSE(t.GetRandomPeer(false)); }

TEST_F(FirstHops, PickedPeerRestsTwentySeconds) {
  ASSERT_TRUE(Connect("45.20.0.1"));
  auto first = t.GetRandomPeer(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetIdentHash(), records[0]->GetIdentHash());
  // The first pick stamped the peer, and no other is connected, so there is none to give.
  EXPECT_FALSE(t.GetRandomPeer(false));
  auto peer = t.FindPeer(records[0]->GetIdentHash());
  // Moves the stamp past the 20 seconds of rest without waiting for them.
  peer->lastSelectionTime = peer->lastSelectionTime - 21;
  EXPECT_TRUE(t.GetRandomPeer(false));
}

TEST_F(FirstHops, SessionFilters) {
  // The limits themselves still pass: 25 queued, 500 ms, 49152 B/s. A high-bandwidth peer may
  // carry more, so 49153 passes for it and 262145 does not.
  const struct {
    const char* name;
    std::function<void(transporttest::TestSession&)> set;
    bool highBandwidthPeer;
    bool picked;
  } cases[] = {
      {"queue 25", [](transporttest::TestSession& s) { s.SetSendQueueSize(25); }, false, true},
      {"queue 26", [](transporttest::TestSession& s) { s.SetSendQueueSize(26); }, false, false},
      {"handshake 500 ms", [](transporttest::TestSession& s) { s.SetHandshakeInterval(500); }, false, true},
      {"handshake 501 ms", [](transporttest::TestSession& s) { s.SetHandshakeInterval(501); }, false, false},
      {"handshake 9999 ms", [](transporttest::TestSession& s) { s.SetHandshakeInterval(9999); }, false, false},
      {"49152 B/s", [](transporttest::TestSession& s) { SetOutBandwidth(s, 49152); }, false, true},
      {"49153 B/s", [](transporttest::TestSession& s) { SetOutBandwidth(s, 49153); }, false, false},
      {"49153 B/s, high bandwidth", [](transporttest::TestSession& s) { SetOutBandwidth(s, 49153); }, true, true},
      {"262145 B/s, high bandwidth", [](transporttest::TestSession& s) { SetOutBandwidth(s, 262145); }, true, false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = Connect("45.21." + std::to_string(++n) + ".1", k.highBandwidthPeer ? "PR" : "LR");
    ASSERT_TRUE(s);
    k.set(*s);
    auto r = t.GetRandomPeer(false);
    EXPECT_EQ(r != nullptr, k.picked);
    s->Done();
    // Removes the peer, so the next case is judged on its own session alone.
    t.PeerDisconnected(s);
    ASSERT_TRUE(t.Sync());
  }
}

TEST_F(FirstHops, HighBandwidthAskedForSkipsOthers) {
  ASSERT_TRUE(Connect("45.22.0.1", "LR"));
  // An ordinary peer is not used as a substitute, even when it is the sole one connected.
  EXPECT_FALSE(t.GetRandomPeer(true));
  ASSERT_TRUE(Connect("45.22.1.1", "PR"));
  auto r = t.GetRandomPeer(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetIdentHash(), records[1]->GetIdentHash());
}

TEST_F(FirstHops, ConnectingPeerIsNeverPicked) {
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.23.0.1";
  auto r = AddRecord(o);
  ASSERT_TRUE(r);
  // Creates an entry with a queue but no session; that counts as connected yet gives no usable
  // first hop.
  auto f = t.SendMessage(r->GetIdentHash(), Message());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(t.IsConnected(r->GetIdentHash()));
  EXPECT_FALSE(t.GetRandomPeer(false));
}

TEST_F(FirstHops, CrowdedSubnetIsSkipped) {
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(Connect("45.24.0." + std::to_string(i)));
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.24.0.200";
  auto probe = AddRecord(o);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(t.IsTooManyConnectionsFromSubnet(probe));
  EXPECT_TRUE(t.GetRandomPeer(false));  // 3 sessions are not too many
  ASSERT_TRUE(Connect("45.24.0.4"));
  EXPECT_EQ(t.GetSubnetCount(boost::asio::ip::make_address("45.24.0.0")), 4);
  EXPECT_TRUE(t.IsTooManyConnectionsFromSubnet(probe));
  // Clears the rest period of all four, so the refusal that follows can only come from the subnet
  // limit.
  for (auto& r : records) t.FindPeer(r->GetIdentHash())->lastSelectionTime = 0;
  EXPECT_FALSE(t.GetRandomPeer(false));
  // The subnet limit applies only while this check is on; with it off, the same four sessions are
  // accepted.
  t.SetCheckReserved(false);
  EXPECT_FALSE(t.IsTooManyConnectionsFromSubnet(probe));
  EXPECT_TRUE(t.GetRandomPeer(false));
  t.SetCheckReserved(true);
}

TEST(NetworkAddress, Networks) {
  using i2p::transport::Transports;
  // IPv4 keeps 3 bytes and ordinary IPv6 keeps 7, so 56ff becomes 5600. Addresses in 201: and 301:
  // keep 8 bytes and fall into one network, as 301 is turned into 201.
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"203.0.113.7", "203.0.113.0"},
      {"2001:db8:1234:56ff:9abc::1", "2001:db8:1234:5600::"},
      {"301:1234:5678:9abc:def0::1", "201:1234:5678:9abc::"},
      {"201:1234:5678:9abc:def0::1", "201:1234:5678:9abc::"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Transports::GetNetworkAddress(boost::asio::ip::make_address(k.address)).to_string(), k.network)
        << k.address;
  // A null session yields the unspecified address instead of being dereferenced.
  EXPECT_TRUE(Transports::GetNetworkAddress(std::shared_ptr<const i2p::transport::TransportSession>())
                  .is_unspecified());
}

TEST(LocalDelay, OnlyThroughAProxy) {
  TestTransports t;
  // The status lives in the global context, so it is saved here and put back at the end. The
  // manager need not be started, as the delay follows from the status.
  const auto old = i2p::context.GetStatus();
  i2p::context.SetStatus(i2p::eRouterStatusProxy);
  EXPECT_EQ(t.GetLocalDelay(), 1000);
  i2p::context.SetStatus(i2p::eRouterStatusFirewalled);
  EXPECT_EQ(t.GetLocalDelay(), 0);
  i2p::context.SetStatus(old);
}
