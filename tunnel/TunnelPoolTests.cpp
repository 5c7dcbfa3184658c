// A pool's end-to-end tests: every management pass sends a small message out
// through each outbound tunnel and back in through an inbound one, paired at
// random; an answer before the next pass proves both and measures them, a
// test left unanswered marks both test failed, and a second one fails them.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "garlic/Garlic.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPBuilders.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace tunnel {

namespace {

// A second unanswered test fails the tunnel and takes it out of the list,
// unless it is the last of its direction: that one stays, and true asks for
// its replacement.
template <class TTunnels>
bool FailTestedTunnel(std::mutex& mutex, TTunnels& tunnels, const typename TTunnels::value_type& tunnel) {
  // Both directions share this code: the first miss leaves the tunnel in its list marked
  // TestFailed, and a miss while already in that state removes it.
  TunnelState state = tunnel->GetState();
  if (state == eTunnelStateTestFailed) {
    tunnel->SetState(eTunnelStateFailed);
    std::lock_guard<std::mutex> l(mutex);
    // With two tunnels left the erase goes ahead. With one, size() is 1, so the state goes back
    // from Failed to TestFailed and the caller builds a replacement. The caller does so after this
    // lock is released.
    if (tunnels.size() < 2) {
      tunnel->SetState(eTunnelStateTestFailed);
      return true;
    }
    tunnels.erase(tunnel);
    return false;
  }
  // An expiring tunnel keeps its state, because overwriting it would lose the mark. AddSample has
  // the same guard.
  if (state != eTunnelStateExpiring) tunnel->SetState(eTunnelStateTestFailed);
  return false;
}

// Copies the shared pointers under the lock, so that the caller can shuffle and send without
// holding it. A tunnel erased from the list meanwhile stays alive through its copy.
template <class TTunnels>
std::vector<typename TTunnels::value_type> EstablishedOf(std::mutex& mutex, const TTunnels& tunnels) {
  std::vector<typename TTunnels::value_type> established;
  std::lock_guard<std::mutex> l(mutex);
  for (const auto& it : tunnels)
    if (it->IsEstablished()) established.push_back(it);
  return established;
}

void AddSample(Tunnel& tunnel, int delta, int totalHops) {
  // An answer clears an earlier TestFailed, so the next miss counts as a first one again.
  if (tunnel.GetState() != eTunnelStateExpiring) tunnel.SetState(eTunnelStateEstablished);
  // The round trip is shared out by hop count: 500000 microseconds over 3 outbound and 2 inbound
  // hops give 300000 to the outbound tunnel and 200000 to the inbound one.
  int latency = totalHops > 0 ? delta * tunnel.GetNumHops() / totalHops : 0;
  // A zero-hop tunnel's share comes out as 0, so it is given half of the round trip instead.
  if (!latency) latency = delta / 2;
  tunnel.AddLatencySample(latency);
}

}  // namespace

size_t TunnelPool::GetNumPendingTests() const {
  std::lock_guard<std::mutex> l(m_TestsMutex);
  return m_Tests.size();
}

void TunnelPool::TestTunnels(uint64_t ts) {
  // Must come before the sends below: it empties the whole table and counts what it finds there as
  // unanswered. It runs even when there is no destination to send new tests for.
  FailUnansweredTests(ts);
  auto destination = GetLocalDestination();
  if (!destination) return;
  auto outbound = EstablishedOf(m_OutboundTunnelsMutex, m_OutboundTunnels);
  if (outbound.empty()) return;
  std::shuffle(outbound.begin(), outbound.end(), m_Tunnels.GetRng());
  auto inbound = EstablishedOf(m_InboundTunnelsMutex, m_InboundTunnels);
  if (inbound.empty()) return;
  std::shuffle(inbound.begin(), inbound.end(), m_Tunnels.GetRng());
  // Pairing stops at the shorter list: with 5 outbound and 3 inbound tunnels, 3 tests go out and 2
  // outbound tunnels wait. The shuffles above vary which ones are left over.
  for (size_t i = 0; i < outbound.size() && i < inbound.size(); i++) SendTest(outbound[i], inbound[i], destination);
}

