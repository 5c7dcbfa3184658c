/*
 * Runs several routers in one process: Net takes the datagrams each RelayHost has queued, finds
 * the host at the destination endpoint and hands them to the session that the connection ID, or
 * else the sender's endpoint, selects. Sessions come from Link, with keys and IDs already
 * mirrored, or are made on arrival when nothing matches. The hosts answer the sessions' relay and
 * peer-test lookups from plain maps. Nothing moves by itself: work posted on a host's service and
 * datagrams in its queue wait until Run or RunUntil is called.
 */
#include "SSU2RelayNet.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2Header.h"

namespace ssu2relay {

using namespace i2p::transport;
using i2p::data::RouterInfo;

Endpoint Ep(const std::string& host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// ---------------------------------------------------------------- sessions

void LinkedSession::SetKeys(const uint8_t* send, const uint8_t* receive) {
  // Both arguments must point to 64 readable bytes.
  std::memcpy(m_KeyDataSend, send, 64);
  std::memcpy(m_KeyDataReceive, receive, 64);
}

uint32_t LinkedSession::SendData(const uint8_t* buf, size_t len, uint8_t flags) {
  // Recorded before the real send, with one entry in each vector per call, so payloads[i] and
  // flagsSent[i] describe the same packet.
  payloads.emplace_back(buf, buf + len);
  flagsSent.push_back(flags);
  return SSU2Session::SendData(buf, len, flags);
}

std::vector<Bytes> LinkedSession::SentBlocks(uint8_t type) const {
  std::vector<Bytes> out;
  for (const auto& p : payloads)
    for (auto& b : Blocks(p.data(), p.size()))
      if (b.first == type) out.push_back(b.second);
  return out;
}

std::vector<std::pair<uint8_t, Bytes> > Blocks(const uint8_t* payload, size_t len) {
  std::vector<std::pair<uint8_t, Bytes> > out;
  size_t offset = 0;
  // A block is a type byte, a big-endian 16-bit size and the body. The bytes 0A 00 02 11 22 give
  // type 10 with a two-byte body and move offset on by 5.
  while (offset + 3 <= len) {
    const size_t size = bufbe16toh(payload + offset + 1);
    // A size that runs past the end stops the walk; the blocks read before it are still returned.
    if (offset + 3 + size > len) break;
    out.emplace_back(payload[offset], Bytes(payload + offset + 3, payload + offset + 3 + size));
    offset += 3 + size;
  }
  return out;
}

uint8_t LongHeaderType(const Bytes& datagram, const uint8_t* introKey) {
  return UnmaskedHeader(datagram.data(), datagram.size(), introKey, introKey).GetType();
}

Bytes OpenSealed(RelayHost& receiver, const Bytes& d) {
  // 32 bytes of header and a 16-byte Poly1305 tag are the least there can be; anything shorter
  // would make the size() - 48 below wrap around.
  if (d.size() < 48) return {};
  const uint8_t* key = receiver.introKey;
  SSU2Header header = UnmaskedHeader(d.data(), d.size(), key, key);
  // The associated data is the whole 32-byte header in the clear: the first 16 bytes come from the
  // unmasked header, the second 16 are decrypted here with ChaCha20. The tag is checked against
  // all 32, so both halves must be restored before the AEAD call.
  uint8_t ad[32];
  std::memcpy(ad, header.buf, 16);
  receiver.ChaCha20(d.data() + 16, 16, key, SSU2_ZERO_NONCE, ad + 16);
  uint8_t nonce[12];
  CreateNonce(header.GetPacketNum(), nonce);
  Bytes payload(d.size() - 48);
  if (!receiver.AEADChaCha20Poly1305Decrypt(d.data() + 32, payload.size(), ad, sizeof(ad), key, nonce,
                                            payload.data(), payload.size()))
    return {};
  return payload;
}

int PeerTestMsgNum(RelayHost& receiver, const Bytes& d) {
  const Bytes payload = OpenSealed(receiver, d);
  for (const auto& [type, body] : Blocks(payload.data(), payload.size()))
    if (type == 10 && !body.empty()) return body[0];
  return 0;
}

// ---------------------------------------------------------------- hosts

RelayHost::RelayHost(uint32_t seed, const std::string& host, uint16_t port, const std::string& routerVersion)
    : TestHost(seed), endpoint(Ep(host, port)) {
  // The key has to be drawn before the record is built below, since the record publishes it.
  RAND_bytes(introKey, sizeof(introKey));
  localV4 = ssu2session::MakeLocalAddress(host, port, 0,
                                          RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer | RouterInfo::eV4);
  portV4 = port;
  ssu2session::SSU2RecordOptions o;
  o.host = host;
  o.port = port;
  o.staticKey = staticKeys.GetPublicKey();
  o.introKey = introKey;
  o.routerVersion = routerVersion;
  record = ssu2session::MakeSSU2Record(keys, o);
  m_Record = std::make_shared<RouterInfo>(record.data(), record.size());
  // the identity's own record is at hand, as in the network database
  routers[m_Record->GetIdentHash()] = m_Record;
}

void RelayHost::Know(const RelayHost& other) { routers[other.Hash()] = other.Record(); }

void RelayHost::PeerConnected(std::shared_ptr<SSU2Session> session) {
  TestHost::PeerConnected(session);
  AddSessionByRouterHash(session);
}

std::shared_ptr<SSU2Session> RelayHost::FindRelaySession(uint32_t tag) {
  auto it = relays.find(tag);
  if (it == relays.end()) return nullptr;
  // The table holds weak pointers: a session that is gone or not yet established gives null, and
  // its entry stays in the table.
  auto s = it->second.lock();
  return s && s->IsEstablished() ? s : nullptr;
}

namespace {

// A lookup consumes the entry: a second call with the same nonce gives null. The entry is erased
// even when its session has already gone.
template <typename Table>
std::shared_ptr<SSU2Session> Take(Table& table, uint32_t nonce) {
  auto it = table.find(nonce);
  if (it == table.end()) return nullptr;
  auto s = it->second.lock();
  table.erase(it);
  return s;
}

}  // namespace

bool RelayHost::AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t) {
  // emplace keeps an existing entry, so a repeated nonce returns false and the first session
  // stays. The time is ignored, so entries here do not expire.
  return peerTests.emplace(nonce, session).second;
}

std::shared_ptr<SSU2Session> RelayHost::GetPeerTest(uint32_t nonce) { return Take(peerTests, nonce); }

bool RelayHost::AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t) {
  return requestedPeerTests.emplace(nonce, session).second;
}

