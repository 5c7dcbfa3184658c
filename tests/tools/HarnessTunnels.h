#ifndef TESTS_TOOLS_HARNESS_TUNNELS_H
#define TESTS_TOOLS_HARNESS_TUNNELS_H

// Tunnels mode of the harness: with VANTRO_HARNESS_TUNNELS=FILE the harness
// starts the tunnels after the transports, as the daemon does, and rewrites
// FILE every 2 seconds with one line per own tunnel:
//
//   <in|out> <tunnel ID> <state> <exploratory|other|none> <hop hash>...
//
// state is the number of the tunnel's state (3 established, 4 test failed),
// the fourth field the pool the tunnel belongs to, and the hops the base64
// identity hashes of the routers, first hop first. The file is replaced as
// a whole, so a reader never sees half of it. The traffic mode takes the
// tunnels' message entry itself: with it the tunnels stay off.
//
// VANTRO_HARNESS_TUNNELS_VIA=HASH (base64) names a router that a test will
// take down under the harness's tunnels: no outbound tunnel goes through it,
// so that live ones are left to carry the builds of the replacements, and
// the inbound tunnels take it as their hop next to the harness until one
// through it is listed; from then on the pool chooses them as it will.

namespace harness {

// Call after the transports run; nothing when the variable is unset.
void StartTunnels();
// Call before the transports stop.
void StopTunnels();

}  // namespace harness

#endif
