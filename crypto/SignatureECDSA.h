#ifndef CRYPTO_SIGNATURE_ECDSA_H
#define CRYPTO_SIGNATURE_ECDSA_H

// ECDSA on the NIST curves (signing-key types 1 to 3). Keys and signatures are
// fixed-width big-endian halves: public x || y, signature r || s, private the
// scalar in half the key length.

#include "crypto/Signature.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace i2p {
namespace crypto {

// OpenSSL curve identifiers.
constexpr int ECDSA_CURVE_P256 = 415;  // NID_X9_62_prime256v1
constexpr int ECDSA_CURVE_P384 = 715;  // NID_secp384r1
constexpr int ECDSA_CURVE_P521 = 716;  // NID_secp521r1

class ECDSAVerifier : public Verifier {
 public:
  // keyLen: the public-key length, which is also the signature length
  ECDSAVerifier(int curve, size_t keyLen, const EVP_MD* digest);
  ~ECDSAVerifier() override;
  ECDSAVerifier(const ECDSAVerifier&) = delete;
  ECDSAVerifier& operator=(const ECDSAVerifier&) = delete;

  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const override;
  size_t GetPublicKeyLen() const override { return m_KeyLen; }
  size_t GetSignatureLen() const override { return m_KeyLen; }
  // A key that is not a point of the curve leaves no key: Verify gives false.
  void SetPublicKey(const uint8_t* signingKey) override;

 private:
  int m_Curve;
  size_t m_KeyLen;
  const EVP_MD* m_Digest;
  EVP_PKEY* m_PublicKey;
};

class ECDSASigner : public Signer {
 public:
  // signatureLen: 64, 96 or 132; the scalar is read from the first half of that.
  ECDSASigner(int curve, size_t signatureLen, const EVP_MD* digest,
              const uint8_t* signingPrivateKey);
  ~ECDSASigner() override;
  ECDSASigner(const ECDSASigner&) = delete;
  ECDSASigner& operator=(const ECDSASigner&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;

 private:
  size_t m_SignatureLen;
  const EVP_MD* m_Digest;
  EVP_PKEY* m_PrivateKey;
};

class ECDSAP256Verifier : public ECDSAVerifier {
 public:
  ECDSAP256Verifier();
};
class ECDSAP384Verifier : public ECDSAVerifier {
 public:
  ECDSAP384Verifier();
};
class ECDSAP521Verifier : public ECDSAVerifier {
 public:
  ECDSAP521Verifier();
};

class ECDSAP256Signer : public ECDSASigner {
 public:
  explicit ECDSAP256Signer(const uint8_t* signingPrivateKey);
};
class ECDSAP384Signer : public ECDSASigner {
 public:
  explicit ECDSAP384Signer(const uint8_t* signingPrivateKey);
};
class ECDSAP521Signer : public ECDSASigner {
 public:
  explicit ECDSAP521Signer(const uint8_t* signingPrivateKey);
};

// A key pair of the curve: the scalar in keyLen/2 bytes, x and y in keyLen/2
// bytes each.
void CreateECDSARandomKeys(int curve, size_t keyLen, uint8_t* signingPrivateKey,
                           uint8_t* signingPublicKey);
void CreateECDSAP256RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);
void CreateECDSAP384RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);
void CreateECDSAP521RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);

}  // namespace crypto
}  // namespace i2p

#endif
