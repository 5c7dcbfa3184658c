/*
 * Checks blinded keys, store hashes and b33 addresses against a separate Python model. A test
 * first collects its request lines, sends them all in one run of blinding.py, and then matches
 * answers to requests by position, so the order in which requests are pushed fixes the indexes
 * used later. Cases the model does not cover, such as the network clock, key types that cannot be
 * blinded and damaged text, are checked against the C++ code alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DataTestHelpers.h"
#include "base/Base.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/Blinding.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"

using namespace i2p::data;
using namespace i2p::crypto;
using datatest::FromHex;
using datatest::ToHex;

namespace {

// RFC 8032, test 1: a fixed Ed25519 public key.
const char* kRfcPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The key must hold 32 bytes, since only its pointer is passed on. There is no private key behind
// this identity, so it serves tests that derive values and never sign.
std::shared_ptr<const IdentityEx> Ed25519Identity(const std::vector<uint8_t>& key) {
  return std::make_shared<IdentityEx>(nullptr, key.data(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                      CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
}

// Parses the whole line for one fact; a test that needs several from one line keeps the parsed map
// instead.
std::string Fact(const std::string& line, const std::string& key) {
  return datatest::ParseFacts(line)[key];
}

// The parameter is the destination's signing key type.
class BlindingModel : public ::testing::TestWithParam<uint16_t> {};

// Every value derived from a key, for two consecutive days, against the
// Python model; the blinded private key must also sign for the blinded key.
TEST_P(BlindingModel, AgreesWithIndependentModel) {
  uint16_t type = GetParam();
  auto keys = PrivateKeys::CreateRandomKeys(type, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  BlindedPublicKey bk(keys.GetPublic());
  ASSERT_TRUE(bk.IsValid());
  EXPECT_EQ(bk.GetSigType(), type);
  // Blinding turns an Ed25519 key (type 7) into a RedDSA key (type 11); the other types listed
  // below keep their own.
  uint16_t blindedType = type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519
                             ? SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519
                             : type;
  EXPECT_EQ(bk.GetBlindedSigType(), blindedType);
  std::string pub = ToHex(bk.GetPublicKey(), bk.GetPublicKeyLen());
  size_t privLen = keys.GetPublic()->GetSigningPrivateKeyLen();
  std::string priv = ToHex(keys.GetSigningPrivateKey(), privLen);

  // The pair crosses the leap day, 29 February to 1 March 2024.
  const char* dates[] = {"20240229", "20240301"};
  std::vector<std::string> requests;
  for (const char* d : dates) {
    requests.push_back("blind " + std::to_string(type) + " " + pub + " " + d);
    requests.push_back("blindpriv " + std::to_string(type) + " " + priv + " " + d);
  }
  auto res = datatest::RunPython("blinding.py", requests);
  ASSERT_PY_OK(res);

  // The credential takes no date, so one value must match the model's answer for both days.
  uint8_t credential[32];
  bk.GetCredential(credential);
  std::string blindedOf[2], storeOf[2], subOf[2];
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(dates[i]);
    const std::string& pubLine = res.lines[2 * i];
    const std::string& privLine = res.lines[2 * i + 1];
    EXPECT_EQ(ToHex(credential, 32), Fact(pubLine, "credential"));

    uint8_t blinded[BLINDED_KEY_MAX_LEN];
    size_t len = bk.GetBlindedKey(dates[i], blinded);
    ASSERT_EQ(len, bk.GetPublicKeyLen());
    blindedOf[i] = ToHex(blinded, len);
    EXPECT_EQ(blindedOf[i], Fact(pubLine, "blinded"));

    uint8_t sub[32];
    // The subcredential is derived from the blinded key, so this call has to follow GetBlindedKey.
    bk.GetSubcredential(blinded, len, sub);
    subOf[i] = ToHex(sub, 32);
    EXPECT_EQ(subOf[i], Fact(pubLine, "subcredential"));
    storeOf[i] = ToHex(bk.GetStoreHash(dates[i]), 32);
    EXPECT_EQ(storeOf[i], Fact(pubLine, "store_hash"));

    // The model derives the public key from the key file's private key: this
    // is what catches a signing key misread from the identity.
    EXPECT_EQ(pub, Fact(privLine, "pub"));
    // An ECDSA public key is two coordinates, each as long as the private key (132 and 66 bytes
    // for P-521), so half the public size is enough for a private key. An Ed25519 key takes 32
    // bytes for either.
    uint8_t blindedPriv[BLINDED_KEY_MAX_LEN / 2], blindedPub[BLINDED_KEY_MAX_LEN];
    // The returned length is that of the blinded public key; the private length is asked of a
    // verifier below.
    ASSERT_EQ(bk.BlindPrivateKey(keys.GetSigningPrivateKey(), dates[i], blindedPriv, blindedPub),
              len);
    size_t blindedPrivLen = IdentityEx::CreateVerifier(blindedType)->GetPrivateKeyLen();
    EXPECT_EQ(ToHex(blindedPriv, blindedPrivLen), Fact(privLine, "blinded_priv"));
    EXPECT_EQ(ToHex(blindedPub, len), blindedOf[i]);

    // Signing with one half and verifying with the other proves that the two blinded keys form a
    // pair, which comparing each with the model's text would not show for the public half alone.
    auto signer = PrivateKeys::CreateSigner(blindedType, blindedPriv);
    auto verifier = IdentityEx::CreateVerifier(blindedType);
    ASSERT_TRUE(signer && verifier);
    verifier->SetPublicKey(blindedPub);
    const uint8_t msg[] = "encrypted lease set";
    std::vector<uint8_t> sig(verifier->GetSignatureLen());
    signer->Sign(msg, sizeof(msg), sig.data());
    EXPECT_TRUE(verifier->Verify(msg, sizeof(msg), sig.data()));
  }
  // The date must enter into each of the three values.
  EXPECT_NE(blindedOf[0], blindedOf[1]);
  EXPECT_NE(subOf[0], subOf[1]);
  EXPECT_NE(storeOf[0], storeOf[1]);
}

// The types BlindedPublicKey refuses or cannot blind have their own test,
// TypesThatCannotBeBlinded.
INSTANTIATE_TEST_SUITE_P(Types, BlindingModel,
                         ::testing::Values(SIGNING_KEY_TYPE_ECDSA_SHA256_P256,
                                           SIGNING_KEY_TYPE_ECDSA_SHA384_P384,
                                           SIGNING_KEY_TYPE_ECDSA_SHA512_P521,
                                           SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                           SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519));

TEST(Blinding, SameDateSameValuesAndTodayFollowsNetworkClock) {
  BlindedPublicKey bk(Ed25519Identity(FromHex(kRfcPublicKey)));
  uint8_t a[32], b[32];
  ASSERT_EQ(bk.GetBlindedKey("20250101", a), 32u);
  ASSERT_EQ(bk.GetBlindedKey("20250101", b), 32u);
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
  EXPECT_EQ(bk.GetStoreHash("20250101"), bk.GetStoreHash("20250101"));

  // Null date: the network clock's day, which a clock offset moves.
  int64_t saved = i2p::util::GetTimeOffset();
  // Eight digits and the terminating zero.
  char today[9], tomorrow[9];
  i2p::util::GetCurrentDate(today);
  i2p::util::GetNextDayDate(tomorrow);
  IdentHash now = bk.GetStoreHash();
  // 86400 seconds are one day, so the same moment now falls on tomorrow's date. The saved offset
  // is put back before the first comparison, so a failure cannot leave the clock moved for later
  // tests.
  i2p::util::SetTimeOffset(saved + 86400);
  IdentHash shifted = bk.GetStoreHash();
  i2p::util::SetTimeOffset(saved);
  // A day boundary between the calls would move both; compare each to its own day.
  char check[9];
  i2p::util::GetCurrentDate(check);
  // When midnight passed during the test, the dates taken at the start no longer fit the hashes,
  // and the comparison is left out.
  if (std::strcmp(check, today) == 0) {
    EXPECT_EQ(now, bk.GetStoreHash(today));
    EXPECT_EQ(shifted, bk.GetStoreHash(tomorrow));
    EXPECT_NE(now, shifted);
  }
}

TEST(Blinding, TypesThatCannotBeBlinded) {
  testutil::LogCapture log;
  auto gost = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA,
                                            CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  // A GOST key still gives a valid object; the refusal comes only when a blinded key is asked for,
  // as a length of 0 and an all-zero store hash.
  BlindedPublicKey bk(gost.GetPublic());
  EXPECT_TRUE(bk.IsValid());
  uint8_t out[BLINDED_KEY_MAX_LEN], priv[BLINDED_KEY_MAX_LEN];
  EXPECT_EQ(bk.GetBlindedKey("20250101", out), 0u);
  EXPECT_TRUE(log.WaitFor("Blinding: Can't blind signature type 9"));
  EXPECT_EQ(bk.BlindPrivateKey(gost.GetSigningPrivateKey(), "20250101", priv, out), 0u);
  EXPECT_TRUE(bk.GetStoreHash("20250101").IsZero());
  EXPECT_TRUE(log.WaitFor("Blinding: Blinded key type 9 is not supported"));

  // DSA is signing type 0, which is the invalid key's mark.
  auto dsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_DSA_SHA1);
  EXPECT_FALSE(BlindedPublicKey(dsa.GetPublic()).IsValid());
  // The typed empty pointer selects the constructor that takes an identity, not the one that takes
  // text.
  EXPECT_FALSE(BlindedPublicKey(std::shared_ptr<const IdentityEx>()).IsValid());
}

TEST(B33, Ed25519AddressAgreesWithModel) {
  auto key = FromHex(kRfcPublicKey);
  std::string texts[2];
  std::vector<std::string> requests;
  for (bool auth : {false, true}) {
    texts[auth] = BlindedPublicKey(Ed25519Identity(key), auth).ToB33();
    requests.push_back(std::string("b33 7 ") + kRfcPublicKey + (auth ? " 1" : " 0"));
    requests.push_back("readb33 " + texts[auth]);
  }
  auto res = datatest::RunPython("blinding.py", requests);
  ASSERT_PY_OK(res);
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth);
    const std::string& text = texts[auth];
    // One flag byte, two type bytes and the 32-byte key make 35 bytes, or 280 bits, which is 56
    // base32 characters of 5 bits.
    EXPECT_EQ(text.size(), 56u);
    EXPECT_EQ(text, Fact(res.lines[2 * auth], "text"));
    auto read = datatest::ParseFacts(res.lines[2 * auth + 1]);
    EXPECT_EQ(read["sig_type"], "7");
    EXPECT_EQ(read["blinded_type"], "11");
    EXPECT_EQ(read["auth"], auth ? "1" : "0");
    EXPECT_EQ(read["pub"], kRfcPublicKey);

    BlindedPublicKey back(text);
    ASSERT_TRUE(back.IsValid());
    EXPECT_EQ(ToHex(back.GetPublicKey(), back.GetPublicKeyLen()), kRfcPublicKey);
    EXPECT_EQ(back.GetSigType(), 7);
    EXPECT_EQ(back.GetBlindedSigType(), 11);
    EXPECT_EQ(back.IsClientAuth(), auth);
    // The right side is built without client authorisation, so this also shows that the flag does
    // not change where the record is stored.
    EXPECT_EQ(back.GetStoreHash("20250101"),
              BlindedPublicKey(Ed25519Identity(key)).GetStoreHash("20250101"));
  }
}

// Plain b33 data made and masked by the model, read here.
TEST(B33, ReadsModelTexts) {
  std::string key = kRfcPublicKey;
  // The plain data is flags | signing type | blinded type | key in hex. Flag 01 makes the types
  // two bytes wide and 04 asks for client authorisation. The "31 bytes" case is 3 + 28 bytes. The
  // last case is 5 + 31 = 36 bytes, long enough as a whole, so that the check of the key's own
  // length has to catch it.
  struct Case {
    const char* name;
    std::string plain;
    bool valid;
    const char* log;
  } cases[] = {
      {"two-byte types", "01" "0007" "000b" + key, true, nullptr},
      {"two-byte types, client auth", "05" "0007" "000b" + key, true, nullptr},
      {"bytes after the key are ignored", "00" "07" "0b" + key + "0102030405", true, nullptr},
      {"31 bytes", "00" "07" "0b" + key.substr(0, 56), false, "Blinding: Malformed b33 "},
      {"unknown signing type", "00" "c8" "0b" + key, false,
       "Blinding: Unknown signature type 200 in b33"},
      {"RSA", "00" "04" "04" + key, false, "Blinding: Unknown signature type 4 in b33"},
      {"ECDSA key cannot fit", "00" "01" "01" + key + "0102030405", false,
       "Blinding: Public key in b33 address is too short for signature type 1"},
      {"Ed25519 key one byte short", "01" "0007" "000b" + key.substr(0, 62), false,
       "Blinding: Public key in b33 address is too short for signature type 7"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back("b33pack " + c.plain);
  auto res = datatest::RunPython("blinding.py", requests);
  ASSERT_PY_OK(res);
  testutil::LogCapture log;
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string text = Fact(res.lines[i], "text");
    // Without this a message left by an earlier case could satisfy the wait below.
    log.Clear();
    BlindedPublicKey bk(text);
    EXPECT_EQ(bk.IsValid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(ToHex(bk.GetPublicKey(), bk.GetPublicKeyLen()), key);
      EXPECT_EQ(bk.GetSigType(), 7);
      EXPECT_EQ(bk.GetBlindedSigType(), 11);
      // The second hex digit holds the low flag bits; only the 05 case has the authorisation bit
      // set.
      EXPECT_EQ(bk.IsClientAuth(), c.plain[1] == '5');
    } else {
      EXPECT_EQ(bk.GetPublicKeyLen(), 0u);
      EXPECT_TRUE(log.WaitFor(c.log)) << text;
    }
  }
}

TEST(B33, DamagedTextDoesNotGiveTheKey) {
  BlindedPublicKey bk(Ed25519Identity(FromHex(kRfcPublicKey)));
  std::string text = bk.ToB33();
  // Characters inside the key part: the CRC changes, and with it the types.
  for (size_t pos : {10u, 30u, 50u}) {
    std::string damaged = text;
    damaged[pos] = damaged[pos] == 'a' ? 'b' : 'a';
    BlindedPublicKey other(damaged);
    // Damaged text may still decode to something, so the test rules out only a valid key with the
    // original pair of types.
    EXPECT_FALSE(other.IsValid() && other.GetSigType() == 7 && other.GetBlindedSigType() == 11)
        << damaged;
  }
  EXPECT_FALSE(BlindedPublicKey(std::string_view("not base32!")).IsValid());
}

TEST(B33, LongKeysHaveNoText) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256,
                                            CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  // A P-256 public key has 64 bytes, twice an Ed25519 key; the answer is an empty text.
  EXPECT_EQ(BlindedPublicKey(keys.GetPublic()).ToB33(), "");
}

}  // namespace
