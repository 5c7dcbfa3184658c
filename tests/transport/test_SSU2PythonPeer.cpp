// Our Alice and Bob against the independent Python peer one message at a
// time, with fixed keys on its side: it reads what ours write and answers,
// and both must end with the same data-phase keys. Then the Noise starts and
// the data-phase keys of a given chaining key as known answers.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <sstream>

#include "PeerEvents.h"
#include "support/SSU2MemoryPair.h"
#include "common/Hex.h"
#include "common/PyRunner.h"
#include "crypto/Noise.h"

namespace {

using namespace i2p::transport;
using peerevents::Event;
using ssu2pair::Bytes;
using ssu2pair::MemoryPair;
using ssu2pair::PairOptions;
using testutil::FromHex;
using testutil::ToHex;

// Carries handshake datagrams by hand between a MemoryPair, which holds our Alice and Bob, and a
// Python driver that plays the other side. Each step is one JSON request and one JSON answer, and
// the driver keeps nothing in between, so the Noise state found in one answer's trace is copied
// into the next request together with the same private keys. One test has our Alice talk to their
// Bob and another their Alice to our Bob. The last compares the starting Noise state and the
// data-phase keys directly.
const std::string kDriver = "transport/py/ssu2_driver.py";

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Random bytes clamped as X25519 wants its scalars: the low three bits of the first byte are
// cleared, and in the last byte the top bit is cleared and the next one set. A last byte of 0xFF
// becomes 0x7F, and 0x00 becomes 0x40. The key goes to Python as raw bytes, so both sides start
// from the same scalar.
Bytes X25519Private() {
  Bytes b = Random(32);
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  return b;
}

// Does no escaping, so it suits only text without quotes or backslashes, such as hex.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// One request, one answer.
class Driver {
 public:
  // false when the driver cannot run here (then the test is skipped)
  bool Ask(const std::string& request, Event& answer, std::string& why) {
    auto res = testutil::RunPythonScript(kDriver, {request}, true);
    if (res.skipped) {
      skipped = true;
      why = res.error;
      return false;
    }
    // A script that ran and failed leaves skipped false, which ASK turns into a test failure and
    // not a skip.
    if (!res.ok || res.lines.empty()) {
      why = res.error;
      return false;
    }
    // The script can also start and then say itself that it cannot do the work. rfind from
    // position 0 matches only at the very start of the line.
    if (res.lines[0].rfind("SKIP", 0) == 0) {
      skipped = true;
      why = res.lines[0];
      return false;
    }
    // Only the first line and its first event count. A line that holds no event becomes the error
    // text.
    auto events = peerevents::Parse(res.lines[0]);
    if (events.empty()) {
      why = res.lines[0];
      return false;
    }
    answer = events[0];
    return true;
  }
  // Ask sets this but does not clear it, so it stays true for the rest of this Driver's life.
  bool skipped = false;
};

// A JSON array becomes children with empty names in the property tree, so the values are in
// second. A missing key makes get_child throw.
std::vector<std::string> Strings(const Event& e, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& child : e.get_child(key)) out.push_back(child.second.get_value<std::string>());
  return out;
}

// The Noise state that side left after step.
const Event* Trace(const Event& e, const std::string& side, const std::string& step) {
  // The pointer returned leads into e, so the answer must outlive it. The first match wins, and
  // null means that the step is not in the trace.
  for (const auto& child : e.get_child("trace"))
    if (child.second.get<std::string>("side") == side && child.second.get<std::string>("step") == step)
      return &child.second;
  return nullptr;
}

// Takes the bytes as they lie in memory: on a little-endian machine 0x0123456789ABCDEF gives hex
// that begins with the byte EF and ends with 01.
std::string Token(uint64_t token) { return ToHex(reinterpret_cast<const uint8_t*>(&token), 8); }

// A macro because FAIL returns from the function it stands in, which has to be the test body
// itself. The arguments must not use a variable named why, since the macro's own would hide it.
#define ASK(driver, request, answer)                                          \
  do {                                                                         \
    std::string why;                                                           \
    if (!(driver).Ask((request), (answer), why)) {                             \
      if ((driver).skipped) ORACLE_UNAVAILABLE("SSU2 driver: " << why);        \
      FAIL() << why;                                                           \
    }                                                                          \
  } while (0)

