#ifndef NETDB_IDENT_METRICS_H
#define NETDB_IDENT_METRICS_H

// Keyed arithmetic on identity hashes: the daily routing keys of the
// Kademlia key space with their XOR distance, and the stable hop-position
// groups that a tunnel pool gives to routers.

#include <openssl/types.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "data/Tag.h"

namespace i2p {
namespace data {

// SHA-256 of the identity hash and today's UTC date (network time) as
// "YYYYMMDD"; with nextDay the date of 24 hours later.
IdentHash CreateRoutingKey(const IdentHash& ident, bool nextDay = false);

// A distance in the key space: the first byte is the most significant.
struct XORMetric {
  union {
    uint8_t metric[32];
    uint64_t metric_ll[4];
  };

  bool operator<(const XORMetric& other) const {
    return std::memcmp(metric, other.metric, sizeof(metric)) < 0;
  }
};

XORMetric operator^(const IdentHash& key1, const IdentHash& key2);

// Hop-position groups 0..3 from SipHash-2-4 (16-byte output) of the identity
// hash under a per-pool key: group 0 may be a first hop, groups 2 and 3 a
// last hop. No lock: one tunnel pool uses it from one thread.
class PeerOrdering {
 public:
  PeerOrdering();  // random key
  ~PeerOrdering();
  PeerOrdering(const PeerOrdering&) = delete;
  PeerOrdering& operator=(const PeerOrdering&) = delete;

  // The first 16 bytes at key, or a random key when key is null. Groups
  // already cached keep their values until they age out.
  void SetKey(const uint8_t* key);

  // Cached, refreshing the entry's last use.
  int GetPeerOrderingGroup(const IdentHash& ident);
  int CalculatePeerOrderingGroup(const IdentHash& ident) const;
  bool IsFirstHop(const IdentHash& ident) { return GetPeerOrderingGroup(ident) == 0; }
  bool IsLastHop(const IdentHash& ident) { return GetPeerOrderingGroup(ident) & 0x02; }

  // Drops the entries not used for more than 400 s before ts (seconds).
  void CleanUp(uint64_t ts);

 private:
  Tag<16> m_Key;
  std::unordered_map<IdentHash, std::pair<int, uint64_t>> m_Groups;  // group, last use
  EVP_MAC_CTX* m_Ctx;  // holds m_Key; copied for every calculation
};

}  // namespace data
}  // namespace i2p

#endif
