// The options a destination reads from its parameter map, its encryption
// keys and their files, and the lease sets it builds from them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DestinationTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "destination/DestinationOptions.h"

using namespace desttest;
using i2p::client::ReadLeaseSetDestinationOptions;

namespace {

// These tests feed option maps to the free readers, such as ReadLeaseSetDestinationOptions, and to
// whole destinations, then check which settings, encryption keys, key files and lease sets come
// out. Make builds a destination on the shared io_context and records it, so that TearDown can
// stop it and run what is still queued. It does not start the destination, so the tests look at
// the state left by construction and by direct calls. Key files are found by identity and key
// type: a test that wants reuse passes the same keys twice, and one that wants a clean folder
// takes new keys.
class DestinationOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitDestinationTests(); }
  void TearDown() override {
    for (auto& d : m_Made) d->Stop();
    Drain(m_Io);
  }
  std::shared_ptr<TestDestination> Make(const std::map<std::string, std::string>& options, bool isPublic = false,
                                        uint16_t cryptoType = 0) {
    return Make(DestinationKeys(cryptoType), options, isPublic);
  }
  std::shared_ptr<TestDestination> Make(const i2p::data::PrivateKeys& keys,
                                        const std::map<std::string, std::string>& options, bool isPublic) {
    // The map dies when Make returns, so the destination may use the pointer only while it is
    // being constructed.
    auto params = Params(options);
    auto d = std::make_shared<TestDestination>(m_Io, keys, isPublic, &params);
    m_Made.push_back(d);
    return d;
  }
  std::vector<uint16_t> KeyTypes(const TestDestination& d) {
    std::vector<uint16_t> types;
    for (const auto& [type, key] : d.GetEncryptionKeys()) types.push_back(type);
    return types;
  }
  // Gives the key types in the order a lease set lists them, which depends on the preferred type
  // as well as on the key map.
  std::vector<uint16_t> LeaseSetOrder(const TestDestination& d) {
    std::vector<uint16_t> order;
    for (const auto& key : i2p::client::OrderLeaseSetKeys(d.GetEncryptionKeys(), d.GetPreferredCryptoType()))
      order.push_back(key->keyType);
    return order;
  }

  // Declared before m_Made so that it is destroyed after it: the destinations work on this
  // io_context and must not outlive it.
  boost::asio::io_context m_Io;
  std::vector<std::shared_ptr<TestDestination> > m_Made;
};