class SSU2PythonPeer : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(SSU2PythonPeer, OurAliceAndTheirBobAgreeOnTheKeys) {
  const int version = GetParam();
  PairOptions o;
  o.aliceVersion = o.bobVersion = version;
  MemoryPair pair(o);
  Bytes bobStatic(32), bobEph = X25519Private();
  // The driver plays this same Bob, so it needs the private half of the static key that our Alice
  // runs her handshake against.
  pair.bob.staticKeys.GetPrivateKey(bobStatic.data());
  const uint64_t token = 0x0123456789ABCDEFull;
  pair.Connect(token);
  pair.session->StopConnectTimer();  // each driver request is a new Python process
  auto request = pair.TakeFromAlice();
  ASSERT_EQ(request.size(), 1u);
  Driver driver;
  Event read;
  std::ostringstream r1;
  r1 << "{\"cmd\": \"bob_read_request\", \"datagram\": " << Quote(ToHex(request[0]))
     << ", \"bob_static\": " << Quote(ToHex(bobStatic)) << ", \"bob_intro\": "
     << Quote(ToHex(pair.bob.introKey, 32)) << ", \"bob_hash\": " << Quote(ToHex(pair.bob.GetIdentHash(), 32))
     << ", \"version\": " << version << ", \"token\": " << Quote(Token(token)) << ", \"bob_eph\": "
     << Quote(ToHex(bobEph)) << "}";
  ASK(driver, r1.str(), read);
  ASSERT_EQ(read.get<std::string>("accepted"), "true") << read.get<std::string>("why", "");
  auto created = Strings(read, "answers");
  ASSERT_EQ(created.size(), 1u);
  pair.DeliverToAlice(FromHex(created[0]));
  ASSERT_EQ(pair.session->GetState(), eSSU2SessionStateSessionConfirmedSent);
  auto confirmed = pair.TakeFromAlice();
  ASSERT_EQ(confirmed.size(), 1u);
  // SessionConfirmed is read with the state left after SessionCreated, so ck, h, k and n from this
  // trace go into the next request. bob_eph must be the same key as before, or the shared secrets
  // would differ.
  const Event* state = Trace(read, "bob", "session_created");
  ASSERT_TRUE(state);
  Event done;
  std::ostringstream r2;
  r2 << "{\"cmd\": \"bob_read_confirmed\", \"datagrams\": [" << Quote(ToHex(confirmed[0]))
     << "], \"version\": " << version << ", \"bob_intro\": " << Quote(ToHex(pair.bob.introKey, 32))
     << ", \"bob_eph\": " << Quote(ToHex(bobEph)) << ", \"ck\": " << Quote(state->get<std::string>("ck"))
     << ", \"h\": " << Quote(state->get<std::string>("h")) << ", \"k\": " << Quote(state->get<std::string>("k"))
     << ", \"n\": " << state->get<int>("n") << "}";
  ASK(driver, r2.str(), done);
  ASSERT_EQ(done.get<std::string>("accepted"), "true") << done.get<std::string>("why", "");
  // Neither request told the driver Alice's static key, so a match shows that it was read out of
  // SessionConfirmed.
  EXPECT_EQ(done.get<std::string>("alice_static"), ToHex(pair.alice.staticKeys.GetPublicKey(), 32));
  // The driver speaks as Bob here, so his receive key is our send key.
  EXPECT_EQ(done.get<std::string>("receive_key"), ToHex(pair.session->SendKey()));
  EXPECT_EQ(done.get<std::string>("send_key"), ToHex(pair.session->ReceiveKey()));
  // Bob's first acknowledgement completes our side (that Bob was not told
  // our connection ID: the session takes it directly)
  auto ack = Strings(done, "answers");
  ASSERT_EQ(ack.size(), 1u);
  auto datagram = FromHex(ack[0]);
  pair.session->ProcessData(datagram.data(), datagram.size(), pair.bobEp);
  EXPECT_TRUE(pair.session->IsEstablished());
}

