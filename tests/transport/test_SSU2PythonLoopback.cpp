// Our SSU2 server against the independent Python peer over loopback UDP: its
// Alice runs TokenRequest to SessionConfirmed against our Bob, is
// established by his acknowledgement, sends I2NP messages and checks that
// they are acknowledged, then comes back with the token Bob gave her; our
// Alice completes a handshake with its Bob. Both sides must end with the
// same data-phase keys. Then the admission cases: what our Bob refuses and
// takes of a scripted Alice.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "PeerEvents.h"
#include "RouterInfoTestHelpers.h"
#include "support/SSU2LoopbackServer.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"

namespace {

using namespace std::chrono_literals;
using peerevents::Count;
using peerevents::Find;
using ssu2loop::Bytes;
using ssu2loop::LoopbackServer;
using ssu2loop::RouterSetup;

// Runs the Python peer as a child process beside a LoopbackServer in this process and judges a
// handshake from two sides: the events parsed from the child's output, and our server's sessions,
// bans and captured log. For our Bob, StartBob must come before RunAlice, since it writes the
// record file whose path RunAlice hands to the peer. For our Alice the order is turned round: the
// peer listens first and writes its record, which our side then reads to connect. Keys are
// compared as SHA-256 fingerprints, with send and receive crossed between the sides.
const std::string kSSU2Peer = "/tests/transport/py/ssu2_peer.py";

// The peer reports its keys as SHA-256 in hex, so ours are hashed into the same form before they
// are compared.
std::string Fingerprint(const Bytes& b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  char hex[65];
  // Each call writes two digits and a null at 2 * i, and the next call overwrites that null. The
  // last one, at i = 31, fills hex[62] to hex[64], which is why hex needs 65 bytes.
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// The mode, connect or listen, goes before the options. env finds python3 through PATH, so the
// interpreter need not be at a fixed place.
std::vector<std::string> PeerCommand(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"/usr/bin/env", "python3", testutil::SourceDir() + kSSU2Peer, mode};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

class SSU2PythonLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback addresses count as reserved, so the check is off while a test runs. The setting is
    // global to the process, hence TearDown turns it on again for whatever runs next.
    i2p::data::SetCheckReserved(false);
    dir = testutil::MakeTempDir("ssu2loop");
  }
  void TearDown() override {
    i2p::data::SetCheckReserved(true);
    testutil::RemoveTree(dir);
  }

  // Our Bob listening, with his record in a file for the peer.
  std::unique_ptr<LoopbackServer> StartBob(const RouterSetup& setup) {
    auto bob = std::make_unique<LoopbackServer>(setup);
    // Listening comes before the record is written, so once the file exists there is a Bob behind
    // it to answer.
    bob->Listen();
    ritest::WriteFileBytes(RecordFile(), bob->Record());
    return bob;
  }
  std::string RecordFile() const { return dir + "/bob.dat"; }

  // Runs the Python Alice against server until she ends.
  testutil::ProcessResult RunAlice(LoopbackServer& server, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--peer-ri", RecordFile()};
    all.insert(all.end(), args.begin(), args.end());
    testutil::ChildProcess peer;
    // EXPECT and not ASSERT, because a gtest ASSERT cannot stand in a function that returns a
    // value. The callers check the result they get back.
    EXPECT_TRUE(peer.Start(PeerCommand("connect", all)));
    // The peer's exit is what ends the run. The limit is far above the --timeout values of 4 and
    // 20 that the tests pass, which leaves her room to give up by herself and report what
    // happened.
    server.RunUntil([&] { return !peer.Running(); }, 90s);
    peer.Wait(5s);
    return peer.Result();
  }

  std::string dir;
};

