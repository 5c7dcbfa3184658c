#ifndef DATA_TAG_H
#define DATA_TAG_H

// Fixed-size byte strings: hashes, keys and session tags. A Tag is exactly its
// N bytes, so it can be copied straight to and from message buffers.

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Base.h"
#include "crypto/Random.h"

namespace i2p {
namespace data {

template <size_t N>
class Tag {
  static_assert(N % 8 == 0, "tags are whole 64-bit words");

 public:
  Tag() = default;  // not cleared: callers that need zeros use Fill(0)
  explicit Tag(const uint8_t* buf) { std::memcpy(m_Buf, buf, N); }

  bool operator==(const Tag& other) const { return std::memcmp(m_Buf, other.m_Buf, N) == 0; }
  bool operator!=(const Tag& other) const { return !(*this == other); }
  bool operator<(const Tag& other) const { return std::memcmp(m_Buf, other.m_Buf, N) < 0; }
  // Without it a pair or tuple holding a tag would order by the tag's
  // address, through the conversion to a pointer below.
  std::strong_ordering operator<=>(const Tag& other) const { return std::memcmp(m_Buf, other.m_Buf, N) <=> 0; }

  operator uint8_t*() { return m_Buf; }
  operator const uint8_t*() const { return m_Buf; }
  uint8_t* data() { return m_Buf; }
  const uint8_t* data() const { return m_Buf; }
  static constexpr size_t size() { return N; }

  const uint64_t* GetLL() const { return reinterpret_cast<const uint64_t*>(m_Buf); }

  bool IsZero() const {
    uint64_t acc = 0;
    for (size_t i = 0; i < N / 8; i++) {
      uint64_t w;
      std::memcpy(&w, m_Buf + 8 * i, 8);
      acc |= w;
    }
    return acc == 0;
  }

  void Fill(uint8_t c) { std::memset(m_Buf, c, N); }
  void Randomize() { i2p::crypto::RandBytes(m_Buf, N); }

  bool GetBit(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= 8 * N) return false;
    return m_Buf[i / 8] & (0x80 >> (i % 8));
  }

  std::string ToBase64(size_t len = N) const { return ByteStreamToBase64(m_Buf, len); }
  std::string ToBase32(size_t len = N) const { return ByteStreamToBase32(m_Buf, len); }

  size_t FromBase64(std::string_view s) { return Base64ToByteStream(s, m_Buf, N); }
  size_t FromBase32(std::string_view s) { return Base32ToByteStream(s, m_Buf, N); }

 private:
  alignas(8) uint8_t m_Buf[N];
};

using IdentHash = Tag<32>;

inline std::string GetIdentHashAbbreviation(const IdentHash& ident) {
  return ident.ToBase64().substr(0, 4);
}

// Comma-separated base64 hashes; pieces that are not 32 bytes are skipped.
inline std::vector<IdentHash> ExtractIdentHashes(std::string_view hashes) {
  std::vector<IdentHash> idents;
  if (hashes.empty()) return idents;
  size_t pos = 0;
  while (true) {
    size_t comma = hashes.find(',', pos);
    std::string_view piece =
        hashes.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    IdentHash h;
    if (h.FromBase64(piece) == 32) idents.push_back(h);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return idents;
}

}  // namespace data
}  // namespace i2p

namespace std {
template <size_t N>
struct hash<i2p::data::Tag<N>> {
  size_t operator()(const i2p::data::Tag<N>& t) const noexcept { return t.GetLL()[0]; }
};
}  // namespace std

#endif
