// The tunnel files read by the client context: files refused whole,
// sections that fail alone, the destinations sections share, the options
// their destinations get, the keys of the tables and the reload.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>

#include "ClientTestHelpers.h"
#include "base/FS.h"
#include "base/Log.h"
#include "client/I2PTunnel.h"
#include "client/UDPTunnel.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "destination/Destination.h"

namespace {

using i2p::client::context;
namespace fs = std::filesystem;

// Each test writes tunnel files into a folder of its own, starts the client context on them and
// looks at what came of it. The results are read from the context's tables, from the captured log
// and from the messages given to the log's throw function, which the fixture collects. Client and
// Server build sections as text, and Destinations maps section names to destination pointers, so
// equal pointers mean a shared destination. A log capture has to exist before the call whose lines
// it should hold, and the context is stopped before the folder goes.
class TunnelFilesTest : public ::testing::Test {
 protected:
  // The options come first because the data folder's path depends on them. Clearing the folder
  // removes key files a broken-off run may have left, which would otherwise be found again.
  void SetUp() override {
    clienttest::UseOptions();  // for the data folder
    m_Dir = i2p::fs::DataDirPath("tunnel-files-test");
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir + "/tunnels.d");
    // Messages are collected so that a test can count them. The mutex guards m_Fatal between this
    // callback and Fatal.
    i2p::log::SetThrowFunction([this](const std::string& s) {
      std::lock_guard<std::mutex> l(m_FatalMutex);
      m_Fatal.push_back(s);
    });
  }
  // The context stops while the callback is still in place. The callback holds this fixture's
  // pointer, so it must be taken out before the fixture is destroyed.
  void TearDown() override {
    context.Stop();
    i2p::log::SetThrowFunction(nullptr);
    fs::remove_all(m_Dir);
  }

  std::string Conf() const { return m_Dir + "/tunnels.conf"; }
  std::string Extra(const std::string& name) const { return m_Dir + "/tunnels.d/" + name; }
  // Truncation lets a test write the same path again for a reload. The temporary stream closes at
  // the end of the statement, so the text is in the file before the context reads it.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  // Starts the context on the files written, without the services of the
  // main configuration.
  void Start(const std::vector<std::string>& extra = {}) {
    // These options replace the ones SetUp used and point the context at the test's own file and
    // folder.
    std::vector<std::string> options = {"--tunconf=" + Conf(), "--tunnelsdir=" + m_Dir + "/tunnels.d",
                                        "--httpproxy.enabled=false", "--socksproxy.enabled=false",
                                        "--sam.enabled=false"};
    options.insert(options.end(), extra.begin(), extra.end());
    clienttest::UseOptions(options);
    context.Start();
  }
  static std::string Port() { return std::to_string(testutil::FreeLoopbackPort()); }
  // The extra text lands at the end of the section and must consist of whole lines. Each call
  // picks a new port, so a section that should stay the same across two writes has to be built
  // once and reused.
  static std::string Client(const std::string& name, const std::string& keys, const std::string& extra = "") {
    return "[" + name + "]\ntype=client\ndestination=unknown.i2p\nport=" + Port() + "\nkeys=" + keys + "\n" + extra;
  }
  // The port is the local one the tunnel connects to, while inport is the one it is offered under
  // at the destination.
  static std::string Server(const std::string& name, const std::string& keys, int inPort,
                            const std::string& extra = "") {
    return "[" + name + "]\ntype=server\nhost=127.0.0.1\nport=" + Port() + "\ninport=" + std::to_string(inPort) +
           "\nkeys=" + keys + "\n" + extra;
  }
  // The destinations of the tunnels by name.
  static std::map<std::string, std::shared_ptr<i2p::client::ClientDestination> > Destinations() {
    // A name found in both tables would end with the server's destination, as that loop runs
    // second. UDP forwards live in tables of their own and do not appear here.
    std::map<std::string, std::shared_ptr<i2p::client::ClientDestination> > byName;
    for (auto& [at, service] : context.GetClientTunnels()) byName[service->GetName()] = service->GetLocalDestination();
    for (auto& [key, service] : context.GetServerTunnels()) byName[service->GetName()] = service->GetLocalDestination();
    return byName;
  }
  // The copy is made under the lock, so the caller can go through it freely.
  std::vector<std::string> Fatal() {
    std::lock_guard<std::mutex> l(m_FatalMutex);
    return m_Fatal;
  }

