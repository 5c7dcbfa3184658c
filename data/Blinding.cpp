/*
 * Turns a destination's signing key into the shifted key of one UTC day and derives the hashes
 * that go with it. A BlindedPublicKey is filled from an identity or from b33 text. For a date, the
 * key data is hashed to a salt, HKDF makes a 64-byte seed from salt and date, and the seed shifts
 * either an Ed25519 key or, through ECDSABlinder, an ECDSA key. Public and private blinding take
 * the same seed, so both arrive at the same public key. GetStoreHash then hashes the blinded type
 * and key.
 */
#include "data/Blinding.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Ed25519.h"
#include "crypto/HKDF.h"
#include "crypto/Signature.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;

namespace {

// Decoded b33 data: flags, two type fields and a key of up to 32 bytes, or a
// little slack after it, which is ignored.
constexpr size_t B33_MAX_DECODED_LEN = 40;
constexpr size_t B33_MIN_DECODED_LEN = 32;

// Blinding Ed25519 yields a bare scalar, not a seed that EdDSA signing could expand, so the result
// is a RedDSA key. Every other type stays as it is.
uint16_t BlindedTypeOf(uint16_t sigType) {
  return sigType == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 ? SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519
                                                          : sigType;
}

bool IsEdDSAType(uint16_t type) {
  return type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 ||
         type == SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519;
}

bool IsECDSAType(uint16_t type) {
  return type == SIGNING_KEY_TYPE_ECDSA_SHA256_P256 ||
         type == SIGNING_KEY_TYPE_ECDSA_SHA384_P384 || type == SIGNING_KEY_TYPE_ECDSA_SHA512_P521;
}

// SHA-256 over the pieces in order.
void Sha256(std::initializer_list<std::pair<const void*, size_t>> pieces, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // One failed step makes ok false and skips the rest; out then gets 32 zero bytes, never a
  // partial digest.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& [data, len] : pieces) ok = ok && EVP_DigestUpdate(ctx, data, len);
  ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
  if (!ok) std::memset(out, 0, 32);
}

// SHA-256 of a personalisation text followed by the data.
void PersonalisedHash(std::string_view s, const uint8_t* data, size_t len, uint8_t* out) {
  Sha256({{s.data(), s.size()}, {data, len}}, out);
}

// The CRC that hides the first three b33 bytes.
uint32_t B33Checksum(const uint8_t* buf, size_t len) {
  // The sum starts at byte 3, past the bytes it hides, so encoder and decoder compute the same
  // value. len must be at least 3, or the subtraction wraps.
  uLong crc = crc32(0L, Z_NULL, 0);
  return crc32(crc, buf + 3, static_cast<uInt>(len - 3));
}

// Only the low three CRC bytes are used, lowest first: a CRC of 0x12345678 puts 0x78, 0x56 and
// 0x34 on bytes 0 to 2.
void ApplyB33Checksum(uint8_t* buf, size_t len) {
  uint32_t crc = B33Checksum(buf, len);
  buf[0] ^= static_cast<uint8_t>(crc);
  buf[1] ^= static_cast<uint8_t>(crc >> 8);
  buf[2] ^= static_cast<uint8_t>(crc >> 16);
}

// ECDSA curves by signing type; the key is x || y, each half big-endian.
int CurveOf(uint16_t type) {
  switch (type) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      return NID_X9_62_prime256v1;
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      return NID_secp384r1;
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      return NID_secp521r1;
    default:
      return NID_undef;
  }
}

size_t ECDSAKeyLen(uint16_t type) {
  switch (type) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      return ECDSAP256_KEY_LENGTH;
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      return ECDSAP384_KEY_LENGTH;
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      return ECDSAP521_KEY_LENGTH;
    default:
      return 0;
  }
}

// The group, a context and scratch numbers for one ECDSA blinding.
class ECDSABlinder {
 public:
  // Allocations are not checked here: call Ready first, then SetAlpha, then one of the Blind
  // methods, which use m_Alpha as it stands.
  explicit ECDSABlinder(uint16_t type)
      : m_KeyLen(ECDSAKeyLen(type)),
        m_Group(EC_GROUP_new_by_curve_name(CurveOf(type))),
        m_Ctx(BN_CTX_new()),
        m_Alpha(BN_new()),
        m_X(BN_new()),
        m_Y(BN_new()) {}
  ~ECDSABlinder() {
    BN_clear_free(m_Alpha);
    BN_free(m_X);
    BN_free(m_Y);
    BN_CTX_free(m_Ctx);
    EC_GROUP_free(m_Group);
  }
  ECDSABlinder(const ECDSABlinder&) = delete;
  ECDSABlinder& operator=(const ECDSABlinder&) = delete;

