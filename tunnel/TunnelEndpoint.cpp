/*
 * Turns decrypted TunnelData payloads back into whole I2NP messages and passes them on.
 * HandleDecryptedTunnelDataMsg verifies the checksum and walks the items. A message whose
 * fragments arrive in sequence is built in m_CurrentMessage, and a nonzero m_CurrentMsgID marks it
 * as open; otherwise it moves to m_IncompleteMessages, while early fragments wait in
 * m_OutOfSequenceFragments. Complete messages reach HandleNextMessage, which handles them locally,
 * sends them to a router or queues them in m_I2NPMsgs. The owner has to call FlushI2NPMsgs to send
 * the last batch and Cleanup to let stale entries go.
 */
#include "tunnel/TunnelEndpoint.h"

#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelGateway.h"

namespace i2p {
namespace tunnel {

namespace {

// Packs both numbers into one map key: message 0x12345678, fragment 3 gives 0x1234567800000003.
// The cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t FragmentKey(uint32_t msgID, int fragmentNum) {
  return (static_cast<uint64_t>(msgID) << 32) | static_cast<uint32_t>(fragmentNum);
}

}  // namespace

void TunnelEndpoint::HandleDecryptedTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  // Counted before the checks below, so messages that are then dropped count as received too.
  m_NumReceivedBytes.fetch_add(TUNNEL_DATA_MSG_SIZE, std::memory_order_relaxed);
  if (msg->offset + I2NP_HEADER_SIZE + TUNNEL_DATA_MSG_SIZE + TUNNEL_DATA_IV_SIZE > msg->capacity) {
    LogPrint(eLogError, "TunnelMessage: No room for the checksum behind the payload, dropped");
    return;
  }
  uint8_t* payload = msg->GetPayload();
  // Both pointers refer to the storage itself, so the loop is not disturbed when
  // HandleFirstFragment moves msg->offset and msg->end.
  const uint8_t* end = payload + TUNNEL_DATA_MSG_SIZE;
  // Padding has no zero byte, so the first zero from offset 24 on ends it and the content starts
  // right behind. With 103 content bytes the zero sits at 924 and the content fills 925 to 1027.
  const uint8_t* zero = static_cast<const uint8_t*>(
      std::memchr(payload + TUNNEL_DATA_PADDING_OFFSET, 0, TUNNEL_DATA_MSG_SIZE - TUNNEL_DATA_PADDING_OFFSET));
  if (!zero) return;  // not a message of ours to read; nothing to say about it
  const uint8_t* fragment = zero + 1;
  // The IV goes right behind the content, as the gateway hashed it.
  std::memcpy(payload + TUNNEL_DATA_MSG_SIZE, payload + TUNNEL_DATA_IV_OFFSET, TUNNEL_DATA_IV_SIZE);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  // Content and IV copy now lie back to back, so one call hashes both. The loop still stops at
  // end, which keeps the IV copy from being read as an item.
  SHA256(fragment, (end - fragment) + TUNNEL_DATA_IV_SIZE, hash);
  if (std::memcmp(hash, payload + TUNNEL_DATA_CHECKSUM_OFFSET, 4)) {
    LogPrint(eLogError, "TunnelMessage: Checksum verification failed");
    return;
  }

