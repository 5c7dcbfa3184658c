/*
 * Replaces the process-wide transport and tunnel entry points with lambdas that record messages
 * instead of sending them, and builds or parses the payloads that tests compare. Constructing a
 * WireDoubles installs the lambdas and destroying it puts empty entries back, so it must exist
 * before the code under test sends anything. Direct sends land in its own list, while sends
 * through a tunnel land in the list of the FakeOutbound held by the pool. Each list has its own
 * mutex and is drained by its own Taken. The free functions work on raw bytes at fixed offsets and
 * share no state.
 */
#include "WireDoubles.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "base/Timestamp.h"

namespace wiretest {

void FakeOutbound::SendTunnelDataMsgTo(const IdentHash& gateway, uint32_t tunnelID,
                                       std::shared_ptr<i2p::I2NPMessage> msg) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Sent.push_back({gateway, tunnelID, std::move(msg)});
}

// One call counts as one batch, even for an empty list, and its blocks are recorded in order as
// separate entries.
void FakeOutbound::SendTunnelDataMsgs(const std::vector<i2p::data::NetDbTunnelMessageBlock>& msgs) {
  std::lock_guard<std::mutex> l(m_Mutex);
  batches++;
  for (const auto& b : msgs) m_Sent.push_back({b.hash, b.tunnelID, b.data});
}

std::vector<Sent> FakeOutbound::Taken() {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<Sent> out;
  // Swapping under the lock hands over the messages and empties the list in one step, so a message
  // sent meanwhile shows up in exactly one call's result.
  out.swap(m_Sent);
  return out;
}

WireDoubles::WireDoubles() {
  i2p::data::NetDbTransportsEntries transports;
  // The lambdas hold this and read the flag at call time, so a test can flip up or successRate
  // midway and the next query sees it.
  transports.IsOnline = [this] { return up.load(); };
  transports.IsRunning = [this] { return up.load(); };
  transports.IsConnected = [this](const IdentHash& ident) {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Connected.count(ident) > 0;
  };
  transports.GetNumPeers = [] { return size_t(100); };
  transports.SendMessage = [this](const IdentHash& ident, std::shared_ptr<i2p::I2NPMessage> msg) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Sent.push_back({ident, 0, std::move(msg)});
  };
  i2p::data::SetNetDbTransportsEntries(std::move(transports));
  i2p::data::NetDbTunnelsEntries tunnels;
  tunnels.GetPreciseTunnelCreationSuccessRate = [this] { return successRate.load(); };
  tunnels.GetExploratoryPool = [this]() -> std::shared_ptr<i2p::data::NetDbTunnelPool> {
    return pool;
  };
  i2p::data::SetNetDbTunnelsEntries(std::move(tunnels));
}

WireDoubles::~WireDoubles() {
  // Without this reset the global entries would keep lambdas pointing at a destroyed object.
  i2p::data::SetNetDbTransportsEntries(i2p::data::NetDbTransportsEntries());
  i2p::data::SetNetDbTunnelsEntries(i2p::data::NetDbTunnelsEntries());
}

void WireDoubles::AddPool(const IdentHash& gateway, uint32_t tunnelID, bool outbound,
                          bool inbound) {
  // A second call replaces the pool, so messages recorded by the earlier outbound tunnel are no
  // longer reachable through it. A false flag leaves that tunnel null, which the pool returns as
  // it is.
  pool = std::make_shared<FakePool>();
  if (outbound) pool->outbound = std::make_shared<FakeOutbound>();
  if (inbound) pool->inbound = std::make_shared<FakeInbound>(gateway, tunnelID);
}

void WireDoubles::Connect(const IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Connected.insert(ident);
}

std::vector<Sent> WireDoubles::Taken() {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<Sent> out;
  out.swap(m_Sent);
  return out;
}

IdentHash Hash(uint8_t b) {
  IdentHash h;
  h.Fill(b);
  return h;
}

IdentHash DailyKey(const IdentHash& hash, bool nextDay) {
  std::time_t t = static_cast<std::time_t>(i2p::util::GetSecondsSinceEpoch());
  if (nextDay) t += 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof(date), "%Y%m%d", &tm);
  // 32 hash bytes plus the 8 date digits; the terminating zero that strftime writes is not hashed.
  uint8_t buf[40];
  std::memcpy(buf, hash, 32);
  std::memcpy(buf + 32, date, 8);
  IdentHash key;
  SHA256(buf, sizeof(buf), key);
  return key;
}

