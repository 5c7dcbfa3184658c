#ifndef DESTINATION_STREAM_H
#define DESTINATION_STREAM_H

// One streaming connection between a local client destination and a remote
// destination. Every operation runs on the owning destination's I/O
// service; entry points for other threads post there, and every posted
// handler and timer wait holds the stream through a shared reference.
//
// Stream.cpp holds the receive path, authentication, transmission and
// closing; StreamFlow.cpp the packetising, acknowledgements sent and
// received, and retransmission; StreamWindow.cpp the window, pacing and
// round-trip estimates; StreamRoute.cpp the choice of lease and tunnel.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/Identity.h"
#include "destination/StreamRoute.h"
#include "destination/StreamWindow.h"
#include "destination/StreamingPacket.h"

namespace i2p {
namespace crypto {
class Verifier;
}
namespace data {
class LeaseSet;
struct Lease;
}  // namespace data
namespace garlic {
class GarlicRoutingSession;
}
namespace tunnel {
class OutboundTunnel;
}

namespace stream {

class StreamingDestination;

enum StreamStatus : int32_t {
  eStreamStatusNew = 0,
  eStreamStatusOpen,
  eStreamStatusReset,
  eStreamStatusClosing,
  eStreamStatusClosed,
  eStreamStatusTerminated
};

constexpr int SYN_TIMEOUT = 200;        // ms
constexpr int MAX_RECEIVE_TIMEOUT = 90;  // seconds per wait
constexpr int MAX_NUM_RESEND_ATTEMPTS = 10;
// An open stream with nothing of its own in flight that has heard nothing
// from its remote through a whole interval (30 to 60 s of silence) asks for
// an acknowledgement. Within a live transfer a remote is never silent that
// long: acknowledgements follow data within a round trip and resends come
// at most 9 s apart. Asking before 90 s keeps the ratchet session of an
// idle but live connection from being dropped as inactive, and a remote
// that died without a word ends the stream within minutes, not when the
// local side gives up.
constexpr int INACTIVITY_CHECK_INTERVAL = 30;  // seconds

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // Outgoing.
  Stream(boost::asio::io_context& service, std::shared_ptr<StreamingDestination> local,
         std::shared_ptr<const data::LeaseSet> remote, uint16_t port = 0);
  // Incoming.
  Stream(boost::asio::io_context& service, std::shared_ptr<StreamingDestination> local);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t GetSendStreamID() const { return m_SendStreamID; }
  uint32_t GetRecvStreamID() const { return m_RecvStreamID; }
  std::shared_ptr<const data::LeaseSet> GetRemoteLeaseSet() const { return m_RemoteLeaseSet; }
  std::shared_ptr<const data::IdentityEx> GetRemoteIdentity() const { return m_RemoteIdentity; }
  bool IsOpen() const { return m_Status == eStreamStatusOpen; }
  bool IsEstablished() const { return m_SendStreamID != 0; }
  bool IsIncoming() const { return m_IsIncoming; }
  StreamStatus GetStatus() const { return m_Status; }
  StreamingDestination& GetLocalDestination() { return *m_LocalDestination; }
  boost::asio::io_context& GetService() { return m_Service; }

  void HandleNextPacket(Packet* packet);
  void HandlePing(Packet* packet);
  size_t Send(const uint8_t* buf, size_t len);
  void AsyncSend(const uint8_t* buf, size_t len, SendHandler handler);
  void Send(std::shared_ptr<SendBuffer> buffer);
  void SendPing();

  using ReceiveHandler = std::function<void(const boost::system::error_code&, size_t)>;
  void AsyncReceive(boost::asio::mutable_buffer buffer, ReceiveHandler handler, int timeout = 0);
  size_t ReadSome(uint8_t* buf, size_t len) { return ConcatenatePackets(buf, len); }
  size_t Receive(uint8_t* buf, size_t len, int timeout);

  void AsyncClose();
  void Close();
  void Terminate(bool deleteFromDestination = true);
  void ResetRoutingPath();

  size_t GetNumSentBytes() const { return m_NumSentBytes; }
  size_t GetNumReceivedBytes() const { return m_NumReceivedBytes; }
  size_t GetSendQueueSize() const { return m_SentPackets.size(); }
  size_t GetReceiveQueueSize() const { return m_ReceiveQueue.size(); }
  size_t GetSendBufferSize() const { return m_SendBuffer.GetSize(); }
  int GetRTT() const { return static_cast<int>(m_RTT); }
  int GetWindowSize() const { return static_cast<int>(m_WindowSize); }
  // The tunnel its packets leave by now, empty before the first send; read on the stream's thread.
  std::shared_ptr<tunnel::OutboundTunnel> GetOutboundTunnel() const { return m_CurrentOutboundTunnel; }

