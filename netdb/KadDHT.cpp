/*
 * Stores routers in the leaves of a bit trie and finds those nearest to a key by walking it.
 * Insert forks a leaf at the first bit where two hashes differ, and Remove folds the branch back.
 * The recursive methods that take a level use it as the index of the bit their node decides, so it
 * must rise by one with each step down. Searches and Cleanup share m_Filter for the length of a
 * call, so a filter must not call back into them.
 */
#include "netdb/KadDHT.h"

#include "base/ScopeGuard.h"

namespace i2p {
namespace data {

// The chosen child is deleted whole, so it must be a leaf, and the other child must be gone, or
// this node would be leaf and fork at once.
void DHTNode::MoveRouterUp(bool fromOne) {
  auto& side = fromOne ? one : zero;
  if (!side) return;
  router = std::move(side->router);
  side.reset();
}

DHTTable::DHTTable() : m_Root(std::make_unique<DHTNode>()), m_Size(0) {}

DHTTable::~DHTTable() = default;

void DHTTable::Clear() {
  m_Size = 0;
  m_Root = std::make_unique<DHTNode>();
}

void DHTTable::Insert(const std::shared_ptr<RouterInfo>& router) {
  if (!router) return;
  InsertAt(router, m_Root.get(), 0);
}

void DHTTable::InsertAt(const std::shared_ptr<RouterInfo>& router, DHTNode* node, int level) {
  const IdentHash& ident = router->GetIdentHash();
  while (true) {
    if (node->router) {
      if (node->router->GetIdentHash() == ident) {
        node->router = router;  // a newer record of the same router
        return;
      }
      // Split the leaf: descend along the common prefix, then fork.
      auto other = std::move(node->router);
      // Both routers go through InsertAt again below and are counted there, so a split raises the
      // size by one in total.
      m_Size--;
      const IdentHash& otherIdent = other->GetIdentHash();
      bool bit = ident.GetBit(level);
      // This ends because equal hashes were handled above. From the root, hashes starting 0101 and
      // 0110 share two bits, so two single-child steps lead to a fork at level 2.
      while (bit == otherIdent.GetBit(level)) {
        auto& child = bit ? node->one : node->zero;
        child = std::make_unique<DHTNode>();
        node = child.get();
        level++;
        bit = ident.GetBit(level);
      }
      node->zero = std::make_unique<DHTNode>();
      node->one = std::make_unique<DHTNode>();
      // Both children are new and empty, so each call stores its router at once.
      InsertAt(other, bit ? node->zero.get() : node->one.get(), level + 1);
      InsertAt(router, bit ? node->one.get() : node->zero.get(), level + 1);
      return;
    }
    if (!node->zero && !node->one) {
      node->router = router;
      m_Size++;
      return;
    }
    auto& child = ident.GetBit(level) ? node->one : node->zero;
    // A side can be missing where a split laid a single-child path along a common prefix.
    if (!child) child = std::make_unique<DHTNode>();
    node = child.get();
    level++;
  }
}

bool DHTTable::Remove(const IdentHash& ident) { return RemoveAt(ident, m_Root.get(), 0); }

bool DHTTable::RemoveAt(const IdentHash& ident, DHTNode* node, int level) {
  if (!node) return false;
  if (node->router && node->router->GetIdentHash() == ident) {
    node->router = nullptr;
    m_Size--;
    return true;
  }
  bool bit = ident.GetBit(level);
  auto& child = bit ? node->one : node->zero;
  auto& other = bit ? node->zero : node->one;
  // A leaf holding another router has no children, so the search fails here as well, and nothing
  // changes on the way back up.
  if (!child || !RemoveAt(ident, child.get(), level + 1)) return false;
  // Collapse what the removal left behind, so that a lone router climbs back
  // up to the first fork above it.
  if (child->IsEmpty()) {
    child.reset();
    // With 0101 and 0110 stored, removing the second lifts the first into the fork here; the
    // branch below then carries it up to the root, one level per return. A sibling that is itself
    // a fork stays where it is.
    if (other && other->router) node->MoveRouterUp(!bit);
  } else if (child->router && !other) {
    node->MoveRouterUp(bit);
  }
  return true;
}

std::shared_ptr<RouterInfo> DHTTable::FindClosest(const IdentHash& key,
                                                  const Filter& filter) const {
  m_Filter = filter;
  i2p::util::Defer reset([this] { m_Filter = nullptr; });
  return FindClosestAt(key, m_Root.get(), 0);
}

std::shared_ptr<RouterInfo> DHTTable::FindClosestAt(const IdentHash& key, const DHTNode* node,
                                                    int level) const {
  // Single-child nodes lead to the only routers below them whatever the key.
  while (true) {
    if (node->router) return Accepts(node->router) ? node->router : nullptr;
    if (node->zero && node->one) break;
    if (node->zero)
      node = node->zero.get();
    else if (node->one)
      node = node->one.get();
    else
      return nullptr;
    // Skipped nodes still count, so that the next fork tests its own bit of the key.
    level++;
  }
  bool bit = key.GetBit(level);
  // Routers on the key's side agree with it in this bit and so are nearer than any on the other
  // side. That side is tried only when the filter turned down everything here.
  auto found = FindClosestAt(key, bit ? node->one.get() : node->zero.get(), level + 1);
  if (found) return found;
  return FindClosestAt(key, bit ? node->zero.get() : node->one.get(), level + 1);
}

std::vector<std::shared_ptr<RouterInfo>> DHTTable::FindClosest(const IdentHash& key, size_t num,
                                                               const Filter& filter) const {
  std::vector<std::shared_ptr<RouterInfo>> found;
  if (!num) return found;
  m_Filter = filter;
  i2p::util::Defer reset([this] { m_Filter = nullptr; });
  FindClosestAt(key, num, m_Root.get(), 0, found);
  return found;
}

void DHTTable::FindClosestAt(const IdentHash& key, size_t num, const DHTNode* node, int level,
                             std::vector<std::shared_ptr<RouterInfo>>& found) const {
  // found is shared by the whole recursion, so its size tells how many are still wanted.
  if (found.size() >= num) return;
  while (true) {
    if (node->router) {
      if (Accepts(node->router)) found.push_back(node->router);
      return;
    }
    if (node->zero && node->one) break;
    if (node->zero)
      node = node->zero.get();
    else if (node->one)
      node = node->one.get();
    else
      return;
    level++;
  }
  bool bit = key.GetBit(level);
  FindClosestAt(key, num, bit ? node->one.get() : node->zero.get(), level + 1, found);
  if (found.size() < num)
    FindClosestAt(key, num, bit ? node->zero.get() : node->one.get(), level + 1, found);
}

void DHTTable::Cleanup(const Filter& filter) {
  if (!filter) {
    Clear();
    return;
  }
  m_Filter = filter;
  i2p::util::Defer reset([this] { m_Filter = nullptr; });
  CleanupAt(m_Root.get());
}

void DHTTable::CleanupAt(DHTNode* node) {
  if (!node) return;
  if (node->router) {
    if (!Accepts(node->router)) {
      // The emptied leaf is left for the caller to delete; an emptied root stays, since m_Root is
      // never null.
      node->router = nullptr;
      m_Size--;
    }
    return;
  }
  if (node->zero) {
    CleanupAt(node->zero.get());
    if (node->zero->IsEmpty()) node->zero.reset();
  }
  if (node->one) {
    CleanupAt(node->one.get());
    if (node->one->IsEmpty()) {
      node->one.reset();
      // The zero side was cleaned first, so it is already settled whether it is a leaf that can
      // move up.
      if (node->zero && node->zero->router) node->MoveRouterUp(false);
    } else if (node->one->router && !node->zero) {
      node->MoveRouterUp(true);
    }
  }
}

}  // namespace data
}  // namespace i2p
