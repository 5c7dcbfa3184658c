/*
 * Puts I2NP messages back together from a first fragment and numbered follow-on fragments that may
 * arrive in any order. m_Messages holds one entry per message ID, with the message so far, the
 * number expected next and a sorted list of fragments that came early. A fragment that fits is
 * appended and draws in those waiting behind it; the one marked last completes the message, which
 * is returned to the caller while its entry goes. Callers pass in the time, in seconds, and
 * CleanUp drops entries that have stood still.
 */
#include "transport/ssu2/SSU2Reassembly.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_FOLLOW_ON_HEADER_SIZE = 5;  // number and message ID
constexpr size_t SSU2_MAX_FOLLOW_ON_FRAGMENT_SIZE = SSU2_MAX_PACKET_SIZE + SSU2_FOLLOW_ON_HEADER_SIZE;
// what the full header adds to the short one
constexpr size_t SSU2_HEADER_GROWTH = I2NP_HEADER_SIZE - I2NP_SHORT_HEADER_SIZE;

}  // namespace

// Returns a message only if follow-on fragments already waiting complete it. invalid is set on a
// bad size and otherwise left alone, so the caller must initialise it.
std::shared_ptr<I2NPMessage> SSU2Reassembly::AddFirstFragment(const uint8_t* buf, size_t len, uint32_t now,
                                                              bool& invalid) {
  if (len < SSU2_MIN_FIRST_FRAGMENT_SIZE) {
    LogPrint(eLogWarning, "SSU2: First fragment size ", len, " is too short");
    invalid = true;
    return nullptr;
  }
  auto msg = buf[0] == eI2NPTunnelData ? NewI2NPTunnelMessage(true) : NewI2NPShortMessage();
  if (msg->offset + len + SSU2_HEADER_GROWTH > msg->capacity) {
    LogPrint(eLogWarning, "SSU2: First fragment size ", len, " exceeds max message size ", msg->capacity);
    invalid = true;
    return nullptr;
  }
  const uint32_t msgID = bufbe32toh(buf + I2NP_SHORT_HEADER_MSGID_OFFSET);
  auto it = m_Messages.find(msgID);
  const bool existed = it != m_Messages.end();
  // A second FirstFragment is the same packet resent after its Ack was lost
  // (or repeated on the way): starting over would lose what followed it.
  if (existed && it->second->msg) return nullptr;
  // The fragment starts with the short header, so the end leaves room for the bytes needed when
  // Complete turns that into the full one.
  msg->end = msg->offset + len + SSU2_HEADER_GROWTH;
  std::memcpy(msg->GetNTCP2Header(), buf, len);
  if (!existed) it = m_Messages.emplace(msgID, m_MessagesPool.AcquireShared()).first;
  auto& m = *it->second;
  m.msg = std::move(msg);
  m.nextFragmentNum = 1;
  m.lastFragmentInsertTime = now;
  if (!existed) return nullptr;
  // follow-on fragments came first
  bool complete = false;
  if (!ConcatOutOfSequenceFragments(m, complete)) {
    m_Messages.erase(msgID);
    return nullptr;
  }
  return complete ? Complete(msgID) : nullptr;
}

std::shared_ptr<I2NPMessage> SSU2Reassembly::AddFollowOnFragment(const uint8_t* buf, size_t len, uint32_t now,
                                                                 bool& invalid) {
  if (len < SSU2_FOLLOW_ON_HEADER_SIZE) return nullptr;
  if (len > SSU2_MAX_FOLLOW_ON_FRAGMENT_SIZE) {
    LogPrint(eLogWarning, "SSU2: Follow-on fragment size ", len, " exceeds max packet size");
    invalid = true;
    return nullptr;
  }
  // The low bit marks the last fragment and the upper seven hold the number: 0x07 is fragment 3
  // and last. Number 0 stands for the first fragment and is refused here.
  const int num = buf[0] >> 1;
  const bool isLast = buf[0] & 0x01;
  if (!num || num >= SSU2_MAX_NUM_FRAGMENTS) {
    LogPrint(eLogWarning, "SSU2: Invalid follow-on fragment num ", num);
    return nullptr;
  }
  const uint32_t msgID = bufbe32toh(buf + 1);
  const uint8_t* data = buf + SSU2_FOLLOW_ON_HEADER_SIZE;
  const size_t dataLen = len - SSU2_FOLLOW_ON_HEADER_SIZE;
  auto it = m_Messages.find(msgID);
  if (it != m_Messages.end()) {
    auto& m = *it->second;
    if (num < m.nextFragmentNum) return nullptr;  // taken in already
    // Without the first fragment there is nothing to append to, so even the expected number has to
    // wait in the list.
    if (num == m.nextFragmentNum && m.msg) {
      bool complete = isLast;
      if (!AttachNextFragment(m, data, dataLen) || (!complete && !ConcatOutOfSequenceFragments(m, complete))) {
        m_Messages.erase(it);
        return nullptr;
      }
      if (complete) return Complete(msgID);
      m.lastFragmentInsertTime = now;
      return nullptr;
    }
  } else
    it = m_Messages.emplace(msgID, m_MessagesPool.AcquireShared()).first;
  AddOutOfSequenceFragment(*it->second, data, dataLen, num, isLast, now);
  return nullptr;
}

