// The data phase: the queues that take messages from any thread, packing
// them into data packets, acknowledgements, resending, fragments, path
// validation and the session's periodic clean-up.
//
// Not built yet beyond the queues: messages wait until the session ends and
// are then dropped through their callbacks; no data packet is read or sent.

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_TERMINATION_PAYLOAD_SIZE = 32;
constexpr size_t SSU2_MAX_NUM_RECEIVED_I2NP_MSGIDS = 5000;
constexpr uint64_t SSU2_RECEIVED_I2NP_MSGIDS_CLEANUP_TIMEOUT = 20;  // seconds of silence
constexpr uint64_t SSU2_DECAY_INTERVAL = 10;                        // seconds an ID is kept

}  // namespace

void SSU2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) {
  if (GetState() == eSSU2SessionStateTerminated || msgs.empty()) {
    msgs.clear();
    return;
  }
  if (m_IntermediateQueue.Put(msgs))
    boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->PostI2NPMessages(); });
}

void SSU2Session::PostI2NPMessages() {
  if (GetState() == eSSU2SessionStateTerminated) return;
  I2NPMessageQueue msgs;
  m_IntermediateQueue.MoveTo(msgs);
  const uint64_t now = i2p::util::GetMonotonicMicroseconds();
  for (auto& msg : msgs) msg->SetEnqueueTime(now);
  m_SendQueue.splice(m_SendQueue.end(), msgs);
  if (IsEstablished()) SendQueue();
  SetSendQueueSize(m_SendQueue.size());
}

void SSU2Session::MoveSendQueue(std::shared_ptr<SSU2Session> other) {
  if (!other || m_SendQueue.empty()) return;
  auto msgs = TakeUnexpiredMessages(m_SendQueue);
  SetSendQueueSize(0);
  if (!msgs.empty()) other->SendI2NPMessages(msgs);
}

bool SSU2Session::SendQueue() { return false; }

void SSU2Session::SendTermination() {
  uint8_t payload[SSU2_TERMINATION_PAYLOAD_SIZE];
  size_t size = CreateTerminationBlock(payload, sizeof(payload));
  size += CreatePaddingBlock(payload + size, sizeof(payload) - size);
  SendData(payload, size);
}

void SSU2Session::SendLocalRouterInfo(bool update) { (void)update; }

void SSU2Session::ProcessData(uint8_t* buf, size_t len, const Endpoint& sender) {
  (void)buf, (void)sender;
  LogPrint(eLogDebug, "SSU2: No data phase, datagram of ", len, " bytes dropped");
}

size_t SSU2Session::Resend(uint64_t now) {
  (void)now;
  return 0;
}

void SSU2Session::FlushData() {
  if (!m_IsDataReceived) return;
  m_Handler.Flush();
  m_IsDataReceived = false;
}

void SSU2Session::CleanUp(uint64_t now) {
  // the duplicate filter of received message IDs
  if (m_ReceivedI2NPMsgIDs.size() > SSU2_MAX_NUM_RECEIVED_I2NP_MSGIDS ||
      now > GetLastActivityTimestamp() + SSU2_RECEIVED_I2NP_MSGIDS_CLEANUP_TIMEOUT)
    m_ReceivedI2NPMsgIDs.clear();
  else
    for (auto it = m_ReceivedI2NPMsgIDs.begin(); it != m_ReceivedI2NPMsgIDs.end();)
      if (now > it->second + SSU2_DECAY_INTERVAL)
        it = m_ReceivedI2NPMsgIDs.erase(it);
      else
        ++it;
}

void SSU2Session::HandleFirstFragment(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleFollowOnFragment(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::SendPathResponse(const uint8_t* data, size_t len) { (void)data, (void)len; }

}  // namespace transport
}  // namespace i2p
