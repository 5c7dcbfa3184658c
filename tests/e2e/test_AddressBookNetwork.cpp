// The address book between real routers: a floodfill, a router whose server
// sections front loopback web servers and that hosts "web.test.i2p", and a
// router that starts with an empty book. At its first subscription check,
// three minutes after its start, the empty book downloads its default
// hosts list from the hosting router; its client section by name then
// connects, and the list's Last-Modified lands in the etags file. A name
// below the downloaded domain is asked of the domain's owner by datagram:
// the answer from the owner's local.csv resolves it, its client section
// reaches it, and the router saves it to addresses.csv.

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t kWebPort = 8080, kSubPort = 8081;
const char* const kZeroHops =
    "inbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n";
// what the hosts list's Last-Modified says: its file's time, 2024-01-01 00:00:00 UTC
constexpr time_t kListTime = 1704067200;
const char* const kListDate = "Mon, 01 Jan 2024 00:00:00 GMT";

// A destination's names, read from its keys file by an independent reader.
struct Names {
  std::string b32, base64;
};

std::vector<Names> ParseNames(const testutil::PyResult& res) {
  std::vector<Names> names;
  for (const auto& line : res.lines) {
    std::istringstream in(line);
    Names n;
    in >> n.b32 >> n.base64;
    names.push_back(n);
  }
  return names;
}

std::string ClientSection(const std::string& name, uint16_t port, const std::string& destination) {
  return "[" + name + "]\ntype=client\naddress=127.0.0.1\nport=" + std::to_string(port) +
         "\ndestination=" + destination + "\ndestinationport=80\nkeys=client.dat\n" + kZeroHops + "\n";
}

std::string ServerSection(const std::string& name, uint16_t port) {
  return "[" + name + "]\ntype=server\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nkeys=" + name +
         ".dat\ninport=80\n" + kZeroHops + "\n";
}

// The shared local destination carries the downloads and the lookups.
void ZeroHopSharedDestination(e2e::TestRouter& r) {
  for (auto dir : {"inbound", "outbound"}) {
    r.SetOption(std::string("shareddest.") + dir + ".length", "0");
    r.SetOption(std::string("shareddest.") + dir + ".quantity", "2");
  }
}

class AddressBookNetwork : public e2e::CurlNetworkTest {
 protected:
  // Fetches /page through the client tunnel on port, tried again every two
  // seconds until it holds exactly what the web server has or the deadline passes.
  bool FetchWithin(uint16_t port, const std::string& expected, std::chrono::milliseconds deadline) {
    return testutil::WaitUntil(
        [&] {
          if (Fetch(port, "/page", expected, 20s)) return true;
          std::this_thread::sleep_for(2s);
          return false;
        },
        deadline);
  }
};

}  // namespace

