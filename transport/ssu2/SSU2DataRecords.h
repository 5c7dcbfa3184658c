#ifndef TRANSPORT_SSU2_SSU2_DATA_RECORDS_H
#define TRANSPORT_SSU2_SSU2_DATA_RECORDS_H

// What the data phase keeps per packet and per message in reassembly. The
// objects come from pools that every session of one server shares, used on
// the "SSU2" thread only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/ssu2/SSU2Header.h"

namespace i2p {
class I2NPMessage;
namespace transport {

// A packet due for a seventh send ends its session instead.
constexpr int SSU2_MAX_EARLIER_SENDS = 6;

// A reliable data packet, kept until acknowledged: its payload is sent again
// unchanged under a new packet number.
struct SSU2SentPacket {
  // Provided, so that the pool's T() leaves the payload as it is: without it
  // every packet taken from the pool was zeroed whole first, 1500 bytes
  // that the packing writes over (a tenth of packing's time).
  SSU2SentPacket() {}

  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  size_t payloadSize = 0;
  uint64_t sendTime = 0;  // network milliseconds of the last send
  int numResends = 0;
  uint32_t packetNum = 0;  // of its last resend
  // The numbers of the sends before the last one, numResends of them: the
  // session's earlier sends find the packet under them.
  uint32_t earlierNums[SSU2_MAX_EARLIER_SENDS] = {};
};

// An I2NP message arriving in fragments.
struct SSU2IncompleteMessage {
  struct Fragment {
    Fragment() {}  // as SSU2SentPacket's: the buffer is not zeroed first

    uint8_t buf[SSU2_MAX_PACKET_SIZE];
    size_t len = 0;
    int fragmentNum = 0;
    bool isLast = false;
    std::shared_ptr<Fragment> next;
  };

  std::shared_ptr<I2NPMessage> msg;  // empty until the first fragment arrived
  int nextFragmentNum = 0;
  uint32_t lastFragmentInsertTime = 0;  // seconds
  std::shared_ptr<Fragment> outOfSequenceFragments;  // sorted by number
};

}  // namespace transport
}  // namespace i2p

#endif
