// Each handshake datagram that a session keeps for resending, lost once:
// SessionRequest, SessionCreated, SessionConfirmed and Bob's first
// acknowledgement (after which Alice still waits in SessionConfirmedSent).
// The resend pass brings it again a second later, and both sides end
// established with the same keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/SSU2MemoryPair.h"
#include "base/Timestamp.h"
#include "crypto/HKDF.h"
#include "transport/ssu2/SSU2Header.h"

namespace {

using namespace i2p::transport;
using ssu2pair::MemoryPair;

struct LossCase {
  const char* name;
  bool fromAlice;  // whose datagram is lost
  int ordinal;     // the how-manieth of that side's datagrams (0: the first)
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

// Alice connects with a token Bob issued (so her SessionRequest is answered
// by a SessionCreated, not a Retry), without her connect timer: the tests'
// clock runs ahead of the timer's.
void ConnectWithToken(MemoryPair& pair) {
  const uint64_t token = 0x5566778899AABBCCull;
  pair.bob.incomingTokens[pair.aliceEp] = {token, 0xFFFFFFFF};
  pair.Connect(token);
  pair.session->StopConnectTimer();
}

// Alice's one waiting datagram, handed to Bob; the bytes as they went.
ssu2pair::Bytes ForwardOneFromAlice(MemoryPair& pair) {
  auto datagrams = pair.TakeFromAlice();
  EXPECT_EQ(datagrams.size(), 1u);
  if (datagrams.empty()) return {};
  const auto sent = datagrams[0];
  pair.DeliverToBob(std::move(datagrams[0]));
  return sent;
}

class SSU2HandshakeLoss : public ::testing::TestWithParam<LossCase> {};

}  // namespace

TEST_P(SSU2HandshakeLoss, APacketLostOnceIsResentAndBothSidesAreEstablished) {
  const auto& c = GetParam();
  MemoryPair pair;
  ConnectWithToken(pair);
  int fromAlice = 0, fromBob = 0;
  bool lost = false;
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  auto established = [&] { return pair.session->IsEstablished() && pair.Bob() && pair.Bob()->IsEstablished(); };
  int quiet = 0;
  for (int round = 0; round < 20 && !established(); round++) {
    size_t carried = 0;
    for (auto& d : pair.TakeFromAlice()) {
      if (c.fromAlice && fromAlice++ == c.ordinal) {
        lost = true;
        continue;
      }
      pair.DeliverToBob(std::move(d));
      carried++;
    }
    for (auto& d : pair.TakeFromBob()) {
      if (!c.fromAlice && fromBob++ == c.ordinal) {
        lost = true;
        continue;
      }
      pair.DeliverToAlice(std::move(d));
      carried++;
    }
    if (carried) continue;
    // quiet: a resend pass past the handshake's resend interval (counted
    // from the real clock too, which a loaded machine moves on)
    quiet++;
    now = std::max(now, i2p::util::GetMillisecondsSinceEpoch()) + SSU2_HANDSHAKE_RESEND_INTERVAL + 100;
    pair.session->Resend(now);
    if (pair.Bob()) pair.Bob()->Resend(now);
  }
  ASSERT_TRUE(lost) << fromAlice << " from Alice, " << fromBob << " from Bob";
  SCOPED_TRACE(std::to_string(fromAlice) + " datagrams from Alice, " + std::to_string(fromBob) + " from Bob, " +
               std::to_string(quiet) + " resend passes");
  ASSERT_TRUE(pair.Bob());
  EXPECT_TRUE(pair.Bob()->IsEstablished()) << static_cast<int>(pair.Bob()->GetState());
  EXPECT_TRUE(pair.session->IsEstablished()) << static_cast<int>(pair.session->GetState());
  EXPECT_EQ(pair.bobSessions.size(), 1u) << "the resent SessionRequest made a second session";
  EXPECT_EQ(pair.session->SendKey(), pair.Bob()->ReceiveKey());
  EXPECT_EQ(pair.session->ReceiveKey(), pair.Bob()->SendKey());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SSU2HandshakeLoss,
    ::testing::Values(LossCase{"SessionRequest", true, 0}, LossCase{"SessionCreated", false, 0},
                      LossCase{"SessionConfirmed", true, 1}, LossCase{"FirstAck", false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Bob's established session reads Alice's resent SessionConfirmed as it
// reads a data packet: with the data-phase header key its type byte is
// that of a data packet once in 256 handshakes, and the datagram then fails
// authentication. Bob still answers it: else Alice, who lost his first
// acknowledgement, resends the same bytes until her connect timeout ends
// the attempt, while Bob holds the session as established.
TEST(SSU2HandshakeLoss, AResentSessionConfirmedThatReadsAsADataPacketIsAcknowledged) {
  int handshakes = 0;
  for (; handshakes < 5000; handshakes++) {
    MemoryPair pair;
    ConnectWithToken(pair);
    pair.Exchange(1);  // SessionRequest and SessionCreated
    const auto sent = ForwardOneFromAlice(pair);
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(pair.Bob() && pair.Bob()->IsEstablished());
    const auto key = pair.Bob()->ReceiveKey();
    if (UnmaskedHeader(sent.data(), sent.size(), pair.bob.introKey, key.data() + 32).GetType() != eSSU2Data)
      continue;
    ASSERT_FALSE(pair.TakeFromBob().empty());  // the first acknowledgement, lost
    pair.session->Resend(i2p::util::GetMillisecondsSinceEpoch() + SSU2_HANDSHAKE_RESEND_INTERVAL + 100);
    auto resent = pair.TakeFromAlice();
    ASSERT_EQ(resent.size(), 1u);
    ASSERT_EQ(resent[0], sent);
    pair.DeliverToBob(std::move(resent[0]));
    auto answer = pair.TakeFromBob();
    ASSERT_EQ(answer.size(), 1u) << "Bob dropped the resent SessionConfirmed, handshake " << handshakes;
    pair.DeliverToAlice(std::move(answer[0]));
    EXPECT_TRUE(pair.session->IsEstablished()) << static_cast<int>(pair.session->GetState());
    EXPECT_EQ(pair.session->SendKey(), pair.Bob()->ReceiveKey());
    EXPECT_EQ(pair.bobSessions.size(), 1u);
    return;
  }
  FAIL() << "no SessionConfirmed in " << handshakes << " handshakes read as a data packet";
}

// Bob, his SessionCreated lost, reads Alice's resent SessionRequest as he
// reads a SessionConfirmed: with that message's header key its type byte is
// a SessionConfirmed's once in 256 handshakes, and its packet number is then
// not 0. Bob knows the datagram for the one he answered and ignores it, as
// he ignores it under any other type: his own resend brings Alice the
// SessionCreated she lacks. Else the handshake ends on his side while Alice
// goes on waiting for it.
TEST(SSU2HandshakeLoss, AResentSessionRequestThatReadsAsASessionConfirmedKeepsTheSession) {
  int handshakes = 0;
  for (; handshakes < 5000; handshakes++) {
    MemoryPair pair;
    ConnectWithToken(pair);
    const auto sent = ForwardOneFromAlice(pair);
    ASSERT_FALSE(sent.empty());
    auto bob = pair.Bob();
    ASSERT_TRUE(bob && bob->GetState() == eSSU2SessionStateSessionCreatedSent);
    uint8_t kh2[32];
    i2p::crypto::HKDF(bob->ChainingKey(), nullptr, 0, "SessionConfirmed", kh2, 32);
    const auto read = UnmaskedHeader(sent.data(), sent.size(), pair.bob.introKey, kh2);
    if (read.GetType() != eSSU2SessionConfirmed) continue;
    ASSERT_NE(read.GetPacketNum(), 0u);  // a packet number of 0 would take it further still
    ASSERT_EQ(pair.TakeFromBob().size(), 1u);  // the SessionCreated, lost
    const uint64_t now = i2p::util::GetMillisecondsSinceEpoch() + SSU2_HANDSHAKE_RESEND_INTERVAL + 100;
    pair.session->Resend(now);
    auto resent = pair.TakeFromAlice();
    ASSERT_EQ(resent.size(), 1u);
    ASSERT_EQ(resent[0], sent);
    pair.DeliverToBob(std::move(resent[0]));
    ASSERT_EQ(static_cast<int>(bob->GetState()), static_cast<int>(eSSU2SessionStateSessionCreatedSent))
        << "Bob ended the handshake on the resent SessionRequest, handshake " << handshakes;
    EXPECT_TRUE(pair.TakeFromBob().empty());  // ignored: no answer of its own
    bob->Resend(now);
    pair.Run();
    EXPECT_TRUE(bob->IsEstablished()) << static_cast<int>(bob->GetState());
    EXPECT_TRUE(pair.session->IsEstablished()) << static_cast<int>(pair.session->GetState());
    EXPECT_EQ(pair.bobSessions.size(), 1u);
    EXPECT_EQ(pair.session->SendKey(), bob->ReceiveKey());
    EXPECT_EQ(pair.session->ReceiveKey(), bob->SendKey());
    return;
  }
  FAIL() << "no SessionRequest in " << handshakes << " handshakes read as a SessionConfirmed";
}