std::shared_ptr<SSU2Session> RelayHost::GetRequestedPeerTest(uint32_t nonce) {
  return Take(requestedPeerTests, nonce);
}

std::shared_ptr<SSU2Session> RelayHost::GetRandomPeerTestSession(uint8_t transports,
                                                                 const i2p::data::IdentHash& excluded) {
  // Not random: the first fitting session in the table's order is taken, so the choice depends on
  // how the table is filled.
  for (auto& it : sessions) {
    auto& s = it.second;
    auto ident = s->GetRemoteIdentity();
    if (s->IsEstablished() && (s->GetRemotePeerTestTransports() & transports) && s->GetRemoteVersion() >= 962 &&
        ident && ident->GetIdentHash() != excluded)
      return s;
  }
  return nullptr;
}

bool RelayHost::IsConnectedRecently(const Endpoint& ep, bool longWindow) const {
  auto it = connectedRecently.find(ep);
  if (it == connectedRecently.end()) return false;
  // The limit is inclusive: with the short window, an endpoint noted at second 1000 still counts
  // at 1030 and no longer at 1031.
  return it->second + (longWindow ? 160 : 30) >= i2p::util::GetSecondsSinceEpoch();
}

// As the server has it: the tables of the host, and what it sent.
bool RelayHost::IsInTouchWith(const Endpoint& ep) const {
  if (IsConnectedRecently(ep, true) || pending.count(ep)) return true;
  auto at = sentAt.find(ep);
  if (at != sentAt.end() && at->second + 160 >= i2p::util::GetSecondsSinceEpoch()) return true;
  for (const auto& it : sessions) {
    // Peer-test and terminated sessions do not count as contact with the endpoint.
    const auto state = it.second->GetState();
    if (state != i2p::transport::eSSU2SessionStatePeerTest && state != i2p::transport::eSSU2SessionStateTerminated &&
        it.second->GetRemoteEndpoint() == ep)
      return true;
  }
  return false;
}

