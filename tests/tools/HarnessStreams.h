#ifndef TESTS_TOOLS_HARNESS_STREAMS_H
#define TESTS_TOOLS_HARNESS_STREAMS_H

// Stream mode of the harness destinations (tools/HarnessDestinations.h):
// byte counts carried over streams between destinations on different
// harness routers, each side noting in the "<size> <SHA-256>" lines of the
// traffic mode (tools/HarnessLines.h) what it sent and what it received.
//
//   VANTRO_HARNESS_STREAM_PORT=P      every destination accepts streams on
//                                     port P (0: its default endpoint) and
//                                     reads each to its end
//   VANTRO_HARNESS_STREAM_RECEIVED=F  one line per incoming stream that ended
//                                     with a close
//   VANTRO_HARNESS_STREAMS=FILE       transfers to make, one a line, read as
//                                     the file grows (the test appends them):
//                                     "<from>.b32.i2p <to>.b32.i2p <port> <bytes>",
//                                     from one of this harness's destinations
//   VANTRO_HARNESS_STREAM_SENT=F      one line per transfer, once all its
//                                     bytes went to the stream
//
// Every transfer's bytes differ (they are drawn from a generator seeded with
// the line and its number). Log lines, with n the number of the line:
//   "HarnessStreams: Stream n to <to>.b32.i2p opened" (or "not opened"),
//   "HarnessStreams: Stream n to <to>.b32.i2p: <k> bytes taken, outbound tunnel <id>"
//     for each further MiB the stream took from its send queue,
//   "HarnessStreams: Sent <size> <SHA-256> to <to>.b32.i2p",
//   "HarnessStreams: Stream n to <to>.b32.i2p closed after <k> of <size> bytes, MTU <m>"
//     once the peer acknowledged everything and the close, or "reset after"
//     when the stream was reset (or "ended (<reason>) after");
// and on the receiving side "HarnessStreams: Received <size> <SHA-256> from <from>.b32.i2p",
// "HarnessStreams: Stream from <from>.b32.i2p reset after <k> bytes" or
// "... ended (<reason>) after <k> bytes". A stream that is still open when the
// harness stops is not noted.

#include <memory>
#include <vector>

namespace i2p {
namespace client {
class RunnableClientDestination;
}
}  // namespace i2p

namespace harness {

using HarnessDestination = std::shared_ptr<i2p::client::RunnableClientDestination>;

// Call once the destinations are started; nothing when neither
// VANTRO_HARNESS_STREAM_PORT nor VANTRO_HARNESS_STREAMS is set.
void StartStreams(const std::vector<HarnessDestination>& destinations);
// Call before the destinations stop: no transfer starts after it, and none
// that ends after it is noted.
void StopStreams();
// Call after the destinations stopped: lets go of the streams.
void ReleaseStreams();

}  // namespace harness

#endif