  bool Ready() const { return m_KeyLen && m_Group && m_Ctx && m_Alpha && m_X && m_Y; }
  size_t KeyLen() const { return m_KeyLen; }

  // alpha = seed read big-endian, modulo the group order.
  bool SetAlpha(const uint8_t* seed) {
    // The 64-byte seed is longer than the P-256 and P-384 orders and is reduced; the P-521 order
    // has 521 bits, so there the 512-bit seed passes unchanged.
    return BN_bin2bn(seed, 64, m_Alpha) &&
           BN_nnmod(m_Alpha, m_Alpha, EC_GROUP_get0_order(m_Group), m_Ctx);
  }

  // A + alpha*G.
  bool BlindPublic(const uint8_t* pub, uint8_t* out) {
    // EC_POINT_set_affine_coordinates refuses a point off the curve, so such a key fails here. The
    // multiplication computes alpha times the generator plus 1 times A in one call; Write then
    // reuses m_X and m_Y, whose input values are no longer needed.
    size_t half = m_KeyLen / 2;
    EC_POINT* a = EC_POINT_new(m_Group);
    EC_POINT* r = EC_POINT_new(m_Group);
    bool ok = a && r && BN_bin2bn(pub, static_cast<int>(half), m_X) &&
              BN_bin2bn(pub + half, static_cast<int>(half), m_Y) &&
              EC_POINT_set_affine_coordinates(m_Group, a, m_X, m_Y, m_Ctx) &&
              EC_POINT_mul(m_Group, r, m_Alpha, a, BN_value_one(), m_Ctx) && Write(r, out);
    EC_POINT_free(a);
    EC_POINT_free(r);
    return ok;
  }

  // (a + alpha) mod n into blindedPriv, and its point into blindedPub.
  bool BlindPrivate(const uint8_t* priv, uint8_t* blindedPriv, uint8_t* blindedPub) {
    // With a toy order of 13, a = 9 and alpha = 7 give 16 mod 13 = 3. The public key is 3 times
    // the generator, which is also what BlindPublic gets from A. Should the sum be 0, the point is
    // infinity, has no coordinates, and Write fails.
    size_t half = m_KeyLen / 2;
    BIGNUM* a = BN_new();
    EC_POINT* r = EC_POINT_new(m_Group);
    bool ok = a && r && BN_bin2bn(priv, static_cast<int>(half), a) &&
              BN_mod_add(a, a, m_Alpha, EC_GROUP_get0_order(m_Group), m_Ctx) &&
              BN_bn2binpad(a, blindedPriv, static_cast<int>(half)) == static_cast<int>(half) &&
              EC_POINT_mul(m_Group, r, a, nullptr, nullptr, m_Ctx) && Write(r, blindedPub);
    BN_clear_free(a);
    EC_POINT_free(r);
    return ok;
  }

 private:
  bool Write(const EC_POINT* p, uint8_t* out) {
    // Both coordinates are padded to a fixed width: without the leading zeros a short x would move
    // y, and the key is split at its middle when read.
    int half = static_cast<int>(m_KeyLen / 2);
    return EC_POINT_get_affine_coordinates(m_Group, p, m_X, m_Y, m_Ctx) &&
           BN_bn2binpad(m_X, out, half) == half && BN_bn2binpad(m_Y, out + half, half) == half;
  }

  size_t m_KeyLen;
  EC_GROUP* m_Group;
  BN_CTX* m_Ctx;
  BIGNUM* m_Alpha;
  BIGNUM* m_X;
  BIGNUM* m_Y;
};

size_t BlindECDSAPublic(uint16_t type, const uint8_t* pub, const uint8_t* seed, uint8_t* out) {
  if (!IsECDSAType(type)) {
    LogPrint(eLogError, "Blinding: Signature type ", type, " is not ECDSA");
    return 0;
  }
  ECDSABlinder blinder(type);
  if (!blinder.Ready() || !blinder.SetAlpha(seed) || !blinder.BlindPublic(pub, out)) {
    LogPrint(eLogError, "Blinding: Can't blind ECDSA public key of type ", type);
    return 0;
  }
  return blinder.KeyLen();
}

// The length returned is that of blindedPub; blindedPriv gets half as many bytes, for P-256 32
// against 64.
size_t BlindECDSAPrivate(uint16_t type, const uint8_t* priv, const uint8_t* seed,
                         uint8_t* blindedPriv, uint8_t* blindedPub) {
  if (!IsECDSAType(type)) {
    LogPrint(eLogError, "Blinding: Signature type ", type, " is not ECDSA");
    return 0;
  }
  ECDSABlinder blinder(type);
  if (!blinder.Ready() || !blinder.SetAlpha(seed) ||
      !blinder.BlindPrivate(priv, blindedPriv, blindedPub)) {
    LogPrint(eLogError, "Blinding: Can't blind ECDSA private key of type ", type);
    return 0;
  }
  return blinder.KeyLen();
}

}  // namespace

