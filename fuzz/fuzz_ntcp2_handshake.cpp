// NTCP2 handshake messages from the network: arbitrary SessionRequest bytes
// to Bob, SessionCreated bytes to Alice and SessionConfirmed bytes to Bob,
// and SessionRequests whose options are arbitrary but properly encrypted, so
// that the checks behind the AEAD are reached too.
//
// Input: byte 0 picks the case, byte 1 the protocol version and the padding
// generator, the rest is the message.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "FuzzCommon.h"
#include "base/ByteOrder.h"
#include "crypto/AES.h"
#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "transport/NTCP2Establisher.h"

using i2p::transport::NTCP2Establisher;
using i2p::transport::NTCP2LocalRouter;
using i2p::transport::NTCP2_HANDSHAKE_BUFFER_SIZE;

namespace {

std::shared_ptr<i2p::crypto::X25519Keys> Keys(uint8_t fill) {
  uint8_t priv[32];
  std::memset(priv, fill, sizeof(priv));
  return std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
}

std::shared_ptr<NTCP2LocalRouter> Router(uint8_t seed) {
  auto r = std::make_shared<NTCP2LocalRouter>();
  r->staticKeys = Keys(seed);
  r->iv.fill(seed + 1);
  r->identHash.Fill(seed + 2);
  r->netID = 2;
  r->routerInfo = [] { return std::vector<uint8_t>(200, 'R'); };
  return r;
}

const auto g_Alice = Router(0x10);
const auto g_Bob = Router(0x40);
const auto g_AliceEph = Keys(0x21);
const auto g_BobEph = Keys(0x51);

struct Input {
  const uint8_t* data;
  size_t size;
  // Copies up to n bytes into out and zero-fills the rest; advances.
  void Take(uint8_t* out, size_t n) {
    size_t k = n < size ? n : size;
    if (k) std::memcpy(out, data, k);
    if (k < n) std::memset(out + k, 0, n - k);
    data += k;
    size -= k;
  }
};

int VersionOf(uint8_t selector) { return 2 + selector % 4; }

std::unique_ptr<NTCP2Establisher> MakeAlice(int version) {
  auto e = std::make_unique<NTCP2Establisher>(g_Alice);
  e->SetVersion(version);
  e->SetRemoteIdentHash(g_Bob->identHash);
  e->SetRemoteStaticKey(g_Bob->staticKeys->GetPublicKey());
  e->SetIV(g_Bob->iv.data());
  e->SetEphemeralKeys(g_AliceEph);
  return e;
}

std::unique_ptr<NTCP2Establisher> MakeBob(int version) {
  auto e = std::make_unique<NTCP2Establisher>(g_Bob);
  e->SetVersion(version);
  e->SetEphemeralKeys(g_BobEph);
  return e;
}

// Bob after SessionCreated: the confirmed message comes from the input.
void BobReadsConfirmed(NTCP2Establisher& bob, std::mt19937& rng, Input& in) {
  if (!bob.CreateSessionCreatedMessage(rng)) return;
  FUZZ_CHECK(bob.GetBufferLen() >= 64 && bob.GetBufferLen() < NTCP2_HANDSHAKE_BUFFER_SIZE);
  uint8_t* buf = bob.AllocateSessionConfirmedBuffer();
  in.Take(buf, bob.GetSessionConfirmedLen());
  if (!bob.ProcessSessionConfirmedMessagePart1()) return;
  std::vector<uint8_t> plain(bob.GetM3P2Len() - 16);
  bob.ProcessSessionConfirmedMessagePart2(plain.data());
}

// Bob on a parsed SessionRequest: reads the padding it announced (as the
// session does, within the buffer), then goes on.
void BobAfterRequest(NTCP2Establisher& bob, uint16_t padding, std::mt19937& rng, Input& in) {
  FUZZ_CHECK(bob.GetM3P2Len() >= 16);
  size_t end = bob.GetBufferLen();
  FUZZ_CHECK(end >= padding);
  if (end > NTCP2_HANDSHAKE_BUFFER_SIZE) return;  // the session refuses it as too long
  in.Take(bob.GetBuffer() + end - padding, padding);
  bob.ApplyPadding(bob.GetBuffer() + end - padding, padding);
  BobReadsConfirmed(bob, rng, in);
}

void RawSessionRequest(uint8_t selector, Input& in, std::mt19937& rng) {
  auto bob = MakeBob(VersionOf(selector));
  in.Take(bob->GetBuffer(), 64);
  uint16_t padding = 0;
  bool skew = false, mlkem = false;
  // Now and then the second pass comes first, as it never should.
  bool first = !(selector & 0x80);
  if (!bob->ProcessSessionRequestMessage(padding, skew, mlkem, first)) return;
  if (mlkem) {
    FUZZ_CHECK(first && bob->IsMLKEM());
    in.Take(bob->GetBuffer() + 64, i2p::crypto::GetMLKEMPublicKeyLen(bob->GetCryptoType()) + 16);
    if (!bob->ProcessSessionRequestMessage(padding, skew, mlkem, false)) return;
    FUZZ_CHECK(!mlkem);
  }
  BobAfterRequest(*bob, padding, rng, in);
}

// A SessionRequest made from the primitives with the options taken from the
// input, so that the option checks see every value.
void CraftedSessionRequest(uint8_t selector, Input& in, std::mt19937& rng) {
  auto bob = MakeBob(VersionOf(selector));
  uint8_t* msg = bob->GetBuffer();
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(g_Bob->identHash);
  aes.Encrypt(g_AliceEph->GetPublicKey(), 32, g_Bob->iv.data(), msg);
  i2p::crypto::NoiseSymmetricState s;
  i2p::crypto::InitNoiseXKState(s, g_Bob->staticKeys->GetPublicKey());
  s.MixHash(g_AliceEph->GetPublicKey(), 32);
  uint8_t shared[32];
  FUZZ_CHECK(g_AliceEph->Agree(g_Bob->staticKeys->GetPublicKey(), shared));
  s.MixKey(shared);
  uint8_t options[16];
  in.Take(options, sizeof(options));
  FUZZ_CHECK(s.Encrypt(options, msg + 32, 16));

  uint16_t padding = 0;
  bool skew = false, mlkem = true;
  bool ok = bob->ProcessSessionRequestMessage(padding, skew, mlkem, true);
  FUZZ_CHECK(!mlkem && bob->GetCryptoType() == i2p::transport::NTCP2_CRYPTO_TYPE_X25519);
  bool acceptable = (options[0] == 0 || options[0] == g_Bob->netID) && options[1] == 2 &&
                    bufbe16toh(options + 4) >= 16;
  FUZZ_CHECK(ok == acceptable);
  if (!ok) return;
  FUZZ_CHECK(padding == bufbe16toh(options + 2));
  FUZZ_CHECK(bob->GetBufferLen() == 64u + padding);
  FUZZ_CHECK(bob->IsExtendedPadding() == (64u + padding > 287));
  BobAfterRequest(*bob, padding, rng, in);
}

void RawSessionCreated(uint8_t selector, Input& in, std::mt19937& rng) {
  auto alice = MakeAlice(VersionOf(selector));
  FUZZ_CHECK(alice->CreateSessionRequestMessage(rng));
  size_t head = 64;
  if (alice->IsMLKEM()) head += i2p::crypto::GetMLKEMCipherTextLen(alice->GetCryptoType()) + 16;
  in.Take(alice->GetBuffer(), head);
  uint16_t padding = 0;
  if (!alice->ProcessSessionCreatedMessage(padding)) return;
  size_t parsed = alice->GetBufferLen();
  FUZZ_CHECK(parsed == head);
  if (parsed + padding > NTCP2_HANDSHAKE_BUFFER_SIZE) return;
  in.Take(alice->GetBuffer() + parsed, padding);
  alice->ApplyPadding(alice->GetBuffer() + parsed, padding);
  FUZZ_CHECK(alice->CreateSessionConfirmedMessagePart1());
  FUZZ_CHECK(alice->CreateSessionConfirmedMessagePart2());
}

// A real SessionRequest and SessionCreated; the SessionConfirmed is the input.
void RawSessionConfirmed(uint8_t selector, Input& in, std::mt19937& rng) {
  int version = VersionOf(selector);
  auto alice = MakeAlice(version);
  auto bob = MakeBob(version);
  FUZZ_CHECK(alice->CreateSessionRequestMessage(rng));
  std::memcpy(bob->GetBuffer(), alice->GetBuffer(), alice->GetBufferLen());
  uint16_t padding = 0;
  bool skew = false, mlkem = false;
  FUZZ_CHECK(bob->ProcessSessionRequestMessage(padding, skew, mlkem, true));
  if (mlkem) FUZZ_CHECK(bob->ProcessSessionRequestMessage(padding, skew, mlkem, false));
  FUZZ_CHECK(bob->GetBufferLen() == alice->GetBufferLen());
  bob->ApplyPadding(bob->GetBuffer() + bob->GetBufferLen() - padding, padding);
  BobReadsConfirmed(*bob, rng, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0], selector = data[1];
  Input in{data + 2, size - 2};
  std::mt19937 rng(selector);
  switch (mode % 4) {
    case 0: RawSessionRequest(selector, in, rng); break;
    case 1: CraftedSessionRequest(selector, in, rng); break;
    case 2: RawSessionCreated(selector, in, rng); break;
    default: RawSessionConfirmed(selector, in, rng); break;
  }
  return 0;
}
