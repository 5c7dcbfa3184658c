// Messages addressed to the router itself and the transit build records
// encrypted to its key, made by the independent Python models: garlic at
// test time (it carries the current time), build records as committed
// vectors.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "router/RouterTestHelpers.h"

namespace {

using namespace routertest;
using Access = i2p::RouterContextTestAccess;

std::string RatchetModel() { return testutil::SourceDir() + "/tests/garlic/py/ratchet_model.py"; }

// Starts a router for each test but not its thread; tests that need messages handled there call
// Start themselves.
class RouterThread : public RouterTest {
 protected:
  void SetUp() override { StartRouter(); }
  void TearDown() override {
    // The context is stopped before the base class takes it down. The pointer is checked because
    // setup may have failed before creating it, and Stop also runs for tests that never called
    // Start.
    if (m_Ctx) m_Ctx->Stop();
    RouterTest::TearDown();
  }
  std::string RouterPub() { return ToHex(Ctx().GetIdentity()->GetEncryptionPublicKey(), 32); }
  std::string RouterHash() { return ToHex(Ctx().GetIdentHash().data(), 32); }
  // A garlic message with the given payload bytes after the length field.
  static std::shared_ptr<i2p::I2NPMessage> Garlic(uint32_t length, const Bytes& body) {
    // The length is written as given, big-endian, and is not compared with the body, so a test can
    // claim more bytes than it sends.
    Bytes payload(4);
    htobe32buf(payload.data(), length);
    payload.insert(payload.end(), body.begin(), body.end());
    return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload.data(), payload.size());
  }
  // A DeliveryStatus payload for msgID, as the model carries it.
  static std::string StatusPayload(uint32_t msgID) {
    // Four bytes of message ID are followed by eight bytes of time in milliseconds, both
    // big-endian.
    uint8_t p[12];
    htobe32buf(p, msgID);
    htobe64buf(p + 4, i2p::util::GetMillisecondsSinceEpoch());
    return ToHex(p, sizeof(p));
  }
  // Publishes once, so that there is a reply token to confirm.
  uint32_t PublishOnce(FakeServices& services) {
    // A single floodfill gives the publish cycle somewhere to send. Callers check that the token
    // is not zero before they build a confirmation from it.
    services.floodfills = {MakeFloodfill(true)};
    Access::StartPublishCycle(Ctx());
    return Access::ReplyToken(Ctx());
  }
  PyJson Model(std::vector<std::string> args) { return RunPyJson(args); }
};

// Separates a model that cannot run here from one that ran and failed, either as a process or
// through an "error" field in its JSON. The assertions return from the enclosing function, so use
// it directly in a test body.
#define ASSERT_MODEL(r)                                   \
  do {                                                    \
    if ((r).skipped) ORACLE_UNAVAILABLE((r).error);       \
    ASSERT_EQ((r).error, "");                             \
    ASSERT_EQ((r).tree.get<std::string>("error", ""), ""); \
  } while (0)

// Records made by the independent model for the router key in
// tests/router/vectors (py/make_build_record_vectors.py writes both).
class RouterBuildRecords : public RouterTest {
 protected:
  // The vectors are encrypted to one fixed key, so the router must start with that key file; a
  // router with other keys could not open them.
  void SetUp() override {
    const std::string dir = testutil::SourceDir() + "/tests/router/vectors";
    StartRouterWithKeys(dir + "/router.keys");
    boost::property_tree::read_json(dir + "/build_records.json", m_Vectors);
  }
  // The counter goes down only on records of the wanted kind, because && skips nth-- for the
  // others. With nth = 1 the first "short" lowers it to 0 and the second is returned. The
  // reference points into m_Vectors and lives as long as that tree is left unchanged.
  const boost::property_tree::ptree& Record(const std::string& kind, int nth = 0) {
    for (const auto& [_, r] : m_Vectors.get_child("records"))
      if (r.get<std::string>("kind") == kind && nth-- == 0) return r;
    throw std::runtime_error("no " + kind + " record");
  }
  // The size of the output buffer picks the format: 464 bytes means a long record, any other size
  // a short one. Callers must size it beforehand. The first 16 bytes of a record are the start of
  // the router's hash and are not passed on.
  bool Decrypt(const Bytes& record, Bytes& clear) {
    return clear.size() == 464 ? Ctx().DecryptTunnelBuildRecord(record.data() + 16, clear.data())
                               : Ctx().DecryptTunnelShortRequestRecord(record.data() + 16, clear.data());
  }
  boost::property_tree::ptree m_Vectors;
};

