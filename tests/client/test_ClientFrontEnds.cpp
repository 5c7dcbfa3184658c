// The front ends the client context builds through the factories it is
// handed: which factory is called, with which settings and destination, on
// which thread; a missing factory; the reload; and a service that resolves
// names through a resolver of its own, with no client context behind it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "BuildTestHelpers.h"
#include "ClientTestHelpers.h"
#include "base/FS.h"
#include "base/Log.h"
#include "client/ClientFrontEnds.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace {

using i2p::client::ClientDestination;
using i2p::client::ClientFrontEnds;
using i2p::client::context;
namespace fs = std::filesystem;

// A listener that refuses every socket.
class RecordingAcceptor : public i2p::client::TCPIPAcceptor {
 public:
  RecordingAcceptor(const std::string& name, const std::string& address, uint16_t port,
                    std::shared_ptr<ClientDestination> dest)
      : TCPIPAcceptor(address, port, std::move(dest)), m_Name(name) {}
  // The pointer leads into the member string and is valid only as long as the acceptor.
  const char* GetName() override { return m_Name.c_str(); }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket>) override {
    return nullptr;
  }

 private:
  std::string m_Name;
};

// The record shared by the factories and the servers they make. They keep references to it, so it
// must outlive the context's stop, which still counts into it.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> made;  // one line per factory call
  // Same index as made: both grow together under the lock.
  std::vector<std::thread::id> threads;
  // Only calls that pass a destination add here, so its indexes match those of made only until the
  // first server is recorded.
  std::vector<std::shared_ptr<ClientDestination> > proxyDestinations;
  int serverStarts = 0, serverStops = 0;

  void Add(std::string line, std::shared_ptr<ClientDestination> dest = nullptr) {
    std::lock_guard<std::mutex> l(mutex);
    made.push_back(std::move(line));
    threads.push_back(std::this_thread::get_id());
    if (dest) proxyDestinations.push_back(std::move(dest));
  }
};

// Counts starts and stops and opens no socket, so the tests can enable servers without needing
// free ports.
class RecordingServer : public i2p::client::FrontEndServer {
 public:
  explicit RecordingServer(Calls& calls) : m_Calls(calls) {}
  void Start() override {
    std::lock_guard<std::mutex> l(m_Calls.mutex);
    m_Calls.serverStarts++;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(m_Calls.mutex);
    m_Calls.serverStops++;
  }

 private:
  Calls& m_Calls;
};

// Copies of the returned set still write to the same record, because the lambdas capture it by
// reference. A test can set single members to null or replace them before handing the set over.
ClientFrontEnds RecordingFrontEnds(Calls& calls) {
  using namespace i2p::client;
  ClientFrontEnds f;
  f.httpProxy = [&calls](const HttpProxySettings& s, ClientFrontEnds::Destination dest) {
    // The port is left out of the line, as the sections get a different free one on each run.
    // Flags print as 0 or 1.
    calls.Add("http " + s.name + " " + s.address + " outproxy=" + s.outproxy +
                  " helper=" + std::to_string(s.addressHelper) + " agent=" + std::to_string(s.sendUserAgent),
              dest);
    // The acceptor gets the port and destination from the settings, so the context can list it by
    // its endpoint like a real proxy.
    return std::make_shared<RecordingAcceptor>(s.name, s.address, s.port, dest);
  };
  f.socksProxy = [&calls](const SocksProxySettings& s, ClientFrontEnds::Destination dest) {
    calls.Add("socks " + s.name + " " + s.address + " outproxy=" + std::to_string(s.outproxyEnabled) + " " +
                  s.outproxyAddress + ":" + std::to_string(s.outproxyPort),
              dest);
    return std::make_shared<RecordingAcceptor>(s.name, s.address, s.port, dest);
  };
  f.samBridge = [&calls](const SamSettings& s) {
    calls.Add("sam " + s.address + " single=" + std::to_string(s.singleThread));
    return std::make_unique<RecordingServer>(calls);
  };
  f.bobCommandChannel = [&calls](const BobSettings& s) {
    calls.Add("bob " + s.address + ":" + std::to_string(s.port));
    return std::make_unique<RecordingServer>(calls);
  };
  f.i2cpServer = [&calls](const I2cpSettings& s) {
    calls.Add("i2cp " + s.address + ":" + std::to_string(s.port) + " single=" + std::to_string(s.singleThread));
    return std::make_unique<RecordingServer>(calls);
  };
  return f;
}

class ClientFrontEndsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the path is asked for, because the path depends on the data folder.
    clienttest::UseOptions();  // for the data folder
    m_Dir = i2p::fs::DataDirPath("front-ends-test");
    fs::remove_all(m_Dir);
    fs::create_directories(m_Dir);
    // The tests here expect either no fatal message or a certain one, so all are collected. The
    // function captures the fixture and is removed again in TearDown.
    i2p::log::SetThrowFunction([this](const std::string& s) { m_Fatal.push_back(s); });
  }
  void TearDown() override {
    // Stopped before the folder is removed, while the configuration and keys in it still exist.
    context.Stop();
    i2p::log::SetThrowFunction(nullptr);
    fs::remove_all(m_Dir);
  }
  // Writes the tunnel file, sets the options and hands over the factories before starting, since
  // the start is when all three are used.
  void Start(const std::string& conf, ClientFrontEnds frontEnds, const std::vector<std::string>& extra = {}) {
    std::ofstream(m_Dir + "/tunnels.conf", std::ios::trunc) << conf;
    // The folder named "none" is never created, so the sections in tunnels.conf are the only ones.
    std::vector<std::string> options = {"--tunconf=" + m_Dir + "/tunnels.conf", "--tunnelsdir=" + m_Dir + "/none"};
    options.insert(options.end(), extra.begin(), extra.end());
    clienttest::UseOptions(options);
    context.SetFrontEnds(std::move(frontEnds));
    context.Start();
  }
  static std::string Port() { return std::to_string(testutil::FreeLoopbackPort()); }
  // Ports are picked anew on each call. The key file of "sock" lies in the test's own folder and
  // is removed with it, so each test makes new keys.
  static std::string Sections() {
    return "[web]\ntype=httpproxy\nport=" + Port() + "\nkeys=shareddest\noutproxy=http://out.i2p:3128\naddresshelper=false\n"
           "senduseragent=true\n"
           "[sock]\ntype=socks\nport=" + Port() + "\nkeys=front-ends-test/sock.dat\noutproxy=10.1.1.1\n"
           "destinationport=1080\n";
  }

  std::string m_Dir;
  std::vector<std::string> m_Fatal;
  // What the factories record; it outlives the context's stop in TearDown.
  Calls m_Calls;
};