  while (fragment < end) {
    uint8_t flag = *fragment++;
    bool isFollowOnFragment = flag & TUNNEL_DATA_FOLLOW_ON_FLAG;
    // These defaults describe a message that comes whole; ReadInstructions changes them only for
    // fragmented and follow-on items.
    bool isLastFragment = true;
    uint32_t msgID = 0;
    int fragmentNum = 0;
    // Has to happen before ReadInstructions, which writes the new item's delivery fields into
    // m_CurrentMessage.
    if (!isFollowOnFragment && m_CurrentMsgID) AddIncompleteCurrentMessage();
    // An item that runs past the payload ends it: a first fragment has
    // already taken the place of the current message and goes with it, a
    // follow-on one leaves the current message as it is.
    if (!ReadInstructions(fragment, end, flag, msgID, fragmentNum, isLastFragment)) {
      LogPrint(eLogError, "TunnelMessage: Fragment is too long ", end - fragment);
      // ReadInstructions may already have set m_CurrentMsgID while data is still null. Left like
      // that, a later follow-on fragment could match the ID and be appended to a null message.
      if (!isFollowOnFragment) EndCurrentMessage();
      return;
    }
    // ReadInstructions has checked that these two bytes are present but leaves them to be read
    // here.
    size_t size = bufbe16toh(fragment);
    fragment += 2;
    if (size > static_cast<size_t>(end - fragment)) {
      LogPrint(eLogError, "TunnelMessage: Fragment is too long ", size);
      if (!isFollowOnFragment) EndCurrentMessage();
      return;
    }
    if (isFollowOnFragment) {
      if (m_CurrentMsgID && m_CurrentMsgID == msgID && m_CurrentMessage.nextFragmentNum == fragmentNum) {
        HandleCurrenMessageFollowOnFragment(fragment, size, isLastFragment);
      } else {
        // Not what the current message waits for: it waits aside, as it would
        // for another first fragment. Dropping it would lose a message each
        // time the TunnelData messages of two fragmented ones arrive mixed.
        AddIncompleteCurrentMessage();
        HandleFollowOnFragment(msgID, isLastFragment, fragmentNum, fragment, size);
      }
    } else {
      HandleFirstFragment(msg, fragment, size, isLastFragment, msgID, end);
    }
    fragment += size;
  }
}

bool TunnelEndpoint::ReadInstructions(const uint8_t*& pos, const uint8_t* end, uint8_t flag,
                                      uint32_t& msgID, int& fragmentNum, bool& isLastFragment) {
  // Every field must end within the payload.
  auto take = [&pos, end](size_t n) { return static_cast<size_t>(end - pos) >= n; };
  if (flag & TUNNEL_DATA_FOLLOW_ON_FLAG) {
    if (!take(4 + 2)) return false;
    msgID = bufbe32toh(pos);
    pos += 4;
    // The reverse of the gateway's packing: flag 0x87 is follow-on, number (0x87 >> 1) & 0x3F = 3,
    // and its low bit marks it as the last.
    fragmentNum = (flag >> 1) & 0x3F;
    isLastFragment = flag & 0x01;
    return true;
  }
  m_CurrentMessage.deliveryType = static_cast<TunnelDeliveryType>((flag >> 5) & 0x03);
  switch (m_CurrentMessage.deliveryType) {
    case eDeliveryTypeTunnel:
      if (!take(4 + 32)) return false;
      m_CurrentMessage.tunnelID = bufbe32toh(pos);
      pos += 4;
      m_CurrentMessage.hash = i2p::data::IdentHash(pos);
      pos += 32;
      break;
    case eDeliveryTypeRouter:
      if (!take(32)) return false;
      m_CurrentMessage.hash = i2p::data::IdentHash(pos);
      pos += 32;
      break;
    // Local delivery has no address to read. An unknown type also lands here, so its item is still
    // stepped over correctly and HandleNextMessage rejects it later.
    default:
      break;
  }
  if (flag & TUNNEL_DATA_FRAGMENTED_FLAG) {
    if (!take(4)) return false;
    msgID = bufbe32toh(pos);
    pos += 4;
    // From here on follow-on fragments can match this message. For one that comes whole the ID
    // stays 0, because the caller has already set aside any open message.
    m_CurrentMsgID = msgID;
    isLastFragment = false;
  }
  return take(2);
}

