#ifndef TESTS_SUPPORT_SSU2_SESSION_TEST_HELPERS_H
#define TESTS_SUPPORT_SSU2_SESSION_TEST_HELPERS_H

// A host for SSU2 sessions with a loop that the caller drives, simple tables
// that record what the sessions file in them, and signed records of peers
// with one SSU2 address. Free of GoogleTest, so that benchmarks can run
// sessions with it too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "crypto/X25519.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "transport/ssu2/SSU2Session.h"
#include "transport/ssu2/SSU2SessionHost.h"

namespace ssu2session {

using Bytes = std::vector<uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;

// An own SSU2 address: host (empty: none), port, MTU (0: not given) and
// caps (RouterInfo::AddressCaps).
std::shared_ptr<i2p::data::RouterInfo::Address> MakeLocalAddress(const std::string& host, int port, int mtu = 0,
                                                                 uint8_t caps = 0);

struct PeerOptions {
  std::string host = "45.41.0.1";  // empty: an address without host, not published
  int port = 12345;
  bool v6 = false;                 // family of an address without host
  int mtu = 0;                     // 0: not given
  std::string caps = "BC";         // address caps: peer testing, introducer
  std::string version = "0.9.64";
  std::string routerCaps = "XR";
};
// A signed record with one SSU2 address; keys null: fresh random keys.
std::shared_ptr<const i2p::data::RouterInfo> MakePeer(const PeerOptions& options,
                                                      const i2p::data::PrivateKeys* keys = nullptr);
// Random Ed25519 router keys, as routers use.
i2p::data::PrivateKeys NewRouterKeys();

// The record of a router with one SSU2 address of its own keys: published
// at host and port when host is given, else an address of the family alone.
struct SSU2RecordOptions {
  std::string host;                // empty: not published
  int port = 0;
  bool v6 = false;                 // family of an address without host
  const uint8_t* staticKey = nullptr;  // 32 bytes: s
  const uint8_t* introKey = nullptr;   // 32 bytes: i
  int version = 2;                 // pq when above 2
  int mtu = 0;                     // published when between 1 and 1499
  std::string routerVersion = "0.9.64";
  std::string routerCaps = "XR";
  std::string netId = "2";
  int extraProperties = 0;         // random properties that make the record bigger
  uint64_t published = 0;          // milliseconds; 0: now
};
Bytes MakeSSU2Record(const i2p::data::PrivateKeys& keys, const SSU2RecordOptions& options);

class TestHost : public i2p::transport::SSU2SessionHostWithAEAD {
 public:
  using SSU2Session = i2p::transport::SSU2Session;

  explicit TestHost(uint32_t seed = 1);

  // The loop: the caller is the "SSU2" thread.
  size_t Poll();
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline);

