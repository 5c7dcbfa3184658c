// Sockets, the receive thread, the queue between the two threads, the
// dispatch of each datagram and sending.

#include <algorithm>
#include <array>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2.h"

namespace i2p {
namespace transport {

using boost::asio::ip::udp;

namespace {

// Errors that a datagram socket reports for an earlier send (ICMP) while the
// socket itself is fine.
bool IsTransientReceiveError(const boost::system::error_code& ec) {
  // HandleReceivedFrom treats these codes like a good read. One that comes with zero bytes falls
  // under the minimum size there, so the packet goes back to the pool and the socket is armed
  // again instead of reopened.
  return ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::network_reset || ec == boost::asio::error::network_unreachable ||
         ec == boost::asio::error::host_unreachable;
}

template <typename Option>
void SetBufferSize(udp::socket& socket, int size, const char* name) {
  // The calls without an error_code throw on failure, so a refused option ends up in OpenSocket's
  // catch block like a failed open.
  socket.set_option(Option(size));
  Option got;
  socket.get_option(got);
  // Linux gives twice the size asked for (its own accounting included) and
  // caps it at net.core.rmem_max / wmem_max: only less than asked is short.
  if (got.value() >= size)
    LogPrint(eLogInfo, "SSU2: Socket ", name, " buffer size: ", size);
  else
    LogPrint(eLogWarning, "SSU2: Socket ", name, " buffer size: requested = ", size, ", got = ", got.value());
}

}  // namespace

// ---------------------------------------------------------------- sockets

udp::socket& SSU2Server::OpenSocket(const Endpoint& localEndpoint) {
  // The endpoint's family alone picks the socket. An open one is closed first, because
  // HandleReceivedFrom also comes here to replace a socket that failed.
  const bool v6 = localEndpoint.address().is_v6();
  auto& socket = v6 ? m_SocketV6 : m_SocketV4;
  try {
    if (socket.is_open()) socket.close();
    socket.open(localEndpoint.protocol());
    // Without this the IPv6 socket could claim the IPv4 side of the port too, and the two sockets
    // could not share one port number.
    if (v6) socket.set_option(boost::asio::ip::v6_only(true));
    // The product is taken in 64 bits and clamped before the cast to int, so a high limit cannot
    // overflow. A limit of 1000 gives 1000 * 1024 / 5 = 204800 bytes before the clamp.
    const int64_t bandwidth = static_cast<int64_t>(i2p::context.GetBandwidthLimit()) * 1024 / 5;
    const int size = static_cast<int>(
        std::clamp<int64_t>(bandwidth, SSU2_SOCKET_MIN_BUFFER_SIZE, SSU2_SOCKET_MAX_BUFFER_SIZE));
    SetBufferSize<udp::socket::receive_buffer_size>(socket, size, "receive");
    SetBufferSize<udp::socket::send_buffer_size>(socket, size, "send");
    // The direct receive_from and send_to calls rely on this: they report would_block where they
    // would otherwise stall their thread.
    socket.non_blocking(true);
  } catch (std::exception& ex) {
    LogPrint(eLogCritical, "SSU2: Failed to open socket on ", localEndpoint.address(), ": ", ex.what());
    i2p::log::ThrowFatal("Unable to start SSU2 transport on ", localEndpoint.address(), ": ", ex.what());
    return socket;
  }
  boost::system::error_code ec;
  // A failed bind is not fatal, unlike a failed open: it is logged, and the caller gets the socket
  // back still open.
  socket.bind(localEndpoint, ec);
  if (ec) {
    boost::system::error_code ec1;
    LogPrint(eLogWarning, "SSU2: Failed to bind to ", localEndpoint, ": ", ec.message(), ". Actual endpoint is ",
             socket.local_endpoint(ec1));
  } else
    LogPrint(eLogInfo, "SSU2: Start listening on ", socket.local_endpoint(ec));
  return socket;
}

bool SSU2Server::IsSupported(const boost::asio::ip::address& address) const {
  if (m_UsesProxy) return m_ProxyRelay.has_value();  // the relay reaches both families
  return address.is_v4() ? m_SocketV4.is_open() : m_SocketV6.is_open();
}

uint16_t SSU2Server::GetPort(bool v4) const {
  if (m_UsesProxy) return m_ProxyLocalPort;
  // The error_code overload makes a socket that is not open report port 0 instead of throwing.
  boost::system::error_code ec;
  auto ep = (v4 ? m_SocketV4 : m_SocketV6).local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// ---------------------------------------------------------------- receiving ("SSU2r")

void SSU2Server::Receive(udp::socket& socket) {
  // The packet must outlive the read, since asio fills both buf and from. The handler owns it from
  // then on and either releases it or puts it on the queue, whose reader releases it. The Mt calls
  // are needed because the two threads share the pool.
  Packet* packet = m_PacketsPool.AcquireMt();
  socket.async_receive_from(boost::asio::buffer(packet->buf, SSU2_MAX_PACKET_SIZE), packet->from,
                            [this, packet, &socket](const boost::system::error_code& ecode, size_t bytes) {
                              HandleReceivedFrom(ecode, bytes, packet, socket);
                            });
}

void SSU2Server::HandleReceivedFrom(const boost::system::error_code& ecode, size_t bytesTransferred,
                                    Packet* packet, udp::socket& socket) {
  if (!ecode || IsTransientReceiveError(ecode)) {
    UpdateReceivedBytes(bytesTransferred);
    // A short datagram is dropped before it costs a queue entry, and the socket is armed again at
    // once; returning without Receive would end reading for good.
    if (bytesTransferred < SSU2_MIN_RECEIVED_PACKET_SIZE) {
      m_PacketsPool.ReleaseMt(packet);
      Receive(socket);
      return;
    }
    packet->len = bytesTransferred;
    boost::system::error_code ec;
    // Whatever else has already arrived is read right here, so a burst takes the queue's lock once
    // and not once per datagram.
    size_t moreBytes = socket.available(ec);
    if (ec || !moreBytes)
      InsertToReceivedPacketsQueue(packet);
    else {
      Packets packets;
      packets.push_back(packet);
      // The limit counts the packet that started the batch. It keeps a steady stream from holding
      // back the packets already gathered.
      while (moreBytes && packets.size() < SSU2_MAX_NUM_PACKETS_PER_BATCH) {
        packet = m_PacketsPool.AcquireMt();
        packet->len = socket.receive_from(boost::asio::buffer(packet->buf, SSU2_MAX_PACKET_SIZE), packet->from, 0, ec);
        // Only the packet of the failed read is released; those gathered before it are still
        // queued below.
        if (ec) {
          LogPrint(eLogError, "SSU2: receive_from error: code ", ec.value(), ": ", ec.message());
          m_PacketsPool.ReleaseMt(packet);
          break;
        }
        UpdateReceivedBytes(packet->len);
        if (packet->len < SSU2_MIN_RECEIVED_PACKET_SIZE)
          m_PacketsPool.ReleaseMt(packet);
        else
          packets.push_back(packet);
        moreBytes = socket.available(ec);
        if (ec) break;
      }
      InsertToReceivedPacketsQueue(packets);
    }
    Receive(socket);
    return;
  }
  // The read failed for a reason that is not transient. No exit below needs the packet, so it is
  // released once for all of them.
  m_PacketsPool.ReleaseMt(packet);
  // Closing or cancelling a socket ends its pending read this way, so the read must not be started
  // again here.
  if (ecode == boost::asio::error::operation_aborted) return;
  LogPrint(eLogError, "SSU2: Receive error: code ", ecode.value(), ": ", ecode.message());
  if (m_UsesProxy) {
    boost::asio::post(GetIOService(), [this] { HandleProxyReceiveError(); });
    return;
  }
  // The endpoint has to be read before OpenSocket closes the socket, because it is what the new
  // bind asks for.
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (ec) {
    // never opened or bound: re-arming it would only fail again at once
    LogPrint(eLogError, "SSU2: Socket without local endpoint is not read again");
    return;
  }
  LogPrint(eLogCritical, "SSU2: Reopening socket in HandleReceivedFrom: code ", ecode.value(), ": ",
           ecode.message());
  OpenSocket(ep);
  if (socket.is_open()) Receive(socket);
}

// ---------------------------------------------------------------- the queue

void SSU2Server::InsertToReceivedPacketsQueue(Packet* packet) {
  if (!packet) return;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_ReceivedPacketsQueueMutex);
    // Only the packet that finds the queue empty posts a pass, since a pass takes the whole queue:
    // of three packets arriving before it runs, the first one posts. The test and the push share
    // one lock; otherwise a pass could empty the queue in between and leave the packet without
    // one.
    wasEmpty = m_ReceivedPacketsQueue.empty();
    m_ReceivedPacketsQueue.push_back(packet);
  }
  if (wasEmpty) boost::asio::post(GetIOService(), [this] { HandleReceivedPacketsQueue(); });
}

void SSU2Server::InsertToReceivedPacketsQueue(Packets& packets) {
  if (packets.empty()) return;
  size_t queueSize;
  {
    std::lock_guard<std::mutex> l(m_ReceivedPacketsQueueMutex);
    queueSize = m_ReceivedPacketsQueue.size();
    // The size is tested before the splice, so a queue one short of the limit still takes a whole
    // batch and ends above it. The splice moves the list nodes without copying and leaves packets
    // empty.
    if (queueSize < SSU2_MAX_RECEIVED_QUEUE_SIZE) m_ReceivedPacketsQueue.splice(m_ReceivedPacketsQueue.end(), packets);
  }
  if (queueSize >= SSU2_MAX_RECEIVED_QUEUE_SIZE) {
    LogPrint(eLogError, "SSU2: Received queue size ", queueSize, " exceeds max size ", SSU2_MAX_RECEIVED_QUEUE_SIZE);
    // A full queue refuses the batch as a whole. The drops are counted while the list still holds
    // them, and the buffers go back to the pool here because no pass will see them.
    m_QueueFullDrops += packets.size();
    m_PacketsPool.ReleaseMt(packets);
    packets.clear();
  }
  // a full queue still gets a pass, in case its own was lost
  if (!queueSize || queueSize >= SSU2_MAX_RECEIVED_QUEUE_SIZE)
    boost::asio::post(GetIOService(), [this] { HandleReceivedPacketsQueue(); });
}

size_t SSU2Server::GetReceivedPacketsQueueSize() const {
  std::lock_guard<std::mutex> l(m_ReceivedPacketsQueueMutex);
  return m_ReceivedPacketsQueue.size();
}

// ---------------------------------------------------------------- dispatch ("SSU2")

void SSU2Server::HandleReceivedPacketsQueue() {
  Packets packets;
  {
    // The lock is held just for the swap, so the receive thread can go on queueing while these
    // packets are processed.
    std::lock_guard<std::mutex> l(m_ReceivedPacketsQueueMutex);
    packets.swap(m_ReceivedPacketsQueue);
  }
  for (auto* packet : packets) {
    if (m_UsesProxy)
      ProcessNextPacketFromProxy(packet->buf, packet->len, packet->from);
    else
      ProcessNextPacket(packet->buf, packet->len, packet->from);
  }
  // Sessions work directly in these buffers, so a pointer into one must not be kept beyond this
  // pass.
  m_PacketsPool.ReleaseMt(packets);
  // ProcessNextPacket flushes a session only when a datagram for another ID follows. With
  // datagrams for A, A, B, session A is flushed when B arrives, and B is flushed here.
  if (m_LastSession && m_LastSession->GetState() != eSSU2SessionStateTerminated) m_LastSession->FlushData();
}

void SSU2Server::ProcessNextPacket(uint8_t* buf, size_t len, const Endpoint& sender) {
  const uint8_t* introKey = GetIntroKey();
  if (!introKey) return;
  // Below 40 bytes the masks' sources would overlap the header they mask:
  // no sender could have protected such a header, and no reader may unmask it.
  if (len < SSU2_MIN_RECEIVED_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Datagram of ", len, " bytes from ", sender, " is too short to unmask, dropped");
    return;
  }
  const uint64_t connID = ReadDestConnID(buf, len, introKey);
  // Datagrams tend to come in runs for one session, so the last one found is kept and the table is
  // searched only when the ID changes. An unknown ID leaves m_LastSession null.
  if (!m_LastSession || m_LastSession->GetConnID() != connID) {
    if (m_LastSession) m_LastSession->FlushData();
    auto it = m_Sessions.find(connID);
    m_LastSession = it != m_Sessions.end() ? it->second : nullptr;
  }
  // The local copy keeps the session alive while the cases below reset m_LastSession. A datagram
  // whose ID is known ends in this switch and never reaches the handshake code further down.
  if (auto session = m_LastSession) {
    switch (session->GetState()) {
      case eSSU2SessionStateSessionCreatedSent:
        if (!session->ProcessSessionConfirmed(buf, len)) {
          session->Done();
          m_LastSession = nullptr;
        }
        break;
      case eSSU2SessionStateSessionConfirmedSent:
      case eSSU2SessionStateEstablished:
        session->ProcessData(buf, len, sender);
        break;
      case eSSU2SessionStateClosing:
        session->ProcessData(buf, len, sender);
        // the peer goes on sending: ask again
        if (session->GetState() == eSSU2SessionStateClosing)
          session->RequestTermination(eSSU2TerminationReasonIdleTimeout);
        break;
      case eSSU2SessionStateClosingConfirmed:
      case eSSU2SessionStateTerminated:
        m_LastSession = nullptr;
        break;
      case eSSU2SessionStateIntroduced:
        // The endpoint may still be unset when the hole punch arrives, and then the sender's is
        // taken. Otherwise just the addresses are compared, so a punch from a different port is
        // accepted.
        if (session->GetRemoteEndpoint().address().is_unspecified()) session->SetRemoteEndpoint(sender);
        if (session->GetRemoteEndpoint().address() == sender.address())
          session->ProcessHolePunch(buf, len);
        else {
          LogPrint(eLogWarning, "SSU2: HolePunch address ", sender.address(), " doesn't match RelayResponse ",
                   session->GetRemoteEndpoint().address());
          session->Done();
          m_LastSession = nullptr;
        }
        break;
      case eSSU2SessionStateHolePunch:
        session->ProcessFirstIncomingMessage(connID, buf, len);
        break;
      case eSSU2SessionStatePeerTest:
        session->SetRemoteEndpoint(sender);
        session->ProcessPeerTest(buf, len);
        break;
      default:
        LogPrint(eLogWarning, "SSU2: Invalid session state ", static_cast<int>(session->GetState()));
    }
    return;
  }
  // SessionCreated and Retry are masked with the peer's intro key: found by
  // endpoint. Only this thread changes the table, so no lock for reading.
  // What that session's keys do not open as its answer goes on as a new
  // incoming datagram, through the checks below: the peer may be reaching
  // us at the same moment as we reach it.
  auto it = m_PendingOutgoingSessions.find(sender);
  // SessionCreated is tried only while a SessionRequest is outstanding. In any other state, or
  // when that attempt fails, the datagram is handled as a Retry. The erase changes the table, so
  // unlike the lookup it takes the mutex, and the copied pointer keeps the session alive past it.
  if (it != m_PendingOutgoingSessions.end() && it->second->IsAnswerToHandshake(buf, len)) {
    auto session = it->second;
    if (session->GetState() == eSSU2SessionStateSessionRequestSent && session->ProcessSessionCreated(buf, len)) {
      std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
      m_PendingOutgoingSessions.erase(sender);
    } else
      session->ProcessRetry(buf, len);
    return;
  }
  // Datagrams that matched a session have returned by now, so these checks are spent only on
  // would-be new peers. Port 0 is refused because no answer could be sent there.
  if (!sender.port() || IsInReservedRange(sender.address()) || transports.IsBanned(sender.address())) {
    LogPrint(eLogWarning, "SSU2: Incoming packet received from invalid or banned endpoint ", sender);
    return;
  }
  // Under load new sessions are turned away first, while known ones are still served. The size
  // counts what arrived since the current pass swapped the queue out, not the packets of that
  // pass.
  const size_t queueSize = GetReceivedPacketsQueueSize();
  if (queueSize >= SSU2_STOP_ACCEPTING_NEW_SESSIONS_QUEUE_SIZE) {
    LogPrint(eLogWarning, "SSU2: Incoming session dropped from ", sender, ". Queue size ", queueSize, " exceeds ",
             SSU2_STOP_ACCEPTING_NEW_SESSIONS_QUEUE_SIZE);
    return;
  }
  auto session = CreateIncomingSession();
  // Endpoint, payload size and version are set before the first message is processed, so that an
  // answer sent from there already goes out with them.
  session->SetRemoteEndpoint(sender);
  session->AdjustMaxPayloadSize();
  session->SetVersion(m_Version);
  session->ProcessFirstIncomingMessage(connID, buf, len);
}

std::shared_ptr<SSU2Session> SSU2Server::CreateIncomingSession() { return std::make_shared<SSU2Session>(*this); }

// ---------------------------------------------------------------- sending

void SSU2Server::Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
                      const Endpoint& to) {
  // The empty middle piece adds no bytes to the datagram.
  Send(header, headerLen, nullptr, 0, payload, payloadLen, to);
}

