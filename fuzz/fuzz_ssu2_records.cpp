// The SSU2 blocks that carry an endpoint (Address, relay and peer-test
// endpoints) or a router record (RouterInfo, plain or gzipped), read from
// the network as a session reads them.
//
// Input: byte 0 picks the reader (even: endpoint, odd: record); the rest is
// the block body.

#include <cstdint>
#include <cstring>

#include "FuzzCommon.h"
#include "transport/ssu2/SSU2AddressBlocks.h"

using namespace i2p::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  const uint8_t* body = data + 1;
  const size_t len = size - 1;
  if (!(data[0] & 1)) {
    boost::asio::ip::udp::endpoint ep;
    if (ExtractEndpoint(body, len, ep)) {
      // what is read is written back the same
      uint8_t out[18];
      FUZZ_CHECK(CreateEndpoint(out, sizeof(out), ep) == len);
      FUZZ_CHECK(std::memcmp(out, body, len) == 0);
    }
    return 0;
  }
  auto ri = ExtractRouterInfo(body, len);
  if (ri) FUZZ_CHECK(ri->GetBufferLen() <= SSU2_MAX_EXTRACTED_ROUTERINFO_SIZE);
  return 0;
}
