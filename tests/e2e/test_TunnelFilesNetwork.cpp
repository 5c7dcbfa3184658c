// Tunnels of the tunnel files between real routers: a floodfill, a router
// whose server sections front loopback web servers, and a router whose
// client sections reach them by the server's b32 address. Files come
// through byte-exact, also ten at once and through a matched-peer tunnel;
// an access list drops the client; an HTTP server tunnel rewrites the
// request; a TLS server tunnel serves; and a SIGHUP after the client's
// tunnels.conf changed closes a removed port, opens a new one and leaves an
// unchanged tunnel's open download running.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t kFilesPort = 8080;
// Zero-hop client tunnels need no builds; the matched section's outbound
// tunnels have one standard hop and the server's gateway.
const char* const kTunnelFilesZeroHops =
    "inbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n";

std::string ClientSection(const std::string& name, uint16_t port, const std::string& server, uint16_t inPort,
                          const std::string& keys = "client.dat", const std::string& extra = kTunnelFilesZeroHops) {
  return "[" + name + "]\ntype=client\naddress=127.0.0.1\nport=" + std::to_string(port) + "\ndestination=" + server +
         ".b32.i2p\ndestinationport=" + std::to_string(inPort) + "\nkeys=" + keys + "\n" + extra + "\n";
}

std::string ServerSection(const std::string& name, const std::string& type, uint16_t port, uint16_t inPort,
                          const std::string& extra) {
  return "[" + name + "]\ntype=" + type + "\nhost=127.0.0.1\nport=" + std::to_string(port) +
         "\nkeys=web.dat\ninport=" + std::to_string(inPort) + "\n" + kTunnelFilesZeroHops + extra + "\n";
}

class TunnelFilesNetwork : public e2e::CurlNetworkTest {};

}  // namespace