  // Flow-control state, read by tests of the worked numbers.
  struct FlowState {
    double rtt, minRtt, slowRtt, fastRtt, jitter;
    float windowSize, dropWindowSize, lastDropWindowSize, maxWindowSize;
    int rto, numResendAttempts;
    size_t mtu;
    bool isChoked, isWindowDropped, isAckScheduled;
  };
  FlowState GetFlowState() const;

 private:
  friend class StreamTestAccess;

  void Init();
  void CleanUp();
  // Receive path and transmission (Stream.cpp).
  void DispatchPacket(Packet* packet);
  void ProcessPacket(Packet* packet);
  void TakeCachedLeaseSet();
  bool NeedsLeaseSetToVerify(const Packet* packet);
  void HoldForLeaseSet(Packet* packet);
  void VerifyHeldPacket(std::shared_ptr<const data::LeaseSet> leaseSet);
  void SavePacket(Packet* packet);
  void HandleAheadPacket(Packet* packet);
  int CountSavedGaps(uint32_t seqn) const;
  bool ProcessOptions(uint16_t flags, Packet* packet);
  bool ProcessFromOption(const uint8_t*& optionData, const uint8_t* optionEnd, Packet* packet, bool& verified);
  bool CheckSessionKey(Packet* packet, bool& verified);
  bool ProcessOfflineOption(const uint8_t*& optionData, const uint8_t* optionEnd, bool verified);
  bool ProcessSignatureOption(const uint8_t*& optionData, const uint8_t* optionEnd, Packet* packet, bool verified);
  size_t ConcatenatePackets(uint8_t* buf, size_t len);
  void HandleReceiveTimer(const boost::system::error_code& ecode, boost::asio::mutable_buffer buffer,
                          ReceiveHandler handler, int remainingTimeout);
  int AckTimeout() const;
  void ScheduleAckNow();
  void SendPackets(const std::vector<Packet*>& packets);
  bool SendPacket(Packet* packet);
  void SendClose();
  size_t WriteSignedOptions(Packet& p, size_t size, uint16_t& flags, bool withFrom, bool withMtu);
  void SignPacket(Packet& p, uint8_t* signature);
  bool IsRatchetSession() const;

  // Route: lease and tunnel (StreamRoute.cpp).
  void UpdateCurrentRemoteLease(bool expired = false);
  void RequestRemoteLeaseSet(bool withCompletion);
  void LookUpRemoteLeaseSet(std::function<void(std::shared_ptr<data::LeaseSet>)> complete);
  void ForgetRemoteLeaseSet();
  void CancelRemoteLeaseChange();
  bool PrepareRoute(std::shared_ptr<const data::Lease>& previousLease);
  void SendUpdatedLeaseSet();
  void SelectOutboundTunnel();
  void RestartPath();

  // Flow: packetising, acknowledgements, retransmission (StreamFlow.cpp).
  void SendBuffer();
  Packet* BuildDataPacket(bool isFirst, bool hadReceived);
  void ProcessAck(Packet* packet);
  void ScheduleResend();
  void HandleResendTimer(const boost::system::error_code& ecode);
  void ResendPacket(bool byTimer);
  void ResetAndClose();
  void SetReset();
  void ScheduleAck(int timeout);
  void HandleAckSendTimer(const boost::system::error_code& ecode);
  void SendQuickAck();
  void ScheduleInactivityCheck();
  void HandleInactivityTimer(const boost::system::error_code& ecode);
  void SendKeepAlive();

  // Window and pacing (StreamWindow.cpp).
  void ScheduleSend();
  void HandleSendTimer(const boost::system::error_code& ecode);
  void GrowWindow(uint64_t now);
  void UpdatePacingTime();
  void TakeRttSample(int rttSample, int numAcked);
  void ProcessWindowDrop();
  void ResetWindowSize();
  void ProcessDelayRequest(uint16_t value);

