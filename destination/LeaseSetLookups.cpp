/*
 * Finds remote lease sets by asking floodfills through the destination's own tunnels. The public
 * methods post to RequestLeaseSet, which keeps one entry per hash in m_LeaseSetRequests, and
 * SendLeaseSetRequest sends to one floodfill and arms a timer. A timeout or a dropped message
 * leads to the closest floodfill not yet excluded, until a limit is reached or sending fails and
 * the lookup ends with null. The map is used without a lock, so lookups have to be started and
 * cancelled through Post, not by direct calls from other threads.
 */
#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "destination/TunnelLatency.h"
#include "i2np/I2NPBuilders.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

namespace {

// Posted, not called at once, so the callback never runs inside the request call that failed.
void PostEmpty(boost::asio::io_context& service, RequestComplete requestComplete) {
  if (requestComplete) boost::asio::post(service, [requestComplete]() { requestComplete(nullptr); });
}

}  // namespace

bool LeaseSetDestination::RequestDestination(const data::IdentHash& dest, RequestComplete requestComplete) {
  if (!m_Pool || !IsReady()) {
    PostEmpty(m_Service, std::move(requestComplete));
    return false;
  }
  Post([s = shared_from_this(), dest, requestComplete]() {
    s->RequestLeaseSet(dest, requestComplete);
  });
  return true;
}

bool LeaseSetDestination::RequestDestinationWithEncryptedLeaseSet(std::shared_ptr<const data::BlindedPublicKey> dest,
                                                                  RequestComplete requestComplete) {
  if (!dest || !m_Pool || !IsReady()) {
    PostEmpty(m_Service, std::move(requestComplete));
    return false;
  }
  // The lookup and its map entry go by the store hash, so cancelling has to use the same hash. A
  // lease set already known is delivered by a posted callback, without a lookup.
  auto storeHash = dest->GetStoreHash();
  auto leaseSet = FindLeaseSet(storeHash);
  if (leaseSet) {
    if (requestComplete) Post([requestComplete, leaseSet]() { requestComplete(leaseSet); });
  } else
    Post([s = shared_from_this(), dest, storeHash, requestComplete]() {
      s->RequestLeaseSet(storeHash, requestComplete, dest);
    });
  return true;
}

void LeaseSetDestination::CancelDestinationRequest(const data::IdentHash& dest, bool notify) {
  Post([s = shared_from_this(), dest, notify]() {
    auto request = s->TakeRequest(dest);
    // Null means that nothing is pending for dest. With notify false the waiting callbacks are not
    // called here, so their owners must not count on an answer.
    if (!request) return;
    request->requestTimeoutTimer.cancel();
    if (notify) request->Complete(nullptr);
  });
}

void LeaseSetDestination::CancelDestinationRequestWithEncryptedLeaseSet(
    std::shared_ptr<const data::BlindedPublicKey> dest, bool notify) {
  if (dest) CancelDestinationRequest(dest->GetStoreHash(), notify);
}

