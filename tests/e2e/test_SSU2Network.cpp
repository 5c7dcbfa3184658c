// SSU2 in the loopback test network: routers with NTCP2 off listen over UDP
// on their own address and nothing else, and stop cleanly.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

class SSU2Network : public e2e::NetworkTest {};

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

}  // namespace
