#ifndef NETDB_NETDB_SELECTION_H
#define NETDB_NETDB_SELECTION_H

// The parts of router selection that do not need the tables: where a random
// scan of the router table looks, and the checks a tunnel hop must pass.

#include <cstddef>
#include <cstdint>

#include "data/RouterInfo.h"

namespace i2p {
namespace data {

class PeerOrdering;

// A scan over n > 0 entries from three random numbers: the entry first is
// looked at alone, then the entries [start, stop), [0, start) and [stop, n),
// which together cover every entry once. The scan starts at a random point
// between first / 2 and first, so the order differs from call to call.
struct RandomScan {
  size_t first, start, stop;
};
RandomScan MakeRandomScan(size_t n, uint16_t a, uint16_t b, uint16_t c);

// The tunnel-hop checks of candidate r next to hop compatibleWith.
struct TunnelHopQuery {
  const RouterInfo* compatibleWith = nullptr;  // checks against it are skipped when null
  bool reverse = false;
  bool endpoint = false;
  // High-bandwidth hops: the capability, a newer version and any congestion
  // mark count.
  bool highBandwidth = false;
  bool mediumCongestionIsHigh = false;
  bool needRealProfile = false;
  bool checkReserved = false;  // same family or subnet as compatibleWith is refused
  PeerOrdering* ordering = nullptr;
};
bool IsTunnelHopCandidate(const RouterInfo& r, const TunnelHopQuery& q);

}  // namespace data
}  // namespace i2p

#endif
