// The build of one of our own tunnels: the ShortTunnelBuild request with one
// record per hop, and the reading of the reply.

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/Log.h"
#include "crypto/Random.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPBuilders.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

namespace {

constexpr int SHORT_BUILD_SMALL_NUM_RECORDS = 4;

// Whether the record at index may be read in a reply of num records; a
// warning when not.
bool IsRecordIndexInRange(int index, int num) {
  if (index >= 0 && index < num) return true;
  LogPrint(eLogWarning, "Tunnel: Hop index ", index, " is out of range");
  return false;
}

}  // namespace

void Tunnel::Build(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> outboundTunnel) {
  if (!m_Config || !m_Config->GetFirstHop()) return;
  // One record a hop, and a build message holds eight.
  if (m_Config->GetNumHops() > MAX_NUM_RECORDS) {
    LogPrint(eLogError, "Tunnel: Can't build tunnel ", GetTunnelID(), " of ", m_Config->GetNumHops(), " hops");
    return;
  }
  auto msg = CreateBuildRequest(replyMsgID);
  // The request holds the tunnel: a drop fails the build at once.
  auto self = shared_from_this();
  msg->dropCallback = [self] {
    LogPrint(eLogInfo, "I2NP: Tunnel ", self->GetTunnelID(), " request was not sent");
    self->SetState(eTunnelStateBuildFailed);
  };
  SendBuildRequest(std::move(msg), std::move(outboundTunnel));
}

std::shared_ptr<I2NPMessage> Tunnel::CreateBuildRequest(uint32_t replyMsgID) {
  // An inbound tunnel's last real hop must not learn that it is the last:
  // behind it comes a fake hop whose record only we could open.
  if (m_Config->IsInbound() && m_Config->GetNumHops() < MAX_NUM_RECORDS) m_Config->CreatePhonyHop();
  int numHops = m_Config->GetNumHops();
  int numRecords = numHops <= SHORT_BUILD_SMALL_NUM_RECORDS ? SHORT_BUILD_SMALL_NUM_RECORDS : MAX_NUM_RECORDS;
  auto msg = numRecords <= SHORT_BUILD_SMALL_NUM_RECORDS ? NewI2NPShortMessage() : NewI2NPMessage();
  size_t recordSize = m_Config->GetRecordSize();
  uint8_t* payload = msg->GetPayload();
  *payload = static_cast<uint8_t>(numRecords);
  uint8_t* records = payload + 1;
  msg->end += numRecords * recordSize + 1;

  std::vector<int> positions(numRecords);
  std::iota(positions.begin(), positions.end(), 0);
  std::shuffle(positions.begin(), positions.end(), tunnels.GetRng());
  int i = 0;
  for (auto* hop = m_Config->GetFirstHop(); hop; hop = hop->next, i++) {
    // Only the last real hop forwards under the reply's ID.
    uint32_t msgID = !hop->next || !hop->next->ident ? replyMsgID : i2p::crypto::RandUInt32();
    hop->recordIndex = positions[i];
    hop->CreateBuildRequestRecord(records, msgID);
  }
  for (int j = numHops; j < numRecords; j++) i2p::crypto::RandBytes(records + positions[j] * recordSize, recordSize);

  // Each hop puts its layer over the records of the hops after it: take
  // those layers off in advance, so that every hop reads its own as written.
  for (auto* hop = m_Config->GetLastHop() ? m_Config->GetLastHop()->prev : nullptr; hop; hop = hop->prev)
    for (auto* later = hop->next; later; later = later->next) hop->DecryptRecord(records, later->recordIndex);

  m_Config->DeletePhonyHop();
  msg->FillI2NPMessageHeader(eI2NPShortTunnelBuild);
  return msg;
}

