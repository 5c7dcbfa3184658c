// The client context in this process: its start and stop order, the
// destinations of the proxies, key files, the protocol servers that cannot
// start, and the reload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ClientTestHelpers.h"
#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "common/Wait.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"

namespace {

using i2p::client::ClientContextTestAccess;
using i2p::client::context;

// The SAM datagram port the options hold, as the start line writes it.
std::string SamPortUDP() {
  uint16_t port = 0;
  i2p::config::GetOption("sam.portudp", port);
  return std::to_string(port);
}

// The texts of the lines that begin with prefix, in order.
std::vector<std::string> Texts(testutil::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> texts;
  for (const auto& line : log.Lines()) {
    // Only the first " - " ends the level, so a text with its own dash survives whole: "Clients:
    // Stopping Destinations - Clear" is not cut at "Clear".
    auto at = line.find(" - ");
    if (at == std::string::npos) continue;
    auto text = line.substr(at + 3);
    // rfind with position 0 can match only at the very start, which makes it a begins-with test; a
    // prefix found later in the text does not count.
    if (text.rfind(prefix, 0) == 0) texts.push_back(text);
  }
  return texts;
}

// Binary mode hands back bytes such as NUL unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests share the one process-wide context, so each must leave it stopped for the next, even
// when an ASSERT ends the body early.
class ClientContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    context.Stop();
    // Functions that tests install here capture their local variables by reference, so none may
    // stay installed for the next test.
    i2p::log::SetThrowFunction(nullptr);
  }
  // Null when the proxy does not run, so a test has to know that the proxy is there before it
  // follows the pointer.
  static std::shared_ptr<i2p::client::ClientDestination> HttpDest() {
    return context.GetHttpProxy() ? context.GetHttpProxy()->GetLocalDestination() : nullptr;
  }
  static std::shared_ptr<i2p::client::ClientDestination> SocksDest() {
    return context.GetSocksProxy() ? context.GetSocksProxy()->GetLocalDestination() : nullptr;
  }
};

TEST_F(ClientContextTest, StartsAndStopsInOrder) {
  // BOB and I2CP have to be switched on here; the HTTP proxy, the SOCKS proxy and the SAM bridge
  // start without being asked for.
  clienttest::UseOptions({"--bob.enabled=true", "--i2cp.enabled=true"});
  testutil::LogCapture log;
  context.Start();
  auto starting = Texts(log, "Clients: Starting ");
  ASSERT_EQ(starting.size(), 5u);
  // The line shows the port as configured, 0, and not the one the system picks; the bound port is
  // checked further down through the acceptor.
  EXPECT_EQ(starting[0], "Clients: Starting HTTP Proxy at 127.0.0.1:0");
  EXPECT_EQ(starting[1], "Clients: Starting SOCKS Proxy at 127.0.0.1:0");
  EXPECT_EQ(starting[2], "Clients: Starting SAM bridge at 127.0.0.1:[0|" + SamPortUDP() + "]");
  EXPECT_EQ(starting[3], "Clients: Starting BOB command channel at 127.0.0.1:0");
  EXPECT_EQ(starting[4], "Clients: Starting I2CP at 127.0.0.1:0");
  ASSERT_TRUE(context.GetSAMBridge() && context.GetBOBCommandChannel() && context.GetI2CPServer());

  auto shared = context.GetSharedLocalDestination();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->GetNickname(), "SharedDest");
  // The single reference is the context's own, although the proxies run: with default keys they
  // use another destination. It must be back at 0 after the stop.
  EXPECT_EQ(shared->GetRefCounter(), 1);
  EXPECT_EQ(context.FindLocalDestination(shared->GetIdentHash()), shared);
  // the destination's thread names itself once it runs
  EXPECT_TRUE(testutil::WaitUntil(
      [] {
        auto threads = clienttest::ThreadNames();
        return std::find(threads.begin(), threads.end(), "SharedDest") != threads.end();
      },
      std::chrono::seconds(5)));
  // the proxies listen on the ports the system gave them
  auto http = std::dynamic_pointer_cast<i2p::client::TCPIPAcceptor>(context.GetHttpProxy());
  // The context hands out the proxy as a general service; the bound endpoint is known only to the
  // acceptor type, hence the cast.
  ASSERT_TRUE(http);
  EXPECT_NE(http->GetLocalEndpoint().port(), 0);

  // Drops the lines of the start, so that the comparison below sees those of the stop alone.
  log.Clear();
  context.Stop();
  // Front ends go first and the shared destination last, so what uses a destination is stopped
  // before the destination itself. Moving a step in the context's stop means changing this list.
  const std::vector<std::string> expected = {
      "Clients: Stopping HTTP Proxy",
      "Clients: Stopping SOCKS Proxy",
      "Clients: Stopping SAM bridge",
      "Clients: Stopping BOB command channel",
      "Clients: Stopping I2CP",
      "Clients: Stopping AddressBook",
      "Clients: Stopping UDP Tunnels",
      "Clients: Stopping UDP Tunnels timers",
      "Clients: Stopping Destinations",
      "Clients: Stopping Destinations - Clear",
      "Clients: Stopping SharedLocalDestination",
  };
  EXPECT_EQ(Texts(log, "Clients: Stopping"), expected);
  EXPECT_FALSE(context.GetHttpProxy() || context.GetSocksProxy() || context.GetSAMBridge() ||
               context.GetBOBCommandChannel() || context.GetI2CPServer() || context.GetSharedLocalDestination());
  EXPECT_TRUE(context.GetDestinations().empty());
  // The test's own pointer keeps the object alive past the stop, which is what allows its counter
  // to be read here.
  EXPECT_EQ(shared->GetRefCounter(), 0);

  // a second stop finds nothing of its own to stop
  log.Clear();
  context.Stop();
  // The first five expected lines belong to the proxies and protocol servers, which are gone by
  // now. The other six, from the address book on, are logged on every stop, whether or not there
  // was anything to end.
  EXPECT_EQ(Texts(log, "Clients: Stopping"),
            std::vector<std::string>(expected.begin() + 5, expected.end()));
}

