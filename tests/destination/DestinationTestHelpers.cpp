#include "DestinationTestHelpers.h"

#include <chrono>

#include "BuildTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/ByteOrder.h"
#include "crypto/Signature.h"
#include "support/StreamingLink.h"
#include "tunnel/TunnelPool.h"

namespace desttest {

namespace {

// Compares XOR distances from the most significant byte; the first difference decides. With first
// bytes key 0x10, a 0x13 and b 0x30, the distances are 0x03 and 0x20, so a is closer. Equal
// distances give false, so the earlier candidate keeps its place.
bool Closer(const i2p::data::IdentHash& key, const i2p::data::IdentHash& a, const i2p::data::IdentHash& b) {
  for (size_t i = 0; i < 32; i++) {
    uint8_t da = a.data()[i] ^ key.data()[i], db = b.data()[i] ^ key.data()[i];
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace

// One pass keeps the best router not excluded; the result is null when none is left. In added
// order, the first such router ends the search.
std::shared_ptr<const i2p::data::RouterInfo> FloodfillNetDb::GetClosestFloodfill(
    const i2p::data::IdentHash& key, const std::unordered_set<i2p::data::IdentHash>& excluded) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::shared_ptr<const i2p::data::RouterInfo> best;
  for (const auto& r : m_Floodfills)
    if (!excluded.count(r->GetIdentHash()) && (!best || Closer(key, r->GetIdentHash(), best->GetIdentHash()))) {
      best = r;
      if (m_InAddedOrder) break;
    }
  return best;
}

std::shared_ptr<const i2p::data::RouterInfo> FloodfillNetDb::FindRouter(const i2p::data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  for (const auto& r : m_Floodfills)
    if (r->GetIdentHash() == ident) return r;
  return nullptr;
}

// Only notes the hash; no lookup starts, and tests read the list through Requested.
void FloodfillNetDb::RequestRouter(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Requested.push_back(ident);
}

void FloodfillNetDb::AddFloodfill(std::shared_ptr<const i2p::data::RouterInfo> r) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Floodfills.push_back(std::move(r));
}

std::vector<i2p::data::IdentHash> FloodfillNetDb::Requested() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Requested;
}

ScopedDestinationNetDb::ScopedDestinationNetDb() : m_NetDb(std::make_shared<FloodfillNetDb>()) {
  i2p::client::SetDestinationNetDb(m_NetDb);
}

// Resets to null, not to a previously installed database, so the lifetimes of two such objects
// should not overlap.
ScopedDestinationNetDb::~ScopedDestinationNetDb() { i2p::client::SetDestinationNetDb(nullptr); }

i2p::data::PrivateKeys DestinationKeys(uint16_t cryptoType) {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, cryptoType, true);
}

i2p::util::Mapping Params(const std::map<std::string, std::string>& options) {
  i2p::util::Mapping m;
  for (const auto& [k, v] : options) m.Insert(k, v);
  return m;
}

void InitDestinationTests() { tunneltest::InitTestRouterContext(); }

void Drain(boost::asio::io_context& io) {
  // A stopped io_context runs nothing until restarted, and poll itself stops it once work runs
  // out. Poll does not wait, so timers not yet due stay pending.
  io.restart();
  io.poll();
}

bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done, int deadlineMs) {
  return streamtest::RunServiceUntil(io, done, deadlineMs);
}

std::vector<std::shared_ptr<tunneltest::BuiltOutboundTunnel> > AddTunnels(i2p::client::LeaseSetDestination& dest,
                                                                         int numInbound, int numOutbound,
                                                                         int latencyMs) {
  auto pool = dest.GetClientTunnelPool();
  std::vector<std::shared_ptr<tunneltest::BuiltOutboundTunnel> > outbound;
  for (int i = 0; i < numInbound; i++) pool->TunnelCreated(tunneltest::Inbound(1, 0, latencyMs));
  for (int i = 0; i < numOutbound; i++) {
    outbound.push_back(tunneltest::Outbound(1, 0, latencyMs));
    pool->TunnelCreated(outbound.back());
  }
  return outbound;
}

// Key in bytes 0 to 31, type at 32, big-endian token at 33 to 36. The record starts at 37, or at
// 73 with a nonzero token.
Bytes DatabaseStorePayload(const i2p::data::IdentHash& key, uint8_t storeType, uint32_t token, const Bytes& record) {
  Bytes b(key.data(), key.data() + 32);
  b.push_back(storeType);
  b.resize(37);
  htobe32buf(b.data() + 33, token);
  // A 4-byte tunnel ID and a 32-byte gateway hash, both left zero.
  if (token) b.resize(b.size() + 36, 0);
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

}  // namespace desttest
