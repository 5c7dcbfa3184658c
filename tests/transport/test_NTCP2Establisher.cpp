#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "NTCP2TestHelpers.h"
#include "common/LogCapture.h"
#include "crypto/AES.h"
#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "base/ByteOrder.h"

using namespace ntcp2test;
using i2p::transport::NTCP2DataPhaseKeys;
using i2p::transport::NTCP2Establisher;
using i2p::transport::NTCP2LocalRouter;

namespace {

bool Same(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

size_t KeyLen(int version) { return version >= 3 && version <= 5 ? i2p::crypto::GetMLKEMPublicKeyLen(version + 2) : 0; }
size_t CTLen(int version) { return version >= 3 && version <= 5 ? i2p::crypto::GetMLKEMCipherTextLen(version + 2) : 0; }

// Unpadded lengths and the largest padding of each message.
size_t RequestUnpadded(int version) { return 64 + (KeyLen(version) ? KeyLen(version) + 16 : 0); }
size_t CreatedUnpadded(int version) { return 64 + (CTLen(version) ? CTLen(version) + 16 : 0); }
size_t PaddingMax(int version, size_t unpadded, bool extended) {
  if (KeyLen(version)) return std::min(unpadded, 2528 - unpadded);
  return extended ? 880 : 223;
}

// A generator seed whose first output leaves the given residue modulo max.
uint32_t SeedWithResidue(size_t max, size_t residue) {
  for (uint32_t seed = 1;; seed++) {
    std::mt19937 g(seed);
    if (g() % max == residue) return seed;
  }
}

struct Pair {
  std::shared_ptr<NTCP2LocalRouter> aliceRouter = MakeLocalRouter(0x10);
  std::shared_ptr<NTCP2LocalRouter> bobRouter = MakeLocalRouter(0x40);
  std::unique_ptr<FixedEstablisher> alice, bob;
  Pair(int aliceVersion, int bobVersion)
      : alice(MakeAlice(aliceRouter, *bobRouter, aliceVersion)), bob(MakeBob(bobRouter, bobVersion)) {}
};

struct VersionCase {
  int alice, bob;
  uint16_t cryptoType;  // what both end with
};

class NTCP2Agreement : public ::testing::TestWithParam<VersionCase> {};

}  // namespace

// Every version pairing ends with both sides holding the same state and keys,
// Bob learning Alice's static key and RouterInfo, and messages of the sizes the
// version allows, whatever padding the generator picks.
TEST_P(NTCP2Agreement, BothSidesDeriveTheSameKeys) {
  const auto c = GetParam();
  int runs = c.cryptoType == 4 ? 24 : 4;
  for (int run = 0; run < runs; run++) {
    Pair p(c.alice, c.bob);
    std::mt19937 aliceRng(100 + run), bobRng(200 + run);
    auto t = RunHandshake(*p.alice, *p.bob, aliceRng, bobRng);
    ASSERT_EQ(t.reached, kDone) << "run " << run;
    EXPECT_EQ(p.alice->GetCryptoType(), c.cryptoType);
    EXPECT_EQ(p.bob->GetCryptoType(), c.cryptoType);
    EXPECT_EQ(t.bobSawMLKEM, c.cryptoType != 4);

    EXPECT_TRUE(Same(p.alice->GetH(), p.bob->GetH(), 32));
    EXPECT_TRUE(Same(p.alice->GetCK(), p.bob->GetCK(), 32));
    NTCP2DataPhaseKeys a, b;
    i2p::transport::DeriveNTCP2DataPhaseKeys(p.alice->GetCK(), p.alice->GetH(), a);
    i2p::transport::DeriveNTCP2DataPhaseKeys(p.bob->GetCK(), p.bob->GetH(), b);
    EXPECT_TRUE(Same(a.kab, b.kab, 32) && Same(a.kba, b.kba, 32));
    EXPECT_TRUE(Same(a.sipab, b.sipab, 24) && Same(a.sipba, b.sipba, 24));
    EXPECT_FALSE(Same(a.kab, a.kba, 32));
    EXPECT_FALSE(Same(a.sipab, a.sipba, 24));

    // Ephemeral keys arrive in clear, without the request bit.
    EXPECT_TRUE(Same(p.bob->GetRemotePub(), p.alice->GetPub(), 32));
    EXPECT_TRUE(Same(p.alice->GetRemotePub(), p.bob->GetPub(), 32));
    EXPECT_TRUE(Same(p.bob->GetRemoteStaticKey(), p.aliceRouter->staticKeys->GetPublicKey(), 32));
    EXPECT_EQ(t.m3p2Plain, RouterInfoBlock(p.aliceRouter->routerInfo()));
    EXPECT_EQ(p.alice->GetM3P2Len(), 100 + 20);

    int v = c.cryptoType - 2;
    size_t ru = RequestUnpadded(v), cu = CreatedUnpadded(v);
    EXPECT_GE(t.request.size(), ru);
    EXPECT_LT(t.request.size(), ru + PaddingMax(v, ru, false));
    EXPECT_EQ(t.request.size(), ru + t.requestPadding);
    EXPECT_GE(t.created.size(), cu);
    EXPECT_LT(t.created.size(), cu + PaddingMax(v, cu, false));
    EXPECT_EQ(t.created.size(), cu + t.createdPadding);
    EXPECT_EQ(t.confirmed.size(), 48u + 120u);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, NTCP2Agreement,
                         ::testing::Values(VersionCase{2, 2, 4}, VersionCase{3, 3, 5},
                                           VersionCase{4, 4, 6}, VersionCase{5, 5, 7},
                                           // a plain request makes a post-quantum Bob answer plainly
                                           VersionCase{2, 4, 4}, VersionCase{2, 5, 4}));

namespace {
struct LengthCase {
  int version;
  bool extended;
  bool maxPadding;
  size_t request, created;  // expected lengths
};
class NTCP2Lengths : public ::testing::TestWithParam<LengthCase> {};
}  // namespace

// The generator's first output picks the padding; its residues 0 and max - 1
// give the shortest and the longest messages.
TEST_P(NTCP2Lengths, PaddingBounds) {
  const auto c = GetParam();
  Pair p(c.version, c.version);
  p.alice->SetExtendedPadding(c.extended);
  size_t ru = RequestUnpadded(c.version), cu = CreatedUnpadded(c.version);
  size_t rmax = PaddingMax(c.version, ru, c.extended);
  std::mt19937 aliceRng(SeedWithResidue(rmax, c.maxPadding ? rmax - 1 : 0));
  // Bob pads with extended limits only when Alice's message told him to.
  size_t cmax = PaddingMax(c.version, cu, c.request > 287);
  std::mt19937 bobRng(SeedWithResidue(cmax, c.maxPadding ? cmax - 1 : 0));
  auto t = RunHandshake(*p.alice, *p.bob, aliceRng, bobRng);
  ASSERT_EQ(t.reached, kDone);
  EXPECT_EQ(t.request.size(), c.request);
  EXPECT_EQ(t.created.size(), c.created);
  EXPECT_EQ(p.bob->IsExtendedPadding(), c.request > 287);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NTCP2Lengths,
    ::testing::Values(LengthCase{2, false, false, 64, 64}, LengthCase{2, false, true, 286, 286},
                      LengthCase{2, true, false, 64, 64}, LengthCase{2, true, true, 943, 943},
                      LengthCase{3, false, false, 880, 848}, LengthCase{3, false, true, 1759, 1695},
                      LengthCase{4, false, false, 1264, 1168}, LengthCase{4, false, true, 2527, 2335},
                      LengthCase{5, false, false, 1648, 1648}, LengthCase{5, false, true, 2527, 2527},
                      // extended padding is of no use with ML-KEM, whose limit is its own
                      LengthCase{4, true, true, 2527, 2335}));

// Bob takes extended limits for SessionCreated only once Alice's message
// passes 287 bytes.
TEST(NTCP2Establisher, ExtendedPaddingFollowsRequestLength) {
  for (size_t padding : {223u, 224u}) {
    Pair p(2, 2);
    p.alice->SetExtendedPadding(true);
    std::mt19937 aliceRng(SeedWithResidue(880, padding)), bobRng(SeedWithResidue(880, 879));
    auto t = RunHandshake(*p.alice, *p.bob, aliceRng, bobRng);
    ASSERT_EQ(t.reached, kDone);
    EXPECT_EQ(t.request.size(), 64 + padding);
    EXPECT_EQ(p.bob->IsExtendedPadding(), padding == 224) << padding;
  }
}

TEST(NTCP2Establisher, SetVersionSelectsCryptoTypeAndClearsExtendedPaddingForPlain) {
  NTCP2Establisher e(MakeLocalRouter(1));
  EXPECT_EQ(e.GetCryptoType(), 4);
  const std::pair<int, uint16_t> cases[] = {{3, 5}, {4, 6}, {5, 7}, {2, 4}, {1, 4}, {6, 4}};
  for (auto [version, type] : cases) {
    e.SetExtendedPadding(true);
    e.SetVersion(version);
    EXPECT_EQ(e.GetCryptoType(), type) << version;
    EXPECT_EQ(e.IsExtendedPadding(), type != 4) << version;
  }
}

namespace {
constexpr int64_t kNoSkew = INT64_MIN;
struct SkewCase {
  int64_t aliceOffsetMs;  // Alice's clock against Bob's
  int64_t bobSees;        // now - tsA that Bob reports, or kNoSkew
  int64_t aliceSees;      // now - tsB for which Alice refuses, or kNoSkew
};
class NTCP2ClockSkew : public ::testing::TestWithParam<SkewCase> {};
}  // namespace

// Bob only reports a skewed SessionRequest (he still answers, so that Alice
// learns his time); Alice refuses a skewed SessionCreated.
TEST_P(NTCP2ClockSkew, BobReportsAliceRefuses) {
  const auto c = GetParam();
  testutil::LogCapture logs;
  Pair p(2, 2);
  p.alice->nowMs = kNowMs + c.aliceOffsetMs;
  std::mt19937 aliceRng(1), bobRng(2);
  auto t = RunHandshake(*p.alice, *p.bob, aliceRng, bobRng);
  ASSERT_GE(t.reached, kCreatedBuilt);
  EXPECT_EQ(t.clockSkew, c.bobSees != kNoSkew);
  if (c.bobSees != kNoSkew) {
    EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest time difference " + std::to_string(c.bobSees) +
                             " exceeds clock skew"));
  }
  if (c.aliceSees != kNoSkew) {
    EXPECT_EQ(t.reached, kCreatedBuilt);
    EXPECT_TRUE(logs.WaitFor("NTCP2: SessionCreated time difference " + std::to_string(c.aliceSees) +
                             " exceeds clock skew"));
  } else {
    EXPECT_EQ(t.reached, kDone);
  }
  logs.Flush();
  if (c.bobSees == kNoSkew) {
    EXPECT_FALSE(logs.Contains("SessionRequest time difference"));
  }
  if (c.aliceSees == kNoSkew) {
    EXPECT_FALSE(logs.Contains("SessionCreated time difference"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, NTCP2ClockSkew,
    ::testing::Values(SkewCase{-60000, kNoSkew, kNoSkew}, SkewCase{60000, kNoSkew, kNoSkew},
                      SkewCase{-61000, 61, -61}, SkewCase{61000, -61, 61},
                      // a written timestamp rounds to the nearest second, the
                      // clock it is checked against counts whole seconds
                      SkewCase{60499, kNoSkew, kNoSkew}, SkewCase{60500, -61, kNoSkew}));

namespace {

// A SessionRequest made here from the primitives, with option fields of our
// choosing: what Bob accepts is then not limited to what our Alice builds.
Bytes ForgeSessionRequest(const NTCP2LocalRouter& bob, uint8_t netID, uint8_t version, uint16_t padding,
                          uint16_t m3p2Len, uint32_t ts, const Bytes& x = Filled(32, 0x21)) {
  i2p::crypto::X25519Keys eph(x.data(), nullptr);
  const uint8_t* X = eph.GetPublicKey();
  Bytes msg(64);
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(bob.identHash);
  aes.Encrypt(X, 32, bob.iv.data(), msg.data());
  i2p::crypto::NoiseSymmetricState s;
  i2p::crypto::InitNoiseXKState(s, bob.staticKeys->GetPublicKey());
  s.MixHash(X, 32);
  uint8_t shared[32];
  if (!eph.Agree(bob.staticKeys->GetPublicKey(), shared)) return {};
  s.MixKey(shared);
  uint8_t options[16] = {0};
  options[0] = netID;
  options[1] = version;
  htobe16buf(options + 2, padding);
  htobe16buf(options + 4, m3p2Len);
  htobe32buf(options + 8, ts);
  if (!s.Encrypt(options, msg.data() + 32, 16)) return {};
  return msg;
}

struct OptionsCase {
  int bobNetID;
  uint8_t netID, version;
  uint16_t m3p2Len;
  const char* refusal;  // null when accepted
};
class NTCP2RequestOptions : public ::testing::TestWithParam<OptionsCase> {};

}  // namespace

TEST_P(NTCP2RequestOptions, Admission) {
  const auto c = GetParam();
  testutil::LogCapture logs;
  auto router = MakeLocalRouter(0x40, c.bobNetID);
  auto bob = MakeBob(router, 2);
  Bytes msg = ForgeSessionRequest(*router, c.netID, c.version, 5, c.m3p2Len, kNowMs / 1000);
  ASSERT_EQ(msg.size(), 64u);
  std::memcpy(bob->GetBuffer(), msg.data(), 64);
  uint16_t padding = 0;
  bool skew = true, mlkem = true;
  bool ok = bob->ProcessSessionRequestMessage(padding, skew, mlkem, true);
  EXPECT_FALSE(mlkem);
  if (!c.refusal) {
    ASSERT_TRUE(ok);
    EXPECT_FALSE(skew);
    EXPECT_EQ(padding, 5);
    EXPECT_EQ(bob->GetBufferLen(), 64u + 5u);
    EXPECT_EQ(bob->GetM3P2Len(), c.m3p2Len);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logs.WaitFor(c.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NTCP2RequestOptions,
    ::testing::Values(OptionsCase{2, 2, 2, 40, nullptr},
                      // network id 0 is accepted by any router
                      OptionsCase{2, 0, 2, 40, nullptr}, OptionsCase{77, 0, 2, 40, nullptr},
                      OptionsCase{77, 77, 2, 40, nullptr},
                      OptionsCase{2, 7, 2, 40, "NTCP2: SessionRequest networkID 7 mismatch. Expected 2"},
                      OptionsCase{77, 2, 2, 40, "NTCP2: SessionRequest networkID 2 mismatch. Expected 77"},
                      OptionsCase{2, 2, 3, 40, "NTCP2: SessionRequest version mismatch 3"},
                      OptionsCase{2, 2, 1, 40, "NTCP2: SessionRequest version mismatch 1"},
                      OptionsCase{2, 2, 2, 16, nullptr},
                      OptionsCase{2, 2, 2, 15, "NTCP2: SessionRequest m3p2len=15 is too short"},
                      OptionsCase{2, 2, 2, 0, "NTCP2: SessionRequest m3p2len=0 is too short"}));

// Our own Alice writes the network id she runs with.
TEST(NTCP2Establisher, ForeignNetworkRefusedOwnAccepted) {
  testutil::LogCapture logs;
  for (int aliceNet : {2, 0, 7}) {
    auto aliceRouter = MakeLocalRouter(0x10, aliceNet), bobRouter = MakeLocalRouter(0x40, 2);
    auto alice = MakeAlice(aliceRouter, *bobRouter, 2);
    auto bob = MakeBob(bobRouter, 2);
    std::mt19937 r1(1), r2(2);
    auto t = RunHandshake(*alice, *bob, r1, r2);
    EXPECT_EQ(t.reached, aliceNet == 7 ? kRequestBuilt : kDone) << aliceNet;
  }
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest networkID 7 mismatch. Expected 2"));
}

TEST(NTCP2Establisher, PlainBobRefusesMLKEMRequest) {
  testutil::LogCapture logs;
  for (int aliceVersion : {3, 4, 5}) {
    Pair p(aliceVersion, 2);
    std::mt19937 r1(1), r2(2);
    auto t = RunHandshake(*p.alice, *p.bob, r1, r2);
    EXPECT_EQ(t.reached, kRequestBuilt) << aliceVersion;
    EXPECT_FALSE(t.bobSawMLKEM);
  }
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest ML-KEM requested but not supported"));
}

// A Bob of another ML-KEM size reads the wrong section length; the section
// fails and so do the options read in its place.
TEST(NTCP2Establisher, MLKEMSizeMismatchRefused) {
  testutil::LogCapture logs;
  Pair p(5, 4);
  std::mt19937 r1(1), r2(2);
  auto t = RunHandshake(*p.alice, *p.bob, r1, r2);
  EXPECT_TRUE(t.bobSawMLKEM);
  EXPECT_EQ(t.reached, kRequestBuilt);
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest AEAD verification failed "));
}

// h covers SessionRequest's padding: a Bob that mixes in other bytes than
// those Alice sent leaves the two hashes apart, which Alice finds in SessionCreated.
TEST(NTCP2Establisher, PaddingEntersTheHash) {
  testutil::LogCapture logs;
  Pair p(2, 2);
  std::mt19937 r1(SeedWithResidue(223, 40)), r2(2);
  Tamper tamper;
  tamper.requestPaddingAtBob = [](uint8_t* padding, size_t len) { padding[len - 1] ^= 1; };
  auto t = RunHandshake(*p.alice, *p.bob, r1, r2, tamper);
  EXPECT_EQ(t.requestPadding, 40);
  EXPECT_EQ(t.reached, kCreatedBuilt);
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionCreated AEAD verification failed "));
}

namespace {
struct TamperCase {
  int version;
  char message;  // 'r'equest, 'c'reated, confirmed 'f'
  size_t offset;
  uint8_t mask;
  Stage reached;
  const char* log;
};
class NTCP2Tampered : public ::testing::TestWithParam<TamperCase> {};
}  // namespace

TEST_P(NTCP2Tampered, RefusedWithReason) {
  const auto c = GetParam();
  testutil::LogCapture logs;
  Pair p(c.version, c.version);
  std::mt19937 r1(1), r2(2);
  auto flip = [&](Bytes& b) { b.at(c.offset) ^= c.mask; };
  Tamper tamper;
  if (c.message == 'r') tamper.request = flip;
  if (c.message == 'c') tamper.created = flip;
  if (c.message == 'f') tamper.confirmed = flip;
  auto t = RunHandshake(*p.alice, *p.bob, r1, r2, tamper);
  EXPECT_EQ(t.reached, c.reached);
  EXPECT_TRUE(logs.WaitFor(c.log)) << c.log;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NTCP2Tampered,
    ::testing::Values(
        TamperCase{2, 'r', 40, 1, kRequestBuilt, "NTCP2: SessionRequest AEAD verification failed "},
        TamperCase{4, 'r', 100, 1, kRequestBuilt, "NTCP2: SessionRequest AEAD verification failed "},
        // byte 15 of the first ciphertext block is chained into byte 31 of
        // the key: its top bit reads as the ML-KEM request
        TamperCase{2, 'r', 15, 0x80, kRequestBuilt, "NTCP2: SessionRequest ML-KEM requested but not supported"},
        TamperCase{2, 'c', 40, 1, kCreatedBuilt, "NTCP2: SessionCreated AEAD verification failed "},
        // the same bit in SessionCreated gives a Y that X25519 refuses
        TamperCase{2, 'c', 15, 0x80, kCreatedBuilt, "NTCP2: SessionCreated KDF failed"},
        TamperCase{4, 'c', 100, 1, kCreatedBuilt,
                   "NTCP2: SessionCreated ML-KEM ciphertext section AEAD decryption failed"},
        TamperCase{4, 'c', 1150, 1, kCreatedBuilt, "NTCP2: SessionCreated AEAD verification failed "},
        TamperCase{2, 'f', 10, 1, kConfirmedBuilt, "NTCP2: SessionConfirmed Part1 AEAD verification failed "},
        TamperCase{2, 'f', 100, 1, kConfirmedBuilt, "NTCP2: SessionConfirmed Part2 AEAD verification failed "},
        TamperCase{4, 'f', 167, 1, kConfirmedBuilt, "NTCP2: SessionConfirmed Part2 AEAD verification failed "}));

// An X that gives an all-zero shared secret fails the key agreement.
TEST(NTCP2Establisher, LowOrderEphemeralKeyRefused) {
  testutil::LogCapture logs;
  auto router = MakeLocalRouter(0x40);
  auto bob = MakeBob(router, 2);
  // X = 0, a point of small order, hidden as our Alice would hide a key.
  Bytes msg(64, 0);
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(router->identHash);
  uint8_t zero[32] = {0};
  aes.Encrypt(zero, 32, router->iv.data(), msg.data());
  std::memcpy(bob->GetBuffer(), msg.data(), 64);
  uint16_t padding;
  bool skew, mlkem;
  EXPECT_FALSE(bob->ProcessSessionRequestMessage(padding, skew, mlkem, true));
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest KDF failed"));
}

// Steps taken out of order fail instead of touching missing state.
TEST(NTCP2Establisher, StepsWithoutTheirStateFail) {
  auto router = MakeLocalRouter(0x40);
  std::mt19937 rng(1);
  NTCP2Establisher noKeys(router);
  EXPECT_FALSE(noKeys.CreateSessionRequestMessage(rng));
  EXPECT_FALSE(noKeys.CreateSessionCreatedMessage(rng));
  EXPECT_FALSE(noKeys.CreateSessionConfirmedMessagePart1());
  EXPECT_FALSE(noKeys.CreateSessionConfirmedMessagePart2());
  EXPECT_FALSE(noKeys.ProcessSessionConfirmedMessagePart1());
  uint8_t plain[16];
  EXPECT_FALSE(noKeys.ProcessSessionConfirmedMessagePart2(plain));

  NTCP2Establisher noRouter(nullptr);
  uint16_t padding;
  bool skew, mlkem;
  EXPECT_FALSE(noRouter.ProcessSessionRequestMessage(padding, skew, mlkem, true));
  EXPECT_FALSE(noRouter.KDF1Bob());
  EXPECT_FALSE(noRouter.KDF3Alice());
}
