#ifndef TRANSPORT_SSU2_SSU2_SESSION_H
#define TRANSPORT_SSU2_SSU2_SESSION_H

// One SSU2 connection to another router, and the base of the sessions that
// live outside a connection (peer test, hole punch). The session reaches its
// server only through SSU2SessionHost; all of its work runs on the host's
// "SSU2" loop, and other threads only read its atomic state or hand it
// messages through the intermediate queue.
//
// The code is split by concern: SSU2Session.cpp (construction, connecting,
// the connect timer, payload size, establishment and termination),
// SSU2SessionBlocks.cpp (walking a decrypted payload and the small blocks),
// SSU2SessionTokens.cpp (the first incoming datagram, token request and
// retry), SSU2SessionHandshake.cpp (SessionRequest and SessionCreated),
// SSU2SessionConfirmed.cpp (SessionConfirmed, the record checks and the
// data-phase keys), SSU2SessionInfo.cpp (DateTime, Address and RouterInfo
// blocks), SSU2SessionSend.cpp (the queues, packing messages into packets,
// resending, quick acks and the other single packets), SSU2SessionData.cpp
// (receiving data packets, acknowledgements and the session's clean-up),
// SSU2SessionFragments.cpp (messages in fragments; SSU2Reassembly puts
// them together), SSU2SessionPath.cpp (validating a new peer address) and
// SSU2SessionRelay.cpp (relay, hole punch and peer test).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/RouterInfo.h"
#include "i2np/I2NPDispatch.h"
#include "transport/IntermediateQueue.h"
#include "transport/TransportSession.h"
#include "transport/ssu2/SSU2Acks.h"
#include "transport/ssu2/SSU2DataRecords.h"
#include "transport/ssu2/SSU2Header.h"
#include "transport/ssu2/SSU2Reassembly.h"
#include "transport/ssu2/SSU2SessionHost.h"

