#ifndef DESTINATION_STREAM_WINDOW_H
#define DESTINATION_STREAM_WINDOW_H

// The congestion control of a stream: how many packets may be in flight (the
// window, its growth and its drops), how far apart they leave (the pacing
// time) and the round-trip estimates both rest on. The functions are members
// of Stream, defined in StreamWindow.cpp, as they work on its fields; these
// are the figures they start from and stay within.

#include <cstdint>

namespace i2p {
namespace stream {

constexpr int INITIAL_WINDOW_SIZE = 10;
constexpr int MIN_WINDOW_SIZE = 3;
constexpr int MAX_WINDOW_SIZE = 512;
constexpr int MAX_WINDOW_SIZE_JAVA = 64;
constexpr double INITIAL_RTT = 1500.0;  // ms
constexpr int INITIAL_RTO = 9000;       // ms
constexpr int MIN_RTO = 20;             // ms
constexpr uint64_t INITIAL_PACING_TIME = 150000;    // µs
constexpr uint64_t PACING_PACKET_SIZE_US = 1730000000ULL;  // µs × bytes/s of one MTU

}  // namespace stream
}  // namespace i2p

#endif