// The parameter is the protocol version, given both to our side and to the peer. The plain fixture
// stays without a parameter for the TEST_F cases at the end.
class SSU2PythonVersions : public SSU2PythonLoopback, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(SSU2PythonVersions, PythonAliceToOurBobTwiceTheSecondWithItsNewToken) {
  const int version = GetParam();
  // Declared before Bob, so it captures his lines from the start and is destroyed only after him.
  testutil::LogCapture logs;
  RouterSetup setup;
  setup.version = version;
  auto bob = StartBob(setup);
  auto res = RunAlice(*bob, {"--version", std::to_string(version), "--connections", "2", "--send-i2np", "4",
                             "--i2np-sizes", "100,700,1200", "--timeout", "20", "--wait", "3"});
  // Asked before the exit status is judged, so that a peer which cannot run here is not counted as
  // a failed handshake.
  if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  // Only the first connection asks for a token; the second has Bob's NewToken.
  EXPECT_EQ(Count(events, "token_request_sent"), 1u) << res.out;
  EXPECT_EQ(Count(events, "retry_received"), 1u) << res.out;
  EXPECT_EQ(Count(events, "session_request_sent"), 2u) << res.out;
  const auto* created = Find(events, "session_created_received");
  ASSERT_TRUE(created) << res.out;
  // The default makes an event without the field fail this check instead of throwing from get.
  EXPECT_FALSE(created->get<std::string>("new_token", "").empty());
  EXPECT_EQ(created->get<int>("version"), version);
  ASSERT_EQ(Count(events, "established", "role", "alice"), 2u) << res.out;
  ASSERT_EQ(bob->connected.size(), 2u);

  // Same keys on both sides, Bob's ack came for every packet.
  const auto* established = Find(events, "established", "role", "alice");
  EXPECT_EQ(established->get<int>("version"), version);
  // Session 0 and the event above must stand for the same one of the two connections. Each
  // connection has its own keys, so a mixed pair would fail the fingerprints.
  auto session = bob->Connected(0);
  EXPECT_EQ(session->GetVersion(), version);
  // The directions cross: what Alice sends with is what Bob receives with.
  EXPECT_EQ(established->get<std::string>("send_key_sha256"), Fingerprint(session->ReceiveKey()));
  EXPECT_EQ(established->get<std::string>("receive_key_sha256"), Fingerprint(session->SendKey()));
  // The crossed checks alone would also pass if both sides derived one key for both directions.
  EXPECT_NE(session->SendKey(), session->ReceiveKey());
  EXPECT_EQ(Count(events, "acks", "all_acked", "true"), 2u) << res.out;
  EXPECT_GE(Count(events, "block", "type", "Ack"), 2u);
  const auto* start = Find(events, "start");
  ASSERT_TRUE(start && session->GetRemoteIdentity());
  // The identity Bob took from the handshake must be that of this very peer, not just some valid
  // record.
  EXPECT_EQ(session->GetRemoteIdentity()->GetIdentHash().ToBase64(), start->get<std::string>("own_hash"));
  EXPECT_TRUE(logs.Contains("SSU2: I2NP message"));
  // A packet that failed to decrypt could be covered up by a resend, so the counts above are not
  // enough and the log is checked too.
  EXPECT_FALSE(logs.Contains("SSU2: Data AEAD verification failed"));
}

