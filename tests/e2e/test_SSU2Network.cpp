// SSU2 in the loopback test network: routers with NTCP2 off listen over UDP
// on their own address and nothing else, and stop cleanly; three that know
// each other and start together, each reaching the others as they reach it,
// all have sessions with each other and each other's records in seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

class SSU2Network : public e2e::HarnessNetworkTest {
 protected:
  // Whether r logged a session with peer as established.
  static bool Established(const e2e::TestRouter& r, const e2e::TestRouter& peer) {
    const std::string with = "SSU2: Session with " + peer.Host() + ":" + std::to_string(peer.Port()) + " (";
    std::istringstream log(r.Log());
    for (std::string line; std::getline(log, line);)
      if (line.find(with) != std::string::npos && line.find(") established") != std::string::npos) return true;
    return false;
  }
};

TEST_F(SSU2Network, RoutersWithoutNTCP2ListenOnTheirOwnAddress) {
  auto& net = Net();
  std::vector<e2e::TestRouter*> routers;
  for (int index : {2, 3}) {
    auto& r = net.AddRouter(index);
    r.SetOption("ntcp2.enabled", "false");
    routers.push_back(&r);
  }
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : routers) {
    ASSERT_TRUE(r->WaitUntilStarted()) << r->Describe();
    const std::string listening = "SSU2: Start listening on " + r->Host() + ":" + std::to_string(r->Port());
    EXPECT_TRUE(r->WaitForLog(listening, 10s)) << r->Describe();
    EXPECT_TRUE(r->HasLog("Daemon: Transports started")) << r->Describe();
  }
  // one UDP socket per router, on its own address, and no TCP listener
  auto sockets = net.Run({"ss", "-H", "-l", "-n", "-t", "-u"});
  ASSERT_TRUE(sockets.exited && sockets.status == 0) << sockets.err;
  std::istringstream in(sockets.out);
  std::multiset<std::string> found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string netid, state, recvq, sendq, local;
    fields >> netid >> state >> recvq >> sendq >> local;
    if (!netid.empty()) found.insert(netid + " " + local);
  }
  std::multiset<std::string> expected;
  for (auto* r : routers) expected.insert("udp " + r->Host() + ":" + std::to_string(r->Port()));
  EXPECT_EQ(found, expected) << sockets.out;
  for (auto* r : routers) {
    EXPECT_TRUE(r->Stop(10s)) << r->Describe();
    EXPECT_EQ(r->Result().status, 0) << r->Describe();
  }
}

// Three routers that know each other from the start (each was given the
// others' records, as from one bundle) start within a second: each one's
// first attempts meet the others' attempts at it, every pair crossing. All
// three pairs have sessions and each router has the others' records as they
// are now (newer than those it was given, which came from a first run)
// within 20 s; no attempt is given up, none takes the other side's
// TokenRequest for its Retry, and none marks a router unreachable.
TEST_F(SSU2Network, ThreeRoutersStartedTogetherReachEachOther) {
  std::vector<e2e::TestRouter*> routers;
  for (int index : {2, 3, 4}) {
    auto& r = Net().AddRouter(index);
    r.SetOption("ntcp2.enabled", "false");
    routers.push_back(&r);
  }
  std::vector<std::string> hashes;
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers, &hashes));
  const auto start = std::chrono::steady_clock::now();
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto missing = [&] {
    std::string what;
    for (size_t i = 0; i < routers.size(); i++)
      for (size_t j = 0; j < routers.size(); j++) {
        if (i == j) continue;
        const std::string pair = routers[i]->Host() + " of " + routers[j]->Host();
        if (!Established(*routers[i], *routers[j])) what += " session " + pair + ";";
        if (!routers[i]->HasLog("NetDb: RouterInfo updated: " + hashes[j])) what += " record " + pair + ";";
      }
    return what;
  };
  const bool done = testutil::WaitUntil([&] { return missing().empty(); }, 20s);
  std::string all;
  for (auto* r : routers) all += r->Describe();
  EXPECT_TRUE(done) << "missing:" << missing() << all;
  for (auto* r : routers) {
    EXPECT_FALSE(r->HasLog(" instead 9\n")) << r->Describe();  // what Retry reading says of anything else
    EXPECT_FALSE(r->HasLog(" was not established after ")) << r->Describe();
    EXPECT_FALSE(r->HasLog("Transports: No compatible addresses available")) << r->Describe();
  }
  for (auto* r : routers) EXPECT_TRUE(r->Stop()) << r->Describe();
}

}  // namespace
