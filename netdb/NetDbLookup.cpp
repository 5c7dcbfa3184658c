// DatabaseLookup messages on the "NetDB" thread: the record asked for, or
// the floodfills (or, for exploration, the other routers) closest to the
// key; the reply encrypted as the lookup asks and delivered to its sender.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPLeaseSetBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

namespace {

// Answers a lookup by reading the payload front to back with one cursor, building a reply,
// wrapping it if asked and handing it to DeliverReply. Lengths are checked before the cursor moves
// on, and it ends at the reply key, where EncryptReply takes over. A record that cannot be served
// becomes a search reply naming the closest floodfills, except where a router that is no floodfill
// drops the lookup. Exploratory answers come from a selection of routers that is kept between
// calls and rebuilt after an interval.
constexpr size_t DATABASE_LOOKUP_MIN_SIZE = 32 + 32 + 1 + 2;  // key, from, flags, excluded count
constexpr size_t ECIES_REPLY_TAG_SIZE = 8;
constexpr size_t ELGAMAL_REPLY_TAG_SIZE = 32;

// The reply wrapped as the lookup asks, from the reply key and first tag at
// p (end: the end of the payload); the reply itself when no tag is given,
// null when it cannot be wrapped.
std::shared_ptr<I2NPMessage> EncryptReply(std::shared_ptr<I2NPMessage> reply, uint8_t flags,
                                          const uint8_t* p, const uint8_t* end) {
  // The 32-byte key and the tag count make 33 bytes. A shorter rest yields null, and the caller
  // then sends nothing.
  if (end - p < 33) {
    LogPrint(eLogError, "NetDb: Encrypted reply requested but the reply key is missing");
    return nullptr;
  }
  const uint8_t* key = p;
  uint8_t numTags = p[32];
  if (!numTags) {
    LogPrint(eLogWarning, "NetDb: Encrypted reply requested but no tags provided");
    return reply;
  }
  // Only the first tag is used, however many are announced: counted from p, an ECIES reply needs
  // 41 bytes and an ElGamal one 65.
  const uint8_t* tag = p + 33;
  bool ecies = flags & DATABASE_LOOKUP_ECIES_FLAG;
  size_t tagSize = ecies ? ECIES_REPLY_TAG_SIZE : ELGAMAL_REPLY_TAG_SIZE;
  if (static_cast<size_t>(end - tag) < tagSize) {
    LogPrint(eLogError, "NetDb: Encrypted reply requested but the tag is missing");
    return nullptr;
  }
  std::shared_ptr<I2NPMessage> wrapped;
  if (ecies) {
    uint64_t tag64;
    std::memcpy(&tag64, tag, ECIES_REPLY_TAG_SIZE);  // the bytes as they are
    wrapped = i2p::garlic::WrapECIESX25519Message(reply, key, tag64);
  } else {
    auto session = std::make_shared<i2p::garlic::ElGamalAESSession>(key, tag);
    wrapped = session->WrapSingleMessage(reply);
  }
  if (!wrapped) LogPrint(eLogError, "NetDb: Failed to wrap message");
  return wrapped;
}

}  // namespace

// A tunnelID of zero sends the reply to the router itself; otherwise the router is the gateway of
// that tunnel. The gateway gets a TunnelGateway message straight from us unless it is known, not
// connected and not reachable from here; then an outbound exploratory tunnel carries the reply to
// it. Without such a tunnel the reply is dropped with the caller's warning.
void NetDb::DeliverReply(const IdentHash& to, uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg,
                         const std::string& noTunnelWarning) {
  NetDbTransportsView transports;
  if (!tunnelID) {
    transports.SendMessage(to, std::move(msg));
    return;
  }
  bool direct = true;
  if (!transports.IsConnected(to)) {
    // An unknown gateway stays direct and is left to the transports. Without our own record
    // reachability cannot be judged, so a known gateway goes through a tunnel.
    auto router = FindRouter(to);
    auto own = GetOwnRouterInfo();
    if (router && !(own && router->IsReachableFrom(*own))) direct = false;
  }
  if (direct) {
    if (auto gatewayMsg = CreateTunnelGatewayMsg(tunnelID, msg))
      transports.SendMessage(to, gatewayMsg);
    return;
  }
  auto pool = NetDbTunnelsView().GetExploratoryPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel(nullptr, 0xFF) : nullptr;
  if (outbound)
    outbound->SendTunnelDataMsgTo(to, tunnelID, std::move(msg));
  else
    LogPrint(eLogWarning, noTunnelWarning);
}