TEST_P(SSU2PythonVersions, OurAliceToPythonBob) {
  const int version = GetParam();
  testutil::LogCapture logs;
  const std::string riFile = dir + "/python.dat";
  testutil::ChildProcess peer;
  // With --port 0 the system picks a free port, so our side learns it from the record the peer
  // writes.
  ASSERT_TRUE(peer.Start(PeerCommand("listen", {"--port", "0", "--write-ri", riFile, "--version",
                                                std::to_string(version), "--once", "--send-i2np", "2",
                                                "--wait", "5", "--accept-timeout", "30"})));
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Ends when the record appears, when the peer exits early or after 20 seconds. Watching Running
  // spares the full wait if the peer cannot start.
  while (!std::ifstream(riFile).good() && peer.Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  if (!std::ifstream(riFile).good()) {
    peer.Wait(5s);
    auto res = peer.Result();
    if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
    FAIL() << "no record from the peer: " << res.out << res.err;
  }
  RouterSetup setup;
  setup.version = version;
  LoopbackServer alice(setup);
  alice.Listen();
  auto session = alice.ConnectTo(ritest::ReadFileBytes(riFile));
  ASSERT_TRUE(session);
  ASSERT_TRUE(alice.RunUntil([&] { return session->IsEstablished(); }, 30s)) << static_cast<int>(session->GetState());
  EXPECT_EQ(session->GetVersion(), version);
  // Bob's messages reach us and are acknowledged (he says so); then we close.
  EXPECT_TRUE(alice.RunUntil([&] { return peer.Result().out.find("\"event\": \"acks\"") != std::string::npos; },
                             20s));
  // Must come after the acks event: closing earlier could leave Bob's messages unacknowledged and
  // fail the all_acked check below.
  session->RequestTermination(i2p::transport::eSSU2TerminationReasonNormalClose);
  // The server keeps running after the request so that the termination can reach the peer, which
  // terminated_by_peer below depends on.
  alice.RunUntil([&] { return !peer.Running(); }, 20s);
  ASSERT_TRUE(peer.Wait(5s));
  auto res = peer.Result();
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  // This Alice is newly made and holds no token for the peer, so her handshake has to open with a
  // TokenRequest.
  EXPECT_TRUE(Find(events, "token_request_received")) << res.out;
  // SessionConfirmed took number 0: our first data packet is number 1
  const auto* data = Find(events, "data_received");
  ASSERT_TRUE(data) << res.out;
  EXPECT_EQ(data->get<int>("packet_num"), 1);
  const auto* established = Find(events, "established", "role", "bob");
  ASSERT_TRUE(established) << res.out;
  EXPECT_EQ(established->get<int>("version"), version);
  EXPECT_EQ(established->get<std::string>("send_key_sha256"), Fingerprint(session->ReceiveKey()));
  EXPECT_EQ(established->get<std::string>("receive_key_sha256"), Fingerprint(session->SendKey()));
  const auto* confirmed = Find(events, "session_confirmed_received");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->get<std::string>("peer_hash"), alice.GetIdentHash().ToBase64());
  EXPECT_EQ(Count(events, "acks", "all_acked", "true"), 1u) << res.out;
  EXPECT_TRUE(Find(events, "terminated_by_peer")) << res.out;
}

// The peer's cryptography has ML-KEM-768; ML-KEM-512 comes from its Node helper.
INSTANTIATE_TEST_SUITE_P(Versions, SSU2PythonVersions, ::testing::Values(2, 3, 4));

// ---------------------------------------------------------------- admission

namespace {

// One scripted Alice and what Bob must make of her. Rows are filled by position and may stop after
// bobLog; a row that sets host must therefore give banned as well.
struct SSU2AdmissionCase {
  const char* name;
  std::vector<std::string> args;
  // It also decides the peer's --timeout (20 or 4) and whether her exit status must be 0.
  bool established;          // our Bob ends up with the session
  const char* bobLog;        // a line our side logs ("" for none)
  bool banned = false;       // the sender's address is banned
  // Used twice: as our Bob's host and as the peer's --host.
  const char* host = "127.0.0.1";
};

// gtest finds this by argument type and prints the name in failure messages instead of the raw
// bytes of the struct, so it has to stay in the struct's namespace.
void PrintTo(const SSU2AdmissionCase& c, std::ostream* os) { *os << c.name; }

class SSU2PythonAdmission : public SSU2PythonLoopback, public ::testing::WithParamInterface<SSU2AdmissionCase> {};

// Eight bytes in hex, a token our Bob has not issued. Giving the peer one makes her open with a
// SessionRequest instead of a TokenRequest.
const char kAnyToken[] = "0102030405060708";

}  // namespace

