#ifndef TRANSPORT_TRANSPORT_PEER_H
#define TRANSPORT_TRANSPORT_PEER_H

// One remote router the transports manager is connected or connecting to.
// The manager's thread owns the record, the session list and the delayed
// queue; it changes the record and the session list under the peers mutex
// because the first-hop choice reads them from other threads. The flags that
// other threads write or test are atomics.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "data/RouterInfo.h"
#include "transport/TransportSession.h"

namespace i2p {
class I2NPMessage;
namespace transport {

constexpr size_t MAX_NUM_DELAYED_MESSAGES = 150;
constexpr size_t CHECK_PROFILE_NUM_DELAYED_MESSAGES = 15;
constexpr size_t NUM_DELAYED_MESSAGES_DROPPABLE = 75;  // beyond it droppable ones go at once
constexpr uint64_t SESSION_CREATION_TIMEOUT = 15;      // seconds
constexpr uint64_t PEER_ROUTER_INFO_UPDATE_INTERVAL = 31 * 60;                  // seconds
constexpr int PEER_ROUTER_INFO_UPDATE_INTERVAL_VARIANCE = 7 * 60;              // seconds
constexpr int PEER_MIN_VERSION = 958;
constexpr int PEER_ELIGIBLE_MIN_VERSION = 962;

struct Peer {
  Peer(std::shared_ptr<const i2p::data::RouterInfo> r, uint64_t ts);

  // Flags from the record; nothing for a null record. Any thread.
  void UpdateParams(std::shared_ptr<const i2p::data::RouterInfo> r);
  void SetRouter(std::shared_ptr<const i2p::data::RouterInfo> r) {
    router = r;
    UpdateParams(r);
  }
  bool IsConnected() const { return !sessions.empty(); }
  // Ends every session and drops the queued messages with their callbacks.
  void Done();

  int numAttempts = 0;
  std::shared_ptr<const i2p::data::RouterInfo> router;  // until a session is established
  std::list<std::shared_ptr<TransportSession> > sessions;  // established ones, the first sends
  uint64_t creationTime;
  uint64_t nextRouterInfoUpdateTime;
  std::atomic<uint64_t> lastSelectionTime{0};
  std::list<std::shared_ptr<I2NPMessage> > delayedMessages;
  std::vector<uint8_t> priority;
  std::atomic<bool> isHighBandwidth{false}, isEligible{false};
  std::atomic<bool> isTerminated{false};
};

}  // namespace transport
}  // namespace i2p

#endif