void LeaseSetDestination::RequestLeaseSet(const data::IdentHash& dest, RequestComplete requestComplete,
                                          std::shared_ptr<const data::BlindedPublicKey> requestedBlindedKey) {
  auto netDb = GetDestinationNetDb();
  auto floodfill = netDb->GetClosestFloodfill(dest, {});
  if (!floodfill) {
    LogPrint(eLogError, "Destination: Can't request LeaseSet, no floodfills found");
    if (requestComplete) requestComplete(nullptr);
    return;
  }
  auto request = std::make_shared<LeaseSetRequest>(m_Service);
  request->requestedBlindedKey = std::move(requestedBlindedKey);
  if (requestComplete) request->requestComplete.push_back(requestComplete);
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // emplace leaves an existing entry alone, and the new request is then discarded. A caller who
  // arrives while a lookup runs joins its callback list, so one answer serves both.
  auto [it, inserted] = m_LeaseSetRequests.emplace(dest, request);
  if (!inserted) {
    LogPrint(eLogInfo, "Destination: Request of LeaseSet ", dest.ToBase64(), " is pending already");
    if (ts > it->second->requestTime + MAX_LEASESET_REQUEST_TIMEOUT) {
      // A stale request is replaced by nothing: its callers get empty now
      // rather than waiting on a lookup that no longer runs.
      auto stale = it->second;
      m_LeaseSetRequests.erase(it);
      stale->requestTimeoutTimer.cancel();
      stale->Complete(nullptr);
      if (requestComplete) requestComplete(nullptr);
    } else if (requestComplete)
      it->second->requestComplete.push_back(requestComplete);
    return;
  }
  // Set before sending, since the timeout handler measures the total time from it, over all
  // retries.
  request->requestTime = ts;
  if (SendLeaseSetRequest(dest, floodfill, request)) return;
  LogPrint(eLogWarning, "Destination: Couldn't send LeaseSet request to ", floodfill->GetIdentHashBase64(),
           ". Trying another");
  // A send that fails for want of tunnels has not excluded the floodfill yet; without this line
  // the next search could return the same one.
  request->excluded.insert(floodfill->GetIdentHash());
  auto next = netDb->GetClosestFloodfill(dest, request->excluded);
  if (next && SendLeaseSetRequest(dest, next, request)) return;
  LogPrint(eLogWarning, "Destination: LeaseSet request for ", dest.ToBase32(), " was not sent");
  m_LeaseSetRequests.erase(dest);
  request->Complete(nullptr);
}

bool LeaseSetDestination::SendLeaseSetRequest(const data::IdentHash& dest,
                                              std::shared_ptr<const data::RouterInfo> nextFloodfill,
                                              Request request) {
  // Tunnels that are still established are reused for the next floodfill; a replacement is chosen
  // by that floodfill's transports.
  if (!request->replyTunnel || !request->replyTunnel->IsEstablished())
    request->replyTunnel = m_Pool->GetNextInboundTunnel(nullptr, nextFloodfill->GetCompatibleTransports(false));
  if (!request->replyTunnel)
    LogPrint(eLogWarning, "Destination: Can't send LeaseSet request, no compatible inbound tunnels found");
  if (!request->outboundTunnel || !request->outboundTunnel->IsEstablished())
    request->outboundTunnel = m_Pool->GetNextOutboundTunnel(nullptr, nextFloodfill->GetCompatibleTransports(true));
  if (!request->outboundTunnel)
    LogPrint(eLogWarning, "Destination: Can't send LeaseSet request, no compatible outbound tunnels found");
  if (!request->replyTunnel || !request->outboundTunnel) return false;

  // Must precede the building of the message, which is given the excluded set. It also keeps
  // retries from coming back to this floodfill.
  request->excluded.insert(nextFloodfill->GetIdentHash());
  request->requestTimeoutTimer.cancel();
  uint8_t replyKey[32];
  uint64_t replyTag;
  i2p::crypto::RandBytes(replyKey, sizeof(replyKey));
  i2p::crypto::RandBytes(&replyTag, sizeof(replyTag));
  // Key and tag are fresh for each attempt and registered before sending, so that a quick reply
  // finds them in place.
  AddECIESx25519Key(replyKey, replyTag);
  auto msg = WrapMessageForRouter(
      nextFloodfill, i2p::CreateLeaseSetDatabaseLookupMsg(dest, request->excluded, request->replyTunnel, replyKey,
                                                          replyTag));
  if (!msg) return false;
  std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
  // Weak references only: the message may outlive both in a transport's queue.
  std::weak_ptr<LeaseSetRequest> weakRequest = request;
  msg->dropCallback = [weak, dest, weakRequest]() {
    auto s = weak.lock();
    auto r = weakRequest.lock();
    if (s && r) s->Post([s, dest, r]() { s->SendNextLeaseSetRequest(dest, r); });
  };
  request->outboundTunnel->SendTunnelDataMsgs(
      {i2p::tunnel::TunnelMessageBlock{i2p::tunnel::eDeliveryTypeRouter, nextFloodfill->GetIdentHash(), 0, msg}});
  // Allows for the delay of both tunnels: if TunnelLatency gives 300 and 200, the wait is
  // LEASESET_REQUEST_TIMEOUT + 500 ms.
  int timeout = LEASESET_REQUEST_TIMEOUT + TunnelLatency(*request->replyTunnel) +
                TunnelLatency(*request->outboundTunnel);
  request->requestTimeoutTimer.expires_after(std::chrono::milliseconds(timeout));
  request->requestTimeoutTimer.async_wait(
      [s = shared_from_this(), dest, timeout](const boost::system::error_code& ecode) {
        s->HandleRequestTimoutTimer(ecode, dest, timeout);
      });
  return true;
}

