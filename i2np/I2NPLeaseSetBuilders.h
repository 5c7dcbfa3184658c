#ifndef I2NP_I2NP_LEASE_SET_BUILDERS_H
#define I2NP_I2NP_LEASE_SET_BUILDERS_H

// DatabaseStore messages of lease sets. The message class is chosen for the
// record, so that the largest lease sets travel whole.

#include <cstdint>
#include <memory>

#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace data {
class LeaseSet;
class LocalLeaseSet;
}  // namespace data
class I2NPTunnelView;

// A record from the network database under key, answering a lookup; empty
// for an empty lease set.
std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(const data::IdentHash& key,
                                                    std::shared_ptr<const data::LeaseSet> leaseSet);

// A destination's own record under its store hash. The reply fields follow
// only when a token and a reply tunnel are both given; a token without a
// tunnel is written as 0. Empty for an empty lease set.
std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(
    std::shared_ptr<const data::LocalLeaseSet> leaseSet, uint32_t replyToken = 0,
    std::shared_ptr<const I2NPTunnelView> replyTunnel = nullptr);

}  // namespace i2p

#endif