TEST_F(TunnelFilesNetwork, ClientAndServerSectionsCarryHttpAndFollowAReload) {
  auto routers = AddZeroHopNTCP2Routers(2, 4, 1);
  auto& server = *routers[1];
  auto& client = *routers[2];
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));

  // The local services of the server router.
  const std::string www = Net().Dir() + "/www";
  const std::string small = e2e::RandomBytes(1024, 1), medium = e2e::RandomBytes(1 << 20, 2),
                    large = e2e::RandomBytes(32 << 20, 3);
  e2e::WriteWholeFile(www + "/1k", small);
  e2e::WriteWholeFile(www + "/1m", medium);
  e2e::WriteWholeFile(www + "/32m", large);
  auto files = Net().Start({"python3", "-u", "-m", "http.server", std::to_string(kFilesPort), "--bind", "127.0.0.1",
                            "--directory", www});
  ASSERT_TRUE(files);
  ASSERT_TRUE(testutil::WaitUntil([&] { return files->Result().out.find("Serving HTTP") != std::string::npos; }, 20s))
      << files->Result().err;
  e2e::ReseedServer headers, tls;
  std::string error;
  ASSERT_TRUE(headers.Start(Net(), {"http", "--lifetime", "600", "--route", "/site", "file:" + www + "/1k"}, error))
      << error;
  ASSERT_TRUE(e2e::StartHttpsServer(Net(), tls, "server", {"/tls", "file:" + www + "/1k"}, error, 600)) << error;

  // someone's address, not the client's
  std::string stranger(52, 'a');
  for (size_t i = 0; i < stranger.size(); i += 3) stranger[i] = "bcdefg234567"[i % 12];
  e2e::WriteWholeFile(server.DataDir() + "/tunnels.conf",
                      ServerSection("web", "server", kFilesPort, 80, "") +
                          ServerSection("guarded", "server", kFilesPort, 81, "accesslist=" + stranger + "\n") +
                          ServerSection("site", "http", headers.Port(), 82, "hostoverride=hostoverride\n") +
                          ServerSection("tls", "server", tls.Port(), 83, "ssl=true\n"));
  for (auto* r : {routers[0], &server}) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_TRUE(server.WaitForLog("Clients: 4 I2P server tunnels created", 30s)) << server.Describe();
  const std::string web =
      e2e::FirstMatch(server.Log(), "Clients: New private keys file \\S+/web\\.dat for ([a-z2-7]{52})\\.b32\\.i2p");
  ASSERT_FALSE(web.empty()) << server.Describe();
  ASSERT_TRUE(server.WaitForLog("Destination: Publishing LeaseSet confirmed for " + web, 120s)) << server.Describe();

  const std::string sections = ClientSection("fetch", 9000, web, 80) + ClientSection("guarded", 9001, web, 81) +
                               ClientSection("site", 9002, web, 82) + ClientSection("tls", 9003, web, 83) +
                               ClientSection("matched", 9005, web, 80, "matched.dat",
                                             "inbound.length=0\noutbound.length=1\nmatchtunnels=true\n");
  e2e::WriteWholeFile(client.DataDir() + "/tunnels.conf", sections);
  ASSERT_TRUE(client.Start()) << client.Describe();
  ASSERT_TRUE(client.WaitForLog("Clients: 5 I2P client tunnels created", 30s)) << client.Describe();
  const std::string me =
      e2e::FirstMatch(client.Log(), "Clients: New private keys file \\S+/client\\.dat for ([a-z2-7]{52})\\.b32\\.i2p");
  ASSERT_FALSE(me.empty()) << client.Describe();

  // The first fetch waits for the lease-set lookup.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Fetch(9000, "/1k", small, 20s); }, 120s)) << client.Describe();
  EXPECT_TRUE(Fetch(9000, "/1m", medium));
  EXPECT_TRUE(Fetch(9000, "/32m", large));
  {
    std::vector<std::shared_ptr<testutil::ChildProcess> > running;
    for (int i = 0; i < 10; i++)
      running.push_back(StartCurl({"-o", Net().Dir() + "/parallel" + std::to_string(i), "http://127.0.0.1:9000/1m"}));
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(running[i] && running[i]->Wait(300s));
      auto r = running[i]->Result();
      EXPECT_TRUE(r.exited && r.status == 0) << i << ": " << r.err;
      EXPECT_TRUE(e2e::ReadWholeFile(Net().Dir() + "/parallel" + std::to_string(i)) == medium) << i;
    }
  }

  // The access list names someone else.
  EXPECT_NE(Curl({"-o", "/dev/null", "http://127.0.0.1:9001/1k"}), 0);
  EXPECT_TRUE(server.WaitForLog("I2PTunnel: Address " + me + " is not in white list. Incoming connection dropped", 30s))
      << server.Describe();

  // The HTTP server tunnel: what the local server was sent.
  std::string body;
  EXPECT_EQ(Curl({"-H", "X-I2P-DestB32: forged.b32.i2p", "-H", "X-I2P-DestHash: forged",
                  "http://127.0.0.1:9002/site"},
                 &body),
            0);
  EXPECT_EQ(body, small);
  EXPECT_EQ(headers.WaitForCount("HEADER Host: hostoverride", 1), 1u) << headers.Output();
  EXPECT_EQ(headers.Count("HEADER Connection: close"), 1u) << headers.Output();
  EXPECT_EQ(headers.Count("HEADER X-I2P-DestB32: " + me + ".b32.i2p"), 1u) << headers.Output();
  EXPECT_EQ(headers.Count("forged"), 0u) << headers.Output();

  // TLS to the local server.
  EXPECT_TRUE(Fetch(9003, "/tls", small)) << server.Describe();

  // The matched tunnel ends at the server's gateway.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Fetch(9005, "/1m", medium, 30s); }, 120s)) << client.Describe();
  // once the matched destination knows the lease set, its next tunnels end at the gateway
  EXPECT_TRUE(client.WaitForLog("Destination: Found OBEP matching IBGW", 60s)) << client.Describe();

  // A reload: one port goes, one comes, and an unchanged tunnel keeps its
  // download through it.
  const std::string slow = Net().Dir() + "/slow";
  auto download = StartCurl({"--limit-rate", "2M", "-o", slow, "http://127.0.0.1:9000/32m"});
  ASSERT_TRUE(download);
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(slow) && fs::file_size(slow) > (1u << 20); }, 60s));
  std::string reloaded = sections;
  reloaded.replace(reloaded.find("[guarded]"), 0, ClientSection("new", 9004, web, 80));
  auto guarded = reloaded.find("[guarded]");
  reloaded.erase(guarded, reloaded.find("[site]") - guarded);
  e2e::WriteWholeFile(client.DataDir() + "/tunnels.conf", reloaded);
  ASSERT_EQ(kill(client.Pid(), SIGHUP), 0);
  ASSERT_TRUE(client.WaitForLog("Clients: 1 I2P client tunnels created", 30s)) << client.Describe();
  // the sweep after the reading closes the removed one: nothing listens
  EXPECT_TRUE(testutil::WaitUntil([&] { return Curl({"-o", "/dev/null", "http://127.0.0.1:9001/1k"}, nullptr, 10s) == 7; },
                                  20s));
  EXPECT_TRUE(testutil::WaitUntil([&] { return Fetch(9004, "/1k", small, 20s); }, 60s)) << client.Describe();
  ASSERT_TRUE(download->Wait(300s));
  EXPECT_EQ(download->Result().status, 0) << download->Result().err;
  EXPECT_TRUE(e2e::ReadWholeFile(slow) == large);
  EXPECT_FALSE(client.HasLog("Clients: I2P client tunnel destination updated"));

  for (auto* r : routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : routers) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}
