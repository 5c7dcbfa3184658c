/*
 * Numbers the bursts a tunnel end sends, decides whether the first packet of each goes out
 * repliable or raw, and turns the peer's options into an RTT and a hold-back state. A burst is
 * ForwardFirst, then ForwardRaw for whatever else was waiting, then EndBurst, which advances the
 * packet number. Requested acknowledgements wait in m_UnackedDatagrams until Acked clears them,
 * while HandleAckTimeout forgets the RTT and probes the peer. Stop and the timer completion take
 * m_ConnectionMutex themselves; the other methods leave that to the caller, and the mutex is not
 * recursive.
 */
#include "client/UDPConnection.h"

#include <chrono>

#include "base/Log.h"
#include "base/Mapping.h"
#include "destination/Datagram.h"
#include "destination/DatagramSession.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace client {

namespace {

// Stands in for the buffer of zero-length sends, since acknowledgements and probes pass a null
// one.
const uint8_t EMPTY_PAYLOAD[1] = {0};

}  // namespace

UDPConnection::UDPConnection(boost::asio::io_context& service,
                             std::shared_ptr<datagram::DatagramDestination> datagramDestination)
    : m_DatagramDestination(std::move(datagramDestination)),
      m_AckTimer(std::make_unique<boost::asio::steady_timer>(service)) {}

UDPConnection::~UDPConnection() { m_AckTimer->cancel(); }

void UDPConnection::Stop() {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  CancelAckTimer();
}

void UDPConnection::Reset(boost::asio::io_context& service,
                          std::shared_ptr<datagram::DatagramDestination> datagramDestination) {
  CancelAckTimer();
  // A timer stays bound to the io_context it was made with, so another service needs a new timer.
  if (&m_AckTimer->get_executor().context() != &service)
    m_AckTimer = std::make_unique<boost::asio::steady_timer>(service);
  // The cached session belongs to the old destination; dropping it makes GetDatagramSession ask
  // the new one.
  if (datagramDestination != m_DatagramDestination) m_LastDatagramSession.reset();
  m_DatagramDestination = std::move(datagramDestination);
}

void UDPConnection::CancelAckTimer() {
  // A cancelled wait is no wait: the next request arms a new one.
  m_AckTimerSeqn = 0;
  // cancel() cannot recall a completion already queued as expired, so the new number makes the one
  // it captured stale.
  m_AckTimerGeneration++;
  m_AckTimer->cancel();
}

void UDPConnection::SetIdentity(const data::IdentHash& ident) {
  m_RemoteIdent = ident;
  m_IsRemoteKnown = true;
}

std::shared_ptr<datagram::DatagramSession> UDPConnection::GetDatagramSession() {
  if (auto session = m_LastDatagramSession.lock()) return session;
  if (!m_IsRemoteKnown || !m_DatagramDestination) return nullptr;
  auto session = m_DatagramDestination->GetSession(m_RemoteIdent);
  m_LastDatagramSession = session;
  return session;
}

uint64_t UDPConnection::GetRepliableInterval() const {
  // An RTT of 400 ms gives 40 ms; 50 ms or 1000 ms falls outside the range and gives the default
  // 100 ms.
  if (m_RTT >= UDP_MIN_PACED_RTT && m_RTT < UDP_MAX_PACED_RTT) return m_RTT / 10;
  return UDP_REPLIABLE_DATAGRAM_INTERVAL;
}

bool UDPConnection::MayForwardWhileHeldBack(uint64_t now) {
  if (m_CanSend) return true;
  if (!m_IsFirstAck && now > m_LastRepliableDatagramTime + UDP_CLIENT_RESET_INTERVAL) {
    // The peer acknowledged once and then fell silent: start over.
    m_IsFirstAck = true;
    m_CanSend = true;
    m_UnackedDatagrams.clear();
    m_AckTimerSeqn = 0;
    m_RTT = 0;
    return true;
  }
  // Before any acknowledgement, one packet may pass once more than a second has gone by since the
  // last repliable datagram, and it serves as the probe.
  return m_IsFirstAck && now > m_LastRepliableDatagramTime + UDP_CLIENT_PROBE_INTERVAL;
}

bool UDPConnection::MaySendMore() const {
  // With packet 10 the oldest outstanding, a burst may start at number 510 but not at 511.
  return m_UnackedDatagrams.empty() || m_NextSendPacketNum <= m_UnackedDatagrams.front().first + UDP_MAX_PACKETS_AHEAD;
}

