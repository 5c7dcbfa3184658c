/*
 * Holds ML-KEM keys and runs key generation, encapsulation and decapsulation on them, through
 * OpenSSL or the built-in core as chosen at compile time. The crypto-key type picks a row of
 * MLKEMS, which fixes the lengths for the life of the object. The receiving side calls
 * GenerateKeys, hands out GetPublicKey and later calls Decaps; the other side calls SetPublicKey,
 * then Encaps. Both ways of getting a key first drop the old one, so after a failure the object
 * holds no key. The seed and private-key hooks at the end work only with the built-in core.
 */
#include "crypto/MLKEM.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "base/Log.h"
#include "crypto/MLKEMCore.h"
#include "crypto/MLKEMInternal.h"

#if VANTRO_OPENSSL_MLKEM
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace i2p {
namespace crypto {

namespace {

constexpr uint16_t FIRST_MLKEM_CRYPTO_KEY_TYPE = 5;

const MLKEMParameters* ParametersForCryptoKeyType(uint16_t type) {
  // With three rows, types 5 to 7 pass; type 8 reaches the upper bound 5 + 3 and is refused before
  // it could index past the table.
  if (type < FIRST_MLKEM_CRYPTO_KEY_TYPE || type >= FIRST_MLKEM_CRYPTO_KEY_TYPE + MLKEMS.size())
    return nullptr;
  return &MLKEMS[type - FIRST_MLKEM_CRYPTO_KEY_TYPE];
}

// The core finds a set by its k, so eMLKEM768, index 1, becomes k = 3. GetParams returns null for
// a k outside 2 to 4, so the dereference relies on a valid enum value.
const mlkem::Params& CoreParams(MLKEMTypes type) { return *mlkem::GetParams(int(type) + 2); }

}  // namespace

size_t GetMLKEMPublicKeyLen(uint16_t cryptoKeyType) {
  auto p = ParametersForCryptoKeyType(cryptoKeyType);
  return p ? p->keyLen : 0;
}

size_t GetMLKEMCipherTextLen(uint16_t cryptoKeyType) {
  auto p = ParametersForCryptoKeyType(cryptoKeyType);
  return p ? p->ctLen : 0;
}

std::unique_ptr<MLKEMKeys> CreateMLKEMKeys(uint16_t cryptoKeyType) {
  if (!ParametersForCryptoKeyType(cryptoKeyType)) return nullptr;
  return std::make_unique<MLKEMKeys>(MLKEMTypes(cryptoKeyType - FIRST_MLKEM_CRYPTO_KEY_TYPE));
}

// For ML-KEM-768, 3 * 384 bytes of secret vector, the 1184-byte public key, its 32-byte hash and
// the 32-byte z make 2400.
size_t GetMLKEMDecapsKeyLen(MLKEMTypes type) { return CoreParams(type).DecapsKeyLen(); }

MLKEMKeys::MLKEMKeys(MLKEMTypes type)
    : m_Name(MLKEMS[type].name), m_KeyLen(MLKEMS[type].keyLen), m_CTLen(MLKEMS[type].ctLen) {}

MLKEMKeys::~MLKEMKeys() = default;

void MLKEMKeys::FreeKeys() { m_Key.reset(); }

#if VANTRO_OPENSSL_MLKEM

// OpenSSL 3.5 and later: the library's ML-KEM by algorithm name.

struct MLKEMKeys::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey;
};

struct MLKEMKeysAccess {};

void MLKEMKeys::GenerateKeys() {
  FreeKeys();
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, m_Name.c_str());
  if (!pkey) {
    LogPrint(eLogError, "MLKEM: Failed to generate keys");
    return;
  }
  m_Key = std::make_unique<Key>(pkey);
  LogPrint(eLogDebug, "MLKEM: GenerateKeys [ openssl ]");
}

void MLKEMKeys::GetPublicKey(uint8_t* pub) const {
  if (!m_Key) return;
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(m_Key->pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, m_KeyLen, &len);
}

void MLKEMKeys::SetPublicKey(const uint8_t* pub) {
  FreeKeys();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, m_Name.c_str(), nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM: can't create PKEY context");
    return;
  }
  // The array only points at pub, so pub has to stay valid until EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub),
                                        m_KeyLen),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) > 0 &&
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0)
    m_Key = std::make_unique<Key>(pkey);
  else
    LogPrint(eLogError, "MLKEM: Failed to set public key data");
  EVP_PKEY_CTX_free(ctx);
}

