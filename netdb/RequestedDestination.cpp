/*
 * Carries one router lookup from its first request message to its end. Each request builder hands
 * the peers excluded so far to the message and then records the attempt, so a later message also
 * excludes this floodfill. Success or Fail clears the active flag and runs the waiting callbacks;
 * the destructor gives null to those still waiting.
 */
#include "netdb/RequestedDestination.h"

#include "base/Timestamp.h"
#include "i2np/I2NPBuilders.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"

namespace i2p {
namespace data {

RequestedDestination::RequestedDestination(const IdentHash& destination, bool isExploratory,
                                           bool direct)
    : m_Destination(destination),
      m_IsExploratory(isExploratory),
      m_IsDirect(direct),
      m_IsActive(true),
      m_IsSentDirectly(false),
      m_CreationTime(i2p::util::GetMillisecondsSinceEpoch()),
      m_LastRequestTime(0),
      m_NumAttempts(0) {}

RequestedDestination::~RequestedDestination() {
  // Taken out first: a callback may not find itself run twice.
  auto callbacks = std::move(m_RequestComplete);
  m_RequestComplete.clear();
  for (auto& complete : callbacks)
    if (complete) complete(nullptr);
}

std::shared_ptr<I2NPMessage> RequestedDestination::CreateRequestMessage(
    std::shared_ptr<const RouterInfo> floodfill,
    std::shared_ptr<const NetDbInboundTunnel> replyTunnel) {
  std::shared_ptr<I2NPMessage> msg;
  if (replyTunnel)
    msg = CreateRouterInfoDatabaseLookupMsg(m_Destination, replyTunnel->GetNextIdentHash(),
                                            replyTunnel->GetNextTunnelID(), m_IsExploratory,
                                            &m_ExcludedPeers);
  else
    msg = CreateRouterInfoDatabaseLookupMsg(m_Destination, GetOwnIdentHash(), 0, m_IsExploratory,
                                            &m_ExcludedPeers);
  // Inserted after the message is built, so the floodfill being asked is not added to its own
  // exclusion list. This and the attempt count change even when msg is null.
  if (floodfill) m_ExcludedPeers.insert(floodfill->GetIdentHash());
  m_LastRequestTime = i2p::util::GetMillisecondsSinceEpoch();
  m_NumAttempts++;
  m_IsSentDirectly = false;
  return msg;
}

std::shared_ptr<I2NPMessage> RequestedDestination::CreateRequestMessage(const IdentHash& floodfill) {
  auto msg =
      CreateRouterInfoDatabaseLookupMsg(m_Destination, GetOwnIdentHash(), 0, false, &m_ExcludedPeers);
  m_ExcludedPeers.insert(floodfill);
  m_NumAttempts++;
  m_LastRequestTime = i2p::util::GetMillisecondsSinceEpoch();
  m_IsSentDirectly = true;
  return msg;
}

void RequestedDestination::AddRequestComplete(RequestCompleteCallback complete) {
  // Empty functions are dropped here because Complete calls its entries unchecked, and calling an
  // empty std::function throws.
  if (complete) m_RequestComplete.push_back(std::move(complete));
}

void RequestedDestination::Success(std::shared_ptr<RouterInfo> r) {
  if (!m_IsActive) return;
  // Cleared before the callbacks run, so a callback that calls Success or Fail again returns at
  // the check above.
  m_IsActive = false;
  Complete(std::move(r));
}

void RequestedDestination::Fail() {
  if (!m_IsActive) return;
  m_IsActive = false;
  Complete(nullptr);
}

void RequestedDestination::Complete(std::shared_ptr<RouterInfo> r) {
  // The loop walks a local list, so a callback may call AddRequestComplete without disturbing it;
  // such a late entry waits for the destructor.
  auto callbacks = std::move(m_RequestComplete);
  m_RequestComplete.clear();
  for (auto& complete : callbacks) complete(r);
}

}  // namespace data
}  // namespace i2p