TEST_F(DestinationOptionsTest, RatchetInboundTagsHaveAMinimumExceptZero) {
  struct Case {
    std::string value;
    std::optional<int> expected;
  };
  // 10 and -5 are both raised to 24, while 0 stays 0 and so remains a usable setting. Text that is
  // no number leaves the optional empty, which a caller can tell apart from a given 0.
  for (const auto& c : {Case{"10", 24}, Case{"0", 0}, Case{"-5", 24}, Case{"24", 24}, Case{"100", 100},
                        Case{"ten", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    auto params = Params({{"crypto.ratchet.inboundTags", c.value}});
    EXPECT_EQ(ReadLeaseSetDestinationOptions(&params).ratchetInboundTags, c.expected);
  }
  auto d = Make({{"crypto.ratchet.inboundTags", "10"}});
  EXPECT_EQ(d->GetNumRatchetInboundTags(), 24);
}

TEST_F(DestinationOptionsTest, DefaultsWithoutAMap) {
  auto o = ReadLeaseSetDestinationOptions(nullptr);
  EXPECT_EQ(o.inboundLength, 3);
  EXPECT_EQ(o.outboundQuantity, 5);
  EXPECT_EQ(o.numTags, 40);
  EXPECT_EQ(o.leaseSetType, 3);
  EXPECT_TRUE(o.isHighBandwidth);
  // An empty optional means the option was not given, which differs from a given false.
  EXPECT_FALSE(o.isPublic.has_value());
  EXPECT_FALSE(o.ratchetInboundTags.has_value());
}

TEST_F(DestinationOptionsTest, UnknownAuthTypeIsRefusedAndLeavesNone) {
  testutil::LogCapture log;
  auto params = Params({{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "3"}});
  EXPECT_EQ(ReadLeaseSetDestinationOptions(&params).authType, 0);
  EXPECT_TRUE(log.Contains("Destination: Unknown auth type: 3"));
  auto psk = Params({{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "2"}});
  EXPECT_EQ(ReadLeaseSetDestinationOptions(&psk).authType, 2);
  // Without i2cp.leaseSetType the type is the default 3, and the auth type counts only together
  // with type 5, so the otherwise valid 2 comes out as 0.
  auto notEncrypted = Params({{"i2cp.leaseSetAuthType", "2"}});
  EXPECT_EQ(ReadLeaseSetDestinationOptions(&notEncrypted).authType, 0);
}

TEST_F(DestinationOptionsTest, InteractiveStreamingProfileMakesAPoolWithoutHighBandwidth) {
  auto two = Params({{"i2p.streaming.profile", "2"}});
  auto one = Params({{"i2p.streaming.profile", "1"}});
  EXPECT_FALSE(ReadLeaseSetDestinationOptions(&two).isHighBandwidth);
  EXPECT_TRUE(ReadLeaseSetDestinationOptions(&one).isHighBandwidth);
}

TEST_F(DestinationOptionsTest, TunnelOptionsReachThePool) {
  // The outbound quantity "x" cannot be read as a number, so the pool gets the default of 5
  // checked below, while the readable options pass through unchanged.
  auto d = Make({{"inbound.length", "2"}, {"outbound.length", "1"}, {"inbound.quantity", "4"},
                 {"outbound.quantity", "x"}, {"latency.min", "100"}, {"latency.max", "900"}});
  auto pool = d->GetClientTunnelPool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->GetNumInboundHops(), 2);
  EXPECT_EQ(pool->GetNumOutboundHops(), 1);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 4);
  EXPECT_EQ(pool->GetNumOutboundTunnels(), 5);
  EXPECT_TRUE(pool->HasLatencyRequirement());
}

TEST_F(DestinationOptionsTest, MaxWindowSizeHasAFloorOfThree) {
  for (auto [value, expected] : {std::pair{"1", 3}, std::pair{"3", 3}, std::pair{"64", 64}}) {
    auto params = Params({{"i2p.streaming.maxWindowSize", value}});
    EXPECT_EQ(i2p::client::ReadStreamingSettings(&params).maxWindowSize, expected) << value;
  }
  EXPECT_EQ(Make({{"i2p.streaming.maxWindowSize", "1"}})->GetStreamingMaxWindowSize(), 3);
}

TEST_F(DestinationOptionsTest, InvalidSecretsAreLoggedByNameAndLengthOnly) {
  testutil::LogCapture log;
  // Eight base64 characters without padding carry 48 bits, so both values decode to 6 bytes, the
  // length that the log lines name.
  auto params = Params({{"i2cp.leaseSetPrivKey", "QUJDREVG"},
                        {"i2cp.leaseSetType", "5"},
                        {"i2cp.leaseSetAuthType", "2"},
                        {"i2cp.leaseSetClient.psk.1", "alice:c2VjcmV0"}});
  auto o = ReadLeaseSetDestinationOptions(&params);
  EXPECT_FALSE(o.leaseSetPrivKey.has_value());
  EXPECT_EQ(i2p::client::ReadAuthKeys(&params, 2), nullptr);
  // The loop below looks for the absence of text and would pass on lines that have not arrived
  // yet, so the log is flushed before it is read.
  log.Flush();
  EXPECT_TRUE(log.Contains("Destination: Invalid value i2cp.leaseSetPrivKey: decoded length 6"));
  EXPECT_TRUE(log.Contains("Destination: Unexpected auth key: i2cp.leaseSetClient.psk.1 decoded length 6"));
  EXPECT_TRUE(log.Contains("Destination: No auth keys read for auth type: 2"));
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("QUJDREVG"), std::string::npos) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
  }
}