void TunnelEndpoint::HandleFirstFragment(std::shared_ptr<I2NPMessage>& msg, const uint8_t* fragment,
                                         size_t size, bool isLastFragment, uint32_t msgID,
                                         const uint8_t* end) {
  // The received buffer carries this fragment; when more items follow it,
  // the fragment moves to a buffer of its own.
  msg->offset = fragment - msg->storage;
  // Narrows the message to this one fragment, so that header, padding and earlier items no longer
  // belong to it.
  msg->end = msg->offset + size;
  // Later fragments are appended behind msg->end, which in the received buffer would overwrite
  // items the loop has yet to read. Only the item that ends the payload can therefore keep that
  // buffer.
  if (fragment + size < end) {
    auto copy = NewI2NPTunnelMessage(true);
    *copy = *msg;
    m_CurrentMessage.data = std::move(copy);
  } else {
    m_CurrentMessage.data = msg;
  }
  if (isLastFragment) {
    HandleNextMessage(m_CurrentMessage);
    EndCurrentMessage();
  } else if (msgID) {
    // Follow-on fragments count from 1, so a follow-on item numbered 0 matches no open message.
    m_CurrentMessage.nextFragmentNum = 1;
    m_CurrentMessage.receiveTime = i2p::util::GetMillisecondsSinceEpoch();
    // Follow-on fragments may have arrived before this one; they are appended now and may already
    // complete the message.
    if (HandleOutOfSequenceFragments(msgID, m_CurrentMessage) != Reassembly::eIncomplete)
      EndCurrentMessage();
  } else {
    LogPrint(eLogError, "TunnelMessage: Message is fragmented, but msgID is not presented");
    EndCurrentMessage();
  }
}

// Closes the current message and releases its buffer here; whoever else holds the pointer keeps
// it. The delivery fields and nextFragmentNum stay stale, which is harmless while m_CurrentMsgID
// is 0, because the next first fragment sets them again.
void TunnelEndpoint::EndCurrentMessage() {
  m_CurrentMsgID = 0;
  m_CurrentMessage.data = nullptr;
}

void TunnelEndpoint::AddIncompleteCurrentMessage() {
  if (!m_CurrentMsgID) return;
  // emplace keeps an entry that already has this ID, so on a duplicate the older message stays and
  // the current one is discarded below.
  auto ret = m_IncompleteMessages.emplace(m_CurrentMsgID, m_CurrentMessage);
  if (!ret.second)
    LogPrint(eLogError, "TunnelMessage: Incomplete message ", m_CurrentMsgID, " already exists");
  EndCurrentMessage();
}

void TunnelEndpoint::HandleCurrenMessageFollowOnFragment(const uint8_t* fragment, size_t size,
                                                         bool isLastFragment) {
  if (!ConcatFollowOnFragment(m_CurrentMessage, fragment, size)) {
    LogPrint(eLogError, "TunnelMessage: Fragment ", static_cast<int>(m_CurrentMessage.nextFragmentNum),
             " of message ", m_CurrentMsgID, " exceeds max I2NP message size, message dropped");
    EndCurrentMessage();
    return;
  }
  if (isLastFragment) {
    HandleNextMessage(m_CurrentMessage);
    EndCurrentMessage();
    return;
  }
  // A matched number is at most 63, so this reaches 64 at most and cannot wrap to 0, the mark of a
  // complete message.
  m_CurrentMessage.nextFragmentNum++;
  if (HandleOutOfSequenceFragments(m_CurrentMsgID, m_CurrentMessage) != Reassembly::eIncomplete)
    EndCurrentMessage();
}

// Serves messages that wait aside. A fragment is appended only if it is the next one expected;
// otherwise it is stored until HandleOutOfSequenceFragments asks for its number.
void TunnelEndpoint::HandleFollowOnFragment(uint32_t msgID, bool isLastFragment, int fragmentNum,
                                            const uint8_t* fragment, size_t size) {
  auto it = m_IncompleteMessages.find(msgID);
  if (it == m_IncompleteMessages.end()) {
    LogPrint(eLogDebug, "TunnelMessage: First fragment of message ", msgID, " not found, saved");
    AddOutOfSequenceFragment(msgID, fragmentNum, isLastFragment, fragment, size);
    return;
  }
  auto& msg = it->second;
  if (fragmentNum != msg.nextFragmentNum) {
    LogPrint(eLogWarning, "TunnelMessage: Unexpected fragment ", fragmentNum, " instead ",
             static_cast<int>(msg.nextFragmentNum), " of message ", msgID, ", saved");
    AddOutOfSequenceFragment(msgID, fragmentNum, isLastFragment, fragment, size);
    return;
  }
  if (!ConcatFollowOnFragment(msg, fragment, size)) {
    LogPrint(eLogError, "TunnelMessage: Fragment ", fragmentNum, " of message ", msgID,
             "exceeds max I2NP message size, message dropped");
    m_IncompleteMessages.erase(it);
    return;
  }
  if (isLastFragment) {
    // msg refers into the map entry, so the entry may be erased only after delivery.
    HandleNextMessage(msg);
    m_IncompleteMessages.erase(it);
    return;
  }
  msg.nextFragmentNum++;
  if (HandleOutOfSequenceFragments(msgID, msg) != Reassembly::eIncomplete) m_IncompleteMessages.erase(it);
}