void MLKEMKeys::Encaps(uint8_t* ciphertext, uint8_t* sharedSecret) {
  if (!m_Key) {
    LogPrint(eLogError, "MLKEM: No public key for Encaps");
    return;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_Key->pkey, nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM can't create PKEY context");
    return;
  }
  // The library writes to local buffers, and the caller's are filled only once both lengths match,
  // 1088 and 32 for ML-KEM-768, so a failed call leaves them unwritten.
  std::vector<uint8_t> ct(m_CTLen);
  uint8_t ss[MLKEM_SHARED_SECRET_LEN];
  size_t ctLen = ct.size(), ssLen = sizeof(ss);
  if (EVP_PKEY_encapsulate_init(ctx, nullptr) > 0 &&
      EVP_PKEY_encapsulate(ctx, ct.data(), &ctLen, ss, &ssLen) > 0 && ctLen == m_CTLen &&
      ssLen == sizeof(ss)) {
    memcpy(ciphertext, ct.data(), m_CTLen);
    memcpy(sharedSecret, ss, sizeof(ss));
  } else
    LogPrint(eLogError, "MLKEM: Encaps failed");
  OPENSSL_cleanse(ss, sizeof(ss));
  EVP_PKEY_CTX_free(ctx);
}

void MLKEMKeys::Decaps(const uint8_t* ciphertext, uint8_t* sharedSecret) {
  if (!m_Key) return;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, m_Key->pkey, nullptr);
  if (!ctx) {
    LogPrint(eLogError, "MLKEM can't create PKEY context");
    return;
  }
  uint8_t ss[MLKEM_SHARED_SECRET_LEN];
  size_t ssLen = sizeof(ss);
  if (EVP_PKEY_decapsulate_init(ctx, nullptr) > 0 &&
      EVP_PKEY_decapsulate(ctx, ss, &ssLen, ciphertext, m_CTLen) > 0 && ssLen == sizeof(ss))
    memcpy(sharedSecret, ss, sizeof(ss));
  else
    LogPrint(eLogError, "MLKEM: Decaps failed");
  OPENSSL_cleanse(ss, sizeof(ss));
  EVP_PKEY_CTX_free(ctx);
}

// In this build the hooks do nothing, and false tells the caller that no key was made and no
// output written.
bool GenerateMLKEMKeysFromSeed(MLKEMKeys&, const uint8_t*, const uint8_t*) { return false; }
bool EncapsMLKEMWithMessage(MLKEMKeys&, const uint8_t*, uint8_t*, uint8_t*) { return false; }
bool GetMLKEMDecapsKey(const MLKEMKeys&, uint8_t*) { return false; }

#else

// Our own FIPS 203 code, for OpenSSL releases without ML-KEM. The key keeps
// its matrix and hash worked out, so that encapsulating to it and
// decapsulating with it sample nothing but the noise.

struct MLKEMKeys::Key {
  explicit Key(const mlkem::Params& p) : params(p), ek(p.EncapsKeyLen()) {}
  // Covers the encoded private key; the expanded one in pair is wiped by its own destructor.
  ~Key() {
    if (!dk.empty()) OPENSSL_cleanse(dk.data(), dk.size());
  }
  // One of pair and pub has to be set before this is called: Generate fills pair, SetPublicKey
  // fills pub, and neither stores the Key in m_Key until that is done.
  const mlkem::EncapsKey& Public() const { return pair ? pair->pub : *pub; }

  const mlkem::Params& params;
  std::vector<uint8_t> ek;
  std::vector<uint8_t> dk;  // empty for an encapsulation key alone
  std::unique_ptr<mlkem::EncapsKey> pub;   // an encapsulation key alone
  std::unique_ptr<mlkem::DecapsKey> pair;  // a key pair
};