// The options are read straight into mappings and the context is never started; the prefix, with
// its dot, selects the section.
TEST_F(ClientContextTest, OptionsFromTheConfigurationTakeOnlyTheNamesOfThePrefix) {
  clienttest::UseOptions({"--httpproxy.i2cp.leaseSetPrivKey=abc", "--httpproxy.inbound.quantity=2"});
  i2p::util::Mapping shared, http, socks;
  context.ReadI2CPOptionsFromConfig("shareddest.", shared);
  const i2p::util::Mapping::Options sharedExpected = {
      {"inbound.length", "3"},    {"outbound.length", "3"},        {"inbound.quantity", "3"},
      {"outbound.quantity", "3"}, {"i2cp.leaseSetType", "3"},       {"i2cp.leaseSetEncType", "6,4,0"},
      {"i2p.streaming.profile", "2"}};
  // Comparing the whole map also catches an extra name, which looking up single entries would
  // miss.
  EXPECT_EQ(shared.GetOptions(), sharedExpected);

  context.ReadI2CPOptionsFromConfig("httpproxy.", http);
  // Twelve options plus the private key given above make 13; the SOCKS proxy below, without a key,
  // has 12. A new option common to both prefixes changes both counts.
  EXPECT_EQ(http.GetOptions().size(), 13u);
  EXPECT_EQ(http["inbound.quantity"], "2");
  // Only the inbound quantity was overridden, so the outbound one must not follow it.
  EXPECT_EQ(http["outbound.quantity"], "5");
  EXPECT_EQ(http["i2cp.leaseSetPrivKey"], "abc");
  EXPECT_EQ(http["i2p.streaming.maxWindowSize"], "512");
  // These three are left out of the mapping altogether and are not passed on with an empty or zero
  // value.
  EXPECT_FALSE(http.Contains("i2p.streaming.maxResends"));
  EXPECT_FALSE(http.Contains("i2p.streaming.maxOutboundSpeed"));
  EXPECT_FALSE(http.Contains("i2p.streaming.maxInboundSpeed"));

  context.ReadI2CPOptionsFromConfig("socksproxy.", socks);
  EXPECT_EQ(socks.GetOptions().size(), 12u);  // no private key given
  EXPECT_FALSE(socks.Contains("i2cp.leaseSetPrivKey"));
  EXPECT_EQ(socks["i2p.streaming.profile"], "1");
}