void UDPConnection::SendDatagram(const std::shared_ptr<datagram::DatagramSession>& session, const uint8_t* buf,
                                 size_t len, uint16_t fromPort, uint16_t toPort, const util::Mapping* options) {
  if (m_DatagramDestination) m_DatagramDestination->SendDatagram(session, len ? buf : EMPTY_PAYLOAD, len, fromPort,
                                                                 toPort, options);
}

void UDPConnection::ForwardFirst(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort,
                                 datagram::DatagramVersion version, End end) {
  uint64_t now = garlic::GetGarlicMilliseconds();
  auto session = GetDatagramSession();
  uint64_t interval = GetRepliableInterval();
  // At an interval of 100 ms and a last repliable datagram at 5000, a packet at 5100 still goes
  // raw and one at 5101 goes repliable.
  if (m_LastRepliableDatagramTime + interval >= now) {
    ForwardRaw(buf, len, fromPort, toPort);
    return;
  }
  if (version == datagram::eDatagramV3) {
    uint8_t flags = 0;
    // With a measured RTT and a wait armed, a request is due only when the
    // newest outstanding one is older than the interval.
    bool requested = m_RTT && m_AckTimerSeqn &&
                     (m_UnackedDatagrams.empty() || m_UnackedDatagrams.back().second >= now - interval);
    if (!requested) {
      flags |= UDP_SESSION_FLAG_ACK_REQUESTED;
      m_UnackedDatagrams.emplace_back(m_NextSendPacketNum, now);
      ScheduleAckTimer(m_NextSendPacketNum);
    }
    if (m_IsFirstAck) flags |= UDP_SESSION_FLAG_RESTART;
    util::Mapping options;
    // The number is that of the burst's first packet; it stays unchanged until EndBurst, so the
    // same value serves the list, the timer and the option.
    options.Put(UDP_SESSION_SEQN, m_NextSendPacketNum);
    if (m_LastReceivedPacketNum) options.Put(UDP_SESSION_ACKED, m_LastReceivedPacketNum);
    if (flags) options.Put(UDP_SESSION_FLAGS, flags);
    SendDatagram(session, buf, len, fromPort, toPort, &options);
    if (end == eServerEnd)
      ScheduleAckTimer(m_NextSendPacketNum);
    else if (m_IsFirstAck)
      m_CanSend = false;  // the next one waits for an answer or the next probe
  } else
    SendDatagram(session, buf, len, fromPort, toPort, nullptr);
  m_LastRepliableDatagramTime = now;
}

void UDPConnection::ForwardRaw(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort) {
  if (m_DatagramDestination)
    m_DatagramDestination->SendRawDatagram(GetDatagramSession(), len ? buf : EMPTY_PAYLOAD, len, fromPort, toPort);
}

void UDPConnection::EndBurst(int drained) {
  // Raw packets carry no number but still use one up: a burst starting at 5 with 3 drained packets
  // makes the next one start at 9.
  m_NextSendPacketNum += drained + 1;
  if (m_DatagramDestination) m_DatagramDestination->FlushSendQueue(GetDatagramSession());
}

bool UDPConnection::IsRawDatagramFromRemote() {
  auto receiving = m_DatagramDestination ? m_DatagramDestination->GetReceivingSession() : nullptr;
  auto session = GetDatagramSession();
  auto ls = session ? session->GetRemoteLeaseSet() : nullptr;
  if (receiving && ls && datagram::IsStaticKeyOf(*ls, *receiving)) return true;
  LogPrint(eLogInfo, "UDP Connection: Raw datagram not from ", m_IsRemoteKnown ? m_RemoteIdent.ToBase32() : "", ", dropped");
  return false;
}

void UDPConnection::HandleOptions(const util::Mapping& options, End end, uint16_t fromPort, uint16_t toPort) {
  uint32_t seqn = 0;
  // Late or reordered datagrams never lower the highest number here; only the restart flag below
  // can.
  if (options.Get(UDP_SESSION_SEQN, seqn) && seqn > m_LastReceivedPacketNum) m_LastReceivedPacketNum = seqn;
  uint8_t flags = 0;
  if (options.Get(UDP_SESSION_FLAGS, flags)) {
    if ((flags & UDP_SESSION_FLAG_RESET_PATH) && end == eServerEnd)
      if (auto session = GetDatagramSession()) session->DropSharedRoutingPath();
    // After a peer restarts, its seqn 1 replaces a stored 700. This comes before the
    // acknowledgement so that the answer already carries the new number.
    if ((flags & UDP_SESSION_FLAG_RESTART) && seqn) m_LastReceivedPacketNum = seqn;
    if (flags & UDP_SESSION_FLAG_ACK_REQUESTED) {
      util::Mapping ack;
      ack.Put(UDP_SESSION_ACKED, m_LastReceivedPacketNum);
      SendDatagram(GetDatagramSession(), nullptr, 0, fromPort, toPort, &ack);
      // The acknowledgement was itself repliable, so it counts towards the pacing in ForwardFirst.
      m_LastRepliableDatagramTime = garlic::GetGarlicMilliseconds();
    }
  }
  uint32_t acked = 0;
  if (options.Get(UDP_SESSION_ACKED, acked)) Acked(acked);
}

