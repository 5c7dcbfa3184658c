#ifndef NETDB_NETDB_EXPIRY_H
#define NETDB_NETDB_EXPIRY_H

// The age limit of router records in the save passes of the network database.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace data {

// Milliseconds a record may go without an update: 27 hours; once the router
// has run for an hour with more than 90 routers known, one hour on a
// floodfill and 90 minutes plus 25.5 hours scaled by 90 / total elsewhere, so
// that a large store is trimmed harder than a small one.
uint64_t GetRouterExpirationTimeout(size_t total, uint64_t uptime, bool isFloodfill);

}  // namespace data
}  // namespace i2p

#endif