TEST_F(RouterBuildRecords, BothSizesEachFromTheInitialState) {
  ASSERT_EQ(ToHex(Ctx().GetIdentHash().data(), 32), m_Vectors.get<std::string>("router_hash"));
  struct Case {
    const char* name;
    const boost::property_tree::ptree& record;
    size_t size;
  };
  // one after the other, and long again after short: nothing carried over
  const std::vector<Case> cases = {{"long", Record("long"), 464},
                                   {"short endpoint", Record("short"), 154},
                                   {"short gateway", Record("short", 1), 154},
                                   {"long again", Record("long"), 464}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = FromHex(c.record.get<std::string>("record_hex"));
    // Hash prefix, ephemeral key, ciphertext and tag add up to 16 + 32 + 464 + 16 = 528 bytes for
    // a long record and 218 for a short one.
    ASSERT_EQ(record.size(), 16 + 32 + c.size + 16);
    EXPECT_EQ(0, std::memcmp(record.data(), Ctx().GetIdentHash().data(), 16));
    Bytes clear(c.size);
    ASSERT_TRUE(Decrypt(record, clear));
    EXPECT_EQ(ToHex(clear), c.record.get<std::string>("cleartext_hex"));
    // The chaining key and hash are compared as well as the cleartext, since a state left over
    // from the previous record would show up here.
    const auto& state = Ctx().GetCurrentNoiseState();
    EXPECT_EQ(ToHex(state.m_CK, 32), c.record.get<std::string>("ck"));
    EXPECT_EQ(ToHex(state.m_H, 32), c.record.get<std::string>("h"));
  }
}

TEST_F(RouterBuildRecords, RecordsThatFail) {
  const Bytes good = FromHex(Record("long").get<std::string>("record_hex"));
  Bytes corrupted = good, topBit = good;
  // Flips one bit 100 bytes into the ciphertext, past the hash prefix and the ephemeral key, so
  // the key is accepted and the tag check fails.
  corrupted[16 + 32 + 100] ^= 1;
  topBit[16 + 31] |= 0x80;  // last byte of the ephemeral key
  struct Case {
    const char* name;
    Bytes record;
    const char* line;
    // When false, the record is refused before decryption starts and the 0xAA fill must survive.
    // When true, the buffer contents after the failure are left unchecked.
    bool dataTouched;
  };
  const std::vector<Case> cases = {
      {"corrupted", corrupted, "warn - Router: Tunnel record AEAD decryption failed", true},
      {"other key", FromHex(Record("foreign").get<std::string>("record_hex")),
       "warn - Router: Tunnel record AEAD decryption failed", true},
      {"top bit of the key", topBit, "warn - Router: Incorrect ephemeral public key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    Bytes clear(464, 0xAA);
    EXPECT_FALSE(Decrypt(c.record, clear));
    EXPECT_TRUE(log.WaitFor(c.line));
    if (!c.dataTouched) {
      EXPECT_EQ(clear, Bytes(464, 0xAA));
    }
  }
  // A good record still opens after three failures, so a failed one leaves nothing behind that
  // spoils the next.
  Bytes clear(464);
  EXPECT_TRUE(Decrypt(good, clear));
  EXPECT_EQ(ToHex(clear), Record("long").get<std::string>("cleartext_hex"));
}

TEST_F(RouterThread, GarlicThatMatchesNoTagIsOpenedWithTheRoutersKey) {
  FakeServices services;
  Ctx().Start();
  // The token comes first because the garlic must carry it as its message ID; a confirmation is
  // recognised by that number.
  const uint32_t token = PublishOnce(services);
  ASSERT_NE(token, 0u);
  auto msg = Model({RatchetModel(), "make-router", "--router-pub", RouterPub(), "--seed", "3",
                    "--now-ms", std::to_string(i2p::util::GetMillisecondsSinceEpoch()),
                    "--i2np-type", "10", "--i2np-payload", StatusPayload(token)});
  ASSERT_MODEL(msg);
  Bytes whole = FromHex(msg.tree.get<std::string>("i2np_hex"));
  // The capture begins before the message is handed over, as the confirmation may be logged at any
  // moment afterwards.
  testutil::LogCapture log;
  Ctx().ProcessGarlicMessage(i2p::CreateI2NPMessage(whole.data(), whole.size()));
  EXPECT_TRUE(log.WaitFor("info - Router: Publishing confirmed. reply token=" + std::to_string(token)));
}

TEST_F(RouterThread, GarlicForARegisteredOneTimeKey) {
  FakeServices services;
  Ctx().Start();
  const uint32_t token = PublishOnce(services);
  uint8_t key[32], tagBytes[8];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 8; i++) tagBytes[i] = static_cast<uint8_t>(0xA0 + i);
  uint64_t tag;
  // Copying the bytes keeps their order in memory the same as in the hex string given to the
  // model, whatever the byte order of the machine.
  std::memcpy(&tag, tagBytes, 8);
  // The key must be registered before its message arrives, or the tag would match nothing.
  Ctx().SubmitECIESx25519Key(key, tag);
  auto msg = Model({RatchetModel(), "make-oneshot", "--key", ToHex(key, 32), "--tag", ToHex(tagBytes, 8),
                    "--seed", "4", "--now-ms", std::to_string(i2p::util::GetMillisecondsSinceEpoch()),
                    "--i2np-type", "10", "--i2np-payload", StatusPayload(token)});
  ASSERT_MODEL(msg);
  Bytes whole = FromHex(msg.tree.get<std::string>("i2np_hex"));
  testutil::LogCapture log;
  Ctx().ProcessGarlicMessage(i2p::CreateI2NPMessage(whole.data(), whole.size()));
  EXPECT_TRUE(log.WaitFor("info - Router: Publishing confirmed. reply token=" + std::to_string(token)));
  // the key was good for one message: the same bytes now go to the Noise N
  // session, which cannot read them
  log.Clear();
  Ctx().ProcessGarlicMessage(i2p::CreateI2NPMessage(whole.data(), whole.size()));
  // An empty task takes its turn behind the message on the router's thread. Once it has run, the
  // message has been dealt with, and the missing confirmation below means something.
  Access::OnRouterThread(Ctx(), [] {});
  log.Flush();
  // Which check fails depends on the bytes that land where an ephemeral key is expected, so either
  // line will do.
  EXPECT_TRUE(log.Contains("Garlic: Payload for router AEAD verification failed") ||
              log.Contains("Garlic: Incorrect N ephemeral public key"));
  EXPECT_FALSE(log.Contains("Publishing confirmed"));
}

