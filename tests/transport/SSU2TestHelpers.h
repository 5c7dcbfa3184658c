#ifndef TESTS_TRANSPORT_SSU2_TEST_HELPERS_H
#define TESTS_TRANSPORT_SSU2_TEST_HELPERS_H

// Doubles for the SSU2 tests: a session that records what the server and its
// own blocks make it do, and a server with its internals in reach whose new
// incoming sessions are such sessions. Datagrams for the server are built
// with its own intro key.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/ssu2/SSU2.h"
#include "transport/ssu2/SSU2Session.h"

namespace ssu2test {

using Bytes = std::vector<uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;
using i2p::transport::SSU2Session;

// The order in which sessions were called, shared by the sessions of a test.
struct CallLog {
  std::vector<std::string> calls;
  void Add(const std::string& call) { calls.push_back(call); }
};

class TestSession : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;

  uint32_t SendData(const uint8_t* buf, size_t len, uint8_t flags) override;
  void FlushData() override;
  void ProcessData(uint8_t* buf, size_t len, const Endpoint& sender) override;
  bool ProcessSessionConfirmed(uint8_t* buf, size_t len) override;
  bool ProcessSessionCreated(uint8_t* buf, size_t len) override;
  bool ProcessRetry(uint8_t* buf, size_t len) override;
  bool IsAnswerToHandshake(const uint8_t*, size_t) const override { return answersHandshake; }
  bool ProcessHolePunch(uint8_t* buf, size_t len) override;
  bool ProcessPeerTest(uint8_t* buf, size_t len) override;
  bool ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) override;
  size_t Resend(uint64_t now) override;
  void CleanUp(uint64_t now) override;
  void Done() override;
  void SendTokenRequest() override {}  // the attempt waits for its connect timer

  // The reason byte of the Termination block in the last data payload sent;
  // -1 when none was sent.
  int LastTerminationReason() const;
  // Packets outstanding beyond the window, so that queued messages wait.
  void FillWindow();

  std::string name;
  std::shared_ptr<CallLog> log;  // may outlive the test body with the server
  std::vector<Bytes> dataSent;
  size_t resendResult = 0;
  bool acceptSessionConfirmed = true, acceptSessionCreated = false;
  bool answersHandshake = true;  // what a pending session makes of any datagram from its peer
  int flushes = 0, dataPackets = 0, resends = 0, cleanUps = 0, firstMessages = 0;
  std::atomic<int> doneCalls{0};

 private:
  void Note(const std::string& what);
};

// Records the receive path's batches and counters; sessions it creates for
// unknown peers are TestSessions.
class TestServer : public i2p::transport::SSU2Server {
 public:
  using SSU2Server::GetReceivedPacketsQueueSize;
  using SSU2Server::HandleCleanupTimer;
  using SSU2Server::HandleReceivedPacketsQueue;
  using SSU2Server::HandleResendTimer;
  using SSU2Server::HandleTerminationTimer;
  using SSU2Server::InsertToReceivedPacketsQueue;
  using SSU2Server::NewPacket;
  using SSU2Server::OpenSocket;
  using SSU2Server::ProcessNextPacket;
  using SSU2Server::Receive;
  using SSU2Server::m_ConnectedRecently;
  using SSU2Server::m_ConnectedRecentlyMutex;
  using SSU2Server::m_PendingOutgoingSessions;
  using SSU2Server::m_IncomingTokens;
  using SSU2Server::m_OutgoingTokens;
  using SSU2Server::m_PacketsPool;
  using SSU2Server::m_PeerTests;
  using SSU2Server::m_ReceiveService;
  using SSU2Server::m_Relays;
  using SSU2Server::m_RequestedPeerTests;
  using SSU2Server::m_SentRecently;
  using SSU2Server::m_ResendTimer;
  using SSU2Server::m_Sessions;
  using SSU2Server::m_SessionsByRouterHash;
  using SSU2Server::m_SocketV4;
  using SSU2Server::m_SocketV6;

  ~TestServer() override;

  std::shared_ptr<SSU2Session> CreateIncomingSession() override;
  void InsertToReceivedPacketsQueue(Packet* packet) override;
  void InsertToReceivedPacketsQueue(Packets& packets) override;
  void UpdateReceivedBytes(uint64_t numBytes) override { receivedBytes += numBytes; }
  void PeerConnected(std::shared_ptr<SSU2Session>) override { connected++; }
  void PeerDisconnected(std::shared_ptr<SSU2Session>) override { disconnected++; }

  // Runs what is posted to "SSU2" while the server is not started.
  size_t Poll();
  std::vector<size_t> Batches();
  // A datagram of len bytes whose first word names connID under our intro key.
  Bytes DatagramFor(uint64_t connID, size_t len = 64, uint8_t fill = 0xA5) const;
  // A session filed by connection ID in state, for router ident (none: no identity).
  std::shared_ptr<TestSession> AddTestSession(uint64_t connID, i2p::transport::SSU2SessionState state,
                                              std::shared_ptr<const i2p::data::IdentityEx> ident = nullptr);

  std::atomic<uint64_t> receivedBytes{0};
  std::atomic<int> incoming{0}, connected{0}, disconnected{0};
  std::shared_ptr<TestSession> lastIncoming;

 private:
  std::mutex m_Mutex;
  std::vector<size_t> m_Batches;
};

}  // namespace ssu2test

#endif