// Equal key names put both proxies on one destination, but that is the context's shared one only
// if the name is "shareddest".
TEST_F(ClientContextTest, ProxiesShareADestinationOnlyForEqualKeys) {
  struct Case {
    std::vector<std::string> options;
    // httpRuns: an HTTP proxy exists. shared: both proxies hold the same destination.
    // httpOnSharedDest: that of the HTTP proxy is the context's shared one.
    bool httpRuns, shared, httpOnSharedDest;
  };
  // By row: equal default keys give a common destination apart from the shared one; a different
  // SOCKS name splits them; without an HTTP proxy there is nothing to share; "shareddest" for both
  // puts them on the shared destination.
  const std::vector<Case> cases = {
      {{}, true, true, false},
      {{"--socksproxy.keys=transient-socks"}, true, false, false},
      {{"--httpproxy.enabled=false"}, false, false, false},
      {{"--httpproxy.keys=shareddest", "--socksproxy.keys=shareddest"}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
    clienttest::UseOptions(c.options);
    context.Start();
    auto shared = context.GetSharedLocalDestination();
    ASSERT_EQ(bool(context.GetHttpProxy()), c.httpRuns);
    auto socks = SocksDest();
    ASSERT_TRUE(socks);
    if (c.httpRuns) {
      EXPECT_EQ(HttpDest() == socks, c.shared);
      EXPECT_EQ(HttpDest() == shared, c.httpOnSharedDest);
      // A common destination carries the HTTP proxy's nickname, since that proxy starts first and
      // the SOCKS proxy joins it.
      EXPECT_EQ(HttpDest()->GetNickname(), c.httpOnSharedDest ? "SharedDest" : "HTTPProxy");
    }
    if (!c.shared) {
      EXPECT_NE(socks, shared);
      EXPECT_EQ(socks->GetNickname(), "SOCKSProxy");
    }
    // Each case needs a start of its own, as the options are read when the context starts.
    context.Stop();
  }
}

TEST_F(ClientContextTest, ProxySignatureTypesAboveElevenBecomeSeven) {
  // 12 is the first value replaced and 11 the last one kept, so an off-by-one in the limit fails
  // one of the two; 7 shows that the replacement value itself passes through.
  for (auto [given, expected] : {std::pair<int, int>{12, 7}, {11, 11}, {7, 7}}) {
    SCOPED_TRACE(given);
    clienttest::UseOptions({"--httpproxy.signaturetype=" + std::to_string(given), "--socksproxy.enabled=false"});
    context.Start();
    ASSERT_TRUE(HttpDest());
    EXPECT_EQ(HttpDest()->GetIdentity()->GetSigningKeyType(), expected);
    context.Stop();
  }
}

// The helper is on only if both options are true; each of the two false rows turns off one of
// them.
TEST_F(ClientContextTest, TheAddressHelperNeedsTheAddressBook) {
  struct Case {
    std::string helper, book;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"true", "true", true}, {"true", "false", false}, {"false", "true", false}}) {
    SCOPED_TRACE(c.helper + " " + c.book);
    clienttest::UseOptions({"--httpproxy.addresshelper=" + c.helper, "--addressbook.enabled=" + c.book,
                            "--socksproxy.enabled=false", "--sam.enabled=false"});
    context.Start();
    auto http = std::dynamic_pointer_cast<i2p::proxy::HTTPProxy>(context.GetHttpProxy());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->IsAddressHelper(), c.on);
    context.Stop();
  }
}

// Loading keys needs the options, which set the data folder, but not a running context, so none of
// these tests starts it.
class LoadPrivateKeysTest : public ClientContextTest {
 protected:
  void SetUp() override { clienttest::UseOptions(); }
  static std::string Ident(const i2p::data::PrivateKeys& keys) { return keys.GetPublic()->GetIdentHash().ToBase64(); }
};

// The name only has to begin with "transient": "transientX" counts as well, without any separator.
TEST_F(LoadPrivateKeysTest, TransientNamesNeverWriteAFile) {
  testutil::LogCapture log;
  for (const std::string name : {"transient", "transient-proxy", "transientX"}) {
    SCOPED_TRACE(name);
    i2p::data::PrivateKeys a, b;
    ASSERT_TRUE(context.LoadPrivateKeys(a, name));
    ASSERT_TRUE(context.LoadPrivateKeys(b, name));
    // Two loads under one name must differ, because nothing is kept between them. A proxy on such
    // a name therefore gets a new address whenever its keys are loaded.
    EXPECT_NE(Ident(a), Ident(b));
    EXPECT_FALSE(std::filesystem::exists(i2p::fs::DataDirPath(name)));
    EXPECT_TRUE(log.Contains("Clients: New transient keys address " + i2p::client::AddressBook::ToAddress(a.GetPublic()) + " created"));
  }
}

