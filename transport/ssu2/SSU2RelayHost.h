#ifndef TRANSPORT_SSU2_SSU2_RELAY_HOST_H
#define TRANSPORT_SSU2_SSU2_RELAY_HOST_H

// What the relay, hole-punch and peer-test code of a session needs of its
// server beyond SSU2SessionHost: the tables of relay tags and running peer
// tests, the choice of a Charlie, recently seen endpoints, the sockets'
// families, and the router's reachability status per family. A host that
// offers none of it (SSU2SessionHost::GetRelayHost gives null) has sessions
// that read relay and peer-test blocks and do nothing with them.
//
// Everything runs on the "SSU2" thread unless it says otherwise.

#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "data/RouterInfo.h"
#include "data/Tag.h"

namespace i2p {
namespace transport {

class SSU2Session;

// The router's status of a family as the router context keeps it.
constexpr int SSU2_ROUTER_STATUS_OK = 0;
constexpr int SSU2_ROUTER_STATUS_FIREWALLED = 1;
constexpr int SSU2_ROUTER_STATUS_UNKNOWN = 2;

class SSU2RelayHost {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  virtual ~SSU2RelayHost() = default;

  // The established session that got relay tag from us; empty otherwise.
  virtual std::shared_ptr<SSU2Session> FindRelaySession(uint32_t tag) = 0;
  // Peer tests we relay as Bob, and those we asked for as Alice, by nonce;
  // Get takes the entry out. Add is false when the nonce is filed already.
  virtual bool AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) = 0;
  virtual std::shared_ptr<SSU2Session> GetPeerTest(uint32_t nonce) = 0;
  virtual bool AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) = 0;
  virtual std::shared_ptr<SSU2Session> GetRequestedPeerTest(uint32_t nonce) = 0;
  // An established session of a router 0.9.62 or later that peer tests over
  // one of the transport bits, other than excluded.
  virtual std::shared_ptr<SSU2Session> GetRandomPeerTestSession(uint8_t transports,
                                                                const i2p::data::IdentHash& excluded) = 0;
  // Any thread. longWindow: 160 seconds, else 30.
  virtual bool IsConnectedRecently(const Endpoint& ep, bool longWindow) const = 0;
  // Whether we are, or lately were, in touch with ep: a session with it that
  // is live or pending (peer tests aside), one that ended within 160
  // seconds, or a datagram we sent there within 160 seconds. A stateful
  // firewall in front of us lets ep's datagrams in after any of these, so a
  // peer test's message 5 from there proves nothing.
  virtual bool IsInTouchWith(const Endpoint& ep) const = 0;
  // Whether a socket of the address's family is open.
  virtual bool IsSupported(const boost::asio::ip::address& address) const = 0;
  // ssu2.firewalled4 / ssu2.firewalled6: the family counts as firewalled
  // whatever a peer test finds.
  virtual bool IsForcedFirewalled(bool v4) const = 0;
  virtual void RequestRemoveSession(uint64_t connID) = 0;  // posted
  // The family was just found firewalled: its introducers start afresh soon.
  virtual void RescheduleIntroducersUpdateTimer(bool v4) = 0;
  // A record of the network database that can be passed on: known, not
  // marked unreachable, with its bytes at hand; empty otherwise.
  virtual std::shared_ptr<const i2p::data::RouterInfo> FindRouterToForward(const i2p::data::IdentHash& ident) = 0;

  // The router's status of a family (SSU2_ROUTER_STATUS_*); setting one ends
  // that family's test. Testing on clears the family's error.
  virtual int GetRouterStatus(bool v4) const = 0;
  virtual void SetRouterStatus(bool v4, int status) = 0;
  virtual void SetTesting(bool v4, bool testing) = 0;
};

}  // namespace transport
}  // namespace i2p

#endif
