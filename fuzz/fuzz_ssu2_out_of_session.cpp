// PeerTest and HolePunch datagrams from the network, for a peer-test
// session and for a session waiting for an introduction. The input's first
// byte picks the receiver and whether the rest is sealed with our intro key
// as a sender would seal it (so that the blocks reach the handlers) or
// taken as the raw datagram.

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Packets.h"
#include "FuzzSSU2Server.h"
#include "transport/ssu2/SSU2OutOfSession.h"
#include "transport/ssu2/SSU2RelayBlocks.h"

using namespace i2p::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 1 || size > SSU2_MAX_PACKET_SIZE) return 0;
  const bool peerTest = data[0] & 1, sealed = data[0] & 2;
  const uint32_t nonce = 0x01020304;
  std::shared_ptr<SSU2Session> session;
  if (peerTest)
    session = std::make_shared<SSU2PeerTestSession>(server, (data[0] & 4) ? NonceConnID(nonce) : 0,
                                                    (data[0] & 4) ? 0 : NonceConnID(nonce));
  else {
    session = std::make_shared<SSU2Session>(server);
    session->SetSourceConnID(NonceConnID(nonce));
    session->SetState(eSSU2SessionStateIntroduced);
  }
  session->SetRemoteEndpoint({boost::asio::ip::make_address("10.0.0.9"), 9000});
  server.AddSession(session);
  std::vector<uint8_t> datagram;
  if (sealed) {
    auto header = fuzzssu2::LongHeader(session->GetSourceConnID(), 7, peerTest ? eSSU2PeerTest : eSSU2HolePunch, 2);
    datagram = fuzzssu2::SealWithIntroKey(header, ~NonceConnID(nonce), 0, data + 1, size - 1, server.GetIntroKey());
  } else
    datagram.assign(data + 1, data + size);
  if (datagram.size() <= SSU2_MAX_PACKET_SIZE) {
    if (peerTest)
      session->ProcessPeerTest(datagram.data(), datagram.size());
    else
      session->ProcessHolePunch(datagram.data(), datagram.size());
  }
  server.Poll();
  session->Terminate();
  server.Reset();
  return 0;
}