void RelayHost::RequestRemoveSession(uint64_t connID) {
  // Posted instead of done at once, so the session stays in the table until the service next runs
  // and the caller can finish with it.
  boost::asio::post(service, [this, connID] { RemoveSession(connID); });
}

std::shared_ptr<const RouterInfo> RelayHost::FindRouterToForward(const i2p::data::IdentHash& ident) {
  auto r = FindRouter(ident);
  // A record marked unreachable, or one without its buffer, is treated like an unknown router.
  return r && !r->IsUnreachable() && r->GetSharedBuffer() ? r : nullptr;
}

void RelayHost::SetRouterStatus(bool v4, int status) {
  // as the router context: a status ends the family's test
  (v4 ? testingV4 : testingV6) = false;
  (v4 ? statusV4 : statusV6) = status;
  // Only IPv4 has a history; a status set twice is listed twice.
  if (v4) statusChangesV4.push_back(status);
}

void RelayHost::SetTesting(bool v4, bool testing) {
  (v4 ? testingV4 : testingV6) = testing;
  // Starting a test clears the family's old error; ending one leaves the error to be read.
  if (testing) (v4 ? errorV4 : errorV6) = 0;
}

// ---------------------------------------------------------------- the network

RelayHost& Net::Add(uint32_t seed, const std::string& host, uint16_t port, const std::string& routerVersion) {
  // Hosts are held by pointer, so references returned earlier stay valid as more are added.
  m_Hosts.push_back(std::make_unique<RelayHost>(seed, host, port, routerVersion));
  return *m_Hosts.back();
}

RelayHost* Net::HostAt(const Endpoint& ep) {
  for (auto& h : m_Hosts)
    if (h->endpoint == ep) return h.get();
  return nullptr;
}

std::pair<std::shared_ptr<LinkedSession>, std::shared_ptr<LinkedSession> > Net::Link(RelayHost& a, RelayHost& b) {
  a.Know(b);
  b.Know(a);
  auto ab = std::make_shared<LinkedSession>(a, b.Record(), b.Record()->GetSSU2V4Address());
  auto ba = std::make_shared<LinkedSession>(b, a.Record(), a.Record()->GetSSU2V4Address());
  uint8_t k1[64], k2[64];
  RAND_bytes(k1, sizeof(k1));
  RAND_bytes(k2, sizeof(k2));
  // Keys are crossed: what one side sends with is what the other receives with.
  ab->SetKeys(k1, k2);
  ba->SetKeys(k2, k1);
  // IDs are mirrored too. Deliver looks a session up by the destination ID in the datagram, so
  // this must be the receiver's own source ID, and it is set before the sessions are added to
  // their hosts.
  ba->SetSourceConnID(ab->GetDestConnID());
  ba->SetDestConnID(ab->GetSourceConnID());
  ab->Established();
  ba->Established();
  a.AddSession(ab);
  b.AddSession(ba);
  return {ab, ba};
}

