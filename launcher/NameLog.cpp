#include "launcher/NameLog.h"

#include <openssl/sha.h>

#include <map>
#include <memory>

#include "launcher/LogRow.h"

namespace quillgate {

namespace {

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The character that ends s, with its length; 0 when s ends in a byte that
// is not the end of a valid UTF-8 sequence.
size_t LastSequence(std::string_view s, char32_t& cp) {
  for (size_t n = 1; n <= 4 && n <= s.size(); n++) {
    size_t start = s.size() - n;
    unsigned char b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return UTF8SequenceAt(s, start, cp) == n ? n : 0;
  }
  return 0;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// What would break a line of hosts.txt, whose reader splits it at the first
// "=" and cuts the address at "#"; the padding of a base64 destination is "=".
bool UnsafeName(const std::string& s) { return s.find_first_of("\r\n=#") != std::string::npos; }
bool UnsafeDestination(const std::string& s) { return s.find_first_of("\r\n#") != std::string::npos; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = UTF8SequenceAt(s, 0, cp);
    if (n == 0 || !IsSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = LastSequence(s, cp);
    if (n == 0 || !IsSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> LogPieces(std::string_view body) {
  std::vector<std::string_view> pieces;
  std::string_view rest = TrimSpace(body);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!TrimSpace(piece).empty()) pieces.push_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return pieces;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  // whole groups of four, the last one padded with at most two "="
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  const size_t body = text.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; i++) {
    int v = Base64Value(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

bool VerifyRSASignature(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool VerifyDomainLog(std::string_view body, EVP_PKEY* key) {
  std::string expected = ZERO_HASH;
  for (std::string_view piece : LogPieces(body)) {
    DomainLogRow row;
    if (!ReadDomainLogRow(piece, row)) return false;
    const std::string text = CanonicalEntryJSON(row.entry);
    std::string hash = Sha256Hex(text);
    if (hash != row.entryHash) return false;
    // The outer link is not signed: the entry's own must agree, or a
    // rewritten log could drop or reorder signed rows.
    if (row.prevHash != expected || row.entry.prevHash != expected) return false;
    std::string signature;
    if (!DecodeBase64(row.signature, signature)) return false;
    if (!VerifyRSASignature(key, text, signature)) return false;
    expected = std::move(hash);
  }
  return true;
}

std::string HostsFromLog(std::string_view log) {
  std::map<std::string, std::string> names;
  for (std::string_view piece : LogPieces(log)) {
    DomainLogRow row;
    if (!ReadDomainLogRow(piece, row)) continue;
    names[row.entry.domain] = row.entry.destination;
  }
  std::string out;
  for (const auto& [name, destination] : names) {
    if (UnsafeName(name) || UnsafeDestination(destination)) continue;
    out += name;
    out += '=';
    out += destination;
    out += '\n';
  }
  return out;
}

}  // namespace quillgate