bool TunnelEndpoint::ConcatFollowOnFragment(TunnelMessageBlockEx& msg, const uint8_t* fragment,
                                            size_t size) const {
  // end counts from the start of the storage, so the room in front of the message also counts
  // towards the limit, and reaching it exactly is already too much.
  if (msg.data->end + size >= I2NP_MAX_MESSAGE_SIZE) return false;
  if (msg.data->end + size > msg.data->capacity) {
    // Grown only now that the fragment does not fit.
    auto newMsg = NewI2NPMessage(msg.data->end + size);
    *newMsg = *msg.data;  // to the new message's own start
    // Only msg switches to the larger buffer; another holder of the old one keeps it unchanged.
    msg.data = std::move(newMsg);
  }
  if (msg.data->Concat(fragment, size) < size) {
    LogPrint(eLogError, "TunnelMessage: I2NP buffer overflow ", msg.data->capacity);
    return false;
  }
  return true;
}

void TunnelEndpoint::AddOutOfSequenceFragment(uint32_t msgID, int fragmentNum, bool isLastFragment,
                                              const uint8_t* fragment, size_t size) {
  // The bytes are copied because the received buffer may be reused or released before the message
  // catches up. Of two fragments with the same key the first stays.
  auto ret = m_OutOfSequenceFragments.emplace(
      FragmentKey(msgID, fragmentNum),
      Fragment{isLastFragment, i2p::util::GetMillisecondsSinceEpoch(),
               std::vector<uint8_t>(fragment, fragment + size)});
  if (!ret.second)
    LogPrint(eLogInfo, "TunnelMessage: Duplicate out-of-sequence fragment ", fragmentNum,
             " of message ", msgID);
}

TunnelEndpoint::Reassembly TunnelEndpoint::HandleOutOfSequenceFragments(uint32_t msgID,
                                                                        TunnelMessageBlockEx& msg) {
  for (;;) {
    // Saved for the log, since the call below moves nextFragmentNum on even when appending fails.
    int fragmentNum = msg.nextFragmentNum;
    switch (ConcatNextOutOfSequenceFragment(msgID, msg)) {
      case ConcatResult::eNotFound:
        return Reassembly::eIncomplete;
      case ConcatResult::eFailed:
        LogPrint(eLogError, "TunnelMessage: Fragment ", fragmentNum, " of message ", msgID,
                 " exceeds max I2NP message size, message dropped");
        return Reassembly::eDropped;
      case ConcatResult::eAppended:
        // The break leaves only the switch, and the loop looks for the next number. With fragments
        // 1 and 2 stored and 2 the last, nextFragmentNum goes 1, 2, 0, and the message is
        // delivered.
        if (msg.nextFragmentNum) break;
        HandleNextMessage(msg);
        LogPrint(eLogDebug, "TunnelMessage: All fragments of message ", msgID, " found");
        return Reassembly::eDelivered;
    }
  }
}

TunnelEndpoint::ConcatResult TunnelEndpoint::ConcatNextOutOfSequenceFragment(uint32_t msgID,
                                                                            TunnelMessageBlockEx& msg) {
  auto it = m_OutOfSequenceFragments.find(FragmentKey(msgID, msg.nextFragmentNum));
  if (it == m_OutOfSequenceFragments.end()) return ConcatResult::eNotFound;
  LogPrint(eLogDebug, "TunnelMessage: Out-of-sequence fragment ", static_cast<int>(msg.nextFragmentNum),
           " of message ", msgID, " found");
  const auto& fragment = it->second;
  // Only a warning: ConcatFollowOnFragment enlarges the buffer when needed.
  if (msg.data->end + fragment.data.size() > msg.data->capacity)
    LogPrint(eLogWarning, "TunnelMessage: Tunnel endpoint I2NP message size ", msg.data->capacity,
             " is not enough");
  bool appended = ConcatFollowOnFragment(msg, fragment.data.data(), fragment.data.size());
  if (fragment.isLastFragment)
    msg.nextFragmentNum = 0;
  else
    msg.nextFragmentNum++;
  // Erased whether or not it was appended, and only now, because fragment refers into this entry.
  m_OutOfSequenceFragments.erase(it);
  return appended ? ConcatResult::eAppended : ConcatResult::eFailed;
}