namespace i2p {
namespace crypto {
struct NoiseSymmetricState;
class MLKEMKeys;
class X25519Keys;
}  // namespace crypto
namespace transport {

// Handshake messages: the first three carry this much after their header
// (the encrypted ephemeral or static key); versions spoken.
constexpr size_t SSU2_HANDSHAKE_RESERVED = 48;
constexpr uint8_t SSU2_MIN_VERSION = 2, SSU2_MAX_VERSION = 4;
constexpr int SSU2_CONNECT_TIMEOUT = 5;                   // seconds
constexpr int SSU2_TERMINATION_TIMEOUT = 165;             // seconds, once established
constexpr int SSU2_CONNECTING_TERMINATION_TIMEOUT = 5;    // seconds, from construction
constexpr int SSU2_PEER_TEST_TERMINATION_TIMEOUT = 60;    // seconds
constexpr int SSU2_HOLE_PUNCH_TERMINATION_TIMEOUT = 10;   // seconds
constexpr size_t SSU2_DEFAULT_MAX_PAYLOAD_SIZE = 1420;
constexpr int SSU2_HANDSHAKE_RESEND_INTERVAL = 1000;      // ms
constexpr uint64_t SSU2_ROUTERINFO_RESEND_INTERVAL = 1200000;  // ms, plus up to as much again and a half
constexpr uint64_t SSU2_ROUTERINFO_RESEND_VARIANCE = 1800000;  // ms
constexpr size_t SSU2_MIN_WINDOW_SIZE = 16;
constexpr size_t SSU2_MAX_WINDOW_SIZE = 256;
constexpr uint64_t SSU2_INITIAL_RTO = 540;               // ms
constexpr uint32_t SSU2_MAX_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT = 2000000;  // microseconds
constexpr uint32_t SSU2_MIN_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT = 200000;   // microseconds
constexpr uint64_t SSU2_MIN_RTO = 100;   // ms
constexpr uint64_t SSU2_MAX_RTO = 2500;  // ms
constexpr size_t SSU2_MIN_PAYLOAD_SIZE_FOR_VERSION_4 = 1258;
constexpr int SSU2_MAX_NUM_RESENDS = 5;                     // a packet due for more ends the session
static_assert(SSU2_MAX_NUM_RESENDS + 1 <= SSU2_MAX_EARLIER_SENDS);
// An acknowledgement of a send this old no longer counts: a peer of ours
// takes a gap in the numbers it received as received once it has waited a
// clean-up tick (23 s or more) for it, and that says nothing of the packet.
constexpr uint64_t SSU2_EARLIER_SEND_ACK_TIMEOUT = 10000;  // ms
constexpr uint64_t SSU2_SEND_QUEUE_EXPIRATION_TIMEOUT = 4000000;  // microseconds a message may wait
constexpr uint8_t SSU2_FLAG_IMMEDIATE_ACK_REQUESTED = 0x01;  // header flag of a data packet
constexpr size_t SSU2_KEEP_ALIVE_MIN_PADDING = 8, SSU2_KEEP_ALIVE_MAX_PADDING = 20;
constexpr size_t SSU2_MIN_PADDING_ROOM = 16;  // less room left in a data packet gets no Padding block
constexpr size_t SSU2_PATH_CHALLENGE_MTU = 1280;                 // until the new path is validated

enum SSU2SessionState : uint8_t {
  eSSU2SessionStateUnknown = 0,
  eSSU2SessionStateTokenReceived = 1,
  eSSU2SessionStateSessionRequestSent = 2,
  eSSU2SessionStateSessionRequestReceived = 3,
  eSSU2SessionStateSessionCreatedSent = 4,
  eSSU2SessionStateSessionCreatedReceived = 5,
  eSSU2SessionStateSessionConfirmedSent = 6,
  eSSU2SessionStateEstablished = 7,
  eSSU2SessionStateClosing = 8,
  eSSU2SessionStateClosingConfirmed = 9,
  eSSU2SessionStateTerminated = 10,
  // 11 is not used
  eSSU2SessionStateIntroduced = 12,
  eSSU2SessionStateHolePunch = 13,
  eSSU2SessionStatePeerTest = 14,
  eSSU2SessionStateTokenRequestReceived = 15
};

// The reason byte of a Termination block.
enum SSU2TerminationReason : uint8_t {
  eSSU2TerminationReasonNormalClose = 0,
  eSSU2TerminationReasonTerminationReceived = 1,
  eSSU2TerminationReasonIdleTimeout = 2,
  eSSU2TerminationReasonRouterShutdown = 3,
  eSSU2TerminationReasonClockSkew = 7,
  eSSU2TerminationReasonTooManyResends = 14,
  eSSU2TerminationReasonIncompatibleVersion = 20,
  eSSU2TerminationReasonReplacedByNewSession = 22
};

enum SSU2BlockType : uint8_t {
  eSSU2BlkDateTime = 0,
  eSSU2BlkOptions = 1,
  eSSU2BlkRouterInfo = 2,
  eSSU2BlkI2NPMessage = 3,
  eSSU2BlkFirstFragment = 4,
  eSSU2BlkFollowOnFragment = 5,
  eSSU2BlkTermination = 6,
  eSSU2BlkRelayRequest = 7,
  eSSU2BlkRelayResponse = 8,
  eSSU2BlkRelayIntro = 9,
  eSSU2BlkPeerTest = 10,
  eSSU2BlkReserved11 = 11,
  eSSU2BlkAck = 12,
  eSSU2BlkAddress = 13,
  eSSU2BlkReserved14 = 14,
  eSSU2BlkRelayTagRequest = 15,
  eSSU2BlkRelayTag = 16,
  eSSU2BlkNewToken = 17,
  eSSU2BlkPathChallenge = 18,
  eSSU2BlkPathResponse = 19,
  eSSU2BlkReserved20 = 20,
  eSSU2BlkPadding = 254
};

class SSU2Session : public TransportSession, public std::enable_shared_from_this<SSU2Session> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Header = SSU2Header;
  using HandshakePacket = SSU2HandshakePacket;
  using OnEstablished = std::function<void()>;

