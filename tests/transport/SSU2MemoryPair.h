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
  using SSU2Session::SendData;
  using SSU2Session::SendQuickAck;
  using SSU2Session::UpdateReceivePacketNum;
  using SSU2Session::m_RTO;
  using SSU2Session::m_RTT;
  using SSU2Session::m_SentPackets;
  using SSU2Session::m_TerminationReason;
  using SSU2Session::m_WindowSize;

  Bytes SendKey() const { return Bytes(m_KeyDataSend, m_KeyDataSend + 64); }
  Bytes ReceiveKey() const { return Bytes(m_KeyDataReceive, m_KeyDataReceive + 64); }
  const uint8_t* ChainingKey() const;  // null without a Noise state
  const uint8_t* HandshakeHash() const;
  void SetChainingKey(const uint8_t* ck);  // makes a Noise state if there is none
  uint32_t GetSendPacketNum() const { return m_SendPacketNum; }
  bool HasSecondFragment() const { return m_SessionConfirmedFragment != nullptr; }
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

  ssu2session::TestHost alice{11}, bob{12};
  const Endpoint aliceEp, bobEp;
  std::shared_ptr<const i2p::data::RouterInfo> bobRecord;
  std::shared_ptr<ProbeSession> session;  // Alice's
  std::vector<std::shared_ptr<ProbeSession> > bobSessions;  // every one Bob made

 private:
  std::shared_ptr<ProbeSession> m_Bob;
};

}  // namespace ssu2pair

#endif
