/*
 * Turns the bytes of one connection into handler calls and sends the replies back as frames. A
 * completed read feeds the stream reader, which calls HandleFrame for each frame; HandleMessage
 * picks the handler from the server's table, and the next read starts only after that. The senders
 * end in SendFrame, which starts a write or queues behind the one in progress, and
 * HandleI2CPMessageSent drains the queue. The socket, send buffer and queue have no lock and
 * belong to the server's thread, so senders called elsewhere post their work there. Terminate ends
 * it all and can run more than once.
 */
#include "protocols/i2cp/I2CPSession.h"

#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "garlic/Garlic.h"
#include "protocols/i2cp/I2CPServer.h"

namespace i2p {
namespace client {

namespace {

// The acknowledgement-request interval of the garlic sessions that carry an
// application's messages, in milliseconds.
constexpr int I2CP_ROUTING_SESSION_ACK_REQUEST_INTERVAL = 12100;
constexpr int I2CP_SOCKET_BUFFER_SIZE = 65535;
// What one read takes of the connection at most.
constexpr size_t I2CP_RECEIVE_CHUNK = 65536;

}  // namespace

bool I2CPServerThread::IsCurrent() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Service && m_Service->get_executor().running_in_this_thread();
}

bool I2CPServerThread::Post(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (!m_Service) return false;
  boost::asio::post(*m_Service, std::move(f));
  return true;
}

// Waits for a Post in progress to let go of the mutex; once this returns, no call here can reach
// the service, and it may be destroyed.
void I2CPServerThread::Close() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Service = nullptr;
}

// The reader's callback holds a plain this: the reader is a member and goes with the session, and
// a shared reference would keep the session alive for ever.
I2CPSession::I2CPSession(I2CPServer& owner, std::shared_ptr<Socket> socket)
    : m_Owner(owner),
      m_ServerThread(owner.GetServerThread()),
      m_Socket(std::move(socket)),
      m_ReceiveBuffer(new uint8_t[I2CP_RECEIVE_CHUNK]),
      m_Reader([this](uint8_t type, const uint8_t* buf, size_t len) { HandleFrame(type, buf, len); }),
      m_SendBuffer(new uint8_t[I2CP_MAX_MESSAGE_LENGTH]) {}

I2CPSession::~I2CPSession() {
  // Whatever is left when the last reference goes. The server's table holds
  // its sessions, so this one is in none, and the server may be gone.
  if (auto dest = m_Destination.load()) dest->Stop();
  if (m_Socket) {
    boost::system::error_code ec;
    m_Socket->close(ec);
  }
}

void I2CPSession::Start() {
  if (!m_Socket) return;
  // One frame's worth each way. A connection the peer has already closed
  // may refuse the options; it is dropped, the server goes on.
  boost::system::error_code ec;
  m_Socket->set_option(boost::asio::socket_base::receive_buffer_size(I2CP_SOCKET_BUFFER_SIZE), ec);
  // Tried only when the first option was accepted, since a success here would clear the first
  // one's error.
  if (!ec) m_Socket->set_option(boost::asio::socket_base::send_buffer_size(I2CP_SOCKET_BUFFER_SIZE), ec);
  if (ec) {
    LogPrint(eLogWarning, "I2CP: Can't set socket buffer sizes: ", ec.message());
    Terminate();
    return;
  }
  Receive();
}

void I2CPSession::Stop() {
  OnServerThread([self = shared_from_this()] { self->Terminate(); });
}

bool I2CPSession::IsOnServerThread() const { return m_ServerThread->IsCurrent(); }

void I2CPSession::OnServerThread(std::function<void()> f) {
  if (IsOnServerThread())
    f();
  else
    m_ServerThread->Post(std::move(f));
}

std::shared_ptr<const LeaseSetDestination> I2CPSession::GetDestination() const {
  auto dest = m_Destination.load();
  return dest ? dest->GetLeaseSetDestination() : nullptr;
}

// Read loop

void I2CPSession::Receive() {
  if (!m_Socket || m_Reader.HasEnded()) return;
  m_Socket->async_read_some(
      boost::asio::buffer(m_ReceiveBuffer.get(), I2CP_RECEIVE_CHUNK),
      [s = shared_from_this()](const boost::system::error_code& ecode, size_t n) { s->HandleReceived(ecode, n); });
}

// An error also stands for the peer's end of file and for the abort that follows closing the
// socket in Terminate; the second Terminate then finds nothing left to do.
void I2CPSession::HandleReceived(const boost::system::error_code& ecode, size_t n) {
  if (ecode) {
    Terminate();
    return;
  }
  m_Reader.Feed(m_ReceiveBuffer.get(), n);
  switch (m_Reader.GetState()) {
    case I2CPStreamReader::State::BadProtocolByte:
      Terminate();
      return;
    case I2CPStreamReader::State::PayloadTooLong:
      LogPrint(eLogError, "I2CP: Unexpected payload length ", m_Reader.GetRefusedLength());
      Terminate();
      return;
    case I2CPStreamReader::State::Stopped:
      return;  // closing: nothing more is read
    default:
      Receive();
  }
}

