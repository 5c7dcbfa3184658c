/*
 * Hands messages from one list to another by splicing, with the mutex held just for the splice,
 * and sorts out those that will not be sent.
 */
#include "transport/IntermediateQueue.h"

#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace transport {

bool IntermediateQueue::Put(I2NPMessageQueue& msgs) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Read before the splice: of two calls to Put with no MoveTo between them, the second returns
  // false if the first brought messages.
  const bool wasEmpty = m_Queue.empty();
  m_Queue.splice(m_Queue.end(), msgs);
  return wasEmpty;
}

void IntermediateQueue::MoveTo(I2NPMessageQueue& out) {
  std::lock_guard<std::mutex> l(m_Mutex);
  out.splice(out.end(), m_Queue);
}

void DropMessages(I2NPMessageQueue& msgs) {
  for (auto& msg : msgs)
    if (msg) msg->Drop();
  msgs.clear();
}

I2NPMessageQueue TakeUnexpiredMessages(I2NPMessageQueue& msgs) {
  I2NPMessageQueue kept;
  // One clock reading for the whole list; null entries vanish without a callback.
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (auto& msg : msgs) {
    if (!msg) continue;
    if (msg->IsExpired(ts))
      msg->Drop();
    else
      kept.push_back(msg);
  }
  msgs.clear();
  return kept;
}

}  // namespace transport
}  // namespace i2p
