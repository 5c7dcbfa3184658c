#ifndef TESTS_TRANSPORT_SSU2_MEMORY_PAIR_H
#define TESTS_TRANSPORT_SSU2_MEMORY_PAIR_H

// Our Alice and our Bob on two test hosts, the datagrams carried between
// them by hand: each side dispatches what arrives as the server would (Bob:
// by connection ID, else a new incoming session; Alice: her pending attempt
// by state), so that a test can hold, drop, repeat or forge any datagram.

#include <memory>
#include <vector>

#include "support/SSU2SessionTestHelpers.h"

namespace ssu2pair {

using Bytes = std::vector<uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;

// A session with its insides in reach.
class ProbeSession : public i2p::transport::SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  using SSU2Session::CreateAckBlock;
  using SSU2Session::HandleAck;
  using SSU2Session::HandleAckRange;
  using SSU2Session::HandleDateTime;
  using SSU2Session::InitNoiseState;
  using SSU2Session::KDFDataPhase;
  using SSU2Session::SendQuickAck;
  using SSU2Session::UpdateReceivePacketNum;
  using SSU2Session::m_RTO;
  using SSU2Session::m_RTT;
  using SSU2Session::m_SentPackets;
  using SSU2Session::m_EarlierSends;
  using SSU2Session::m_TerminationReason;
  using SSU2Session::m_WindowSize;
  using SSU2Session::CleanUp;
  using SSU2Session::PostI2NPMessages;
  using SSU2Session::SendFragmentedMessage;
  using SSU2Session::SendPathChallenge;
  using SSU2Session::SendQueue;
  using SSU2Session::m_IncompleteMessages;
  using SSU2Session::m_IntermediateQueue;
  using SSU2Session::m_LastResendTime;
  using SSU2Session::m_MaxPayloadSize;
  using SSU2Session::m_MsgLocalSemiExpirationTimeout;
  using SSU2Session::m_PathChallenge;
  using SSU2Session::m_ReceivedI2NPMsgIDs;
  using SSU2Session::m_ReceivedPackets;
  using SSU2Session::m_RelaySessions;
  using SSU2Session::m_SendQueue;

  // Every data packet as it went out, before encryption, unless turned off
  // (a benchmark measures the session, not this copy).
  struct SentPayload {
    uint32_t packetNum;
    uint8_t flags;
    Bytes payload;
  };
  std::vector<SentPayload> payloads;
  bool keepPayloads = true;
  uint32_t SendData(const uint8_t* buf, size_t len, uint8_t flags = 0) override {
    const uint32_t packetNum = SSU2Session::SendData(buf, len, flags);
    if (keepPayloads && len >= 8) payloads.push_back({packetNum, flags, Bytes(buf, buf + len)});
    return packetNum;
  }

  Bytes SendKey() const { return Bytes(m_KeyDataSend, m_KeyDataSend + 64); }
  Bytes ReceiveKey() const { return Bytes(m_KeyDataReceive, m_KeyDataReceive + 64); }
  const uint8_t* ChainingKey() const;  // null without a Noise state
  const uint8_t* HandshakeHash() const;
  void SetChainingKey(const uint8_t* ck);  // makes a Noise state if there is none
  uint32_t GetSendPacketNum() const { return m_SendPacketNum; }
  bool HasSecondFragment() const { return m_SessionConfirmedFragment != nullptr; }
  // For a test that waits between the handshake messages on something slower
  // than the connect timeout (a Python process per request on a loaded
  // machine): it checks what the messages say, not how soon they come.
  void StopConnectTimer() { m_ConnectTimer.cancel(); }
};

struct PairOptions {
  int aliceVersion = 2, bobVersion = 2;
  int aliceMtu = 1500, bobMtu = 1500;
  int aliceExtraProperties = 0;  // a bigger record for Alice
  bool bobPublishesMtu = true;
};

class MemoryPair {
 public:
  explicit MemoryPair(const PairOptions& options = PairOptions());

  // Alice starts; with token she holds one for Bob and skips the TokenRequest.
  void Connect(uint64_t token = 0);
  // Carries everything sent until both sides are quiet; the count carried.
  size_t Run();
  // rounds times: what Alice sent to Bob, then what Bob sent to Alice.
  void Exchange(int rounds);
  // What each side sent, taken out of its host; not delivered.
  std::vector<Bytes> TakeFromAlice();
  std::vector<Bytes> TakeFromBob();
  void DeliverToBob(Bytes datagram);
  void DeliverToAlice(Bytes datagram);

  std::shared_ptr<ProbeSession> Bob() const { return m_Bob; }  // the one Bob filed

  // Run() flushes a session after each datagram it delivers (the default),
  // or, set, once after all it delivers to that side in a round, as the
  // server flushes once it has drained its queue of received datagrams.
  bool flushPerRound = false;

  ssu2session::TestHost alice{11}, bob{12};
  const Endpoint aliceEp, bobEp;
  std::shared_ptr<const i2p::data::RouterInfo> bobRecord;
  std::shared_ptr<ProbeSession> session;  // Alice's
  std::vector<std::shared_ptr<ProbeSession> > bobSessions;  // every one Bob made

 private:
  std::shared_ptr<ProbeSession> m_Bob;
  bool m_Deferring = false;  // inside a round of Run() with flushPerRound
};

}  // namespace ssu2pair

#endif
