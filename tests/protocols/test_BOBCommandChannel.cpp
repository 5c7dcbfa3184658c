// The BOB command channel's commands as a client sees them, played by a
// client written apart from the channel (py/bob_transcript.py): refusals in
// their order, settings that survive "setnick", nicknames shared between
// connections, proxies of a tunnel type, and the status lines byte for byte.
// The channel's destinations and proxies are the test's (BOBTestHelpers.h);
// the greeting and the line rules are the end-to-end test's
// (tests/e2e/test_BOBNetwork.cpp), on a router.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BOBTestHelpers.h"
#include "common/LogCapture.h"
#include "crypto/Signature.h"
#include "data/Identity.h"

namespace {

using namespace bobtest;

// The alphabet is I2P's base64, with - and ~ in place of + and /, and up to two = at the end. The
// "<~" steps splice it into a regular expression, sometimes inside a named group, whose match is
// then read from p.vars or put into a later step as ${name}.
constexpr const char* kB64 = "[A-Za-z0-9~-]+={0,2}";

std::string P(uint16_t port) { return std::to_string(port); }

// The status line of a nickname as the client reads it.
std::string Data(const std::string& nick, bool starting, bool running, bool keys, bool quiet, const std::string& inport,
                 const std::string& inhost, const std::string& outport, const std::string& outhost,
                 const std::string& proxyType = "NONE", bool proxyStart = false) {
  // STOPPING is fixed at false, so no script here can expect anything else. Ports and hosts come
  // as text because an unset one reads "not_set" rather than a number or an address.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return "DATA NICKNAME: " + nick + " STARTING: " + b(starting) + " RUNNING: " + b(running) +
         " STOPPING: false KEYS: " + b(keys) + " QUIET: " + b(quiet) + " INPORT: " + inport + " INHOST: " + inhost +
         " OUTPORT: " + outport + " OUTHOST: " + outhost + " PROXYTYPE: " + proxyType + " PROXYSTART: " + b(proxyStart);
}

// Text that does not parse gives 0xFFFF, so that an unreadable destination fails an equality check
// instead of passing with the type of an identity that was never filled.
uint16_t SigningTypeOf(const std::string& base64) {
  i2p::data::IdentityEx identity;
  return identity.FromBase64(base64) ? identity.GetSigningKeyType() : 0xFFFF;
}

class BOBCommandTest : public BOBTest {};

// One connection plays the whole script. Each refused start is followed by the setting it asked
// for, so the next start gets one check further: keys first, then a complete inbound or outbound
// side, then the inhost address, then the outhost address. Moving a step changes which refusal
// comes next.
TEST_F(BOBCommandTest, RefusalsComeInOrderAndSettingsSurviveTheNickname) {
  StartChannel();
  // The capture must exist before the script plays, because the log checks further down look for
  // lines written while it runs.
  testutil::LogCapture log;
  const uint16_t port = FreePort();
  Played p;
  // Refused commands must leave the earlier value alone: after "setkeys junk" and "newkeys 4",
  // getdest still gives ${ed}. The operand "80x" is taken as 80, which the status lines show as
  // OUTPORT, while 70000 and -1 are refused as ports. An operand without digits is treated in two
  // ways: "newkeys abc" still answers with a key, but "outport abc" closes the connection, so it
  // has to be the last step.
  ExpectPlays({"> start",
               "< ERROR Keys must be set.",
               "> newkeys 1",
               std::string("<~ OK (?P<p256>") + kB64 + ")",
               "> start",
               "< ERROR (inhost):inport or outhost:outport must be set.",
               "> inhost localhost",
               "< OK inhost set",
               "> inport " + P(port),
               "< OK inbound port set",
               "> start",
               "< ERROR inhost must be a valid IPv4 address.",
               "> outhost somewhere",
               "< OK outhost set",
               "> inhost 127.0.0.1",
               "< OK inhost set",
               "> start",
               "< ERROR outhost must be a IPv4 address.",
               "> outport 70000",
               "< ERROR port out of range",
               "> outport -1",
               "< ERROR port out of range",
               "> outport 80x",
               "< OK outbound port set",
               "> outport",
               "< ERROR empty outport",
               "> inport",
               "< ERROR empty inport",
               "> outhost",
               "< ERROR empty outhost",
               "> outhost 127.0.0.1",
               "< OK outhost set",
               "> option inbound.length=2",
               "< OK option inbound.length set to 2",
               "> option inbound.length=3",
               "< OK option inbound.length set to 3",
               "> option outbound.nickname=a=b",
               "< OK option outbound.nickname set to a=b",
               "> option x",
               "< ERROR malformed",
               "> settunneltype SOCKS",
               "< ERROR no tunnel type has been set",
               "> quiet",
               "< ERROR no nickname has been set",
               "> setnick web",
               "< OK Nickname set to web",
               "> quiet False",
               "< OK Quiet set",
               "> status web",
               "< OK " + Data("web", false, false, false, true, P(port), "127.0.0.1", "80", "127.0.0.1"),
               "> status",
               "< ERROR no nickname has been set",
               "> status other",
               "< ERROR no nickname has been set",
               "> newkeys abc",
               std::string("<~ OK (?P<ed>") + kB64 + ")",
               "> getdest",
               "< OK ${ed}",
               "> setkeys junk",
               "< ERROR invalid keys",
               "> getdest",
               "< OK ${ed}",
               "> newkeys 4",
               "< ERROR unsupported signature type",
               "> getdest",
               "< OK ${ed}",
               "> getkeys",
               std::string("<~ OK (?P<keys>") + kB64 + ")",
               "> stop",
               "< ERROR tunnel is inactive",
               // the nickname changes, the settings stay: this start uses them
               "> setnick web2",
               "< OK Nickname set to web2",
               "> start",
               "< OK Tunnel starting",
               "> start",
               "< ERROR tunnel is active",
               "> quiet",
               "< ERROR tunnel is active",
               "> setnick web2",
               "< ERROR tunnel is active",
               "> status web2",
               "< OK " + Data("web2", false, true, true, true, P(port), "127.0.0.1", "80", "127.0.0.1"),
               "> outport abc",
               "<closed"},
              &p);
  // The first newkeys had the operand 1 and must give ECDSA P256; the one with "abc" must give
  // Ed25519. The inequality alone would also pass on 0xFFFF, so the equality after it is what
  // proves that the destination was parsed.
  EXPECT_NE(SigningTypeOf(p.vars["p256"]), i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  EXPECT_EQ(SigningTypeOf(p.vars["p256"]), i2p::crypto::SIGNING_KEY_TYPE_ECDSA_SHA256_P256);
  EXPECT_EQ(SigningTypeOf(p.vars["ed"]), i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  EXPECT_TRUE(log.Contains("BOB: Error on newkeys: ")) << Joined(log);
  EXPECT_TRUE(log.Contains("BOB: Runtime exception: ")) << Joined(log);
  // the private keys are never logged; getkeys gave them whole
  EXPECT_FALSE(log.Contains(p.vars["keys"].substr(0, 600)));
  // The getkeys reply is read back as private keys, and their public half must be the destination
  // newkeys answered with. This ties the two replies together; a FromBase64 result of 0 means
  // nothing was read.
  i2p::data::PrivateKeys keys;
  EXPECT_GT(keys.FromBase64(p.vars["keys"]), 0u);
  EXPECT_EQ(keys.GetPublic()->ToBase64(), p.vars["ed"]);

  // Exactly one entry shows that none of the refused starts made a destination, and the size is
  // asserted first because options[0] is read next. A repeated option keeps its last value, 3 over
  // 2, and an option splits at its first =, so "outbound.nickname=a=b" has the value "a=b". Both
  // were given before either setnick and still reached the start.
  auto record = m_Env->GetRecord();
  ASSERT_EQ(record.options.size(), 1u);
  EXPECT_EQ(record.options[0]["inbound.length"], "3");
  EXPECT_EQ(record.options[0]["outbound.nickname"], "a=b");
  // the channel serves others after a connection ended on an error
  ExpectPlays({"> help zap", "< OK zap - Shuts down BOB.", "> status web2",
               "< OK " + Data("web2", false, true, true, true, P(port), "127.0.0.1", "80", "127.0.0.1")});
}

// Nickname a is started on the first connection and then handled wholly from c2, so its keys,
// state and settings must live in the channel and not in the session that made it.
TEST_F(BOBCommandTest, NicknamesOutliveTheirConnectionsAndOthersTakeThemOver) {
  StartChannel();
  const uint16_t port = FreePort();
  const std::string host = "127.0.0.1";
  Played p;
  // A "connect" step opens a further connection, and its two greeting lines must be read before
  // the first command goes out. On c2, a is refused to setnick while it runs but can be picked up
  // by getnick, which brings its destination along. Nickname b is never started, so stop finds no
  // tunnel for it, clear still answers OK, and the list holds a alone.
  ExpectPlays({"> setnick a", "< OK Nickname set to a", "> newkeys", std::string("<~ OK (?P<dest>") + kB64 + ")",
               "> inport " + P(port), "< OK inbound port set", "> start", "< OK Tunnel starting",
               // zap: no reply, and the nickname runs on
               "> zap", "<closed",
               "connect c2 " + host + " " + P(Port()), "< BOB 00.00.10", "< OK",
               "> status a", "< OK " + Data("a", false, true, true, false, P(port), "not_set", "not_set", "not_set"),
               "> setnick a", "< ERROR tunnel is active",
               "> getnick", "< ERROR no nickname has been set",
               "> getnick a", "< OK Nickname set to a",
               "> getdest", "< OK ${dest}",
               "> stop", "< OK Tunnel stopping",
               "> status a", "< OK " + Data("a", true, false, true, false, P(port), "not_set", "not_set", "not_set"),
               "> stop", "< ERROR tunnel is inactive",
               // the destination runs on: a start from here starts it again with these settings
               "> outhost 127.0.0.1", "< OK outhost set",
               "> start", "< OK Tunnel starting",
               "> status a", "< OK " + Data("a", false, true, true, false, P(port), "not_set", "not_set", "not_set"),
               "> getnick nosuch", "< ERROR no nickname has been set",
               // a getnick of an unknown name leaves no current nickname: a start makes a new one
               "> setnick b", "< OK Nickname set to b",
               "> stop", "< ERROR tunnel not found",
               "> clear", "< OK cleared",
               "> list", "< " + Data("a", false, true, true, false, P(port), "not_set", "not_set", "not_set"),
               "< OK Listing done",
               "> quit", "< OK Bye!", "<closed"},
              &p);
  // The pointer is asserted before it is used. Finding a still running after "quit" shows that
  // quit ends the connection and not the nickname.
  ASSERT_TRUE(m_Channel->FindDestination("a"));
  EXPECT_TRUE(m_Channel->FindDestination("a")->IsRunning());
  EXPECT_EQ(m_Env->GetRecord().options.size(), 1u);  // one destination was made
}

TEST_F(BOBCommandTest, StatusAndListLinesByteForByte) {
  StartChannel();
  const uint16_t port = FreePort();
  // The steps are collected in a vector because the later list must repeat lines worked out in the
  // loop. "pending" is listed on its own connection before any start; it is never started, and the
  // final list, read on another connection, must not hold it.
  std::vector<std::string> steps = {"> list", "< OK Listing done", "> setnick pending", "< OK Nickname set to pending",
                                    "> list", "< " + Data("pending", false, false, false, false, "not_set", "not_set",
                                                          "not_set", "not_set"),
                                    "< OK Listing done"};
  // ten started nicknames: their list is longer than a command line
  std::vector<std::string> lines;
  // n0 is set on the connection that held "pending", replacing that name. Each round then opens
  // the connection for the next one, c2 to c11, so the last of them is left for the HTTP proxy
  // nickname.
  for (int i = 0; i < 10; i++) {
    const std::string nick = "n" + std::to_string(i);
    for (const std::string& s : std::vector<std::string>{"> setnick " + nick, "< OK Nickname set to " + nick, std::string("> newkeys"),
                                 std::string("<~ OK ") + kB64, std::string("> outhost 127.0.0.1"),
                                 std::string("< OK outhost set"), std::string("> start"),
                                 std::string("< OK Tunnel starting")})
      steps.push_back(s);
    // each start needs a fresh connection: the last one is active
    steps.push_back("connect c" + std::to_string(i + 2) + " 127.0.0.1 " + P(Port()));
    steps.push_back("< BOB 00.00.10");
    steps.push_back("< OK");
    // The line is kept for the list check at the end, where the same nickname must read the same
    // from another connection.
    lines.push_back(Data(nick, false, true, true, false, "not_set", "not_set", "not_set", "127.0.0.1"));
  }
  // an HTTP proxy nickname: starting, not running, its proxy stored
  for (const std::string& s : std::vector<std::string>{"> settunneltype httpproxy", "< OK tunnel type set to HTTP proxy",
                               "> setnick web", "< OK Nickname set to web", "> newkeys", std::string("<~ OK ") + kB64,
                               "> inhost 127.0.0.1", "< OK inhost set", "> inport " + P(port),
                               "< OK inbound port set", "> outhost 127.0.0.1", "< OK outhost set", "> start",
                               "< OK Tunnel starting"})
    steps.push_back(s);
  // With a proxy type the nickname stays at STARTING: true and RUNNING: false, unlike the ten
  // plain tunnels, and the last two fields name the stored proxy.
  const std::string web =
      Data("web", true, false, true, false, P(port), "127.0.0.1", "not_set", "127.0.0.1", "HTTPPROXY", true);
  steps.push_back("> status web");
  steps.push_back("< OK " + web);
  steps.push_back("> list");
  // The list must give n0 to n9 and then web, which is both the order of their starts and the
  // order of their names.
  for (const auto& l : lines) steps.push_back("< " + l);
  steps.push_back("< " + web);
  steps.push_back("< OK Listing done");
  // Each line counts with its line feed. A line for n0 has 189 characters, so the ten make 10 *
  // 190 = 1900 bytes, well over the 1025 that a received command line may take. The check keeps
  // the list from shrinking below that limit unnoticed.
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  EXPECT_GT(bytes, 1025u);
  // stopped, the proxy goes
  for (const std::string& s : std::vector<std::string>{"> stop", "< OK Tunnel stopping", "> status web",
                               "< OK " + Data("web", true, false, true, false, P(port), "127.0.0.1", "not_set",
                                              "127.0.0.1")})
    steps.push_back(s);
  // The status after the stop leaves the last two arguments of Data at their defaults, so it
  // expects PROXYTYPE: NONE and PROXYSTART: false while STARTING remains true.
  ExpectPlays(steps);
  // One entry in made means that the ten plain tunnels asked for no proxy. Its text shows where
  // the settings went: inhost and inport are the proxy's own address, and outhost is its outproxy.
  auto record = m_Env->GetRecord();
  ASSERT_EQ(record.made.size(), 1u);
  EXPECT_EQ(record.made[0], "http web 127.0.0.1:" + P(port) + " outproxy 127.0.0.1 helper 1 agent 1");
  auto proxies = m_Env->Proxies();
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->starts, 1);
  EXPECT_EQ(proxies[0]->stops, 1);
}

// Both nicknames are of the SOCKS type; the first gets its proxy and the second has its proxy
// fail.
TEST_F(BOBCommandTest, ASocksNicknameGetsItsUpstreamAndAFailedProxyIsReported) {
  StartChannel();
  testutil::LogCapture log;
  const uint16_t port = FreePort();
  ExpectPlays({"> settunneltype socks", "< OK tunnel type set to SOCKS", "> setnick s", "< OK Nickname set to s",
               "> newkeys", std::string("<~ OK ") + kB64, "> inhost 127.0.0.1", "< OK inhost set",
               "> inport " + P(port), "< OK inbound port set", "> outhost 127.0.0.2", "< OK outhost set",
               "> outport 1080", "< OK outbound port set", "> start", "< OK Tunnel starting", "> status s",
               "< OK " + Data("s", true, false, true, false, P(port), "127.0.0.1", "1080", "127.0.0.2", "SOCKS", true)});
  // Failure is switched on only after s has its proxy. The start of f is still answered with OK,
  // so the client learns of the failure from the status line, which names no proxy, and the reason
  // goes to the log. The nickname can be stopped all the same.
  m_Env->SetProxiesFail(true);
  ExpectPlays({"> settunneltype socks", "< OK tunnel type set to SOCKS", "> setnick f", "< OK Nickname set to f",
               "> newkeys", std::string("<~ OK ") + kB64, "> inport " + P(port), "< OK inbound port set",
               "> start", "< OK Tunnel starting", "> status f",
               "< OK " + Data("f", true, false, true, false, P(port), "not_set", "not_set", "not_set"),
               "> stop", "< OK Tunnel stopping", "> settunneltype", "< ERROR no tunnel type has been set"});
  auto record = m_Env->GetRecord();
  ASSERT_EQ(record.made.size(), 2u);
  EXPECT_EQ(record.made[0], "socks s 127.0.0.1:" + P(port) + " upstream off 127.0.0.2:1080");
  EXPECT_TRUE(log.Contains("Clients: Exception in SOCKS Proxy: bind: Address already in use")) << Joined(log);
}

// An unset inhost listens on the loopback address alone.
TEST_F(BOBCommandTest, AnEmptyInhostListensOn127001Only) {
  StartChannel();
  const uint16_t port = FreePort();
  // The inbound side is complete with a port alone. The status goes on saying INHOST: not_set, so
  // only real connections can show which address is listened on.
  ExpectPlays({"> setnick m", "< OK Nickname set to m", "> newkeys", std::string("<~ OK ") + kB64,
               "> inport " + P(port), "< OK inbound port set", "> start", "< OK Tunnel starting", "> status m",
               "< OK " + Data("m", false, true, true, false, P(port), "not_set", "not_set", "not_set")});
  // The context is never run, as both connects below block. They take an error code so that a
  // failure is reported by the checks instead of thrown.
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  tcp::socket local(io), other(io);
  local.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  other.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port), ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused) << ec.message();
}