void SSU2Server::Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                      const uint8_t* payload, size_t payloadLen, const Endpoint& to) {
  if (m_UsesProxy) {
    SendThroughProxy(header, headerLen, headerX, headerXLen, payload, payloadLen, to);
    m_SentRecently[to] = i2p::util::GetSecondsSinceEpoch();
    return;
  }
  auto& socket = to.address().is_v6() ? m_SocketV6 : m_SocketV4;
  // With no socket for the family the datagram is dropped silently: it is neither recorded in
  // m_SentRecently nor counted as unsent.
  if (!socket.is_open()) return;
  // The three pieces leave as one datagram without being copied together first.
  std::array<boost::asio::const_buffer, 3> bufs = {boost::asio::buffer(header, headerLen),
                                                   boost::asio::buffer(headerX, headerXLen),
                                                   boost::asio::buffer(payload, payloadLen)};
  boost::system::error_code ec;
  socket.send_to(bufs, to, 0, ec);
  // What a stateful firewall in front of us may now let in from there: it
  // sees the datagram before anything that refuses it.
  m_SentRecently[to] = i2p::util::GetSecondsSinceEpoch();
  if (ec) {
    // would_block means that the send buffer is full, which is ordinary under load, hence the
    // milder log level. The datagram is lost either way; nothing here tries again.
    m_UnsentDatagrams++;
    LogPrint(ec == boost::asio::error::would_block ? eLogInfo : eLogError, "SSU2: Send exception: ", ec.message(),
             " to ", to);
  } else
    UpdateSentBytes(headerLen + headerXLen + payloadLen);
}

}  // namespace transport
}  // namespace i2p
