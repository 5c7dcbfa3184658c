#ifndef TRANSPORT_SSU2_SSU2_ACKS_H
#define TRANSPORT_SSU2_SSU2_ACKS_H

// Acknowledgements of the data phase: the record of the packet numbers a
// session has received, the Ack block written from it, and the walk of a
// received Ack block's ranges.
//
// An Ack block names the highest number acknowledged (ack-through), how many
// numbers directly below it are acknowledged too (acnt), then ranges of two
// bytes going downwards: so many numbers not acknowledged, then so many that
// are. A gap wider than 255 goes on in (255, 0), a run longer than 255 in
// (0, 255); a block holds at most 32 ranges and covers about 511 numbers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>

namespace i2p {
namespace transport {

constexpr size_t SSU2_MAX_NUM_ACK_RANGES = 32;
constexpr uint32_t SSU2_MAX_NUM_ACNT = 255;
constexpr size_t SSU2_ACK_BLOCK_MIN_SIZE = 8;  // block header, ack-through, acnt

class SSU2ReceivedPackets {
 public:
  // Records packet number n; false for one at or below the in-sequence
  // number (a duplicate). A number above it that came before is taken
  // again: the message-ID filter drops what it carried.
  bool Update(uint32_t n);
  // The Ack block for what was received, within room; 0 when room < 8.
  size_t CreateAckBlock(uint8_t* buf, size_t room);
  // A peer that leaves gaps unfilled (its resends take new numbers): with
  // more than 64 numbers above the in-sequence one, or one more than 511
  // above it, up to 8 gaps are taken as received; beyond 1020 numbers the
  // whole set is. Only numbers at or below the largest one of the previous
  // call count: a gap that is newer may still be filled, and taking it as
  // received would acknowledge a packet its sender has yet to resend.
  void CleanUp();

  // Every number up to this one was received.
  uint32_t GetReceivePacketNum() const { return m_ReceivePacketNum; }
  const std::set<uint32_t>& GetOutOfSequencePackets() const { return m_OutOfSequencePackets; }

 private:
  // The ranges below the top run of acnt numbers under ackThrough; acnt
  // comes back as written (at most 255).
  void BuildRanges(uint32_t ackThrough, uint32_t& acnt, size_t maxRanges);
  void AddRange(uint8_t nacks, uint8_t acks);

  uint32_t m_ReceivePacketNum = 0;
  std::set<uint32_t> m_OutOfSequencePackets;  // above m_ReceivePacketNum + 1
  uint32_t m_CleanUpMark = 0;  // the largest number known at the last clean-up
  // The ranges of the last block built, kept while the received numbers
  // change only at the top run; 0 ranges: build anew.
  size_t m_NumRanges = 0;
  uint8_t m_Ranges[2 * SSU2_MAX_NUM_ACK_RANGES];
};

// Walks an Ack block body: ack-through - acnt .. ack-through first, then the
// ranges while they stay consistent and within 510 of ack-through. range
// gets each (first, last) and its index (0 for the first); it returns false
// to stop the walk.
void ReadAckRanges(const uint8_t* buf, size_t len,
                   const std::function<bool(uint32_t first, uint32_t last, size_t index)>& range);

}  // namespace transport
}  // namespace i2p

#endif
