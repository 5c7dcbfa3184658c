// Our sessions against the independent Python peer over loopback TCP: its
// Alice completes a handshake with our Bob and decrypts the frame he sends
// first (his RouterInfo); our Alice completes one with its Bob and decrypts
// the frame it sends first (a DateTime and an I2NP block). Both sides must
// end with the same data-phase keys.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "PeerEvents.h"
#include "support/NTCP2SessionTestHelpers.h"
#include "RouterInfoTestHelpers.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"

using namespace ntcp2session;
using peerevents::Find;
namespace pt = boost::property_tree;

namespace {

// Each test runs the Python peer as a child process, passes router records through a file in a
// temporary directory and compares the JSON events the peer prints with the state of our own
// session. With our Bob, the order is listen, build the record with the port obtained, serve, then
// start the peer. With our Alice, the appearance of the record file is the sign that the peer
// listens. The two sides never exchange raw keys: ExpectSameKeys matches SHA-256 fingerprints. Log
// lines confirm steps that leave no trace in the session object.
const std::string kPeer = "/tests/transport/py/ntcp2_peer.py";

// Each snprintf writes two digits and a NUL that the next pair overwrites. The last pair fills
// hex[62] and hex[63] and its NUL lands in hex[64], hence 65 bytes for 64 digits.
std::string Fingerprint(const uint8_t* p, size_t n) {
  uint8_t d[32];
  SHA256(p, n, d);
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// The peer's fingerprints of k_ab, k_ba and the two SipHash key sets.
void ExpectSameKeys(const pt::ptree& established, const i2p::transport::NTCP2DataPhaseKeys& k) {
  // A field missing from the event reads as "", which can't equal 64 hex digits, so it shows up as
  // a failed comparison and not as an exception.
  EXPECT_EQ(established.get<std::string>("k_ab_sha256", ""), Fingerprint(k.kab, 32));
  EXPECT_EQ(established.get<std::string>("k_ba_sha256", ""), Fingerprint(k.kba, 32));
  // 24 bytes are a 16-byte SipHash key and the 8-byte initial IV. The peer has to hash the same
  // length, or the fingerprints differ even when the keys agree.
  EXPECT_EQ(established.get<std::string>("sip_ab_sha256", ""), Fingerprint(k.sipab, 24));
  EXPECT_EQ(established.get<std::string>("sip_ba_sha256", ""), Fingerprint(k.sipba, 24));
}

// Finds the first seed whose first mt19937 output has at least one of its two low bits set. An
// output of 8 (binary 1000) is passed over, 9 (1001) is taken. The standard fixes the generator's
// sequence, so each run gets the same seed.
uint32_t NoFallbackSeed() {
  for (uint32_t seed = 1;; seed++) {
    std::mt19937 g(seed);
    if (g() & 3) return seed;
  }
}

class NTCP2PythonLoopback : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The records name a loopback host, which belongs to the reserved ranges. The setting is
    // global, so it has to be switched off before a record is parsed and back on in TearDown for
    // the tests that follow.
    i2p::data::SetCheckReserved(false);
    dir = testutil::MakeTempDir("ntcp2loop");
  }
  void TearDown() override {
    i2p::data::SetCheckReserved(true);
    testutil::RemoveTree(dir);
  }
  std::string dir;
};

}  // namespace

TEST_P(NTCP2PythonLoopback, PythonAliceToOurBob) {
  const int version = GetParam();
  // Capturing starts before the host exists, so the termination line awaited at the end can't be
  // missed.
  testutil::LogCapture logs;
  auto bobRouter = MakeTestRouter(false, 0x40);
  TestHost bob(nullptr, version);
  RecordOptions o;
  // The port is known only once the host listens, and the record has to carry it, so MakeRecord
  // comes after Listen and Serve after both.
  o.port = bob.Listen();
  // Version 2 has no post-quantum part and maps to 0; 4 and 5 go into the record as they are.
  o.pq = version > 2 ? version : 0;
  Bytes record = MakeRecord(bobRouter, o);
  bob.Serve(MakeLocal(bobRouter, record));
  std::string riFile = dir + "/bob.dat";
  ritest::WriteFileBytes(riFile, record);

  // Blocks until the peer exits or 30 seconds pass, so the host has to handle the connection in
  // the meantime.
  auto res = testutil::RunProcess({"/usr/bin/env", "python3", testutil::SourceDir() + kPeer, "connect", "--host",
                                   "127.0.0.1", "--port", std::to_string(o.port), "--peer-ri", riFile, "--version",
                                   std::to_string(version), "--read-frames", "1", "--wait", "5"},
                                  std::chrono::seconds(30));
  // Has to precede the status check, or a machine that can't run the peer would be reported as a
  // failed handshake.
  if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  // The handshake and the keys.
  const auto* established = Find(events, "established", "role", "alice");
  ASSERT_TRUE(established) << res.out;
  EXPECT_EQ(established->get<int>("version"), version);
  // The peer's exit doesn't prove that our side has registered the session yet, so wait before
  // taking front().
  ASSERT_TRUE(bob.WaitFor([&] { return !bob.connected.empty(); }));
  auto session = std::static_pointer_cast<ProbedSession>(bob.connected.front());
  EXPECT_EQ(session->GetVersion(), version);
  ExpectSameKeys(*established, session->GetDataPhaseKeys());
  const auto* start = Find(events, "start");
  ASSERT_TRUE(start);
  ASSERT_TRUE(session->GetRemoteIdentity());
  // Bob learns who Alice is only from the handshake, so this compares the identity he received
  // with the hash the peer gave for itself at its start.
  EXPECT_EQ(session->GetRemoteIdentity()->GetIdentHash().ToBase64(), start->get<std::string>("own_hash"));

  // Our first frame: DateTime, our RouterInfo, padding, all decrypted there.
  const auto* dt = Find(events, "block", "type", "DateTime");
  ASSERT_TRUE(dt) << res.out;
  EXPECT_EQ(dt->get<int>("frame"), 1);
  EXPECT_LE(std::abs(dt->get<int>("skew")), 2);
  const auto* ri = Find(events, "block", "type", "RouterInfo");
  ASSERT_TRUE(ri) << res.out;
  EXPECT_EQ(ri->get<int>("frame"), 1);
  EXPECT_EQ(ri->get<std::string>("valid"), "true");
  // The block holds one flag byte ahead of the RouterInfo: a 700-byte record makes a block of size
  // 701.
  EXPECT_EQ(ri->get<int>("size"), static_cast<int>(record.size() + 1));
  EXPECT_EQ(ri->get<std::string>("ident_hash"), bobRouter.hash.ToBase64());
  EXPECT_TRUE(Find(events, "block", "type", "Padding"));

  // The peer then closes with a termination block.
  EXPECT_TRUE(logs.WaitFor("NTCP2: Termination received with reason 0"));
  EXPECT_TRUE(bob.WaitFor([&] { return bob.removed > 0; }));
}

