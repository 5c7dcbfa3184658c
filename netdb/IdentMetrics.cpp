/*
 * Derives dated routing keys from identity hashes, measures the XOR distance between hashes, and
 * sorts routers into four groups by a keyed hash. For the groups, SetKey prepares one MAC context,
 * which each calculation duplicates, and GetPeerOrderingGroup caches the result with the time of
 * its last use. The cache shrinks only through CleanUp.
 */
#include "netdb/IdentMetrics.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "base/Log.h"
#include "base/Timestamp.h"

namespace i2p {
namespace data {

namespace {
constexpr uint64_t PEER_ORDERING_GROUP_IDLE_TIMEOUT = 400;  // seconds
constexpr size_t PEER_ORDERING_HASH_LEN = 16;
}  // namespace

IdentHash CreateRoutingKey(const IdentHash& ident, bool nextDay) {
  uint8_t buf[32 + 9];  // identity hash, date digits and the formatter's zero
  std::memcpy(buf, ident, 32);
  if (nextDay)
    i2p::util::GetNextDayDate(reinterpret_cast<char*>(buf + 32));
  else
    i2p::util::GetCurrentDate(reinterpret_cast<char*>(buf + 32));
  IdentHash key;
  // The formatter's zero is left out: 40 of the 41 bytes are hashed.
  SHA256(buf, 32 + 8, key);
  return key;
}

XORMetric operator^(const IdentHash& key1, const IdentHash& key2) {
  XORMetric m;
  for (size_t i = 0; i < 4; i++) {
    uint64_t a, b;
    // Copying through memcpy avoids alignment trouble. XOR never mixes bytes, so metric keeps the
    // order of the hash on any byte order, as operator< needs.
    std::memcpy(&a, key1.data() + 8 * i, 8);
    std::memcpy(&b, key2.data() + 8 * i, 8);
    m.metric_ll[i] = a ^ b;
  }
  return m;
}

// m_Ctx must be null before SetKey, which frees the old context.
PeerOrdering::PeerOrdering() : m_Ctx(nullptr) { SetKey(nullptr); }

PeerOrdering::~PeerOrdering() { EVP_MAC_CTX_free(m_Ctx); }

void PeerOrdering::SetKey(const uint8_t* key) {
  if (key)
    std::memcpy(m_Key.data(), key, m_Key.size());
  else
    m_Key.Randomize();
  EVP_MAC_CTX_free(m_Ctx);
  m_Ctx = nullptr;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac) {
    m_Ctx = EVP_MAC_CTX_new(mac);
    // The context keeps its own reference to the algorithm.
    EVP_MAC_free(mac);
  }
  size_t size = PEER_ORDERING_HASH_LEN;
  // The parameter only points at size, which must therefore live until EVP_MAC_init has read it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (!m_Ctx || !EVP_MAC_init(m_Ctx, m_Key, m_Key.size(), params)) {
    LogPrint(eLogError, "PeerOrdering: Can't set up SipHash");
    EVP_MAC_CTX_free(m_Ctx);
    // A null context makes every later calculation fail and return group 0.
    m_Ctx = nullptr;
  }
}

int PeerOrdering::GetPeerOrderingGroup(const IdentHash& ident) {
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  auto it = m_Groups.find(ident);
  if (it != m_Groups.end()) {
    it->second.second = ts;
    return it->second.first;
  }
  int group = CalculatePeerOrderingGroup(ident);
  m_Groups.emplace(ident, std::make_pair(group, ts));
  return group;
}

int PeerOrdering::CalculatePeerOrderingGroup(const IdentHash& ident) const {
  // The keyed context is copied so that every hash starts from the key alone.
  EVP_MAC_CTX* ctx = m_Ctx ? EVP_MAC_CTX_dup(m_Ctx) : nullptr;
  uint8_t hash[PEER_ORDERING_HASH_LEN];
  size_t len = 0;
  bool ok = ctx && EVP_MAC_update(ctx, ident, ident.size()) &&
            EVP_MAC_final(ctx, hash, &len, sizeof(hash)) && len == sizeof(hash);
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    LogPrint(eLogError, "PeerOrdering: SipHash failed");
    return 0;
  }
  // The low two bits choose the group: a first byte of 0x9E gives 2.
  return hash[0] & 0x03;
}

void PeerOrdering::CleanUp(uint64_t ts) {
  for (auto it = m_Groups.begin(); it != m_Groups.end();) {
    // Adding on the left avoids unsigned wrap-around when ts is older than the last use. An entry
    // last used at 1000 stays at 1400 and goes at 1401.
    if (it->second.second + PEER_ORDERING_GROUP_IDLE_TIMEOUT < ts)
      it = m_Groups.erase(it);
    else
      ++it;
  }
}

}  // namespace data
}  // namespace i2p