TEST_F(ClientFrontEndsTest, EveryFrontEndComesFromItsFactoryWithItsSettings) {
  auto& calls = m_Calls;
  Start(Sections(), RecordingFrontEnds(calls),
        {"--httpproxy.outproxy=http://main.i2p:80", "--socksproxy.outproxy.enabled=true",
         "--socksproxy.outproxy=127.0.0.9", "--socksproxy.outproxyport=9050", "--bob.enabled=true",
         "--bob.address=127.0.0.1", "--i2cp.enabled=true", "--i2cp.singlethread=false"});
  // The order is part of the check: main proxies, sections in file order, then SAM, BOB and I2CP.
  // The "sock" section has its outproxy enabled just by naming one, and its destinationport
  // becomes the outproxy port.
  const std::vector<std::string> expected = {
      "http HTTP Proxy 127.0.0.1 outproxy=http://main.i2p:80 helper=1 agent=0",
      "socks SOCKS 127.0.0.1 outproxy=1 127.0.0.9:9050",
      "http web 127.0.0.1 outproxy=http://out.i2p:3128 helper=0 agent=1",
      "socks sock 127.0.0.1 outproxy=1 10.1.1.1:1080",
      "sam 127.0.0.1 single=1",
      "bob 127.0.0.1:0",
      "i2cp 127.0.0.1:0 single=0",
  };
  EXPECT_EQ(calls.made, expected);
  // on the thread that started the context
  for (auto id : calls.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // the main proxies share their transient keys' destination; a section
  // on "shareddest" gets the shared one, a section with a key file its own
  auto shared = context.GetSharedLocalDestination();
  // Two main proxies and two sections; the three servers are handed no destination.
  ASSERT_EQ(calls.proxyDestinations.size(), 4u);
  EXPECT_NE(calls.proxyDestinations[0], shared);
  EXPECT_EQ(calls.proxyDestinations[1], calls.proxyDestinations[0]);
  EXPECT_EQ(calls.proxyDestinations[2], shared);
  EXPECT_NE(calls.proxyDestinations[3], shared);
  EXPECT_NE(calls.proxyDestinations[3], calls.proxyDestinations[0]);
  EXPECT_EQ(calls.serverStarts, 3);
  EXPECT_TRUE(context.GetSAMBridge() && context.GetBOBCommandChannel() && context.GetI2CPServer());
  // Only the sections are in this table; the main proxies are kept apart from it.
  EXPECT_EQ(context.GetClientTunnels().size(), 2u);
  EXPECT_TRUE(m_Fatal.empty());

  context.Stop();
  EXPECT_EQ(calls.serverStops, 3);
}

TEST_F(ClientFrontEndsTest, AReloadBuildsTheProxiesAgainThroughTheSameFactories) {
  auto& calls = m_Calls;
  Start(Sections(), RecordingFrontEnds(calls), {"--sam.enabled=false"});
  // Two main proxies and two sections; SAM is off here and BOB and I2CP are not enabled.
  ASSERT_EQ(calls.made.size(), 4u);
  auto firstHttp = context.GetHttpProxy();
  context.ReloadConfig();
  // the main proxies are made again; the sections, already there, are kept
  ASSERT_EQ(calls.made.size(), 8u);
  // Entries 4 and 5 are the main proxies of the reload. The other two of the eight calls show that
  // the sections go through their factories again as well, although the table stays at two
  // tunnels.
  EXPECT_EQ(calls.made[4].rfind("http HTTP Proxy ", 0), 0u);
  EXPECT_EQ(calls.made[5].rfind("socks SOCKS ", 0), 0u);
  // The old proxy is still held by firstHttp, so a new one cannot get the same address and pass
  // for it.
  EXPECT_NE(context.GetHttpProxy(), firstHttp);
  EXPECT_EQ(context.GetClientTunnels().size(), 2u);
}

TEST_F(ClientFrontEndsTest, AMissingFactoryIsOneErrorLineAndTheRestGoesOn) {
  struct Case {
    // The factory to take away, and the one line expected for it.
    const char* clear;
    const char* line;
  };
  const Case cases[] = {
      {"http", "Clients: HTTP Proxy is not part of this program, not started"},
      {"socks", "Clients: SOCKS Proxy is not part of this program, not started"},
      {"sam", "Clients: SAM bridge is not part of this program, not started"},
      {"bob", "Clients: BOB command channel is not part of this program, not started"},
      {"i2cp", "Clients: I2CP is not part of this program, not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clear);
    Calls calls;  // the context stops below, before it goes
    auto f = RecordingFrontEnds(calls);
    std::string what = c.clear;
    if (what == "http") f.httpProxy = nullptr;
    if (what == "socks") f.socksProxy = nullptr;
    if (what == "sam") f.samBridge = nullptr;
    if (what == "bob") f.bobCommandChannel = nullptr;
    if (what == "i2cp") f.i2cpServer = nullptr;
    testutil::LogCapture log;
    // Sections are added only when a proxy factory is missing, as only those two types of front
    // end can also be asked for by a section.
    Start(what == "http" || what == "socks" ? Sections() : "", f, {"--bob.enabled=true", "--i2cp.enabled=true"});
    int errors = 0;
    // Adds 1 for each matching line, so an unexpected error from the context shows up in the
    // count.
    for (const auto& line : log.Lines()) errors += line.find("error - Clients: ") != std::string::npos;
    EXPECT_TRUE(log.Contains(std::string("error - ") + c.line));
    if (what == "http" || what == "socks") {
      // the section of that type is named and skipped too
      const char* type = what == "http" ? "httpproxy" : "socks";
      const char* name = what == "http" ? "web" : "sock";
      EXPECT_TRUE(log.Contains(std::string("error - Clients: Tunnel ") + name + " of type " + type +
                               " is not part of this program, skipped"));
      // One for the main proxy and one for the section; the section of the other type still
      // becomes a tunnel.
      EXPECT_EQ(errors, 2);
      EXPECT_EQ(context.GetClientTunnels().size(), 1u);
    } else {
      EXPECT_EQ(errors, 1);
    }
    // everything else was made and started
    EXPECT_EQ(calls.made.size(), (what == "http" || what == "socks") ? 5u : 4u);
    // All three servers start when a proxy is missing, and two when a server is.
    EXPECT_EQ(calls.serverStarts, 2 + (what == "http" || what == "socks"));
    // A missing factory goes to the log only; the fatal function is for services that tried to
    // start and failed.
    EXPECT_TRUE(m_Fatal.empty());
    // Must happen inside the loop: the servers count their stop in calls, which ends with this
    // round.
    context.Stop();
  }
}

TEST_F(ClientFrontEndsTest, AFactoryThatThrowsIsReportedAsTheServiceThatCouldNotStart) {
  auto f = RecordingFrontEnds(m_Calls);
  // The return type has to be spelled out, since a body that only throws would be deduced as void
  // and would not fit the factory.
  f.i2cpServer = [](const i2p::client::I2cpSettings&) -> std::unique_ptr<i2p::client::FrontEndServer> {
    throw std::runtime_error("bind: Address already in use");
  };
  Start("", f, {"--i2cp.enabled=true", "--i2cp.port=7654"});
  ASSERT_EQ(m_Fatal.size(), 1u);
  // The text of the exception is appended unchanged after the address and port from the options.
  EXPECT_EQ(m_Fatal[0], "Unable to start I2CP at 127.0.0.1:7654: bind: Address already in use");
  EXPECT_FALSE(context.GetI2CPServer());
  EXPECT_TRUE(context.GetSAMBridge());
}

// A resolver of the test's own: the names it knows, and which it was asked.
class FakeResolver : public i2p::client::NameResolver {
 public:
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override {
    // Noted before the lookup, so names it does not know are recorded as well.
    asked.push_back(name);
    auto it = names.find(name);
    return it != names.end() ? std::make_shared<const i2p::client::Address>(it->second) : nullptr;
  }
  std::map<std::string, i2p::data::IdentHash> names;
  std::vector<std::string> asked;
};

TEST(ServiceSources, AServiceResolvesNamesThroughItsOwnResolver) {
  tunneltest::InitTestRouterContext();
  // Nothing in this test runs it, so the completions counted below are made within the calls to
  // CreateStream themselves.
  boost::asio::io_context io;
  auto dest = std::make_shared<ClientDestination>(io, i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true), false,
                                                  nullptr);
  auto service = std::make_shared<clienttest::RecordingService>(dest);
  FakeResolver resolver;
  i2p::data::IdentHash known;
  known.Randomize();
  resolver.names["site.i2p"] = known;
  service->SetSources({&resolver, nullptr});
  std::vector<i2p::data::IdentHash> requested;
  i2p::client::StreamSource source;
  // Always ready, so the service can ask for a stream at once and has no reason to wait.
  source.isReady = [] { return true; };
  source.createStream = [&](i2p::client::StreamRequestComplete done, const i2p::data::IdentHash& h, uint16_t) {
    requested.push_back(h);
    // Completes without a stream: the test is about which hash is asked for, not about a
    // connection.
    done(nullptr);
  };
  service->SetStreamSource(source);

  int completions = 0;
  testutil::LogCapture log;
  service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) { completions++; }, "site.i2p", 80);
  service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) { completions++; }, "other.i2p", 80);
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"site.i2p", "other.i2p"}));
  // The unknown name never gets as far as the stream source.
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0], known);
  // Both callers hear back: the first through the source's empty answer, the second although its
  // name was not found. A caller left without an answer would wait forever.
  EXPECT_EQ(completions, 2);
  EXPECT_TRUE(log.Contains("I2PService: Remote destination not found: other.i2p"));

  // without a resolver only literal addresses resolve, and nothing is asked
  service->SetSources({});
  // Starts the count afresh, so the one request expected below is that of the literal address.
  requested.clear();
  // The address holds the hash itself, so no lookup is needed to turn it into one.
  service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) {}, i2p::client::GetB32Address(known), 80);
  service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) {}, "site.i2p", 80);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0], known);
  // Still the two names from before: the resolver that was taken away is not asked again.
  EXPECT_EQ(resolver.asked.size(), 2u);
}

TEST(ServiceSources, AServiceWithNoDestinationAndNoSourceCannotBeMade) {
  // The defaults hold for the whole process, so they are saved here and put back at the end for
  // the tests that follow.
  auto defaults = i2p::client::GetDefaultServiceSources();
  i2p::client::SetDefaultServiceSources({});
  // With neither a destination nor default sources to turn to, the constructor must throw and not
  // leave a service without a destination.
  EXPECT_THROW(clienttest::RecordingService(nullptr), std::runtime_error);
  i2p::client::SetDefaultServiceSources(defaults);
}

}  // namespace