void TunnelEndpoint::HandleNextMessage(const TunnelMessageBlock& msg) {
  // Comes first because the expiry and type checks below read the I2NP header.
  if (msg.data->GetLength() < I2NP_HEADER_SIZE) {
    LogPrint(eLogError, "TunnelMessage: Message of ", msg.data->GetLength(),
             " bytes is shorter than its header, dropped");
    return;
  }
  // Expiry is checked only at a transit endpoint; an inbound one passes the message on regardless.
  if (!m_IsInbound && msg.data->IsExpired()) {
    LogPrint(eLogInfo, "TunnelMessage: Message expired");
    return;
  }
  LogPrint(eLogDebug, "TunnelMessage: Handle fragment of ", msg.data->GetLength(), " bytes, msg type ",
           static_cast<int>(msg.data->GetTypeID()));
  switch (msg.deliveryType) {
    case eDeliveryTypeLocal:
      i2p::HandleI2NPMessage(msg.data);
      break;
    case eDeliveryTypeTunnel:
      if (m_IsInbound)
        LogPrint(eLogError, "TunnelMessage: Delivery type 'tunnel' arrived from an inbound tunnel, dropped");
      else
        SendMessageTo(msg.hash, CreateTunnelGatewayMsg(msg.tunnelID, msg.data));
      break;
    case eDeliveryTypeRouter:
      if (m_IsInbound)
        LogPrint(eLogError, "TunnelMessage: Delivery type 'router' arrived from an inbound tunnel, dropped");
      else
        GetTunnelTransports()->SendMessage(msg.hash, msg.data);
      break;
    default:
      LogPrint(eLogError, "TunnelMessage: Unknown delivery type ", static_cast<int>(msg.deliveryType));
  }
}

// The queue holds messages for one router at a time. They stay there until a message for a
// different router arrives or FlushI2NPMsgs is called from outside.
void TunnelEndpoint::SendMessageTo(const i2p::data::IdentHash& to, std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  if (!m_Sender && m_I2NPMsgs.empty()) {
    m_CurrentHash = to;
  } else if (m_CurrentHash != to) {
    // Must run before m_CurrentHash changes, as it sends to that hash.
    FlushI2NPMsgs();
    // Its session belongs to the old router.
    if (m_Sender) m_Sender->Reset();
    m_CurrentHash = to;
  }
  m_I2NPMsgs.push_back(std::move(msg));
}

void TunnelEndpoint::FlushI2NPMsgs() {
  if (m_I2NPMsgs.empty()) return;
  if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
  m_Sender->SendMessagesTo(m_CurrentHash, m_I2NPMsgs);
}

const i2p::data::IdentHash* TunnelEndpoint::GetCurrentHash() const {
  // Once a sender exists this stays non-null. It points at the member, so its content changes with
  // the next router.
  return (m_Sender || !m_I2NPMsgs.empty()) ? &m_CurrentHash : nullptr;
}

void TunnelEndpoint::Cleanup() {
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // Adding to the old time avoids an unsigned underflow if the clock has stepped back. An entry
  // from 1000 is kept at 9000 and goes at 9001. The current message is not examined here, but
  // takes its receiveTime along when it is set aside.
  auto stale = [ts](const auto& entry) { return entry.second.receiveTime + TUNNEL_ENDPOINT_FRAGMENT_TIMEOUT < ts; };
  std::erase_if(m_OutOfSequenceFragments, stale);
  std::erase_if(m_IncompleteMessages, stale);
}

}  // namespace tunnel
}  // namespace i2p