  std::string m_Dir;
  std::mutex m_FatalMutex;
  std::vector<std::string> m_Fatal;
};

TEST_F(TunnelFilesTest, AFileWithARepeatedSectionOrKeyIsNotUsedAtAll) {
  // The section "a" appears twice, which loses "b" as well. In 1.conf the added line is a second
  // port key in the same section, and 3.txt is passed over for its extension. Only "d" of 2.conf
  // is left.
  Write(Conf(), Client("a", "transient") + Client("b", "transient") + Client("a", "transient"));
  Write(Extra("1.conf"), Client("c", "transient") + "port=1\n");
  Write(Extra("2.conf"), Client("d", "transient"));
  Write(Extra("3.txt"), Client("e", "transient"));
  testutil::LogCapture log;
  Start();
  EXPECT_TRUE(log.Contains("warn - Clients: Can't read " + Conf() + ": "));
  EXPECT_TRUE(log.Contains("warn - Clients: Can't read " + Extra("1.conf") + ": "));
  auto dests = Destinations();
  EXPECT_EQ(dests.size(), 1u);
  EXPECT_TRUE(dests.count("d"));
  EXPECT_TRUE(log.Contains("info - Clients: 1 I2P client tunnels created"));
  EXPECT_TRUE(log.Contains("info - Clients: 0 I2P server tunnels created"));
  // A file that can't be read is only warned about and does not reach the throw function.
  EXPECT_TRUE(Fatal().empty());
}

TEST_F(TunnelFilesTest, ASectionThatFailsIsReportedAndTheNextIsRead) {
  struct Case {
    std::string name, body;
  };
  // Each section lacks a needed key or has a value that can't be used; 65536 is one above the
  // highest port. The order matters, as the fatal messages are compared by index.
  const std::vector<Case> bad = {
      {"notype", "port=1\n"},
      {"noport", "type=socks\n"},
      {"bigport", "type=socks\nport=65536\n"},
      {"badbool", "type=httpproxy\nport=" + Port() + "\naddresshelper=perhaps\n"},
      {"nodest", "type=client\nport=" + Port() + "\n"},
      {"nohost", "type=server\nport=80\nkeys=k.dat\n"},
      {"nokeys", "type=http\nhost=127.0.0.1\nport=80\n"},
      {"badaddress", "type=client\ndestination=x.i2p\naddress=nowhere\nport=" + Port() + "\nkeys=kept.dat\n"},
  };
  std::string text;
  for (const auto& c : bad) text += "[" + c.name + "]\n" + c.body;
  // An unknown type is logged as an error but is not fatal, so "odd" adds nothing to the count of
  // fatal messages. "good" stands last to show that reading goes on past all of them.
  text += "[odd]\ntype=tcp\nport=1\n" + Client("good", "transient");
  Write(Conf(), text);
  testutil::LogCapture log;
  Start();
  auto fatal = Fatal();
  ASSERT_EQ(fatal.size(), bad.size());
  for (size_t i = 0; i < bad.size(); i++) {
    SCOPED_TRACE(bad[i].name);
    EXPECT_TRUE(log.Contains("critical - Clients: Can't read tunnel " + bad[i].name + " params: "));
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the reason open.
    EXPECT_EQ(fatal[i].rfind("Unable to start tunnel " + bad[i].name + ": ", 0), 0u) << fatal[i];
  }
  EXPECT_TRUE(log.Contains("error - Clients: Unknown section type = tcp of odd in " + Conf()));
  auto dests = Destinations();
  EXPECT_EQ(dests.size(), 1u);
  EXPECT_TRUE(dests.count("good"));
  // what the failed section made before it failed stays
  EXPECT_TRUE(fs::exists(i2p::fs::DataDirPath("kept.dat")));
  EXPECT_EQ(context.GetDestinations().size(), 3u);  // shared, kept.dat, good's own
  // This key file lies directly in the data folder, outside the test's own, so TearDown would not
  // remove it.
  fs::remove(i2p::fs::DataDirPath("kept.dat"));
}

