#ifndef DESTINATION_DESTINATION_NETDB_H
#define DESTINATION_DESTINATION_NETDB_H

// The network database as client destinations reach it: the closest
// floodfills for lookups and stores, router records of floodfills named in
// search replies, and lookups of such records. The global database serves
// unless a test has put a double in its place.

#include <memory>
#include <unordered_set>

#include "data/Tag.h"

namespace i2p {
namespace data {
class RouterInfo;
}

namespace client {

class DestinationNetDb {
 public:
  virtual ~DestinationNetDb() = default;
  // Closest to key's routing key of today, not in excluded; null when none.
  virtual std::shared_ptr<const data::RouterInfo> GetClosestFloodfill(
      const data::IdentHash& key, const std::unordered_set<data::IdentHash>& excluded) const = 0;
  // From the table alone; never starts a lookup.
  virtual std::shared_ptr<const data::RouterInfo> FindRouter(const data::IdentHash& ident) const = 0;
  // Starts a lookup of a router record, not direct, without a callback.
  virtual void RequestRouter(const data::IdentHash& ident) = 0;
};

// Never null.
std::shared_ptr<DestinationNetDb> GetDestinationNetDb();
// Empty: back to the global network database.
void SetDestinationNetDb(std::shared_ptr<DestinationNetDb> netDb);

}  // namespace client
}  // namespace i2p

#endif