BlindedPublicKey::BlindedPublicKey(std::shared_ptr<const IdentityEx> identity, bool clientAuth)
    : m_IsClientAuth(clientAuth) {
  // Leaving early anywhere in this constructor keeps m_SigType at 0, which is how IsValid
  // recognises an unusable key.
  if (!identity || !identity->HasVerifier()) return;
  size_t keyLen = identity->GetSigningPublicKeyLen();
  if (const uint8_t* key = identity->GetSigningPublicKeyBuffer()) {
    m_PublicKey.assign(key, key + keyLen);
  } else {
    // A key longer than the signing area continues in the certificate,
    // after its two type fields.
    constexpr size_t areaLen = sizeof(Identity::signingKey);
    // In I2P's identity layout the signing area has 128 bytes, so a P-521 key of 132 leaves an
    // excess of 4.
    size_t excess = keyLen - areaLen;
    if (identity->GetExtendedLen() < KEY_CERTIFICATE_HEADER_LEN + excess) return;
    const Identity standard = identity->GetStandardIdentity();
    const uint8_t* area = standard.signingKey;
    const uint8_t* rest = identity->GetExtendedBuffer() + KEY_CERTIFICATE_HEADER_LEN;
    m_PublicKey.assign(area, area + areaLen);
    m_PublicKey.insert(m_PublicKey.end(), rest, rest + excess);
  }
  m_SigType = identity->GetSigningKeyType();
  m_BlindedSigType = BlindedTypeOf(m_SigType);
}

BlindedPublicKey::BlindedPublicKey(std::string_view b33) {
  uint8_t addr[B33_MAX_DECODED_LEN];
  size_t l = Base32ToByteStream(b33, addr, sizeof(addr));
  if (l < B33_MIN_DECODED_LEN) {
    LogPrint(eLogError, "Blinding: Malformed b33 ", b33);
    return;
  }
  ApplyB33Checksum(addr, l);  // the XOR undoes itself
  uint8_t flags = addr[0];
  size_t offset = 1;
  uint16_t sigType, blindedSigType;
  // The short form puts the types in bytes 1 and 2 and the key at 3; the long form uses bytes 1 to
  // 4 and the key at 5.
  if (flags & B33_TWO_BYTES_SIGTYPE_FLAG) {
    sigType = bufbe16toh(addr + offset);
    blindedSigType = bufbe16toh(addr + offset + 2);
    offset += 4;
  } else {
    sigType = addr[offset];
    blindedSigType = addr[offset + 1];
    offset += 2;
  }
  auto verifier = IdentityEx::CreateVerifier(sigType);
  if (!verifier) {
    LogPrint(eLogError, "Blinding: Unknown signature type ", sigType, " in b33");
    return;
  }
  size_t keyLen = verifier->GetPublicKeyLen();
  // l is at least 32 and offset at most 5, so the subtraction cannot wrap. An Ed25519 key of 32
  // bytes needs 35 decoded bytes in the short form, 37 in the long one.
  if (l - offset < keyLen) {
    LogPrint(eLogError, "Blinding: Public key in b33 address is too short for signature type ",
             sigType);
    return;
  }
  m_PublicKey.assign(addr + offset, addr + offset + keyLen);
  m_SigType = sigType;
  m_BlindedSigType = blindedSigType;
  m_IsClientAuth = flags & B33_PER_CLIENT_AUTH_FLAG;
}

// Writes the short form only, with one byte per type. A 32-byte key makes 35 bytes, which are 56
// base32 characters.
std::string BlindedPublicKey::ToB33() const {
  if (m_PublicKey.size() > 32) return "";
  uint8_t addr[35];
  size_t len = 3 + m_PublicKey.size();
  addr[0] = m_IsClientAuth ? B33_PER_CLIENT_AUTH_FLAG : 0;
  addr[1] = static_cast<uint8_t>(m_SigType);
  addr[2] = static_cast<uint8_t>(m_BlindedSigType);
  std::memcpy(addr + 3, m_PublicKey.data(), m_PublicKey.size());
  ApplyB33Checksum(addr, len);
  return ByteStreamToBase32(addr, len);
}