TEST_F(LoadPrivateKeysTest, OtherNamesAreKeyFilesInTheDataFolder) {
  // "transien" is one letter short of the transient prefix and so is an ordinary file name. The
  // second name starts with a slash but must still end up below the data folder.
  for (const std::string name : {"transien", "/rooted-keys.dat"}) {
    SCOPED_TRACE(name);
    testutil::LogCapture log;
    // Joined by hand, because the log line is expected to hold exactly this text; for the second
    // name that means two slashes in a row.
    const std::string path = i2p::fs::GetDataDir() + "/" + name;
    // A file left by an earlier run would be loaded, and the lines about a new file would never
    // appear.
    std::filesystem::remove(path);
    i2p::data::PrivateKeys made, loaded;
    ASSERT_TRUE(context.LoadPrivateKeys(made, name, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4));
    ASSERT_TRUE(std::filesystem::exists(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // since the file holds private keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.Contains("Clients: New private keys file " + path + " for " + i2p::client::AddressBook::ToAddress(made.GetPublic()) +
                             " created"));
    // No key types are passed this time, so the crypto type 4 checked below can only come from the
    // file.
    ASSERT_TRUE(context.LoadPrivateKeys(loaded, name));
    EXPECT_EQ(Ident(loaded), Ident(made));
    EXPECT_EQ(loaded.GetPublic()->GetCryptoKeyType(), 4);
    EXPECT_TRUE(log.Contains("Clients: Local address " + i2p::client::AddressBook::ToAddress(made.GetPublic()) + " loaded"));
  }
  // Taking the leading slash as an absolute path would have put the keys in the root of the file
  // system.
  EXPECT_FALSE(std::filesystem::exists("/rooted-keys.dat"));
}

TEST_F(LoadPrivateKeysTest, BadContentIsReportedAndLeftAsItIs) {
  const std::string path = i2p::fs::DataDirPath("bad-keys.dat");
  // The second content is a single NUL byte, built by count because a literal "\0" would convert
  // to an empty string.
  for (const std::string& content : {std::string("not keys at all"), std::string(1, '\0')}) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // keys are loaded.
    std::ofstream(path, std::ios::binary) << content;
    testutil::LogCapture log;
    i2p::data::PrivateKeys keys;
    EXPECT_FALSE(context.LoadPrivateKeys(keys, "bad-keys.dat"));
    EXPECT_TRUE(log.Contains("Clients: Failed to load keyfile bad-keys.dat"));
    // A file that cannot be read as keys must not be replaced by new ones: that would destroy
    // whatever the user had there.
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST_F(LoadPrivateKeysTest, KeysThatCannotBeSavedStillServe) {
  testutil::LogCapture log;
  i2p::data::PrivateKeys keys;
  // The folder does not exist, so the write fails. The call still returns true with usable keys;
  // only the log tells that they will not survive a restart.
  EXPECT_TRUE(context.LoadPrivateKeys(keys, "no-such-folder/keys.dat"));
  ASSERT_TRUE(keys.GetPublic());
  EXPECT_TRUE(log.Contains("error - Clients: Can't save private keys for " + i2p::client::AddressBook::ToAddress(keys.GetPublic()) + ": "));
  EXPECT_FALSE(log.Contains("Clients: New private keys file "));
}

TEST_F(ClientContextTest, ABusySAMPortIsReportedAndTheOthersStillStart) {
  // Holds the port until the end of the test, so the bridge's bind has to fail.
  testutil::BusyPort busy;
  ASSERT_NE(busy.Port(), 0);
  const std::string port = std::to_string(busy.Port());
  clienttest::UseOptions({"--sam.port=" + port, "--bob.enabled=true", "--i2cp.enabled=true"});
  std::mutex m;
  std::vector<std::string> fatal;
  // The function may be called from a thread other than the test's, hence the lock around the
  // list.
  i2p::log::SetThrowFunction([&](const std::string& s) {
    std::lock_guard<std::mutex> l(m);
    fatal.push_back(s);
  });
  testutil::LogCapture log;
  context.Start();
  EXPECT_TRUE(log.Contains("critical - Clients: Exception in SAM bridge: "));
  ASSERT_EQ(fatal.size(), 1u);
  const std::string prefix = "Unable to start SAM bridge at 127.0.0.1:[" + port + "|" + SamPortUDP() + "]: ";
  EXPECT_EQ(fatal[0].rfind(prefix, 0), 0u) << fatal[0];
  // Something must follow the prefix, but the reason is worded by the system and so is not
  // compared.
  EXPECT_GT(fatal[0].size(), prefix.size());
  EXPECT_FALSE(context.GetSAMBridge());
  EXPECT_TRUE(context.GetBOBCommandChannel());
  EXPECT_TRUE(context.GetI2CPServer());
  EXPECT_TRUE(context.GetHttpProxy());
}

TEST_F(ClientContextTest, AProxyThatCannotStartIsReported) {
  // The address cannot be parsed, which makes the start fail whatever ports are free on the
  // machine.
  clienttest::UseOptions({"--httpproxy.address=not-an-address", "--sam.enabled=false"});
  std::vector<std::string> fatal;
  i2p::log::SetThrowFunction([&](const std::string& s) { fatal.push_back(s); });
  testutil::LogCapture log;
  context.Start();
  EXPECT_TRUE(log.Contains("critical - Clients: Exception in HTTP Proxy: "));
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0].rfind("Unable to start HTTP Proxy at not-an-address:0: ", 0), 0u) << fatal[0];
  EXPECT_FALSE(context.GetHttpProxy());
  // the SOCKS proxy then loads its keys itself
  ASSERT_TRUE(SocksDest());
  // With default keys it would share the destination named "HTTPProxy"; the failed proxy left none
  // to join.
  EXPECT_EQ(SocksDest()->GetNickname(), "SOCKSProxy");
}

