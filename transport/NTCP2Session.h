#ifndef TRANSPORT_NTCP2_SESSION_H
#define TRANSPORT_NTCP2_SESSION_H

// One TCP connection to one other router: the handshake as a chain of socket
// reads and writes around the messages of NTCP2Establisher, Bob's admission
// of Alice, establishment and every way of ending. Socket work, admission and
// termination run on the host's "NTCP2" loop, message building and parsing on
// its "NTCP2e" loop; each step is posted with a shared reference, so the
// steps of one session never overlap.
//
// The data phase (NTCP2SessionData.cpp) batches queued I2NP messages into
// frames built inside the messages' own buffers, keeps one write in flight
// (which carries as many frames as the queue fills, up to a limit), reads
// whatever the socket has into one buffer and takes every whole frame out of
// it, and hands received messages to the I2NP layer and received records to
// the network database through the host.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "crypto/SipHash.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPDispatch.h"
#include "transport/NTCP2Admission.h"
#include "transport/NTCP2Establisher.h"
#include "transport/NTCP2SessionHost.h"
#include "transport/TransportSession.h"

namespace i2p {
namespace transport {

constexpr int NTCP2_ESTABLISH_TIMEOUT = 10;            // seconds, Bob while handshaking
constexpr int NTCP2_TERMINATION_TIMEOUT = 115;         // plus up to 9 once established
constexpr int NTCP2_TERMINATION_TIMEOUT_VARIANCE = 10;
constexpr int NTCP2_ROUTERINFO_RESEND_INTERVAL = 1500;  // plus up to as much again, seconds
constexpr size_t NTCP2_MAX_PADDING_RATIO = 6;           // percent
constexpr size_t NTCP2_UNENCRYPTED_FRAME_MAX_SIZE = 65519;
constexpr size_t NTCP2_MAX_PROBING_READ = 287;          // a refused request reads below this
constexpr size_t NTCP2_SEND_AFTER_FRAME_SIZE = 16386;   // a batch stops growing past this
constexpr size_t NTCP2_MAX_OUTGOING_QUEUE_SIZE = 500;   // more terminates the session
constexpr size_t NTCP2_MAX_QUEUE_SIZE_FOR_DROP = 250;   // past this, droppable messages are dropped
constexpr int NTCP2_RECEIVE_BUFFER_DELETION_TIMEOUT = 3;  // seconds idle before the buffer goes
constexpr size_t NTCP2_MAX_WRITE_SIZE = 65536;          // frames join one write up to this
constexpr size_t NTCP2_RECEIVE_BUFFER_SIZE = 16384;     // first size of the receive buffer
constexpr size_t NTCP2_MAX_RECEIVE_BUFFER_SIZE = 262144;  // a busy session's buffer grows to this
constexpr int NTCP2_MAX_READS_PER_WAKEUP = 4;           // then other work of the loop has its turn
constexpr int NTCP2_MAX_WRITES_PER_TURN = 3;            // writes ending at once that start the next
constexpr int NTCP2_PADDING_SIZES_PER_DRAW = 128;       // random padding sizes taken at once

// The frame-length mask of one direction: SipHash-2-4 keyed with the first
// 16 bytes of a key set, run over the previous 8-byte IV.
class NTCP2LengthMask {
 public:
  NTCP2LengthMask() = default;
  NTCP2LengthMask(const NTCP2LengthMask&) = delete;
  NTCP2LengthMask& operator=(const NTCP2LengthMask&) = delete;

  bool SetKey(const uint8_t* key);  // 16 bytes
  bool IsSet() const { return m_IsSet; }
  // iv := SipHash(iv); false while no key is set.
  bool Next(uint8_t* iv) const;

 private:
  i2p::crypto::SipHash24 m_Hash;
  bool m_IsSet = false;
};

class NTCP2Session : public TransportSession, public std::enable_shared_from_this<NTCP2Session> {
 public:
  // Outgoing: the remote router and its NTCP2 address; incoming: neither.
  NTCP2Session(NTCP2SessionHost& server, std::shared_ptr<const i2p::data::RouterInfo> in_RemoteRouter = nullptr,
               std::shared_ptr<const i2p::data::RouterInfo::Address> addr = nullptr);
  ~NTCP2Session() override;

  // Alice, once the TCP connection exists; Bob, on an accepted socket.
  void ClientLogin();
  void ServerLogin(int version);

  void Terminate();
  // Ends a newcomer that the server refused as a duplicate: the transports
  // hear nothing of it (see NTCP2Server::AddNTCP2Session).
  void TerminateRefused();
  void Done() override;
  void Close();
  void TerminateByTimeout();
  void SendTerminationAndTerminate(NTCP2TerminationReason reason);

