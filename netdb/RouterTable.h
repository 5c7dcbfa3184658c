#ifndef NETDB_ROUTER_TABLE_H
#define NETDB_ROUTER_TABLE_H

// The network database's router table: records by identity hash, and the
// same records by position in the table's own iteration order, so that a
// random pick reaches any position at the same cost whatever the size. The
// positions are an index of pointers into the table, rebuilt on the first
// look after any change; the caller's lock covers both.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/RouterInfo.h"

namespace i2p {
namespace data {

class RouterTable {
 public:
  using Map = std::unordered_map<IdentHash, std::shared_ptr<RouterInfo>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  // Entries may be given other records through these; entries are added and
  // removed only through the calls below.
  iterator begin() { return m_Map.begin(); }
  iterator end() { return m_Map.end(); }
  const_iterator begin() const { return m_Map.begin(); }
  const_iterator end() const { return m_Map.end(); }
  iterator find(const IdentHash& ident) { return m_Map.find(ident); }
  const_iterator find(const IdentHash& ident) const { return m_Map.find(ident); }
  size_t count(const IdentHash& ident) const { return m_Map.count(ident); }
  size_t size() const { return m_Map.size(); }
  bool empty() const { return m_Map.empty(); }

  std::shared_ptr<RouterInfo>& operator[](const IdentHash& ident) {
    m_Stale = true;
    return m_Map[ident];
  }
  std::pair<iterator, bool> emplace(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
    m_Stale = true;  // an insertion may rehash, which reorders the table
    return m_Map.emplace(ident, std::move(r));
  }
  iterator erase(const_iterator it) {
    m_Stale = true;
    return m_Map.erase(it);
  }
  size_t erase(const IdentHash& ident) {
    m_Stale = true;
    return m_Map.erase(ident);
  }
  void clear() {
    m_Stale = true;
    m_Map.clear();
  }

  // The entry at position i of the iteration order; i < size().
  const std::shared_ptr<RouterInfo>& At(size_t i) const {
    if (m_Stale) Reindex();
    return *m_Positions[i];
  }

 private:
  void Reindex() const;

  Map m_Map;
  mutable std::vector<const std::shared_ptr<RouterInfo>*> m_Positions;
  mutable bool m_Stale = true;
};

}  // namespace data
}  // namespace i2p

#endif
