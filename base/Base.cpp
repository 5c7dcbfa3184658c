/*
 * Converts between bytes and two text encodings: base64 in groups of 3 bytes to 4 characters,
 * base32 through a bit buffer that takes in 8 bits and gives out 5, or the reverse. Encoders
 * return a new string; decoders write into the caller's buffer and return the byte count, with 0
 * for refused input as well as for empty input. The tables are constants, so the functions share
 * no changing state.
 */
#include "base/Base.h"

#include <array>
#include <limits>

namespace i2p {
namespace data {

namespace {

// base32 alphabet followed directly by the I2P base64 alphabet.
constexpr char kAlphabets[] =
    "abcdefghijklmnopqrstuvwxyz234567"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
// The base64 part starts after the 32 base32 characters; a change to the first alphabet's length
// would shift this and the reverse table.
constexpr const char* kBase64 = kAlphabets + 32;
constexpr char kPad = '=';

// Maps a character to its 6-bit value, with 255 for characters outside the alphabet. The padding
// character maps to 0, so that it adds zero bits to the last group.
constexpr std::array<uint8_t, 256> MakeReverseTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabets[32 + i])] = static_cast<uint8_t>(i);
  t[static_cast<uint8_t>(kPad)] = 0;
  return t;
}

// Built at compile time: no thread can see it half filled.
constexpr std::array<uint8_t, 256> kReverse64 = MakeReverseTable();

}  // namespace

const char* GetBase32SubstitutionTable() { return kAlphabets; }
const char* GetBase64SubstitutionTable() { return kBase64; }

// The padding character '=' does not count as base64 here.
bool IsBase64(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '~';
}

bool IsBase32(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7'); }

std::string ByteStreamToBase64(const uint8_t* in, size_t len) {
  std::string out;
  out.reserve(4 * (len / 3) + (len % 3 ? 4 : 0));
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    out += kBase64[b0 >> 2];
    out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64[((b1 & 15) << 2) | (b2 >> 6)];
    out += kBase64[b2 & 63];
  }
  size_t rest = len - i;
  // One byte left over: 0x41 gives 16 and 16, so "QQ==". The low four bits of the second character
  // are zero.
  if (rest == 1) {
    uint8_t b0 = in[i];
    out += kBase64[b0 >> 2];
    out += kBase64[(b0 & 3) << 4];
    out += kPad;
    out += kPad;
  } else if (rest == 2) {
    uint8_t b0 = in[i], b1 = in[i + 1];
    out += kBase64[b0 >> 2];
    out += kBase64[((b0 & 3) << 4) | (b1 >> 4)];
    out += kBase64[(b1 & 15) << 2];
    out += kPad;
  }
  return out;
}

size_t Base64ToByteStream(std::string_view in, uint8_t* out, size_t len) {
  if (in.empty() || in[0] == kPad) return 0;
  size_t groups = in.size() / 4;
  if (groups > std::numeric_limits<uint32_t>::max()) return 0;
  // Characters after the last non-padding one: the "=" run and anything past
  // the last full group.
  size_t last = in.find_last_not_of(kPad);
  if (last == std::string_view::npos) return 0;
  // For "QUI=" there is one group and one trailing '=', so 3 - 1 = 2 bytes come out, 'A' and 'B'.
  size_t trailing = in.size() - 1 - last;
  if (trailing > 3 * groups) return 0;
  size_t outLen = 3 * groups - trailing;
  if (len < outLen) return 0;  // nothing written when it does not fit
  size_t written = 0;
  for (size_t g = 0; g < groups && written < outLen; g++) {
    const char* p = in.data() + 4 * g;
    uint8_t d0 = kReverse64[static_cast<uint8_t>(p[0])];
    uint8_t d1 = kReverse64[static_cast<uint8_t>(p[1])];
    uint8_t d2 = kReverse64[static_cast<uint8_t>(p[2])];
    uint8_t d3 = kReverse64[static_cast<uint8_t>(p[3])];
    uint8_t bytes[3] = {static_cast<uint8_t>((d0 << 2) | (d1 >> 4)),
                        static_cast<uint8_t>((d1 << 4) | (d2 >> 2)),
                        static_cast<uint8_t>((d2 << 6) | d3)};
    for (int k = 0; k < 3 && written < outLen; k++) out[written++] = bytes[k];
  }
  return outLen;
}

std::string ToBase64Standard(std::string_view in) {
  std::string s = ByteStreamToBase64(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '~')
      c = '/';
  }
  return s;
}

// The buffer is never cleared: used bits move up and the mask drops them. A single 0xFF gives 31
// ('7'), then its last three bits padded to 11100, which is 28 ('4').
std::string ByteStreamToBase32(const uint8_t* in, size_t len) {
  std::string out;
  out.reserve((8 * len + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  size_t pos = 0;
  while (bits > 0 || pos < len) {
    if (bits < 5) {
      if (pos < len) {
        buffer = (buffer << 8) | in[pos++];
        bits += 8;
      } else {
        buffer <<= (5 - bits);  // pad the last group with zero bits
        bits = 5;
      }
    }
    uint32_t v = (buffer >> (bits - 5)) & 0x1F;
    bits -= 5;
    out += static_cast<char>(v < 26 ? 'a' + v : '2' + (v - 26));
  }
  return out;
}

// Fewer than 8 bits left at the end are dropped as padding: "74" is 10 bits and gives the one byte
// 0xFF. A character outside the alphabet makes the result 0, though earlier bytes may already be
// in out.
size_t Base32ToByteStream(std::string_view in, uint8_t* out, size_t len) {
  uint32_t buffer = 0;
  int bits = 0;
  size_t written = 0;
  for (char ch : in) {
    uint32_t v;
    if (ch >= 'a' && ch <= 'z')
      v = ch - 'a';
    else if (ch >= '2' && ch <= '7')
      v = ch - '2' + 26;
    else
      return 0;
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      // A full buffer ends decoding with the bytes written so far, not with 0.
      if (written >= len) return written;
      bits -= 8;
      out[written++] = static_cast<uint8_t>(buffer >> bits);
    }
  }
  return written;
}

}  // namespace data
}  // namespace i2p
