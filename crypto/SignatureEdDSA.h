#ifndef CRYPTO_SIGNATURE_EDDSA_H
#define CRYPTO_SIGNATURE_EDDSA_H

// Ed25519 (signing-key type 7), its pre-hashed variant Ed25519ph and RedDSA
// (type 11), all with the RFC 8032 encodings: 32-byte public key, 64-byte
// signature R || S. RedDSA signatures verify as Ed25519 ones.

#include <memory>

#include "crypto/Signature.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace i2p {
namespace crypto {

// Every identity read from the network holds one of these, so the verifier
// keeps the 32 key bytes alone: OpenSSL's key object for them (some 400 bytes
// in several blocks) is built for each verification and let go after it.
class EDDSA25519Verifier : public Verifier {
 public:
  EDDSA25519Verifier() = default;
  EDDSA25519Verifier(const EDDSA25519Verifier&) = delete;
  EDDSA25519Verifier& operator=(const EDDSA25519Verifier&) = delete;

  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const override;
  size_t GetPublicKeyLen() const override { return EDDSA25519_PUBLIC_KEY_LENGTH; }
  size_t GetSignatureLen() const override { return EDDSA25519_SIGNATURE_LENGTH; }
  void SetPublicKey(const uint8_t* signingKey) override;
  // The same check for a key held elsewhere (32 bytes).
  static bool VerifyWithKey(const uint8_t* publicKey, const uint8_t* buf, size_t len,
                            const uint8_t* signature);

 protected:
  bool HasKey() const { return m_HasKey; }
  const uint8_t* GetPublicKey() const { return m_PublicKey; }

 private:
  uint8_t m_PublicKey[EDDSA25519_PUBLIC_KEY_LENGTH] = {};
  bool m_HasKey = false;
};

// Ed25519ph with an empty context: the signature covers SHA-512 of the message.
class EDDSA25519phVerifier : public EDDSA25519Verifier {
 public:
  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const override;
};

// Ed25519 signing on our own arithmetic, for keys whose published public key is
// not the one their seed gives. Keys written by older software were derived
// with bit 5 of the last expanded byte cleared; such a key is recognised by
// its public key and signed for with that bit cleared.
class EDDSA25519SignerCompat : public Signer {
 public:
  explicit EDDSA25519SignerCompat(const uint8_t* signingPrivateKey,
                                  const uint8_t* signingPublicKey = nullptr);
  ~EDDSA25519SignerCompat() override;
  EDDSA25519SignerCompat(const EDDSA25519SignerCompat&) = delete;
  EDDSA25519SignerCompat& operator=(const EDDSA25519SignerCompat&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;
  const uint8_t* GetPublicKey() const { return m_PublicKeyEncoded; }

 private:
  uint8_t m_ExpandedPrivateKey[64];
  uint8_t m_PublicKeyEncoded[EDDSA25519_PUBLIC_KEY_LENGTH];
};

class EDDSA25519Signer : public Signer {
 public:
  // signingPrivateKey: the 32-byte seed. When signingPublicKey is given and is
  // not the seed's, every signature is made by the fallback signer.
  explicit EDDSA25519Signer(const uint8_t* signingPrivateKey,
                            const uint8_t* signingPublicKey = nullptr);
  ~EDDSA25519Signer() override;
  EDDSA25519Signer(const EDDSA25519Signer&) = delete;
  EDDSA25519Signer& operator=(const EDDSA25519Signer&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;

 protected:
  bool HasKey() const { return m_Pkey != nullptr; }

 private:
  EVP_PKEY* m_Pkey;
  std::unique_ptr<EDDSA25519SignerCompat> m_Fallback;
};

// Ed25519ph with an empty context, on our own arithmetic (RFC 8032 5.1 with
// the dom2 prefix); deterministic like Ed25519.
class EDDSA25519phSigner : public EDDSA25519Signer {
 public:
  explicit EDDSA25519phSigner(const uint8_t* signingPrivateKey);
  ~EDDSA25519phSigner() override;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;

 private:
  uint8_t m_ExpandedPrivateKey[64];
  uint8_t m_PublicKeyEncoded[EDDSA25519_PUBLIC_KEY_LENGTH];
};

// RedDSA: the private key is the scalar a itself, 32 bytes little-endian, and
// every signature takes a fresh random nonce.
class RedDSA25519Signer : public Signer {
 public:
  explicit RedDSA25519Signer(const uint8_t* signingPrivateKey);
  ~RedDSA25519Signer() override;
  RedDSA25519Signer(const RedDSA25519Signer&) = delete;
  RedDSA25519Signer& operator=(const RedDSA25519Signer&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;
  const uint8_t* GetPublicKey() const { return m_PublicKeyEncoded; }

 private:
  uint8_t m_PrivateKey[EDDSA25519_PRIVATE_KEY_LENGTH];
  uint8_t m_PublicKeyEncoded[EDDSA25519_PUBLIC_KEY_LENGTH];
};

// Raw 32-byte seed and public key.
void CreateEDDSA25519RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);
// A scalar below the group order and its encoded public key.
void CreateRedDSA25519RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey);

}  // namespace crypto
}  // namespace i2p

#endif
