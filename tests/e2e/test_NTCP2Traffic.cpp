// NTCP2 data phase between two router processes: 2,000 I2NP messages of 1 to
// 60,000 bytes each way over one session arrive complete, unchanged and in
// order, with the standard handshake, the ML-KEM-768 one and the default.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr int kNTCP2Messages = 2000;

struct VersionCase {
  std::string name;
  std::string version;  // ntcp2.version; empty: not set
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class NTCP2Traffic : public e2e::HarnessNetworkTest, public ::testing::WithParamInterface<VersionCase> {};

size_t PayloadSize(const std::string& line) { return std::stoul(line.substr(0, line.find(' '))); }

TEST_P(NTCP2Traffic, TwoThousandMessagesEachWay) {
  const auto& param = GetParam();
  auto& bob = AddHarness(2);
  auto& alice = AddHarness(3);
  SetTraffic(alice, bob, kNTCP2Messages, 3, false);
  SetTraffic(bob, alice, kNTCP2Messages, 2, true);
  for (auto* r : {&alice, &bob}) {
    if (!param.version.empty()) r->SetOption("ntcp2.version", param.version);
    // a post-quantum router falls back to the standard handshake now and
    // then; for the ML-KEM case the harness opens the session again then
    if (param.version == "4") r->SetEnvironment("VANTRO_TRAFFIC_MIN_VERSION", "4");
  }
  StartHarness(bob);
  GiveRecord(bob, alice);
  StartHarness(alice);

  EXPECT_TRUE(WaitForDelivery(alice, bob, kNTCP2Messages, 40s)) << alice.Describe() << "\n" << bob.Describe();
  EXPECT_TRUE(WaitForDelivery(bob, alice, kNTCP2Messages, 10s)) << bob.Describe() << "\n" << alice.Describe();
  EXPECT_TRUE(alice.WaitForLog("Harness: Sent 2000 traffic messages in ", 5s)) << alice.Describe();
  EXPECT_TRUE(bob.WaitForLog("Harness: Sent 2000 traffic messages in ", 5s)) << bob.Describe();

  for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
    SCOPED_TRACE("from router " + std::to_string(from->Index()));
    auto sent = Lines(SentFile(*from));
    ASSERT_EQ(sent.size(), static_cast<size_t>(kNTCP2Messages));
    std::vector<size_t> sizes;
    for (const auto& line : sent) sizes.push_back(PayloadSize(line));
    EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()), 1u);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 60000u);
    EXPECT_EQ(Compare(sent, Lines(ReceivedFile(*to))), "");
    // nothing was dropped on the way, and the session held
    EXPECT_FALSE(from->HasLog("Harness: Traffic message")) << from->Describe();
    EXPECT_FALSE(from->HasLog("exceeds 500")) << from->Describe();
    EXPECT_FALSE(from->HasLog("Harness: Traffic session ended")) << from->Describe();
  }

  // The version each side's session speaks, and in the logs of the
  // handshake the length of what was read: a SessionRequest of 64 bytes
  // plus an ML-KEM-768 encapsulation key with its tag (1184 + 16), and a
  // SessionCreated of 64 bytes plus the ciphertext with its tag (1088 + 16).
  if (param.version == "4") {
    EXPECT_TRUE(alice.HasLog("Harness: Traffic session to ")) << alice.Describe();
    EXPECT_TRUE(alice.HasLog(", outgoing, version 4")) << alice.Describe();
    EXPECT_TRUE(bob.HasLog(", incoming, version 4")) << bob.Describe();
    EXPECT_TRUE(bob.HasLog("NTCP2: SessionRequest updated 1264")) << bob.Describe();
    EXPECT_TRUE(alice.HasLog("NTCP2: SessionCreated received 1168")) << alice.Describe();
  } else if (param.version == "2") {
    EXPECT_TRUE(alice.HasLog(", outgoing, version 2")) << alice.Describe();
    EXPECT_TRUE(bob.HasLog(", incoming, version 2")) << bob.Describe();
    EXPECT_TRUE(bob.HasLog("NTCP2: SessionRequest received 64")) << bob.Describe();
    EXPECT_FALSE(bob.HasLog("NTCP2: SessionRequest updated")) << bob.Describe();
    EXPECT_TRUE(alice.HasLog("NTCP2: SessionCreated received 64")) << alice.Describe();
  }

  EXPECT_TRUE(alice.Stop());
  EXPECT_TRUE(bob.Stop());
}

INSTANTIATE_TEST_SUITE_P(Versions, NTCP2Traffic,
                         ::testing::Values(VersionCase{"Default", ""}, VersionCase{"Standard", "2"},
                                           VersionCase{"MLKEM768", "4"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
