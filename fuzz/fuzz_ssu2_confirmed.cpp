// SessionConfirmed from the network to a Bob waiting for it, in one datagram
// or in two fragments in any order and number, sealed by a fixed Alice with
// the Noise state Bob holds, so that the pieces are joined, decrypted and
// the record inside is checked.
//
// Input: byte 0 the plan (bits 0-1: one datagram, the fragments in order,
// reversed, or the first, the first again and the second; bit 2: a packet
// number of 1), byte 1 the first header's fragment byte, byte 2 the second's,
// bytes 3-4 where the sealed message is cut (big-endian); the rest the
// blocks.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzSSU2Packets.h"
#include "FuzzSSU2Server.h"
#include "base/ByteOrder.h"
#include "crypto/HKDF.h"
#include "crypto/Noise.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

constexpr uint64_t kBobConnID = 0x2222;

std::shared_ptr<i2p::crypto::X25519Keys> FixedKeys(uint8_t fill) {
  uint8_t priv[32];
  std::memset(priv, fill, sizeof(priv));
  return std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
}

// The state a Bob holds once his SessionCreated is out.
i2p::crypto::NoiseSymmetricState CreatedState() {
  i2p::crypto::NoiseSymmetricState s;
  for (int i = 0; i < 32; i++) s.m_H[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 64; i++) s.m_CK[i] = static_cast<uint8_t>(0x80 + i);
  s.m_N = 1;
  return s;
}

class WaitingBob : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  void Prime(std::shared_ptr<i2p::crypto::X25519Keys> ephemeral) {
    m_NoiseState = std::make_unique<i2p::crypto::NoiseSymmetricState>(CreatedState());
    m_EphemeralKeys = std::move(ephemeral);
    SetState(eSSU2SessionStateSessionCreatedSent);
  }
};

// header || encrypted static key || encrypted blocks, as Alice seals it
std::vector<uint8_t> SealMessage(const SSU2Header& header, const i2p::crypto::X25519Keys& aliceStatic,
                                 const uint8_t* bobEphemeral, const uint8_t* blocks, size_t len) {
  auto state = CreatedState();
  std::vector<uint8_t> m(16 + 48 + len + 16);
  std::memcpy(m.data(), header.buf, 16);
  state.MixHash(header.buf, 16);
  state.Encrypt(aliceStatic.GetPublicKey(), m.data() + 16, 32);
  state.MixHash(m.data() + 16, 48);
  uint8_t shared[32];
  const_cast<i2p::crypto::X25519Keys&>(aliceStatic).Agree(bobEphemeral, shared);
  state.MixKey(shared);
  state.Encrypt(blocks, m.data() + 64, len);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  static auto aliceStatic = FixedKeys(0x44);
  static auto bobEphemeral = FixedKeys(0x55);
  if (size < 5 || size > 2 * SSU2_MAX_PACKET_SIZE) return 0;
  const int plan = data[0] & 3;
  auto first = fuzzssu2::LongHeader(kBobConnID, (data[0] & 4) ? 1 : 0, eSSU2SessionConfirmed, data[1]);
  first.buf[14] = 0;
  auto second = first;
  second.buf[13] = data[2];
  auto message = SealMessage(first, *aliceStatic, bobEphemeral->GetPublicKey(), data + 5, size - 5);
  uint8_t kh2[32];
  i2p::crypto::HKDF(CreatedState().m_CK, nullptr, 0, "SessionConfirmed", kh2, 32);
  const size_t body = message.size() - 16;
  const size_t cut = 16 + (plan ? bufbe16toh(data + 3) % (body + 1) : body);
  std::vector<std::vector<uint8_t> > pieces;
  pieces.emplace_back(message.begin(), message.begin() + cut);
  if (plan) {
    std::vector<uint8_t> rest(second.buf, second.buf + 16);
    rest.insert(rest.end(), message.begin() + cut, message.end());
    pieces.push_back(std::move(rest));
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    auto& p = pieces[i];
    if (p.size() < SSU2_HEADER_MASK_SOURCE_SIZE) continue;  // cannot be masked: never arrives
    auto h = i ? second : first;
    MaskHeader(h, server.GetIntroKey(), kh2, p.data() + p.size());
    std::memcpy(p.data(), h.buf, 16);
  }
  std::vector<size_t> order;
  if (plan == 0) order = {0};
  if (plan == 1) order = {0, 1};
  if (plan == 2) order = {1, 0};
  if (plan == 3) order = {0, 0, 1};
  auto bob = std::make_shared<WaitingBob>(server);
  bob->SetSourceConnID(kBobConnID);
  bob->SetRemoteEndpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.0.0.21"), 9001));
  bob->AdjustMaxPayloadSize();
  bob->Prime(bobEphemeral);
  FUZZ_CHECK(server.AddSession(bob));
  for (size_t i : order) {
    auto& p = pieces[i];
    if (p.size() < SSU2_HEADER_MASK_SOURCE_SIZE) continue;
    if (!bob->ProcessSessionConfirmed(p.data(), p.size()) ||
        bob->GetState() != eSSU2SessionStateSessionCreatedSent)
      break;
  }
  server.Reset();
  return 0;
}