TEST_F(BOBCommandTest, ClearStopsTheNicknameAndStopEndsEveryNickname) {
  StartChannel();
  // The list is empty after clear, so c is gone from the channel. The first connection then names
  // d and makes keys but does not start it; that does not reserve the name, and c2 can set and
  // start a d of its own.
  ExpectPlays({"> setnick c", "< OK Nickname set to c", "> newkeys", std::string("<~ OK ") + kB64,
               "> outhost 127.0.0.1", "< OK outhost set", "> start", "< OK Tunnel starting", "> clear",
               "< OK cleared", "> list", "< OK Listing done", "> setnick d", "< OK Nickname set to d",
               "> newkeys", std::string("<~ OK ") + kB64, "connect c2 127.0.0.1 " + P(Port()), "< BOB 00.00.10",
               "< OK", "> setnick d", "< OK Nickname set to d", "> newkeys", std::string("<~ OK ") + kB64,
               "> outhost 127.0.0.1", "< OK outhost set", "> start", "< OK Tunnel starting"});
  auto record = m_Env->GetRecord();
  ASSERT_EQ(record.options.size(), 2u);
  ASSERT_EQ(record.stopped.size(), 1u);  // c's, by clear
  // A handler posted to the channel's service reports the id of the thread that runs it. This has
  // to be done before Stop: once the service no longer runs, the handler might never be called and
  // get() would wait forever.
  std::promise<std::thread::id> channelThread;
  boost::asio::post(m_Channel->GetService(), [&] { channelThread.set_value(std::this_thread::get_id()); });
  const auto bob = channelThread.get_future().get();
  m_Channel->Stop();
  // The record is a copy taken at the time of the call, so it is fetched again to see what Stop
  // added.
  record = m_Env->GetRecord();
  EXPECT_EQ(record.stopped.size(), 2u);  // and d's
  // every stop ran on the channel's thread, the one by the channel's Stop too
  for (auto id : record.stoppedOn) EXPECT_EQ(id, bob);
}

}  // namespace