TEST_F(DestinationOptionsTest, AuthKeysOfTheConfiguredKind) {
  // 43 characters and one padding sign make 44, which is base64 for 32 bytes, so the length is
  // accepted here.
  std::string key(43, 'A');
  auto params = Params({{"i2cp.leaseSetClient.dh.1", "bob:" + key + "="},
                        {"i2cp.leaseSetClient.psk.1", "carol:" + key + "="}});
  // Kind 1 takes the dh entries and kind 2 the psk entries. Both are in the map and well formed,
  // so a size of 1 shows that the other kind was passed over.
  auto dh = i2p::client::ReadAuthKeys(&params, 1);
  ASSERT_TRUE(dh);
  EXPECT_EQ(dh->size(), 1u);
}

TEST_F(DestinationOptionsTest, DefaultKeysOfAnElGamalIdentityAreListedNewestFirst) {
  auto d = Make({});
  EXPECT_EQ(KeyTypes(*d), (std::vector<uint16_t>{0, 4, 6}));
  EXPECT_EQ(d->GetPreferredCryptoType(), 6);
  EXPECT_EQ(LeaseSetOrder(*d), (std::vector<uint16_t>{6, 4, 0}));
  EXPECT_EQ(d->GetRatchetsHighestCryptoType(), 6);
  // The identity's own crypto type is 4 here, so no key of type 0 is made, unlike for the type 0
  // identity above.
  auto x25519 = Make({}, false, 4);
  EXPECT_EQ(KeyTypes(*x25519), (std::vector<uint16_t>{4, 6}));
  EXPECT_EQ(LeaseSetOrder(*x25519), (std::vector<uint16_t>{6, 4}));
}

TEST_F(DestinationOptionsTest, ConfiguredCryptoTypes) {
  auto d = Make({{"i2cp.leaseSetEncType", "4,0"}});
  // The key map comes out as 0, 4 although the option says "4,0". The lease set's order therefore
  // cannot be taken from the map and follows the preferred type, here 4.
  EXPECT_EQ(KeyTypes(*d), (std::vector<uint16_t>{0, 4}));
  EXPECT_EQ(d->GetPreferredCryptoType(), 4);
  EXPECT_EQ(LeaseSetOrder(*d), (std::vector<uint16_t>{4, 0}));

  auto elgamal = Make({{"i2cp.leaseSetEncType", "0"}});
  EXPECT_EQ(KeyTypes(*elgamal), (std::vector<uint16_t>{0}));
  EXPECT_EQ(elgamal->GetPreferredCryptoType(), 0);
  EXPECT_EQ(elgamal->GetRatchetsHighestCryptoType(), 0);

  testutil::LogCapture log(eLogInfo);
  // The unreadable entry is skipped and the rest of the list still counts: one key of type 4
  // remains, with one log line for the bad entry.
  auto bad = Make({{"i2cp.leaseSetEncType", "x25519,4"}});
  EXPECT_EQ(KeyTypes(*bad), (std::vector<uint16_t>{4}));
  log.Flush();
  int lines = 0;
  for (const auto& line : log.Lines()) lines += line.find("Destination: Unexpected crypto type ") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST_F(DestinationOptionsTest, LeaseSetType1BecomesType3WhenItCannotCarryTheKeys) {
  EXPECT_EQ(Make({{"i2cp.leaseSetType", "1"}, {"i2cp.leaseSetEncType", "0"}})->GetLeaseSetType(), 1);
  EXPECT_EQ(Make({{"i2cp.leaseSetType", "1"}, {"i2cp.leaseSetEncType", "0,4"}})->GetLeaseSetType(), 3);
  // With no encryption types given the destination gets keys 0, 4 and 6, and type 1 can carry only
  // the first, so the type becomes 3 just as with "0,4".
  EXPECT_EQ(Make({{"i2cp.leaseSetType", "1"}})->GetLeaseSetType(), 3);
  // An offline signature is a second reason to leave type 1. The keys are limited to type 0 below
  // so that this reason alone decides.
  auto offline = DestinationKeys().CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                     static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 3600));
  ASSERT_TRUE(offline.IsOfflineSignature());
  EXPECT_EQ(Make(offline, {{"i2cp.leaseSetType", "1"}, {"i2cp.leaseSetEncType", "0"}}, false)->GetLeaseSetType(), 3);
}

