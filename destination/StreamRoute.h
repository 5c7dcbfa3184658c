#ifndef DESTINATION_STREAM_ROUTE_H
#define DESTINATION_STREAM_ROUTE_H

// The route of a stream's packets: the remote lease they go to and the own
// outbound tunnel they leave by, chosen before each transmission and changed
// when a lease ends, a tunnel fails or resends keep going unanswered. The
// functions are members of Stream, defined in StreamRoute.cpp; these are the
// times they work with.

#include <cstdint>

namespace i2p {
namespace stream {

constexpr uint64_t LEASE_CHANGE_TIMEOUT = 9000;     // ms
constexpr uint64_t LEASE_END_THRESHOLD = 51000;     // ms

}  // namespace stream
}  // namespace i2p

#endif
