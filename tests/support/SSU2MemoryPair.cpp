/*
 * Plays the network and both servers' dispatch for two hosts on the calling thread. The
 * constructor makes keys and records and gives Alice a session built from Bob's parsed record;
 * Connect starts her handshake. What a side sends collects in its host's sent list, from which the
 * Take functions remove it. The Deliver functions hand a datagram to a session by connection ID
 * and state, then poll the host so that answers land in its list for the next take.
 */
#include "support/SSU2MemoryPair.h"

#include <openssl/rand.h>

#include <cstring>

#include <boost/asio/post.hpp>

#include "crypto/Noise.h"

namespace ssu2pair {

using namespace i2p::transport;

namespace {

Endpoint Ep(const char* host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// Empties the host's list, so a datagram is handed out once and the caller must deliver it or it
// is lost.
std::vector<Bytes> Take(ssu2session::TestHost& host) {
  std::vector<Bytes> out;
  for (auto& d : host.sent) out.push_back(std::move(d.bytes));
  host.sent.clear();
  return out;
}

}  // namespace

// The pointer leads into the session's Noise state and is valid only as long as that state exists.
const uint8_t* ProbeSession::ChainingKey() const { return m_NoiseState ? m_NoiseState->m_CK : nullptr; }

const uint8_t* ProbeSession::HandshakeHash() const { return m_NoiseState ? m_NoiseState->m_H : nullptr; }

void ProbeSession::SetChainingKey(const uint8_t* ck) {
  if (!m_NoiseState) m_NoiseState = std::make_unique<i2p::crypto::NoiseSymmetricState>();
  // Overwrites the chaining key alone, with 32 bytes read from ck; the hash of an existing state
  // stays.
  std::memcpy(m_NoiseState->m_CK, ck, 32);
}

// addresses outside the reserved ranges, which records may not publish
MemoryPair::MemoryPair(const PairOptions& o) : aliceEp(Ep("45.41.0.1", 20001)), bobEp(Ep("45.41.0.2", 20002)) {
  RAND_bytes(alice.introKey, sizeof(alice.introKey));
  RAND_bytes(bob.introKey, sizeof(bob.introKey));
  alice.version = o.aliceVersion;
  bob.version = o.bobVersion;
  alice.localV4 = ssu2session::MakeLocalAddress(aliceEp.address().to_string(), aliceEp.port(), o.aliceMtu);
  bob.localV4 = ssu2session::MakeLocalAddress(bobEp.address().to_string(), bobEp.port(), o.bobMtu);
  alice.portV4 = aliceEp.port();
  bob.portV4 = bobEp.port();
  ssu2session::SSU2RecordOptions a;
  a.staticKey = alice.staticKeys.GetPublicKey();
  a.introKey = alice.introKey;
  a.version = o.aliceVersion;
  a.extraProperties = o.aliceExtraProperties;
  alice.record = ssu2session::MakeSSU2Record(alice.keys, a);
  ssu2session::SSU2RecordOptions b;
  b.host = bobEp.address().to_string();
  b.port = bobEp.port();
  b.staticKey = bob.staticKeys.GetPublicKey();
  b.introKey = bob.introKey;
  b.version = o.bobVersion;
  b.mtu = o.bobPublishesMtu ? o.bobMtu : 0;
  bob.record = ssu2session::MakeSSU2Record(bob.keys, b);
  bobRecord = std::make_shared<i2p::data::RouterInfo>(bob.record.data(), bob.record.size());
  // Comes last because the session needs Alice's host filled in and the address read back from
  // Bob's signed record.
  session = std::make_shared<ProbeSession>(alice, bobRecord, bobRecord->GetSSU2V4Address());
}

void MemoryPair::Connect(uint64_t token) {
  // The token has to be filed before the posted Connect runs; 0 means that she holds none.
  if (token) alice.outgoingTokens[bobEp] = {token, 0xFFFFFFFF};
  boost::asio::post(alice.service, [s = session] { s->Connect(); });
  // Runs the posted Connect before returning, so what she sends first can be taken straight away.
  alice.Poll();
}

std::vector<Bytes> MemoryPair::TakeFromAlice() { return Take(alice); }
std::vector<Bytes> MemoryPair::TakeFromBob() { return Take(bob); }

size_t MemoryPair::Run() {
  size_t carried = 0;
  for (;;) {
    alice.Poll();
    bob.Poll();
    // Both lists are taken before anything is delivered, so answers wait for the next round. One
    // message and one reply take two rounds and a third, empty one, which returns 2.
    auto toBob = TakeFromAlice();
    auto toAlice = TakeFromBob();
    if (toBob.empty() && toAlice.empty()) return carried;
    m_Deferring = flushPerRound;
    for (auto& d : toBob) DeliverToBob(std::move(d));
    // m_Bob is checked after the deliveries, since one of them may just have set it.
    if (m_Deferring && m_Bob && !toBob.empty()) {
      m_Bob->FlushData();
      bob.Poll();
    }
    for (auto& d : toAlice) DeliverToAlice(std::move(d));
    if (m_Deferring && !toAlice.empty()) {
      session->FlushData();
      alice.Poll();
    }
    // Reset so that direct calls to the Deliver functions outside Run flush after each datagram
    // again.
    m_Deferring = false;
    carried += toBob.size() + toAlice.size();
  }
}

void MemoryPair::Exchange(int rounds) {
  for (int i = 0; i < rounds; i++) {
    // Unlike in Run, Bob's list is taken after his deliveries, so one round carries a request and
    // its reply.
    for (auto& d : TakeFromAlice()) DeliverToBob(std::move(d));
    for (auto& d : TakeFromBob()) DeliverToAlice(std::move(d));
  }
}

void MemoryPair::DeliverToBob(Bytes d) {
  if (d.size() < 40) return;  // the server drops what it cannot unmask
  const uint64_t connID = ReadDestConnID(d.data(), d.size(), bob.introKey);
  auto it = bob.sessions.find(connID);
  if (it != bob.sessions.end()) {
    auto s = std::static_pointer_cast<ProbeSession>(it->second);
    // The state decides how the datagram is read; in a state not listed it is dropped. A
    // SessionConfirmed that fails ends the session.
    switch (s->GetState()) {
      case eSSU2SessionStateSessionCreatedSent:
        if (!s->ProcessSessionConfirmed(d.data(), d.size())) s->Done();
        break;
      case eSSU2SessionStateEstablished:
      case eSSU2SessionStateClosing:
        s->ProcessData(d.data(), d.size(), aliceEp);
        break;
      default:
        break;
    }
    // While Run defers, the flush of m_Bob is left to it; other sessions are flushed here because
    // Run does not reach them.
    if (!m_Deferring || s != m_Bob) s->FlushData();
    bob.Poll();
    return;
  }
  // An unknown ID gets a new session, which needs its endpoint, payload size and version before it
  // reads the message.
  auto s = std::make_shared<ProbeSession>(bob);
  s->SetRemoteEndpoint(aliceEp);
  s->AdjustMaxPayloadSize();
  s->SetVersion(bob.version);
  bobSessions.push_back(s);
  s->ProcessFirstIncomingMessage(connID, d.data(), d.size());
  // The ID was not in the table before, so finding it now means this message filed the session.
  // Otherwise Bob() keeps its earlier value and the session stays in bobSessions only.
  if (bob.sessions.count(connID)) m_Bob = s;
  bob.Poll();
}

void MemoryPair::DeliverToAlice(Bytes d) {
  if (d.size() < 40) return;
  const uint64_t connID = ReadDestConnID(d.data(), d.size(), alice.introKey);
  if (alice.sessions.count(connID)) {
    // Once Alice's session is filed under its ID, data is accepted only from SessionConfirmedSent
    // onwards.
    const auto state = session->GetState();
    if (state == eSSU2SessionStateSessionConfirmedSent || state == eSSU2SessionStateEstablished ||
        state == eSSU2SessionStateClosing)
      session->ProcessData(d.data(), d.size(), bobEp);
  } else if (alice.pending.count(bobEp)) {
    // While her attempt is pending, the datagram is tried as SessionCreated only if a
    // SessionRequest is out; in another state, or if that fails, it is read as a Retry. Success
    // removes the pending entry, so later datagrams no longer take this branch.
    if (!(session->GetState() == eSSU2SessionStateSessionRequestSent &&
          session->ProcessSessionCreated(d.data(), d.size())))
      session->ProcessRetry(d.data(), d.size());
    else
      alice.pending.erase(bobEp);
  }
  if (!m_Deferring) session->FlushData();
  alice.Poll();
}

}  // namespace ssu2pair