// Payload order: key (32 bytes), sender or gateway (32), flags (1), reply tunnel ID (4, only with
// the delivery flag), excluded count (2), excluded hashes (32 each), then the reply key, tag count
// and tags.
void NetDb::HandleDatabaseLookupMsg(std::shared_ptr<const I2NPMessage> msg) {
  const uint8_t* buf = msg->GetPayload();
  size_t len = msg->GetPayloadLength();
  const uint8_t* end = buf + len;
  // These 67 bytes cover the fields up to the count when there is no tunnel ID; with one, the
  // check below asks for the extra room.
  if (len < DATABASE_LOOKUP_MIN_SIZE) {
    LogPrint(eLogError, "NetDb: DatabaseLookup msg is too short ", len, ". Dropped");
    return;
  }
  IdentHash ident(buf);
  if (ident.IsZero()) {
    LogPrint(eLogError, "NetDb: DatabaseLookup for zero ident. Ignored");
    return;
  }
  std::string key = CheckLogLevel(eLogInfo) ? ident.ToBase64() : std::string();
  IdentHash replyIdent(buf + 32);
  uint8_t flags = buf[64];
  LogPrint(eLogDebug, "NetDb: DatabaseLookup for ", key, " received flags=",
           static_cast<int>(flags));
  const uint8_t* p = buf + 65;
  uint32_t replyTunnelID = 0;
  if (flags & DATABASE_LOOKUP_DELIVERY_FLAG) {
    // Four bytes of ID and the two of the count behind it, so that reading numExcluded stays
    // inside the payload.
    if (end - p < 4 + 2) {
      LogPrint(eLogError, "NetDb: DatabaseLookup msg is too short ", len, ". Dropped");
      return;
    }
    replyTunnelID = bufbe32toh(p);
    p += 4;
  }
  size_t numExcluded = bufbe16toh(p);
  p += 2;
  // The count is bounded before a hash is read: 3 excluded peers need 96 more bytes.
  if (numExcluded > NETDB_MAX_EXCLUDED_PEERS ||
      static_cast<size_t>(end - p) < numExcluded * 32) {
    LogPrint(eLogWarning, "NetDb: Number of excluded peers", numExcluded, " is too much");
    return;
  }
  std::unordered_set<IdentHash> excluded;
  for (size_t i = 0; i < numExcluded; i++, p += 32) excluded.insert(IdentHash(p));

  std::shared_ptr<I2NPMessage> reply;
  uint8_t lookupType = flags & DATABASE_LOOKUP_TYPE_FLAGS_MASK;
  bool floodfill = i2p::context.IsFloodfill();
  if (lookupType == DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP) {
    if (!floodfill) {
      LogPrint(eLogWarning, "NetDb: Exploratory lookup to non-floodfill dropped");
      return;
    }
    LogPrint(eLogInfo, "NetDb: Exploratory close to ", key, " ", numExcluded, " excluded");
    reply = CreateDatabaseSearchReply(
        ident, GetExploratoryNonFloodfill(ident, NETDB_NUM_EXPLORATORY_REPLY_ROUTERS, excluded));
  } else {
    // A normal lookup tries the router record first and the lease set only if that gave no reply;
    // an explicit type tries just its own kind.
    if (lookupType == DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP ||
        lookupType == DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP) {
      auto router = FindRouter(ident);
      if (router && !router->IsUnreachable()) {
        LogPrint(eLogDebug, "NetDb: Requested RouterInfo ", key, " found");
        // If the buffer cannot be populated, reply stays null and the lookup goes on as if the
        // record were not here.
        if (PopulateRouterInfoBuffer(router)) reply = CreateDatabaseStoreMsg(router);
      }
    }
    if (!reply && (lookupType == DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP ||
                   lookupType == DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP)) {
      if (floodfill) {
        auto leaseSet = FindLeaseSet(ident);
        if (leaseSet) {
          // An expired lease set counts as not found: the closest floodfills are named instead.
          if (!leaseSet->IsExpired()) {
            LogPrint(eLogDebug, "NetDb: Requested LeaseSet ", key, " found");
            reply = CreateDatabaseStoreMsg(ident, leaseSet);
          }
        } else
          LogPrint(eLogDebug, "NetDb: Requested LeaseSet not found for ", ident.ToBase32());
      } else if (lookupType == DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP) {
        // Only the explicit type is dropped; a normal lookup falls through to the list of
        // floodfills.
        LogPrint(eLogWarning, "NetDb: Explicit LeaseSet lookup to non-floodfill dropped");
        return;
      }
    }
    if (!reply) {
      auto closest = GetClosestFloodfills(ident, NETDB_NUM_SEARCH_REPLY_FLOODFILLS, excluded);
      if (closest.empty())
        LogPrint(eLogWarning, "NetDb: No more floodfills for ", key, " found. ", numExcluded,
                 " peers excluded");
      // An empty list is passed on too, so that the sender can learn that we know no further
      // floodfill.
      reply = CreateDatabaseSearchReply(ident, closest);
    }
  }
  if (!reply) return;
  // Wrapping applies to tunnel replies alone; with tunnel ID zero the encryption flags have no
  // effect.
  if (replyTunnelID &&
      (flags & (DATABASE_LOOKUP_ENCRYPTION_FLAG | DATABASE_LOOKUP_ECIES_FLAG))) {
    reply = EncryptReply(reply, flags, p, end);
    if (!reply) return;
  }
  DeliverReply(replyIdent, replyTunnelID, reply,
               "NetDb: Can't send lookup reply to " + replyIdent.ToBase64() +
                   ". Non reachable and no outbound tunnels");
}

