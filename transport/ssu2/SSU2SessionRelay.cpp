// Relay and hole punching (introductions of firewalled routers) and the
// peer-test messages carried inside sessions.
//
// Not built yet: relay and peer-test blocks are read past, and no test or
// introduction is started.

#include "base/Log.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

bool SSU2Session::ProcessPeerTest(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  LogPrint(eLogWarning, "SSU2:  Unexpected peer test message for this session type");
  return false;
}

void SSU2Session::HandlePeerTest(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

bool SSU2Session::ProcessHolePunch(uint8_t* buf, size_t len) {
  (void)buf, (void)len;
  return false;
}

void SSU2Session::SendPeerTest() {}

void SSU2Session::HandleRelayRequest(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleRelayIntro(const uint8_t* buf, size_t len, int attempts) {
  (void)buf, (void)len, (void)attempts;
}

void SSU2Session::HandleRelayResponse(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

}  // namespace transport
}  // namespace i2p
