// Relay and peer-test blocks inside an established session (or one waiting
// for an introduction): the input's first byte picks the session's state
// and the block type, the rest is the block's body. A second established
// session is registered under relay tag 1, so that requests can be passed on.

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

const uint8_t kBlocks[] = {eSSU2BlkRelayRequest, eSSU2BlkRelayResponse, eSSU2BlkRelayIntro, eSSU2BlkPeerTest};

std::shared_ptr<SSU2Session> Established(fuzzssu2::Server& server, uint64_t connID) {
  auto s = std::make_shared<SSU2Session>(server);
  s->SetRemoteEndpoint({boost::asio::ip::make_address("10.0.0.7"), static_cast<uint16_t>(7000 + connID)});
  s->SetRemoteIdentity(server.GetPrivateKeys().GetPublic());
  s->SetSourceConnID(connID);
  s->SetState(eSSU2SessionStateEstablished);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 1 || size > 2048) return 0;
  auto session = Established(server, 11);
  if (data[0] & 0x80) session->SetState(eSSU2SessionStateIntroduced);
  auto charlie = Established(server, 12);
  server.AddSession(charlie);
  server.AddRelay(1, charlie);
  std::vector<uint8_t> block(3 + size - 1);
  block[0] = kBlocks[data[0] % sizeof(kBlocks)];
  block[1] = static_cast<uint8_t>((size - 1) >> 8);
  block[2] = static_cast<uint8_t>(size - 1);
  std::copy(data + 1, data + size, block.begin() + 3);
  session->HandlePayload(block.data(), block.size());
  server.Poll();  // a RelayIntro's second attempt, posted terminations
  FUZZ_CHECK(session->GetMaxPayloadSize() <= 1440);
  session->Terminate();
  charlie->Terminate();
  server.Reset();
  return 0;
}