void I2CPSession::HandleFrame(uint8_t type, const uint8_t* buf, size_t len) {
  HandleMessage(type, buf, len);
  // destroyed or terminated by it: the frames behind it are not handled
  if (m_IsClosing || !m_Socket) m_Reader.Stop();
}

void I2CPSession::HandleMessage(uint8_t type, const uint8_t* buf, size_t len) {
  // type is one byte and the table has 256 entries, so the index is in range. A type without a
  // handler costs the application only this frame; the reading goes on.
  auto handler = m_Owner.GetMessagesHandlers()[type];
  if (!handler) {
    LogPrint(eLogError, "I2CP: Unknown I2CP message ", static_cast<int>(type));
    return;
  }
  (this->*handler)(buf, len);
}

// Send path

void I2CPSession::SendI2CPMessage(uint8_t type, const uint8_t* payload, size_t len) {
  if (IsOnServerThread()) {
    SendFrame(type, payload, len, nullptr, 0);
    return;
  }
  m_ServerThread->Post([s = shared_from_this(), type, copy = std::vector<uint8_t>(payload, payload + len)] {
    s->SendFrame(type, copy.data(), copy.size(), nullptr, 0);
  });
}

void I2CPSession::SendFrame(uint8_t type, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen) {
  size_t payloadLen = headLen + bodyLen;
  size_t frameLen = I2CPFrameLength(payloadLen);
  if (!frameLen) {
    LogPrint(eLogError, "I2CP: Message to send is too long ", payloadLen + I2CP_HEADER_SIZE);
    return;
  }
  // With a head of 10 bytes and a body of 1000, the header is given 1010, the head starts at
  // I2CP_HEADER_SIZE and the body 10 bytes after it. The zero tests keep memcpy away from the null
  // body that the status senders pass.
  auto write = [&](uint8_t* out) {
    WriteI2CPFrameHeader(out, type, payloadLen);
    if (headLen) std::memcpy(out + I2CP_HEADER_SIZE, head, headLen);
    if (bodyLen) std::memcpy(out + I2CP_HEADER_SIZE + headLen, body, bodyLen);
  };
  if (m_IsSending) {
    // Measures what waits already, not the new frame: one byte below the limit, a whole frame is
    // still taken. At the limit the new frame is dropped entire, so no half frame enters the
    // stream.
    if (m_SendQueue.GetSize() >= I2CP_MAX_SEND_QUEUE_SIZE) {
      LogPrint(eLogWarning, "I2CP: Send queue size exceeds ", I2CP_MAX_SEND_QUEUE_SIZE);
      return;
    }
    auto buf = std::make_shared<stream::SendBuffer>(frameLen);
    write(buf->GetBuffer());
    m_SendQueue.Add(std::move(buf));
    return;
  }
  write(m_SendBuffer.get());
  if (!m_Socket) return;
  m_IsSending = true;
  boost::asio::async_write(
      *m_Socket, boost::asio::buffer(m_SendBuffer.get(), frameLen), boost::asio::transfer_all(),
      [s = shared_from_this()](const boost::system::error_code& ecode, size_t) { s->HandleI2CPMessageSent(ecode); });
}