void Net::Deliver(RelayHost& to, Bytes d, const Endpoint& from) {
  if (d.size() < 40) return;  // the server drops what it cannot unmask
  const uint64_t connID = ReadDestConnID(d.data(), d.size(), to.introKey);
  auto it = to.sessions.find(connID);
  if (it != to.sessions.end()) {
    // A copy of the pointer, so the session outlives its table entry if a handler removes it.
    auto s = it->second;
    switch (s->GetState()) {
      case eSSU2SessionStateSessionCreatedSent:
        if (!s->ProcessSessionConfirmed(d.data(), d.size())) s->Done();
        break;
      case eSSU2SessionStateSessionConfirmedSent:
      case eSSU2SessionStateEstablished:
      case eSSU2SessionStateClosing:
        s->ProcessData(d.data(), d.size(), from);
        break;
      case eSSU2SessionStateIntroduced:
        // An introduced session without an address yet adopts the sender's. Otherwise only the IP
        // address is compared, so a hole punch from another port of the same address is accepted,
        // while one from a different address ends the session.
        if (s->GetRemoteEndpoint().address().is_unspecified()) s->SetRemoteEndpoint(from);
        if (s->GetRemoteEndpoint().address() == from.address())
          s->ProcessHolePunch(d.data(), d.size());
        else
          s->Done();
        break;
      case eSSU2SessionStateHolePunch:
        s->ProcessFirstIncomingMessage(connID, d.data(), d.size());
        break;
      case eSSU2SessionStatePeerTest:
        s->SetRemoteEndpoint(from);
        s->ProcessPeerTest(d.data(), d.size());
        break;
      default:
        break;
    }
    if (s->GetState() != eSSU2SessionStateTerminated) s->FlushData();
    to.Poll();
    return;
  }
  auto p = to.pending.find(from);
  // No session has this ID, but an attempt of ours may be waiting on this endpoint. A datagram
  // that does not fit as its answer falls through and is treated as a new incoming session.
  if (p != to.pending.end() && p->second->IsAnswerToHandshake(d.data(), d.size())) {
    auto s = p->second;
    // SessionCreated is tried only in the state that expects it; in other states, or if it is
    // refused, the datagram is tried as a Retry and the attempt stays pending.
    if (s->GetState() == eSSU2SessionStateSessionRequestSent && s->ProcessSessionCreated(d.data(), d.size()))
      to.pending.erase(from);
    else
      s->ProcessRetry(d.data(), d.size());
    to.Poll();
    return;
  }
  auto s = std::make_shared<SSU2Session>(to);
  s->SetRemoteEndpoint(from);
  s->AdjustMaxPayloadSize();
  s->SetVersion(to.version);
  // Keeps the session alive after this call, whatever the first message leads to.
  to.incoming.push_back(s);
  s->ProcessFirstIncomingMessage(connID, d.data(), d.size());
  to.Poll();
}

size_t Net::Run(int rounds) {
  size_t count = 0;
  for (int i = 0; i < rounds; i++) {
    // All queues are emptied before anything is delivered, so replies caused by this round travel
    // in the next one. Polling first lets posted work add its datagrams.
    std::vector<std::pair<RelayHost*, ssu2session::TestHost::Datagram> > batch;
    for (auto& h : m_Hosts) {
      h->Poll();
      for (auto& d : h->sent) batch.emplace_back(h.get(), std::move(d));
      h->sent.clear();
    }
    if (batch.empty()) break;
    for (auto& [from, d] : batch) {
      if (filter && !filter(*from, d)) continue;
      // Datagrams for an endpoint without a host are listed here but not counted; those the filter
      // drops are neither.
      carried.emplace_back(from->endpoint, d);
      if (auto to = HostAt(d.to)) {
        Deliver(*to, d.bytes, from->endpoint);
        count++;
      }
    }
  }
  return count;
}

bool Net::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    Run();
    // Tested after each Run and before the clock, so even a zero deadline carries the waiting
    // datagrams and asks once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    for (auto& h : m_Hosts) {
      // A service that ran out of work stays stopped until restarted. Each host may wait up to 5
      // ms in turn, so three hosts can overrun the deadline by about 15 ms.
      h->service.restart();
      h->service.run_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace ssu2relay