std::vector<IdentHash> ClosestTo(const IdentHash& key, std::vector<IdentHash> candidates,
                                 size_t n) {
  auto distance = [&key](const IdentHash& h) {
    // Vectors of bytes compare lexicographically and unsigned, so the first differing byte
    // decides: 01 ff is closer than 02 00.
    Bytes d(32);
    for (int i = 0; i < 32; i++) d[i] = key[i] ^ h[i];
    return d;
  };
  std::sort(candidates.begin(), candidates.end(),
            [&](const IdentHash& a, const IdentHash& b) { return distance(a) < distance(b); });
  if (candidates.size() > n) candidates.resize(n);
  return candidates;
}

Bytes StorePayload(const IdentHash& key, uint8_t type, uint32_t token, uint32_t tunnelID,
                   const IdentHash& gateway, const Bytes& data) {
  Bytes p(key.data(), key.data() + 32);
  p.push_back(type);
  // The key takes bytes 0 to 31, the type byte 32 and the token 33 to 36. With a token, the tunnel
  // ID follows at 37 and the gateway at 41 to 72, so the data starts at 73 instead of 37.
  p.resize(37);
  htobe32buf(p.data() + 33, token);
  if (token) {
    p.resize(73);
    htobe32buf(p.data() + 37, tunnelID);
    std::memcpy(p.data() + 41, gateway, 32);
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes RouterData(const Bytes& record) {
  i2p::data::GzipDeflator deflator;
  // The extra 128 bytes leave room for gzip framing when a short or random record does not shrink.
  Bytes gz(record.size() + 128);
  size_t n = deflator.Deflate(record.data(), record.size(), gz.data(), gz.size());
  gz.resize(n);
  Bytes out(2);
  htobe16buf(out.data(), static_cast<uint16_t>(n));
  out.insert(out.end(), gz.begin(), gz.end());
  return out;
}

std::shared_ptr<i2p::I2NPMessage> Message(uint8_t type, const Bytes& payload) {
  return i2p::CreateI2NPMessage(static_cast<i2p::I2NPMessageType>(type), payload.data(),
                                payload.size());
}

Bytes PayloadOf(const i2p::I2NPMessage& msg) {
  return Bytes(msg.GetPayload(), msg.GetPayload() + msg.GetPayloadLength());
}

std::shared_ptr<i2p::I2NPMessage> Unwrap(const i2p::I2NPMessage& gatewayMsg, uint32_t& tunnelID) {
  if (gatewayMsg.GetTypeID() != i2p::eI2NPTunnelGateway || gatewayMsg.GetPayloadLength() < 6)
    return nullptr;
  const uint8_t* p = gatewayMsg.GetPayload();
  tunnelID = bufbe32toh(p);
  size_t len = bufbe16toh(p + 4);
  // The inner length must fit behind the 6 header bytes: a payload of 20 allows at most 14.
  // tunnelID has already been written by then, so a null result can still change it.
  if (len + 6 > gatewayMsg.GetPayloadLength()) return nullptr;
  return i2p::CreateI2NPMessage(p + 6, len);
}

std::vector<IdentHash> SearchReplyHashes(const i2p::I2NPMessage& msg, IdentHash* key,
                                         IdentHash* from) {
  std::vector<IdentHash> hashes;
  const uint8_t* p = msg.GetPayload();
  size_t len = msg.GetPayloadLength();
  if (msg.GetTypeID() != i2p::eI2NPDatabaseSearchReply || len < 33) return hashes;
  size_t n = p[32];
  // Key, count byte, n hashes and the sender's hash must all fit; three hashes need 33 + 96 + 32 =
  // 161 bytes. A rejected message leaves key and from untouched, whereas a valid reply with no
  // hashes also returns an empty list but fills them.
  if (33 + 32 * n + 32 > len) return hashes;
  if (key) *key = IdentHash(p);
  for (size_t i = 0; i < n; i++) hashes.push_back(IdentHash(p + 33 + 32 * i));
  if (from) *from = IdentHash(p + 33 + 32 * n);
  return hashes;
}

}  // namespace wiretest
