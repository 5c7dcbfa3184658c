/*
 * Runs one ping from sending to its single reply. Send arms the timer and installs the pong
 * handler, both of which hold the ping, so it lives on without another owner. Pong, time-out and
 * cancellation each go through Settle first, and the one that wins takes down what the others
 * would have used. The settled flag has no lock, so these steps must stay on the destination's
 * thread.
 */
#include "protocols/bob/BOBPing.h"

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"

namespace i2p {
namespace client {

BOBPing::BOBPing(const std::shared_ptr<ClientDestination>& destination,
                 std::shared_ptr<stream::StreamingDestination> streaming, Reply reply)
    : m_Destination(destination),
      m_Streaming(std::move(streaming)),
      m_Timer(destination->GetService()),
      m_Reply(std::move(reply)) {}

void BOBPing::Send(std::shared_ptr<const data::LeaseSet> leaseSet, std::chrono::milliseconds timeout) {
  auto streaming = m_Streaming.lock();
  if (!streaming) return;
  m_Timeout = timeout;
  m_Timer.expires_after(timeout);
  // Armed before the ping goes out, so a ping that gets no answer still ends in a reply.
  m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->HandleTimeout(ec); });
  m_SendTime = i2p::util::GetMillisecondsSinceEpoch();
  streaming->SetPongHandler([self = shared_from_this()](const data::IdentHash* from) { self->HandlePong(from); });
  streaming->SendPing(std::move(leaseSet));
}

bool BOBPing::Settle() {
  if (m_Settled) return false;
  m_Settled = true;
  return true;
}

void BOBPing::ResetPongHandler() {
  if (auto streaming = m_Streaming.lock()) streaming->ResetPongHandler();
}

void BOBPing::HandlePong(const data::IdentHash* from) {
  // Settling comes before the timer is cancelled: a time-out already queued can no longer be
  // cancelled, and then finds the ping settled.
  if (!Settle()) return;
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  // The clock may have been set back since sending; the unsigned difference would then wrap to a
  // huge number, so 0 is shown.
  uint64_t elapsed = now > m_SendTime ? now - m_SendTime : 0;
  ResetPongHandler();
  m_Timer.cancel();
  std::string text = from ? "pong from " + from->ToBase32() + ".b32.i2p: time=" : std::string("pong: time=");
  text += std::to_string(elapsed) + " ms";
  m_Reply(true, text);
}

void BOBPing::HandleTimeout(const boost::system::error_code& ec) {
  // An aborted wait means the timer was cancelled or set anew, not that time ran out.
  if (ec == boost::asio::error::operation_aborted || !Settle()) return;
  LogPrint(eLogDebug, "BOB: Pong not received after ", m_Timeout.count(), " millliseconds");
  ResetPongHandler();
  m_Reply(false, "timeout");
}

void BOBPing::CancelOnItsThread() {
  // Through the destination, which lives while it is held here: the timer's
  // service is the destination's.
  if (auto destination = m_Destination.lock()) destination->Post([self = shared_from_this()] { self->Cancel(); });
}

// m_Reply is not called here, so whoever cancels gets no answer.
void BOBPing::Cancel() {
  if (!Settle()) return;
  ResetPongHandler();
  m_Timer.cancel();
}

}  // namespace client
}  // namespace i2p
