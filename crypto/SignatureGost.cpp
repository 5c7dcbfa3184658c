/*
 * Turns keys, messages and signatures from byte buffers into the numbers and points that the curve
 * objects compute with, and turns the results back into bytes. Sign and Verify both hash the
 * message, read the digest as a number and leave the arithmetic to the curve picked by the
 * parameter set. A verifier needs a successful SetPublicKey first; a signer has its key from
 * construction.
 */
#include "crypto/SignatureGost.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <vector>

#include "base/Log.h"
#include "crypto/BigNum.h"
#include "crypto/Random.h"

namespace i2p {
namespace crypto {

namespace {

// The pointer is borrowed: no caller here frees it, and each tests it for null before use.
const GOSTR3410Curve* Curve(GOSTR3410ParamSet paramSet) {
  return GetGOSTR3410Curve(paramSet).get();
}

// The digest of the message read big-endian.
template <typename Hash>
BIGNUM* Digest(const uint8_t* buf, size_t len) {
  uint8_t digest[Hash::hashLen];
  Hash::CalculateHash(buf, len, digest);
  // The caller owns the new number, which is null if it cannot be allocated.
  return BN_bin2bn(digest, Hash::hashLen, nullptr);
}

}  // namespace

template <typename Hash>
GOSTR3410Verifier<Hash>::GOSTR3410Verifier(GOSTR3410ParamSet paramSet)
    : m_ParamSet(paramSet), m_PublicKey(nullptr) {}

template <typename Hash>
GOSTR3410Verifier<Hash>::~GOSTR3410Verifier() {
  EC_POINT_free(m_PublicKey);
}

// The old key goes first, so a failed load leaves no key instead of the previous one. With the
// 32-byte hash, x is read from bytes 0..31 and y from 32..63.
template <typename Hash>
void GOSTR3410Verifier<Hash>::SetPublicKey(const uint8_t* signingKey) {
  EC_POINT_free(m_PublicKey);
  m_PublicKey = nullptr;
  const GOSTR3410Curve* curve = Curve(m_ParamSet);
  if (!curve) return;
  ScopedBn x(BN_bin2bn(signingKey, keyLen, nullptr));
  ScopedBn y(BN_bin2bn(signingKey + keyLen, keyLen, nullptr));
  if (x.bn && y.bn) m_PublicKey = curve->CreatePoint(x.bn, y.bn);
  if (!m_PublicKey) LogPrint(eLogError, "GOST R 34.10: public key is not a curve point");
}

template <typename Hash>
bool GOSTR3410Verifier<Hash>::Verify(const uint8_t* buf, size_t len,
                                     const uint8_t* signature) const {
  const GOSTR3410Curve* curve = Curve(m_ParamSet);
  if (!curve || !m_PublicKey) return false;
  ScopedBn e(Digest<Hash>(buf, len));
  ScopedBn r(BN_bin2bn(signature, keyLen, nullptr));
  ScopedBn s(BN_bin2bn(signature + keyLen, keyLen, nullptr));
  return e.bn && r.bn && s.bn && curve->Verify(m_PublicKey, e.bn, r.bn, s.bn);
}

// keyLen comes from the hash class, so the parameter set must name a curve whose coordinates have
// that length.
template <typename Hash>
GOSTR3410Signer<Hash>::GOSTR3410Signer(GOSTR3410ParamSet paramSet,
                                       const uint8_t* signingPrivateKey)
    : m_ParamSet(paramSet), m_PrivateKey(BN_bin2bn(signingPrivateKey, keyLen, BN_secure_new())) {}

template <typename Hash>
GOSTR3410Signer<Hash>::~GOSTR3410Signer() {
  BN_clear_free(m_PrivateKey);
}

template <typename Hash>
void GOSTR3410Signer<Hash>::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  const GOSTR3410Curve* curve = Curve(m_ParamSet);
  if (!curve || !m_PrivateKey) {
    LogPrint(eLogError, "GOST R 34.10 signing key is not set");
    return;
  }
  ScopedBn e(Digest<Hash>(buf, len));
  ScopedBn r, s;
  // r and s each take the full keyLen bytes, because Verify splits the signature at that offset.
  if (!e.bn || !r.bn || !s.bn || !curve->Sign(m_PrivateKey, e.bn, r.bn, s.bn) ||
      !bn2buf(r.bn, signature, keyLen) || !bn2buf(s.bn, signature + keyLen, keyLen))
    LogPrint(eLogError, "GOST R 34.10 signing failed");
}

// The member bodies are in this source alone, so a further hash class needs its own lines here or
// its users will not link.
template class GOSTR3410Verifier<GOSTR3411_256_Hash>;
template class GOSTR3410Verifier<GOSTR3411_512_Hash>;
template class GOSTR3410Signer<GOSTR3411_256_Hash>;
template class GOSTR3410Signer<GOSTR3411_512_Hash>;

void CreateGOSTR3410RandomKeys(GOSTR3410ParamSet paramSet, uint8_t* signingPrivateKey,
                               uint8_t* signingPublicKey) {
  const GOSTR3410Curve* curve = Curve(paramSet);
  if (!curve) {
    LogPrint(eLogError, "GOST R 34.10: unknown parameter set ", static_cast<int>(paramSet));
    return;
  }
  // The lengths come from the curve here, not from a hash class: 32 private and 64 public bytes,
  // or 64 and 128.
  size_t keyLen = curve->GetKeyLen();
  RandPrivateBytes(signingPrivateKey, static_cast<int>(keyLen));
  ScopedBn priv(BN_bin2bn(signingPrivateKey, static_cast<int>(keyLen), BN_secure_new()));
  EC_POINT* pub = priv.bn ? curve->MulP(priv.bn) : nullptr;
  ScopedBn x, y;
  if (!pub || !x.bn || !y.bn || !curve->GetXY(pub, x.bn, y.bn) ||
      !bn2buf(x.bn, signingPublicKey, keyLen) || !bn2buf(y.bn, signingPublicKey + keyLen, keyLen))
    LogPrint(eLogError, "GOST R 34.10: can't generate key pair");
  EC_POINT_free(pub);
}

}  // namespace crypto
}  // namespace i2p