std::string KeyFile(const i2p::data::PrivateKeys& keys, uint16_t type) {
  return i2p::client::GetTemporaryKeysPath(keys.GetPublic()->GetIdentHash(), type);
}

// A missing file gives 0, the same as an empty one, so a comparison with the expected size also
// proves that the file exists.
size_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

TEST_F(DestinationOptionsTest, PublicDestinationKeepsItsKeysInPrivateFilesAndReusesThem) {
  auto keys = DestinationKeys();
  auto first = Make(keys, {{"i2cp.leaseSetEncType", "4,0"}}, true);
  for (uint16_t type : {0, 4}) {
    auto path = KeyFile(keys, type);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Each file holds a public and a private part of equal size: 2 x 256 bytes for type 0 and 2 x
    // 32 for type 4.
    EXPECT_EQ(static_cast<size_t>(st.st_size), type ? 64u : 512u);
  }
  auto again = Make(keys, {{"i2cp.leaseSetEncType", "4,0"}}, true);
  for (uint16_t type : {0, 4})
    EXPECT_EQ(again->GetEncryptionKeys().at(type)->pub, first->GetEncryptionKeys().at(type)->pub);

  // With the file gone there is nothing to reuse, so the same identity gets a different key of
  // type 4, and a new 64 byte file is written for it.
  std::remove(KeyFile(keys, 4).c_str());
  auto fresh = Make(keys, {{"i2cp.leaseSetEncType", "4"}}, true);
  EXPECT_NE(fresh->GetEncryptionKeys().at(4)->pub, first->GetEncryptionKeys().at(4)->pub);
  EXPECT_EQ(FileSize(KeyFile(keys, 4)), 64u);
}

