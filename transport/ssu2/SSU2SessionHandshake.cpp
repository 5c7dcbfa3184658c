// The handshake: token request and retry, SessionRequest, SessionCreated and
// SessionConfirmed, and the blocks that only the handshake reads closely
// (DateTime, RouterInfo, Address, the first Ack).
//
// Not built yet: an outgoing attempt ends at once, and an incoming first
// datagram is not taken, so no SSU2 session is ever established.

#include "base/Log.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

bool SSU2Session::ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) {
  (void)connID, (void)buf;
  LogPrint(eLogDebug, "SSU2: No handshake with ", m_RemoteEndpoint, ", datagram of ", len, " bytes dropped");
  return false;
}

bool SSU2Session::ProcessSessionCreated(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  return false;
}

bool SSU2Session::ProcessSessionConfirmed(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  return false;
}

bool SSU2Session::ProcessRetry(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  return false;
}

void SSU2Session::SendTokenRequest() {
  LogPrint(eLogInfo, "SSU2: No handshake with ", m_RemoteEndpoint, ", connection not attempted");
  Terminate();
}

bool SSU2Session::SendSessionRequest(uint64_t token) {
  (void)token;
  return false;
}

void SSU2Session::HandleDateTime(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleRouterInfo(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleAddress(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleAck(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

uint32_t SSU2Session::SendData(const uint8_t* buf, size_t len, uint8_t flags) {
  (void)buf, (void)len, (void)flags;
  return 0;
}

void SSU2Session::SendQuickAck() {}

}  // namespace transport
}  // namespace i2p
