#ifndef CRYPTO_GOST_H
#define CRYPTO_GOST_H

#include <cstddef>
#include <memory>

#include "crypto/GostHash.h"

typedef struct bignum_st BIGNUM;
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace i2p {
namespace crypto {

enum GOSTR3410ParamSet : int {
  eGOSTR3410CryptoProA = 0,  // GOST R 34.10-2001 CryptoPro-A, 256 bits
  eGOSTR3410TC26A512,        // TC26 parameter set A, 512 bits
  eGOSTR3410NumParamSets
};

// GOST R 34.10-2012 over a curve built from explicit parameters. The group is
// only read after construction, and every call makes its own big-number
// context, so one curve may be used from many threads at once.
//
// Points returned by MulP, CreatePoint and RecoverPublicKey are new objects
// that the caller frees with EC_POINT_free.
class GOSTR3410Curve {
 public:
  // y^2 = x^3 + a*x + b over GF(p), generator (x, y) of prime order q. Gives
  // nothing when the parameters do not describe such a curve.
  static std::unique_ptr<GOSTR3410Curve> Create(const BIGNUM* a, const BIGNUM* b, const BIGNUM* p,
                                                const BIGNUM* q, const BIGNUM* x, const BIGNUM* y);
  ~GOSTR3410Curve();
  GOSTR3410Curve(const GOSTR3410Curve&) = delete;
  GOSTR3410Curve& operator=(const GOSTR3410Curve&) = delete;

  const EC_GROUP* GetGroup() const { return m_Group; }
  size_t GetKeyLen() const { return m_KeyLen; }  // byte length of p

  EC_POINT* MulP(const BIGNUM* n) const;  // n*G
  bool GetXY(const EC_POINT* p, BIGNUM* x, BIGNUM* y) const;  // x or y may be null
  EC_POINT* CreatePoint(const BIGNUM* x, const BIGNUM* y) const;  // null when not on the curve

  // Signs the number e (the digest read big-endian). False only when OpenSSL
  // fails; r and s are then left zero.
  bool Sign(const BIGNUM* priv, const BIGNUM* e, BIGNUM* r, BIGNUM* s) const;
  bool Verify(const EC_POINT* pub, const BIGNUM* e, const BIGNUM* r, const BIGNUM* s) const;
  // The public point (s*G - e*R)/r, R being the point with x = r and the given
  // parity of y; null when there is none.
  EC_POINT* RecoverPublicKey(const BIGNUM* e, const BIGNUM* r, const BIGNUM* s,
                             bool isNegativeY = false) const;

 private:
  GOSTR3410Curve(EC_GROUP* group, size_t keyLen) : m_Group(group), m_KeyLen(keyLen) {}

  EC_GROUP* m_Group;
  size_t m_KeyLen;
};

// The curve of a parameter set, created on first use and kept until the
// process exits; an empty pointer for a value outside the enumeration.
const std::unique_ptr<GOSTR3410Curve>& GetGOSTR3410Curve(GOSTR3410ParamSet paramSet);

}  // namespace crypto
}  // namespace i2p

#endif
