#ifndef NETDB_KAD_DHT_H
#define NETDB_KAD_DHT_H

// The floodfill routers in a binary trie keyed by the bits of their identity
// hashes (bit 0 is the top bit of byte 0). Walking the trie towards a key and
// exhausting the key's side of every fork before the other side visits the
// routers in increasing XOR distance from the key, so the nearest router, or
// the n nearest, come out without sorting.
//
// Locking: the table has no lock of its own, and even a search writes the
// filter member. The network database guards every call with its floodfills
// mutex. Where both of its table locks are needed (a router whose update made
// it unreachable leaves both tables) the order is the router mutex first, then
// the floodfills mutex; the reverse order is never taken.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "data/RouterInfo.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

struct DHTNode {
  std::unique_ptr<DHTNode> zero;  // child for bit value 0
  std::unique_ptr<DHTNode> one;   // child for bit value 1
  std::shared_ptr<RouterInfo> router;

  bool IsEmpty() const { return !zero && !one && !router; }
  // Takes the router of the chosen child and deletes that child.
  void MoveRouterUp(bool fromOne);
};

class DHTTable {
 public:
  // Called for candidate routers; an empty filter accepts every router.
  using Filter = std::function<bool(const std::shared_ptr<RouterInfo>&)>;

  DHTTable();
  ~DHTTable();
  DHTTable(const DHTTable&) = delete;
  DHTTable& operator=(const DHTTable&) = delete;

  // Adds the router, or replaces the stored record of the same identity.
  void Insert(const std::shared_ptr<RouterInfo>& router);
  bool Remove(const IdentHash& ident);
  std::shared_ptr<RouterInfo> FindClosest(const IdentHash& key, const Filter& filter) const;
  // At most num routers, nearest first.
  std::vector<std::shared_ptr<RouterInfo>> FindClosest(const IdentHash& key, size_t num,
                                                       const Filter& filter) const;
  // Keeps only the routers the filter accepts; an empty filter clears the table.
  void Cleanup(const Filter& filter);
  void Clear();

  size_t GetSize() const { return m_Size; }

 protected:
  // Protected so that tests can look at the shape of the trie.
  std::unique_ptr<DHTNode> m_Root;  // never null
  size_t m_Size;
  mutable Filter m_Filter;  // set only while one search or cleanup runs

 private:
  void InsertAt(const std::shared_ptr<RouterInfo>& router, DHTNode* node, int level);
  bool RemoveAt(const IdentHash& ident, DHTNode* node, int level);
  std::shared_ptr<RouterInfo> FindClosestAt(const IdentHash& key, const DHTNode* node,
                                            int level) const;
  void FindClosestAt(const IdentHash& key, size_t num, const DHTNode* node, int level,
                     std::vector<std::shared_ptr<RouterInfo>>& found) const;
  void CleanupAt(DHTNode* node);
  bool Accepts(const std::shared_ptr<RouterInfo>& router) const {
    return !m_Filter || m_Filter(router);
  }
};

}  // namespace data
}  // namespace i2p

#endif
