#ifndef TESTS_TRANSPORT_SSU2_RELAY_NET_H
#define TESTS_TRANSPORT_SSU2_RELAY_NET_H

// Three or more routers in memory for relay, hole-punch and peer-test
// cases: hosts that keep the relay and peer-test tables and the router's
// status as plain fields, sessions linked to each other without a handshake
// (keys drawn at random), and a network that carries what each host sent to
// the host at the endpoint, dispatched by connection ID as the server does.

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/SSU2SessionTestHelpers.h"
#include "transport/ssu2/SSU2OutOfSession.h"
#include "transport/ssu2/SSU2RelayHost.h"

namespace ssu2relay {

using Bytes = std::vector<uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;
using i2p::transport::SSU2Session;

Endpoint Ep(const std::string& host, uint16_t port);

// A session with what the relay cases look at in reach.
class LinkedSession : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  using SSU2Session::CreateRelayResponseBlock;
  using SSU2Session::HandlePayload;
  using SSU2Session::HandlePeerTest;
  using SSU2Session::HandleRelayIntro;
  using SSU2Session::HandleRelayRequest;
  using SSU2Session::HandleRelayResponse;
  using SSU2Session::SendBlocks;
  using SSU2Session::m_RelaySessions;
  using SSU2Session::m_SentPackets;

  void SetKeys(const uint8_t* send, const uint8_t* receive);
  // The blocks of every data packet, as sent.
  uint32_t SendData(const uint8_t* buf, size_t len, uint8_t flags) override;
  // Of the payloads sent, the bodies of blocks of type.
  std::vector<Bytes> SentBlocks(uint8_t type) const;

  std::vector<Bytes> payloads;
  std::vector<uint8_t> flagsSent;
};

class RelayHost : public ssu2session::TestHost, public i2p::transport::SSU2RelayHost {
 public:
  using Endpoint = ssu2relay::Endpoint;

  // A router published at host:port, with SSU2 caps "BC" and its version.
  RelayHost(uint32_t seed, const std::string& host, uint16_t port, const std::string& routerVersion = "0.9.64");

  std::shared_ptr<const i2p::data::RouterInfo> Record() const { return m_Record; }
  const i2p::data::IdentHash& Hash() const { return GetIdentHash(); }
  void Know(const RelayHost& other);  // puts other's record into our network database

  i2p::transport::SSU2RelayHost* GetRelayHost() override { return this; }
  void PeerConnected(std::shared_ptr<SSU2Session> session) override;

  std::shared_ptr<SSU2Session> FindRelaySession(uint32_t tag) override;
  bool AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) override;
  std::shared_ptr<SSU2Session> GetPeerTest(uint32_t nonce) override;
  bool AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) override;
  std::shared_ptr<SSU2Session> GetRequestedPeerTest(uint32_t nonce) override;
  std::shared_ptr<SSU2Session> GetRandomPeerTestSession(uint8_t transports,
                                                        const i2p::data::IdentHash& excluded) override;
  bool IsConnectedRecently(const Endpoint& ep, bool longWindow) const override;
  bool IsInTouchWith(const Endpoint& ep) const override;
  bool IsSupported(const boost::asio::ip::address& address) const override {
    return address.is_v4() ? supportsV4 : supportsV6;
  }
  bool IsForcedFirewalled(bool v4) const override { return v4 ? forcedFirewalledV4 : forcedFirewalledV6; }
  void RequestRemoveSession(uint64_t connID) override;
  void RescheduleIntroducersUpdateTimer(bool v4) override { (v4 ? reschedulesV4 : reschedulesV6)++; }
  std::shared_ptr<const i2p::data::RouterInfo> FindRouterToForward(const i2p::data::IdentHash& ident) override;
  int GetRouterStatus(bool v4) const override { return v4 ? statusV4 : statusV6; }
  void SetRouterStatus(bool v4, int status) override;
  void SetTesting(bool v4, bool testing) override;

  const Endpoint endpoint;
  std::map<uint32_t, std::weak_ptr<SSU2Session> > peerTests, requestedPeerTests;
  int statusV4 = i2p::transport::SSU2_ROUTER_STATUS_UNKNOWN, statusV6 = i2p::transport::SSU2_ROUTER_STATUS_UNKNOWN;
  std::vector<int> statusChangesV4;  // every status set, in order
  bool supportsV4 = true, supportsV6 = false;
  bool forcedFirewalledV4 = false, forcedFirewalledV6 = false;
  int reschedulesV4 = 0, reschedulesV6 = 0;
  std::vector<std::shared_ptr<SSU2Session> > incoming;  // the sessions the network opened here

 private:
  std::shared_ptr<const i2p::data::RouterInfo> m_Record;
};

class Net {
 public:
  RelayHost& Add(uint32_t seed, const std::string& host, uint16_t port, const std::string& routerVersion = "0.9.64");
  // Established sessions between a and b (a's is outgoing, so is b's), each
  // knowing the other's record; (a's session to b, b's to a).
  std::pair<std::shared_ptr<LinkedSession>, std::shared_ptr<LinkedSession> > Link(RelayHost& a, RelayHost& b);

  // Carries everything sent until every host is quiet (or rounds run out);
  // the number of datagrams carried.
  size_t Run(int rounds = 50);
  // Runs, letting the hosts' timers fire, until pred holds or the deadline
  // passes; pred's last answer.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline);
  // One datagram as the server would dispatch it at to.
  void Deliver(RelayHost& to, Bytes datagram, const Endpoint& from);
  RelayHost* HostAt(const Endpoint& ep);

  // Sees every datagram before delivery; false drops it.
  std::function<bool(const RelayHost& from, const ssu2session::TestHost::Datagram& d)> filter;
  std::vector<std::pair<Endpoint, ssu2session::TestHost::Datagram> > carried;  // from, datagram

 private:
  std::list<std::unique_ptr<RelayHost> > m_Hosts;
};

// The type byte of a datagram sealed with the intro key (long header).
uint8_t LongHeaderType(const Bytes& datagram, const uint8_t* introKey);
// The payload of a datagram sealed with the receiver's intro key (PeerTest,
// HolePunch); empty when it does not open.
Bytes OpenSealed(RelayHost& receiver, const Bytes& datagram);
// The message number of the PeerTest block in a PeerTest datagram, 0 when
// there is none.
int PeerTestMsgNum(RelayHost& receiver, const Bytes& datagram);
// The blocks of a data payload: type and body.
std::vector<std::pair<uint8_t, Bytes> > Blocks(const uint8_t* payload, size_t len);

}  // namespace ssu2relay

#endif