// Returns up to num hashes of routers not declared floodfill, nearest to the destination first.
// They come from the kept selection and not from the whole table, so a router added since the last
// rebuild is not named yet, and the result can be shorter than num.
std::vector<IdentHash> NetDb::GetExploratoryNonFloodfill(
    const IdentHash& destination, size_t num, const std::unordered_set<IdentHash>& excluded) {
  std::vector<IdentHash> result;
  if (!num || !GetNumRouters()) return result;
  uint64_t now = i2p::util::GetMonotonicSeconds();
  // Zero marks a selection that was never built. The time is set even when no router was eligible,
  // so an empty selection is kept for the interval as well.
  if (!m_ExploratorySelectionUpdateTime ||
      m_ExploratorySelectionUpdateTime + NETDB_EXPLORATORY_SELECTION_UPDATE_INTERVAL < now) {
    m_ExploratorySelection.clear();
    // While tunnels mostly fail, only routers we have worked with are named.
    bool needReal = NetDbTunnelsView().GetPreciseTunnelCreationSuccessRate() <
                    NETDB_MIN_TUNNEL_CREATION_SUCCESS_RATE;
    std::vector<std::shared_ptr<const RouterInfo>> eligible;
    {
      // The lock covers just the scan; the shared pointers in eligible keep the records alive for
      // the sampling after it.
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      for (const auto& [hash, r] : m_RouterInfos) {
        if (!r || r->IsDeclaredFloodfill()) continue;
        if (needReal && !(r->HasProfile() && r->GetProfile() && r->GetProfile()->IsReal()))
          continue;
        eligible.push_back(r);
      }
    }
    if (eligible.size() <= NETDB_MAX_EXPLORATORY_SELECTION_SIZE)
      m_ExploratorySelection = std::move(eligible);
    else
      std::sample(eligible.begin(), eligible.end(), std::back_inserter(m_ExploratorySelection),
                  NETDB_MAX_EXPLORATORY_SELECTION_SIZE, m_Rng);
    m_ExploratorySelectionUpdateTime = now;
  }
  // Only the destination becomes a routing key; routers are measured by their plain hash. The map
  // orders them by distance, so the loop below meets the nearest first.
  IdentHash destKey = CreateRoutingKey(destination, false);
  std::map<XORMetric, std::shared_ptr<const RouterInfo>> sorted;
  for (const auto& r : m_ExploratorySelection)
    if (!excluded.count(r->GetIdentHash())) sorted.emplace(destKey ^ r->GetIdentHash(), r);
  for (const auto& [metric, r] : sorted) {
    if (result.size() >= num) break;
    result.push_back(r->GetIdentHash());
  }
  return result;
}

}  // namespace data
}  // namespace i2p
