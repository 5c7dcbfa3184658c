// Our Alice and Bob against the independent Python peer: with the same
// static and ephemeral keys, ML-KEM randomness, padding and clocks, the two
// must put the same bytes on the wire and end in the same state.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "NTCP2TestHelpers.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "crypto/MLKEM.h"
#include "crypto/MLKEMInternal.h"

using namespace ntcp2test;
namespace pt = boost::property_tree;

namespace {

// A handshake between our two sides runs first, in memory and from fixed inputs; the same inputs
// then go as JSON to a Python driver, whose messages and final state are compared with ours. The
// order matters, because the padding handed to the driver is cut from the messages our run
// produced. For ML-KEM the ciphertext and shared secret are computed a second time from the seed
// and message, since the driver takes them as input. Both Side overloads flatten a final state
// into one string, so a single comparison covers the hash, chaining key and data-phase keys.
constexpr int kPythonUnavailable = 3;

struct InteropCase {
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  int aliceVersion, bobVersion;
  bool extended;
  uint32_t aliceSeed, bobSeed;  // generators: they pick the padding lengths
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// InteropCase; otherwise failures print the struct's raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class NTCP2PythonPeer : public ::testing::TestWithParam<InteropCase> {};

// n must not exceed msg.size(); 0 gives an empty result.
Bytes Tail(const Bytes& msg, size_t n) { return Bytes(msg.end() - n, msg.end()); }

// What our Bob's fixed encapsulation gives for Alice's key from the seed.
bool FixedEncapsulation(uint16_t cryptoType, const Bytes& seed, const Bytes& m, Bytes& ct, Bytes& ss) {
  auto pair = i2p::crypto::CreateMLKEMKeys(cryptoType);
  // The seed must hold 64 bytes: 0 to 31 are the first argument, 32 to 63 the second.
  if (!i2p::crypto::GenerateMLKEMKeysFromSeed(*pair, seed.data(), seed.data() + 32)) return false;
  Bytes ek(pair->GetKeyLen());
  pair->GetPublicKey(ek.data());
  // A second object receives only the public key, as Bob does, so the encapsulation can't lean on
  // Alice's private half.
  auto pub = i2p::crypto::CreateMLKEMKeys(cryptoType);
  pub->SetPublicKey(ek.data());
  ct.resize(pub->GetCTLen());
  ss.resize(32);
  return i2p::crypto::EncapsMLKEMWithMessage(*pub, m.data(), ct.data(), ss.data());
}

// The order of the parts must match the overload below, or equal states would compare as
// different.
std::string Side(const FixedEstablisher& e) {
  i2p::transport::NTCP2DataPhaseKeys k;
  i2p::transport::DeriveNTCP2DataPhaseKeys(e.GetCK(), e.GetH(), k);
  return Hex(e.GetH(), 32) + "/" + Hex(e.GetCK(), 32) + "/" + Hex(k.kab, 32) + "/" + Hex(k.kba, 32) + "/" +
         Hex(k.sipab, 32) + "/" + Hex(k.sipba, 32);
}

// get without a default throws when a key is missing, so an incomplete answer from the driver
// fails the test.
std::string Side(const pt::ptree& t) {
  return t.get<std::string>("h") + "/" + t.get<std::string>("ck") + "/" + t.get<std::string>("k_ab") + "/" +
         t.get<std::string>("k_ba") + "/" + t.get<std::string>("sip_ab") + "/" + t.get<std::string>("sip_ba");
}

}  // namespace

TEST_P(NTCP2PythonPeer, SameMessagesAndKeys) {
  const auto c = GetParam();
  auto aliceRouter = MakeLocalRouter(0x10, 2, Filled(333, 0x52));
  auto bobRouter = MakeLocalRouter(0x40, 2);
  auto alice = MakeAlice(aliceRouter, *bobRouter, c.aliceVersion);
  auto bob = MakeBob(bobRouter, c.bobVersion);
  alice->SetExtendedPadding(c.extended);
  Bytes seed(64), m(32);
  // The cast keeps the low 8 bits: i = 1 gives 8, i = 37 gives 260, stored as 4.
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>(0xA0 + i);
  alice->mlkemSeed = seed;
  bob->encapsMessage = m;
  alice->nowMs = kNowMs;
  bob->nowMs = kNowMs + 3000;  // within the skew either way

  // One generator per side, so the draws of one don't shift the padding of the other.
  std::mt19937 aliceRng(c.aliceSeed), bobRng(c.bobSeed);
  auto t = RunHandshake(*alice, *bob, aliceRng, bobRng);
  // an OpenSSL with ML-KEM of its own takes neither seed nor message; the
  // build links the host's
  if (alice->fixedMLKEMFailed || bob->fixedMLKEMFailed)
    GTEST_SKIP() << "the ML-KEM backend cannot be driven from fixed inputs";
  ASSERT_EQ(t.reached, kDone);

  pt::ptree in;
  in.put("version_alice", c.aliceVersion);
  in.put("version_bob", c.bobVersion);
  in.put("netid_alice", 2);
  in.put("netid_bob", 2);
  // These must be the keys our two sides used, or no message would match; 0x10 and 0x40 repeat the
  // MakeLocalRouter arguments above.
  in.put("alice_static", Hex(Filled(32, 0x10)));
  in.put("alice_eph", Hex(Filled(32, 0x21)));
  in.put("bob_static", Hex(Filled(32, 0x40)));
  in.put("bob_eph", Hex(Filled(32, 0x51)));
  in.put("bob_iv", Hex(bobRouter->iv.data(), 16));
  in.put("bob_hash", Hex(bobRouter->identHash.data(), 32));
  in.put("alice_time_ms", alice->nowMs);
  in.put("bob_time_ms", bob->nowMs);
  // Padding ends the message and is sent outside the encrypted part, so the raw tail can be
  // reused: with a requestPadding of 16, the last 16 bytes.
  in.put("alice_padding", Hex(Tail(t.request, t.requestPadding)));
  in.put("bob_padding", Hex(Tail(t.created, t.createdPadding)));
  in.put("router_info", Hex(aliceRouter->routerInfo()));
  // Asks Bob's state after the handshake and not c.bobVersion, as one case pairs a version 2 Alice
  // with a version 4 Bob.
  if (bob->IsMLKEM()) {
    Bytes ct, ss;
    ASSERT_TRUE(FixedEncapsulation(bob->GetCryptoType(), seed, m, ct, ss));
    in.put("mlkem_seed", Hex(seed));
    in.put("encaps_ct", Hex(ct));
    in.put("encaps_ss", Hex(ss));
  }
  std::ostringstream json;
  // false selects compact output for the single command-line argument. A property tree writes
  // numbers as strings too, so the driver receives "2" and not 2.
  pt::write_json(json, in, false);
  std::string text = json.str();

  auto res = testutil::RunProcess(
      {"/usr/bin/env", "python3", testutil::SourceDir() + "/tests/transport/py/ntcp2_handshake_driver.py", text},
      std::chrono::seconds(30));
  // 127 is the status env returns when it can't find python3.
  if (res.exited && (res.status == kPythonUnavailable || res.status == 127))
    ORACLE_UNAVAILABLE("python3 peer unavailable: " << res.out << res.err);
  ASSERT_TRUE(res.exited && res.status == 0) << res.out << res.err;
  pt::ptree out;
  std::istringstream outStream(res.out);
  // Throws on anything but JSON, so the driver's standard output must hold nothing else.
  pt::read_json(outStream, out);

  EXPECT_EQ(Hex(t.request), out.get<std::string>("session_request"));
  EXPECT_EQ(Hex(t.created), out.get<std::string>("session_created"));
  EXPECT_EQ(Hex(t.confirmed), out.get<std::string>("session_confirmed"));
  EXPECT_EQ(Hex(t.m3p2Plain), out.get<std::string>("m3p2_plain"));
  // Crypto types lie two above the protocol versions: 6 gives version 4, 7 gives version 5.
  EXPECT_EQ(bob->GetCryptoType() - 2, out.get<int>("bob_version"));
  if (bob->IsMLKEM()) {
    EXPECT_EQ(out.get<std::string>("decaps_matches"), "true");
  }
  EXPECT_EQ(Side(*alice), Side(out.get_child("alice")));
  EXPECT_EQ(Side(*bob), Side(out.get_child("bob")));
  // The two checks above match each side with its Python counterpart; this one shows that our
  // sides also agree with each other.
  EXPECT_EQ(Side(*alice), Side(*bob));
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, NTCP2PythonPeer,
    ::testing::Values(InteropCase{"plain", 2, 2, false, 11, 12}, InteropCase{"plain_other_padding", 2, 2, false, 5, 6},
                      InteropCase{"plain_extended", 2, 2, true, 7, 8},
                      InteropCase{"mlkem768", 4, 4, false, 21, 22}, InteropCase{"mlkem1024", 5, 5, false, 31, 32},
                      InteropCase{"plain_to_mlkem_bob", 2, 4, false, 41, 42}),
    [](const ::testing::TestParamInfo<InteropCase>& info) { return std::string(info.param.name); });
