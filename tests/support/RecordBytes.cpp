/*
 * Turns a spec into the bytes of a signed router record, in two stages that can also be called one
 * at a time. EncodeBody lays out the timestamp, addresses, peers and properties. SignRecord then
 * puts the identity in front and appends a signature over both, so any change to the body has to
 * come before it. The key pairs are made once and shared, while the address helpers derive their
 * keys from a seed and give the same options for the same arguments.
 */
#include "support/RecordBytes.h"

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"

namespace ritest {

namespace {

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The length goes into a single byte, so a string may hold at most 255 bytes.
void AppendString(Bytes& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void AppendBE16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  htobe16buf(b, v);
  out.insert(out.end(), b, b + 2);
}

void AppendBE64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  htobe64buf(b, v);
  out.insert(out.end(), b, b + 8);
}

// Repeatable filler instead of random bytes: seed 1 gives 32, 39, 46 and so on, wrapping modulo
// 256.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

}  // namespace

// Items keep the order given and are not sorted, so the caller decides it. {"v", "2"} becomes six
// bytes: 1, 'v', '=', 1, '2', ';'.
Bytes EncodeItems(const Items& items) {
  Bytes out;
  for (const auto& [k, v] : items) {
    AppendString(out, k);
    out.push_back('=');
    AppendString(out, v);
    out.push_back(';');
  }
  return out;
}

Bytes EncodeBody(const RecordSpec& spec) {
  Bytes out;
  AppendBE64(out, spec.published ? spec.published : i2p::util::GetMillisecondsSinceEpoch());
  out.push_back(static_cast<uint8_t>(spec.addresses.size()));
  for (const auto& a : spec.addresses) {
    out.push_back(a.cost);
    AppendBE64(out, a.date);
    AppendString(out, a.style);
    Bytes options = a.rawOptions.empty() ? EncodeItems(a.options) : a.rawOptions;
    // The size field has 16 bits, so the options must stay within 65535 bytes.
    AppendBE16(out, static_cast<uint16_t>(options.size()));
    Append(out, options);
  }
  out.push_back(spec.peers);
  // Peer hashes are filler seeded with their index; peer 0 starts 1, 8, 15.
  for (int i = 0; i < spec.peers; i++) Append(out, Pattern(32, static_cast<uint8_t>(i)));
  Bytes properties =
      spec.rawProperties.empty() ? EncodeItems(spec.properties) : spec.rawProperties;
  AppendBE16(out, static_cast<uint16_t>(properties.size()));
  Append(out, properties);
  return out;
}

Bytes SignRecord(const i2p::data::PrivateKeys& keys, const Bytes& body) {
  auto identity = keys.GetPublic();
  Bytes out(identity->GetFullLen());
  identity->ToBuffer(out.data(), out.size());
  Append(out, body);
  // The length is taken before the buffer grows, so that the signature covers identity and body
  // but not its own space. The pointers for Sign are fetched after the resize, which may move the
  // buffer.
  size_t len = out.size();
  out.resize(len + keys.GetSignatureLen());
  keys.Sign(out.data(), static_cast<int>(len), out.data() + len);
  return out;
}

Bytes MakeRecord(const RecordSpec& spec) { return SignRecord(TestKeys(), EncodeBody(spec)); }

const i2p::data::PrivateKeys& TestKeys() {
  // Built on the first call and kept until the process ends, so the records MakeRecord signs share
  // one identity.
  static const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  return keys;
}

const i2p::data::PrivateKeys& OtherKeys() {
  static const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  return keys;
}

std::string B64(const Bytes& bytes) { return i2p::data::ByteStreamToBase64(bytes.data(), bytes.size()); }

std::string StaticKey(uint8_t seed) {
  Bytes key = Pattern(32, seed);
  // An X25519 key is little-endian with 255 bits in use, so the top bit of the last byte is
  // cleared. For seed 1 that byte goes from 0xF9 to 0x79.
  key[31] &= 0x7F;
  return B64(key);
}

// The offset of 100 keeps "i" from starting with the same bytes as "s": for seed 1 they begin with
// 60 and 32. The keys are listed in sorted order here because EncodeItems will not sort them.
Items NTCP2Published(const std::string& host, int port, uint8_t seed) {
  return {{"host", host},
          {"i", B64(Pattern(16, seed + 100))},
          {"port", std::to_string(port)},
          {"s", StaticKey(seed)},
          {"v", "2"}};
}

Items SSU2Published(const std::string& host, int port, uint8_t seed) {
  return {{"caps", "BC"},
          {"host", host},
          {"i", B64(Pattern(32, seed + 100))},
          {"port", std::to_string(port)},
          {"s", StaticKey(seed)},
          {"v", "2"}};
}

Items DefaultProperties(const std::string& caps, const std::string& version,
                        const std::string& netId) {
  return {{"caps", caps}, {"netId", netId}, {"router.version", version}};
}

}  // namespace ritest