void TunnelPool::FailUnansweredTests(uint64_t ts) {
  std::map<uint32_t, PendingTest> tests;
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    // Swapping the table out keeps the tests lock away from the list locks and builds below. An
    // answer that arrives after this point no longer finds its ID and changes nothing.
    tests.swap(m_Tests);
  }
  for (const auto& it : tests) {
    LogPrint(eLogWarning, "Tunnels: Test of tunnel ", it.first, " failed");
    if (const auto& outbound = it.second.outbound) {
      if (FailTestedTunnel(m_OutboundTunnelsMutex, m_OutboundTunnels, outbound)) CreateOutboundTunnel(ts);
    }
    if (const auto& inbound = it.second.inbound) {
      // Read before FailTestedTunnel changes the state. The lease set is updated on a second miss,
      // even if the tunnel stays as the last of its list, but not on a first one.
      bool wasTestFailed = inbound->GetState() == eTunnelStateTestFailed;
      if (FailTestedTunnel(m_InboundTunnelsMutex, m_InboundTunnels, inbound)) CreateInboundTunnel(ts);
      if (wasTestFailed)
        if (auto destination = GetLocalDestination()) destination->SetLeaseSetUpdated(true);
    }
  }
}

void TunnelPool::SendTest(std::shared_ptr<OutboundTunnel> outbound, std::shared_ptr<InboundTunnel> inbound,
                          const std::shared_ptr<i2p::garlic::GarlicDestination>& destination) {
  uint32_t msgID = i2p::crypto::RandUInt32();
  {
    // Registered before anything is sent, so that an answer or a drop finds its entry however soon
    // it comes.
    std::lock_guard<std::mutex> l(m_TestsMutex);
    m_Tests[msgID] = PendingTest{outbound, inbound};
  }
  auto msg = CreateTunnelTestMsg(msgID);
  // A transport that drops the test has shown the outbound tunnel broken.
  msg->dropCallback = [msgID, outbound, pool = shared_from_this()] { pool->TestMessageDropped(msgID, outbound); };
  uint8_t key[32];
  uint64_t tag;
  i2p::crypto::RandBytes(key, sizeof(key));
  i2p::crypto::RandBytes(&tag, sizeof(tag));
  // The destination gets the fresh key and tag before the message leaves, so that it already has
  // them when the garlic returns through the inbound tunnel.
  destination->SubmitECIESx25519Key(key, tag);
  auto garlic = i2p::garlic::WrapECIESX25519Message(msg, key, tag);
  if (!garlic) return;  // left pending: the next pass fails it
  outbound->SendTunnelDataMsgTo(inbound->GetNextIdentHash(), inbound->GetNextTunnelID(), std::move(garlic));
}

// Unlike a missing answer, a drop fails the outbound tunnel at once and removes it even if it is
// the last one. Erasing the test keeps the next pass from blaming the inbound tunnel too. The two
// locks are taken in turn, not nested.
void TunnelPool::TestMessageDropped(uint32_t msgID, std::shared_ptr<OutboundTunnel> outbound) {
  outbound->SetState(eTunnelStateFailed);
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    m_Tests.erase(msgID);
  }
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  m_OutboundTunnels.erase(outbound);
}

void TunnelPool::ProcessTunnelTest(std::shared_ptr<I2NPMessage> msg) {
  // 12 bytes are the 4-byte message ID followed by the 8-byte sending time, both big-endian.
  if (!msg || msg->GetPayloadLength() < 12) {
    LogPrint(eLogWarning, "Tunnels: Tunnel test message is too short, dropped");
    return;
  }
  const uint8_t* buf = msg->GetPayload();
  ProcessTunnelTest(bufbe32toh(buf), bufbe64toh(buf + 4));
}

bool TunnelPool::ProcessTunnelTest(uint32_t msgID, uint64_t timestamp) {
  PendingTest test;
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    auto it = m_Tests.find(msgID);
    // The entry is taken out under the lock, so a second copy of the same answer ends here and
    // adds no sample.
    if (it == m_Tests.end()) return false;
    test = std::move(it->second);
    m_Tests.erase(it);
  }
  // Cut to a signed 32-bit value, so that a timestamp ahead of our clock shows as negative: 5
  // microseconds ahead gives -5, which is then raised to 0.
  int delta = static_cast<int32_t>(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() - timestamp));
  LogPrint(eLogDebug, "Tunnels: Test of ", msgID, " successful. ", delta, " microseconds");
  if (delta < 0) delta = 0;
  int totalHops = (test.outbound ? test.outbound->GetNumHops() : 0) + (test.inbound ? test.inbound->GetNumHops() : 0);
  if (test.outbound) AddSample(*test.outbound, delta, totalHops);
  if (test.inbound) AddSample(*test.inbound, delta, totalHops);
  return true;
}

}  // namespace tunnel
}  // namespace i2p
