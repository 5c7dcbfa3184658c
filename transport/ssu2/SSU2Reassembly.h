#ifndef TRANSPORT_SSU2_SSU2_REASSEMBLY_H
#define TRANSPORT_SSU2_SSU2_REASSEMBLY_H

// Incoming I2NP messages that arrive in fragments: one FirstFragment block
// with the start of the message in short form, then FollowOnFragment blocks
// numbered from 1, in any order. Fragments that come before the ones they
// follow wait in a sorted list; in-order ones go straight into the message.
// Runs on the "SSU2" thread; the entries and fragments come from pools that
// every session of one server shares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/MemoryPool.h"
#include "transport/ssu2/SSU2DataRecords.h"

namespace i2p {
class I2NPMessage;
namespace transport {

constexpr uint32_t SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT = 30;  // seconds since the last fragment
constexpr int SSU2_MAX_NUM_FRAGMENTS = 64;                         // follow-on numbers are 1..63
constexpr size_t SSU2_MIN_FIRST_FRAGMENT_SIZE = 9;                 // the short header

class SSU2Reassembly {
 public:
  using MessagesPool = i2p::util::MemoryPool<SSU2IncompleteMessage>;
  using FragmentsPool = i2p::util::MemoryPool<SSU2IncompleteMessage::Fragment>;

  SSU2Reassembly(MessagesPool& messages, FragmentsPool& fragments)
      : m_MessagesPool(messages), m_FragmentsPool(fragments) {}

  // A FirstFragment or FollowOnFragment body received at now (seconds). A
  // message it completes comes back in full form; invalid is set for a body
  // that no message we take can have.
  std::shared_ptr<I2NPMessage> AddFirstFragment(const uint8_t* buf, size_t len, uint32_t now, bool& invalid);
  std::shared_ptr<I2NPMessage> AddFollowOnFragment(const uint8_t* buf, size_t len, uint32_t now, bool& invalid);

  // Deletes the messages whose last fragment came more than 30 seconds
  // before now.
  void CleanUp(uint32_t now);
  void Clear() { m_Messages.clear(); }
  size_t GetNumIncompleteMessages() const { return m_Messages.size(); }
  // The entry of a message ID, null without one.
  std::shared_ptr<const SSU2IncompleteMessage> Find(uint32_t msgID) const;

 private:
  using Entry = std::shared_ptr<SSU2IncompleteMessage>;

  // The in-order bytes that come next; false when the message outgrew the
  // largest buffer (it cannot be delivered whole).
  static bool AttachNextFragment(SSU2IncompleteMessage& m, const uint8_t* data, size_t len);
  void AddOutOfSequenceFragment(SSU2IncompleteMessage& m, const uint8_t* data, size_t len, int num, bool last,
                                uint32_t now);
  // Attaches the waiting fragments that follow on; complete is set when the
  // last one was among them. False as for AttachNextFragment.
  static bool ConcatOutOfSequenceFragments(SSU2IncompleteMessage& m, bool& complete);
  // The complete message of msgID in full form; its entry goes.
  std::shared_ptr<I2NPMessage> Complete(uint32_t msgID);

  MessagesPool& m_MessagesPool;
  FragmentsPool& m_FragmentsPool;
  std::unordered_map<uint32_t, Entry> m_Messages;  // by message ID
};

}  // namespace transport
}  // namespace i2p

#endif
