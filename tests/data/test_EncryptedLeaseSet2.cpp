#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DataTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/X25519.h"
#include "data/Blinding.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/PrivateKeys.h"

using namespace i2p::data;
using namespace i2p::crypto;
using datatest::FromHex;
using datatest::ToHex;
namespace pt = boost::property_tree;

namespace {

struct Client {
  std::vector<uint8_t> priv;
  IdentHash pub;
};

Client NewClient() {
  X25519Keys keys;
  keys.GenerateKeys();
  Client c;
  c.priv.resize(32);
  keys.GetPrivateKey(c.priv.data());
  c.pub = IdentHash(keys.GetPublicKey());
  return c;
}

IdentHash RandomKey() {
  IdentHash k;
  k.Randomize();
  return k;
}

pt::ptree ParseJson(const std::string& line) {
  pt::ptree tree;
  std::istringstream in(line);
  pt::read_json(in, tree);
  return tree;
}

// The model's "open" request for a record, with the destination's key or
// without (outer layer only) and the client's secret or without.
std::string OpenRequest(const std::vector<uint8_t>& record, const BlindedPublicKey* key,
                        const std::string& secretHex = "") {
  std::string r = "open {\"record\": \"" + ToHex(record) + "\", \"now_ms\": " +
                  std::to_string(i2p::util::GetMillisecondsSinceEpoch());
  if (key)
    r += ", \"sig_type\": " + std::to_string(key->GetSigType()) + ", \"pub\": \"" +
         ToHex(key->GetPublicKey(), key->GetPublicKeyLen()) + "\"";
  if (!secretHex.empty()) r += ", \"secret\": \"" + secretHex + "\"";
  return r + "}";
}

std::string Log(const pt::ptree& reading) {
  std::string all;
  for (const auto& line : reading.get_child("log")) all += line.second.data() + "\n";
  return all;
}

// The record without its store type byte.
std::vector<uint8_t> RecordOf(const EncryptedLeaseSet2Record& r) {
  return std::vector<uint8_t>(r.buffer.begin() + 1, r.buffer.end());
}

// Reads and opens a record as a client destination would; empty when any
// step fails.
std::vector<uint8_t> Open(const std::vector<uint8_t>& record, const BlindedPublicKey& key,
                          const uint8_t* secret) {
  EncryptedLeaseSet2Outer outer;
  if (!ReadEncryptedLeaseSet2Outer(record.data(), record.size(), outer) || !outer.signatureValid)
    return {};
  return DecryptEncryptedLeaseSet2(record.data(), outer, key, secret);
}

class EncryptedLeaseSet2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_SavedOffset = i2p::util::GetTimeOffset();
    m_Keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                           CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
    m_Inner.resize(300);
    for (size_t i = 0; i < m_Inner.size(); i++) m_Inner[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  void TearDown() override { i2p::util::SetTimeOffset(m_SavedOffset); }

  // A record of m_Inner that ends with the inner layer in ten minutes.
  EncryptedLeaseSet2Record Make(int authType = ENCRYPTED_LEASESET_AUTH_TYPE_NONE,
                                std::shared_ptr<std::vector<IdentHash>> authKeys = nullptr,
                                const PrivateKeys* keys = nullptr) {
    EncryptedLeaseSet2Record r;
    uint64_t innerExpiration = (i2p::util::GetSecondsSinceEpoch() + 600) * 1000;
    EXPECT_TRUE(CreateEncryptedLeaseSet2(3, m_Inner.data(), m_Inner.size(), innerExpiration,
                                         keys ? *keys : m_Keys, authType, authKeys, r));
    return r;
  }

  // Sets the network clock to the given UTC time of day.
  void SetNetworkTime(uint64_t target) {
    i2p::util::SetTimeOffset(0);
    i2p::util::SetTimeOffset(static_cast<int64_t>(target) -
                             static_cast<int64_t>(i2p::util::GetSecondsSinceEpoch()));
  }

  int64_t m_SavedOffset = 0;
  PrivateKeys m_Keys;
  std::vector<uint8_t> m_Inner;
};

// Records made here, opened by the independent model: without authorisation,
// with DH for three clients and with PSK for two; a key without an entry
// finds no cookie.
TEST_F(EncryptedLeaseSet2Test, ModelOpensRecordsMadeHere) {
  BlindedPublicKey key(m_Keys.GetPublic());
  std::vector<Client> clients = {NewClient(), NewClient(), NewClient()};
  auto dhKeys = std::make_shared<std::vector<IdentHash>>();
  for (const auto& c : clients) dhKeys->push_back(c.pub);
  auto psks = std::make_shared<std::vector<IdentHash>>(
      std::vector<IdentHash>{RandomKey(), RandomKey()});

  auto plain = RecordOf(Make());
  auto dh = RecordOf(Make(ENCRYPTED_LEASESET_AUTH_TYPE_DH, dhKeys));
  auto psk = RecordOf(Make(ENCRYPTED_LEASESET_AUTH_TYPE_PSK, psks));
  std::vector<std::string> requests = {
      OpenRequest(plain, &key),
      OpenRequest(dh, &key, ToHex(clients[0].priv)),
      OpenRequest(dh, &key, ToHex(clients[1].priv)),
      OpenRequest(dh, &key, ToHex(clients[2].priv)),
      OpenRequest(dh, &key, ToHex(NewClient().priv)),
      OpenRequest(psk, &key, ToHex((*psks)[1], 32)),
      OpenRequest(psk, &key, ToHex(RandomKey(), 32)),
      OpenRequest(dh, nullptr),
  };
  auto res = datatest::RunPython("encrypted_ls2.py", requests);
  ASSERT_PY_OK(res);
  struct Expect {
    const char* auth;
    bool opens;
    const char* log;
  } expect[] = {
      {"none", true, nullptr},
      {"dh", true, nullptr},
      {"dh", true, nullptr},
      {"dh", true, nullptr},
      {"dh", false, "LeaseSet2: Client cookie DH not found"},
      {"psk", true, nullptr},
      {"psk", false, "LeaseSet2: Client cookie PSK not found"},
  };
  for (size_t i = 0; i < std::size(expect); i++) {
    SCOPED_TRACE(i);
    auto r = ParseJson(res.lines[i]);
    EXPECT_TRUE(r.get<bool>("outer_valid"));
    EXPECT_EQ(r.get<std::string>("auth"), expect[i].auth);
    EXPECT_EQ(r.get<std::string>("store_hash"), ToHex(key.GetStoreHash(), 32));
    if (expect[i].opens) {
      EXPECT_TRUE(r.get<bool>("cookie_found") || std::string(expect[i].auth) == "none");
      EXPECT_EQ(r.get<int>("inner_store_type"), 3);
      EXPECT_EQ(r.get<std::string>("inner_record"), ToHex(m_Inner));
    } else {
      EXPECT_NE(Log(r).find(expect[i].log), std::string::npos) << Log(r);
      EXPECT_NE(r.get<std::string>("inner_record", ""), ToHex(m_Inner));
    }
  }
  // DH data for three clients: 34 + 3 * 40 bytes more than the plain record.
  auto plainReading = ParseJson(res.lines[0]);
  auto dhReading = ParseJson(res.lines[1]);
  EXPECT_EQ(dhReading.get<size_t>("outer_length"),
            plainReading.get<size_t>("outer_length") + 34 + 120);
  EXPECT_EQ(dhReading.get<int>("clients"), 3);
  // Without a key the model checks the outer signature only.
  auto outerOnly = ParseJson(res.lines.back());
  EXPECT_TRUE(outerOnly.get<bool>("outer_valid"));
  EXPECT_EQ(outerOnly.get<size_t>("record_length"), dh.size());
}

// Records made by the model, opened here from its b33 address.
TEST_F(EncryptedLeaseSet2Test, OpensRecordsMadeByModel) {
  Client client = NewClient();
  IdentHash psk = RandomKey();
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  std::string inner = "{\"kind\": \"ls2\", \"seed\": \"remote\", \"published\": " +
                      std::to_string(now) + ", \"leases\": [{\"tunnel_id\": 9, \"end\": " +
                      std::to_string(now + 500) + "}]}";
  std::string published = ", \"published\": " + std::to_string(now);
  std::vector<std::string> requests = {
      "write {\"inner\": " + inner + published + "}",
      "write {\"inner\": " + inner + published + ", \"auth\": {\"type\": \"dh\", \"clients\": [\"" +
          ToHex(RandomKey(), 32) + "\", \"" + ToHex(client.pub, 32) + "\"]}}",
      "write {\"inner\": " + inner + published + ", \"auth\": {\"type\": \"psk\", \"keys\": [\"" +
          ToHex(psk, 32) + "\"]}}",
  };
  auto res = datatest::RunPython("encrypted_ls2.py", requests);
  ASSERT_PY_OK(res);
  const uint8_t* secrets[] = {nullptr, client.priv.data(), psk.data()};
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    auto w = ParseJson(res.lines[i]);
    BlindedPublicKey key(w.get<std::string>("b33"));
    ASSERT_TRUE(key.IsValid());
    EXPECT_EQ(key.IsClientAuth(), i > 0);
    EXPECT_EQ(ToHex(key.GetStoreHash(), 32), w.get<std::string>("store_hash"));
    auto record = FromHex(w.get<std::string>("record"));
    auto opened = Open(record, key, secrets[i]);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened[0], 3);
    EXPECT_EQ(ToHex(opened.data() + 1, opened.size() - 1), w.get<std::string>("inner"));
  }
}