TEST_F(RouterThread, GarlicLengthAgainstThePayload) {
  Ctx().Start();
  // With 60 bytes the payload is 64 and the whole message 80. A length of 60 fits exactly and
  // fails only in decryption, as these bytes are no ciphertext. Lengths 61 and 70 need 65 and 74
  // bytes: more than the payload, though less than the 80 named in the log line.
  const Bytes body(60, 0x33);
  struct Case {
    uint32_t length;
    const char* line;
  };
  // 4 + length must fit the payload; the whole message is 16 bytes longer
  const std::vector<Case> cases = {
      {60, "warn - Garlic: Payload for router AEAD verification failed"},
      {61, "warn - Router: garlic message length 61 exceeds I2NP message length 80"},
      {70, "warn - Router: garlic message length 70 exceeds I2NP message length 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    testutil::LogCapture log;
    Ctx().ProcessGarlicMessage(Garlic(c.length, body));
    EXPECT_TRUE(log.WaitFor(c.line));
  }
}

TEST_F(RouterThread, TunnelTestClovesGoToTheExploratoryPool) {
  FakeServices services;
  services.pool = std::make_shared<FakePool>();
  services.pool->pendingTest = 0x01020304;
  uint8_t test[12];
  htobe32buf(test, 0x01020304);
  htobe64buf(test + 4, 0x1122334455667788ULL);
  testutil::LogCapture log;
  EXPECT_TRUE(Ctx().HandleCloveI2NPMessage(i2p::eI2NPTunnelTest, test, sizeof(test), 77, nullptr));
  ASSERT_EQ(services.pool->tests.size(), 1u);
  EXPECT_EQ(services.pool->tests[0].first, 0x01020304u);
  EXPECT_EQ(services.pool->tests[0].second, 0x1122334455667788ULL);
  log.Flush();
  // The general handler logs this line for what it receives, so its absence shows that the pool
  // kept the test for itself.
  EXPECT_FALSE(log.Contains("I2NP: Handling message with type 231"));

  // a test the pool does not know is an ordinary message
  EXPECT_TRUE(Ctx().HandleCloveI2NPMessage(i2p::eI2NPTunnelTest, test, sizeof(test), 78, nullptr));
  // The pool is asked again and its count grows to 2; only after it declines does the message take
  // the ordinary path.
  EXPECT_EQ(services.pool->tests.size(), 2u);
  EXPECT_TRUE(log.WaitFor("I2NP: Handling message with type 231"));
}

TEST_F(RouterThread, TheRouterHasNoLeaseSetAndDecryptsWithItsOwnKey) {
  EXPECT_EQ(Ctx().GetLeaseSet(), nullptr);
  Ctx().SetLeaseSetUpdated(true);
  EXPECT_EQ(Ctx().GetLeaseSet(), nullptr);
  // X25519 with the router's key, whatever type is asked for
  i2p::crypto::X25519Keys eph;
  eph.GenerateKeys();
  uint8_t expected[32];
  // The ephemeral side computes the secret from its private key and the router's public key. The
  // router must reach the same value from the opposite halves.
  ASSERT_TRUE(eph.Agree(Ctx().GetIdentity()->GetEncryptionPublicKey(), expected));
  for (uint16_t preferred : {0, 4, 6}) {
    // Cleared in each round, so that a result from the previous type cannot pass for this one.
    uint8_t shared[32] = {};
    EXPECT_TRUE(Ctx().Decrypt(eph.GetPublicKey(), shared, preferred));
    EXPECT_EQ(0, std::memcmp(shared, expected, 32)) << preferred;
  }
}

}  // namespace