  bool IsEstablished() const override { return m_IsEstablished; }
  bool IsTerminated() const { return m_IsTerminated; }
  boost::asio::ip::tcp::socket& GetSocket() { return m_Socket; }
  const boost::asio::ip::tcp::endpoint& GetRemoteEndpoint() const { return m_RemoteEndpoint; }
  void SetRemoteEndpoint(const boost::asio::ip::tcp::endpoint& ep) { m_RemoteEndpoint = ep; }
  boost::asio::ip::address GetRemoteAddress() const override { return m_RemoteEndpoint.address(); }
  uint8_t GetTransportType() const override;

  void SendLocalRouterInfo(bool update) override;
  // Messages wait until the data phase can send them; terminating drops them.
  void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) override;

  // Frames of the data phase that this session builds itself.
  void SendRouterInfo();
  void SendTermination(NTCP2TerminationReason reason);
  // Writes a padding block of at most 6 % of max(msgLen, 256) bytes that
  // fits into room; returns its total size, 0 when none fits.
  size_t CreatePaddingBlock(size_t msgLen, uint8_t* buf, size_t room);
  static void CreateNonce(uint64_t seqn, uint8_t* nonce);

  // Hands every unexpired queued message to other (a session replacing this
  // one); expired ones are dropped. The queue is left empty.
  void MoveSendQueue(std::shared_ptr<NTCP2Session> other);
  // Frees the receive buffer of a session idle for more than 3 seconds that
  // is not in the middle of a frame; now in seconds.
  void DeleteNextReceiveBuffer(uint64_t now);

 protected:
  NTCP2Establisher* GetEstablisher() { return m_Establisher.get(); }
  // The keys of both directions once established, for comparison in tests.
  const NTCP2DataPhaseKeys& GetDataPhaseKeys() const { return m_Keys; }
  uint64_t GetReceiveSequenceNumber() const { return m_ReceiveSequenceNumber; }
  size_t GetNextReceivedBufferSize() const { return m_NextReceivedBuffer.size(); }
  // Runs the data phase with the given keys on a socket connected by other
  // means, as if a handshake had just derived them (alice: the side that
  // sends with kab). Posted to the "NTCP2" loop.
  void StartDataPhase(const NTCP2DataPhaseKeys& keys, bool alice);
  // One decrypted frame's blocks, as the receive loop hands them on.
  void ProcessNextFrame(const uint8_t* frame, size_t len);
  // One frame as it came (ciphertext and tag, len bytes, changed in
  // place), opened with the next receive nonce and handled; false once the
  // session is ending.
  bool HandleReceivedFrame(uint8_t* frame, size_t len);

 private:
  using ErrorCode = boost::system::error_code;
  using HandshakeStep = void (NTCP2Session::*)(const ErrorCode&, std::size_t);

  void ReadHandshake(uint8_t* buf, size_t len, HandshakeStep next);
  void WriteHandshake(const uint8_t* buf, size_t len, HandshakeStep next);
  // Logs (unless our own close aborted it) and terminates on a read or
  // write error; true then.
  bool SocketIOFailed(const ErrorCode& ecode, const char* what);

  // Alice
  void SendSessionRequest();
  void HandleSessionRequestSent(const ErrorCode& ecode, std::size_t bytes_transferred);
  void HandleSessionCreatedReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void ProcessSessionCreated(size_t len);
  void HandleSessionCreatedPaddingReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void SendSessionConfirmed();
  void HandleSessionConfirmedSent(const ErrorCode& ecode, std::size_t bytes_transferred);
  // Bob
  void HandleSessionRequestReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void ProcessSessionRequest(size_t len, bool first);
  void HandleSessionRequestMLKEMReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void HandleSessionRequestPaddingReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void SendSessionCreated();
  void HandleSessionCreatedSent(const ErrorCode& ecode, std::size_t bytes_transferred);
  void HandleSessionConfirmedReceived(const ErrorCode& ecode, std::size_t bytes_transferred);
  void ProcessSessionConfirmed();
  void EstablishSessionAfterSessionConfirmed(std::shared_ptr<std::vector<uint8_t> > buf, size_t size);
  // Both
  void Established();
  void ReadSomethingAndTerminate();
  void KeyDerivationFunctionDataPhase();
  bool SetSipKeys(const uint8_t* sendSipKey, const uint8_t* receiveSipKey);
  // Keys, SipHash keys and IVs of both directions from m_Keys.
  bool UseDataPhaseKeys(bool alice);
  void PostTerminate();

