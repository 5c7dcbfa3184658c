#ifndef CRYPTO_SIGNATURE_H
#define CRYPTO_SIGNATURE_H

// Signers and verifiers, one class per signing-key type. The classes live in
// SignatureDSA.h, SignatureECDSA.h, SignatureEdDSA.h and SignatureGost.h.
//
// Verifiers are made without a key and receive it through SetPublicKey; signers
// get their private key in the constructor. Once the key is set an object is
// only read: every Sign and Verify makes its own digest context, so one object
// may be used by several threads at once.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

// Signing-key types. 4 to 6 (RSA) and 8 (Ed25519ph) are not supported for
// identities.
constexpr uint16_t SIGNING_KEY_TYPE_DSA_SHA1 = 0;
constexpr uint16_t SIGNING_KEY_TYPE_ECDSA_SHA256_P256 = 1;
constexpr uint16_t SIGNING_KEY_TYPE_ECDSA_SHA384_P384 = 2;
constexpr uint16_t SIGNING_KEY_TYPE_ECDSA_SHA512_P521 = 3;
constexpr uint16_t SIGNING_KEY_TYPE_RSA_SHA256_2048 = 4;
constexpr uint16_t SIGNING_KEY_TYPE_RSA_SHA384_3072 = 5;
constexpr uint16_t SIGNING_KEY_TYPE_RSA_SHA512_4096 = 6;
constexpr uint16_t SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 = 7;
constexpr uint16_t SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519PH = 8;
constexpr uint16_t SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA = 9;
constexpr uint16_t SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512 = 10;
constexpr uint16_t SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519 = 11;

// Key and signature lengths in bytes. The private key is always half the
// signature.
//   type 0: DSA-SHA1, public y 128, private x 20, signature r||s 20+20
constexpr size_t DSA_PUBLIC_KEY_LENGTH = 128;
constexpr size_t DSA_SIGNATURE_LENGTH = 40;
constexpr size_t DSA_PRIVATE_KEY_LENGTH = DSA_SIGNATURE_LENGTH / 2;
//   types 1 to 3: ECDSA, public x||y, signature r||s, private scalar, halves
//   big-endian; public key and signature have the same length
constexpr size_t ECDSAP256_KEY_LENGTH = 64;
constexpr size_t ECDSAP384_KEY_LENGTH = 96;
constexpr size_t ECDSAP521_KEY_LENGTH = 132;
//   types 7 and 11: Ed25519 and RedDSA, RFC 8032 encodings
constexpr size_t EDDSA25519_PUBLIC_KEY_LENGTH = 32;
constexpr size_t EDDSA25519_SIGNATURE_LENGTH = 64;
constexpr size_t EDDSA25519_PRIVATE_KEY_LENGTH = 32;
//   types 9 and 10: GOST R 34.10, public x||y, signature r||s, big-endian
constexpr size_t GOSTR3410_256_PUBLIC_KEY_LENGTH = 64;
constexpr size_t GOSTR3410_512_PUBLIC_KEY_LENGTH = 128;

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const = 0;
  virtual size_t GetPublicKeyLen() const = 0;
  virtual size_t GetSignatureLen() const = 0;
  virtual size_t GetPrivateKeyLen() const { return GetSignatureLen() / 2; }
  virtual void SetPublicKey(const uint8_t* signingKey) = 0;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const = 0;
};

}  // namespace crypto
}  // namespace i2p

#endif
