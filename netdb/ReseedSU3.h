#ifndef NETDB_RESEED_SU3_H
#define NETDB_RESEED_SU3_H

// Signed bundles ("I2Psu3" files): the header that precedes the content, and
// the RSA signature that follows it. The content of a reseed bundle is a ZIP
// archive of router records (netdb/ReseedZIP.h).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "data/Tag.h"

namespace i2p {
namespace data {

constexpr char SU3_MAGIC_NUMBER[] = "I2Psu3";
constexpr size_t SU3_HEADER_LENGTH = 40;  // fixed part, before the version
constexpr uint16_t SU3_SIGNATURE_TYPE_RSA_SHA512_4096 = 6;
constexpr uint8_t SU3_FILE_TYPE_ZIP = 0;
constexpr uint8_t SU3_CONTENT_TYPE_RESEED_DATA = 3;
constexpr size_t SU3_RSA_MODULUS_LENGTH = 512;
constexpr size_t SU3_DIGEST_LENGTH = 64;  // SHA-512

// Reseed signers by name: the RSA modulus of each, big-endian, zero-padded.
using ReseedSigningKeys = std::map<std::string, Tag<SU3_RSA_MODULUS_LENGTH>>;

struct SU3Header {
  uint16_t signatureType = 0;
  uint16_t signatureLength = 0;
  uint8_t versionLength = 0;
  uint8_t signerIdLength = 0;
  uint64_t contentLength = 0;
  uint8_t fileType = 0;
  uint8_t contentType = 0;
  std::string version;
  std::string signerId;
  // Stream positions of the bundle's first byte and of its content.
  std::streamoff start = 0;
  std::streamoff contentStart = 0;
};

// Reads the header, version and signer ID from the stream's position and
// leaves the stream at the content. False, with the reason logged, for a bad
// magic number, a file type other than ZIP, a content type other than reseed
// data, or a stream that ends early.
bool ReadSU3Header(std::istream& s, SU3Header& header);

// Whether the signature after the content is the named signer's over every
// byte from the bundle's start to the end of the content: s^65537 mod n
// written in as many bytes as the signature has must end with the SHA-512
// digest. An unknown signer, another signature type or length, a short
// stream and a mismatch are logged and give false. Leaves the stream at the
// content.
bool VerifySU3Signature(std::istream& s, const SU3Header& header, const ReseedSigningKeys& keys);

}  // namespace data
}  // namespace i2p

#endif