  boost::asio::io_context& GetService() override { return service; }
  std::mt19937& GetRng() override { return rng; }
  int GetVersion() const override { return version; }
  const uint8_t* GetIntroKey() const override { return introKey; }
  i2p::crypto::X25519Keys& GetStaticKeys() override { return staticKeys; }
  const i2p::data::PrivateKeys& GetPrivateKeys() const override { return keys; }
  const i2p::data::IdentHash& GetIdentHash() const override { return keys.GetPublic()->GetIdentHash(); }
  int GetNetID() const override { return netID; }
  std::shared_ptr<const i2p::data::RouterInfo::Address> GetLocalAddress(bool v4) const override {
    return v4 ? localV4 : localV6;
  }
  std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const override;
  bool AcceptsTunnels() const override { return acceptsTunnels; }
  bool IsFirewalled(bool v4) const override { return v4 ? firewalledV4 : firewalledV6; }
  // The pairs of ephemerals first, in order; then fresh ones.
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() override;
  uint16_t GetPort(bool v4) const override { return v4 ? portV4 : portV6; }
  int GetRouterError(bool v4) const override { return v4 ? errorV4 : errorV6; }
  void SetRouterError(bool v4, int error) override { (v4 ? errorV4 : errorV6) = error; }
  bool IsTesting(bool v4) const override { return v4 ? testingV4 : testingV6; }
  void UpdateAddress(const boost::asio::ip::address& host) override { updatedAddresses.push_back(host); }
  bool IsMaxNumIntroducers(bool v4) const override { return v4 ? maxIntroducersV4 : maxIntroducersV6; }
  bool IsSyncClockFromPeers() const override { return syncClockFromPeers; }
  void AdjustTimeOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident) override {
    clockSamples.push_back({offset, std::move(ident)});
  }

  void Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
            const Endpoint& to) override;
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
            const uint8_t* payload, size_t payloadLen, const Endpoint& to) override;

  bool AddSession(std::shared_ptr<SSU2Session> session) override;
  void AddSessionByRouterHash(std::shared_ptr<SSU2Session> session) override;
  void RemoveSession(uint64_t connID) override;
  std::shared_ptr<SSU2Session> FindSession(const i2p::data::IdentHash& ident) override;
  bool AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) override;
  bool AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) override;
  void RemoveRelay(uint32_t tag) override { relays.erase(tag); }
  void AddConnectedRecently(const Endpoint& ep, uint64_t ts) override { connectedRecently[ep] = ts; }

  uint64_t FindOutgoingToken(const Endpoint& ep) override;
  void UpdateOutgoingToken(const Endpoint& ep, uint64_t token, uint32_t exp) override;
  uint64_t GetIncomingToken(const Endpoint& ep) override;
  std::pair<uint64_t, uint32_t> NewIncomingToken(const Endpoint& ep) override;

  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) override;
  void SetRouterUnreachable(const i2p::data::IdentHash& ident) override { unreachable.push_back(ident); }
  void AddBan(const boost::asio::ip::address& address) override { bans.push_back(address); }
  void MarkRouterDuplicated(const i2p::data::IdentHash& ident) override { duplicated.push_back(ident); }
  void SetLastEndpoint(const std::shared_ptr<const i2p::data::RouterInfo>& router, const Endpoint& ep) override {
    if (router) lastEndpoints[router->GetIdentHash()] = ep;
  }
  bool IsInReservedRange(const boost::asio::ip::address& address) const override;

  void PeerConnected(std::shared_ptr<SSU2Session> session) override;
  void PeerDisconnected(std::shared_ptr<SSU2Session> session) override;
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) override {
    updatedPeers.push_back(std::move(router));
  }

  // Settings
  boost::asio::io_context service;
  std::mt19937 rng;
  int version = 2;
  uint8_t introKey[32];
  i2p::crypto::X25519Keys staticKeys;
  i2p::data::PrivateKeys keys;
  int netID = 2;
  Bytes record;  // what CopyRouterInfoBuffer gives; empty: a record without addresses
  bool returnsUnstored = false;  // AddRouterInfo hands back a new record it does not keep
  std::vector<std::shared_ptr<i2p::crypto::X25519Keys> > ephemerals;
  std::shared_ptr<i2p::data::RouterInfo::Address> localV4, localV6;
  bool acceptsTunnels = true;
  bool firewalledV4 = false, firewalledV6 = false;
  std::vector<boost::asio::ip::address> reserved;  // addresses IsInReservedRange names
  uint16_t portV4 = 12000, portV6 = 12000;
  int errorV4 = 0, errorV6 = 0;
  bool testingV4 = false, testingV6 = false;
  bool maxIntroducersV4 = false, maxIntroducersV6 = false;
  bool syncClockFromPeers = true;

  // What the sessions did, in order of events ("connected", "disconnected").
  struct Datagram {
    Bytes bytes;
    Endpoint to;
  };
  std::vector<Datagram> sent;
  std::map<Endpoint, uint64_t> sentAt;  // seconds of the last datagram sent there
  std::vector<std::string> events;
  std::map<uint64_t, std::shared_ptr<SSU2Session> > sessions;
  std::map<i2p::data::IdentHash, std::weak_ptr<SSU2Session> > sessionsByRouter;
  std::map<Endpoint, std::shared_ptr<SSU2Session> > pending;
  std::map<uint32_t, std::weak_ptr<SSU2Session> > relays;
  std::map<Endpoint, uint64_t> connectedRecently;
  std::map<Endpoint, std::pair<uint64_t, uint32_t> > outgoingTokens, incomingTokens;
  std::map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo> > routers;
  std::vector<i2p::data::IdentHash> unreachable;
  std::vector<boost::asio::ip::address> bans;
  std::vector<i2p::data::IdentHash> duplicated;
  std::map<i2p::data::IdentHash, Endpoint> lastEndpoints;
  std::vector<boost::asio::ip::address> updatedAddresses;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > updatedPeers;
  struct ClockSample {
    int64_t offset;
    std::shared_ptr<const i2p::data::IdentityEx> ident;
  };
  std::vector<ClockSample> clockSamples;
  int connected = 0, disconnected = 0;
};

}  // namespace ssu2session

#endif