TEST_F(ClientContextTest, ReloadKeepsWhatIsStillConfiguredAndDropsTheRest) {
  const std::string tunConf = i2p::fs::DataDirPath("reload-tunnels.conf");
  std::filesystem::remove(tunConf);
  clienttest::UseOptions({"--sam.enabled=false", "--tunconf=" + tunConf});
  i2p::data::PrivateKeys keptKeys;
  // Saves the key file before the start, so that the section written later loads the same identity
  // as keptDest.
  ASSERT_TRUE(context.LoadPrivateKeys(keptKeys, "reload-kept.dat"));
  context.Start();
  // by the reload, the tunnel files hold a section for the first endpoint
  // only, on its destination's keys
  std::ofstream(tunConf, std::ios::trunc) << "[kept]\ntype=socks\nport=1\nkeys=reload-kept.dat\n";
  // A reference to the context's own table, so the entries put in below are what the reload goes
  // through.
  auto& tunnels = ClientContextTestAccess::ClientTunnels(context);
  auto keptDest = context.CreateNewLocalDestination(keptKeys, false);
  auto droppedDest = context.CreateNewLocalDestination();
  // No service is ever put on this one, so the reload should drop it for lack of use.
  auto unusedDest = context.CreateNewLocalDestination();
  auto kept = std::make_shared<clienttest::RecordingService>(keptDest);
  auto removed = std::make_shared<clienttest::RecordingService>(droppedDest);
  std::weak_ptr<clienttest::RecordingService> removedWeak = removed;
  boost::asio::ip::tcp::endpoint keptAt(boost::asio::ip::make_address("127.0.0.1"), 1),
      removedAt(boost::asio::ip::make_address("127.0.0.1"), 2);
  tunnels[keptAt] = kept;
  tunnels[removedAt] = removed;
  // Leaves the table as the only owner, so the weak pointer expires exactly when the context lets
  // go of the service.
  removed.reset();
  auto oldShared = context.GetSharedLocalDestination();
  std::weak_ptr<i2p::client::I2PService> oldHttp = context.GetHttpProxy();
  // Only the hash is kept, and above only a weak pointer to the proxy, so the test itself does not
  // hold up their release.
  auto oldHttpHash = HttpDest()->GetIdentHash();

  testutil::LogCapture log;
  context.ReloadConfig();
  EXPECT_EQ(Texts(log, "Clients: Reloading").size(), 1u);
  auto now = context.GetClientTunnels();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.begin()->second, kept);
  // The running service is left alone, not stopped and started again: its connections would not
  // outlive that.
  EXPECT_EQ(kept->stops, 0);
  EXPECT_TRUE(removedWeak.expired());  // stopped and released
  // The test holds pointers to all three destinations, so what the lookups show is whether the
  // context still lists them.
  EXPECT_EQ(context.FindLocalDestination(keptDest->GetIdentHash()), keptDest);
  EXPECT_FALSE(context.FindLocalDestination(droppedDest->GetIdentHash()));
  EXPECT_FALSE(context.FindLocalDestination(unusedDest->GetIdentHash()));
  // a new shared destination, new proxies on new transient destinations
  auto newShared = context.GetSharedLocalDestination();
  ASSERT_TRUE(newShared);
  EXPECT_NE(newShared->GetIdentHash(), oldShared->GetIdentHash());
  EXPECT_EQ(newShared->GetNickname(), "SharedDest");
  EXPECT_FALSE(context.FindLocalDestination(oldShared->GetIdentHash()));
  EXPECT_NE(HttpDest()->GetIdentHash(), oldHttpHash);
  EXPECT_EQ(HttpDest(), SocksDest());
  // A stopped listener lets go once its thread has closed it; its
  // destination, unused then, goes at the next reload.
  ASSERT_TRUE(testutil::WaitUntil([&] { return oldHttp.expired(); }, std::chrono::seconds(10)));
  context.ReloadConfig();
  EXPECT_FALSE(context.FindLocalDestination(oldHttpHash));
  std::filesystem::remove(tunConf);
}

