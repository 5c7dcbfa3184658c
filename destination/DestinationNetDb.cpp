/*
 * Forwards the lookups of client destinations to the process-wide network database and lets that
 * target be swapped at run time. Each call of GetDestinationNetDb loads the current pointer, so a
 * swap reaches the next caller. Someone who already holds the old object keeps it alive.
 */
#include "destination/DestinationNetDb.h"

#include <utility>

#include "base/AtomicSharedPtr.h"
#include "data/RouterInfo.h"
#include "netdb/NetDb.h"

namespace i2p {
namespace client {

namespace {

class GlobalNetDb : public DestinationNetDb {
 public:
  std::shared_ptr<const data::RouterInfo> GetClosestFloodfill(
      const data::IdentHash& key, const std::unordered_set<data::IdentHash>& excluded) const override {
    return i2p::data::netdb.GetClosestFloodfill(key, excluded, false);
  }
  std::shared_ptr<const data::RouterInfo> FindRouter(const data::IdentHash& ident) const override {
    return i2p::data::netdb.FindRouter(ident);
  }
  void RequestRouter(const data::IdentHash& ident) override {
    i2p::data::netdb.RequestDestination(ident, nullptr, false);
  }
};

std::shared_ptr<DestinationNetDb> Global() {
  static auto global = std::make_shared<GlobalNetDb>();
  return global;
}

i2p::util::AtomicSharedPtr<DestinationNetDb>& Current() {
  // Built from Global() on first use, so a load that comes before any store still finds an object.
  static i2p::util::AtomicSharedPtr<DestinationNetDb> current{Global()};
  return current;
}

}  // namespace

std::shared_ptr<DestinationNetDb> GetDestinationNetDb() { return Current().load(); }

void SetDestinationNetDb(std::shared_ptr<DestinationNetDb> netDb) {
  Current().store(netDb ? std::move(netDb) : Global());
}

}  // namespace client
}  // namespace i2p
