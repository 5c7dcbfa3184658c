#ifndef PROTOCOLS_SAM_SAM_SOCKET_H
#define PROTOCOLS_SAM_SAM_SOCKET_H

// One TCP connection of the SAM bridge: its greeting, the reading of its
// command lines, its replies, its end, the control commands (SESSION
// CREATE, ADD and REMOVE, DEST GENERATE, NAMING LOOKUP, PING), the stream
// commands with the relay of a stream, and the datagram commands with the
// lines of received datagrams.
//
// Everything a connection does runs on the bridge's thread; every pending
// socket operation holds the connection. What a destination or a stream
// reports (an accepted stream, a lookup, a receive or send completion, a
// datagram) holds only a weak reference and the bridge's gate, and reaches
// the connection on the bridge's thread. Other threads read only its role,
// its session name (IsSession) and its peer's address, kept apart from the
// socket, which only the bridge's thread touches. Writes never
// overlap: a write due while another is in progress waits, with a copy of
// its bytes, and goes out after it in order.
//
// The relay keeps one read and one write in flight per direction: the
// application's bytes go through the command buffer, the stream's through
// the stream buffer.
//
// SAMSocket.cpp holds the I/O, SAMControl.cpp the control commands,
// SAMStreams.cpp the stream commands and the relay, SAMDatagrams.cpp the
// datagram commands and receivers.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <array>
#include <list>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "protocols/sam/SAMParser.h"
#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace data {
class IdentityEx;
class LeaseSet;
}  // namespace data
namespace stream {
class Stream;
}
namespace client {

class ClientDestination;
class SAMBridge;
class SAMBridgeGate;
class SAMSession;

// What the relay reads from a stream at most, and the stream buffer's size.
constexpr size_t SAM_SOCKET_STREAM_BUFFER_SIZE = 16384;
// A stream receive that gets nothing for this long ends the relay.
constexpr int SAM_SOCKET_STREAM_MAX_IDLE = 3600;  // seconds
// The most connections that wait in a session's accept queue, and how long
// one may wait there before the next accept closes it.
constexpr size_t SAM_SESSION_MAX_ACCEPT_QUEUE_SIZE = 50;
constexpr uint64_t SAM_SESSION_MAX_ACCEPT_INTERVAL = 3;  // seconds

enum SAMSocketType : uint32_t {
  eSAMSocketTypeUnknown = 0,  // greeting or greeted, no session or stream yet
  eSAMSocketTypeSession = 1,  // the control connection of a session
  eSAMSocketTypeStream = 2,
  eSAMSocketTypeAcceptor = 3,
  eSAMSocketTypeForward = 4,
  eSAMSocketTypeTerminated = 5
};

class SAMSocket : public std::enable_shared_from_this<SAMSocket>, private SAMCommandHandler {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // An accepted connection; its socket runs on the bridge's loop.
  SAMSocket(SAMBridge& owner, Socket socket);
  ~SAMSocket() override;
  SAMSocket(const SAMSocket&) = delete;
  SAMSocket& operator=(const SAMSocket&) = delete;

  Socket& GetSocket() { return m_Socket; }
  // The application's address, known once the socket is connected; safe to
  // read from any thread.
  std::optional<boost::asio::ip::tcp::endpoint> GetPeer() const;
  SAMSocketType GetSocketType() const { return m_SocketType; }
  void SetSocketType(SAMSocketType type) { m_SocketType = type; }
  bool IsSession(std::string_view name) const;
  std::string GetSessionName() const;
  int GetVersion() const { return m_Version; }

  bool IsSilent() const { return m_IsSilent; }

  void ReceiveHandshake();
  void Receive();
  // Ends the connection: closes its stream, closes its session when it is a
  // session's control connection or stops its session's accepting when it
  // put an acceptor there, closes the socket and leaves the bridge's
  // registry. No reply, no log line; a second call finds nothing left to do.
  void Terminate();
  void TerminateClose() { Terminate(); }

  // The receivers of a datagram or raw session made on this connection, on
  // its datagram destination and port.
  void RegisterDatagramReceiver(SAMSession& session, uint16_t port);

 private:
  friend class SAMSocketTestAccess;
  using WriteDone = std::function<void(const boost::system::error_code&)>;
  using StreamBuffer = std::array<uint8_t, SAM_SOCKET_STREAM_BUFFER_SIZE>;

  // Greeting
  void HandleHandshakeReceived(const boost::system::error_code& ecode, size_t bytes);
  void HandleHandshakeReplySent(const boost::system::error_code& ecode);
  // Commands
  void HandleMessage(const boost::system::error_code& ecode, size_t bytes);
  void HandleFullBuffer();
  // Replies
  void SendMessageReply(std::string_view text, bool close);
  void SendReply(std::string reply, bool close);
  void SendReplyWithMessage(std::string_view format, std::string_view message);
  void SendSessionI2PError(std::string_view message);
  void SendSessionCreateReplyOk();
  void SendNamingLookupReply(std::string_view name, std::shared_ptr<const data::IdentityEx> identity);
  void SendNamingLookupInvalidKey(std::string_view name);
  void SendStreamI2PError(std::string_view message);
  void SendStreamCantReachPeer(std::string_view message);
  // Writes bytes after any write in progress; done runs once it has ended.
  // Borrowed bytes stay valid until then, so they are copied only when they
  // must wait.
  void Write(std::string_view bytes, WriteDone done, bool borrowed = false);
  void WriteNext();
  bool IsAborted(const boost::system::error_code& ecode) const;
  void SetSessionName(std::string_view name);
  // Reads the peer's address off the connected socket (bridge's thread).
  void KeepPeer();
  // Runs f on the bridge's thread for this connection, if it is still there
  // then: at once when called there.
  void OnBridge(std::function<void(SAMSocket&)> f);
  static void OnBridge(const std::shared_ptr<SAMBridgeGate>& gate, std::weak_ptr<SAMSocket> weak,
                       std::function<void(SAMSocket&)> f);

