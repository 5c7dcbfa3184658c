/*
 * Builds signed router records with one SSU2 address and provides an in-memory host that sessions
 * run against without a socket. Both record builders sort the address options, encode the body and
 * sign it; MakePeer then parses the bytes into a RouterInfo, while MakeSSU2Record returns them
 * raw. TestHost queues outgoing datagrams in sent and files sessions, tokens and routers in plain
 * maps. These have no lock, so the thread that drives service should also be the one that reads
 * them.
 */
#include "support/SSU2SessionTestHelpers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Timestamp.h"
#include "crypto/Signature.h"
#include "data/Identity.h"
#include "support/RecordBytes.h"

namespace ssu2session {

using i2p::data::RouterInfo;

// An empty host leaves the address unpublished; a malformed one makes make_address throw.
std::shared_ptr<RouterInfo::Address> MakeLocalAddress(const std::string& host, int port, int mtu, uint8_t caps) {
  auto a = std::make_shared<RouterInfo::Address>();
  a->transportStyle = RouterInfo::eTransportSSU2;
  if (!host.empty()) a->host = boost::asio::ip::make_address(host);
  a->port = port;
  a->caps = caps;
  a->published = !host.empty();
  a->ssu = std::make_unique<RouterInfo::SSUExt>();
  a->ssu->mtu = mtu;
  return a;
}

i2p::data::PrivateKeys NewRouterKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                  i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
}

// Returns null when the signed bytes parse to a record marked unreachable. With keys null the
// generated private keys are gone on return, so pass keys when the test must also act as this
// router.
std::shared_ptr<const RouterInfo> MakePeer(const PeerOptions& o, const i2p::data::PrivateKeys* keys) {
  ritest::AddressSpec address;
  address.style = "SSU2";
  if (o.host.empty()) {
    address.cost = 14;
    address.options = {{"caps", std::string(o.v6 ? "6" : "4") + o.caps},
                       {"i", ritest::B64(Bytes(32, 0x33))},
                       {"s", ritest::StaticKey(3)},
                       {"v", "2"}};
  } else {
    address.cost = 8;
    address.options = ritest::SSU2Published(o.host, o.port, 3);
    for (auto& item : address.options)
      if (item.first == "caps") item.second = o.caps;
  }
  if (o.mtu) address.options.push_back({"mtu", std::to_string(o.mtu)});
  // Empty caps drop the option altogether. Only an address with a host can get here with them, as
  // the other branch puts a family digit in front.
  address.options.erase(std::remove_if(address.options.begin(), address.options.end(),
                                       [](const auto& item) { return item.first == "caps" && item.second.empty(); }),
                        address.options.end());
  // Pairs sort by key, so an mtu appended after v moves between i and s.
  std::sort(address.options.begin(), address.options.end());
  ritest::RecordSpec spec;
  spec.addresses.push_back(address);
  spec.properties = ritest::DefaultProperties(o.routerCaps, o.version);
  auto fresh = keys ? nullptr : std::make_unique<i2p::data::PrivateKeys>(NewRouterKeys());
  auto bytes = ritest::SignRecord(keys ? *keys : *fresh, ritest::EncodeBody(spec));
  auto ri = std::make_shared<RouterInfo>(bytes.data(), bytes.size());
  return ri->IsUnreachable() ? nullptr : ri;
}

Bytes MakeSSU2Record(const i2p::data::PrivateKeys& keys, const SSU2RecordOptions& o) {
  ritest::AddressSpec address;
  address.style = "SSU2";
  if (o.introKey) address.options.push_back({"i", ritest::B64(Bytes(o.introKey, o.introKey + 32))});
  if (o.staticKey) address.options.push_back({"s", ritest::B64(Bytes(o.staticKey, o.staticKey + 32))});
  address.options.push_back({"v", "2"});
  if (o.host.empty()) {
    address.cost = 14;
    address.options.push_back({"caps", o.v6 ? "6" : "4"});
  } else {
    address.cost = 8;
    address.options.push_back({"caps", "BC"});
    address.options.push_back({"host", o.host});
    address.options.push_back({"port", std::to_string(o.port)});
  }
  if (o.mtu > 0 && o.mtu < 1500) address.options.push_back({"mtu", std::to_string(o.mtu)});
  if (o.version > 2) address.options.push_back({"pq", std::to_string(o.version)});
  std::sort(address.options.begin(), address.options.end());
  ritest::RecordSpec spec;
  spec.published = o.published;
  spec.addresses.push_back(address);
  spec.properties = ritest::DefaultProperties(o.routerCaps, o.routerVersion, o.netId);
  // Each round adds 60 random bytes, 80 characters in base64, under x000, x001 and so on. No seed
  // governs them, so the content differs from run to run.
  for (int i = 0; i < o.extraProperties; i++) {
    Bytes noise(60);
    RAND_bytes(noise.data(), static_cast<int>(noise.size()));
    char name[8];
    std::snprintf(name, sizeof(name), "x%03d", i);
    spec.properties.push_back({name, ritest::B64(noise)});
  }
  std::sort(spec.properties.begin(), spec.properties.end());
  return ritest::SignRecord(keys, ritest::EncodeBody(spec));
}

// The seed fixes rng, from which incoming tokens are drawn. The router and static keys are random
// in each run, and introKey is the same for every host.
TestHost::TestHost(uint32_t seed) : rng(seed), keys(NewRouterKeys()) {
  std::memset(introKey, 0x5C, sizeof(introKey));
  staticKeys.GenerateKeys();
}

size_t TestHost::Poll() {
  // An io_context that ran out of work stays stopped until restart, and poll would then run
  // nothing newly posted.
  service.restart();
  return service.poll();
}

