// SessionRequest from the network to the server's Bob, sealed by a fixed
// Alice with the Noise state of its version, so that its blocks are read and
// answered with SessionCreated (or a Retry).
//
// Input: byte 0: bit 0 a token Bob did not issue, bit 1 the datagram taken
// raw, bit 2 Bob offering versions 3 and 4 (then a version byte of 3 or 4
// brings an ML-KEM frame); byte 1 the version byte; the rest the blocks (or
// the raw datagram).

#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzSSU2Packets.h"
#include "FuzzSSU2Server.h"
#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;
using Endpoint = boost::asio::ip::udp::endpoint;

namespace {

constexpr uint64_t kAliceConnID = 0x1111, kBobConnID = 0x2222;

i2p::crypto::X25519Keys& AliceEphemeral() {
  static i2p::crypto::X25519Keys keys = [] {
    uint8_t priv[32];
    std::memset(priv, 0x33, sizeof(priv));
    return i2p::crypto::X25519Keys(priv, nullptr);
  }();
  return keys;
}

fuzzssu2::Bytes Seal(fuzzssu2::Server& server, uint8_t version, bool pq, uint64_t token, const uint8_t* blocks,
                     size_t len) {
  auto header = fuzzssu2::LongHeader(kBobConnID, 7, eSSU2SessionRequest, version);
  auto& eph = AliceEphemeral();
  const uint8_t* bobStatic = server.GetStaticKeys().GetPublicKey();
  uint8_t ext[48];
  std::memcpy(ext, &kAliceConnID, 8);
  std::memcpy(ext + 8, &token, 8);
  std::memcpy(ext + 16, eph.GetPublicKey(), 32);
  i2p::crypto::NoiseSymmetricState state;
  std::unique_ptr<i2p::crypto::MLKEMKeys> kem;
  if (pq && (version == 3 || version == 4)) {
    i2p::crypto::InitNoiseXKStateMLKEM1(state, static_cast<uint16_t>(version + 2), bobStatic);
    state.MixHash(server.GetIdentHash(), 32);
    kem = i2p::crypto::CreateMLKEMKeys(static_cast<uint16_t>(version + 2));
    kem->GenerateKeys();
  } else
    i2p::crypto::InitNoiseXKState1(state, bobStatic);
  state.MixHash({{header.buf, 16}, {ext, 16}});
  state.MixHash(ext + 16, 32);
  uint8_t shared[32];
  eph.Agree(bobStatic, shared);
  state.MixKey(shared);
  const size_t frame = kem ? kem->GetKeyLen() + 16 : 0;
  fuzzssu2::Bytes d(64 + frame + len + 16);
  std::memcpy(d.data(), header.buf, 16);
  std::memcpy(d.data() + 16, ext, 48);
  if (kem) {
    fuzzssu2::Bytes ek(kem->GetKeyLen());
    kem->GetPublicKey(ek.data());
    state.Encrypt(ek.data(), d.data() + 64, ek.size());
    state.MixHash(d.data() + 64, frame);
  }
  state.Encrypt(blocks, d.data() + 64 + frame, len);
  fuzzssu2::Protect(d, header, server.GetIntroKey(), server.GetIntroKey(), 48);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 2 || size > SSU2_MAX_PACKET_SIZE) return 0;
  const bool wrongToken = data[0] & 1, raw = data[0] & 2, pq = data[0] & 4;
  server.SetVersion(pq ? 4 : 2);
  const Endpoint alice(boost::asio::ip::make_address("10.0.0.21"), 9001);
  const uint64_t token = server.GetIncomingToken(alice) + (wrongToken ? 1 : 0);
  auto datagram = raw ? fuzzssu2::Bytes(data + 2, data + size) : Seal(server, data[1], pq, token, data + 2, size - 2);
  server.Deliver(datagram, alice);
  server.Reset();
  return 0;
}
