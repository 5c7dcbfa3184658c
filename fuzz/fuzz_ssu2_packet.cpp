// SSU2 datagrams from the network, dispatched by a server with fixed keys
// that holds a session in each state and one pending outgoing session.
//
// Input: byte 0 picks the connection ID written (masked under the server's
// intro key) into the datagram: one of the sessions', or the datagram's own
// bytes; byte 1 the sender (a session's peer, the pending session's peer, a
// new one, one with port 0); the rest is the datagram, which goes through
// the received-packet queue as the receive thread hands it over.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;
using Endpoint = boost::asio::ip::udp::endpoint;

namespace {

const SSU2SessionState kStates[] = {
    eSSU2SessionStateSessionCreatedSent, eSSU2SessionStateSessionConfirmedSent, eSSU2SessionStateEstablished,
    eSSU2SessionStateClosing,            eSSU2SessionStateClosingConfirmed,     eSSU2SessionStateIntroduced,
    eSSU2SessionStateHolePunch,          eSSU2SessionStatePeerTest,             eSSU2SessionStateUnknown};
constexpr size_t kNumStates = sizeof(kStates) / sizeof(kStates[0]);

Endpoint Ep(const char* host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 2 || size - 2 > SSU2_MAX_PACKET_SIZE) return 0;
  const Endpoint peer = Ep("10.0.0.9", 9000), pendingPeer = Ep("10.0.0.10", 9000);
  for (size_t i = 0; i < kNumStates; i++) {
    auto s = std::make_shared<SSU2Session>(server);
    s->SetSourceConnID(i + 1);
    s->SetRemoteEndpoint(peer);
    s->SetState(kStates[i]);
    FUZZ_CHECK(server.AddSession(s));
  }
  auto pending = std::make_shared<SSU2Session>(server);
  pending->SetRemoteEndpoint(pendingPeer);
  pending->SetState(eSSU2SessionStateSessionRequestSent);
  FUZZ_CHECK(server.AddPendingOutgoingSession(pending));

  std::vector<uint8_t> datagram(data + 2, data + size);
  const size_t choice = data[0] % (kNumStates + 1);
  if (choice < kNumStates && datagram.size() >= SSU2_HEADER_MASK_SOURCE_SIZE) {
    SSU2Header h;
    h.SetConnID(choice + 1);
    MaskHeaderWord1(h, server.GetIntroKey(), datagram.data() + datagram.size());
    std::memcpy(datagram.data(), h.buf, 8);
  }
  const Endpoint senders[] = {peer, pendingPeer, Ep("10.0.0.11", 1234), Ep("10.0.0.12", 0), Ep("2001:db8::9", 5)};
  auto* packet = server.NewPacket();
  std::copy(datagram.begin(), datagram.end(), packet->buf);  // may be empty
  packet->len = datagram.size();
  packet->from = senders[data[1] % (sizeof(senders) / sizeof(senders[0]))];
  server.InsertToReceivedPacketsQueue(packet);
  server.Poll();
  server.Reset();
  return 0;
}
