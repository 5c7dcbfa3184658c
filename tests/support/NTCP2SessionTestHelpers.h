#ifndef TESTS_SUPPORT_NTCP2_SESSION_TEST_HELPERS_H
#define TESTS_SUPPORT_NTCP2_SESSION_TEST_HELPERS_H

// A host for NTCP2 sessions with its own "NTCP2" and "NTCP2e" loops, session
// tables that only record, a loopback listener that starts Bob sessions, and
// signed router records with an NTCP2 address for the routers of a test.
// Free of GoogleTest, so that benchmarks can run real sessions with it too.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/RunnableService.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "transport/NTCP2Establisher.h"
#include "transport/NTCP2Session.h"
#include "transport/NTCP2SessionHost.h"

namespace ntcp2session {

using Bytes = std::vector<uint8_t>;

struct RecordOptions {
  std::string host = "127.0.0.1";
  int port = 0;           // 0: the address is not published (caps "4" or "6")
  int pq = 0;             // "pq" option of the address, 0: none
  int64_t ageMs = 0;      // how long before now the record was signed
  std::string version = "0.9.64";
  std::string caps = "XR";
};

// Keys, NTCP2 static pair and IV of one router of a test.
struct TestRouter {
  const i2p::data::PrivateKeys* keys;
  std::shared_ptr<i2p::crypto::X25519Keys> staticKeys;
  std::array<uint8_t, 16> iv{};
  i2p::data::IdentHash hash;
};
TestRouter MakeTestRouter(bool first, uint8_t seed);
// A signed record of the router with one NTCP2 address.
Bytes MakeRecord(const TestRouter& router, const RecordOptions& options);
// The same with the static key of the address given.
Bytes MakeRecord(const TestRouter& router, const RecordOptions& options, const uint8_t* staticKey);
std::shared_ptr<i2p::transport::NTCP2LocalRouter> MakeLocal(const TestRouter& router, Bytes record);

// Lets tests see the keys the data phase runs with.
class ProbedSession : public i2p::transport::NTCP2Session {
 public:
  using NTCP2Session::NTCP2Session;
  using NTCP2Session::GetDataPhaseKeys;
};

class TestHost : public i2p::transport::NTCP2SessionHostWithAEAD {
 public:
  TestHost(std::shared_ptr<const i2p::transport::NTCP2LocalRouter> local, int version, uint32_t seed = 1);
  ~TestHost() override;

  // Loopback listener, bound at once; once Serve has given the local router
  // (whose record may name the port), every accepted socket becomes a Bob
  // session.
  uint16_t Listen(bool v6 = false);
  void Serve(std::shared_ptr<const i2p::transport::NTCP2LocalRouter> local);
  // Alice to the given record's NTCP2 address (or to endpoint when set).
  std::shared_ptr<ProbedSession> Connect(std::shared_ptr<const i2p::data::RouterInfo> bob,
                                         const boost::asio::ip::tcp::endpoint* endpoint = nullptr);
  // Ends every session and the loops.
  void Stop();

  // Waits, with a deadline, until pred holds (pred runs under the mutex).
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5));

  boost::asio::io_context& GetService() override { return m_Service.GetIOService(); }
  boost::asio::io_context& GetEstablisherService() override { return m_Establisher.GetIOService(); }
  std::mt19937& GetRng() override { return m_Rng; }
  std::mt19937& GetEstablisherRng() override { return m_EstablisherRng; }
  int GetVersion() const override { return m_Version; }
  std::shared_ptr<const i2p::transport::NTCP2LocalRouter> GetLocalRouter() const override { return m_Local; }
  bool AddNTCP2Session(std::shared_ptr<i2p::transport::NTCP2Session> session, bool incoming) override;
  void RemoveNTCP2Session(std::shared_ptr<i2p::transport::NTCP2Session> session) override;
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  void SetRouterUnreachable(const i2p::data::IdentHash& ident) override;
  bool IsRouterDuplicated(const i2p::data::RouterInfo& held) override;
  void MarkRouterDuplicated(const i2p::data::IdentHash& ident) override;
  void AddBan(const boost::asio::ip::address& address) override;
  void PeerConnected(std::shared_ptr<i2p::transport::NTCP2Session> session) override;
  void PeerDisconnected(std::shared_ptr<i2p::transport::NTCP2Session> session) override;

  // What the session reported, guarded by mutex.
  std::mutex mutex;
  std::vector<std::shared_ptr<i2p::transport::NTCP2Session> > connected, registered, accepted;
  int disconnected = 0, removed = 0;
  std::vector<boost::asio::ip::address> bans;
  std::vector<i2p::data::IdentHash> duplicated, unreachable;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > stored;
  // Settings, before the handshake starts.
  bool acceptSessions = true;
  bool routerDuplicated = false;
  std::shared_ptr<const i2p::data::RouterInfo> heldRecord;  // returned in place of the received one

 private:
  void Accept();

  std::shared_ptr<const i2p::transport::NTCP2LocalRouter> m_Local;
  int m_Version;
  std::mt19937 m_Rng, m_EstablisherRng;
  i2p::util::RunnableServiceWithWork m_Service{"NTCP2"}, m_Establisher{"NTCP2e"};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;
  std::condition_variable m_Changed;
  std::vector<std::shared_ptr<i2p::transport::NTCP2Session> > m_All;
  bool m_Stopped = false;
};

}  // namespace ntcp2session

#endif
