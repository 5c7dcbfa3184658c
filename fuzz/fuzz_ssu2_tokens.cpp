// The packets of the token exchange from the network, sealed with the right
// intro keys so that their blocks are read: a TokenRequest to the server's
// Bob (answered with a Retry) and a Retry to an Alice of the server that is
// waiting for one (answered with a SessionRequest, or the end).
//
// Input: byte 0 picks the packet (bit 0: Retry, else TokenRequest), whether
// it is sealed (bit 1 clear) or taken raw (bit 1 set), and for a Retry
// whether it names Alice's connection (bit 2 clear); byte 1 is the version
// byte; bytes 2-9 the Retry's token; the rest the blocks (or the raw
// datagram).

#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzSSU2Packets.h"
#include "FuzzSSU2Server.h"
#include "data/PrivateKeys.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;
using Endpoint = boost::asio::ip::udp::endpoint;

namespace {

constexpr uint64_t kAliceConnID = 0x1111, kBobConnID = 0x2222;
const uint8_t kBobIntroKey[32] = {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                  0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42,
                                  0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};

Endpoint Ep(const char* host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// Bob of Alice's attempt: his address (keys of the server's own: any will do)
// and his identity.
std::shared_ptr<SSU2Session> WaitingAlice(fuzzssu2::Server& server, const Endpoint& bob) {
  static const auto bobKeys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  auto address = fuzzssu2::OwnAddress("10.0.0.20");
  address->port = bob.port();
  address->i = i2p::data::Tag<32>(kBobIntroKey);
  address->s = i2p::data::Tag<32>(server.GetStaticKeys().GetPublicKey());
  auto alice = std::make_shared<SSU2Session>(server);
  alice->SetAddress(address);
  alice->SetRemoteEndpoint(bob);
  alice->SetRemoteIdentity(bobKeys.GetPublic());
  alice->SetSourceConnID(kAliceConnID);
  alice->SetDestConnID(kBobConnID);
  alice->AdjustMaxPayloadSize();
  return alice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 10 || size > SSU2_MAX_PACKET_SIZE) return 0;
  const bool retry = data[0] & 1, raw = data[0] & 2, stranger = data[0] & 4;
  uint64_t token;
  std::memcpy(&token, data + 2, 8);
  const uint8_t* blocks = data + 10;
  const size_t len = size - 10;
  fuzzssu2::Bytes datagram;
  const Endpoint bob = Ep("10.0.0.20", 9000), alice = Ep("10.0.0.21", 9001);
  if (retry) {
    FUZZ_CHECK(server.AddPendingOutgoingSession(WaitingAlice(server, bob)));
    auto header = fuzzssu2::LongHeader(stranger ? kAliceConnID + 1 : kAliceConnID, 7, eSSU2Retry, data[1]);
    datagram = raw ? fuzzssu2::Bytes(blocks, blocks + len)
                   : fuzzssu2::SealWithIntroKey(header, kBobConnID, token, blocks, len, kBobIntroKey);
  } else {
    auto header = fuzzssu2::LongHeader(kBobConnID, 7, eSSU2TokenRequest, data[1]);
    datagram = raw ? fuzzssu2::Bytes(blocks, blocks + len)
                   : fuzzssu2::SealWithIntroKey(header, kAliceConnID, 0, blocks, len, server.GetIntroKey());
  }
  server.Deliver(datagram, retry ? bob : alice);
  server.Reset();
  return 0;
}
