#ifndef I2NP_I2NP_SERVICES_H
#define I2NP_I2NP_SERVICES_H

// What the message layer needs of the services above it. The network
// database, the tunnels and the router context sit on top of this library, so
// they reach down to it, not the other way round: the router's wiring fills in
// each one's entry points here around its start and clears them around its
// stop, and the builders and the dispatcher call through whatever is
// registered at the time.
//
// A tunnel the message layer meets (the one a message came out of, or the
// reply tunnel named in a lookup or a store) is seen through I2NPTunnelView,
// and that tunnel's pool through I2NPPoolHandler; the tunnel classes derive
// from both.
//
// Each group is published as one immutable snapshot, so a group may be
// replaced while other threads dispatch: a caller works with the snapshot it
// took, and an entry may therefore still be called shortly after its service
// has cleared it.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "data/Tag.h"

namespace i2p {
namespace data {
class RouterInfo;
}

class I2NPMessage;

using I2NPMessageList = std::list<std::shared_ptr<I2NPMessage>>;

// The pool of one of our inbound tunnels.
class I2NPPoolHandler {
 public:
  virtual ~I2NPPoolHandler() = default;
  virtual bool IsExploratory() const = 0;
  // To the pool's local destination.
  virtual void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) = 0;
  virtual void ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) = 0;
  // A TunnelTest message that came back through the pool's tunnel.
  virtual void ProcessTunnelTest(std::shared_ptr<I2NPMessage> msg) = 0;
};

// One of our inbound tunnels.
class I2NPTunnelView {
 public:
  virtual ~I2NPTunnelView() = default;
  // The tunnel's gateway and its tunnel ID there: where replies go.
  virtual const data::IdentHash& GetNextIdentHash() const = 0;
  virtual uint32_t GetNextTunnelID() const = 0;
  // Empty when the tunnel belongs to no pool.
  virtual std::shared_ptr<I2NPPoolHandler> GetPoolHandler() const = 0;
};

struct I2NPNetDbEntries {
  // DatabaseStore and DatabaseLookup, into the database's queue.
  std::function<void(std::shared_ptr<const I2NPMessage>)> PostI2NPMsg;
  // DatabaseSearchReply, to the request manager.
  std::function<void(std::shared_ptr<const I2NPMessage>)> PostDatabaseSearchReplyMsg;
};

struct I2NPTunnelsEntries {
  // Tunnel data, gateway, build and build-reply messages, into the tunnels'
  // queue; the list form takes every element in one operation and leaves
  // the list empty.
  std::function<void(std::shared_ptr<I2NPMessage>)> PostTunnelData;
  std::function<void(I2NPMessageList&)> PostTunnelDataList;
  // A pooled hop (false) or endpoint (true) tunnel message. Unset: a fresh
  // message of the same shape.
  std::function<std::shared_ptr<I2NPMessage>(bool endpoint)> NewI2NPTunnelMessage;
};

struct I2NPRouterEntries {
  // Garlic and DeliveryStatus messages addressed to the router itself.
  std::function<void(std::shared_ptr<I2NPMessage>)> ProcessGarlicMessage;
  std::function<void(std::shared_ptr<I2NPMessage>)> ProcessDeliveryStatusMessage;
  std::function<bool()> IsFloodfill;
  // The router's own identity hash and signed record, which the builders
  // name as sender and store. Needed as soon as the network database runs.
  std::function<data::IdentHash()> GetIdentHash;
  std::function<std::shared_ptr<const data::RouterInfo>()> GetSharedRouterInfo;
};

// Replace a group; a default-constructed group clears it.
void SetI2NPNetDbEntries(I2NPNetDbEntries entries);
void SetI2NPTunnelsEntries(I2NPTunnelsEntries entries);
void SetI2NPRouterEntries(I2NPRouterEntries entries);

// The current snapshot of a group; never null (an empty group when unset).
std::shared_ptr<const I2NPNetDbEntries> GetI2NPNetDbEntries();
std::shared_ptr<const I2NPTunnelsEntries> GetI2NPTunnelsEntries();
std::shared_ptr<const I2NPRouterEntries> GetI2NPRouterEntries();

}  // namespace i2p

#endif