TEST_F(TunnelFilesTest, WebsocksIsNotStartedButItsKeyFileIsMade) {
  // Key paths are relative to the data folder; this one lies in the test's folder and goes with
  // it.
  const std::string keys = "tunnel-files-test/websocks.dat";
  Write(Conf(), "[ws]\ntype=websocks\nport=" + Port() + "\nkeys=" + keys + "\n");
  testutil::LogCapture log;
  Start();
  EXPECT_TRUE(log.Contains("warn - Clients: I2P Client tunnel websocks is deprecated, not starting ws tunnel"));
  EXPECT_TRUE(Destinations().empty());
  EXPECT_TRUE(fs::exists(i2p::fs::DataDirPath(keys)));
}

TEST_F(TunnelFilesTest, TransientKeysAreSharedOnTheServerSideOnly) {
  // The order of the sections is the point. Clients read before any server get a destination each,
  // s1 makes the one the servers share, s2 joins it, and c3, read after them, gets it too.
  Write(Conf(), Client("c1", "transient") + Client("c2", "transient") + Server("s1", "transient", 80) +
                    Server("s2", "transient", 81) + Client("c3", "transient"));
  Start();
  auto dests = Destinations();
  // The size is asserted first because indexing a missing name inserts a null pointer, and two
  // nulls would compare equal.
  ASSERT_EQ(dests.size(), 5u);
  EXPECT_NE(dests["c1"], dests["c2"]);
  EXPECT_EQ(dests["s1"], dests["s2"]);
  EXPECT_NE(dests["c1"], dests["s1"]);
  EXPECT_EQ(dests["c3"], dests["s1"]);
  EXPECT_TRUE(dests["s1"]->IsPublic());
  EXPECT_FALSE(dests["c1"]->IsPublic());
}

TEST_F(TunnelFilesTest, EqualKeyFilesShareAcrossFiles) {
  const std::string keys = "tunnel-files-test/shared.dat";
  // The client section makes the destination and the server section in another file finds it by
  // the same key file. "shareddest" is no file name but selects the context's shared destination.
  Write(Conf(), Client("first", keys));
  Write(Extra("a.conf"), Server("second", keys, 80));
  Write(Extra("b.conf"), Client("third", "tunnel-files-test/other.dat") + Client("fourth", "shareddest"));
  Start();
  auto dests = Destinations();
  ASSERT_EQ(dests.size(), 4u);
  EXPECT_EQ(dests["first"], dests["second"]);
  EXPECT_TRUE(dests["first"]->IsPublic());  // the server side made it public
  EXPECT_NE(dests["third"], dests["first"]);
  EXPECT_EQ(dests["fourth"], context.GetSharedLocalDestination());
}

