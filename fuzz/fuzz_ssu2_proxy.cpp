// Datagrams that a SOCKS5 UDP relay delivers to a server in proxy mode: the
// relay's header is taken off and the rest dispatched from the peer it names.
//
// Input: byte 0 picks the sender (bit 0: the relay, or a stranger on the
// same socket) and the header (bits 1-2: the input's own bytes, a sound IPv4
// or IPv6 header in front of them, or the input's own bytes again); byte 1,
// when odd, writes the established session's connection ID (masked under the
// server's intro key) into the datagram behind a sound header; the rest is
// the datagram, which goes through the received-packet queue as the receive
// thread hands it over.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "base/ProxyCodec.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;
using Endpoint = boost::asio::ip::udp::endpoint;

namespace {

Endpoint Ep(const char* host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

class ProxyServer : public fuzzssu2::Server {
 public:
  ProxyServer() { FUZZ_CHECK(SetProxy("10.0.0.50", 1080)); }
  void Associate(const Endpoint& relay) { m_ProxyRelay = relay; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ProxyServer server;
  if (size < 2 || size - 2 > SSU2_MAX_PACKET_SIZE) return 0;
  const Endpoint relay = Ep("10.0.0.50", 5000), peer = Ep("10.0.0.9", 9000);
  server.Associate(relay);
  auto s = std::make_shared<SSU2Session>(server);
  s->SetSourceConnID(1);
  s->SetRemoteEndpoint(peer);
  s->SetState(eSSU2SessionStateEstablished);
  FUZZ_CHECK(server.AddSession(s));

  std::vector<uint8_t> datagram(data + 2, data + size);
  const int mode = (data[0] >> 1) & 3;
  if (mode == 1 || mode == 2) {
    if ((data[1] & 1) && datagram.size() >= SSU2_HEADER_MASK_SOURCE_SIZE) {
      SSU2Header h;
      h.SetConnID(1);
      MaskHeaderWord1(h, server.GetIntroKey(), datagram.data() + datagram.size());
      std::memcpy(datagram.data(), h.buf, 8);
    }
    uint8_t header[i2p::util::SOCKS5_UDP_HEADER_SIZE_V6];
    const auto from = mode == 1 ? peer : Ep("2001:db8::9", 9000);
    const size_t len = i2p::util::WriteSocks5UDPHeader(header, sizeof(header), from.address(), from.port());
    datagram.insert(datagram.begin(), header, header + len);
    if (datagram.size() > SSU2_MAX_PACKET_SIZE) return 0;
  }
  auto* packet = server.NewPacket();
  std::copy(datagram.begin(), datagram.end(), packet->buf);  // may be empty
  packet->len = datagram.size();
  packet->from = (data[0] & 1) ? relay : Ep("10.0.0.51", 5000);
  server.InsertToReceivedPacketsQueue(packet);
  server.Poll();
  server.Reset();
  return 0;
}
