/*
 * Runs an SSU2 server on the caller's thread, one datagram at a time. Deliver copies the bytes
 * into a packet obtained from the server, queues it and polls the io service, so the handlers that
 * are ready have run when it returns. The overrides answer the server's questions from fixed
 * members or constants, and most of its notifications are dropped; SetRouterStatus is the only
 * setter that stores its value. Reset empties the server between inputs.
 */
#ifndef FUZZ_FUZZ_SSU2_SERVER_H
#define FUZZ_FUZZ_SSU2_SERVER_H

// An SSU2 server for fuzz targets: never started, with fixed keys and own
// addresses of its own, and without the router context, the network
// database or the transports manager. The target plays the "SSU2" thread
// and runs what is posted to it.

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/X25519.h"
#include "data/PrivateKeys.h"
#include "transport/ssu2/SSU2.h"

namespace fuzzssu2 {

using i2p::data::RouterInfo;

// The host must be a literal IP address, since make_address throws on anything else. The MTU lives
// in the SSU extension, which therefore has to be allocated before it is set.
inline std::shared_ptr<RouterInfo::Address> OwnAddress(const char* host) {
  auto a = std::make_shared<RouterInfo::Address>();
  a->transportStyle = RouterInfo::eTransportSSU2;
  a->host = boost::asio::ip::make_address(host);
  a->port = 14000;
  a->published = true;
  a->caps = RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer;
  a->ssu = std::make_unique<RouterInfo::SSUExt>();
  a->ssu->mtu = 1500;
  return a;
}

class Server : public i2p::transport::SSU2Server {
 public:
  Server()
      : m_Keys(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                        i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)),
        m_V4(OwnAddress("10.0.0.1")),
        m_V6(OwnAddress("2001:db8::1")) {
    std::memset(m_IntroKey, 0x5C, sizeof(m_IntroKey));
    uint8_t priv[32];
    // One scratch buffer serves both keys: 32 bytes of 0x21 for the static key, then 32 bytes of
    // 0x22 for the ephemeral one. Known private keys let a target work out the same shared secrets
    // as the server.
    std::memset(priv, 0x21, sizeof(priv));
    m_StaticKeys.SetPrivateKey(priv, true);
    std::memset(priv, 0x22, sizeof(priv));
    m_Ephemeral = std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
  }
  // Stopping here, and not only in the base class, means the overrides and the members behind them
  // still exist while it runs.
  ~Server() override { Stop(); }

  using SSU2Server::HandleReceivedPacketsQueue;
  using SSU2Server::InsertToReceivedPacketsQueue;
  using SSU2Server::NewPacket;
  using SSU2Server::ProcessNextPacket;

  // Runs what is posted, then lets go of every session and table entry.
  void Reset() {
    // The first poll runs handlers that are already queued while their sessions still exist; the
    // second runs whatever Stop itself has posted, so that nothing spills into the next input.
    Poll();
    Stop();
    Poll();
  }
  void Poll() {
    // An io_context that has run out of work counts as stopped, and poll would then return at once
    // without restart. Poll never waits, so timers that have not expired stay pending.
    GetService().restart();
    GetService().poll();
  }
  // A datagram from the network, handed over as the receive thread does,
  // and what it makes the server do.
  void Deliver(const std::vector<uint8_t>& datagram, const Endpoint& from) {
    // The size is checked before a packet is taken, which bounds the copy below. A datagram of
    // exactly SSU2_MAX_PACKET_SIZE bytes still goes through.
    if (datagram.empty() || datagram.size() > i2p::transport::SSU2_MAX_PACKET_SIZE) return;
    auto* packet = NewPacket();
    std::memcpy(packet->buf, datagram.data(), datagram.size());
    packet->len = datagram.size();
    packet->from = from;
    // Length and sender must be set by now, because the poll that follows may process the packet.
    InsertToReceivedPacketsQueue(packet);
    Poll();
  }

  const uint8_t* GetIntroKey() const override { return m_IntroKey; }
  i2p::crypto::X25519Keys& GetStaticKeys() override { return m_StaticKeys; }
  const i2p::data::PrivateKeys& GetPrivateKeys() const override { return m_Keys; }
  const i2p::data::IdentHash& GetIdentHash() const override { return m_Keys.GetPublic()->GetIdentHash(); }
  // Matches the 2 that LongHeader writes into byte 14 of a header.
  int GetNetID() const override { return 2; }
  std::shared_ptr<const RouterInfo::Address> GetLocalAddress(bool v4) const override { return v4 ? m_V4 : m_V6; }
  std::shared_ptr<RouterInfo::Buffer> CopyRouterInfoBuffer() const override {
    return std::make_shared<RouterInfo::Buffer>();
  }
  bool AcceptsTunnels() const override { return true; }
  bool IsFirewalled(bool) const override { return false; }
  // The same pair is handed out on every call, so handshakes do not depend on fresh random keys.
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() override { return m_Ephemeral; }
  // An info that is unreachable after parsing gives null. A good one is returned but not stored,
  // so FindRouter still finds nothing for it afterwards.
  std::shared_ptr<const RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override {
    auto ri = std::make_shared<RouterInfo>(buf, len);
    return ri->IsUnreachable() ? nullptr : ri;
  }
  std::shared_ptr<const RouterInfo> FindRouter(const i2p::data::IdentHash&) override { return nullptr; }
  void SetRouterUnreachable(const i2p::data::IdentHash&) override {}
  void AddBan(const boost::asio::ip::address&) override {}
  void MarkRouterDuplicated(const i2p::data::IdentHash&) override {}
  void SetLastEndpoint(const std::shared_ptr<const RouterInfo>&, const Endpoint&) override {}
  int GetRouterError(bool) const override { return 0; }
  void SetRouterError(bool, int) override {}
  // Stays true whatever SetTesting is told, since that override does nothing.
  bool IsTesting(bool) const override { return true; }
  void UpdateAddress(const boost::asio::ip::address&) override {}
  void AdjustTimeOffset(int64_t, std::shared_ptr<const i2p::data::IdentityEx>) override {}
  void UpdatePeerParams(std::shared_ptr<const RouterInfo>) override {}
  bool IsInReservedRange(const boost::asio::ip::address&) const override { return false; }
  void PeerConnected(std::shared_ptr<i2p::transport::SSU2Session>) override {}
  void PeerDisconnected(std::shared_ptr<i2p::transport::SSU2Session>) override {}
  void UpdateSentBytes(uint64_t) override {}
  void UpdateReceivedBytes(uint64_t) override {}
  // Relay and peer tests without the router context or the network database.
  void RescheduleIntroducersUpdateTimer(bool) override {}
  std::shared_ptr<const RouterInfo> FindRouterToForward(const i2p::data::IdentHash&) override { return nullptr; }
  // One value serves both address families: a status set for IPv4 is also what a query for IPv6
  // returns.
  int GetRouterStatus(bool) const override { return m_Status; }
  void SetRouterStatus(bool, int status) override { m_Status = status; }
  void SetTesting(bool, bool) override {}

 private:
  uint8_t m_IntroKey[32];
  i2p::crypto::X25519Keys m_StaticKeys;
  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<RouterInfo::Address> m_V4, m_V6;
  std::shared_ptr<i2p::crypto::X25519Keys> m_Ephemeral;
  int m_Status = i2p::transport::SSU2_ROUTER_STATUS_UNKNOWN;
};

}  // namespace fuzzssu2

#endif