TEST_F(TunnelFilesTest, DestinationsGetTheOptionsOfTheirSide) {
  // Nicknames given in the file lose to the section's name on both sides. Pings are answered by
  // default on the server side, and on the client side only when the option asks for it.
  Write(Conf(), Client("client-side", "transient", "outbound.nickname=other\ninbound.nickname=other\n") +
                    Server("server-side", "tunnel-files-test/server.dat", 80, "inbound.nickname=other\n") +
                    Client("pinged", "tunnel-files-test/pinged.dat", "i2p.streaming.answerPings=true\n"));
  Start();
  auto dests = Destinations();
  ASSERT_EQ(dests.size(), 3u);
  EXPECT_EQ(dests["client-side"]->GetNickname(), "client-side");
  EXPECT_EQ(dests["server-side"]->GetNickname(), "server-side");
  EXPECT_FALSE(dests["client-side"]->GetStreamingSettings().answerPings);
  EXPECT_TRUE(dests["server-side"]->GetStreamingSettings().answerPings);
  EXPECT_TRUE(dests["pinged"]->GetStreamingSettings().answerPings);
  // The default encryption types differ by side: the client's destination supports type 0 and the
  // server's does not.
  EXPECT_TRUE(dests["client-side"]->SupportsEncryptionType(0));
  EXPECT_FALSE(dests["server-side"]->SupportsEncryptionType(0));
  EXPECT_TRUE(dests["server-side"]->SupportsEncryptionType(4));
}

TEST_F(TunnelFilesTest, ServerTunnelsAreKeyedByInPortAndTakeTheirSettings) {
  i2p::data::IdentHash allowed;
  allowed.Randomize();
  const std::string keys = "tunnel-files-test/web.dat";
  // All three sections use one destination. "web" and "same" both come to inport 6000, so the
  // second is turned down, and "v6" has no inport and is keyed by its port 5000. That leaves two
  // tunnels of three sections.
  Write(Conf(), Server("web", keys, 6000, "accesslist=" + allowed.ToBase32() + ",nonsense\nssl=true\n") +
                    "[same]\ntype=http\nhost=127.0.0.1\nport=5000\ninport=6000\nkeys=" + keys + "\n" +
                    "[v6]\ntype=server\nhost=::1\nport=5000\nkeys=" + keys + "\n");
  testutil::LogCapture log;
  Start();
  auto tunnels = context.GetServerTunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  auto dest = Destinations()["web"];
  ASSERT_TRUE(dest);
  ASSERT_TRUE(tunnels.count({dest->GetIdentHash(), 6000}));
  ASSERT_TRUE(tunnels.count({dest->GetIdentHash(), 5000}));
  auto web = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(tunnels[{dest->GetIdentHash(), 6000}]);
  ASSERT_TRUE(web);
  EXPECT_EQ(std::string(web->GetName()), "web");
  EXPECT_TRUE(web->IsSSL());
  EXPECT_TRUE(log.Contains("info - Clients: I2P server tunnel for destination/port " + dest->GetIdentHash().ToBase32() +
                           ".b32.i2p/6000 already exists"));
  auto v6 = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(tunnels[{dest->GetIdentHash(), 5000}]);
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->IsUniqueLocal());
  EXPECT_TRUE(web->IsUniqueLocal());
  EXPECT_TRUE(log.Contains("info - Clients: Disabling loopback address mapping"));
  EXPECT_TRUE(log.Contains("Access list entry \"nonsense\""));
  EXPECT_TRUE(log.Contains("info - Clients: 2 I2P server tunnels created"));
}