TEST_P(SSU2PythonAdmission, BobRefusesOrTakesTheScriptedAlice) {
  const auto& c = GetParam();
  testutil::LogCapture logs;
  RouterSetup setup;
  setup.host = c.host;
  auto bob = StartBob(setup);
  // An expected refusal gets the short timeout, so that an Alice left without an answer does not
  // hold up the suite.
  std::vector<std::string> args = {"--host", c.host, "--timeout", c.established ? "20" : "4", "--wait", "2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto res = RunAlice(*bob, args);
  if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
  ASSERT_TRUE(res.exited) << res.out << res.err;
  auto events = peerevents::Parse(res.out);
  // Exit status 0 stands for a session on the peer's side. Bob's view is checked separately on the
  // next line, so a handshake that only one side believes in fails.
  EXPECT_EQ(res.status == 0, c.established) << res.out << res.err;
  EXPECT_EQ(!bob->connected.empty(), c.established) << res.out;
  if (*c.bobLog) EXPECT_TRUE(logs.Contains(c.bobLog)) << res.out;
  // Compared both ways: a row without a ban also shows that its refusal banned nobody.
  EXPECT_EQ(!bob->bans.empty(), c.banned);
}

// Several rows stand in pairs around a limit: requests of 89 and 90 bytes, clocks off by 60 and 61
// seconds, records aged 5460 and 5340 seconds (91 and 89 minutes). If a limit moves, both of its
// rows must move. The 90-byte row logs a token mismatch and is still established, because the
// Retry gives Alice a token to go on with. A wrong static key leads to a ban only in the row whose
// record publishes the address. Names become test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSU2PythonAdmission,
    ::testing::Values(
        SSU2AdmissionCase{"SessionRequestOf89Bytes", {"--token", kAnyToken, "--request-size", "89"}, false,
                      "SSU2: SessionRequest message too short 89"},
        SSU2AdmissionCase{"SessionRequestOf90Bytes", {"--token", kAnyToken, "--request-size", "90"}, true,
                      "SSU2: SessionRequest token mismatch. Retry"},
        SSU2AdmissionCase{"ClockOff60Seconds", {"--skew", "60"}, true, ""},
        SSU2AdmissionCase{"ClockOff61Seconds", {"--skew", "61"}, false, ""},
        SSU2AdmissionCase{"ClockBehind61Seconds", {"--skew", "-61"}, false, ""},
        SSU2AdmissionCase{"ThreeFragments", {"--fragment-total", "3"}, false,
                      "SSU2: Too many fragments 3 in SessionConfirmed from 127.0.0.1:"},
        SSU2AdmissionCase{"PacketNumberOne", {"--confirmed-pn", "1"}, false,
                      "SSU2: Non zero packet number in SessionConfirmed"},
        // the receive thread drops what cannot be unmasked: the piece never comes
        SSU2AdmissionCase{"FragmentOf31Bytes", {"--fragments", "2", "--short-fragment", "31"}, false, ""},
        SSU2AdmissionCase{"TwoFragments", {"--fragments", "2"}, true, ""},
        SSU2AdmissionCase{"TwoFragmentsSecondFirst", {"--fragments", "2", "--fragment-order", "21"}, true, ""},
        SSU2AdmissionCase{"FirstFragmentTwice", {"--fragments", "2", "--repeat-fragment", "1"}, true, ""},
        SSU2AdmissionCase{"SecondFragmentTwiceFirst",
                      {"--fragments", "2", "--fragment-order", "21", "--repeat-fragment", "2"}, true, ""},
        SSU2AdmissionCase{"RecordOf91Minutes", {"--ri-age", "5460"}, false,
                      "SSU2: RouterInfo in SessionConfirmed is too old for "},
        SSU2AdmissionCase{"RecordOf89Minutes", {"--ri-age", "5340"}, true, ""},
        SSU2AdmissionCase{"RecordFrom3MinutesAhead", {"--ri-age", "-180"}, false,
                      "SSU2: RouterInfo in SessionConfirmed is from future for "},
        SSU2AdmissionCase{"Version957", {"--router-version", "0.9.57"}, false,
                      "SSU2: Router version 957 is too old in SessionConfirmed"},
        SSU2AdmissionCase{"Version957HighBandwidth", {"--router-version", "0.9.57", "--caps", "OU"}, true, ""},
        SSU2AdmissionCase{"HostMismatchIpv4", {"--publish-host", "127.0.0.2"}, false,
                      "SSU2: Host mismatch between published address 127.0.0.2 and actual endpoint 127.0.0.1 from "},
        SSU2AdmissionCase{"PublishedHostIpv4", {"--publish-host", "127.0.0.1"}, true, ""},
        SSU2AdmissionCase{"Ipv6SamePrefix", {"--publish-host", "::2"}, true, "", false, "::1"},
        SSU2AdmissionCase{"Ipv6OtherPrefix", {"--publish-host", "1::1"}, false,
                      "SSU2: Host mismatch between published address 1::1 and actual endpoint ::1 from ", false,
                      "::1"},
        SSU2AdmissionCase{"WrongStaticKeyPublished", {"--wrong-static", "--publish-host", "127.0.0.1"}, false,
                      "SSU2: Wrong static key in SessionConfirmed from ", true},
        SSU2AdmissionCase{"WrongStaticKeyUnpublished", {"--wrong-static"}, false,
                      "SSU2: Wrong static key in SessionConfirmed from ", false},
        SSU2AdmissionCase{"SpoiledSignature", {"--spoil-signature"}, false,
                      "SSU2: RouterInfo verification failed in SessionConfirmed from 127.0.0.1:"},
        SSU2AdmissionCase{"NetworkId78", {"--record-netid", "78"}, false,
                      "SSU2: RouterInfo verification failed in SessionConfirmed from 127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SSU2PythonLoopback, ATokenBobNeverIssuedGetsARetryWithAFreshOne) {
  testutil::LogCapture logs;
  auto bob = StartBob(RouterSetup());
  auto res = RunAlice(*bob, {"--token", kAnyToken, "--timeout", "20", "--wait", "2"});
  if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);
  EXPECT_FALSE(Find(events, "token_request_sent"));
  const auto* retry = Find(events, "retry_received");
  ASSERT_TRUE(retry) << res.out;
  const std::string token = retry->get<std::string>("token");
  // The new token must be neither the refused one sent back nor the all-zero value that the clock
  // test below gets in place of a token.
  EXPECT_NE(token, kAnyToken);
  EXPECT_NE(token, "0000000000000000");
  // Matching on the value counts the request made after the Retry and leaves out the first, which
  // carried kAnyToken.
  EXPECT_EQ(Count(events, "session_request_sent", "token", token), 1u) << res.out;
  // the session of the refused SessionRequest was never filed: one connection
  EXPECT_EQ(bob->connected.size(), 1u);
  EXPECT_TRUE(logs.Contains("SSU2: SessionRequest token mismatch. Retry"));
}

TEST_F(SSU2PythonLoopback, AClockOff61SecondsGetsARetryWithReason7AndNoToken) {
  auto bob = StartBob(RouterSetup());
  // One second past the skew of 60 that the table above shows to be accepted. She ends without a
  // session, so success is not asserted on her exit status; the Retry she received is the
  // evidence.
  auto res = RunAlice(*bob, {"--skew", "61", "--timeout", "4"});
  if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
  auto events = peerevents::Parse(res.out);
  const auto* retry = Find(events, "retry_received");
  ASSERT_TRUE(retry) << res.out;
  EXPECT_EQ(retry->get<int>("termination"), 7);
  EXPECT_EQ(retry->get<std::string>("token"), "0000000000000000");
  EXPECT_TRUE(bob->connected.empty());
}
