#ifndef CRYPTO_SIPHASH_H
#define CRYPTO_SIPHASH_H

// SipHash-2-4 with its 64-bit result (Aumasson and Bernstein). A keyed
// instance keeps only the two key words, so hashing costs no allocation and
// no library call: the frame-length masks of NTCP2 hash 8 bytes per frame.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

constexpr size_t SIPHASH_KEY_SIZE = 16;
constexpr size_t SIPHASH_DIGEST_SIZE = 8;

class SipHash24 {
 public:
  SipHash24() = default;
  explicit SipHash24(const uint8_t* key) { SetKey(key); }
  ~SipHash24();
  SipHash24(const SipHash24&) = delete;
  SipHash24& operator=(const SipHash24&) = delete;

  void SetKey(const uint8_t* key);  // SIPHASH_KEY_SIZE bytes
  // The digest of len bytes, written little-endian to out (8 bytes); out may
  // equal msg.
  void Hash(const uint8_t* msg, size_t len, uint8_t* out) const;

 private:
  uint64_t m_K0 = 0, m_K1 = 0;
};

}  // namespace crypto
}  // namespace i2p

#endif