TEST_F(AddressBookNetwork, EmptyBookDownloadsItsDefaultListAndLooksUpASubdomain) {
  auto routers = AddZeroHopNTCP2Routers(1, 3, 1);
  auto& host = *routers[1];
  auto& client = *routers[2];
  for (auto* r : {&host, &client}) {
    r->SetOption("addressbook.enabled", "true");
    ZeroHopSharedDestination(*r);
  }
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));

  // One run of the host alone makes the keys of its two sites, so that its
  // book and local.csv can name them before the run that serves them.
  e2e::WriteWholeFile(host.DataDir() + "/tunnels.conf",
                      ServerSection("web", kWebPort) + ServerSection("sub", kSubPort));
  ASSERT_TRUE(host.Start()) << host.Describe();
  ASSERT_TRUE(host.WaitForLog("Clients: 2 I2P server tunnels created", 30s)) << host.Describe();
  ASSERT_TRUE(host.Stop(20s)) << host.Describe();
  fs::remove(host.LogFile());
  const std::string keys = "destination " + host.DataDir();
  auto read = testutil::RunPythonScript("e2e/py/record_name.py", {keys + "/web.dat", keys + "/sub.dat"}, true);
  ASSERT_PY_OK(read);
  const auto names = ParseNames(read);
  ASSERT_EQ(names.size(), 2u);
  const Names web = names[0], sub = names[1];
  ASSERT_EQ(web.b32.size(), 52u);
  ASSERT_EQ(sub.b32.size(), 52u);
  e2e::WriteWholeFile(host.DataDir() + "/addressbook/addresses.csv", "web.test.i2p," + web.b32 + "\n");
  e2e::WriteWholeFile(host.DataDir() + "/addressbook/local.csv", "sub.web.test.i2p," + sub.b32 + "\n");

  // The sites: the hosts list and a page on web, another page on sub.
  const std::string www = Net().Dir() + "/www", subwww = Net().Dir() + "/subwww";
  const std::string webPage = e2e::RandomBytes(64 << 10, 1), subPage = e2e::RandomBytes(64 << 10, 2);
  e2e::WriteWholeFile(www + "/hosts.txt", "# test names\nweb.test.i2p=" + web.base64 + "\n");
  const utimbuf listTime{kListTime, kListTime};
  ASSERT_EQ(utime((www + "/hosts.txt").c_str(), &listTime), 0);
  e2e::WriteWholeFile(www + "/page", webPage);
  e2e::WriteWholeFile(subwww + "/page", subPage);
  std::vector<std::shared_ptr<testutil::ChildProcess>> servers;
  for (auto [port, dir] : {std::pair{kWebPort, www}, std::pair{kSubPort, subwww}}) {
    auto server = Net().Start(
        {"python3", "-u", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir});
    ASSERT_TRUE(server);
    ASSERT_TRUE(
        testutil::WaitUntil([&] { return server->Result().out.find("Serving HTTP") != std::string::npos; }, 20s))
        << server->Result().err;
    servers.push_back(server);
  }

  for (auto* r : {routers[0], &host}) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_TRUE(host.WaitForLog("Clients: 2 I2P server tunnels created", 30s)) << host.Describe();
  ASSERT_TRUE(host.WaitForLog("Addressbook: 1 local addresses loaded", 30s)) << host.Describe();
  for (const auto* site : {&web, &sub})
    ASSERT_TRUE(host.WaitForLog("Destination: Publishing LeaseSet confirmed for " + site->b32, 120s))
        << host.Describe();

  // The empty book's only source is its default list.
  const std::string url = "http://" + web.b32 + ".b32.i2p/hosts.txt";
  client.SetOption("addressbook.defaulturl", url);
  client.SetOption("addressbook.subscriptions", url);
  e2e::WriteWholeFile(client.DataDir() + "/tunnels.conf", ClientSection("byname", 9000, "web.test.i2p") +
                                                              ClientSection("subdomain", 9001, "sub.web.test.i2p"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Start()) << client.Describe();
  ASSERT_TRUE(client.WaitForLog("Clients: 2 I2P client tunnels created", 30s)) << client.Describe();
  // neither name is known yet, nor the domain to ask about the second
  EXPECT_TRUE(client.WaitForLog("I2PTunnel: Remote destination web.test.i2p not found", 10s)) << client.Describe();
  EXPECT_TRUE(client.WaitForLog("Addressbook: Can't find domain for sub.web.test.i2p", 10s)) << client.Describe();

  // The first check comes three minutes after the start (a minute later
  // again while the shared destination has no tunnels yet).
  ASSERT_TRUE(client.WaitForLog("Addressbook: Got update from " + web.b32 + ".b32.i2p", 330s)) << client.Describe();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 175s);
  EXPECT_TRUE(client.HasLog("Addressbook: Trying to download it from default subscription.")) << client.Describe();
  const std::string index = client.DataDir() + "/addressbook/addresses.csv";
  EXPECT_TRUE(testutil::WaitUntil([&] { return e2e::ReadWholeFile(index) == "web.test.i2p," + web.b32 + "\n"; }, 20s))
      << e2e::ReadWholeFile(index) << client.Describe();
  // no ETag from this server, only its Last-Modified
  const std::string etags = client.DataDir() + "/addressbook/etags/" + web.b32 + ".txt";
  EXPECT_TRUE(
      testutil::WaitUntil([&] { return e2e::ReadWholeFile(etags) == "\n" + std::string(kListDate) + "\n"; }, 20s))
      << e2e::ReadWholeFile(etags);

  // The downloaded name carries a client section.
  EXPECT_TRUE(FetchWithin(9000, webPage, 120s)) << client.Describe();

  // The subdomain: asked of web.test.i2p's owner, answered from its local.csv.
  EXPECT_TRUE(FetchWithin(9001, subPage, 120s)) << client.Describe() << host.Describe();
  EXPECT_TRUE(host.HasLog("Addressbook: Address request sub.web.test.i2p")) << host.Describe();
  EXPECT_TRUE(client.HasLog("Addressbook: Lookup response: sub.web.test.i2p -> " + sub.b32 + ".b32.i2p"))
      << client.Describe();

  for (auto* r : routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  // the looked-up name is saved with the index
  ASSERT_TRUE(client.Stop(40s)) << client.Describe();
  EXPECT_EQ(e2e::ReadWholeFile(index), "sub.web.test.i2p," + sub.b32 + "\nweb.test.i2p," + web.b32 + "\n");
  for (auto* r : {routers[0], &host}) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}