TEST_F(DestinationOptionsTest, LegacyKeyFileOfTwoHalvesIsRead) {
  auto keys = DestinationKeys();
  // The old layout gives each part 256 bytes even for 32 byte keys: the public key is at 0 to 31,
  // the private key at 256 to 287, and the rest is padding. The two byte ranges, 1 to 32 and 128
  // to 159, do not overlap, so swapped halves would show.
  Bytes file(512, 0);
  for (int i = 0; i < 32; i++) {
    file[i] = static_cast<uint8_t>(i + 1);
    file[256 + i] = static_cast<uint8_t>(0x80 + i);
  }
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the destination reads it.
  std::ofstream(KeyFile(keys, 4), std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  auto d = Make(keys, {{"i2cp.leaseSetEncType", "4"}}, true);
  const auto& key = *d->GetEncryptionKeys().at(4);
  EXPECT_EQ(key.pub, Bytes(file.begin(), file.begin() + 32));
  EXPECT_EQ(key.priv, Bytes(file.begin() + 256, file.begin() + 288));
  EXPECT_EQ(FileSize(KeyFile(keys, 4)), 512u);  // read, not rewritten
}

TEST_F(DestinationOptionsTest, NonPublicDestinationNeverTouchesTheKeysFolder) {
  auto keys = DestinationKeys();
  Make(keys, {}, false);
  for (uint16_t type : {0, 4, 6}) EXPECT_FALSE(i2p::fs::Exists(KeyFile(keys, type)));
}

TEST_F(DestinationOptionsTest, TwoLeaseSetsInOneSecondGetConsecutivePublishedTimes) {
  auto d = Make({});
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel> > tunnels{tunneltest::Inbound(1), tunneltest::Inbound(1)};
  auto published = [&]() {
    auto ls = d->GetLeaseSetMt();
    EXPECT_TRUE(ls);
    // ASSERT macros return void and cannot be used in a lambda that returns a value, so a missing
    // lease set is reported above and 0 is returned to avoid the null pointer.
    if (!ls) return 0u;
    i2p::data::LeaseSet2 parsed(ls->GetStoreType(), ls->GetBuffer(), ls->GetBufferLen());
    EXPECT_TRUE(parsed.IsValid());
    return parsed.GetPublishedTimestamp();
  };
  uint64_t before = i2p::util::GetSecondsSinceEpoch();
  d->CreateNewLeaseSet(tunnels);
  auto t1 = published();
  d->CreateNewLeaseSet(tunnels);
  auto t2 = published();
  uint64_t after = i2p::util::GetSecondsSinceEpoch();
  // Equal readings prove that both lease sets were built within one second, for example 1000, so
  // the first is published at 1000 and the second at 1001. If the second changed in between, the
  // exact values are open and only the order is checked.
  if (before == after) {
    EXPECT_EQ(t1, before);
    EXPECT_EQ(t2, t1 + 1);
  } else
    EXPECT_GT(t2, t1);
}

TEST_F(DestinationOptionsTest, OnlyANewerOfflineSignatureIsAdopted) {
  auto base = DestinationKeys();
  uint32_t now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  auto current = base.CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, now + 3600);
  auto d = Make(current, {{"i2cp.leaseSetEncType", "4"}}, false);
  testutil::LogCapture log(eLogInfo);
  d->UpdateOfflineSignature(base.CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, now + 1800));
  // This one expires later than the current signature, 7200 against 3600 seconds ahead, so only
  // the foreign identity can be the reason for refusing it.
  d->UpdateOfflineSignature(DestinationKeys().CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                                now + 7200));  // another identity
  d->UpdateOfflineSignature(base);  // none at all
  // The updates are carried out on the io_context. Without running it the check below would pass
  // simply because nothing had been handled.
  Drain(m_Io);
  EXPECT_EQ(d->GetPrivateKeys().GetOfflineSignature(), current.GetOfflineSignature());
  auto newer = base.CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, now + 7200);
  d->UpdateOfflineSignature(newer);
  Drain(m_Io);
  EXPECT_EQ(d->GetPrivateKeys().GetOfflineSignature(), newer.GetOfflineSignature());
  EXPECT_TRUE(log.Contains("Destination: Refreshing offline signature for " + d->GetIdentHash().ToBase32() +
                           ", transient expires " + std::to_string(now + 7200)));
}

TEST_F(DestinationOptionsTest, NewPrivateKeysGetFreshEncryptionKeys) {
  auto d = Make({{"i2cp.leaseSetEncType", "4,0"}});
  // A copy of the map, which keeps the old keys for comparison after SetPrivateKeys has replaced
  // those of the destination.
  auto before = d->GetEncryptionKeys();
  auto keys = DestinationKeys();
  d->SetPrivateKeys(keys);
  EXPECT_EQ(d->GetIdentHash(), keys.GetPublic()->GetIdentHash());
  for (uint16_t type : {0, 4}) {
    EXPECT_NE(d->GetEncryptionKeys().at(type)->pub, before.at(type)->pub);
    // A new public key is of use only with the matching decryptor, so replacing the keys has to
    // set up both.
    EXPECT_TRUE(d->GetEncryptionKeys().at(type)->decryptor);
  }
  EXPECT_FALSE(i2p::fs::Exists(KeyFile(keys, 4)));
}

}  // namespace
