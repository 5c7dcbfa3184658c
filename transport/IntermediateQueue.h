#ifndef TRANSPORT_INTERMEDIATE_QUEUE_H
#define TRANSPORT_INTERMEDIATE_QUEUE_H

// Messages that other threads hand to a session, waiting for the session's
// own thread to take them over; and the dropping of messages a session will
// not send.

#include <list>
#include <memory>
#include <mutex>

namespace i2p {
class I2NPMessage;
namespace transport {

using I2NPMessageQueue = std::list<std::shared_ptr<I2NPMessage> >;

class IntermediateQueue {
 public:
  // Any thread: takes every message out of msgs. True when the queue was
  // empty before, so that the caller posts one drain for all that follows.
  bool Put(I2NPMessageQueue& msgs);
  // Moves everything waiting to the end of out.
  void MoveTo(I2NPMessageQueue& out);

 private:
  std::mutex m_Mutex;
  I2NPMessageQueue m_Queue;
};

// Runs each message's drop callback and empties msgs.
void DropMessages(I2NPMessageQueue& msgs);
// Empties msgs: the messages expired by now are dropped, the others
// returned in their order.
I2NPMessageQueue TakeUnexpiredMessages(I2NPMessageQueue& msgs);

}  // namespace transport
}  // namespace i2p

#endif
