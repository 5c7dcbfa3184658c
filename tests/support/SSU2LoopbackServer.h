#ifndef TESTS_SUPPORT_SSU2_LOOPBACK_SERVER_H
#define TESTS_SUPPORT_SSU2_LOOPBACK_SERVER_H

// A real SSU2 server on a loopback socket with a router of its own (keys,
// signed record, tables) and without the router context, the network
// database or the transports manager: what those would be told is recorded
// instead. The receive thread reads the socket; the test thread is the
// "SSU2" thread and runs what is posted while it waits (RunUntil), and it
// drives the resend pass that a started server's timer would.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/SSU2MemoryPair.h"
#include "crypto/X25519.h"
#include "data/PrivateKeys.h"
#include "transport/ssu2/SSU2.h"

namespace ssu2loop {

using Bytes = std::vector<uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;
using i2p::transport::SSU2Session;

// Sessions show their insides.
using KeyedSession = ssu2pair::ProbeSession;

struct RouterSetup {
  std::string host = "127.0.0.1";
  int version = 2;   // ssu2.version; the record's pq when above 2
  int mtu = 1500;    // own MTU, published when below 1500
  int extraProperties = 0;  // a bigger record
};

class LoopbackServer : public i2p::transport::SSU2Server {
 public:
  explicit LoopbackServer(const RouterSetup& setup = RouterSetup());
  ~LoopbackServer() override;

  // Binds the socket (port 0: any) and starts reading it; the record names
  // the port from then on.
  Endpoint Listen(uint16_t port = 0);
  Bytes Record() const;  // signed, with the published SSU2 address
  // Runs the "SSU2" loop and its resend pass until pred or the deadline.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // One turn: the resend pass when due, then the loop for up to wait.
  void Step(std::chrono::milliseconds wait);
  // Opens a session to the router of record (our Alice); empty when the
  // record has no SSU2 address of our family.
  std::shared_ptr<KeyedSession> ConnectTo(const Bytes& record);
  // Datagrams the kernel dropped at this server's sockets for want of room
  // in their receive buffers, counted since they opened.
  uint64_t KernelDrops();

  const uint8_t* GetIntroKey() const override { return m_IntroKey; }
  i2p::crypto::X25519Keys& GetStaticKeys() override { return m_StaticKeys; }
  const i2p::data::PrivateKeys& GetPrivateKeys() const override { return m_Keys; }
  const i2p::data::IdentHash& GetIdentHash() const override { return m_Keys.GetPublic()->GetIdentHash(); }
  int GetNetID() const override { return 2; }
  std::shared_ptr<const i2p::data::RouterInfo::Address> GetLocalAddress(bool v4) const override;
  std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const override;
  bool AcceptsTunnels() const override { return true; }
  bool IsFirewalled(bool) const override { return false; }
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() override;
  int GetRouterError(bool) const override { return 0; }
  void SetRouterError(bool, int) override {}
  bool IsTesting(bool) const override { return false; }
  void UpdateAddress(const boost::asio::ip::address& host) override { updatedAddresses.push_back(host); }
  void AdjustTimeOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx>) override {
    clockSamples.push_back(offset);
  }
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) override;
  void SetRouterUnreachable(const i2p::data::IdentHash& ident) override { unreachable.push_back(ident); }
  void AddBan(const boost::asio::ip::address& address) override { bans.push_back(address); }
  void MarkRouterDuplicated(const i2p::data::IdentHash& ident) override { duplicated.push_back(ident); }
  void SetLastEndpoint(const std::shared_ptr<const i2p::data::RouterInfo>&, const Endpoint& ep) override {
    lastEndpoints.push_back(ep);
  }
  bool IsInReservedRange(const boost::asio::ip::address&) const override { return false; }
  void PeerConnected(std::shared_ptr<SSU2Session> session) override { connected.push_back(session); }
  void PeerDisconnected(std::shared_ptr<SSU2Session>) override { disconnected++; }
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo>) override {}
  void UpdateSentBytes(uint64_t) override {}
  void UpdateReceivedBytes(uint64_t) override {}

  std::shared_ptr<SSU2Session> CreateIncomingSession() override;
  std::shared_ptr<KeyedSession> Connected(size_t i = 0) const;

  std::vector<std::shared_ptr<SSU2Session> > connected;
  int disconnected = 0;
  std::vector<boost::asio::ip::address> bans, updatedAddresses;
  std::vector<i2p::data::IdentHash> unreachable, duplicated;
  std::vector<Endpoint> lastEndpoints;
  std::vector<int64_t> clockSamples;
  std::map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo> > routers;

 private:
  RouterSetup m_Setup;
  i2p::data::PrivateKeys m_Keys;
  i2p::crypto::X25519Keys m_StaticKeys;
  uint8_t m_IntroKey[32];
  std::shared_ptr<i2p::data::RouterInfo::Address> m_Local;
  std::chrono::steady_clock::time_point m_NextResend;
};

// Runs the loops of several servers in turn.
bool RunUntil(const std::vector<LoopbackServer*>& servers, const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace ssu2loop

#endif