  // Data phase
  // Waits until the socket has bytes (or an error) for HandleReceived.
  void ReceiveLength();
  void HandleReceived(const ErrorCode& ecode);
  // Unmasks lengths and handles every whole frame in the receive buffer;
  // false once the session is ending.
  bool ProcessReceivedFrames();
  // A buffer of at least size with room to read into behind the bytes not
  // yet taken.
  void CreateNextReceivedBuffer(size_t size);
  void HandleRouterInfoBlock(const uint8_t* data, size_t size);
  void HandleI2NPBlock(const uint8_t* data, size_t size);
  void PostI2NPMessages();
  void SendQueue();
  // Moves the next frame's messages, up to room bytes of blocks, from the
  // send queue to the write being built, dropping expired and oversized ones;
  // true when it stopped at a message that the room had no space for.
  bool TakeFrameMessages(uint64_t ts, size_t room);
  // The bytes of blocks that a frame of at most wireBytes on the wire holds
  // with the largest padding.
  static size_t FrameRoom(size_t wireBytes);
  // Builds the frame of the messages from index first of the write being
  // built and adds its pieces; returns its size on the wire, 0 when dropped.
  size_t SendI2NPMsgs(size_t first);
  void AddWriteBuffer(const uint8_t* buf, size_t len);
  void SetNextSentFrameLength(size_t frameLen, uint8_t* lengthBuf);
  // Sends the next control frame queued, when no frame is being written.
  void EncryptAndSendNextBuffer(std::shared_ptr<std::vector<uint8_t> > frame, size_t payloadLen);
  void SendNextControlFrame();
  // The write of m_WriteBuffers: as much at once as the socket takes, the
  // rest once it has room; HandleNextFrameSent ends it.
  void StartWrite();
  void ContinueWrite();
  void HandleNextFrameSent(const ErrorCode& ecode, std::size_t bytes_transferred);
  // Non-blocking, without Nagle's delay; false (and terminated) on failure.
  bool UseDataPhaseSocket();

  NTCP2SessionHost& m_Server;
  boost::asio::ip::tcp::socket m_Socket;
  boost::asio::ip::tcp::endpoint m_RemoteEndpoint;
  std::atomic<bool> m_IsEstablished{false}, m_IsTerminated{false};
  bool m_IsRefused = false;  // set on the "NTCP2" loop before the session is known anywhere else
  std::unique_ptr<NTCP2Establisher> m_Establisher;
  bool m_ClockSkew = false;  // Bob closes once SessionCreated is out

  // data-phase keys
  NTCP2DataPhaseKeys m_Keys{};
  const uint8_t* m_SendKey = nullptr;
  const uint8_t* m_ReceiveKey = nullptr;
  NTCP2LengthMask m_SendMask, m_ReceiveMask;
  uint8_t m_ReceiveIV[8] = {0}, m_SendIV[8] = {0};

  // data phase
  // Received bytes not yet taken lie from m_ReceivedStart to m_ReceivedEnd;
  // the frame they begin with has its clear length in m_NextReceivedLen once
  // unmasked (0 before). Receiving: part of a frame is in the buffer.
  uint16_t m_NextReceivedLen = 0;
  std::vector<uint8_t> m_NextReceivedBuffer;
  size_t m_ReceivedStart = 0, m_ReceivedEnd = 0;
  uint64_t m_ReceiveSequenceNumber = 0, m_SendSequenceNumber = 0;
  bool m_IsSending = false, m_IsReceiving = false;
  // Control frames waiting for the frame in flight: buffer and payload length.
  std::list<std::pair<std::shared_ptr<std::vector<uint8_t> >, size_t> > m_ControlFrames;
  std::shared_ptr<std::vector<uint8_t> > m_FrameInFlight;
  // The message frames of the write in flight: their messages, the pieces
  // on the wire, and one frame's pieces to encrypt.
  std::vector<std::shared_ptr<I2NPMessage> > m_MessagesInFlight;
  std::vector<boost::asio::const_buffer> m_WriteBuffers;
  size_t m_WriteNext = 0, m_WrittenBytes = 0;  // the first piece not yet written, the bytes that were
  int m_NestedWrites = 0;  // writes that ended at once and started the one in progress
  std::vector<std::pair<uint8_t*, size_t> > m_FramePieces;
  // Padding-only tail of a message frame whose last buffer had no room; a
  // write carries at most one, in its last frame.
  std::vector<uint8_t> m_NextSendBuffer;
  i2p::I2NPMessagesHandler m_Handler;
  std::list<std::shared_ptr<I2NPMessage> > m_SendQueue;
  uint64_t m_NextRouterInfoResendTime = 0;  // seconds; 0 never
  std::list<std::shared_ptr<I2NPMessage> > m_IntermediateQueue;
  std::mutex m_IntermediateQueueMutex;
  // Random padding sizes, drawn many at a time: a draw from the generator
  // costs some microseconds (a lock, a system call) whatever its size.
  uint16_t m_PaddingSizes[NTCP2_PADDING_SIZES_PER_DRAW] = {0};
  int m_NextPaddingSize = NTCP2_PADDING_SIZES_PER_DRAW;
};

}  // namespace transport
}  // namespace i2p

#endif
