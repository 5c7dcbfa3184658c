/*
 * Splits the received packet numbers into one in-sequence number and a sorted set of those beyond
 * the first gap, so a block can be written from the top of the set downwards. Update moves numbers
 * from the set into the in-sequence part as gaps close, and CleanUp does the same by force.
 * CreateAckBlock counts the top run afresh for each block but reuses the stored ranges below it;
 * setting m_NumRanges to 0 is how the other methods tell it that they no longer hold.
 * ReadAckRanges is the reverse walk and shares no state with the class.
 */
#include "transport/ssu2/SSU2Acks.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/ByteOrder.h"
#include "base/Log.h"

namespace i2p {
namespace transport {

namespace {

constexpr uint8_t SSU2_ACK_BLOCK_TYPE = 12;
constexpr uint32_t SSU2_MAX_ACNT_RUN = 511;  // numbers counted into the top run
constexpr uint32_t SSU2_MAX_ACK_COVERED = 510;
constexpr uint32_t SSU2_MAX_RANGE_COUNT = 255;
constexpr size_t SSU2_MAX_NUM_OUT_OF_SEQUENCE = 64;
constexpr uint32_t SSU2_MAX_OUT_OF_SEQUENCE_SPREAD = 511;
constexpr int SSU2_MAX_GAPS_SKIPPED = 8;  // per clean-up
constexpr size_t SSU2_MAX_NUM_OUT_OF_SEQUENCE_KEPT = 1020;

}  // namespace

bool SSU2ReceivedPackets::Update(uint32_t n) {
  if (n <= m_ReceivePacketNum) return false;
  if (n == m_ReceivePacketNum + 1) {
    if (!m_OutOfSequencePackets.empty()) {
      auto it = m_OutOfSequencePackets.begin();
      while (it != m_OutOfSequencePackets.end() && *it == n + 1) {
        // The filled gap joins the numbers waiting above it: with 10 in sequence and {12, 13, 15}
        // in the set, 11 moves the in-sequence number to 13 and leaves {15}.
        n++;
        it = m_OutOfSequencePackets.erase(it);
      }
      // The stored ranges end with the lowest gap, which has just changed.
      m_NumRanges = 0;
    }
    m_ReceivePacketNum = n;
  } else {
    // a number just above the top run only lengthens it, which acnt absorbs
    if (m_OutOfSequencePackets.empty() || n != *m_OutOfSequencePackets.rbegin() + 1) m_NumRanges = 0;
    m_OutOfSequencePackets.insert(n);
  }
  return true;
}

void SSU2ReceivedPackets::CleanUp() {
  auto& set = m_OutOfSequencePackets;
  // The old mark is taken before it is overwritten, so this call judges gaps by what the previous
  // call knew, and a gap has to outlast one whole interval between calls.
  const uint32_t mark = m_CleanUpMark;
  m_CleanUpMark = set.empty() ? m_ReceivePacketNum : *set.rbegin();
  for (int i = 0; i < SSU2_MAX_GAPS_SKIPPED && !set.empty() &&
                  (set.size() > SSU2_MAX_NUM_OUT_OF_SEQUENCE ||
                   *set.rbegin() > uint64_t(m_ReceivePacketNum) + SSU2_MAX_OUT_OF_SEQUENCE_SPREAD);
       i++) {
    const uint32_t first = *set.begin();
    // Going on would set the in-sequence number to first - 2 and so move it backwards.
    if (first <= m_ReceivePacketNum + 1) {
      LogPrint(eLogError, "SSU2: Out of sequence packet ", first, " is less than last received ",
               m_ReceivePacketNum);
      break;
    }
    if (first - 1 > mark) break;  // the gap below it is too young
    // everything below the gap's top counts as received
    m_ReceivePacketNum = first - 2;
    Update(first - 1);
  }
  if (set.size() > SSU2_MAX_NUM_OUT_OF_SEQUENCE_KEPT) {
    // all that was known at the last clean-up counts as received
    auto it = set.upper_bound(mark);
    if (it != set.begin()) {
      m_ReceivePacketNum = std::max(m_ReceivePacketNum, *std::prev(it));
      set.erase(set.begin(), it);
      // Numbers newer than the mark may follow directly on the new in-sequence number; they are
      // merged so that the set again starts above a gap.
      while (!set.empty() && *set.begin() == m_ReceivePacketNum + 1) {
        m_ReceivePacketNum++;
        set.erase(set.begin());
      }
    }
    m_NumRanges = 0;
  }
}

size_t SSU2ReceivedPackets::CreateAckBlock(uint8_t* buf, size_t room) {
  if (room < SSU2_ACK_BLOCK_MIN_SIZE) return 0;
  // Two bytes per range after the fixed 8: a room of 20 allows 6 ranges.
  const size_t maxRanges = std::min((room - SSU2_ACK_BLOCK_MIN_SIZE) / 2, SSU2_MAX_NUM_ACK_RANGES);
  const uint32_t ackThrough =
      m_OutOfSequencePackets.empty() ? m_ReceivePacketNum : *m_OutOfSequencePackets.rbegin();
  uint32_t acnt = 0;
  size_t numRanges = 0;
  if (ackThrough) {
    if (m_OutOfSequencePackets.empty()) {
      // The minimum keeps the run from reaching below 0: with ack-through 10, acnt is 10 and
      // covers 0 to 10.
      acnt = std::min(ackThrough, SSU2_MAX_NUM_ACNT);
      m_NumRanges = 0;
    } else {
      auto it = m_OutOfSequencePackets.rbegin();
      uint32_t prev = *it++;
      while (it != m_OutOfSequencePackets.rend() && *it == prev - 1 && acnt < SSU2_MAX_ACNT_RUN) {
        acnt++;
        prev = *it++;
      }
      // A run over 255 spills into ranges of its own, so the stored ones serve only while acnt
      // fits its byte. BuildRanges also cuts acnt to 255 here, which the one-byte write below
      // relies on.
      if (!m_NumRanges || acnt > SSU2_MAX_NUM_ACNT) BuildRanges(ackThrough, acnt, maxRanges);
      // The stored ranges may come from a block with more room; cutting them from the end is
      // harmless because they run downwards from the top.
      numRanges = std::min(m_NumRanges, maxRanges);
    }
  }
  buf[0] = SSU2_ACK_BLOCK_TYPE;
  htobe16buf(buf + 1, static_cast<uint16_t>(5 + 2 * numRanges));
  htobe32buf(buf + 3, ackThrough);
  buf[7] = static_cast<uint8_t>(acnt);
  if (numRanges) std::memcpy(buf + SSU2_ACK_BLOCK_MIN_SIZE, m_Ranges, 2 * numRanges);
  return SSU2_ACK_BLOCK_MIN_SIZE + 2 * numRanges;
}

void SSU2ReceivedPackets::AddRange(uint8_t nacks, uint8_t acks) {
  if (m_NumRanges >= SSU2_MAX_NUM_ACK_RANGES) return;
  m_Ranges[2 * m_NumRanges] = nacks;
  m_Ranges[2 * m_NumRanges + 1] = acks;
  m_NumRanges++;
}

// Example: 0 to 8 in sequence and {12, 13, 19, 20} give ack-through 20, acnt 1 and low 19. The
// loop writes (5, 2) for 14-18 missing and 12-13 received, and the tail writes (3, 9) for 9-11
// missing and 0-8 received.
void SSU2ReceivedPackets::BuildRanges(uint32_t ackThrough, uint32_t& acnt, size_t maxRanges) {
  m_NumRanges = 0;
  uint32_t low = ackThrough - acnt;  // the lowest number of the top run
  if (acnt > SSU2_MAX_NUM_ACNT) {
    // An acnt of 511 leaves 256 above the byte's limit, written as (0, 255) and (0, 1). low was
    // taken from the full run beforehand, so the search below still starts under all of it.
    size_t q = (acnt - SSU2_MAX_NUM_ACNT) / SSU2_MAX_RANGE_COUNT;
    uint32_t r = (acnt - SSU2_MAX_NUM_ACNT) % SSU2_MAX_RANGE_COUNT;
    acnt = SSU2_MAX_NUM_ACNT;
    if (q > maxRanges) {
      q = maxRanges;
      r = 0;
    }
    for (size_t i = 0; i < q; i++) AddRange(0, SSU2_MAX_RANGE_COUNT);
    if (r && m_NumRanges < maxRanges) AddRange(0, static_cast<uint8_t>(r));
  }
  uint64_t covered = acnt + SSU2_MAX_RANGE_COUNT * m_NumRanges;
  // the numbers below the top run, downwards
  std::set<uint32_t>::const_reverse_iterator it(m_OutOfSequencePackets.lower_bound(low));
  const auto end = m_OutOfSequencePackets.crend();
  while (it != end && m_NumRanges < maxRanges && covered <= SSU2_MAX_ACK_COVERED) {
    const uint32_t next = *it;
    if (low - next > SSU2_MAX_RANGE_COUNT) {
      // If the remaining ranges cannot bridge the gap, nothing of it is written, since (255, 0)
      // ranges alone would acknowledge nothing. The 64-bit product keeps the sum from wrapping.
      if (low > next + static_cast<uint64_t>(maxRanges - m_NumRanges) * SSU2_MAX_RANGE_COUNT) return;
      // From low 400 to next 100 there are 299 missing numbers: (255, 0) brings low to 145, and
      // the other 44 go with the run below.
      while (low - next > SSU2_MAX_RANGE_COUNT) {
        AddRange(SSU2_MAX_RANGE_COUNT, 0);
        low -= SSU2_MAX_RANGE_COUNT;
        covered += SSU2_MAX_RANGE_COUNT;
      }
    }
    uint32_t nacks = low - next - 1;
    covered += nacks;
    low = next;
    ++it;
    uint32_t acks = 1;
    while (it != end && low > 0 && *it == low - 1) {
      acks++;
      low--;
      ++it;
    }
    // Only the first piece carries the gap: 5 missing and 300 received become (5, 255) and (0,
    // 45).
    while (acks > SSU2_MAX_RANGE_COUNT) {
      AddRange(static_cast<uint8_t>(nacks), SSU2_MAX_RANGE_COUNT);
      nacks = 0;
      acks -= SSU2_MAX_RANGE_COUNT;
      covered += SSU2_MAX_RANGE_COUNT;
      if (m_NumRanges >= maxRanges || covered > SSU2_MAX_ACK_COVERED) break;
    }
    if (m_NumRanges < maxRanges) {
      AddRange(static_cast<uint8_t>(nacks), static_cast<uint8_t>(std::min(acks, SSU2_MAX_RANGE_COUNT)));
      covered += acks;
    }
  }
  // The tail is right only if the loop reached the end of the set; otherwise low is not its lowest
  // number.
  if (it != end || m_NumRanges >= maxRanges || covered > SSU2_MAX_ACK_COVERED) return;
  // the gap down to the numbers received in sequence, and those
  uint32_t gap = low - m_ReceivePacketNum - 1;
  if (!gap) return;
  // Counts the extra (255, 0) ranges: none for a gap of 255, one for 256, which becomes (255, 0)
  // and (1, acks).
  const size_t wide = (gap - 1) / SSU2_MAX_RANGE_COUNT;
  if (m_NumRanges + wide + 1 > maxRanges) return;  // it cannot be said whole
  for (; gap > SSU2_MAX_RANGE_COUNT; gap -= SSU2_MAX_RANGE_COUNT) AddRange(SSU2_MAX_RANGE_COUNT, 0);
  // Number 0 counts too, hence the + 1, done in 64 bits so that the largest packet number does not
  // wrap to 0.
  AddRange(static_cast<uint8_t>(gap),
           static_cast<uint8_t>(std::min<uint64_t>(uint64_t(m_ReceivePacketNum) + 1, SSU2_MAX_RANGE_COUNT)));
}

void ReadAckRanges(const uint8_t* buf, size_t len,
                   const std::function<bool(uint32_t first, uint32_t last, size_t index)>& range) {
  if (len < 5) return;
  const uint32_t ackThrough = bufbe32toh(buf);
  const uint32_t acnt = buf[4];
  uint32_t first = acnt < ackThrough ? ackThrough - acnt : 0;
  if (!range(first, ackThrough, 0)) return;
  size_t index = 1;
  // Stops at number 0, as nothing lies below it, and at a trailing odd byte.
  for (size_t pos = 5; pos + 2 <= len && first && ackThrough - first <= SSU2_MAX_ACK_COVERED; pos += 2) {
    const uint32_t nacks = buf[pos], acks = buf[pos + 1];
    // This check and the one on acks keep the unsigned subtractions from wrapping below 0. The
    // ranges already reported stand.
    if (nacks > first - 1) return;
    const uint32_t last = first - 1 - nacks;
    if (acks > last + 1) return;
    // With acks 0 this is last + 1, so range gets an empty pair whose first is above its last:
    // (255, 0) under 400 gives (145, 144).
    const uint32_t newFirst = last + 1 - acks;
    if (!range(newFirst, last, index++)) return;
    first = newFirst;
  }
}

}  // namespace transport
}  // namespace i2p
