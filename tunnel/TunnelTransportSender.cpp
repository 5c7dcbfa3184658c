#include "tunnel/TunnelTransportSender.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "transport/TransportSession.h"

namespace i2p {
namespace tunnel {

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to, I2NPMessageList&& msgs) {
  if (msgs.empty()) return;
  auto transport = GetCurrentTransport();
  // A closed session may live on in other holders (another sender's answer
  // not yet taken), and it throws away what it is given.
  if (transport && !transport->IsEstablished()) {
    SetCurrentTransport({});
    transport = nullptr;
  }
  if (!transport && m_PendingTransport.valid()) {
    if (m_PendingTransport.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Still connecting: the manager queues this batch behind the first.
      GetTunnelTransports()->SendMessages(to, std::move(msgs));
      return;
    }
    transport = TakePendingTransport();
  }
  if (transport) {
    transport->SendI2NPMessages(msgs);
    return;
  }
  m_PendingTransport = GetTunnelTransports()->SendMessages(to, std::move(msgs));
}

void TunnelTransportSender::SendMessagesTo(const i2p::data::IdentHash& to, I2NPMessageList& msgs) {
  I2NPMessageList taken;
  taken.swap(msgs);
  SendMessagesTo(to, std::move(taken));
}

std::shared_ptr<i2p::transport::TransportSession> TunnelTransportSender::TakePendingTransport() {
  std::shared_ptr<i2p::transport::TransportSession> transport;
  try {
    transport = m_PendingTransport.get();
  } catch (std::exception& ex) {
    // The manager stopped before it ran the hand-over.
    LogPrint(eLogDebug, "Tunnel: No session from the transports: ", ex.what());
  }
  if (!transport || !transport->IsEstablished()) return nullptr;
  SetCurrentTransport(transport);
  return transport;
}

void TunnelTransportSender::Reset() {
  SetCurrentTransport({});
  if (m_PendingTransport.valid()) m_PendingTransport = TransportSessionFuture();
}

std::shared_ptr<i2p::transport::TransportSession> TunnelTransportSender::GetCurrentTransport() const {
  std::lock_guard<std::mutex> l(m_CurrentTransportMutex);
  return m_CurrentTransport.lock();
}

void TunnelTransportSender::SetCurrentTransport(std::weak_ptr<i2p::transport::TransportSession> transport) {
  std::lock_guard<std::mutex> l(m_CurrentTransportMutex);
  m_CurrentTransport = std::move(transport);
}

}  // namespace tunnel
}  // namespace i2p
