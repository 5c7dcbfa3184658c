#ifndef TUNNEL_TUNNEL_ENDPOINT_H
#define TUNNEL_TUNNEL_ENDPOINT_H

// The exit of a tunnel: TunnelData messages whose layers are removed are
// checked, their fragments reassembled (also across messages and out of
// order) and each complete message delivered: locally, to a tunnel gateway
// or to a router. The layout is the gateway's (TunnelGateway.h).
//
// A message whose fragments stop arriving in sequence (another message's
// first or follow-on fragment comes between) waits aside for the rest until
// it ages out; fragments that come early wait for their message the same way.
//
// An inbound endpoint (of one of our own inbound tunnels) delivers only
// locally; a transit one (the outbound endpoint of another router's tunnel)
// also forwards, batching the messages for one router.
//
// Not locked: used from the "Tunnels" thread, or under its transit tunnel's
// mutex. The byte counter may be read from anywhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "data/Tag.h"
#include "i2np/I2NPServices.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
namespace tunnel {

constexpr uint64_t TUNNEL_ENDPOINT_FRAGMENT_TIMEOUT = 8000;  // ms

class TunnelEndpoint {
  struct TunnelMessageBlockEx : public TunnelMessageBlock {
    uint64_t receiveTime = 0;     // ms of the first fragment
    uint8_t nextFragmentNum = 0;  // 0 once complete
  };

  struct Fragment {
    bool isLastFragment;
    uint64_t receiveTime;  // ms
    std::vector<uint8_t> data;
  };

  enum class ConcatResult { eNotFound, eAppended, eFailed };
  enum class Reassembly { eIncomplete, eDelivered, eDropped };

 public:
  explicit TunnelEndpoint(bool isInbound) : m_IsInbound(isInbound) {}
  TunnelEndpoint(const TunnelEndpoint&) = delete;
  TunnelEndpoint& operator=(const TunnelEndpoint&) = delete;

  // The message needs 16 spare bytes behind its payload (an endpoint-size
  // tunnel message); its buffer is reused for the last item it carries.
  void HandleDecryptedTunnelDataMsg(std::shared_ptr<I2NPMessage> msg);
  // Drops fragments and incomplete messages older than 8 s.
  void Cleanup();
  void FlushI2NPMsgs();

  // The router the batched messages go to, while there is one.
  const i2p::data::IdentHash* GetCurrentHash() const;
  const std::unique_ptr<TunnelTransportSender>& GetSender() const { return m_Sender; }
  uint64_t GetNumReceivedBytes() const { return m_NumReceivedBytes.load(std::memory_order_relaxed); }

 private:
  // Reads the instructions of one item at *pos and advances past them;
  // false when they run past end.
  bool ReadInstructions(const uint8_t*& pos, const uint8_t* end, uint8_t flag, uint32_t& msgID,
                        int& fragmentNum, bool& isLastFragment);
  void HandleFirstFragment(std::shared_ptr<I2NPMessage>& msg, const uint8_t* fragment,
                           size_t size, bool isLastFragment, uint32_t msgID, const uint8_t* end);
  void EndCurrentMessage();
  void AddIncompleteCurrentMessage();
  void HandleCurrenMessageFollowOnFragment(const uint8_t* fragment, size_t size, bool isLastFragment);
  void HandleFollowOnFragment(uint32_t msgID, bool isLastFragment, int fragmentNum,
                              const uint8_t* fragment, size_t size);
  bool ConcatFollowOnFragment(TunnelMessageBlockEx& msg, const uint8_t* fragment, size_t size) const;
  void AddOutOfSequenceFragment(uint32_t msgID, int fragmentNum, bool isLastFragment,
                                const uint8_t* fragment, size_t size);
  // Appends the stored fragments that continue msg and delivers it once it
  // is whole; the caller forgets it unless it is still incomplete.
  Reassembly HandleOutOfSequenceFragments(uint32_t msgID, TunnelMessageBlockEx& msg);
  ConcatResult ConcatNextOutOfSequenceFragment(uint32_t msgID, TunnelMessageBlockEx& msg);
  void HandleNextMessage(const TunnelMessageBlock& msg);
  void SendMessageTo(const i2p::data::IdentHash& to, std::shared_ptr<I2NPMessage> msg);

  std::unordered_map<uint32_t, TunnelMessageBlockEx> m_IncompleteMessages;
  std::unordered_map<uint64_t, Fragment> m_OutOfSequenceFragments;  // (msgID << 32) | number
  const bool m_IsInbound;
  std::atomic<uint64_t> m_NumReceivedBytes{0};
  TunnelMessageBlockEx m_CurrentMessage;
  uint32_t m_CurrentMsgID = 0;
  I2NPMessageList m_I2NPMsgs;  // to m_CurrentHash
  i2p::data::IdentHash m_CurrentHash;
  std::unique_ptr<TunnelTransportSender> m_Sender;
};

}  // namespace tunnel
}  // namespace i2p

#endif