void UDPConnection::Acked(uint32_t seqn) {
  m_IsFirstAck = false;
  if (m_AckTimerSeqn) {
    if (seqn >= m_AckTimerSeqn) CancelAckTimer();
  } else if (!m_UnackedDatagrams.empty())
    seqn = m_UnackedDatagrams.back().first;  // covers everything outstanding
  // Nothing outstanding is covered, so neither the RTT nor m_CanSend changes.
  if (m_UnackedDatagrams.empty() || seqn < m_UnackedDatagrams.front().first) return;
  uint64_t now = garlic::GetGarlicMilliseconds();
  bool rttChanged = false;
  auto it = m_UnackedDatagrams.begin();
  for (; it != m_UnackedDatagrams.end() && it->first <= seqn; ++it) {
    // Only the packet named by the acknowledgement gives a sample; older ones are merely cleared.
    // While held back no sample is taken.
    if (it->first != seqn || !m_CanSend) continue;
    uint64_t sample = now > it->second ? now - it->second : 0;
    // Each sample weighs as much as all the history: an RTT of 200 ms and a sample of 100 ms give
    // 150 ms.
    m_RTT = m_RTT ? (m_RTT + sample) / 2 : sample;
    rttChanged = true;
  }
  m_UnackedDatagrams.erase(m_UnackedDatagrams.begin(), it);
  m_CanSend = true;
  // The remaining requests get a fresh wait based on the new RTT, aimed at the newest of them.
  if (rttChanged && !m_UnackedDatagrams.empty()) {
    CancelAckTimer();
    ScheduleAckTimer(m_UnackedDatagrams.back().first);
  }
}

void UDPConnection::ScheduleAckTimer(uint32_t seqn) {
  // An armed wait keeps its packet and deadline; later requests do not push it back.
  if (m_AckTimerSeqn) return;
  m_AckTimerSeqn = seqn;
  // A measured RTT of 300 ms waits 600 ms; without one the wait is 8 seconds.
  m_AckTimer->expires_after(std::chrono::milliseconds(m_RTT ? 2 * m_RTT : UDP_ACK_TIMEOUT));
  uint64_t generation = ++m_AckTimerGeneration;
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  m_AckTimer->async_wait([weak, generation](const boost::system::error_code& ecode) {
    auto self = weak.lock();
    if (!self || ecode == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> l(self->m_ConnectionMutex);
    // A wait replaced or cancelled after it had expired is over too.
    if (generation == self->m_AckTimerGeneration) self->HandleAckTimeout();
  });
}

void UDPConnection::HandleAckTimeout() {
  LogPrint(eLogInfo, "UDP Connection: Packet ", m_AckTimerSeqn, " was not acked");
  if (m_IsFirstAck) m_CanSend = false;
  // While this is 0, Acked lets an acknowledgement of whatever number clear the whole list.
  m_AckTimerSeqn = 0;
  // The old RTT may belong to the path being dropped; 0 brings back the default pacing and
  // timeout.
  m_RTT = 0;
  if (!m_UnackedDatagrams.empty()) ScheduleAckTimer(0);
  if (auto session = GetDatagramSession()) {
    session->DropSharedRoutingPath();
    session->RequestUpdatedLeaseSet();
    // The probe carries no seqn, so it leaves the peer's highest received number alone and only
    // asks for it back.
    util::Mapping probe;
    probe.Put(UDP_SESSION_FLAGS, static_cast<uint8_t>(UDP_SESSION_FLAG_RESET_PATH | UDP_SESSION_FLAG_ACK_REQUESTED));
    SendDatagram(session, nullptr, 0, 0, 0, &probe);
  }
}

}  // namespace client
}  // namespace i2p