// The hooks of MLKEMInternal.h and the public operations share these.
struct MLKEMKeysAccess {
  // The table entry is found by key length, which differs between the sets.
  static const mlkem::Params& Params(const MLKEMKeys& keys) {
    for (size_t t = 0; t < MLKEMS.size(); t++)
      if (MLKEMS[t].keyLen == keys.m_KeyLen) return CoreParams(MLKEMTypes(t));
    return CoreParams(eMLKEM512);  // unreachable: the lengths came from the table
  }
  static void Generate(MLKEMKeys& keys, const uint8_t* d, const uint8_t* z) {
    keys.FreeKeys();
    auto key = std::make_unique<MLKEMKeys::Key>(Params(keys));
    key->dk.resize(key->params.DecapsKeyLen());
    key->pair = std::make_unique<mlkem::DecapsKey>();
    mlkem::KeyGen(key->params, d, z, key->ek.data(), key->dk.data(), key->pair.get());
    keys.m_Key = std::move(key);
  }
  static bool Encaps(MLKEMKeys& keys, const uint8_t* m, uint8_t* ciphertext,
                     uint8_t* sharedSecret) {
    if (!keys.m_Key) {
      LogPrint(eLogError, "MLKEM: No public key for Encaps");
      return false;
    }
    mlkem::Encaps(keys.m_Key->Public(), m, ciphertext, sharedSecret);
    return true;
  }
  static bool GetDecapsKey(const MLKEMKeys& keys, uint8_t* dk) {
    // A key set from public bytes has an empty dk, so there is nothing to export.
    if (!keys.m_Key || keys.m_Key->dk.empty()) return false;
    memcpy(dk, keys.m_Key->dk.data(), keys.m_Key->dk.size());
    return true;
  }
};

void MLKEMKeys::GenerateKeys() {
  FreeKeys();
  uint8_t seed[2 * mlkem::SEED_LEN];  // d || z
  if (RAND_bytes(seed, sizeof(seed)) != 1) {
    LogPrint(eLogError, "MLKEM: Failed to generate keys");
    return;
  }
  MLKEMKeysAccess::Generate(*this, seed, seed + mlkem::SEED_LEN);
  // d and z are enough to rebuild the whole private key, so they must not stay on the stack.
  OPENSSL_cleanse(seed, sizeof(seed));
  LogPrint(eLogDebug, "MLKEM: GenerateKeys [ builtin ]");
}

void MLKEMKeys::GetPublicKey(uint8_t* pub) const {
  if (m_Key) memcpy(pub, m_Key->ek.data(), m_Key->ek.size());
}

void MLKEMKeys::SetPublicKey(const uint8_t* pub) {
  FreeKeys();
  auto key = std::make_unique<Key>(MLKEMKeysAccess::Params(*this));
  key->pub = std::make_unique<mlkem::EncapsKey>();
  // A 12-bit field can hold up to 4095, but coefficients must be below 3329; a key with 3329 in a
  // field is refused, and m_Key stays empty after the FreeKeys above.
  if (!mlkem::ExpandEncapsKey(key->params, pub, *key->pub)) {
    LogPrint(eLogError, "MLKEM: Failed to set public key data");
    return;
  }
  memcpy(key->ek.data(), pub, key->ek.size());
  m_Key = std::move(key);
}

void MLKEMKeys::Encaps(uint8_t* ciphertext, uint8_t* sharedSecret) {
  if (!m_Key) {
    LogPrint(eLogError, "MLKEM: No public key for Encaps");
    return;
  }
  // The secret and the ciphertext follow entirely from m and the public key, so m must be fresh
  // for each call and wiped afterwards.
  uint8_t m[mlkem::SEED_LEN];
  if (RAND_bytes(m, sizeof(m)) != 1) {
    LogPrint(eLogError, "MLKEM: Encaps failed");
    return;
  }
  mlkem::Encaps(m_Key->Public(), m, ciphertext, sharedSecret);
  OPENSSL_cleanse(m, sizeof(m));
}

void MLKEMKeys::Decaps(const uint8_t* ciphertext, uint8_t* sharedSecret) {
  if (!m_Key || !m_Key->pair) return;
  // A ciphertext that fails the core's re-encryption check raises no error: the secret is then
  // derived from z and the ciphertext, so the two sides simply end up with different secrets.
  mlkem::Decaps(*m_Key->pair, ciphertext, sharedSecret);
}

// Replaces whatever key was held; the same d and z give the same pair again.
bool GenerateMLKEMKeysFromSeed(MLKEMKeys& keys, const uint8_t* d, const uint8_t* z) {
  MLKEMKeysAccess::Generate(keys, d, z);
  return true;
}

bool EncapsMLKEMWithMessage(MLKEMKeys& keys, const uint8_t* m, uint8_t* ciphertext,
                            uint8_t* sharedSecret) {
  return MLKEMKeysAccess::Encaps(keys, m, ciphertext, sharedSecret);
}

bool GetMLKEMDecapsKey(const MLKEMKeys& keys, uint8_t* dk) {
  return MLKEMKeysAccess::GetDecapsKey(keys, dk);
}

#endif

}  // namespace crypto
}  // namespace i2p
