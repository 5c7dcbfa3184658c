/*
 * Sets up a peer's record, derives its selection flags from the router's record and tears the peer
 * down.
 */
#include "transport/TransportPeer.h"

#include "data/Identity.h"
#include "transport/IntermediateQueue.h"

namespace i2p {
namespace transport {

Peer::Peer(std::shared_ptr<const i2p::data::RouterInfo> r, uint64_t ts)
    : router(r), creationTime(ts), nextRouterInfoUpdateTime(ts + PEER_ROUTER_INFO_UPDATE_INTERVAL) {
  UpdateParams(r);
}

void Peer::UpdateParams(std::shared_ptr<const i2p::data::RouterInfo> r) {
  if (!r) return;
  isHighBandwidth = r->IsHighBandwidth();
  // Eligibility needs all four conditions, and each update computes it afresh, so a newer record
  // can also withdraw it.
  isEligible = r->GetCompatibleTransports(true) != 0 &&
               r->GetCongestion() < i2p::data::RouterInfo::eHighCongestion && r->IsECIES() &&
               r->GetVersion() >= PEER_ELIGIBLE_MIN_VERSION;
}

void Peer::Done() {
  // Set before the sessions are ended, so whatever their Done() sets off already finds the peer
  // terminated.
  isTerminated = true;
  for (auto& s : sessions)
    if (s) s->Done();
  sessions.clear();
  DropMessages(delayedMessages);
}

}  // namespace transport
}  // namespace i2p