TEST_P(SSU2PythonPeer, TheirAliceAndOurBobAgreeOnTheKeys) {
  const int version = GetParam();
  PairOptions o;
  o.aliceVersion = o.bobVersion = version;
  MemoryPair pair(o);
  // Made here because both requests must carry the same values: the second process rebuilds from
  // them the keys behind the SessionRequest that the first one wrote.
  Bytes bobStatic(32), aliceStatic = X25519Private(), aliceEph = X25519Private(), seed = Random(64);
  pair.bob.staticKeys.GetPrivateKey(bobStatic.data());
  const uint64_t token = 0x1122334455667788ull;
  // Bob has to hold the token for Alice's endpoint beforehand, or he would treat the one in her
  // SessionRequest as a mismatch.
  pair.bob.incomingTokens[pair.aliceEp] = {token, 0xFFFFFFFF};
  Driver driver;
  Event handshake;
  std::ostringstream r1;
  r1 << "{\"cmd\": \"handshake\", \"version\": " << version << ", \"token\": " << Quote(Token(token))
     << ", \"alice_static\": " << Quote(ToHex(aliceStatic)) << ", \"alice_eph\": " << Quote(ToHex(aliceEph))
     << ", \"bob_static\": " << Quote(ToHex(bobStatic)) << ", \"bob_intro\": "
     << Quote(ToHex(pair.bob.introKey, 32)) << ", \"bob_hash\": " << Quote(ToHex(pair.bob.GetIdentHash(), 32))
     << ", \"mlkem_seed\": " << Quote(ToHex(seed)) << "}";
  ASK(driver, r1.str(), handshake);
  ASSERT_EQ(handshake.get<std::string>("established"), "true");
  // The driver plays a whole handshake by itself, but only its first datagram is used: our Bob
  // answers with an ephemeral key of his own, so the later ones would not fit.
  const auto& first = handshake.get_child("datagrams").begin()->second;
  ASSERT_EQ(first.get<int>("type"), 0);
  pair.DeliverToBob(FromHex(first.get<std::string>("hex")));
  auto bob = pair.Bob();
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->GetState(), eSSU2SessionStateSessionCreatedSent);
  auto created = pair.TakeFromBob();
  ASSERT_EQ(created.size(), 1u);
  // The state before any answer from Bob, from which Alice can go on with our Bob's SessionCreated
  // in place of the driver's own.
  const Event* state = Trace(handshake, "alice", "session_request");
  ASSERT_TRUE(state);
  Event read;
  // Alice's connection IDs go along because Bob's answer belongs to the pair chosen for her first
  // datagram. The dot in alice.src_id is a property tree path: src_id inside the object alice.
  std::ostringstream r2;
  r2 << "{\"cmd\": \"alice_read_created\", \"datagram\": " << Quote(ToHex(created[0])) << ", \"version\": "
     << version << ", \"bob_intro\": " << Quote(ToHex(pair.bob.introKey, 32)) << ", \"bob_hash\": "
     << Quote(ToHex(pair.bob.GetIdentHash(), 32)) << ", \"ck\": " << Quote(state->get<std::string>("ck"))
     << ", \"h\": " << Quote(state->get<std::string>("h")) << ", \"alice_eph\": " << Quote(ToHex(aliceEph))
     << ", \"alice_static\": " << Quote(ToHex(aliceStatic)) << ", \"mlkem_seed\": " << Quote(ToHex(seed))
     << ", \"src_id\": " << Quote(handshake.get<std::string>("alice.src_id"))
     << ", \"dest_id\": " << Quote(handshake.get<std::string>("alice.dest_id")) << "}";
  ASK(driver, r2.str(), read);
  ASSERT_EQ(read.get<std::string>("accepted"), "true") << read.get<std::string>("why", "");
  auto confirmed = Strings(read, "answers");
  ASSERT_EQ(confirmed.size(), 1u);
  pair.DeliverToBob(FromHex(confirmed[0]));
  // Bob is established as soon as he has taken SessionConfirmed, while our Alice in the test above
  // needed his acknowledgement first.
  ASSERT_TRUE(bob->IsEstablished());
  EXPECT_EQ(read.get<std::string>("send_key"), ToHex(bob->ReceiveKey()));
  EXPECT_EQ(read.get<std::string>("receive_key"), ToHex(bob->SendKey()));
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2PythonPeer, ::testing::Values(2, 3, 4));

TEST(SSU2PythonPeerKeys, NoiseStartsAndDataKeysAsTheyReadThem) {
  MemoryPair pair;
  Bytes rs = Random(32), hash = Random(32), ck = Random(32);
  Driver driver;
  for (int version : {2, 3, 4}) {
    // Set before InitNoiseState, because the starting chaining key and hash are compared version
    // by version.
    pair.session->SetVersion(version);
    pair.session->InitNoiseState(rs.data(), hash.data());
    Event init;
    ASK(driver,
        "{\"cmd\": \"noise_init\", \"version\": " + std::to_string(version) + ", \"rs\": " + Quote(ToHex(rs)) +
            ", \"bob_hash\": " + Quote(ToHex(hash)) + "}",
        init);
    EXPECT_EQ(init.get<std::string>("ck"), ToHex(pair.session->ChainingKey(), 32)) << version;
    EXPECT_EQ(init.get<std::string>("h"), ToHex(pair.session->HandshakeHash(), 32)) << version;
  }
  Bytes first(64), second(64);
  // Replaces the chaining key left by the last round of the loop, so the data-phase keys follow
  // from ck, which is all the driver is given.
  pair.session->SetChainingKey(ck.data());
  pair.session->KDFDataPhase(first.data(), second.data());
  Event keys;
  ASK(driver, "{\"cmd\": \"data_keys\", \"ck\": " + Quote(ToHex(ck)) + "}", keys);
  // The first output is what Alice sends with and the second what she receives with; the order of
  // the two arguments carries the direction.
  EXPECT_EQ(keys.get<std::string>("alice_send"), ToHex(first));
  EXPECT_EQ(keys.get<std::string>("alice_receive"), ToHex(second));
}
