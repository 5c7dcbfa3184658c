#ifndef TESTS_TOOLS_HARNESS_TRAFFIC_H
#define TESTS_TOOLS_HARNESS_TRAFFIC_H

// Traffic mode of the harness: I2NP messages between two harness processes
// through the real transports, each side noting what it sent and what it
// received, so that a test can compare the lists. It is driven by the
// environment and stays off when VANTRO_TRAFFIC_PEER and
// VANTRO_TRAFFIC_RECEIVED are both unset:
//
//   VANTRO_TRAFFIC_PEER=FILE     the peer's record file; its identity is the
//                                one messages go to (the file may appear
//                                after the start)
//   VANTRO_TRAFFIC_COUNT=N       messages to send (default 0)
//   VANTRO_TRAFFIC_SEED=S        seed of sizes and payloads (default 1)
//   VANTRO_TRAFFIC_MAX_SIZE=B    largest payload (default 60000); the sizes
//                                run evenly from 1 to B in a shuffled order
//   VANTRO_TRAFFIC_SENT=FILE     one line per message handed to the transports
//   VANTRO_TRAFFIC_RECEIVED=FILE one line per message received
//   VANTRO_TRAFFIC_REPLY=1       send only once the peer's first message has
//                                arrived (for the side that learns the peer
//                                from its handshake)
//   VANTRO_TRAFFIC_MIN_VERSION=V an outgoing session below this protocol
//                                version is closed and opened again
//
// Lines are "<payload size> <SHA-256 of the payload in hex>". Messages are
// TunnelGateway messages with opaque payloads: the harness runs no tunnels,
// so it takes the tunnels' entry for received messages. Empty payloads open
// the session and are not noted.

namespace harness {

// Reads the environment and starts the sending thread and the receiver; call
// after the transports run.
void StartTraffic();
// Ends the sending thread and takes the receiver out; call before the
// transports stop.
void StopTraffic();

}  // namespace harness

#endif
