#include "PoolTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "BuildTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "data/NetworkSettings.h"
#include "tools/RecordWriter.h"

namespace tunneltest {

namespace {

// The records of these tests live on loopback addresses, which the
// reserved-range check would refuse.
class LoopbackRecords : public ::testing::Environment {
 public:
  void SetUp() override { i2p::data::SetCheckReserved(false); }
};
const auto* const kLoopbackRecords = ::testing::AddGlobalTestEnvironment(new LoopbackRecords);

std::atomic<int> g_NextHost{1};

std::shared_ptr<const i2p::data::IdentityEx> FreshIdentity() {
  auto keys = ritool::NewRouterKeys();
  return std::make_shared<i2p::data::IdentityEx>(*keys.GetPublic());
}

i2p::tunnel::TunnelPeers PeersFor(int numHops, std::shared_ptr<const i2p::data::IdentityEx> first,
                                  std::shared_ptr<const i2p::data::IdentityEx> last) {
  i2p::tunnel::TunnelPeers peers;
  for (int i = 0; i < std::max(numHops, 1); i++) peers.push_back(FreshIdentity());
  if (first) peers.front() = std::move(first);
  if (last) peers.back() = std::move(last);
  return peers;
}

template <class T>
void Age(T& tunnel, uint32_t age, int latencyMs) {
  tunnel.SetCreationTime(static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()) - age);
  tunnel.SetState(i2p::tunnel::eTunnelStateEstablished);
  if (latencyMs >= 0) tunnel.AddLatencySample(latencyMs * 1000);
}

}  // namespace

std::shared_ptr<const i2p::data::RouterInfo> RecordingNetDb::FindRouter(const i2p::data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  for (const auto& r : m_Known)
    if (r->GetIdentHash() == ident) return r;
  return nullptr;
}

void RecordingNetDb::RequestRouter(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Requested.push_back(ident);
}

std::shared_ptr<const i2p::data::RouterInfo> RecordingNetDb::NextRandom(RandomCall call) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_RandomCalls.push_back(call);
  if (!m_RandomAnswers.empty()) {
    auto r = m_RandomAnswers.front();
    m_RandomAnswers.pop_front();
    return r;
  }
  if (m_RandomPool.empty()) return nullptr;
  return m_RandomPool[m_NextInPool++ % m_RandomPool.size()];
}

std::shared_ptr<const i2p::data::RouterInfo> RecordingNetDb::GetRandomRouter(std::shared_ptr<const i2p::data::RouterInfo>,
                                                                             bool reverse, bool endpoint,
                                                                             bool clientTunnel,
                                                                             i2p::data::PeerOrdering* ordering) const {
  return NextRandom({false, reverse, endpoint, clientTunnel, ordering != nullptr});
}

std::shared_ptr<const i2p::data::RouterInfo> RecordingNetDb::GetHighBandwidthRandomRouter(
    std::shared_ptr<const i2p::data::RouterInfo>, bool reverse, bool endpoint, i2p::data::PeerOrdering* ordering) const {
  return NextRandom({true, reverse, endpoint, true, ordering != nullptr});
}

bool RecordingNetDb::IsBad(const i2p::data::RouterInfo& router) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return std::find(m_Bad.begin(), m_Bad.end(), router.GetIdentHash()) != m_Bad.end();
}

void RecordingNetDb::TunnelNonReplied(const i2p::data::IdentHash& ident, int numHops) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_NonReplied.emplace_back(ident, numHops);
}

void RecordingNetDb::Add(std::shared_ptr<const i2p::data::RouterInfo> r) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Known.push_back(std::move(r));
}

void RecordingNetDb::AddRandom(std::shared_ptr<const i2p::data::RouterInfo> r) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_RandomAnswers.push_back(std::move(r));
}

void RecordingNetDb::SetBad(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Bad.push_back(ident);
}

void RecordingNetDb::SetRandomPool(std::vector<std::shared_ptr<const i2p::data::RouterInfo> > routers) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_RandomPool = std::move(routers);
}

std::vector<RecordingNetDb::RandomCall> RecordingNetDb::RandomCalls() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_RandomCalls;
}

std::vector<i2p::data::IdentHash> RecordingNetDb::Requested() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Requested;
}

std::vector<std::pair<i2p::data::IdentHash, int> > RecordingNetDb::NonReplied() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_NonReplied;
}

ScopedNetDb::ScopedNetDb() : m_NetDb(std::make_shared<RecordingNetDb>()), m_Previous(i2p::tunnel::GetTunnelNetDb()) {
  i2p::tunnel::SetTunnelNetDb(m_NetDb);
}