void LeaseSetDestination::HandleRequestTimoutTimer(const boost::system::error_code& ecode,
                                                   const data::IdentHash& dest, int timeout) {
  (void)timeout;
  // Cancelling or rearming the timer ends the old wait with this code. A wait that had expired
  // just before still arrives without it, so the entry is looked up again and may be gone.
  if (ecode == boost::asio::error::operation_aborted) return;
  auto it = m_LeaseSetRequests.find(dest);
  if (it == m_LeaseSetRequests.end()) return;
  auto request = it->second;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  if (ts < request->requestTime + MAX_LEASESET_REQUEST_TIMEOUT) {
    // Silence does not tell where the attempt got lost, so both tunnels are replaced along with
    // the floodfill. The limit on this path is the total time; the number of floodfills is not
    // checked.
    request->outboundTunnel = nullptr;
    request->replyTunnel = nullptr;
    if (SendToClosestFloodfill(dest, request)) return;
  } else
    LogPrint(eLogWarning, "Destination: ", dest.ToBase64(), " was not found within ",
             MAX_LEASESET_REQUEST_TIMEOUT / 1000, " seconds");
  EndRequest(dest, request);
}

bool LeaseSetDestination::SendToClosestFloodfill(const data::IdentHash& key, const Request& request) {
  auto floodfill = GetDestinationNetDb()->GetClosestFloodfill(key, request->excluded);
  return floodfill && SendLeaseSetRequest(key, floodfill, request);
}

void LeaseSetDestination::EndRequest(const data::IdentHash& key, const Request& request) {
  auto it = m_LeaseSetRequests.find(key);
  // The entry may by now belong to a newer request for the same key, which must stay. Callers have
  // to pass their own copy of the pointer, as a reference into the map would dangle after the
  // erase.
  if (it != m_LeaseSetRequests.end() && it->second == request) m_LeaseSetRequests.erase(it);
  request->requestTimeoutTimer.cancel();
  request->Complete(nullptr);
}

// Moves on without waiting for the timeout, as when a message was dropped, and keeps tunnels that
// are still established. The size of excluded serves as the count of floodfills tried; once it
// reaches MAX_NUM_FLOODFILLS_PER_REQUEST the lookup ends.
void LeaseSetDestination::SendNextLeaseSetRequest(const data::IdentHash& key, Request request) {
  if (request->excluded.size() < static_cast<size_t>(MAX_NUM_FLOODFILLS_PER_REQUEST)) {
    auto floodfill = GetDestinationNetDb()->GetClosestFloodfill(key, request->excluded);
    if (floodfill) {
      LogPrint(eLogInfo, "Destination: Requesting ", key.ToBase64(), " at ", floodfill->GetIdentHashBase64());
      if (SendLeaseSetRequest(key, floodfill, request)) return;
    }
  }
  LogPrint(eLogInfo, "Destination: ", key.ToBase64(), " was not found on ", MAX_NUM_FLOODFILLS_PER_REQUEST,
           " floodfills");
  EndRequest(key, request);
}

}  // namespace client
}  // namespace i2p