  // Outgoing: the peer's record and its SSU2 address; incoming: neither,
  // until the server sets the endpoint and the handshake the rest.
  explicit SSU2Session(SSU2SessionHost& server, std::shared_ptr<const i2p::data::RouterInfo> in_RemoteRouter = nullptr,
                       std::shared_ptr<const i2p::data::RouterInfo::Address> addr = nullptr);
  ~SSU2Session() override;

  // TransportSession
  void Done() override;  // any thread: posts Terminate
  uint32_t GetRelayTag() const override { return m_RelayTag; }
  void SendLocalRouterInfo(bool update) override;
  // Any thread: the messages wait in the intermediate queue for the "SSU2"
  // thread; on a terminated session they are released.
  void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) override;
  bool IsEstablished() const override { return GetState() == eSSU2SessionStateEstablished; }
  uint8_t GetTransportType() const override;
  boost::asio::ip::address GetRemoteAddress() const override { return m_RemoteEndpoint.address(); }

  // The roles that peer-test and hole-punch sessions play differently.
  virtual void Connect();
  // The first datagram of an incoming session, whose connection ID the
  // server unmasked; false when it is not taken.
  virtual bool ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len);
  virtual bool ProcessPeerTest(uint8_t* buf, size_t len);
  virtual void HandleAddress(const uint8_t* buf, size_t len);
  virtual void HandlePeerTest(const uint8_t* buf, size_t len);

  // Handshake readers the server dispatches to by state; false when the
  // datagram is not taken.
  virtual bool ProcessSessionCreated(uint8_t* buf, size_t len);
  virtual bool ProcessSessionConfirmed(uint8_t* buf, size_t len);
  virtual bool ProcessRetry(uint8_t* buf, size_t len);
  // On a pending outgoing session: whether a datagram from the peer's
  // endpoint unmasks, with this session's keys, to the Retry or the
  // SessionCreated it waits for (addressed to this session's connection ID).
  // Anything else from there is not an answer to this attempt: the peer
  // reaching us at the same moment sends its own TokenRequest or
  // SessionRequest, under our intro key.
  virtual bool IsAnswerToHandshake(const uint8_t* buf, size_t len) const;
  virtual bool ProcessHolePunch(uint8_t* buf, size_t len);
  // A datagram of an established (or closing) session, from sender.
  virtual void ProcessData(uint8_t* buf, size_t len, const Endpoint& sender);

  // Driven by the server's timers; now in network milliseconds or seconds.
  virtual size_t Resend(uint64_t now);  // packets resent
  // Resend(now) as a flush calls it, skipped when it would do nothing.
  void ResendIfDue(uint64_t now);
  virtual void CleanUp(uint64_t now);
  // After each batch of received datagrams.
  virtual void FlushData();
  // Starts a peer test with this session's peer as Bob.
  virtual void SendPeerTest();
  // A packet that asks for an Ack, to keep an introducer's NAT mapping open.
  void SendKeepAlive();

  // Life cycle
  void ScheduleConnectTimer();
  void AdjustMaxPayloadSize(size_t maxMtu = SSU2_MAX_PACKET_SIZE);
  std::shared_ptr<const i2p::data::RouterInfo::Address> FindLocalAddress() const;
  void ResendHandshakePacket();
  void Established();
  void RequestTermination(SSU2TerminationReason reason);
  void Terminate();
  // The version for this session: 3 stays 3, 4 needs a payload of 1258
  // bytes, anything else is 2. True when the version asked for was taken.
  bool SetVersion(int version);

  SSU2SessionState GetState() const { return m_State.load(); }
  void SetState(SSU2SessionState state) { m_State = state; }
  const Endpoint& GetRemoteEndpoint() const { return m_RemoteEndpoint; }
  void SetRemoteEndpoint(const Endpoint& ep) { m_RemoteEndpoint = ep; }
  uint64_t GetConnID() const { return m_SourceConnID; }
  uint64_t GetSourceConnID() const { return m_SourceConnID; }
  void SetSourceConnID(uint64_t connID) { m_SourceConnID = connID; }
  uint64_t GetDestConnID() const { return m_DestConnID; }
  void SetDestConnID(uint64_t connID) { m_DestConnID = connID; }
  std::shared_ptr<const i2p::data::RouterInfo::Address> GetAddress() const { return m_Address; }
  void SetAddress(std::shared_ptr<const i2p::data::RouterInfo::Address> addr) { m_Address = std::move(addr); }
  size_t GetMaxPayloadSize() const { return m_MaxPayloadSize; }
  uint8_t GetRemoteTransports() const { return m_RemoteTransports; }
  uint8_t GetRemotePeerTestTransports() const { return m_RemotePeerTestTransports; }
  int GetRemoteVersion() const { return m_RemoteVersion; }
  uint64_t GetLastResendTime() const { return m_LastResendTime; }
  SSU2TerminationReason GetTerminationReason() const { return m_TerminationReason; }
  void SetIsDataReceived(bool dataReceived) { m_IsDataReceived = dataReceived; }
  bool HasInvalidBlock() const { return m_IsInvalidBlock; }
  const OnEstablished& GetOnEstablished() const { return m_OnEstablished; }
  void SetOnEstablished(OnEstablished f) { m_OnEstablished = std::move(f); }
  // Runs f once the session is established ("SSU2" thread, or before anyone
  // else holds the session): at once when it is, else after what it was to
  // run already; never once it has ended.
  void RunWhenEstablished(OnEstablished f);
  // A peer test through this session once it is established; the wait
  // keeps no reference to the session.
  void SendPeerTestWhenEstablished();
  SSU2SessionHost& GetServer() { return m_Server; }

  // The session that replaces this one takes its queued messages.
  void MoveSendQueue(std::shared_ptr<SSU2Session> other);

  // Introductions (SSU2SessionRelay.cpp). On Alice's session with Bob:
  // asks Bob to introduce the pending session to Charlie. On that pending
  // session: waiting for the introduction, and the handshake once Charlie's
  // answer or hole punch came.
  bool Introduce(std::shared_ptr<SSU2Session> session, uint32_t relayTag);
  void WaitForIntroduction();
  void ConnectAfterIntroduction();

  // Blocks. The writers return the block's whole size, 0 when they wrote
  // nothing.
  void HandlePayload(const uint8_t* buf, size_t len);
  size_t CreatePaddingBlock(uint8_t* buf, size_t len, size_t minSize = 0);
  size_t CreateI2NPBlock(uint8_t* buf, size_t len, const std::shared_ptr<I2NPMessage>& msg);
  size_t CreateTerminationBlock(uint8_t* buf, size_t len);
  void HandleI2NPMsg(std::shared_ptr<I2NPMessage>&& msg);

 protected:
  // Encrypts and sends one data packet; returns its packet number, 0 when
  // nothing was sent.
  virtual uint32_t SendData(const uint8_t* buf, size_t len, uint8_t flags = 0);
  // Sends what is queued; true when a packet with an Ack block went out.
  virtual bool SendQueue();
  void SendTermination();
  void PostI2NPMessages();
  // Sends the packet and keeps it for resending until it is acknowledged;
  // ts is its send time (network milliseconds).
  void SendReliable(std::shared_ptr<SSU2SentPacket> packet, uint8_t flags, uint64_t ts);
  // Messages too large for one packet: a FirstFragment and FollowOnFragments,
  // sent at once whatever the window. True when the message went as one
  // packet or an Ack block went along.
  bool SendFragmentedMessage(std::shared_ptr<I2NPMessage> msg);
  // The blocks of the short-form message: the first room - 3 bytes (0 when
  // room < 12 or the message would fit whole), then from offset on, which
  // both advance; fragmentNum counts the follow-ons written, msgID holds the
  // four ID bytes as they lie in the header.
  size_t CreateFirstFragmentBlock(uint8_t* buf, size_t room, const std::shared_ptr<I2NPMessage>& msg,
                                  size_t& offset);
  size_t CreateFollowOnFragmentBlock(uint8_t* buf, size_t room, const std::shared_ptr<I2NPMessage>& msg,
                                     size_t& offset, uint8_t& fragmentNum, uint32_t msgID);
  // Peer transports, peer-test transports and version from its record.
  void SetRemoteRouterParams(const i2p::data::RouterInfo& router);
  void EncryptHeaderExtension(uint8_t* buf, size_t len, const uint8_t* key);

  // Handshake. The readers take the whole datagram; header is its first 16
  // bytes with both words unmasked.
  virtual void SendTokenRequest();
  bool ProcessTokenRequest(Header& header, uint8_t* buf, size_t len);
  void SendRetry();
  // A long header to the peer: destination connection ID, a random packet
  // number, type, the session's version and the network ID.
  void FillLongHeader(Header& header, uint8_t type) const;
  // The packets sealed with an intro key: the clear header and its 16-byte
  // extension are the associated data. Sending masks and encrypts them and
  // seals size bytes of payload in place (room bytes at most); opening gives
  // the clear extension and the payload (len - 48 bytes), false when the tag
  // does not verify.
  void SendWithIntroKey(Header& header, uint8_t* headerX, uint8_t* payload, size_t size, size_t room,
                        const uint8_t* introKey);
  bool OpenWithIntroKey(const Header& header, const uint8_t* buf, size_t len, const uint8_t* introKey,
                        uint8_t* headerX, uint8_t* payload);
  // k2 of SessionCreated or SessionConfirmed from the chaining key as it stands.
  void HeaderKey(const char* info, uint8_t* key) const;
  virtual bool SendSessionRequest(uint64_t token);
  bool ProcessSessionRequest(Header& header, uint8_t* buf, size_t len);
  void SendSessionCreated(const uint8_t* X);
  void SendSessionConfirmed(const uint8_t* Y);
  // The Noise state for a SessionRequest to the router whose static key is
  // rs and whose hash is routerHash (mixed in from version 3 on).
  void InitNoiseState(const uint8_t* rs, const uint8_t* routerHash);
  // Alice passes (send, receive), Bob (receive, send).
  void KDFDataPhase(uint8_t* firstKey, uint8_t* secondKey);
  void HandleDateTime(const uint8_t* buf, size_t len);
  void HandleRouterInfo(const uint8_t* buf, size_t len);
  void HandleAck(const uint8_t* buf, size_t len);
  // Takes the sent packets first..last as acknowledged; with now (network
  // milliseconds, else 0) the lowest one never resent gives an RTT sample.
  void HandleAckRange(uint32_t first, uint32_t last, uint64_t now);
  // Acknowledges the packets whose earlier sends fall in first..last; how many.
  size_t AckEarlierSends(uint32_t first, uint32_t last);
  // Drops the earlier sends of a packet that is no longer outstanding.
  void ForgetEarlierSends(const std::shared_ptr<SSU2SentPacket>& packet);
  // Drops the earlier sends made before now - SSU2_EARLIER_SEND_ACK_TIMEOUT.
  void ForgetOldEarlierSends(uint64_t now);
  size_t CreateAckBlock(uint8_t* buf, size_t room) { return m_ReceivedPackets.CreateAckBlock(buf, room); }
  bool UpdateReceivePacketNum(uint32_t packetNum) { return m_ReceivedPackets.Update(packetNum); }
  virtual void SendQuickAck();
  // Data phase
  void HandleFirstFragment(const uint8_t* buf, size_t len);
  void HandleFollowOnFragment(const uint8_t* buf, size_t len);
  // Path validation: a packet that authenticated with a new number came
  // from; a new public endpoint is challenged before the session moves.
  void ValidatePath(const Endpoint& from);
  void SendPathChallenge(const Endpoint& to);
  void SendPathResponse(const uint8_t* data, size_t len);
  // Relay (SSU2SessionRelay.cpp)
  void HandleRelayRequest(const uint8_t* buf, size_t len);
  void HandleRelayIntro(const uint8_t* buf, size_t len, int attempts = 0);
  void HandleRelayResponse(const uint8_t* buf, size_t len);
  // Signed by us with Bob's hash (ours for our own codes, below 64); with
  // code 0 our endpoint of the family and Alice's token. The block's size,
  // 0 when nothing was written.
  size_t CreateRelayResponseBlock(uint8_t* buf, size_t room, uint8_t code, uint32_t nonce, uint64_t token, bool v4);
  // Alice's request (from its nonce on) with this session's peer as Alice.
  size_t CreateRelayIntroBlock(uint8_t* buf, size_t room, const uint8_t* request, size_t len);
  // One data packet of blocks; kept for resending when keep. Its packet
  // number, 0 when nothing was sent.
  uint32_t SendBlocks(const uint8_t* payload, size_t len, uint8_t flags, bool keep);
  // A HolePunch or PeerTest datagram sealed with our intro key: checks its
  // type and length, takes the sender's connection ID as our destination and
  // opens the payload (len - 48 bytes); name goes into the warnings.
  bool OpenSealedPacket(uint8_t* buf, size_t len, uint8_t type, const char* name, uint8_t* payload);
  // Peer tests inside sessions (SSU2SessionPeerTest.cpp): message 1 with
  // our signature, the handlers of messages 1 to 4, and what Bob passes on
  // with the record of the router it is about.
  size_t CreatePeerTestBlock(uint8_t* buf, size_t room, uint32_t nonce);
  void HandlePeerTestAsBob(uint8_t msg, const uint8_t* block, size_t blockLen, const uint8_t* data, size_t len);
  void HandlePeerTestAsCharlie(const uint8_t* aliceHash, const uint8_t* data, size_t len);
  void HandlePeerTest4(uint8_t code, const uint8_t* charlieHash, const uint8_t* data, size_t len);
  void ForwardPeerTest(const std::shared_ptr<SSU2Session>& to, const i2p::data::IdentHash& about, uint8_t msg,
                       uint8_t code, const uint8_t* hash, const uint8_t* data, size_t len, size_t blockLen,
                       uint8_t flags);
  // The router's reachability for the family of this session's address.
  int GetRouterStatus() const;
  void SetRouterStatus(int status);
  bool GetTestingState() const;
  void SetTestingState(bool testing);

  SSU2SessionHost& m_Server;
  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys;
  std::unique_ptr<i2p::crypto::NoiseSymmetricState> m_NoiseState;
  std::unique_ptr<HandshakePacket> m_SessionConfirmedFragment;  // Alice's second, or Bob's stored one
  std::unique_ptr<HandshakePacket> m_SentHandshakePacket;
  std::unique_ptr<i2p::crypto::MLKEMKeys> m_PQKeys;
  std::shared_ptr<const i2p::data::RouterInfo::Address> m_Address;
  Endpoint m_RemoteEndpoint;
  uint8_t m_RemoteTransports = 0;
  uint8_t m_RemotePeerTestTransports = 0;
  int m_RemoteVersion = 0;
  uint64_t m_DestConnID = 0, m_SourceConnID = 0;
  std::atomic<SSU2SessionState> m_State{eSSU2SessionStateUnknown};
  uint8_t m_KeyDataSend[64] = {0}, m_KeyDataReceive[64] = {0};
  uint32_t m_SendPacketNum = 0;
  SSU2ReceivedPackets m_ReceivedPackets;
  std::map<uint32_t, std::shared_ptr<SSU2SentPacket> > m_SentPackets;
  // No packet of m_SentPackets is due for a resend before this time (ms)
  // while the RTO is at least m_ResendDueRTO: a flush finds that nothing is
  // due without walking them. 0: not known. A packet entering m_SentPackets
  // goes through NoteSentPacket, which keeps the bound.
  uint64_t m_ResendDueFrom = 0, m_ResendDueRTO = 0;
  void NoteSentPacket(uint64_t sendTime);
  bool IsResendDue(uint64_t now);
  // The numbers outstanding packets went out under before their last resend,
  // with the time of that send: a peer slower than the time-out acknowledges
  // those. Numbers grow with time, so the oldest send comes first.
  struct EarlierSend {
    std::shared_ptr<SSU2SentPacket> packet;
    uint64_t sendTime;
  };
  std::map<uint32_t, EarlierSend> m_EarlierSends;
  SSU2Reassembly m_IncompleteMessages;
  std::unordered_map<uint32_t, std::pair<std::shared_ptr<SSU2Session>, uint64_t> > m_RelaySessions;  // nonce
  I2NPMessageQueue m_SendQueue;
  i2p::I2NPMessagesHandler m_Handler;
  IntermediateQueue m_IntermediateQueue;
  bool m_IsDataReceived = false;
  bool m_IsInvalidBlock = false;
  // Bob: the header of Alice's last handshake message, as it came: her
  // SessionRequest until her SessionConfirmed establishes the session, then
  // that one until her first data packet. She resends the message byte for
  // byte until our answer reaches her, and under the header key of what we
  // wait for next its type byte reads as that message's once in 256
  // sessions: then the header itself tells it apart.
  std::optional<std::array<uint8_t, SSU2_HEADER_SIZE> > m_PeerHandshakeHeader;
  double m_RTT = -1.0;  // ms; no sample yet
  uint32_t m_MsgLocalExpirationTimeout = SSU2_MAX_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT;  // microseconds
  uint32_t m_MsgLocalSemiExpirationTimeout = SSU2_MAX_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT / 2;
  size_t m_WindowSize = SSU2_MIN_WINDOW_SIZE;
  uint64_t m_RTO = SSU2_INITIAL_RTO;
  uint32_t m_RelayTag = 0;
  OnEstablished m_OnEstablished;
  boost::asio::steady_timer m_ConnectTimer;
  SSU2TerminationReason m_TerminationReason = eSSU2TerminationReasonNormalClose;
  size_t m_MaxPayloadSize = SSU2_DEFAULT_MAX_PAYLOAD_SIZE;
  std::unique_ptr<std::pair<uint64_t, Endpoint> > m_PathChallenge;
  std::unordered_map<uint32_t, uint32_t> m_ReceivedI2NPMsgIDs;  // message ID, seconds
  uint64_t m_LastResendTime = 0, m_LastResendAttemptTime = 0, m_NextRouterInfoResendTime = 0;  // ms
  uint32_t m_LastDatetimeSentPacketNum = 0;  // the send packet number when a quick ack last told the time
  uint64_t m_SessionRequestToken = 0;         // Alice: the token of the SessionRequest sent last

 private:
  void HandleConnectTimer(const boost::system::error_code& ecode);
  void HandleTerminationBlock(const uint8_t* buf, size_t len);
  void HandleRelayTagRequest();
  void HandleNewToken(const uint8_t* buf, size_t len);
  void HandlePathResponse(const uint8_t* buf, size_t len);
  // SessionConfirmed in pieces: the reader's steps.
  bool JoinSessionConfirmed(const Header& header, uint8_t* buf, size_t len, Header& first, uint8_t*& body,
                            size_t& bodyLen, std::unique_ptr<HandshakePacket>& joined, bool& complete);
  bool AdmitRouterInfo(const uint8_t* blocks, size_t len, const uint8_t* staticKey);
  // The "SSU2: Session with " line: endpoint and, when known, the peer.
  std::string Describe() const;
};

}  // namespace transport
}  // namespace i2p

#endif
