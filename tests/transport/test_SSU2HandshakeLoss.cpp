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

namespace {

using namespace i2p::transport;
using ssu2pair::MemoryPair;

struct LossCase {
  const char* name;
  bool fromAlice;  // whose datagram is lost
  int ordinal;     // the how-manieth of that side's datagrams (0: the first)
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class SSU2HandshakeLoss : public ::testing::TestWithParam<LossCase> {};

}  // namespace

TEST_P(SSU2HandshakeLoss, APacketLostOnceIsResentAndBothSidesAreEstablished) {
  const auto& c = GetParam();
  MemoryPair pair;
  const uint64_t token = 0x5566778899AABBCCull;
  pair.bob.incomingTokens[pair.aliceEp] = {token, 0xFFFFFFFF};
  pair.Connect(token);
  pair.session->StopConnectTimer();  // the test's clock runs ahead of the timer's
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
