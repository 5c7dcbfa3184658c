#ifndef CRYPTO_SIGNATURE_DSA_H
#define CRYPTO_SIGNATURE_DSA_H

// DSA with SHA-1 over the fixed 1024-bit group (signing-key type 0).

#include "crypto/Signature.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace i2p {
namespace crypto {

class DSAVerifier : public Verifier {
 public:
  DSAVerifier();
  ~DSAVerifier() override;
  DSAVerifier(const DSAVerifier&) = delete;
  DSAVerifier& operator=(const DSAVerifier&) = delete;

  // signature: r || s, 20 bytes each
  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const override;
  size_t GetPublicKeyLen() const override { return DSA_PUBLIC_KEY_LENGTH; }
  size_t GetSignatureLen() const override { return DSA_SIGNATURE_LENGTH; }
  void SetPublicKey(const uint8_t* signingKey) override;  // y, 128 bytes

 private:
  EVP_PKEY* m_PublicKey;
};

class DSASigner : public Signer {
 public:
  // signingPrivateKey: x, 20 bytes. The public key is not needed for signing
  // and is not read.
  explicit DSASigner(const uint8_t* signingPrivateKey, const uint8_t* signingPublicKey = nullptr);
  ~DSASigner() override;
  DSASigner(const DSASigner&) = delete;
  DSASigner& operator=(const DSASigner&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;

 private:
  EVP_PKEY* m_PrivateKey;
};

// x (20 bytes) and y (128 bytes), big-endian.
void CreateDSARandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);

}  // namespace crypto
}  // namespace i2p

#endif
