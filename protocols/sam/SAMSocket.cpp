/*
 * Drives one application connection from greeting to close through a chain of completion handlers:
 * a finished read leads to a reply or another read, and a finished reply leads to the next read.
 * Until the role becomes stream, incoming bytes are gathered into command lines and dispatched;
 * after that the same command buffer feeds the relay. Pending socket operations capture a shared
 * pointer to the connection, which keeps it alive until they report. Writes go out one at a time
 * through a queue, in the order they were asked for. Terminate swaps the role to terminated, and
 * handlers that arrive late test the role before they act.
 */
#include "protocols/sam/SAMSocket.h"

#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"

namespace i2p {
namespace client {

SAMSocket::SAMSocket(SAMBridge& owner, Socket socket)
    : m_Owner(owner),
      m_Socket(std::move(socket)),
      m_Timer(owner.GetService()),
      m_StreamBuffer(std::make_shared<StreamBuffer>()) {
  // A connection made for a forwarded stream starts with an unopened socket and has no peer yet;
  // its connect handler calls KeepPeer itself.
  if (m_Socket.is_open()) KeepPeer();
}

void SAMSocket::KeepPeer() {
  boost::system::error_code ec;
  auto peer = m_Socket.remote_endpoint(ec);
  if (ec) return;
  std::lock_guard<std::mutex> l(m_PeerMutex);
  m_Peer = peer;
}

std::optional<boost::asio::ip::tcp::endpoint> SAMSocket::GetPeer() const {
  std::lock_guard<std::mutex> l(m_PeerMutex);
  return m_Peer;
}

// The stream goes first; whatever else the connection holds follows.
SAMSocket::~SAMSocket() { m_Stream.reset(); }

void SAMSocket::OnBridge(std::function<void(SAMSocket&)> f) { OnBridge(m_Owner.GetGate(), weak_from_this(), std::move(f)); }

void SAMSocket::OnBridge(const std::shared_ptr<SAMBridgeGate>& gate, std::weak_ptr<SAMSocket> weak,
                         std::function<void(SAMSocket&)> f) {
  // On the bridge's thread f has already run when this returns, so a caller must not count on it
  // being deferred. Elsewhere it is posted, and a connection that is gone by then simply drops f.
  if (gate->IsHere()) {
    if (auto self = weak.lock()) f(*self);
    return;
  }
  gate->Post([weak = std::move(weak), f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

bool SAMSocket::IsSession(std::string_view name) const {
  std::lock_guard<std::mutex> l(m_SessionNameMutex);
  return m_SessionName == name;
}

std::string SAMSocket::GetSessionName() const {
  std::lock_guard<std::mutex> l(m_SessionNameMutex);
  return m_SessionName;
}

void SAMSocket::SetSessionName(std::string_view name) {
  std::lock_guard<std::mutex> l(m_SessionNameMutex);
  m_SessionName = name;
}

// Closing the socket, as Terminate does, makes asio complete the pending operations with
// operation_aborted. The handlers skip Terminate for that code because the end is already under
// way.
bool SAMSocket::IsAborted(const boost::system::error_code& ecode) const {
  return ecode == boost::asio::error::operation_aborted;
}

// Greeting

void SAMSocket::ReceiveHandshake() {
  m_Socket.async_read_some(boost::asio::buffer(m_Buffer.Tail(), m_Buffer.Space()),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                             self->HandleHandshakeReceived(ecode, bytes);
                           });
}

void SAMSocket::HandleHandshakeReceived(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    LogPrint(eLogError, "SAM: Handshake read error: ", ecode.message());
    if (!IsAborted(ecode)) Terminate();
    return;
  }
  // What followed the greeting's line in this read is dropped.
  auto greeting = ParseGreeting(m_Buffer.Take(bytes));
  LogPrint(eLogDebug, "SAM: Handshake ", greeting.line);
  switch (greeting.result) {
    case SAMGreeting::eMismatch:
      LogPrint(eLogError, "SAM: Handshake mismatch");
      Terminate();
      return;
    case SAMGreeting::eNoVersion:
      LogPrint(eLogError, "SAM: Handshake version mismatch ", greeting.min, " ", greeting.max);
      // The connection closes only after this reply has been written, by way of the write's
      // completion.
      SendMessageReply(SAM_HANDSHAKE_NOVERSION, true);
      return;
    case SAMGreeting::eOk:
      break;
  }
  m_Version = greeting.version;
  Write(FormatReply(SAM_HANDSHAKE_REPLY, {CreateVersion(m_Version)}),
        [self = shared_from_this()](const boost::system::error_code& ec) { self->HandleHandshakeReplySent(ec); });
}

void SAMSocket::HandleHandshakeReplySent(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "SAM: Handshake reply send error: ", ecode.message());
    if (!IsAborted(ecode)) Terminate();
    return;
  }
  Receive();
}

// Commands

void SAMSocket::Receive() {
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (m_SocketType == eSAMSocketTypeStream) {
    ReceiveStream();
    return;
  }
  m_Socket.async_read_some(
      boost::asio::buffer(m_Buffer.Tail(), m_Buffer.Space()),
      [self = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
        self->HandleMessage(ecode, bytes);
      });
}

void SAMSocket::HandleMessage(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    LogPrint(eLogError, "SAM: Read error: ", ecode.message());
    if (!IsAborted(ecode)) Terminate();
    return;
  }
  // A read may have completed just before Terminate ran, with its handler still queued, so a
  // missing error does not prove that the connection is still in use.
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (m_SocketType == eSAMSocketTypeStream) {
    // A stream came while the read was pending: the bytes are its data.
    SendToStream(m_Buffer.Take(bytes));
    Receive();
    return;
  }
  auto step = ReadCommands(m_Buffer, bytes, *this);
  switch (step.kind) {
    case SAMReadStep::eReadMore:
      LogPrint(eLogWarning, "SAM: Incomplete message ", step.bytes);
      Receive();
      return;
    case SAMReadStep::eFull:
      HandleFullBuffer();
      return;
    case SAMReadStep::eMalformed:
      LogPrint(eLogError, "SAM: Malformed message ", step.line.line);
      Terminate();
      return;
    case SAMReadStep::eDispatched:
      // the handler's reply starts the next read, unless the command has none
      if (step.dispatch.readOn) Receive();
      return;
  }
}

