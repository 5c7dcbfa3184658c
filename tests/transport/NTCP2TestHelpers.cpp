/*
 * Builds NTCP2 handshake parties with repeatable keys and runs a whole handshake between them in
 * memory. RunHandshake takes each message from one establisher's buffer, stores it in the
 * transcript, lets a tamper hook change a copy and delivers that copy to the other side in the
 * portions a receiver would read. It stops at the first failure, and the transcript's reached
 * field then names the last stage completed.
 */
#include "NTCP2TestHelpers.h"

#include <cstring>
#include <stdexcept>

#include "base/ByteOrder.h"
#include "crypto/MLKEMInternal.h"
#include "crypto/X25519.h"

namespace ntcp2test {

using i2p::transport::NTCP2LocalRouter;

Bytes Filled(size_t n, uint8_t byte) { return Bytes(n, byte); }

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Two digits make one byte, so "0aff" gives 0A FF; an odd count throws before anything is
// converted.
Bytes FromHex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("odd hex");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::shared_ptr<i2p::crypto::X25519Keys> KeysFromPrivate(const Bytes& priv) {
  return std::make_shared<i2p::crypto::X25519Keys>(priv.data(), nullptr);
}

// One seed fixes the whole identity: seed 1 gives a private key of 01 bytes, an IV of 02 and a
// hash of 03. The lambda keeps its own copy of routerInfo, so the caller's may go away.
std::shared_ptr<NTCP2LocalRouter> MakeLocalRouter(uint8_t seed, int netID, Bytes routerInfo) {
  auto local = std::make_shared<NTCP2LocalRouter>();
  local->staticKeys = KeysFromPrivate(Filled(32, seed));
  local->iv.fill(seed + 1);
  local->identHash.Fill(seed + 2);
  local->netID = netID;
  local->routerInfo = [routerInfo] { return routerInfo; };
  return local;
}

// Without a seed the base class makes the pair. A seed is read as two 32-byte halves. If it is
// refused, ordinary keys are generated so the handshake can go on, and fixedMLKEMFailed tells the
// test that the result is not the fixed one.
std::unique_ptr<i2p::crypto::MLKEMKeys> FixedEstablisher::NewMLKEMKeyPair(uint16_t cryptoType) {
  if (mlkemSeed.empty()) return NTCP2Establisher::NewMLKEMKeyPair(cryptoType);
  auto keys = i2p::crypto::CreateMLKEMKeys(cryptoType);
  if (keys && !i2p::crypto::GenerateMLKEMKeysFromSeed(*keys, mlkemSeed.data(), mlkemSeed.data() + 32)) {
    fixedMLKEMFailed = true;
    keys->GenerateKeys();
  }
  return keys;
}

void FixedEstablisher::Encapsulate(i2p::crypto::MLKEMKeys& keys, uint8_t* ct, uint8_t* ss) {
  if (encapsMessage.empty() || !i2p::crypto::EncapsMLKEMWithMessage(keys, encapsMessage.data(), ct, ss)) {
    // Only a message that was given and refused sets the flag; an empty one is a plain request for
    // the base behaviour.
    if (!encapsMessage.empty()) fixedMLKEMFailed = true;
    NTCP2Establisher::Encapsulate(keys, ct, ss);
  }
}

std::unique_ptr<FixedEstablisher> MakeAlice(const std::shared_ptr<NTCP2LocalRouter>& alice,
                                            const NTCP2LocalRouter& bob, int version, uint8_t ephSeed) {
  auto e = std::make_unique<FixedEstablisher>(alice);
  e->SetVersion(version);
  // Alice must know Bob's hash, static key and IV before she builds the first message; MakeBob
  // takes nothing about Alice.
  e->SetRemoteIdentHash(bob.identHash);
  e->SetRemoteStaticKey(bob.staticKeys->GetPublicKey());
  e->SetIV(bob.iv.data());
  e->SetEphemeralKeys(KeysFromPrivate(Filled(32, ephSeed)));
  return e;
}

std::unique_ptr<FixedEstablisher> MakeBob(const std::shared_ptr<NTCP2LocalRouter>& bob, int version,
                                          uint8_t ephSeed) {
  auto e = std::make_unique<FixedEstablisher>(bob);
  e->SetVersion(version);
  e->SetEphemeralKeys(KeysFromPrivate(Filled(32, ephSeed)));
  return e;
}

namespace {
// Copies wire bytes [from, to) into the receiver's buffer; false when the
// message is shorter than what the receiver reads.
bool Deliver(const Bytes& wire, size_t from, size_t to, uint8_t* buffer) {
  // Offsets are the same in wire and buffer, so a message can arrive in portions. Both ends are
  // checked because a tamper hook may have changed the length.
  if (to > wire.size() || to > i2p::transport::NTCP2_HANDSHAKE_BUFFER_SIZE) return false;
  std::memcpy(buffer + from, wire.data() + from, to - from);
  return true;
}
}  // namespace

Transcript RunHandshake(FixedEstablisher& alice, FixedEstablisher& bob, std::mt19937& aliceRng,
                        std::mt19937& bobRng, const Tamper& tamper) {
  Transcript t;
  if (!alice.CreateSessionRequestMessage(aliceRng)) return t;
  t.reached = kRequestBuilt;
  t.request.assign(alice.GetBuffer(), alice.GetBuffer() + alice.GetBufferLen());
  // Hooks work on this copy, so the transcript keeps the message as it was built.
  Bytes wire = t.request;
  if (tamper.request) tamper.request(wire);

  bool mlkem = false;
  if (!Deliver(wire, 0, 64, bob.GetBuffer())) return t;
  // The first pass sees only the 64-byte head and reports through mlkem whether a key section
  // follows. If so, the second pass, with false, runs once that section has arrived.
  if (!bob.ProcessSessionRequestMessage(t.requestPadding, t.clockSkew, mlkem, true)) return t;
  if (mlkem) {
    t.bobSawMLKEM = true;
    // The encapsulation key is followed by a 16-byte tag. For ML-KEM-512 that is 800 + 16 = 816
    // bytes, so the section covers 64 up to 880.
    size_t section = i2p::crypto::GetMLKEMPublicKeyLen(bob.GetCryptoType()) + 16;
    if (!Deliver(wire, 64, 64 + section, bob.GetBuffer())) return t;
    if (!bob.ProcessSessionRequestMessage(t.requestPadding, t.clockSkew, mlkem, false)) return t;
  }
  // Bob's buffer length already includes the padding, so the padding starts requestPadding bytes
  // before the end.
  size_t end = bob.GetBufferLen();
  if (t.requestPadding) {
    if (!Deliver(wire, end - t.requestPadding, end, bob.GetBuffer())) return t;
    uint8_t* padding = bob.GetBuffer() + end - t.requestPadding;
    // Changes the padding after delivery, so Bob applies bytes that differ from those Alice sent.
    if (tamper.requestPaddingAtBob) tamper.requestPaddingAtBob(padding, t.requestPadding);
    bob.ApplyPadding(padding, t.requestPadding);
  }
  t.reached = kRequestParsed;

  if (!bob.CreateSessionCreatedMessage(bobRng)) return t;
  t.reached = kCreatedBuilt;
  t.created.assign(bob.GetBuffer(), bob.GetBuffer() + bob.GetBufferLen());
  wire = t.created;
  if (tamper.created) tamper.created(wire);
  size_t head = 64;
  // Alice knows from her own version that a ciphertext and its tag follow, so one read covers it
  // all: 64 + 768 + 16 = 848 bytes for ML-KEM-512.
  if (alice.IsMLKEM()) head += i2p::crypto::GetMLKEMCipherTextLen(alice.GetCryptoType()) + 16;
  if (!Deliver(wire, 0, head, alice.GetBuffer())) return t;
  if (!alice.ProcessSessionCreatedMessage(t.createdPadding)) return t;
  // Unlike Bob's above, this length stops before the padding, so the padding is placed after it
  // and the length is then extended by hand.
  size_t parsed = alice.GetBufferLen();
  if (t.createdPadding) {
    if (!Deliver(wire, parsed, parsed + t.createdPadding, alice.GetBuffer())) return t;
    alice.ApplyPadding(alice.GetBuffer() + parsed, t.createdPadding);
    alice.SetBufferLen(parsed + t.createdPadding);
  }
  t.reached = kCreatedParsed;

  if (!alice.CreateSessionConfirmedMessagePart1() || !alice.CreateSessionConfirmedMessagePart2()) return t;
  t.reached = kConfirmedBuilt;
  t.confirmed.assign(alice.GetSessionConfirmedBuffer(),
                     alice.GetSessionConfirmedBuffer() + alice.GetSessionConfirmedLen());
  wire = t.confirmed;
  if (tamper.confirmed) tamper.confirmed(wire);
  uint8_t* buf = bob.AllocateSessionConfirmedBuffer();
  // The sizes must match exactly, which also keeps the copy within the buffer just allocated; a
  // hook that shortens or lengthens the message ends the run here.
  if (wire.size() != bob.GetSessionConfirmedLen()) return t;
  std::memcpy(buf, wire.data(), wire.size());
  if (!bob.ProcessSessionConfirmedMessagePart1()) return t;
  // The plaintext is 16 bytes shorter than part 2, which ends in a tag.
  t.m3p2Plain.resize(bob.GetM3P2Len() - 16);
  if (!bob.ProcessSessionConfirmedMessagePart2(t.m3p2Plain.data())) return t;
  t.reached = kDone;
  return t;
}

Bytes RouterInfoBlock(const Bytes& ri) {
  Bytes block(4);
  block[0] = 2;
  // The size counts the zero byte after the header as well as the record: 500 bytes of record give
  // size 501 and a block of 504.
  htobe16buf(block.data() + 1, static_cast<uint16_t>(ri.size() + 1));
  block[3] = 0;
  block.insert(block.end(), ri.begin(), ri.end());
  return block;
}

}  // namespace ntcp2test