void I2CPSession::HandleI2CPMessageSent(const boost::system::error_code& ecode) {
  if (ecode) {
    if (ecode != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  if (m_SendQueue.IsEmpty()) {
    m_IsSending = false;
    if (m_IsClosing) Terminate();
    return;
  }
  if (!m_Socket) {
    m_IsSending = false;
    return;
  }
  // The finished write has freed m_SendBuffer. m_IsSending stays true from one write to the next,
  // so a new frame cannot overtake those queued.
  size_t len = m_SendQueue.Get(m_SendBuffer.get(), I2CP_MAX_MESSAGE_LENGTH);
  boost::asio::async_write(
      *m_Socket, boost::asio::buffer(m_SendBuffer.get(), len), boost::asio::transfer_all(),
      [s = shared_from_this()](const boost::system::error_code& ecode, size_t) { s->HandleI2CPMessageSent(ecode); });
}

void I2CPSession::SendSessionStatusMessage(I2CPSessionStatus status) {
  auto payload = MakeSessionStatus(m_SessionID, status);
  SendI2CPMessage(I2CP_SESSION_STATUS_MESSAGE, payload.data(), payload.size());
}

void I2CPSession::SendMessageStatusMessage(uint32_t nonce, I2CPMessageStatus status) {
  if (!nonce) return;
  // m_MessageID is a plain counter, so the whole call moves to the server's thread and starts
  // again there.
  if (!IsOnServerThread()) {
    m_ServerThread->Post([s = shared_from_this(), nonce, status] { s->SendMessageStatusMessage(nonce, status); });
    return;
  }
  auto payload = MakeMessageStatus(m_SessionID, m_MessageID++, status, nonce);
  SendFrame(I2CP_MESSAGE_STATUS_MESSAGE, payload.data(), payload.size(), nullptr, 0);
}

void I2CPSession::SendHostReplyMessage(uint32_t requestID, std::shared_ptr<const data::IdentityEx> identity) {
  if (!IsOnServerThread()) {
    m_ServerThread->Post([s = shared_from_this(), requestID, identity] { s->SendHostReplyMessage(requestID, identity); });
    return;
  }
  std::vector<uint8_t> buf;
  if (identity) {
    buf.resize(identity->GetFullLen());
    identity->ToBuffer(buf.data(), buf.size());
  }
  auto payload = MakeHostReply(m_SessionID, requestID, identity ? buf.data() : nullptr, buf.size());
  SendFrame(I2CP_HOST_REPLY_MESSAGE, payload.data(), payload.size(), nullptr, 0);
}

void I2CPSession::SendMessagePayloadMessage(const uint8_t* payload, size_t len) {
  if (!IsOnServerThread()) {
    m_ServerThread->Post([s = shared_from_this(), copy = std::vector<uint8_t>(payload, payload + len)] {
      s->SendMessagePayloadMessage(copy.data(), copy.size());
    });
    return;
  }
  // Tested before the message id is taken, though SendFrame tests again: a refused message then
  // leaves no gap in the ids.
  if (!I2CPFrameLength(I2CP_MESSAGE_PAYLOAD_HEADER_SIZE + len)) {
    LogPrint(eLogError, "I2CP: Message to send is too long ", len + I2CP_MESSAGE_PAYLOAD_HEADER_SIZE + I2CP_HEADER_SIZE);
    return;
  }
  auto head = MakeMessagePayloadHeader(m_SessionID, m_MessageID++, static_cast<uint32_t>(len));
  SendFrame(I2CP_MESSAGE_PAYLOAD_MESSAGE, head.data(), head.size(), payload, len);
}

// Routing sessions

void I2CPSession::AddRoutingSession(const data::Tag<32>& key, std::shared_ptr<garlic::GarlicRoutingSession> session) {
  // No null gets into the map, so the lookup and the cleanup call into the entries without a test.
  // A second session for the same key replaces the first.
  if (!session) return;
  session->SetAckRequestInterval(I2CP_ROUTING_SESSION_ACK_REQUEST_INTERVAL);
  std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
  m_RoutingSessions[key] = std::move(session);
}

void I2CPSession::CleanupRoutingSessions() {
  std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
  for (auto it = m_RoutingSessions.begin(); it != m_RoutingSessions.end();) {
    if (it->second->IsTerminated())
      it = m_RoutingSessions.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<garlic::GarlicRoutingSession> I2CPSession::FindRoutingSession(const data::Tag<32>& key) {
  std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
  auto it = m_RoutingSessions.find(key);
  if (it == m_RoutingSessions.end()) return nullptr;
  if (it->second->IsTerminated() || !it->second->IsReadyToSend()) {
    m_RoutingSessions.erase(it);
    return nullptr;
  }
  return it->second;
}

// Life cycle

void I2CPSession::DrawSessionID() {
  // The cast keeps the low 16 bits: 0x12345678 gives 0x5678. The table is only looked up, so
  // drawing an id does not reserve it there.
  m_SessionID = DrawI2CPSessionID([] { return static_cast<uint16_t>(crypto::RandUInt32()); },
                                  [this](uint16_t id) { return m_Owner.IsSessionID(id); });
}

void I2CPSession::CloseAfterSending() {
  m_IsClosing = true;
  // With a write in progress, HandleI2CPMessageSent terminates instead, once the queue is empty.
  // HandleFrame sees m_IsClosing and stops the reader.
  if (!m_IsSending) Terminate();
}

// Out of the table before the socket closes: an application that sees its
// connection end finds its session gone.
void I2CPSession::Terminate() {
  // The caller must hold a reference to the session: stopping the destination can release the one
  // it holds, and members are used after that. Each step clears what it ended, so a second call
  // does nothing.
  if (auto dest = m_Destination.load()) {
    dest->Stop();
    m_Destination.store(nullptr);
  }
  uint16_t id = m_SessionID;
  if (id != I2CP_NO_SESSION_ID) {
    // only this session's own entry: a refused one never had one
    m_Owner.RemoveSession(id, this);
    LogPrint(eLogDebug, "I2CP: Session ", id, " terminated");
    m_SessionID = I2CP_NO_SESSION_ID;
  }
  if (m_Socket) {
    boost::system::error_code ec;
    // Closing aborts the pending read and write; their callbacks still come and release the
    // session. The null pointer is what stops Receive and SendFrame from starting more.
    m_Socket->close(ec);
    m_Socket = nullptr;
  }
  if (!m_SendQueue.IsEmpty()) m_SendQueue.CleanUp();
}

}  // namespace client
}  // namespace i2p