// The types take two bytes each here, whichever form the b33 text had, so both forms lead to the
// same hashes. A 32-byte key gives 36 bytes.
std::vector<uint8_t> BlindedPublicKey::KeyData() const {
  std::vector<uint8_t> data(m_PublicKey);
  uint8_t types[4];
  htobe16buf(types, m_SigType);
  htobe16buf(types + 2, m_BlindedSigType);
  data.insert(data.end(), types, types + 4);
  return data;
}

// Depends on the key and types alone and so is the same every day; GetSubcredential ties it to one
// day's blinded key.
void BlindedPublicKey::GetCredential(uint8_t* credential) const {
  auto data = KeyData();
  PersonalisedHash("credential", data.data(), data.size(), credential);
}

void BlindedPublicKey::GetSubcredential(const uint8_t* blindedKey, size_t len,
                                        uint8_t* subcredential) const {
  uint8_t credential[32];
  GetCredential(credential);
  Sha256({{"subcredential", 13}, {credential, sizeof(credential)}, {blindedKey, len}},
         subcredential);
}

// The key data fixes the salt and the date is the HKDF input, so each day gets its own seed.
// Exactly eight characters of date are read, without the terminator.
void BlindedPublicKey::GenerateAlpha(const char* date, uint8_t* seed) const {
  auto data = KeyData();
  uint8_t salt[32];
  PersonalisedHash("I2PGenerateAlpha", data.data(), data.size(), salt);
  HKDF(salt, reinterpret_cast<const uint8_t*>(date), 8, "i2pblinding1", seed, 64);
}

size_t BlindedPublicKey::GetBlindedKey(const char* date, uint8_t* blindedKey) const {
  if (!date) return 0;
  uint8_t seed[64];
  if (IsEdDSAType(m_SigType)) {
    GenerateAlpha(date, seed);
    GetEd25519()->BlindPublicKey(m_PublicKey.data(), seed, blindedKey);
    return EDDSA25519_PUBLIC_KEY_LENGTH;
  }
  if (IsECDSAType(m_SigType)) {
    GenerateAlpha(date, seed);
    return BlindECDSAPublic(m_SigType, m_PublicKey.data(), seed, blindedKey);
  }
  LogPrint(eLogError, "Blinding: Can't blind signature type ", m_SigType);
  return 0;
}

size_t BlindedPublicKey::BlindPrivateKey(const uint8_t* privateKey, const char* date,
                                         uint8_t* blindedPrivateKey,
                                         uint8_t* blindedPublicKey) const {
  if (!date || !privateKey) return 0;
  uint8_t seed[64];
  if (IsEdDSAType(m_SigType)) {
    GenerateAlpha(date, seed);
    // A RedDSA private key is already the scalar; expanding it would give a scalar that belongs to
    // another public key.
    if (m_SigType == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
      // An Ed25519 key is a seed; the scalar is its clamped expansion.
      uint8_t expanded[64];
      Ed25519::ExpandPrivateKey(privateKey, expanded);
      GetEd25519()->BlindPrivateKey(expanded, seed, blindedPrivateKey, blindedPublicKey);
      OPENSSL_cleanse(expanded, sizeof(expanded));
    } else {
      GetEd25519()->BlindPrivateKey(privateKey, seed, blindedPrivateKey, blindedPublicKey);
    }
    OPENSSL_cleanse(seed, sizeof(seed));
    return EDDSA25519_PUBLIC_KEY_LENGTH;
  }
  if (IsECDSAType(m_SigType)) {
    GenerateAlpha(date, seed);
    size_t len =
        BlindECDSAPrivate(m_SigType, privateKey, seed, blindedPrivateKey, blindedPublicKey);
    OPENSSL_cleanse(seed, sizeof(seed));
    return len;
  }
  LogPrint(eLogError, "Blinding: Can't blind signature type ", m_SigType);
  return 0;
}

// A caller that built its record for a certain date must pass that date, as today may have changed
// at midnight since.
IdentHash BlindedPublicKey::GetStoreHash(const char* date) const {
  IdentHash hash;
  hash.Fill(0);
  char today[9];
  if (!date) {
    i2p::util::GetCurrentDate(today);
    date = today;
  }
  uint8_t blinded[BLINDED_KEY_MAX_LEN];
  size_t len = GetBlindedKey(date, blinded);
  if (!len) {
    LogPrint(eLogError, "Blinding: Blinded key type ", m_BlindedSigType, " is not supported");
    return hash;
  }
  // The hash takes the blinded type, not the original one, as two big-endian bytes: for Ed25519 34
  // bytes in all.
  uint8_t type[2];
  htobe16buf(type, m_BlindedSigType);
  Sha256({{type, 2}, {blinded, len}}, hash);
  return hash;
}

}  // namespace data
}  // namespace i2p
