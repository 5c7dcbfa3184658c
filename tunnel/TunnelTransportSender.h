#ifndef TUNNEL_TUNNEL_TRANSPORT_SENDER_H
#define TUNNEL_TUNNEL_TRANSPORT_SENDER_H

// Hands batches of tunnel messages to the next router. The first batch goes
// through the transports manager, which finds or opens a session; once that
// session is established, later batches go straight to it on the caller's
// thread, until it closes or the owner calls Reset because its target
// changed. The sender never blocks: the manager's answer is only polled.
//
// Not locked: the owner serialises its calls (an outbound tunnel's send
// lock, a transit gateway's mutex, or the "Tunnels" thread). Only
// GetCurrentTransport may be called from elsewhere (the console).

#include <memory>
#include <mutex>

#include "data/Tag.h"
#include "i2np/I2NPServices.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

class TunnelTransportSender {
 public:
  TunnelTransportSender() = default;
  TunnelTransportSender(const TunnelTransportSender&) = delete;
  TunnelTransportSender& operator=(const TunnelTransportSender&) = delete;

  void SendMessagesTo(const i2p::data::IdentHash& to, I2NPMessageList&& msgs);
  // Takes the caller's messages; its list is empty on return.
  void SendMessagesTo(const i2p::data::IdentHash& to, I2NPMessageList& msgs);
  // Forgets the session and the manager's pending answer.
  void Reset();
  // The established session in use, while it lives.
  std::shared_ptr<i2p::transport::TransportSession> GetCurrentTransport() const;

 private:
  // The manager's answer when it is there; empty while it is not, or when
  // it holds no established session.
  std::shared_ptr<i2p::transport::TransportSession> TakePendingTransport();
  void SetCurrentTransport(std::weak_ptr<i2p::transport::TransportSession> transport);

  mutable std::mutex m_CurrentTransportMutex;  // against the console's reads
  std::weak_ptr<i2p::transport::TransportSession> m_CurrentTransport;
  TransportSessionFuture m_PendingTransport;
};

}  // namespace tunnel
}  // namespace i2p

#endif
