#include "crypto/X25519.h"

#include <openssl/evp.h>

#include <cstring>

namespace i2p {
namespace crypto {

X25519Keys::X25519Keys()
    : m_PublicKey{},
      m_Ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr)),
      m_Pkey(nullptr),
      m_IsElligatorIneligible(false) {}

X25519Keys::X25519Keys(const uint8_t* priv, const uint8_t* pub)
    : m_PublicKey{}, m_Ctx(nullptr), m_Pkey(nullptr), m_IsElligatorIneligible(false) {
  SetKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, X25519_KEY_SIZE));
  if (pub)
    std::memcpy(m_PublicKey, pub, X25519_KEY_SIZE);
  else
    CopyPublicKey();
}

X25519Keys::~X25519Keys() {
  EVP_PKEY_CTX_free(m_Ctx);
  EVP_PKEY_free(m_Pkey);
}

// Takes ownership of pkey and binds a fresh derivation context to it.
void X25519Keys::SetKey(EVP_PKEY* pkey) {
  EVP_PKEY_CTX_free(m_Ctx);
  EVP_PKEY_free(m_Pkey);
  m_Pkey = pkey;
  m_Ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
}

void X25519Keys::CopyPublicKey() {
  if (!m_Pkey) return;
  size_t len = X25519_KEY_SIZE;
  EVP_PKEY_get_raw_public_key(m_Pkey, m_PublicKey, &len);
}

void X25519Keys::GenerateKeys() {
  // The context of an empty pair is already a generation context; one bound
  // to an older key is replaced.
  if (m_Pkey || !m_Ctx) {
    SetKey(nullptr);
    m_Ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  }
  EVP_PKEY* pkey = nullptr;
  if (m_Ctx && EVP_PKEY_keygen_init(m_Ctx) == 1) EVP_PKEY_keygen(m_Ctx, &pkey);
  SetKey(pkey);
  CopyPublicKey();
}

void X25519Keys::GetPrivateKey(uint8_t* priv) const {
  if (!m_Pkey) return;
  size_t len = X25519_KEY_SIZE;
  EVP_PKEY_get_raw_private_key(m_Pkey, priv, &len);
}

void X25519Keys::SetPrivateKey(const uint8_t* priv, bool calculatePublic) {
  SetKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, X25519_KEY_SIZE));
  if (calculatePublic) CopyPublicKey();
}

bool X25519Keys::Agree(const uint8_t* pub, uint8_t* shared) {
  if (!pub || (pub[31] & 0x80)) return false;
  if (!m_Pkey || !m_Ctx) return false;
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, X25519_KEY_SIZE);
  if (!peer) return false;
  size_t len = X25519_KEY_SIZE;
  // Every step is checked: OpenSSL fails the derivation for a low-order peer
  // key, and the caller must not go on with whatever shared held before.
  bool ok = EVP_PKEY_derive_init(m_Ctx) == 1 && EVP_PKEY_derive_set_peer(m_Ctx, peer) == 1 &&
            EVP_PKEY_derive(m_Ctx, shared, &len) == 1 && len == X25519_KEY_SIZE;
  EVP_PKEY_free(peer);
  return ok;
}

}  // namespace crypto
}  // namespace i2p
