#ifndef CRYPTO_NOISE_H
#define CRYPTO_NOISE_H

// The symmetric half of a Noise handshake: handshake hash, chaining key,
// cipher key and nonce counter, plus the initial states of the handshakes the
// router speaks. The state is a plain value, copied and restored freely;
// Encrypt and Decrypt do not mix their ciphertext into h, each handshake calls
// MixHash where its pattern says so.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace i2p {
namespace crypto {

struct NoiseSymmetricState {
  uint8_t m_H[32];   // handshake hash h
  uint8_t m_CK[64];  // chaining key ck, then cipher key k: MixKey fills both at once
  uint64_t m_N;      // nonce counter n

  // ck := ck, h := SHA-256(hh || pub), n := 0; k is left as it was.
  void Init(const uint8_t* ck, const uint8_t* hh, const uint8_t* pub);
  void MixHash(const uint8_t* buf, size_t len);                             // h := SHA-256(h || buf)
  void MixHash(const std::vector<std::pair<const uint8_t*, size_t>>& bufs);  // h := SHA-256(h || b1 || ...)
  void MixKey(const uint8_t* sharedSecret);  // ck || k := HKDF(ck, secret, "", 64); n := 0

  // ChaCha20-Poly1305 with k, nonce 00 00 00 00 || LE64(n) and associated
  // data h. Encrypt writes len + 16 bytes; Decrypt reads len ciphertext bytes
  // and their tag and writes len bytes. n advances only on success, so a
  // failed decryption leaves the state as it was.
  bool Encrypt(const uint8_t* in, uint8_t* out, size_t len);
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t len);
};

// pub is the responder's 32-byte static public key.
void InitNoiseNState(NoiseSymmetricState& state, const uint8_t* pub);    // one-way N
void InitNoiseXKState(NoiseSymmetricState& state, const uint8_t* pub);   // NTCP2
void InitNoiseXKState1(NoiseSymmetricState& state, const uint8_t* pub);  // SSU2
void InitNoiseIKState(NoiseSymmetricState& state, const uint8_t* pub);   // ECIES ratchet

// Hybrid X25519 + ML-KEM forms by crypto-key type (5, 6, 7 = ML-KEM-512, -768,
// -1024; SSU2 has no 1024 form). A type without a form leaves state untouched.
void InitNoiseIKStateMLKEM(NoiseSymmetricState& state, uint16_t type, const uint8_t* pub);
void InitNoiseXKStateMLKEM(NoiseSymmetricState& state, uint16_t type, const uint8_t* pub);
void InitNoiseXKStateMLKEM1(NoiseSymmetricState& state, uint16_t type, const uint8_t* pub);

}  // namespace crypto
}  // namespace i2p

#endif
