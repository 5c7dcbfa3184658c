/*
 * Checks encrypted lease sets in both directions against a separate Python model: records made by
 * LocalEncryptedLeaseSet2 are opened by the model, and records the model writes are opened by
 * LeaseSet2. An inner LeaseSet2 is wrapped in an outer layer signed with a blinded key that
 * changes each day, optionally with authorisation data for chosen clients. Tests therefore depend
 * on the network clock, which the fixture saves and restores. Further tests build or damage the
 * outer layer by hand and check which log message explains each refusal.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DataTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "crypto/X25519.h"
#include "data/Blinding.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"

using namespace i2p::data;
using namespace i2p::crypto;
using datatest::FromHex;
using datatest::ToHex;
namespace pt = boost::property_tree;

namespace {

// A reader authorised by DH. The public half is held as an IdentHash because the lists of client
// keys passed to LocalEncryptedLeaseSet2 have that element type.
struct Client {
  std::vector<uint8_t> priv;
  IdentHash pub;
};

Client NewClient() {
  X25519Keys keys;
  keys.GenerateKeys();
  Client c;
  // GetPrivateKey writes through a bare pointer, so the 32 bytes must exist first.
  c.priv.resize(32);
  keys.GetPrivateKey(c.priv.data());
  c.pub = IdentHash(keys.GetPublicKey());
  return c;
}

// Serves as a tunnel gateway, as a pre-shared key, and as a key that belongs to nobody.
IdentHash RandomKey() {
  IdentHash k;
  k.Randomize();
  return k;
}

std::shared_ptr<std::vector<IdentHash>> KeysOf(const std::vector<Client>& clients) {
  auto keys = std::make_shared<std::vector<IdentHash>>();
  for (const auto& c : clients) keys->push_back(c.pub);
  return keys;
}

// Text that is not JSON makes read_json throw, which ends the test as failed.
pt::ptree ParseJson(const std::string& line) {
  pt::ptree tree;
  std::istringstream in(line);
  pt::read_json(in, tree);
  return tree;
}

// Joins the messages the model reported while reading, so that a test can search them all at once.
std::string LogOf(const pt::ptree& reading) {
  std::string all;
  for (const auto& line : reading.get_child("log")) all += line.second.data() + "\n";
  return all;
}

// Copies the bytes, so the result outlives a lease set made only for the call.
std::vector<uint8_t> RecordOf(const LocalLeaseSet& ls) {
  return std::vector<uint8_t>(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
}

std::string Hex(const LocalLeaseSet& ls) { return ToHex(ls.GetBuffer(), ls.GetBufferLen()); }
std::string Hex(const LeaseSet& ls) { return ToHex(ls.GetBuffer(), ls.GetBufferLen()); }

// The model's "open" request for a record, with the destination's key or
// without (outer layer only) and the client's secret or without.
std::string OpenRequest(const std::vector<uint8_t>& record, const BlindedPublicKey* key,
                        const std::string& secretHex = "") {
  // The model is told the time by the C++ network clock, so both sides agree on it even after a
  // test has moved the offset.
  std::string r = "open {\"record\": \"" + ToHex(record) + "\", \"now_ms\": " +
                  std::to_string(i2p::util::GetMillisecondsSinceEpoch());
  if (key)
    r += ", \"sig_type\": " + std::to_string(key->GetSigType()) + ", \"pub\": \"" +
         ToHex(key->GetPublicKey(), key->GetPublicKeyLen()) + "\"";
  if (!secretHex.empty()) r += ", \"secret\": \"" + secretHex + "\"";
  return r + "}";
}

// A destination with one X25519 key and the inner record of its tunnels.
class EncryptedLeaseSet2Test : public ::testing::Test {
 protected:
  // The offset is shared by the whole process. TearDown also runs after a failed assertion or a
  // skip, so later tests do not inherit a moved clock.
  void SetUp() override { m_SavedOffset = i2p::util::GetTimeOffset(); }
  void TearDown() override { i2p::util::SetTimeOffset(m_SavedOffset); }

  static PrivateKeys NewKeys(uint16_t type = SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
    return PrivateKeys::CreateRandomKeys(type, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  }

  // Published now, with two leases ending ten minutes from now.
  std::shared_ptr<const LocalLeaseSet2> Inner(const PrivateKeys& keys) {
    // A new key and new gateways on each call make two inner records of one destination differ.
    auto key = std::make_shared<LocalEncryptionKey>(CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
    key->GenerateKeys();
    std::list<std::shared_ptr<const LocalEncryptionKey>> keyList = {key};
    uint32_t now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
    std::vector<InboundTunnelInfo> tunnels(2);
    for (size_t i = 0; i < tunnels.size(); i++) {
      tunnels[i].gateway = RandomKey();
      tunnels[i].tunnelID = 100 + static_cast<uint32_t>(i);
      tunnels[i].creationTime = now;
    }
    return std::make_shared<LocalLeaseSet2>(NETDB_STORE_TYPE_STANDARD_LEASESET2, keys, keyList,
                                            tunnels, true, now, true);
  }

  // Sets the network clock to the given time.
  static void SetNetworkTime(uint64_t target) {
    // The old offset has to go first, or it would be counted into the current time. With a local
    // clock at 1000, an old offset of 200 and a target of 1500, the difference would come out as
    // 300 and not 500.
    i2p::util::SetTimeOffset(0);
    i2p::util::SetTimeOffset(static_cast<int64_t>(target) -
                             static_cast<int64_t>(i2p::util::GetSecondsSinceEpoch()));
  }

  int64_t m_SavedOffset = 0;
};

// Records made here, opened by the independent model: without authorisation,
// with DH for three clients and with PSK for two; a key without an entry
// finds no cookie.
TEST_F(EncryptedLeaseSet2Test, ModelOpensRecordsMadeHere) {
  auto keys = NewKeys();
  auto inner = Inner(keys);
  BlindedPublicKey key(keys.GetPublic());
  std::vector<Client> clients = {NewClient(), NewClient(), NewClient()};
  auto psks = std::make_shared<std::vector<IdentHash>>(
      std::vector<IdentHash>{RandomKey(), RandomKey()});

  // Each record is copied out of a temporary object; only the bytes matter from here on.
  auto plain = RecordOf(LocalEncryptedLeaseSet2(inner, keys));
  auto dh = RecordOf(
      LocalEncryptedLeaseSet2(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_DH, KeysOf(clients)));
  auto psk = RecordOf(LocalEncryptedLeaseSet2(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_PSK, psks));
  // The first seven requests line up with the expect table below. A newly made client and a newly
  // made random key stand for readers without an entry, and the last request has no destination
  // key at all.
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
  // One row per request that carries the destination's key, in the same order.
  struct Expect {
    const char* auth;
    const char* log;  // null: the client reads the inner record
  } expect[] = {
      {"none", nullptr},
      {"dh", nullptr},
      {"dh", nullptr},
      {"dh", nullptr},
      {"dh", "LeaseSet2: Client cookie DH not found"},
      {"psk", nullptr},
      {"psk", "LeaseSet2: Client cookie PSK not found"},
  };
  for (size_t i = 0; i < std::size(expect); i++) {
    SCOPED_TRACE(i);
    auto r = ParseJson(res.lines[i]);
    // The outer signature must hold even for readers who are then refused, since it does not
    // depend on client secrets.
    EXPECT_TRUE(r.get<bool>("outer_valid"));
    EXPECT_EQ(r.get<std::string>("auth"), expect[i].auth);
    EXPECT_EQ(r.get<std::string>("store_hash"), ToHex(key.GetStoreHash(), 32));
    if (!expect[i].log) {
      EXPECT_TRUE(r.get<bool>("valid")) << r.get<std::string>("error", "");
      EXPECT_EQ(r.get<int>("inner_store_type"), 3);
      // Comparing the whole hex text shows that the inner record comes through byte for byte.
      EXPECT_EQ(r.get<std::string>("inner_record"), Hex(*inner));
      EXPECT_EQ(r.get<std::string>("inner.ident_hash"), keys.GetPublic()->GetIdentHash().ToBase64());
      EXPECT_EQ(r.get_child("inner.leases").size(), 2u);
    } else {
      EXPECT_FALSE(r.get<bool>("valid"));
      // The model reports refusals in the same words as the C++ log, so the texts can be compared
      // directly.
      EXPECT_NE(LogOf(r).find(expect[i].log), std::string::npos) << LogOf(r);
    }
  }
  // DH data for three clients: 34 + 3 * 40 bytes more than the plain record.
  EXPECT_EQ(ParseJson(res.lines[1]).get<size_t>("outer_length"),
            ParseJson(res.lines[0]).get<size_t>("outer_length") + 34 + 120);
  EXPECT_EQ(ParseJson(res.lines[1]).get<int>("clients"), 3);
  // Without a key the model checks the outer signature only.
  auto outerOnly = ParseJson(res.lines.back());
  // This is the eighth answer, which the loop over the table did not reach.
  EXPECT_TRUE(outerOnly.get<bool>("outer_valid"));
  EXPECT_EQ(outerOnly.get<size_t>("record_length"), dh.size());
}

// Records made by the model, opened here from its b33 address.
TEST_F(EncryptedLeaseSet2Test, OpensRecordsMadeByModel) {
  Client client = NewClient();
  IdentHash psk = RandomKey();
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  // The model makes up the destination from the seed. The single lease ends 500 seconds from now,
  // so it has not expired when it is read back.
  std::string inner = "{\"kind\": \"ls2\", \"seed\": \"remote\", \"flags\": 4, \"published\": " +
                      std::to_string(now) + ", \"leases\": [{\"tunnel_id\": 9, \"end\": " +
                      std::to_string(now + 500) + "}]}";
  std::string published = ", \"published\": " + std::to_string(now);
  // In the DH request the reader's key comes after an unrelated one, so opening it needs a search
  // through the entries and not just the first.
  std::vector<std::string> requests = {
      "write {\"inner\": " + inner + published + "}",
      "write {\"inner\": " + inner + published + ", \"auth\": {\"type\": \"dh\", \"clients\": [\"" +
          ToHex(RandomKey(), 32) + "\", \"" + ToHex(client.pub, 32) + "\"]}}",
      "write {\"inner\": " + inner + published + ", \"auth\": {\"type\": \"psk\", \"keys\": [\"" +
          ToHex(psk, 32) + "\"]}}",
  };
  auto res = datatest::RunPython("encrypted_ls2.py", requests);
  ASSERT_PY_OK(res);
  // Lines up with the requests: no secret, the DH private key, the pre-shared key.
  const uint8_t* secrets[] = {nullptr, client.priv.data(), psk.data()};
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    auto w = ParseJson(res.lines[i]);
    // The address is all the reader starts from; no identity is passed in.
    auto key = std::make_shared<const BlindedPublicKey>(w.get<std::string>("b33"));
    ASSERT_TRUE(key->IsValid());
    // Only the first record, with index 0, was written without authorisation.
    EXPECT_EQ(key->IsClientAuth(), i > 0);
    EXPECT_EQ(ToHex(key->GetStoreHash(), 32), w.get<std::string>("store_hash"));
    auto record = FromHex(w.get<std::string>("record"));
    LeaseSet2 ls(record.data(), record.size(), key, nullptr, secrets[i]);
    ASSERT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.GetStoreType(), NETDB_STORE_TYPE_STANDARD_LEASESET2);
    // After opening, the object's buffer holds the inner record and no longer the outer one, which
    // is also why the store type above is the standard one.
    EXPECT_EQ(Hex(ls), w.get<std::string>("inner"));
    EXPECT_TRUE(ls.IsPublishedEncrypted());
    EXPECT_EQ(ls.GetEncryptionType(), CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
    auto leases = ls.GetNonExpiredLeases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0]->tunnelID, 9u);
    // The request gave seconds; a Lease holds milliseconds.
    EXPECT_EQ(leases[0]->endDate, (now + 500) * 1000);
  }
  // Without the client's secret the inner layer stays shut.
  testutil::LogCapture log;
  auto w = ParseJson(res.lines[1]);
  auto record = FromHex(w.get<std::string>("record"));
  LeaseSet2 ls(record.data(), record.size(),
               std::make_shared<const BlindedPublicKey>(w.get<std::string>("b33")));
  EXPECT_FALSE(ls.IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't calculate authCookie: csk_i is not provided"));
}

TEST_F(EncryptedLeaseSet2Test, EachAuthorisedClientReadsTheRecord) {
  auto keys = NewKeys();
  auto inner = Inner(keys);
  auto key = std::make_shared<const BlindedPublicKey>(keys.GetPublic());
  std::vector<Client> clients = {NewClient(), NewClient(), NewClient()};
  LocalEncryptedLeaseSet2 dh(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_DH, KeysOf(clients));
  LocalEncryptedLeaseSet2 plain(inner, keys);
  // The extra bytes are a 32-byte field, a two-byte count and 40 bytes for each of the three
  // clients.
  EXPECT_EQ(dh.GetBufferLen(), plain.GetBufferLen() + 34 + 120);
  EXPECT_EQ(dh.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(dh.GetStoreHash(), key->GetStoreHash());
  // Both are shared pointers, so this asks for the very object passed in, not an equal copy.
  EXPECT_EQ(dh.GetInnerLeaseSet(), inner);
  for (const auto& c : clients) {
    LeaseSet2 ls(dh.GetBuffer(), dh.GetBufferLen(), key, nullptr, c.priv.data());
    ASSERT_TRUE(ls.IsValid());
    EXPECT_EQ(Hex(ls), Hex(*inner));
    EXPECT_EQ(ls.GetIdentHash(), keys.GetPublic()->GetIdentHash());
    EXPECT_EQ(ls.GetNonExpiredLeases().size(), 2u);
  }

  testutil::LogCapture log;
  Client stranger = NewClient();
  // The destination key is right here, so the refusal comes from the missing client entry alone.
  LeaseSet2 fourth(dh.GetBuffer(), dh.GetBufferLen(), key, nullptr, stranger.priv.data());
  EXPECT_FALSE(fourth.IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Client cookie DH not found"));

  auto psks = std::make_shared<std::vector<IdentHash>>(std::vector<IdentHash>{RandomKey()});
  LocalEncryptedLeaseSet2 psk(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_PSK, psks);
  EXPECT_TRUE(LeaseSet2(psk.GetBuffer(), psk.GetBufferLen(), key, nullptr, (*psks)[0].data())
                  .IsValid());
  IdentHash wrong = RandomKey();
  EXPECT_FALSE(LeaseSet2(psk.GetBuffer(), psk.GetBufferLen(), key, nullptr, wrong.data()).IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Client cookie PSK not found"));
  // Giving no secret is told apart from giving a wrong one: the message names the missing psk_i,
  // while the wrong key above searched the entries and found none.
  EXPECT_FALSE(LeaseSet2(psk.GetBuffer(), psk.GetBufferLen(), key).IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't calculate authCookie: psk_i is not provided"));

  // An unknown auth type or no keys: no authorisation.
  EXPECT_EQ(LocalEncryptedLeaseSet2(inner, keys, 7, psks).GetBufferLen(), plain.GetBufferLen());
  // Asking for DH without a key list also falls back to a plain record. The equal length shows
  // that no authorisation data was written.
  EXPECT_EQ(LocalEncryptedLeaseSet2(inner, keys, ENCRYPTED_LEASESET_AUTH_TYPE_DH, nullptr)
                .GetBufferLen(),
            plain.GetBufferLen());
}

// One second before midnight UTC the record ends at midnight, however long
// its inner layer lasts; the blinded key is that of the day published.
TEST_F(EncryptedLeaseSet2Test, ExpiresAtMidnightUtc) {
  const uint64_t midnight = 1751328000;  // 2025-07-01 00:00:00 UTC
  // The clock must be set before the inner record is made, because both layers take their times
  // from it.
  SetNetworkTime(midnight - 1);
  auto keys = NewKeys();
  auto inner = Inner(keys);
  auto key = std::make_shared<const BlindedPublicKey>(keys.GetPublic());
  LocalEncryptedLeaseSet2 els(inner, keys);
  // The publication time follows the two-byte key type and the 32-byte blinded key, at offset 34.
  const uint8_t* published = els.GetBuffer() + 2 + 32;
  // A second may pass between setting the clock and making the record.
  if (bufbe32toh(published) != midnight - 1) GTEST_SKIP() << "clock moved past the second";
  // The inner layer lasts past midnight, so the shorter outer time below can only come from the
  // end of the day.
  EXPECT_GT(inner->GetExpirationTime(), midnight * 1000);
  // The field counts seconds from publication: midnight - 1 plus 1 is midnight.
  EXPECT_EQ(bufbe16toh(published + 4), 1);
  EXPECT_EQ(els.GetExpirationTime(), midnight * 1000);
  EXPECT_EQ(els.GetStoreHash(), key->GetStoreHash("20250630"));
  EXPECT_NE(els.GetStoreHash(), key->GetStoreHash("20250701"));

  // Read without the destination's key, so the expiry comes from the outer header alone.
  LeaseSet2 floodfill(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, els.GetBuffer(), els.GetBufferLen(),
                      false);
  EXPECT_TRUE(floodfill.IsValid());
  EXPECT_EQ(floodfill.GetExpirationTime(), midnight * 1000);
  EXPECT_EQ(floodfill.ExtractExpirationTimestamp(els.GetBuffer(), els.GetBufferLen()),
            midnight * 1000);
  EXPECT_TRUE(LeaseSet2(els.GetBuffer(), els.GetBufferLen(), key).IsValid());

  // Opened by the model from the published day.
  auto res = datatest::RunPython("encrypted_ls2.py", {OpenRequest(RecordOf(els), key.get())});
  ASSERT_PY_OK(res);
  auto r = ParseJson(res.lines[0]);
  EXPECT_TRUE(r.get<bool>("valid")) << r.get<std::string>("error", "");
  // The model must read the same one-second lifetime from the header.
  EXPECT_EQ(r.get<int>("expires"), 1);
  EXPECT_EQ(r.get<std::string>("store_hash"), ToHex(els.GetStoreHash(), 32));

  // After midnight the record still opens with the key of its own day, and
  // the same destination files a new record elsewhere.
  SetNetworkTime(midnight + 60);
  // The current date is now 1 July, but the key is derived for the publication day found in the
  // record. The outer expiry has passed as well, which shows that IsValid does not stand for "not
  // expired".
  EXPECT_TRUE(LeaseSet2(els.GetBuffer(), els.GetBufferLen(), key).IsValid());
  EXPECT_NE(LocalEncryptedLeaseSet2(Inner(keys), keys).GetStoreHash(), els.GetStoreHash());

  // At noon the inner layer's ten minutes decide.
  SetNetworkTime(midnight - 43200);
  // 43200 seconds are twelve hours, so the 600 seconds of the inner layer are the smaller bound.
  LocalEncryptedLeaseSet2 noon(Inner(keys), keys);
  uint16_t expires = bufbe16toh(noon.GetBuffer() + 2 + 32 + 4);
  // The inner record is made first. If a second ticks before the outer one is made, 599 seconds
  // are left of the 600.
  EXPECT_GE(expires, 599);
  EXPECT_LE(expires, 600);
}

// A floodfill checks the outer layer with nothing but the record.
TEST_F(EncryptedLeaseSet2Test, FloodfillVerifiesOuterLayerWithoutKeys) {
  auto keys = NewKeys();
  LocalEncryptedLeaseSet2 els(Inner(keys), keys);
  auto record = RecordOf(els);
  // The record names the type of the blinded key, 11, not the destination's own type 7.
  EXPECT_EQ(bufbe16toh(record.data()), SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519);

  auto longer = record;
  // Bytes after the signature must be dropped, not refused or kept.
  longer.insert(longer.end(), {1, 2, 3});
  LeaseSet2 ls(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, longer.data(), longer.size(), false);
  EXPECT_TRUE(ls.IsValid());
  EXPECT_EQ(ls.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(Hex(ls), ToHex(record));  // ends at the signature
  EXPECT_EQ(ls.GetPublishedTimestamp(), bufbe32toh(record.data() + 34));
  // The leases are inside the encrypted layer, so without a key none are seen.
  EXPECT_TRUE(ls.IsEmpty());

  testutil::LogCapture log;
  // The positions fall in the blinded key (2 to 33), the flags (40 and 41), the ciphertext and the
  // signature, so the signature has to cover every one of these parts. The flipped bit in the
  // flags is not the offline flag, so the layout is still read the same way.
  for (size_t pos : {size_t(5), size_t(40), record.size() / 2, record.size() - 1}) {
    auto damaged = record;
    damaged[pos] ^= 0x20;
    EXPECT_FALSE(LeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, damaged.data(), damaged.size(),
                           false)
                     .IsValid())
        << pos;
  }
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Verification failed"));
  // One byte less leaves the signature incomplete.
  EXPECT_FALSE(LeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, record.data(), record.size() - 1,
                         false)
                   .IsValid());
  // The cuts give an empty record, half a key type, a blinded key one byte short, and a header
  // that ends before its flags.
  for (size_t cut : {size_t(0), size_t(1), size_t(33), size_t(40)})
    EXPECT_FALSE(
        LeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, record.data(), cut, false).IsValid());
}

TEST_F(EncryptedLeaseSet2Test, OtherDestinationsKeysDoNotOpen) {
  auto keys = NewKeys();
  LocalEncryptedLeaseSet2 els(Inner(keys), keys);
  testutil::LogCapture log;
  // Both destinations use Ed25519, so the types agree and only the blinded keys can differ.
  auto other = std::make_shared<const BlindedPublicKey>(NewKeys().GetPublic());
  EXPECT_FALSE(LeaseSet2(els.GetBuffer(), els.GetBufferLen(), other).IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Blinded public key doesn't match"));
  // A blinded P-256 key keeps type 1 while the record says 11, so the refusal names the types and
  // not the key.
  auto ecdsa = std::make_shared<const BlindedPublicKey>(
      NewKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256).GetPublic());
  EXPECT_FALSE(LeaseSet2(els.GetBuffer(), els.GetBufferLen(), ecdsa).IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Unexpected blinded key type 11 instead 1"));
}

TEST_F(EncryptedLeaseSet2Test, EcdsaDestination) {
  auto keys = NewKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256);
  auto inner = Inner(keys);
  auto key = std::make_shared<const BlindedPublicKey>(keys.GetPublic());
  LocalEncryptedLeaseSet2 els(inner, keys);
  // P-256 keeps its type when blinded. Its key has 64 bytes, so the fields after it start at
  // offset 66 and not 34, which makes this a test of the variable layout too.
  EXPECT_EQ(bufbe16toh(els.GetBuffer()), SIGNING_KEY_TYPE_ECDSA_SHA256_P256);
  EXPECT_EQ(els.GetStoreHash(), key->GetStoreHash());
  LeaseSet2 ls(els.GetBuffer(), els.GetBufferLen(), key);
  ASSERT_TRUE(ls.IsValid());
  EXPECT_EQ(Hex(ls), Hex(*inner));

  auto res = datatest::RunPython("encrypted_ls2.py", {OpenRequest(RecordOf(els), key.get())});
  ASSERT_PY_OK(res);
  auto r = ParseJson(res.lines[0]);
  EXPECT_TRUE(r.get<bool>("valid")) << r.get<std::string>("error", "");
  // The model has to agree as well, so an error made the same way in writing and reading would
  // still be noticed.
  EXPECT_EQ(r.get<std::string>("inner_record"), Hex(*inner));
}

TEST_F(EncryptedLeaseSet2Test, DestinationThatCannotBlind) {
  testutil::LogCapture log;
  auto dsa = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_DSA_SHA1);
  // The inner record belongs to another destination; creation stops at the blinded signer for the
  // DSA keys, before its content could matter.
  LocalEncryptedLeaseSet2 els(Inner(NewKeys()), dsa);
  // The constructor cannot return a failure, so an empty buffer and a zero store hash are the
  // signs to look for.
  EXPECT_EQ(els.GetBufferLen(), 0u);
  EXPECT_TRUE(els.GetStoreHash().IsZero());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Can't create blinded signer for signature type 0"));
}

// A record an I2CP client made is kept as it is, and its inner layer opened.
TEST_F(EncryptedLeaseSet2Test, KeepsRecordMadeElsewhere) {
  auto keys = NewKeys();
  auto inner = Inner(keys);
  LocalEncryptedLeaseSet2 made(inner, keys);
  // Built from the public identity and the bytes alone. Without private keys the record cannot be
  // signed again, so it has to be kept unchanged.
  LocalEncryptedLeaseSet2 kept(keys.GetPublic(), made.GetBuffer(), made.GetBufferLen());
  EXPECT_EQ(Hex(kept), Hex(made));
  EXPECT_EQ(kept.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(kept.GetStoreHash(), made.GetStoreHash());
  auto keptInner = kept.GetInnerLeaseSet();
  ASSERT_TRUE(keptInner);
  EXPECT_EQ(keptInner->GetStoreType(), NETDB_STORE_TYPE_STANDARD_LEASESET2);
  EXPECT_EQ(Hex(*keptInner), Hex(*inner));

  testutil::LogCapture log;
  // Another destination's identity derives a different blinded key, so the inner pointer stays
  // empty.
  LocalEncryptedLeaseSet2 foreign(NewKeys().GetPublic(), made.GetBuffer(), made.GetBufferLen());
  EXPECT_FALSE(foreign.GetInnerLeaseSet());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Couldn't extract inner layer"));
}

// Outer layers written here by hand: a ciphertext too short to hold a layer,
// and offline keys signed by the blinded key.
TEST_F(EncryptedLeaseSet2Test, HandMadeOuterLayers) {
  auto keys = NewKeys();
  auto key = std::make_shared<const BlindedPublicKey>(keys.GetPublic());
  char date[9];
  uint32_t now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  // The date comes from the same now that build writes as the publication time. A reader derives
  // the blinded key from that field, so taking a second reading of the clock here could give
  // another day around midnight.
  i2p::util::GetDateString(now, date);
  uint8_t blindedPriv[32], blindedPub[32];
  ASSERT_EQ(key->BlindPrivateKey(keys.GetSigningPrivateKey(), date, blindedPriv, blindedPub), 32u);
  auto blindedSigner = PrivateKeys::CreateSigner(SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519, blindedPriv);

  uint8_t transientPriv[32], transientPub[32];
  // The transient pair is plain Ed25519; only the key that vouches for it is a blinded one.
  PrivateKeys::GenerateSigningKeyPair(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, transientPriv,
                                      transientPub);
  auto transientSigner =
      PrivateKeys::CreateSigner(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, transientPriv);

  // type | key | published | expires | flags | [offline] | L | L bytes | signature
  auto build = [&](uint32_t offlineExpires, size_t ciphertextLen) {
    // Key type, blinded key, then four bytes of publication time and two each for expiry and
    // flags: 42 bytes.
    std::vector<uint8_t> r(2 + 32 + 8);
    htobe16buf(r.data(), SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519);
    std::memcpy(r.data() + 2, blindedPub, 32);
    htobe32buf(r.data() + 34, now);
    htobe16buf(r.data() + 38, 600);
    // Bit 0 announces the offline block; an offlineExpires of 0 asks for a record without one.
    htobe16buf(r.data() + 40, offlineExpires ? 1 : 0);
    if (offlineExpires) {
      // Four bytes of expiry, two of key type and the 32-byte transient key: these 38 bytes are
      // what the blinded key signs.
      std::vector<uint8_t> block(6 + 32);
      htobe32buf(block.data(), offlineExpires);
      htobe16buf(block.data() + 4, SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
      std::memcpy(block.data() + 6, transientPub, 32);
      // The room for the signature is made before Sign is called, because resizing may move the
      // buffer that both pointers lead into.
      block.resize(block.size() + 64);
      blindedSigner->Sign(block.data(), 38, block.data() + 38);
      r.insert(r.end(), block.begin(), block.end());
    }
    // Adds the length field and the ciphertext in one step, filled with one constant byte; the
    // length is then written over its two bytes.
    r.resize(r.size() + 2 + ciphertextLen, 0x42);
    // Counted back from the end, so it works with and without the offline block. For 16 bytes and
    // no block the size is 60 and the field lands at 42, right after the header.
    htobe16buf(r.data() + r.size() - ciphertextLen - 2, static_cast<uint16_t>(ciphertextLen));
    // The signature covers the store type, which is not part of the record itself, so it is put in
    // front of a copy.
    std::vector<uint8_t> signedData(1, NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
    signedData.insert(signedData.end(), r.begin(), r.end());
    // Room for the signature is added only after the copy was taken, so the signature does not
    // cover its own bytes.
    r.resize(r.size() + 64);
    (offlineExpires ? transientSigner : blindedSigner)
        ->Sign(signedData.data(), signedData.size(), r.data() + r.size() - 64);
    return r;
  };

  // Below 32 bytes of ciphertext there is nothing to open: an opaque, signed layer.
  auto shortLayer = build(0, 16);
  // The right key is given, yet the object keeps the outer store type, which shows that no inner
  // layer replaced it.
  LeaseSet2 opaque(shortLayer.data(), shortLayer.size(), key);
  EXPECT_TRUE(opaque.IsValid());
  EXPECT_EQ(opaque.GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_TRUE(opaque.IsEmpty());

  auto offline = build(now + 3600, 16);
  // The signature was made by the transient key, so validity here means the offline block was read
  // and its key used for the check.
  LeaseSet2 withOffline(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, offline.data(), offline.size(), false);
  EXPECT_TRUE(withOffline.IsValid());
  ASSERT_TRUE(withOffline.GetTransientVerifier());
  // The full length is kept, with the 102 bytes of the offline block counted in.
  EXPECT_EQ(withOffline.GetBufferLen(), offline.size());

  testutil::LogCapture log;
  // Both signatures are genuine; only the transient key's expiry, an hour ago, is wrong.
  auto expired = build(now - 3600, 16);
  EXPECT_FALSE(LeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, expired.data(), expired.size(),
                         false)
                   .IsValid());
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Offline signature failed"));

  // 32 bytes of ciphertext: a salt and nothing to decrypt.
  auto saltOnly = build(0, 32);
  // Unlike the 16-byte layer, this one is long enough to be tried, and the failed attempt makes
  // the whole record invalid.
  EXPECT_FALSE(LeaseSet2(saltOnly.data(), saltOnly.size(), key).IsValid());

  // Signed layers of every short length open to noise: whatever the
  // authorisation flags and counts read, nothing is read past the layer.
  uint8_t secret[32] = {7};
  // Runs from the bare salt at 32 bytes up to 145, one byte less than salt, 34 bytes of
  // authorisation header and two 40-byte entries. The steps of one byte put the end of the data at
  // each possible place within these fields.
  for (size_t len = 32; len < 32 + 34 + 40 + 40; len++) {
    auto noise = build(0, len);
    EXPECT_FALSE(LeaseSet2(noise.data(), noise.size(), key, nullptr, secret).IsValid()) << len;
  }
}

// Authorisation data that does not add up is refused before any entry is read.
TEST(ClientAuthData, MalformedData) {
  // Builds flags | 32 bytes | count | entries | 33 more bytes. The count is stated separately from
  // the number of entries really present, so the two can disagree.
  auto data = [](uint8_t flags, uint16_t n, size_t entries) {
    std::vector<uint8_t> d(1 + 34 + 40 * entries + 33, 0x55);
    d[0] = flags;
    // Offset 33 is one flag byte plus the 32-byte field.
    htobe16buf(d.data() + 33, n);
    return d;
  };
  // In the first case 2 * 40 + 33 = 113 bytes follow the count, while five entries need 200. In
  // the second 73 bytes follow and three entries need 120.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* log;
  } cases[] = {
      {"DH count past the end", data(0x01, 5, 2), "LeaseSet2: Too many clients 5 in DH auth data"},
      {"PSK count past the end", data(0x03, 3, 1),
       "LeaseSet2: Too many clients 3 in PSK auth data"},
      {"unknown scheme", data(0x05, 1, 1), "LeaseSet2: Unknown client auth type 5"},
      {"too short for a count", std::vector<uint8_t>{0x01, 1, 2, 3},
       "LeaseSet2: Auth data is too short"},
  };
  // Made from a store type alone, with no record behind it, just to call ExtractClientAuthData
  // directly.
  LeaseSet2 ls(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  uint8_t subcredential[36] = {};
  uint8_t secret[32] = {1};
  uint8_t cookie[32];
  testutil::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the length of the authorisation data, so a refusal gives 0.
    EXPECT_EQ(ls.ExtractClientAuthData(c.data.data(), c.data.size(), secret, subcredential, cookie),
              0u);
    EXPECT_TRUE(log.WaitFor(c.log));
  }
  auto none = data(0x00, 0, 0);
  // Flags without authorisation give 0 as well, so the return value alone does not tell this case
  // from a refusal.
  EXPECT_EQ(ls.ExtractClientAuthData(none.data(), none.size(), secret, subcredential, cookie), 0u);
  // Entries that fit give their length, also when none is the client's.
  auto fits = data(0x01, 2, 2);
  // The length is 34 bytes of header and 2 * 40 bytes of entries; the flag byte in front is not
  // counted.
  EXPECT_EQ(ls.ExtractClientAuthData(fits.data(), fits.size(), secret, subcredential, cookie),
            34u + 80u);
}

}  // namespace