TEST_P(NTCP2PythonLoopback, OurAliceToPythonBob) {
  const int version = GetParam();
  testutil::LogCapture logs;
  std::string riFile = dir + "/bob.dat";
  testutil::ChildProcess peer;
  // Port 0 lets the system choose a free one; our side learns it from the record the peer writes.
  ASSERT_TRUE(peer.Start({"/usr/bin/env", "python3", testutil::SourceDir() + kPeer, "listen", "--port", "0",
                          "--write-ri", riFile, "--version", std::to_string(version), "--once", "--wait", "5",
                          "--accept-timeout", "20"}));
  // The peer writes its record once it listens.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The loop also ends when the peer dies or 15 seconds are over, so the file is tested again
  // below before it is read.
  while (!std::ifstream(riFile).good() && peer.Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!std::ifstream(riFile).good()) {
    // Gives a peer that is about to exit time to do so, so that its output can explain the
    // failure.
    peer.Wait(std::chrono::seconds(5));
    auto res = peer.Result();
    if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << res.out << res.err);
    FAIL() << "no record from the peer: " << res.out << res.err;
  }
  Bytes bobBytes = ritest::ReadFileBytes(riFile);
  auto bobRecord = std::make_shared<i2p::data::RouterInfo>(bobBytes.data(), bobBytes.size());
  ASSERT_FALSE(bobRecord->IsUnreachable());

  auto aliceRouter = MakeTestRouter(true, 0x10);
  TestHost alice(MakeLocal(aliceRouter, MakeRecord(aliceRouter, RecordOptions{})), version, NoFallbackSeed());
  auto session = alice.Connect(bobRecord);
  ASSERT_TRUE(alice.WaitFor([&] { return !alice.connected.empty(); }));
  EXPECT_EQ(session->GetVersion(), version);
  // Its first frame: a DateTime, one I2NP message and padding.
  EXPECT_TRUE(logs.WaitFor("NTCP2: I2NP block of "));
  // Ending the session before the I2NP block was logged could cut off the peer's first frame, so
  // Done comes after that wait. The peer runs with --once and is then expected to exit by itself.
  session->Done();
  ASSERT_TRUE(peer.Wait(std::chrono::seconds(15)));
  auto res = peer.Result();
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  const auto* established = Find(events, "established", "role", "bob");
  ASSERT_TRUE(established) << res.out;
  EXPECT_EQ(established->get<int>("version"), version);
  // The local shared_ptr keeps the session alive, so its keys can still be read after Done.
  ExpectSameKeys(*established, session->GetDataPhaseKeys());
  const auto* confirmed = Find(events, "session_confirmed_received");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->get<std::string>("peer_hash"), aliceRouter.hash.ToBase64());
  EXPECT_EQ(confirmed->get<std::string>("ri_valid"), "true");
  const auto* sent = Find(events, "i2np_sent");
  ASSERT_TRUE(sent);
  // The logged size includes the 9-byte short I2NP header (type 1, message ID 4, expiration 4): a
  // payload of 100 bytes is logged as 109.
  EXPECT_TRUE(logs.Contains("NTCP2: I2NP block of " + std::to_string(sent->get<int>("payload_len") + 9) +
                            " bytes received"));
  // Absence can't be waited for, so this is checked last, when the peer has exited.
  EXPECT_FALSE(logs.Contains("NTCP2: Received AEAD verification failed"));
}

// The peer's cryptography has ML-KEM-768 and -1024.
INSTANTIATE_TEST_SUITE_P(Versions, NTCP2PythonLoopback, ::testing::Values(2, 4, 5));