// A full buffer without a whole command can never complete: reading on
// would read nothing, for ever.
void SAMSocket::HandleFullBuffer() {
  LogPrint(eLogError, "SAM: No complete command in ", SAM_SOCKET_BUFFER_SIZE, " bytes, closing the connection");
  Terminate();
}

// Replies

void SAMSocket::SendMessageReply(std::string_view text, bool close) {
  // HideKeys runs only when debug lines are wanted; without the test its result would be built for
  // every reply.
  if (CheckLogLevel(eLogDebug))
    LogPrint(eLogDebug, "SAMSocket::SendMessageReply, close=", close ? "true" : "false", " reason: ", HideKeys(text));
  // A silent connection answers nothing; a forward connection always does.
  if (m_IsSilent && m_SocketType != eSAMSocketTypeForward) {
    // With nothing to write there is no completion to wait for, so the step that would follow the
    // write is taken here directly.
    if (close)
      Terminate();
    else
      Receive();
    return;
  }
  Write(text, [self = shared_from_this(), close](const boost::system::error_code& ecode) {
    if (ecode) {
      LogPrint(eLogError, "SAM: Reply send error: ", ecode.message());
      if (!self->IsAborted(ecode)) self->Terminate();
      return;
    }
    if (close)
      self->Terminate();
    else
      self->Receive();
  });
}

void SAMSocket::SendReply(std::string reply, bool close) { SendMessageReply(reply, close); }

// Passes close as true, so each error helper built on this ends the connection once its line is
// out.
void SAMSocket::SendReplyWithMessage(std::string_view format, std::string_view message) {
  SendReply(FormatReply(format, {message}), true);
}

void SAMSocket::SendSessionI2PError(std::string_view message) {
  LogPrint(eLogError, "SAM: Session I2P error: ", message);
  SendReplyWithMessage(SAM_SESSION_STATUS_I2P_ERROR, message);
}

void SAMSocket::SendStreamI2PError(std::string_view message) {
  LogPrint(eLogError, "SAM: Stream I2P error: ", message);
  SendReplyWithMessage(SAM_STREAM_STATUS_I2P_ERROR, message);
}

void SAMSocket::SendStreamCantReachPeer(std::string_view message) {
  SendReplyWithMessage(SAM_STREAM_STATUS_CANT_REACH_PEER, message);
}

void SAMSocket::Write(std::string_view bytes, WriteDone done, bool borrowed) {
  // After the end, done is dropped without being called, so a caller may not rely on it for
  // clean-up.
  if (m_SocketType == eSAMSocketTypeTerminated) return;
  if (m_IsWriting) {
    // The bytes are copied here even when borrowed, since the caller's buffer may be reused before
    // their turn comes.
    m_WriteQueue.push_back({std::string(bytes), std::move(done)});
    return;
  }
  m_IsWriting = true;
  boost::asio::const_buffer out(bytes.data(), bytes.size());
  if (!borrowed) {
    m_WritingBytes.assign(bytes.data(), bytes.size());
    out = boost::asio::buffer(m_WritingBytes);
  }
  m_WritingDone = std::move(done);
  boost::asio::async_write(m_Socket, out,
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             // The flag is cleared first, or WriteNext would put the entry it has
                             // just taken back at the end of the queue. The callback is moved out
                             // because the next Write stores its own in the same place. With A in
                             // progress and B and C waiting, B starts, then A's callback runs; a
                             // write D made there queues behind C.
                             self->m_IsWriting = false;
                             auto finished = std::move(self->m_WritingDone);
                             // What waits goes first: a write that finished
                             // reports after it, so one it starts comes last.
                             self->WriteNext();
                             if (finished) finished(ecode);
                           });
}

void SAMSocket::WriteNext() {
  if (m_WriteQueue.empty()) return;
  auto next = std::move(m_WriteQueue.front());
  m_WriteQueue.pop_front();
  Write(next.bytes, std::move(next.done));
}

void SAMSocket::Terminate() {
  m_Timer.cancel();
  if (auto stream = std::move(m_Stream)) stream->AsyncClose();
  // The exchange hands the former role to one call only, so a repeated or nested Terminate sees
  // terminated and neither closes the session nor stops the accepting again.
  auto role = m_SocketType.exchange(eSAMSocketTypeTerminated);
  if (role == eSAMSocketTypeSession) m_Owner.CloseSession(GetSessionName());
  // An acceptor that merely waits in the queue has m_IsAccepting false, so its end leaves the
  // acceptor another connection installed alone.
  if ((role == eSAMSocketTypeAcceptor || role == eSAMSocketTypeForward) && m_IsAccepting) StopAccepting();
  m_IsAccepting = false;
  // Waiting callbacks may hold shared pointers to this connection, which owns the queue; clearing
  // it breaks that cycle as well as dropping the unsent bytes.
  m_WriteQueue.clear();
  if (m_Socket.is_open()) {
    boost::system::error_code ec;
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    m_Socket.close(ec);
  }
  // The temporary shared pointer keeps the object alive during the call, even if the registry held
  // the last other reference.
  m_Owner.RemoveSocket(shared_from_this());
}

}  // namespace client
}  // namespace i2p
