// The header and the signature check of signed bundles.

#include "netdb/ReseedSU3.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <istream>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/ReadExact.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"

namespace i2p {
namespace data {

namespace {

// Offsets in the fixed part of the header.
constexpr size_t SU3_MAGIC_LENGTH = 7;  // the magic with its terminating zero
constexpr size_t SU3_SIGNATURE_TYPE_OFFSET = 8;
constexpr size_t SU3_SIGNATURE_LENGTH_OFFSET = 10;
constexpr size_t SU3_VERSION_LENGTH_OFFSET = 13;
constexpr size_t SU3_SIGNER_ID_LENGTH_OFFSET = 15;
constexpr size_t SU3_CONTENT_LENGTH_OFFSET = 16;
constexpr size_t SU3_FILE_TYPE_OFFSET = 25;
constexpr size_t SU3_CONTENT_TYPE_OFFSET = 27;

bool ReadText(std::istream& s, size_t len, std::string& text) {
  text.assign(len, '\0');
  return len == 0 || i2p::util::ReadExact(s, text.data(), len);
}

// SHA-512 of the next len bytes, read in pieces; false when the stream ends first.
bool DigestStream(std::istream& s, uint64_t len, uint8_t* digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr)) return false;
  std::vector<char> piece(65536);
  while (len > 0) {
    size_t n = len < piece.size() ? static_cast<size_t>(len) : piece.size();
    if (!i2p::util::ReadExact(s, piece.data(), n)) return false;
    if (!EVP_DigestUpdate(ctx.get(), piece.data(), n)) return false;
    len -= n;
  }
  unsigned int digestLen = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest, &digestLen) && digestLen == SU3_DIGEST_LENGTH;
}

// s^e mod n as a big-endian number of result.size() bytes.
bool RSAPublicOperation(const std::vector<uint8_t>& signature,
                        const Tag<SU3_RSA_MODULUS_LENGTH>& modulus, std::vector<uint8_t>& result) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> s(
      BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> m(BN_new(), BN_free);
  if (!ctx || !s || !n || !m || BN_is_zero(n.get())) return false;
  // A signature representative must be smaller than the modulus.
  if (BN_cmp(s.get(), n.get()) >= 0) return false;
  if (!BN_mod_exp(m.get(), s.get(), i2p::crypto::GetRSAE(), n.get(), ctx.get())) return false;
  return i2p::crypto::bn2buf(m.get(), result.data(), result.size());
}

// The whole PKCS#1 v1.5 encoding of a SHA-512 digest for a key of len bytes:
// 00 01 FF..FF 00, the DigestInfo naming SHA-512, then the digest.
std::vector<uint8_t> EncodedDigest(const uint8_t* digest, size_t len) {
  static const uint8_t kSHA512DigestInfo[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                             0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                             0x03, 0x05, 0x00, 0x04, 0x40};
  std::vector<uint8_t> em(len, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  uint8_t* tail = em.data() + len - SU3_DIGEST_LENGTH - sizeof(kSHA512DigestInfo);
  tail[-1] = 0x00;
  std::memcpy(tail, kSHA512DigestInfo, sizeof(kSHA512DigestInfo));
  std::memcpy(tail + sizeof(kSHA512DigestInfo), digest, SU3_DIGEST_LENGTH);
  return em;
}

}  // namespace

bool ReadSU3Header(std::istream& s, SU3Header& header) {
  header = SU3Header();
  header.start = s.tellg();
  uint8_t buf[SU3_HEADER_LENGTH];
  if (!i2p::util::ReadExact(s, buf, SU3_MAGIC_LENGTH) ||
      std::memcmp(buf, SU3_MAGIC_NUMBER, SU3_MAGIC_LENGTH) != 0) {
    LogPrint(eLogError, "Reseed: Unexpected SU3 magic number");
    return false;
  }
  if (!i2p::util::ReadExact(s, buf + SU3_MAGIC_LENGTH, SU3_HEADER_LENGTH - SU3_MAGIC_LENGTH)) {
    LogPrint(eLogError, "Reseed: SU3 header is truncated");
    return false;
  }
  header.signatureType = bufbe16toh(buf + SU3_SIGNATURE_TYPE_OFFSET);
  header.signatureLength = bufbe16toh(buf + SU3_SIGNATURE_LENGTH_OFFSET);
  header.versionLength = buf[SU3_VERSION_LENGTH_OFFSET];
  header.signerIdLength = buf[SU3_SIGNER_ID_LENGTH_OFFSET];
  header.contentLength = bufbe64toh(buf + SU3_CONTENT_LENGTH_OFFSET);
  header.fileType = buf[SU3_FILE_TYPE_OFFSET];
  header.contentType = buf[SU3_CONTENT_TYPE_OFFSET];
  if (header.fileType != SU3_FILE_TYPE_ZIP) {
    LogPrint(eLogError, "Reseed: Can't handle file type ", static_cast<int>(header.fileType));
    return false;
  }
  if (header.contentType != SU3_CONTENT_TYPE_RESEED_DATA) {
    LogPrint(eLogError, "Reseed: Unexpected content type ", static_cast<int>(header.contentType));
    return false;
  }
  if (!ReadText(s, header.versionLength, header.version) ||
      !ReadText(s, header.signerIdLength, header.signerId)) {
    LogPrint(eLogError, "Reseed: SU3 header is truncated");
    return false;
  }
  header.contentStart = s.tellg();
  return true;
}

bool VerifySU3Signature(std::istream& s, const SU3Header& header, const ReseedSigningKeys& keys) {
  auto it = keys.find(header.signerId);
  if (it == keys.end()) {
    LogPrint(eLogWarning, "Reseed: Certificate for ", header.signerId, " not loaded");
    return false;
  }
  if (header.signatureType != SU3_SIGNATURE_TYPE_RSA_SHA512_4096) {
    LogPrint(eLogWarning, "Reseed: Signature type ", header.signatureType, " is not supported");
    return false;
  }
  // The keys are 4096-bit moduli: any other length cannot be one of their
  // signatures, and fewer than 64 bytes would leave nothing to compare.
  if (header.signatureLength != SU3_RSA_MODULUS_LENGTH) {
    LogPrint(eLogWarning, "Reseed: Signature length ", header.signatureLength,
             " is not supported");
    return false;
  }
  bool verified = false;
  s.clear();
  s.seekg(header.start);
  uint8_t digest[SU3_DIGEST_LENGTH];
  std::vector<uint8_t> signature(header.signatureLength);
  uint64_t prefix = static_cast<uint64_t>(header.contentStart - header.start);
  uint64_t signedLength = prefix + header.contentLength;
  if (s && header.contentLength <= UINT64_MAX - prefix &&
      DigestStream(s, signedLength, digest) && i2p::util::ReadExact(s, signature.data(), signature.size())) {
    std::vector<uint8_t> result(signature.size());
    // The whole encoded block is compared, padding and DigestInfo included,
    // so that no forged block that merely ends in the digest can pass.
    const auto expected = EncodedDigest(digest, result.size());
    if (RSAPublicOperation(signature, it->second, result) &&
        CRYPTO_memcmp(result.data(), expected.data(), result.size()) == 0)
      verified = true;
    else
      LogPrint(eLogWarning, "Reseed: SU3 signature verification failed");
  } else
    LogPrint(eLogWarning, "Reseed: SU3 file is shorter than its header says");
  s.clear();
  s.seekg(header.contentStart);
  return verified;
}

}  // namespace data
}  // namespace i2p