TEST_F(EncryptedLeaseSet2Test, EachAuthorisedClientOpensItsOwnEntry) {
  BlindedPublicKey key(m_Keys.GetPublic());
  std::vector<Client> clients = {NewClient(), NewClient(), NewClient()};
  auto dhKeys = std::make_shared<std::vector<IdentHash>>();
  for (const auto& c : clients) dhKeys->push_back(c.pub);
  auto dh = RecordOf(Make(ENCRYPTED_LEASESET_AUTH_TYPE_DH, dhKeys));
  for (const auto& c : clients) EXPECT_EQ(Open(dh, key, c.priv.data()), [&] {
      std::vector<uint8_t> v{3};
      v.insert(v.end(), m_Inner.begin(), m_Inner.end());
      return v;
    }());

  testutil::LogCapture log;
  EXPECT_TRUE(Open(dh, key, NewClient().priv.data()).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Client cookie DH not found"));
  EXPECT_TRUE(Open(dh, key, nullptr).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't calculate authCookie: csk_i is not provided"));

  auto psks = std::make_shared<std::vector<IdentHash>>(std::vector<IdentHash>{RandomKey()});
  auto psk = RecordOf(Make(ENCRYPTED_LEASESET_AUTH_TYPE_PSK, psks));
  EXPECT_FALSE(Open(psk, key, (*psks)[0].data()).empty());
  EXPECT_TRUE(Open(psk, key, RandomKey().data()).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Client cookie PSK not found"));
  EXPECT_TRUE(Open(psk, key, nullptr).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't calculate authCookie: psk_i is not provided"));
}

// One second before midnight UTC the record ends at midnight, however long
// its inner layer lasts; the blinded key is that of the day published.
TEST_F(EncryptedLeaseSet2Test, ExpiresAtMidnightUtc) {
  const uint64_t midnight = 1751328000;  // 2025-07-01 00:00:00 UTC
  SetNetworkTime(midnight - 1);
  BlindedPublicKey key(m_Keys.GetPublic());
  auto made = Make();
  auto record = RecordOf(made);
  EncryptedLeaseSet2Outer outer;
  ASSERT_TRUE(ReadEncryptedLeaseSet2Outer(record.data(), record.size(), outer));
  // A second may pass between setting the clock and making the record.
  if (outer.published != midnight - 1) GTEST_SKIP() << "clock moved past the second";
  EXPECT_EQ(outer.expires, 1);
  EXPECT_EQ(made.expirationTime, midnight * 1000);
  EXPECT_EQ(outer.GetExpirationTime(), midnight * 1000);
  EXPECT_EQ(made.storeHash, key.GetStoreHash("20250630"));
  EXPECT_NE(made.storeHash, key.GetStoreHash("20250701"));

  // Opened as the model does, from the published day.
  auto res = datatest::RunPython("encrypted_ls2.py", {OpenRequest(record, &key)});
  ASSERT_PY_OK(res);
  auto r = ParseJson(res.lines[0]);
  EXPECT_EQ(r.get<int>("expires"), 1);
  EXPECT_EQ(r.get<std::string>("inner_record"), ToHex(m_Inner));
  EXPECT_EQ(r.get<std::string>("store_hash"), ToHex(made.storeHash, 32));

  // At noon the inner layer's ten minutes decide.
  SetNetworkTime(midnight - 43200);
  auto noon = RecordOf(Make());
  ASSERT_TRUE(ReadEncryptedLeaseSet2Outer(noon.data(), noon.size(), outer));
  EXPECT_GE(outer.expires, 599);
  EXPECT_LE(outer.expires, 600);
}

TEST_F(EncryptedLeaseSet2Test, FloodfillVerifiesOuterLayerWithoutKeys) {
  auto record = RecordOf(Make());
  EncryptedLeaseSet2Outer outer;
  ASSERT_TRUE(ReadEncryptedLeaseSet2Outer(record.data(), record.size(), outer));
  EXPECT_TRUE(outer.signatureValid);
  EXPECT_EQ(outer.blindedSigType, SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519);
  EXPECT_EQ(outer.blindedKeyLen, 32u);
  EXPECT_EQ(outer.recordLen, record.size());

  // Bytes after the signature are not part of the record.
  auto longer = record;
  longer.insert(longer.end(), {1, 2, 3});
  ASSERT_TRUE(ReadEncryptedLeaseSet2Outer(longer.data(), longer.size(), outer));
  EXPECT_TRUE(outer.signatureValid);
  EXPECT_EQ(outer.recordLen, record.size());

  testutil::LogCapture log;
  for (size_t pos : {size_t(5), size_t(40), record.size() / 2, record.size() - 1}) {
    auto damaged = record;
    damaged[pos] ^= 0x20;
    EncryptedLeaseSet2Outer d;
    bool read = ReadEncryptedLeaseSet2Outer(damaged.data(), damaged.size(), d);
    EXPECT_FALSE(read && d.signatureValid) << pos;
  }
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Verification failed"));
  // Cut before the signature ends.
  EXPECT_TRUE(!ReadEncryptedLeaseSet2Outer(record.data(), record.size() - 1, outer) ||
              !outer.signatureValid);
}

TEST_F(EncryptedLeaseSet2Test, OtherDestinationsKeysDoNotOpen) {
  auto record = RecordOf(Make());
  testutil::LogCapture log;
  auto other = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                             CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  EXPECT_TRUE(Open(record, BlindedPublicKey(other.GetPublic()), nullptr).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Blinded public key doesn't match"));
  auto ecdsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256,
                                             CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  EXPECT_TRUE(Open(record, BlindedPublicKey(ecdsa.GetPublic()), nullptr).empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Unexpected blinded key type 11 instead 1"));
}

TEST_F(EncryptedLeaseSet2Test, EcdsaDestination) {
  auto keys = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256,
                                            CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  auto made = Make(ENCRYPTED_LEASESET_AUTH_TYPE_NONE, nullptr, &keys);
  auto record = RecordOf(made);
  EXPECT_EQ(bufbe16toh(record.data()), SIGNING_KEY_TYPE_ECDSA_SHA256_P256);
  BlindedPublicKey key(keys.GetPublic());
  EXPECT_EQ(made.storeHash, key.GetStoreHash());
  auto opened = Open(record, key, nullptr);
  ASSERT_EQ(opened.size(), m_Inner.size() + 1);
  EXPECT_TRUE(std::equal(m_Inner.begin(), m_Inner.end(), opened.begin() + 1));
}

TEST_F(EncryptedLeaseSet2Test, DestinationThatCannotBlind) {
  testutil::LogCapture log;
  auto dsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_DSA_SHA1);
  EncryptedLeaseSet2Record r;
  EXPECT_FALSE(CreateEncryptedLeaseSet2(3, m_Inner.data(), m_Inner.size(), 0, dsa,
                                        ENCRYPTED_LEASESET_AUTH_TYPE_NONE, nullptr, r));
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't create blinded signer for signature type 0"));
}

// Authorisation data that does not add up is refused before any entry is read.
TEST(ClientAuthData, MalformedData) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* log;
  };
  auto header = [](uint8_t flags, uint16_t n, size_t entries) {
    std::vector<uint8_t> d(1 + 34 + 40 * entries + 33, 0x55);
    d[0] = flags;
    htobe16buf(d.data() + 33, n);
    return d;
  };
  Case cases[] = {
      {"DH count past the end", header(0x01, 5, 2), "LeaseSet2: Too many clients 5 in DH auth data"},
      {"PSK count past the end", header(0x03, 3, 1), "LeaseSet2: Too many clients 3 in PSK auth data"},
      {"unknown scheme", header(0x05, 1, 1), "LeaseSet2: Unknown client auth type 5"},
      {"too short for a count", std::vector<uint8_t>{0x01, 1, 2, 3}, "LeaseSet2: Auth data is too short"},
  };
  uint8_t subcredential[36] = {};
  uint8_t secret[32] = {1};
  testutil::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t cookie[32];
    EXPECT_EQ(ExtractClientAuthData(c.data.data(), c.data.size(), secret, subcredential, cookie),
              0u);
    EXPECT_TRUE(log.WaitFor(c.log));
  }
  // No authorisation: nothing follows the flags.
  std::vector<uint8_t> none = header(0x00, 0, 0);
  uint8_t cookie[32];
  EXPECT_EQ(ExtractClientAuthData(none.data(), none.size(), secret, subcredential, cookie), 0u);
  // Entries that fit: their length, even though the secret finds none.
  auto fits = header(0x01, 2, 2);
  EXPECT_EQ(ExtractClientAuthData(fits.data(), fits.size(), secret, subcredential, cookie),
            34u + 80u);
}

}  // namespace
