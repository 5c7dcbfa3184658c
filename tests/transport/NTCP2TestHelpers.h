#ifndef TESTS_TRANSPORT_NTCP2_TEST_HELPERS_H
#define TESTS_TRANSPORT_NTCP2_TEST_HELPERS_H

// Establishers with fixed keys and clocks, and a handshake between two of them
// carried out the way a session moves the bytes: each part is copied into the
// receiver's buffer only when the receiver would have read it.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/MLKEM.h"
#include "transport/NTCP2Establisher.h"

namespace ntcp2test {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNowMs = 1700000000000;  // a whole second

Bytes Filled(size_t n, uint8_t byte);
std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
Bytes FromHex(const std::string& hex);

// A router with static key, IV and hash made of repeated bytes.
std::shared_ptr<i2p::transport::NTCP2LocalRouter> MakeLocalRouter(uint8_t seed, int netID = 2,
                                                                   Bytes routerInfo = Filled(100, 'R'));
std::shared_ptr<i2p::crypto::X25519Keys> KeysFromPrivate(const Bytes& priv);

// Clock, ML-KEM seed and encapsulation message fixed when given.
class FixedEstablisher : public i2p::transport::NTCP2Establisher {
 public:
  using NTCP2Establisher::NTCP2Establisher;
  uint64_t nowMs = kNowMs;
  Bytes mlkemSeed;  // d || z; empty: random
  Bytes encapsMessage;  // m; empty: random
  bool fixedMLKEMFailed = false;  // the backend cannot be driven from fixed inputs

 protected:
  uint64_t GetMillisecondsNow() const override { return nowMs; }
  std::unique_ptr<i2p::crypto::MLKEMKeys> NewMLKEMKeyPair(uint16_t cryptoType) override;
  void Encapsulate(i2p::crypto::MLKEMKeys& keys, uint8_t* ct, uint8_t* ss) override;
};

// Alice aimed at Bob: his hash, static key and IV, and a fixed ephemeral key.
std::unique_ptr<FixedEstablisher> MakeAlice(const std::shared_ptr<i2p::transport::NTCP2LocalRouter>& alice,
                                            const i2p::transport::NTCP2LocalRouter& bob, int version,
                                            uint8_t ephSeed = 0x21);
std::unique_ptr<FixedEstablisher> MakeBob(const std::shared_ptr<i2p::transport::NTCP2LocalRouter>& bob,
                                          int version, uint8_t ephSeed = 0x51);

// Where a handshake stopped; kDone when both sides went through.
enum Stage { kNone, kRequestBuilt, kRequestParsed, kCreatedBuilt, kCreatedParsed, kConfirmedBuilt, kDone };

struct Transcript {
  Stage reached = kNone;       // the last step that succeeded, or kDone
  Bytes request, created, confirmed;
  bool clockSkew = false;
  bool bobSawMLKEM = false;
  uint16_t requestPadding = 0, createdPadding = 0;
  Bytes m3p2Plain;
};

// Hooks to damage what is on the wire before the receiver reads it.
struct Tamper {
  std::function<void(Bytes&)> request, created, confirmed;
  std::function<void(uint8_t*, size_t)> requestPaddingAtBob;
};

Transcript RunHandshake(FixedEstablisher& alice, FixedEstablisher& bob, std::mt19937& aliceRng,
                        std::mt19937& bobRng, const Tamper& tamper = {});

// The RouterInfo block that SessionConfirmed carries.
Bytes RouterInfoBlock(const Bytes& ri);

}  // namespace ntcp2test

#endif
