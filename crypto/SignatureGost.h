#ifndef CRYPTO_SIGNATURE_GOST_H
#define CRYPTO_SIGNATURE_GOST_H

// GOST R 34.10-2012 signatures (signing-key types 9 and 10) on the curves of
// Gost.h, over the 256- or 512-bit GOST R 34.11-2012 hash. Public key x || y,
// signature r || s and private key, each number big-endian in the length of a
// coordinate.

#include "crypto/Gost.h"
#include "crypto/GostHash.h"
#include "crypto/Signature.h"

typedef struct bignum_st BIGNUM;
typedef struct ec_point_st EC_POINT;

namespace i2p {
namespace crypto {

struct GOSTR3411_256_Hash {
  static constexpr size_t hashLen = 32;
  static void CalculateHash(const uint8_t* buf, size_t len, uint8_t* digest) {
    GOSTR3411_2012_256(buf, len, digest);
  }
};

struct GOSTR3411_512_Hash {
  static constexpr size_t hashLen = 64;
  static void CalculateHash(const uint8_t* buf, size_t len, uint8_t* digest) {
    GOSTR3411_2012_512(buf, len, digest);
  }
};

// Instantiated for the two hash classes above only.
template <typename Hash>
class GOSTR3410Verifier : public Verifier {
 public:
  static constexpr size_t keyLen = Hash::hashLen;

  explicit GOSTR3410Verifier(GOSTR3410ParamSet paramSet);
  ~GOSTR3410Verifier() override;
  GOSTR3410Verifier(const GOSTR3410Verifier&) = delete;
  GOSTR3410Verifier& operator=(const GOSTR3410Verifier&) = delete;

  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const override;
  size_t GetPublicKeyLen() const override { return 2 * keyLen; }
  size_t GetSignatureLen() const override { return 2 * keyLen; }
  // A key that is not a point of the curve leaves no key: Verify gives false.
  void SetPublicKey(const uint8_t* signingKey) override;

 private:
  GOSTR3410ParamSet m_ParamSet;
  EC_POINT* m_PublicKey;
};

template <typename Hash>
class GOSTR3410Signer : public Signer {
 public:
  static constexpr size_t keyLen = Hash::hashLen;

  GOSTR3410Signer(GOSTR3410ParamSet paramSet, const uint8_t* signingPrivateKey);
  ~GOSTR3410Signer() override;
  GOSTR3410Signer(const GOSTR3410Signer&) = delete;
  GOSTR3410Signer& operator=(const GOSTR3410Signer&) = delete;

  void Sign(const uint8_t* buf, size_t len, uint8_t* signature) const override;

 private:
  GOSTR3410ParamSet m_ParamSet;
  BIGNUM* m_PrivateKey;
};

using GOSTR3410_256_Verifier = GOSTR3410Verifier<GOSTR3411_256_Hash>;
using GOSTR3410_256_Signer = GOSTR3410Signer<GOSTR3411_256_Hash>;
using GOSTR3410_512_Verifier = GOSTR3410Verifier<GOSTR3411_512_Hash>;
using GOSTR3410_512_Signer = GOSTR3410Signer<GOSTR3411_512_Hash>;

// Private key: key-length random bytes read big-endian (32 or 64 by the
// parameter set); public key: x and y of private*P in key-length bytes each.
void CreateGOSTR3410RandomKeys(GOSTR3410ParamSet paramSet, uint8_t* signingPrivateKey,
                               uint8_t* signingPublicKey);

}  // namespace crypto
}  // namespace i2p

#endif
