#ifndef TESTS_TRANSPORT_TRANSPORT_TEST_HELPERS_H
#define TESTS_TRANSPORT_TRANSPORT_TEST_HELPERS_H

// A transports manager with its internals in reach, a test connector in
// place of the NTCP2 and SSU2 servers, and router records in the network
// database. The own router context runs from a temporary data folder with
// NTCP2 and SSU2 over IPv4 and IPv6.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSession.h"
#include "data/RouterInfo.h"
#include "tools/RecordWriter.h"
#include "transport/Transports.h"

namespace transporttest {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;
using i2p::transport::test::TestSession;

// Connects to nothing; records every attempt and answers as told.
class TestConnector : public i2p::transport::TransportServer {
 public:
  struct Attempt {
    IdentHash ident;
    std::shared_ptr<const RouterInfo::Address> address;
  };
  void Start() override {}
  void Stop() override {}
  int GetVersion() const override { return version; }
  bool Connect(std::shared_ptr<const RouterInfo> router,
               std::shared_ptr<const RouterInfo::Address> address) override;
  bool IsConnectedRecently(const boost::asio::ip::udp::endpoint&, bool) const override {
    return connectedRecently;
  }
  void StartPeerTest(std::shared_ptr<const RouterInfo>, bool) override { peerTests++; }
  bool SetProxy(const std::string& address, uint16_t port) override {
    proxyAddress = address;
    proxyPort = port;
    return acceptProxy;
  }
  std::vector<Attempt> Attempts() const;

  std::atomic<int> version{2};
  std::atomic<bool> connectedRecently{false};
  std::atomic<int> peerTests{0};
  // The proxy handed to SetProxy (on the starting thread), and its answer.
  std::string proxyAddress;
  uint16_t proxyPort = 0;
  bool acceptProxy = true;
  // Whether an attempt at that address starts; all start when unset.
  std::function<bool(const RouterInfo::Address&)> accept;

 private:
  mutable std::mutex m_Mutex;
  std::vector<Attempt> m_Attempts;
};

class TestTransports : public i2p::transport::Transports {
 public:
  // Runs f on the manager's thread and waits for it (5 s at most).
  bool OnThread(std::function<void()> f);
  // Waits until every task posted before has run.
  bool Sync() {
    return OnThread([] {});
  }
  std::shared_ptr<i2p::transport::Peer> FindPeer(const IdentHash& ident) const;
  size_t NumDelayed(const IdentHash& ident);
  std::mutex& PeersMutex() { return m_PeersMutex; }
  PeerTable& Table() { return m_Peers; }

  using Transports::ConnectToPeer;
  using Transports::InitTrafficSamples;
  using Transports::m_BanList;
  using Transports::m_BanMutex;
  using Transports::m_FamilyMutex;
  using Transports::m_TrustedFamilies;
  using Transports::SetPriority;
  using Transports::UpdateBandwidthSample;
  using Transports::CleanupPeers;
};

// Installs a connector per server kind for the life of the object; the
// connectors are owned by the manager once it starts.
class Connectors {
 public:
  Connectors();
  ~Connectors();
  TestConnector* ntcp2 = nullptr;
  TestConnector* ssu2 = nullptr;
};

struct RecordOptions {
  std::string version = "0.9.66";
  std::string caps = "LR";
  std::string ntcp2v4, ntcp2v6, ssu2v4;  // published hosts; empty: none
  bool ssu2v4Unpublished = false;         // an SSU2 IPv4 address without host
  std::string ssu2Caps;                   // address caps letters of the SSU2 address
};
// A signed record, stored in the network database; null when refused.
std::shared_ptr<RouterInfo> AddRecord(const RecordOptions& options);

std::shared_ptr<TestSession> Session(std::shared_ptr<const RouterInfo> router, const std::string& remote,
                                     uint8_t transport = RouterInfo::eNTCP2V4);
// An incoming session whose peer is ident.
std::shared_ptr<TestSession> IncomingSession(const IdentHash& ident, const std::string& remote);

// A small message; with a drop callback that counts into dropped when given.
std::shared_ptr<i2p::I2NPMessage> Message(std::atomic<int>* dropped = nullptr);

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace transporttest

#endif