// When the buffer is too small, a larger message replaces it, sized for what is there plus this
// fragment. After a false return the whole entry is erased further up.
bool SSU2Reassembly::AttachNextFragment(SSU2IncompleteMessage& m, const uint8_t* data, size_t len) {
  if (m.msg->end + len > m.msg->capacity) {
    LogPrint(eLogInfo, "SSU2: I2NP message size ", m.msg->capacity, " is not enough");
    auto bigger = NewI2NPMessage(m.msg->GetLength() + len);
    *bigger = *m.msg;
    m.msg = std::move(bigger);
  }
  // a message cut short is no message: it is dropped, never delivered
  if (m.msg->Concat(data, len) < len) {
    LogPrint(eLogError, "SSU2: I2NP buffer overflow ", m.msg->capacity);
    return false;
  }
  m.nextFragmentNum++;
  return true;
}

void SSU2Reassembly::AddOutOfSequenceFragment(SSU2IncompleteMessage& m, const uint8_t* data, size_t len, int num,
                                              bool last, uint32_t now) {
  if (!num || num < m.nextFragmentNum) return;
  // at points to the link to change, so inserting at the head needs no special case: with 2 and 5
  // queued, 3 goes in between. Duplicates do not renew the entry's time.
  auto* at = &m.outOfSequenceFragments;
  while (*at && (*at)->fragmentNum < num) at = &(*at)->next;
  if (*at && (*at)->fragmentNum == num) return;  // a duplicate
  auto fragment = m_FragmentsPool.AcquireShared();
  fragment->len = std::min(len, sizeof(fragment->buf));
  std::memcpy(fragment->buf, data, fragment->len);
  fragment->fragmentNum = num;
  fragment->isLast = last;
  fragment->next = std::move(*at);
  *at = std::move(fragment);
  m.lastFragmentInsertTime = now;
}

bool SSU2Reassembly::ConcatOutOfSequenceFragments(SSU2IncompleteMessage& m, bool& complete) {
  complete = false;
  while (m.outOfSequenceFragments && m.outOfSequenceFragments->fragmentNum == m.nextFragmentNum) {
    // The copy keeps the fragment alive while the head moves on. With 2 expected and 2, 3 and 5
    // queued, 2 and 3 are appended and the loop stops at 5 with complete still false.
    auto fragment = m.outOfSequenceFragments;
    if (!AttachNextFragment(m, fragment->buf, fragment->len)) return false;
    if (fragment->isLast) {
      m.outOfSequenceFragments = nullptr;
      complete = true;
      return true;
    }
    m.outOfSequenceFragments = fragment->next;
  }
  return true;
}

std::shared_ptr<I2NPMessage> SSU2Reassembly::Complete(uint32_t msgID) {
  auto it = m_Messages.find(msgID);
  if (it == m_Messages.end()) return nullptr;
  // Callers have just appended to msg, so it is set; it is moved out before the entry is erased.
  auto msg = std::move(it->second->msg);
  m_Messages.erase(it);
  msg->FromNTCP2();
  return msg;
}

void SSU2Reassembly::CleanUp(uint32_t now) {
  for (auto it = m_Messages.begin(); it != m_Messages.end();) {
    // An entry exactly as old as the timeout stays. This also removes entries whose first fragment
    // did not come.
    if (now > it->second->lastFragmentInsertTime + SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT) {
      LogPrint(eLogWarning, "SSU2: message ", it->first, " was not completed in ",
               SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT, " seconds, deleted");
      it = m_Messages.erase(it);
    } else
      ++it;
  }
}

std::shared_ptr<const SSU2IncompleteMessage> SSU2Reassembly::Find(uint32_t msgID) const {
  auto it = m_Messages.find(msgID);
  return it == m_Messages.end() ? nullptr : it->second;
}

}  // namespace transport
}  // namespace i2p