bool TestHost::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    // One last look, so that a condition met just before the deadline still counts.
    if (now >= end) return pred();
    service.restart();
    // Waits for one handler or 50 ms at most, so pred is retried even when nothing runs. With 120
    // ms left the limit is 50 ms, with 20 ms left it is 20.
    service.run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  return true;
}

std::shared_ptr<RouterInfo::Buffer> TestHost::CopyRouterInfoBuffer() const {
  auto bytes = record.empty() ? ritest::SignRecord(keys, ritest::EncodeBody(ritest::RecordSpec{})) : record;
  return std::make_shared<RouterInfo::Buffer>(bytes.data(), bytes.size());
}

std::shared_ptr<i2p::crypto::X25519Keys> TestHost::GetNextX25519KeysPair() {
  if (!ephemerals.empty()) {
    auto fixed = ephemerals.front();
    ephemerals.erase(ephemerals.begin());
    return fixed;
  }
  auto pair = std::make_shared<i2p::crypto::X25519Keys>();
  pair->GenerateKeys();
  return pair;
}

void TestHost::Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
                    const Endpoint& to) {
  Send(header, headerLen, nullptr, 0, payload, payloadLen, to);
}

void TestHost::Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                    const uint8_t* payload, size_t payloadLen, const Endpoint& to) {
  Datagram d;
  d.bytes.reserve(headerLen + headerXLen + payloadLen);  // one allocation per datagram
  d.bytes.assign(header, header + headerLen);
  // The shorter overload passes a null headerX with length 0, which this check leaves untouched.
  if (headerXLen) d.bytes.insert(d.bytes.end(), headerX, headerX + headerXLen);
  d.bytes.insert(d.bytes.end(), payload, payload + payloadLen);
  d.to = to;
  sent.push_back(std::move(d));
  sentAt[to] = i2p::util::GetSecondsSinceEpoch();
}

bool TestHost::AddSession(std::shared_ptr<SSU2Session> session) {
  // emplace keeps the first session of a connection ID: a duplicate returns false and does not
  // reach the router index either.
  if (!session || !sessions.emplace(session->GetConnID(), session).second) return false;
  if (session->GetState() != i2p::transport::eSSU2SessionStatePeerTest) AddSessionByRouterHash(session);
  return true;
}

void TestHost::AddSessionByRouterHash(std::shared_ptr<SSU2Session> session) {
  if (auto ident = session ? session->GetRemoteIdentity() : nullptr) sessionsByRouter[ident->GetIdentHash()] = session;
}

// The router index keeps its weak entry, so FindSession returns null only once the last owner has
// let the session go.
void TestHost::RemoveSession(uint64_t connID) { sessions.erase(connID); }

std::shared_ptr<TestHost::SSU2Session> TestHost::FindSession(const i2p::data::IdentHash& ident) {
  auto it = sessionsByRouter.find(ident);
  return it != sessionsByRouter.end() ? it->second.lock() : nullptr;
}

bool TestHost::AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) {
  return session && pending.emplace(session->GetRemoteEndpoint(), session).second;
}

// The table holds the session weakly, but an expired entry still occupies its tag until
// RemoveRelay.
bool TestHost::AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) {
  return relays.emplace(tag, session).second;
}

uint64_t TestHost::FindOutgoingToken(const Endpoint& ep) {
  auto it = outgoingTokens.find(ep);
  return it != outgoingTokens.end() ? it->second.first : 0;
}

void TestHost::UpdateOutgoingToken(const Endpoint& ep, uint64_t token, uint32_t exp) {
  outgoingTokens[ep] = {token, exp};
}

// Gives the same token on every call until NewIncomingToken replaces it, and does not extend its
// expiry. Zero marks a missing entry, so the lowest bit is set to keep tokens nonzero: a draw of
// 16 becomes 17.
uint64_t TestHost::GetIncomingToken(const Endpoint& ep) {
  auto& entry = incomingTokens[ep];
  if (!entry.first) entry = {rng() | 1u, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 9)};
  return entry.first;
}

std::pair<uint64_t, uint32_t> TestHost::NewIncomingToken(const Endpoint& ep) {
  auto& entry = incomingTokens[ep];
  entry = {rng() | 1u, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 3120)};
  return entry;
}

std::shared_ptr<const RouterInfo> TestHost::AddRouterInfo(const uint8_t* buf, size_t len) {
  auto ri = std::make_shared<RouterInfo>(buf, len);
  // As the network database: a record that does not verify leaves the one
  // held for its router, and that one comes back; without one, the record
  // itself when the host hands back what it does not store.
  if (ri->IsUnreachable()) {
    // A record may fail before its identity is read, and then there is no hash to look up.
    auto held = ri->GetRouterIdentity() ? FindRouter(ri->GetIdentHash()) : nullptr;
    // Groups as (held || !returnsUnstored) ? held : ri, so the result is null when nothing is held
    // and the flag is off.
    return held || !returnsUnstored ? held : ri;
  }
  // Replaces whatever is held for the router, without comparing publication times.
  routers[ri->GetIdentHash()] = ri;
  return ri;
}

std::shared_ptr<const RouterInfo> TestHost::FindRouter(const i2p::data::IdentHash& ident) {
  auto it = routers.find(ident);
  return it != routers.end() ? it->second : nullptr;
}

// Matches whole addresses listed in reserved, not prefixes.
bool TestHost::IsInReservedRange(const boost::asio::ip::address& address) const {
  return std::find(reserved.begin(), reserved.end(), address) != reserved.end();
}

void TestHost::PeerConnected(std::shared_ptr<SSU2Session>) {
  connected++;
  events.push_back("connected");
}

void TestHost::PeerDisconnected(std::shared_ptr<SSU2Session>) {
  disconnected++;
  events.push_back("disconnected");
}

}  // namespace ssu2session