TEST_F(ClientContextTest, ReloadedProxiesBindTheirPortsAgain) {
  const uint16_t http = testutil::FreeLoopbackPort(), socks = testutil::FreeLoopbackPort();
  // Zero would let the system choose a port and equal numbers would clash with each other; either
  // would make the test meaningless.
  ASSERT_TRUE(http && socks && http != socks);
  clienttest::UseOptions({"--httpproxy.port=" + std::to_string(http), "--socksproxy.port=" + std::to_string(socks),
                          "--sam.enabled=false"});
  context.Start();
  testutil::LogCapture log;
  // The second reload matters too: it has to take the ports from listeners that were themselves
  // made by a reload.
  for (int i = 0; i < 2; i++) context.ReloadConfig();
  EXPECT_FALSE(log.Contains("Exception in"));
  auto proxy = std::dynamic_pointer_cast<i2p::client::TCPIPAcceptor>(context.GetHttpProxy());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetLocalEndpoint().port(), http);
}

TEST_F(ClientContextTest, ReloadBeforeStartOnlyLogs) {
  clienttest::UseOptions();
  // A context of its own, never started, so nothing done to the process-wide one can show up in
  // it.
  i2p::client::ClientContext fresh;
  testutil::LogCapture log;
  fresh.ReloadConfig();
  // The general prefix "Clients: " makes this the only line allowed: no proxy, tunnel or
  // destination may be touched.
  EXPECT_EQ(Texts(log, "Clients: "), std::vector<std::string>{"Clients: Reloading configuration"});
  EXPECT_FALSE(fresh.GetSharedLocalDestination());
  EXPECT_TRUE(fresh.GetDestinations().empty());
}

TEST_F(ClientContextTest, KnownKeysGiveTheRegisteredDestination) {
  clienttest::UseOptions();
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  auto first = context.CreateNewLocalDestination(keys, false);
  testutil::LogCapture log;
  // Asks for a public destination this time, to show that the registered one comes back without
  // being changed.
  auto second = context.CreateNewLocalDestination(keys, true);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second->IsPublic());  // its options stay
  EXPECT_TRUE(log.Contains("warn - Clients: Local destination " + i2p::client::AddressBook::ToAddress(keys.GetPublic()) + " exists"));

  // a missing hash moves nothing
  i2p::data::IdentHash missing, target;
  missing.Randomize();
  target.Randomize();
  EXPECT_FALSE(context.ReplaceLocalDestinationHash(missing, target));
  EXPECT_FALSE(context.FindLocalDestination(target));
  // The destination moves to the new key in the table; the lookup must then give the same object
  // and not a copy.
  EXPECT_TRUE(context.ReplaceLocalDestinationHash(first->GetIdentHash(), target));
  EXPECT_EQ(context.FindLocalDestination(target), first);
}

}  // namespace