ScopedNetDb::~ScopedNetDb() { i2p::tunnel::SetTunnelNetDb(m_Previous); }

std::shared_ptr<const i2p::data::RouterInfo> MakeRouterRecord(const RouterSpec& spec) {
  ritool::RecordSpec record;
  record.caps = spec.caps;
  ritool::AddressSpec ntcp2;
  int host = g_NextHost++;
  if (spec.published) {
    ntcp2.host = spec.v4 ? "127.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1) : "::1";
    ntcp2.port = 10000 + host % 50000;
  } else
    ntcp2.v6 = !spec.v4;
  record.addresses = {ntcp2};
  auto bytes = ritool::WriteRecord(ritool::NewRouterKeys(), record);
  EXPECT_FALSE(bytes.empty());
  return std::make_shared<i2p::data::RouterInfo>(bytes.data(), bytes.size());
}

std::vector<std::shared_ptr<const i2p::data::RouterInfo> > MakeRouterRecords(int n) {
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > records;
  for (int i = 0; i < n; i++) records.push_back(MakeRouterRecord());
  return records;
}

PoolDestination::PoolDestination() : m_Identity(FreshIdentity()) {}

void PoolDestination::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  keys++;
  GarlicDestination::SubmitECIESx25519Key(key, tag);
}

void PoolDestination::SetLeaseSetUpdated(bool) { leaseSetUpdates++; }

bool PoolDestination::HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len, uint32_t,
                                             i2p::garlic::ECIESX25519AEADRatchetSession*) {
  if (type != i2p::eI2NPTunnelTest || len < 12) return false;
  std::lock_guard<std::mutex> l(m_TestsMutex);
  m_Tests.emplace_back(bufbe32toh(payload), bufbe64toh(payload + 4));
  return true;
}

std::vector<std::pair<uint32_t, uint64_t> > PoolDestination::OpenTests(BuiltOutboundTunnelBase& tunnel) {
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    m_Tests.clear();
  }
  for (const auto& block : tunnel.TakeSent()) HandleGarlicMessage(block.data);
  std::lock_guard<std::mutex> l(m_TestsMutex);
  return m_Tests;
}

void PoolDestination::ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage>) { garlics++; }

void PoolDestination::ProcessDeliveryStatusMessage(std::shared_ptr<i2p::I2NPMessage>) { statuses++; }

BuiltInboundTunnel::BuiltInboundTunnel(int numHops, uint8_t farEnd, std::shared_ptr<const i2p::data::IdentityEx> gateway)
    : InboundTunnel(std::make_shared<i2p::tunnel::TunnelConfig>(PeersFor(numHops, std::move(gateway), nullptr))),
      m_NumHops(numHops) {
  SetFarEndTransports(farEnd);
}

BuiltOutboundTunnel::BuiltOutboundTunnel(int numHops, uint8_t farEnd,
                                         std::shared_ptr<const i2p::data::IdentityEx> endpoint)
    : OutboundTunnel(std::make_shared<i2p::tunnel::TunnelConfig>(PeersFor(numHops, nullptr, std::move(endpoint)), 1,
                                                                  HashOf(7))),
      m_NumHops(numHops) {
  SetFarEndTransports(farEnd);
}

void BuiltOutboundTunnel::SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) {
  std::lock_guard<std::mutex> l(m_SentMutex);
  m_Sent.insert(m_Sent.end(), msgs.begin(), msgs.end());
}

std::vector<i2p::tunnel::TunnelMessageBlock> BuiltOutboundTunnel::TakeSent() {
  std::lock_guard<std::mutex> l(m_SentMutex);
  std::vector<i2p::tunnel::TunnelMessageBlock> sent;
  sent.swap(m_Sent);
  return sent;
}

std::shared_ptr<BuiltInboundTunnel> Inbound(int numHops, uint32_t age, int latencyMs, uint8_t farEnd) {
  auto tunnel = std::make_shared<BuiltInboundTunnel>(numHops, farEnd);
  Age(*tunnel, age, latencyMs);
  return tunnel;
}

std::shared_ptr<BuiltOutboundTunnel> Outbound(int numHops, uint32_t age, int latencyMs, uint8_t farEnd) {
  auto tunnel = std::make_shared<BuiltOutboundTunnel>(numHops, farEnd);
  Age(*tunnel, age, latencyMs);
  return tunnel;
}

PoolManager::~PoolManager() {
  for (const auto& pool : GetTunnelPools()) DeleteTunnelPool(pool);
}

}  // namespace tunneltest
