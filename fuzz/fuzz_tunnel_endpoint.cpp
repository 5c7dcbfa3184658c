// Decrypted TunnelData messages at both kinds of endpoint. The input is
// one flag byte (bit 0: make each checksum match; bit 1: clean up between
// messages) and then the payloads, 1028 bytes each (a short last one is
// filled with zeros). The same messages go to an inbound and a transit
// endpoint, which reassemble and deliver what they can.

#include <cstdint>
#include <cstring>

#include "FuzzCommon.h"
#include "FuzzTunnel.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelEndpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzztunnel::InstallServices();
  if (size < 1) return 0;
  bool fixChecksum = data[0] & 1, cleanup = data[0] & 2;
  data++;
  size--;
  i2p::tunnel::TunnelEndpoint inbound(true), transit(false);
  uint64_t count = 0;
  for (size_t pos = 0; pos < size && count < 64; pos += i2p::TUNNEL_DATA_MSG_SIZE, count++) {
    uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE] = {};
    std::memcpy(payload, data + pos, std::min(size - pos, i2p::TUNNEL_DATA_MSG_SIZE));
    if (fixChecksum) fuzztunnel::FixChecksum(payload);
    for (auto* endpoint : {&inbound, &transit}) {
      auto msg = fuzztunnel::EndpointMessage(payload);
      endpoint->HandleDecryptedTunnelDataMsg(msg);
      if (cleanup) endpoint->Cleanup();
    }
  }
  transit.FlushI2NPMsgs();
  FUZZ_CHECK(inbound.GetNumReceivedBytes() == count * i2p::TUNNEL_DATA_MSG_SIZE);
  FUZZ_CHECK(transit.GetNumReceivedBytes() == count * i2p::TUNNEL_DATA_MSG_SIZE);
  FUZZ_CHECK(!inbound.GetCurrentHash());
  return 0;
}
