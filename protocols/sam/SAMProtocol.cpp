/*
 * Reads and writes the protocol's text without keeping state between calls. Numbers, parameters,
 * styles and key types are parsed leniently or refused through the return value, never by an
 * exception of their own. ExtractParams supplies the values that the other readers interpret,
 * while FormatReply and HideKeys build new strings for output.
 */
#include "protocols/sam/SAMProtocol.h"

#include <array>
#include <limits>
#include <utility>

#include "crypto/Signature.h"

namespace i2p {
namespace client {

namespace {

constexpr std::array<std::pair<std::string_view, uint16_t>, 8> SIGNATURE_TYPE_NAMES{{
    {"DSA_SHA1", i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1},
    {"ECDSA_SHA256_P256", i2p::crypto::SIGNING_KEY_TYPE_ECDSA_SHA256_P256},
    {"ECDSA_SHA384_P384", i2p::crypto::SIGNING_KEY_TYPE_ECDSA_SHA384_P384},
    {"ECDSA_SHA512_P521", i2p::crypto::SIGNING_KEY_TYPE_ECDSA_SHA512_P521},
    {"EdDSA_SHA512_Ed25519", i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519},
    {"GOST_GOSTR3411256_GOSTR3410CRYPTOPROA", i2p::crypto::SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA},
    {"GOST_GOSTR3411512_GOSTR3410TC26A512", i2p::crypto::SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512},
    {"RedDSA_SHA512_Ed25519", i2p::crypto::SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int ExtractVersion(std::string_view text) {
  int version = 0;
  for (char c : text) {
    if (!IsDigit(c)) continue;
    // Leaves room for one more digit: at 214748363 the next step gives at most 2147483639, which
    // fits an int. Past that limit reading stops and the number so far stands.
    if (version > (std::numeric_limits<int>::max() - 9) / 10) break;
    version = version * 10 + (c - '0');
  }
  return version;
}

std::string CreateVersion(int version) { return std::to_string(version / 10) + "." + std::to_string(version % 10); }

util::Mapping ExtractParams(std::string_view text) {
  util::Mapping params;
  while (!text.empty()) {
    // Two spaces in a row give an empty piece, which has no "=" and is skipped. Only the first "="
    // divides a piece, so "A=b=c" gives key "A" and value "b=c".
    auto space = text.find(' ');
    auto piece = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Insert keeps a key's first value.
    params.Insert(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return params;
}

std::optional<uint16_t> ReadU16(std::string_view value) {
  if (value.empty() || !IsDigit(value[0])) return std::nullopt;
  uint32_t n = 0;
  for (char c : value) {
    if (!IsDigit(c)) break;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so n is at most 65535 before the next multiplication and cannot
    // overflow 32 bits. "65535" passes, "65536" fails on its last digit.
    if (n > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

bool IsAcceptableSessionName(std::string_view name) { return name.find_first_of("<>\"'/") == std::string_view::npos; }

SAMStyle ParseStyle(std::string_view style) {
  SAMStyle s;
  if (style == SAM_VALUE_STREAM) {
    s.type = eSAMSessionTypeStream;
  } else if (style.substr(0, SAM_VALUE_DATAGRAM.size()) == SAM_VALUE_DATAGRAM) {
    s.type = eSAMSessionTypeDatagram;
    if (style.size() > SAM_VALUE_DATAGRAM.size()) {
      // "DATAGRAM" alone keeps version 1, "DATAGRAM2" gives 2, and "DATAGRAM4" turns the type back
      // to unknown.
      char v = style[SAM_VALUE_DATAGRAM.size()];
      if (v >= '1' && v <= '3')
        s.datagramVersion = v - '0';
      else
        s.type = eSAMSessionTypeUnknown;
    }
  } else if (style == SAM_VALUE_RAW) {
    s.type = eSAMSessionTypeRaw;
  } else if (style == SAM_VALUE_MASTER) {
    s.type = eSAMSessionTypeMaster;
  }
  return s;
}

bool ResolveSignatureType(std::string_view text, uint16_t& type) {
  // A leading digit commits to the numeric form: "70000" fails without trying the names, and a
  // number that fits is accepted without a look at the table.
  if (!text.empty() && IsDigit(text[0])) {
    auto n = ReadU16(text);
    if (!n) return false;
    type = *n;
    return true;
  }
  for (const auto& [name, value] : SIGNATURE_TYPE_NAMES)
    if (name == text) {
      type = value;
      return true;
    }
  return false;
}

std::string FormatReply(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%') {
      size_t len = 0;
      if (format.compare(i, 3, "%lu") == 0)
        len = 3;
      else if (format.compare(i, 2, "%s") == 0 || format.compare(i, 2, "%u") == 0)
        len = 2;
      if (len) {
        // The argument goes straight to out and is not scanned, so a "%s" inside it stays as text.
        if (arg != args.end()) out.append(*arg++);
        // One less than the marker's length, since the loop adds the last step itself.
        i += len - 1;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  return out;
}

std::string HideKeys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A key counts only at the start or after a space, so "XPRIV=abc" is copied unchanged.
    bool wordStart = i == 0 || text[i - 1] == ' ';
    std::string_view key;
    for (std::string_view k : {std::string_view("DESTINATION="), std::string_view("PRIV=")})
      if (wordStart && text.compare(i, k.size(), k) == 0) key = k;
    if (key.empty()) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(key).append("***");
    // Skips the value up to a space or line end, which is then copied: "PRIV=abc ID=x" becomes
    // "PRIV=*** ID=x".
    i += key.size();
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\r') i++;
  }
  return out;
}

}  // namespace client
}  // namespace i2p