  // SAMControl.cpp
  void ProcessPing(std::string_view text) override;
  void ProcessSessionCreate(std::string_view params) override;
  void ProcessSessionAdd(std::string_view params) override;
  void ProcessSessionRemove(std::string_view params) override;
  void ProcessDestGenerate(std::string_view params) override;
  void ProcessNamingLookup(std::string_view params) override;
  void ProcessStreamConnect(std::string_view params, std::string_view following) override;
  void ProcessStreamAccept(std::string_view params) override;
  void ProcessStreamForward(std::string_view params) override;
  std::optional<size_t> ProcessDatagramSend(std::string_view params, std::string_view payload) override;
  void UnexpectedMessage(std::string_view command) override;
  // The master session of this connection for SESSION ADD and REMOVE, or
  // none after the error reply.
  std::shared_ptr<class SAMMasterSession> MasterForSubSession(const char* unsupported);
  void ScheduleSessionReadinessCheck();
  void HandleSessionReadinessCheckTimer(const boost::system::error_code& ecode);
  void HandleNamingLookupResult(const std::string& name, std::shared_ptr<data::LeaseSet> leaseSet);
  uint16_t SignatureTypeOf(std::string_view value);

  // SAMStreams.cpp
  void HandleConnectLeaseSetRequestComplete(std::shared_ptr<data::LeaseSet> leaseSet);
  void Connect(std::shared_ptr<const data::LeaseSet> leaseSet, std::shared_ptr<SAMSession> session);
  void HandleConnected(std::shared_ptr<stream::Stream> stream);
  void Accept(std::shared_ptr<SAMSession> session);
  void HandleAcceptChecked(bool accepting);
  // Closes (by a posted TerminateClose) the entries of the accept queue
  // that have waited too long.
  static void DropAgedAcceptors(SAMSession& session);
  void InstallAcceptor(std::shared_ptr<ClientDestination> destination);
  void HandleI2PAccept(std::shared_ptr<stream::Stream> stream);
  void HandleForwardChecked(bool accepting, const std::string& paramsText);
  void HandleI2PForward(std::shared_ptr<stream::Stream> stream, boost::asio::ip::tcp::endpoint endpoint);
  // A connection the bridge opened for a forwarded stream, now connected.
  void StartForwarded(std::shared_ptr<stream::Stream> stream, std::string_view sessionName, bool silent);
  void StopAccepting();
  // Application to overlay
  void ReceiveStream();
  void HandleReceived(const boost::system::error_code& ecode, size_t bytes);
  void SendToStream(std::string_view bytes);
  void HandleStreamSend(const boost::system::error_code& ecode);
  // Overlay to application
  void I2PReceive();
  void HandleI2PReceive(const boost::system::error_code& ecode, size_t bytes);
  // What a stream found closed still held: written, then the next drain.
  void HandleDrained(size_t bytes);
  void WriteStreamBuffer(size_t bytes);
  void HandleStreamBufferWritten(const boost::system::error_code& ecode);
  // The peer's address line, then the relay from the stream.
  void WriteAddressLine();

  // SAMDatagrams.cpp
  void HandleDatagram(const std::string& source, uint16_t fromPort, uint16_t toPort, std::string_view payload);
  void HandleRawDatagram(std::string_view payload);
  // A received-datagram line and its payload on this connection.
  void WriteReceived(const std::string& line, std::string_view payload, const char* tooLarge);
  void SendUDP(const std::vector<boost::asio::const_buffer>& buffers);

  SAMBridge& m_Owner;
  Socket m_Socket;
  boost::asio::steady_timer m_Timer;
  SAMCommandBuffer m_Buffer;
  std::atomic<SAMSocketType> m_SocketType{eSAMSocketTypeUnknown};
  mutable std::mutex m_SessionNameMutex;  // readers on other threads
  mutable std::mutex m_PeerMutex;
  std::optional<boost::asio::ip::tcp::endpoint> m_Peer;
  std::string m_SessionName;
  int m_Version = SAM_VERSION_DEFAULT;
  bool m_IsSilent = false;
  // It has put an acceptor or a forwarder on its session's destination.
  bool m_IsAccepting = false;
  // A read of stream data from the application is pending.
  bool m_IsReceiving = false;
  std::shared_ptr<stream::Stream> m_Stream;
  // Overlay to application. Held apart from the connection so that a
  // stream's pending receive into it never outlives it.
  std::shared_ptr<StreamBuffer> m_StreamBuffer;
  // The bytes after a STREAM CONNECT line: the stream's first data.
  std::string m_ConnectData;
  // The write in progress (its bytes, when they are not borrowed) and
  // those waiting behind it.
  struct PendingWrite {
    std::string bytes;
    WriteDone done;
  };
  bool m_IsWriting = false;
  std::string m_WritingBytes;
  WriteDone m_WritingDone;
  std::deque<PendingWrite> m_WriteQueue;
};

// The remote destination a DESTINATION value names: a base64 identity
// (which the address book then holds), else a name or base32 address the
// address book resolves; nothing when it names none.
std::shared_ptr<const struct Address> FindRemoteAddress(std::string_view destination);

}  // namespace client
}  // namespace i2p

#endif
