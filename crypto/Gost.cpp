// Low-level EC_POINT and EC_GROUP calls are deprecated in OpenSSL 3 but are
// what explicit-parameter curves need.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/Gost.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <mutex>

#include "base/Log.h"
#include "crypto/OpenSSLUtil.h"

namespace i2p {
namespace crypto {

namespace {

// These deleters let the early returns below release OpenSSL objects without explicit clean-up;
// release() hands an object on to the caller.
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using CtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// a, b, p, q, x, y of each parameter set, in hexadecimal.
const char* const params[eGOSTR3410NumParamSets][6] = {
    {// CryptoPro-A
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"},
    {// TC26 512-bit A
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
     "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
     "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
     "3",
     "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
     "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4"}};

// Owns the curves. A slot is filled on the first request for its parameter set and stays null if
// creation fails.
std::array<std::unique_ptr<GOSTR3410Curve>, eGOSTR3410NumParamSets> g_GOSTR3410Curves;

// The v indices follow the column order of params, a, b, p, q, x, y, which is also the argument
// order of Create. The numbers are freed on return, so the group has to hold its own copies, which
// OpenSSL makes.
std::unique_ptr<GOSTR3410Curve> CreateCurve(GOSTR3410ParamSet paramSet) {
  BnPtr v[6];
  for (int i = 0; i < 6; i++) {
    BIGNUM* bn = nullptr;
    if (!BN_hex2bn(&bn, params[paramSet][i])) return nullptr;
    v[i].reset(bn);
  }
  return GOSTR3410Curve::Create(v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get(),
                                v[5].get());
}

// 1 <= v <= q - 1
bool InOpenRange(const BIGNUM* v, const BIGNUM* q) {
  // Both ends matter: zero has no inverse modulo q, and a value of q or more would be a second
  // spelling of a smaller one.
  return !BN_is_negative(v) && !BN_is_zero(v) && BN_cmp(v, q) < 0;
}

// e mod q, with 1 in place of 0 so that it always has an inverse.
bool ReduceDigest(const BIGNUM* e, const BIGNUM* q, BIGNUM* out, BN_CTX* ctx) {
  // Sign, Verify and RecoverPublicKey must all reduce the digest this way, or they would disagree
  // for a digest that is a multiple of q.
  if (!BN_nnmod(out, e, q, ctx)) return false;
  if (BN_is_zero(out)) return BN_one(out);
  return true;
}

}  // namespace

// Builds the group from explicit parameters and returns null if OpenSSL rejects them. The group is
// a raw pointer until the curve object takes it over, so a failure after its creation has to free
// it by hand. The stored size is the byte length of p: 32 for the first parameter set, 64 for the
// second.
std::unique_ptr<GOSTR3410Curve> GOSTR3410Curve::Create(const BIGNUM* a, const BIGNUM* b,
                                                        const BIGNUM* p, const BIGNUM* q,
                                                        const BIGNUM* x, const BIGNUM* y) {
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) return nullptr;
  EC_GROUP* group = EC_GROUP_new_curve_GFp(p, a, b, ctx.get());
  if (!group) {
    LogPrint(eLogError, "GOST R 34.10: can't create curve group");
    return nullptr;
  }
  PointPtr gen(EC_POINT_new(group));
  if (!gen || !EC_POINT_set_affine_coordinates(group, gen.get(), x, y, ctx.get()) ||
      !EC_GROUP_set_generator(group, gen.get(), q, nullptr)) {
    LogPrint(eLogError, "GOST R 34.10: invalid curve generator");
    EC_GROUP_free(group);
    return nullptr;
  }
  EC_GROUP_set_curve_name(group, NID_id_GostR3410_2001);
  return std::unique_ptr<GOSTR3410Curve>(
      new GOSTR3410Curve(group, static_cast<size_t>(BN_num_bytes(p))));
}

GOSTR3410Curve::~GOSTR3410Curve() { EC_GROUP_free(m_Group); }

// Computes n*G: the first scalar of EC_POINT_mul applies to the generator, and the null point and
// scalar leave out the second term. The caller frees the result.
EC_POINT* GOSTR3410Curve::MulP(const BIGNUM* n) const {
  CtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(m_Group));
  if (!ctx || !p || !EC_POINT_mul(m_Group, p.get(), n, nullptr, nullptr, ctx.get()))
    return nullptr;
  return p.release();
}

// Also false for the point at infinity, which has no affine coordinates.
bool GOSTR3410Curve::GetXY(const EC_POINT* p, BIGNUM* x, BIGNUM* y) const {
  if (!p) return false;
  CtxPtr ctx(BN_CTX_new());
  return ctx && EC_POINT_get_affine_coordinates(m_Group, p, x, y, ctx.get());
}

EC_POINT* GOSTR3410Curve::CreatePoint(const BIGNUM* x, const BIGNUM* y) const {
  CtxPtr ctx(BN_CTX_new());
  PointPtr p(EC_POINT_new(m_Group));
  // Setting the coordinates fails for a point that is not on the curve.
  if (!ctx || !p || !EC_POINT_set_affine_coordinates(m_Group, p.get(), x, y, ctx.get()))
    return nullptr;
  return p.release();
}

// Computes r = x(k*G) mod q and s = (r*priv + k*e) mod q for a fresh random k. With toy numbers q
// = 11, priv = 4, e = 3, k = 5 and r = 7, s = 28 + 15 = 43 mod 11 = 10.
bool GOSTR3410Curve::Sign(const BIGNUM* priv, const BIGNUM* e, BIGNUM* r, BIGNUM* s) const {
  // Cleared first so that the failure returns ahead of the loop leave no old values in the
  // outputs.
  BN_zero(r);
  BN_zero(s);
  CtxPtr ctx(BN_CTX_new());
  PointPtr c(EC_POINT_new(m_Group));
  if (!ctx || !c) return false;
  BNCtxFrame frame(ctx.get());
  // Borrowed from the group; it must not be freed here.
  const BIGNUM* q = EC_GROUP_get0_order(m_Group);
  BIGNUM* k = BN_CTX_get(ctx.get());
  BIGNUM* ee = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  // Once BN_CTX_get fails, the later calls fail too, so testing the last number covers the ones
  // before it.
  if (!t || !ReduceDigest(e, q, ee, ctx.get())) return false;
  // A zero k, r or s would give a signature that does not verify; draw again.
  for (;;) {
    if (!BN_priv_rand_range(k, q)) return false;
    if (BN_is_zero(k)) continue;
    if (!EC_POINT_mul(m_Group, c.get(), k, nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(m_Group, c.get(), r, nullptr, ctx.get()) ||
        !BN_nnmod(r, r, q, ctx.get()))
      break;
    if (BN_is_zero(r)) continue;
    // s = (r*priv + k*e) mod q
    if (!BN_mod_mul(s, r, priv, q, ctx.get()) || !BN_mod_mul(t, k, ee, q, ctx.get()) ||
        !BN_mod_add(s, s, t, q, ctx.get()))
      break;
    if (!BN_is_zero(s)) {
      // The nonce must not linger: with k, r, s and e known, priv follows as (s - k*e)/r mod q.
      BN_clear(k);
      return true;
    }
  }
  // Reached only through the breaks, when an OpenSSL step failed; half-computed results are wiped
  // with the nonce.
  BN_clear(k);
  BN_zero(r);
  BN_zero(s);
  return false;
}

// Rebuilds k*G from public values: since s = r*priv + k*e, (s - r*priv)/e is k. Continuing the toy
// numbers of Sign, v = 4, z1 = 40 mod 11 = 7, z2 = 4*4 mod 11 = 5, and 7*G + 5*(4*G) = 27*G = 5*G,
// whose x gives r again.
bool GOSTR3410Curve::Verify(const EC_POINT* pub, const BIGNUM* e, const BIGNUM* r,
                            const BIGNUM* s) const {
  if (!pub || !e || !r || !s) return false;
  const BIGNUM* q = EC_GROUP_get0_order(m_Group);
  // The range check also keeps q - r below positive.
  if (!InOpenRange(r, q) || !InOpenRange(s, q)) return false;
  CtxPtr ctx(BN_CTX_new());
  PointPtr c(EC_POINT_new(m_Group));
  if (!ctx || !c) return false;
  BNCtxFrame frame(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* z1 = BN_CTX_get(ctx.get());
  BIGNUM* z2 = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  if (!x || !ReduceDigest(e, q, v, ctx.get())) return false;
  // v = e^-1; z1 = s*v; z2 = (q - r)*v; C = z1*G + z2*pub
  if (!BN_mod_inverse(v, v, q, ctx.get()) || !BN_mod_mul(z1, s, v, q, ctx.get()) ||
      !BN_sub(z2, q, r) || !BN_mod_mul(z2, z2, v, q, ctx.get()) ||
      !EC_POINT_mul(m_Group, c.get(), z1, pub, z2, ctx.get()))
    return false;
  // Infinity has no x to compare with r.
  if (EC_POINT_is_at_infinity(m_Group, c.get())) return false;
  if (!EC_POINT_get_affine_coordinates(m_Group, c.get(), x, nullptr, ctx.get()) ||
      !BN_nnmod(x, x, q, ctx.get()))
    return false;
  return BN_cmp(x, r) == 0;
}

// Solves the signing equation for the public key, with R = k*G rebuilt from r and a choice of y.
// In the toy numbers of Sign, rinv = 8, u1 = 80 mod 11 = 3, u2 = 8*8 mod 11 = 9, and 3*G + 9*(5*G)
// = 48*G = 4*G, which is priv*G. The caller frees the point.
EC_POINT* GOSTR3410Curve::RecoverPublicKey(const BIGNUM* e, const BIGNUM* r, const BIGNUM* s,
                                           bool isNegativeY) const {
  const BIGNUM* q = EC_GROUP_get0_order(m_Group);
  if (!e || !r || !s || !InOpenRange(r, q) || !InOpenRange(s, q)) return nullptr;
  CtxPtr ctx(BN_CTX_new());
  PointPtr rp(EC_POINT_new(m_Group));
  PointPtr pub(EC_POINT_new(m_Group));
  if (!ctx || !rp || !pub) return nullptr;
  BNCtxFrame frame(ctx.get());
  BIGNUM* ee = BN_CTX_get(ctx.get());
  BIGNUM* rinv = BN_CTX_get(ctx.get());
  BIGNUM* u1 = BN_CTX_get(ctx.get());
  BIGNUM* u2 = BN_CTX_get(ctx.get());
  if (!u2 || !ReduceDigest(e, q, ee, ctx.get())) return nullptr;
  // Fails when no point has x = r.
  if (!EC_POINT_set_compressed_coordinates(m_Group, rp.get(), r, isNegativeY ? 1 : 0, ctx.get()))
    return nullptr;
  // pub = (s*rinv)*G + ((q - e)*rinv)*R
  if (!BN_mod_inverse(rinv, r, q, ctx.get()) || !BN_mod_mul(u1, s, rinv, q, ctx.get()) ||
      !BN_sub(u2, q, ee) || !BN_mod_mul(u2, u2, rinv, q, ctx.get()) ||
      !EC_POINT_mul(m_Group, pub.get(), u1, rp.get(), u2, ctx.get()) ||
      EC_POINT_is_at_infinity(m_Group, pub.get()))
    return nullptr;
  return pub.release();
}

// Returns a reference to the stored pointer, which keeps ownership; callers have to check it for
// null.
const std::unique_ptr<GOSTR3410Curve>& GetGOSTR3410Curve(GOSTR3410ParamSet paramSet) {
  static const std::unique_ptr<GOSTR3410Curve> none;
  static std::once_flag once[eGOSTR3410NumParamSets];
  // Must come before the lookups below, which use the value as an array index.
  if (paramSet < 0 || paramSet >= eGOSTR3410NumParamSets) {
    LogPrint(eLogError, "GOST R 34.10: unknown parameter set ", static_cast<int>(paramSet));
    return none;
  }
  // Threads asking for the same set at once wait for a single creation. A null result counts as
  // done and is not tried again.
  std::call_once(once[paramSet], [paramSet] { g_GOSTR3410Curves[paramSet] = CreateCurve(paramSet); });
  return g_GOSTR3410Curves[paramSet];
}

}  // namespace crypto
}  // namespace i2p