  boost::asio::io_context& m_Service;
  uint32_t m_SendStreamID = 0, m_RecvStreamID = 0, m_SequenceNumber = 0;
  uint32_t m_DropWindowDelaySequenceNumber = INITIAL_WINDOW_SIZE;
  int32_t m_LastReceivedSequenceNumber = -1;
  int32_t m_PreviousReceivedSequenceNumber = -1;
  int32_t m_LastConfirmedReceivedSequenceNumber = 0;
  StreamStatus m_Status = eStreamStatusNew;
  bool m_IsIncoming = false;
  bool m_WasReset = false;  // a reader learns of a reset after Terminate
  bool m_IsAckSendScheduled = false;
  bool m_IsNAcked = false;
  bool m_IsWindowChanged = false;
  bool m_IsResendNeeded = false;
  bool m_IsFirstRttSample = false;
  bool m_IsSendTime = true;
  bool m_IsInitialPhase = true;
  bool m_IsOutOfWindowDrop = false;
  bool m_IsQueueFullDrop = false;
  bool m_IsClientChoked = false;
  bool m_IsRemoteDropped = false;
  bool m_IsTimeOutResend = false;
  bool m_IsImmediateAckRequested = false;
  bool m_IsRemoteLeaseChangeInProgress = false;
  bool m_IsBufferEmpty = false;
  bool m_IsJavaClient = false;
  bool m_DontSign = false;
  bool m_IsRemoteHeard = false;  // a packet came since the last inactivity check
  std::shared_ptr<StreamingDestination> m_LocalDestination;
  std::shared_ptr<const data::IdentityEx> m_RemoteIdentity;
  std::shared_ptr<const crypto::Verifier> m_TransientVerifier;
  std::shared_ptr<const data::LeaseSet> m_RemoteLeaseSet;
  // Whether the last remote lease set the stream let go of was published
  // encrypted: it is looked up again by its blinded key.
  bool m_IsRemotePublishedEncrypted = false;
  std::shared_ptr<garlic::GarlicRoutingSession> m_RoutingSession;
  std::shared_ptr<const data::Lease> m_CurrentRemoteLease, m_NextRemoteLease;
  std::shared_ptr<tunnel::OutboundTunnel> m_CurrentOutboundTunnel;
  std::deque<Packet*> m_ReceiveQueue;
  std::set<Packet*, PacketCmp> m_SavedPackets;
  std::list<Packet*> m_SentPackets;
  std::list<Packet*> m_NACKedPackets;
  // A close or reset that came over a ratchet session while no lease set
  // was known to check the session's key against; the lookup decides.
  Packet* m_PacketAwaitingLeaseSet = nullptr;
  boost::asio::steady_timer m_ReceiveTimer, m_SendTimer, m_ResendTimer, m_AckSendTimer, m_InactivityTimer;
  size_t m_NumSentBytes = 0, m_NumReceivedBytes = 0;
  uint16_t m_Port = 0;
  SendBufferQueue m_SendBuffer;
  double m_RTT = INITIAL_RTT, m_MinRTT = INITIAL_RTT, m_SlowRTT = INITIAL_RTT, m_FastRTT = INITIAL_RTT;
  float m_WindowSize = INITIAL_WINDOW_SIZE, m_MaxWindowSize = MAX_WINDOW_SIZE;
  float m_LastWindowDropSize = 0, m_WindowDropTargetSize = 0;
  int m_WindowIncCounter = 0;
  int m_RTO = INITIAL_RTO, m_AckDelay = 200, m_PrevRTTSample = static_cast<int>(INITIAL_RTT);
  double m_Jitter = 0;
  uint64_t m_MinPacingTime = 0, m_PacingTime = INITIAL_PACING_TIME, m_PacingTimeRem = 0;
  uint64_t m_LastSendTime = 0, m_LastACKRecieveTime = 0, m_ACKRecieveInterval = 0, m_RemoteLeaseChangeTime = 0,
           m_LastWindowIncTime = 0, m_LastACKRequestTime = 0, m_LastACKSendTime = 0;
  uint64_t m_PacketACKInterval = 1, m_PacketACKIntervalRem = 0;
  int m_MaxNumResendAttempts = MAX_NUM_RESEND_ATTEMPTS, m_NumResendAttempts = 0, m_NumPacketsToSend = 0;
  uint64_t m_JitterAccum = 0;
  int m_JitterDiv = 1;
  size_t m_MTU = STREAMING_MTU;
};

}  // namespace stream
}  // namespace i2p

#endif