void Tunnel::SendBuildRequest(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<OutboundTunnel> outboundTunnel) {
  auto* firstHop = m_Config->GetFirstHop();
  auto* lastHop = m_Config->GetLastHop();
  if (outboundTunnel) {
    // Unless our outbound tunnel ends at the first hop itself, only the
    // first hop may read what its endpoint passes on.
    if (firstHop->ident->GetIdentHash() != outboundTunnel->GetEndpointIdentHash()) {
      auto garlic = i2p::garlic::WrapECIESX25519MessageForRouter(msg, firstHop->ident->GetEncryptionPublicKey());
      if (garlic) msg = std::move(garlic);
    }
    outboundTunnel->SendTunnelDataMsgTo(GetNextIdentHash(), 0, std::move(msg));
    return;
  }
  if (!m_Config->IsInbound() && lastHop->ident->GetIdentHash() != lastHop->nextIdent) {
    // The reply of an outbound build comes garlic-wrapped through another
    // router's tunnel: the key must be known before the request leaves.
    uint8_t key[32];
    uint64_t tag = lastHop->GetGarlicKey(key);
    // It belongs to the reply tunnel's pool until it comes back: that
    // pool's destination opens the reply.
    auto pool = GetTunnelPool();
    if (auto destination = pool ? pool->GetLocalDestination() : nullptr)
      destination->SubmitECIESx25519Key(key, tag);
    else
      i2p::context.SubmitECIESx25519Key(key, tag);
  }
  GetTunnelTransports()->SendMessage(GetNextIdentHash(), std::move(msg));
}

bool Tunnel::HandleTunnelBuildResponse(uint8_t* msg, size_t len) {
  if (!m_Config || !len) return false;
  int num = msg[0];
  LogPrint(eLogDebug, "Tunnel: TunnelBuildResponse ", num, " records.");
  if (num > MAX_NUM_RECORDS) {
    LogPrint(eLogError, "Tunnel: Too many records in TunnelBuildResponse", num);
    return false;
  }
  if (len < num * m_Config->GetRecordSize() + 1) {
    LogPrint(eLogError, "Tunnel: TunnelBuildResponse of ", num, " records is too short ", len);
    return false;
  }
  uint8_t* records = msg + 1;
  if (!DecryptBuildResponseRecords(records, num)) return false;
  if (!ReportBuildResponseCodes(records)) return false;
  KeepHops();
  m_State = eTunnelStateEstablished;
  return true;
}

bool Tunnel::DecryptBuildResponseRecords(uint8_t* records, int numRecords) {
  // From the last hop back: each hop's layer lies over the records of the
  // hops before it.
  for (auto* hop = m_Config->GetLastHop(); hop; hop = hop->prev) {
    if (!IsRecordIndexInRange(hop->recordIndex, numRecords)) return false;
    if (!hop->DecryptBuildResponseRecord(records)) return false;
    for (auto* earlier = hop->prev; earlier; earlier = earlier->prev)
      if (IsRecordIndexInRange(earlier->recordIndex, numRecords)) hop->DecryptRecord(records, earlier->recordIndex);
  }
  return true;
}

bool Tunnel::ReportBuildResponseCodes(const uint8_t* records) {
  bool established = true;
  for (auto* hop = m_Config->GetFirstHop(); hop; hop = hop->next) {
    uint8_t ret = hop->GetRetCode(records);
    LogPrint(eLogDebug, "Tunnel: Build response ret code=", static_cast<int>(ret));
    if (hop->ident)
      i2p::data::UpdateRouterProfile(hop->ident->GetIdentHash(),
                                     [ret](std::shared_ptr<i2p::data::RouterProfile> profile) {
                                       if (profile) profile->TunnelBuildResponse(ret);
                                     });
    if (ret) established = false;  // the others still hear of their answers
  }
  return established;
}

void Tunnel::KeepHops() {
  m_Hops.clear();
  for (auto* hop = m_Config->GetLastHop(); hop; hop = hop->prev) {
    auto kept = std::make_unique<TunnelHop>();
    kept->ident = hop->ident;
    kept->decryption.SetKeys(hop->layerKey, hop->ivKey);
    m_Hops.push_back(std::move(kept));
  }
  m_FarEndTransports = m_Config->GetFarEndTransports();
  m_Config = nullptr;
}

}  // namespace tunnel
}  // namespace i2p
