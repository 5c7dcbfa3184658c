#ifndef NETDB_REQUESTED_DESTINATION_H
#define NETDB_REQUESTED_DESTINATION_H

// One outstanding lookup of a router record: the floodfills asked so far,
// the attempts made and the callers waiting for the answer. Used on the
// "NetDbReq" thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_set>

#include "data/Tag.h"

namespace i2p {

class I2NPMessage;

namespace data {

class RouterInfo;
class NetDbInboundTunnel;

// Called with the record, or with none when the lookup failed.
using RequestCompleteCallback = std::function<void(std::shared_ptr<RouterInfo>)>;

class RequestedDestination {
 public:
  explicit RequestedDestination(const IdentHash& destination, bool isExploratory = false,
                                bool direct = true);
  // Callers still waiting learn that nothing was found.
  ~RequestedDestination();
  RequestedDestination(const RequestedDestination&) = delete;
  RequestedDestination& operator=(const RequestedDestination&) = delete;

  const IdentHash& GetDestination() const { return m_Destination; }
  const std::unordered_set<IdentHash>& GetExcludedPeers() const { return m_ExcludedPeers; }
  void ExcludePeer(const IdentHash& peer) { m_ExcludedPeers.insert(peer); }
  int GetNumAttempts() const { return m_NumAttempts; }
  uint64_t GetCreationTime() const { return m_CreationTime; }        // ms
  uint64_t GetLastRequestTime() const { return m_LastRequestTime; }  // ms, 0 before the first
  bool IsExploratory() const { return m_IsExploratory; }
  bool IsDirect() const { return m_IsDirect; }
  bool IsActive() const { return m_IsActive; }
  bool IsSentDirectly() const { return m_IsSentDirectly; }

  // A lookup to floodfill whose reply comes back through replyTunnel, or
  // straight to this router without one; the floodfill is excluded from
  // then on. Null when the message cannot be built.
  std::shared_ptr<I2NPMessage> CreateRequestMessage(
      std::shared_ptr<const RouterInfo> floodfill,
      std::shared_ptr<const NetDbInboundTunnel> replyTunnel);
  // A lookup sent straight to floodfill over a transport session.
  std::shared_ptr<I2NPMessage> CreateRequestMessage(const IdentHash& floodfill);

  void AddRequestComplete(RequestCompleteCallback complete);
  // Forgets the callbacks without calling them.
  void ResetRequestComplete() { m_RequestComplete.clear(); }
  // The first of these ends the request; each callback runs once.
  void Success(std::shared_ptr<RouterInfo> r);
  void Fail();

 private:
  void Complete(std::shared_ptr<RouterInfo> r);

  IdentHash m_Destination;
  bool m_IsExploratory, m_IsDirect;
  // Read by the transports' threads when they drop a lookup.
  std::atomic<bool> m_IsActive;
  bool m_IsSentDirectly;
  std::unordered_set<IdentHash> m_ExcludedPeers;
  uint64_t m_CreationTime, m_LastRequestTime;
  std::list<RequestCompleteCallback> m_RequestComplete;
  int m_NumAttempts;
};

}  // namespace data
}  // namespace i2p

#endif
