// Acknowledgements: Ack blocks from the network read by a session that has
// packets waiting for them, and the Ack blocks written from received packet
// numbers, which must acknowledge nothing that was not received.
//
// Input: byte 0 picks the part (even: read, odd: write) and byte 1 the room
// of a written block; then for reading the Ack body, for writing a sequence
// of 16-bit steps from one received packet number to the next (a step may go
// back; a zero step repeats).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

#include "FuzzCommon.h"
#include "FuzzSSU2Server.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2Acks.h"
#include "transport/ssu2/SSU2Session.h"

using namespace i2p::transport;

namespace {

class AckedSession : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  void Read(const uint8_t* body, size_t len) {
    const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
    for (uint32_t n = 0; n < 600; n++) {
      auto p = std::make_shared<SSU2SentPacket>();
      p->sendTime = now - n % 300;
      p->numResends = n % 3 == 0;
      m_SentPackets[n * 3 % 1000] = p;
    }
    SetState(eSSU2SessionStateEstablished);
    HandleAck(body, len);
    FUZZ_CHECK(m_RTT < 0 || (m_RTO >= SSU2_MIN_RTO && m_RTO <= SSU2_MAX_RTO));
    FUZZ_CHECK(m_WindowSize <= SSU2_MAX_WINDOW_SIZE);
  }
};

void Write(const uint8_t* steps, size_t len, size_t room) {
  SSU2ReceivedPackets received;
  std::set<uint32_t> got;
  uint32_t n = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    const int16_t step = static_cast<int16_t>(bufbe16toh(steps + i));
    n = static_cast<uint32_t>(std::max<int64_t>(1, static_cast<int64_t>(n) + step));
    received.Update(n);
    got.insert(n);
    uint8_t block[SSU2_ACK_BLOCK_MIN_SIZE + 2 * SSU2_MAX_NUM_ACK_RANGES];
    const size_t size = received.CreateAckBlock(block, std::min(room, sizeof(block)));
    if (room < SSU2_ACK_BLOCK_MIN_SIZE) {
      FUZZ_CHECK(size == 0);
      continue;
    }
    FUZZ_CHECK(size >= SSU2_ACK_BLOCK_MIN_SIZE && size <= std::min(room, sizeof(block)));
    FUZZ_CHECK(bufbe16toh(block + 1) + 3u == size);
    ReadAckRanges(block + 3, size - 3, [&](uint32_t first, uint32_t last, size_t) {
      for (uint32_t k = first; k <= last && k >= first; k++)
        FUZZ_CHECK(k == 0 || k <= received.GetReceivePacketNum() || got.count(k));
      return true;
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzssu2::Server server;
  if (size < 2) return 0;
  if (data[0] & 1) {
    Write(data + 2, size - 2, data[1]);
    return 0;
  }
  auto session = std::make_shared<AckedSession>(server);
  session->Read(data + 2, size - 2);
  server.Reset();
  return 0;
}