TEST_F(TunnelFilesTest, UdpServerForwardsAreKeyedByTheServicePort) {
  const std::string keys = "tunnel-files-test/udp.dat";
  // The lambda gives all UDP servers the same keys, so their forwards can differ only by port.
  auto udp = [&](const std::string& name, const std::string& host, int port, int inPort) {
    return "[" + name + "]\ntype=udpserver\nhost=" + host + "\nport=" + std::to_string(port) +
           "\ninport=" + std::to_string(inPort) + "\nkeys=" + keys + "\n";
  };
  // "first" and "again" share port 5000, so the second is refused even though the inports 6000 and
  // 6001 differ. With 5001, 5002 and 5003 that makes four forwards. The TCP section may use inport
  // 6000 as well, since server tunnels have their own table.
  Write(Conf(), udp("first", "127.0.0.1", 5000, 6000) + udp("again", "127.0.0.1", 5000, 6001) +
                    "[tcp]\ntype=server\nhost=127.0.0.1\nport=5000\ninport=6000\nkeys=" + keys + "\n" +
                    udp("v6", "::1", 5001, 6002) + udp("any", "0.0.0.0", 5002, 6003) + udp("any6", "::", 5003, 6004) +
                    "[udpclient]\ntype=udpclient\ndestination=unknown.i2p\nkeys=\nport=" + Port() + "\n");
  testutil::LogCapture log;
  Start();
  // The hash is taken through the TCP tunnel, which shares the key file, because Destinations does
  // not list forwards.
  auto dest = Destinations()["tcp"];
  ASSERT_TRUE(dest);
  const auto hash = dest->GetIdentHash();
  auto forwards = context.GetServerForwards();
  EXPECT_EQ(forwards.size(), 4u);
  ASSERT_TRUE(forwards.count({hash, 5000}));
  EXPECT_EQ(forwards[std::make_pair(hash, 5000)]->GetName(), "first");
  EXPECT_FALSE(forwards.count({hash, 6000}));
  EXPECT_TRUE(log.Contains("error - Clients: I2P Server Forward for destination/port " + hash.ToBase32() +
                           ".b32.i2p/5000 already exists"));
  EXPECT_TRUE(context.GetServerTunnels().count({hash, 6000}));
  for (auto [host, port, bound] : {std::tuple<std::string, int, std::string>{"::1", 5001, "::1"},
                                   {"0.0.0.0", 5002, "127.0.0.1"},
                                   {"::", 5003, "127.0.0.1"}})
    EXPECT_TRUE(log.Contains("Clients: I2P Server Forward created for UDP Endpoint " + host + ":" + std::to_string(port) +
                             " bound on " + bound + " for " + hash.ToBase32()))
        << host;
  EXPECT_TRUE(log.Contains("info - Clients: Disabling loopback address mapping"));  // the "::1" one
  // a UDP client forward without keys runs on the shared destination
  auto clients = context.GetClientForwards();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->second->GetLocalDestination(), context.GetSharedLocalDestination());
  // The UDP client forward is counted among the client tunnels.
  EXPECT_TRUE(log.Contains("info - Clients: 1 I2P client tunnels created"));
}

TEST_F(TunnelFilesTest, ReloadKeepsWhatIsStillConfiguredAndDropsTheRest) {
  // Both texts are built once, so their ports are the same in the second write and the reload
  // finds the tunnels again.
  const std::string kept = Client("kept", "tunnel-files-test/kept.dat");
  const std::string moved = Client("moved", "transient");
  Write(Conf(), kept + moved + Client("removed", "tunnel-files-test/removed.dat"));
  Start();
  auto before = Destinations();
  ASSERT_EQ(before.size(), 3u);
  auto tunnels = context.GetClientTunnels();
  std::shared_ptr<i2p::client::I2PService> keptTunnel;
  for (auto& [at, s] : tunnels)
    if (std::string(s->GetName()) == "kept") keptTunnel = s;
  // The test lets go of its own references before the reload. Only keptTunnel stays held, which
  // also keeps its address from being reused, so comparing pointers afterwards is meaningful.
  before.clear();
  tunnels.clear();

  Write(Conf(), kept + moved);
  // The capture begins after the first start, so the lines that start logged can't satisfy the
  // checks below.
  testutil::LogCapture log;
  context.ReloadConfig();
  auto after = Destinations();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["kept"], keptTunnel->GetLocalDestination());
  EXPECT_TRUE(log.Contains("info - Clients: I2P client tunnel destination updated"));  // new transient keys
  EXPECT_TRUE(log.Contains("info - Clients: 0 I2P client tunnels created"));
  bool keptIsTheSame = false;
  // The same object must still be in the table, not a new tunnel with the same name.
  for (auto& [at, s] : context.GetClientTunnels()) keptIsTheSame = keptIsTheSame || s == keptTunnel;
  EXPECT_TRUE(keptIsTheSame);
}

}  // namespace
