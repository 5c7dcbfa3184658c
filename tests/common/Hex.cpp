/*
 * Turns bytes into hex text and back, refusing malformed text with an exception.
 */
#include "common/Hex.h"

#include <stdexcept>

namespace testutil {

std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

std::vector<uint8_t> FromHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  // Checked before the size is halved, or "abc" would silently lose its last digit; empty text
  // gives an empty vector.
  if (s.size() % 2) throw std::invalid_argument("odd number of hex digits");
  std::vector<uint8_t> out(s.size() / 2);
  // The first digit is the high half: "2F" gives 2 << 4 | 15, which is 47.
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

}  // namespace testutil
