// How an incoming Garlic message is opened: ratchet tag, session tag,
// ElGamal block, new ratchet session, in that order, with the length checks
// in front of each; and how a decrypted AES block and its cloves are read.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/property_tree/json_parser.hpp>
#include <cstring>
#include <sstream>

#include "GarlicTestDoubles.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPBuilders.h"

using namespace i2p;
using namespace garlictest;
using boost::property_tree::ptree;

namespace {

// Feeds byte strings to one receiving destination and judges the outcome by what it delivers, how
// many session tags it still holds, its attempt counters and its log. Bytes enter at three depths:
// Receive takes a garlic with its length field, HandleAESBlock a block already decrypted,
// HandleGarlicPayload just the cloves. Garlic that must really open is written by ModelGarlic
// through RunModel, while malformed or unusual input is assembled by hand, so that a single field
// can be wrong. A log capture has to exist before the call whose message it waits for.
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Declared ahead because AESBlock needs it, while the definition stands at the end.
Bytes Sha256(const Bytes& b);

// The body is one byte value repeated, so comparing a delivered payload with Bytes(24, seed) also
// tells which message arrived.
Bytes DispatchDataMessage(uint8_t seed, size_t len = 24) {
  Bytes body(len, seed);
  return Whole(*CreateI2NPMessage(eI2NPData, body.data(), body.size()));
}

// An independent writer's garlic for bob: under tag with key, or to his
// ElGamal key when tag is empty.
Bytes ModelGarlic(const Bytes& key, const Bytes& tag, const uint8_t* pub,
                  const std::vector<Bytes>& newTags, const Bytes& i2np) {
  ptree req, tags, cloves, clove;
  req.put("op", "make");
  req.put("key", Hex(key));
  // An empty tag selects ElGamal, and just then is pub read, as 256 bytes; callers that give a tag
  // may pass nullptr for it.
  if (!tag.empty())
    req.put("tag", Hex(tag));
  else
    req.put("pub", Hex(pub, 256));
  for (const auto& t : newTags) {
    // Children with an empty name are how a ptree expresses a JSON array.
    ptree v;
    v.put("", Hex(t));
    tags.push_back({"", v});
  }
  req.add_child("tags", tags);
  clove.put("delivery", 0);
  clove.put("i2np", Hex(i2np));
  cloves.push_back({"", clove});
  req.add_child("cloves", cloves);
  std::ostringstream out;
  // Written without indentation, so the request stays on one line.
  boost::property_tree::write_json(out, req, false);
  auto res = RunModel({out.str()});
  // Every kind of failure becomes an empty result; the macro below finds out which kind it was.
  if (res.skipped || !res.error.empty() || res.answers[0].get_optional<std::string>("error"))
    return {};
  return FromHex(res.answers[0].get<std::string>("garlic"));
}

// A macro, because FAIL() must return from the test itself and var must be declared in the test's
// scope. When no garlic came back, a request that does nothing is sent: if that is skipped too,
// the model cannot run here, otherwise it ran and failed on this garlic, which is an error.
#define MODEL_GARLIC_OR_SKIP(var, ...)                                         \
  Bytes var = ModelGarlic(__VA_ARGS__);                                        \
  if (var.empty()) {                                                           \
    auto probe = RunModel({"{\"op\": \"none\"}"});                             \
    if (probe.skipped) ORACLE_UNAVAILABLE(probe.error);                        \
    FAIL() << "the model could not write the garlic";                          \
  }

// Google Test builds a new fixture for each test, so tags, deliveries and the clock start afresh.
// The clock and the transports are declared before bob, hence exist before he is built and outlive
// him.
class GarlicDispatch : public ::testing::Test {
 protected:
  GarlicDispatch() : key(32, 0x11), tag(32, 0x22) {}
  TestClock clock;
  TransportsRegistration transports;
  TestDestination bob{101, 2000};
  Bytes key, tag;
};

TEST_F(GarlicDispatch, IndependentWritersGarlicIsOpenedByTagAndByElGamal) {
  std::vector<Bytes> newTags{Bytes(32, 0x31), Bytes(32, 0x32), Bytes(32, 0x33)};
  MODEL_GARLIC_OR_SKIP(elGamal, key, {}, bob.GetElGamalPublicKey(), newTags, DispatchDataMessage(5));
  bob.Receive(GarlicMessage(elGamal));
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].type, eI2NPData);
  EXPECT_EQ(bob.delivered[0].payload, Bytes(24, 5));
  EXPECT_EQ(bob.GetNumIncomingTags(), 3u);

  // One of the tags it brought, with the key of the ElGamal block.
  MODEL_GARLIC_OR_SKIP(tagged, key, newTags[1], nullptr, {}, DispatchDataMessage(6));
  // The middle tag is used, so tags need not be spent in the order they came. It opens one message
  // and is then gone: 3 - 1 = 2 remain.
  bob.Receive(GarlicMessage(tagged));
  ASSERT_EQ(bob.delivered.size(), 2u);
  EXPECT_EQ(bob.delivered[1].payload, Bytes(24, 6));
  EXPECT_EQ(bob.GetNumIncomingTags(), 2u);
}

TEST_F(GarlicDispatch, LengthFieldMustNotExceedTheMessage) {
  // One known tag with its key, so the tag count works as a probe: 1 while the lookup has not
  // matched, 0 once the tag is spent.
  bob.AddSessionKey(key.data(), tag.data());
  MODEL_GARLIC_OR_SKIP(garlic, key, tag, nullptr, {}, DispatchDataMessage(1));
  // The length counts the bytes after the field, not the four of the field itself.
  uint32_t len = bufbe32toh(garlic.data());
  // One byte more than follows: dropped, the tag untouched.
  Bytes longer = garlic;
  htobe32buf(longer.data(), len + 1);
  {
    testutil::LogCapture log(eLogWarning);
    bob.Receive(GarlicMessage(longer));
    EXPECT_TRUE(log.WaitFor("Garlic: Message length " + std::to_string(len + 1) +
                            " exceeds I2NP message length"));
  }
  EXPECT_TRUE(bob.delivered.empty());
  EXPECT_EQ(bob.GetNumIncomingTags(), 1u);
  // Exactly what follows: opened.
  bob.Receive(GarlicMessage(garlic));
  EXPECT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
  // Fewer than the length field itself.
  testutil::LogCapture log(eLogWarning);
  // Two bytes cannot hold the four-byte length, which has to be noticed before it is read.
  bob.Receive(GarlicMessage(Bytes{0, 0}));
  EXPECT_TRUE(log.WaitFor("has no length field"));
}

// The 32 tag bytes are looked up only when the garlic holds them, even when
// the bytes after it happen to be a known tag.
TEST_F(GarlicDispatch, ShortGarlicIsNotLookedUpAsTag) {
  bob.AddSessionKey(key.data(), tag.data());
  // 32 bytes follow the field in both cases, so lengths 0 and 16 pass the check against the
  // message size and just the minimum of 32 can stop them. Without it the lookup would find the
  // tag and the count would drop to 0.
  for (uint32_t len : {0u, 16u}) {
    SCOPED_TRACE(len);
    testutil::LogCapture log(eLogWarning);
    bob.Receive(GarlicMessage(Concat({BE32(len), tag})));
    EXPECT_TRUE(log.WaitFor("Garlic: Message length " + std::to_string(len) + " is less than 32 bytes"));
    EXPECT_EQ(bob.GetNumIncomingTags(), 1u);
  }
  EXPECT_EQ(bob.decryptAttempts, 0);
}

TEST_F(GarlicDispatch, ElGamalIsTriedOnlyForLengthsOf514AndMore2Mod16) {
  // 514, 530 and 1026 all leave 2 when divided by 16. 498 does as well but is too short; 512, 513,
  // 515 and 516 leave 0, 1, 3 and 4.
  struct Case {
    uint32_t len;
    bool tried;
  } cases[] = {{514, true}, {530, true}, {513, false}, {515, false},
               {516, false}, {498, false}, {512, false}, {1026, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    // The counter adds up over messages, so it is cleared to judge each length by itself.
    bob.decryptAttempts = 0;
    testutil::LogCapture log(eLogError);
    bob.Receive(GarlicMessage(Concat({BE32(c.len), Bytes(c.len, 0x5A)})));
    EXPECT_EQ(bob.decryptAttempts, c.tried ? 1 : 0);
    // Garbage never decrypts, and bob speaks no ratchet.
    EXPECT_TRUE(log.WaitFor("Garlic: Failed to decrypt message"));
  }
  EXPECT_TRUE(bob.delivered.empty());
}

TEST_F(GarlicDispatch, RatchetTagIsTriedFirstAndConsumesTheMessage) {
  bob.AddSessionKey(key.data(), tag.data());
  MODEL_GARLIC_OR_SKIP(garlic, key, tag, nullptr, {}, DispatchDataMessage(1));
  // The session tag's own first 8 bytes serve as the ratchet tag, so the same garlic matches both
  // lookups and the result shows which came first.
  bob.ratchetTag.assign(tag.begin(), tag.begin() + 8);
  bob.Receive(GarlicMessage(garlic));
  EXPECT_EQ(bob.ratchetTagLookups, 1);
  EXPECT_TRUE(bob.delivered.empty());
  EXPECT_EQ(bob.GetNumIncomingTags(), 1u);  // the session tag was not reached
  // Fewer than 8 bytes are not offered as a ratchet tag.
  bob.Receive(GarlicMessage(Concat({BE32(4), Bytes(4, 1)})));
  EXPECT_EQ(bob.ratchetTagLookups, 1);
}

TEST_F(GarlicDispatch, NewSessionsAreThrottledTo200ms) {
  bob.ratchetsType = 4;
  bob.newSessionResult = true;
  // 96 bytes are long enough for the tag lookups, match no known tag, and are below the 514 that
  // ElGamal needs, so the message reaches the new-session step.
  auto newSession = [&] { bob.Receive(GarlicMessage(Concat({BE32(96), Bytes(96, 7)}))); };
  newSession();
  EXPECT_EQ(bob.newSessionAttempts, 1);
  clock.AdvanceMs(200);
  {
    testutil::LogCapture log(eLogWarning);
    newSession();
    EXPECT_TRUE(log.WaitFor("Garlic: Incoming sessions come too often"));
  }
  // The refusal comes before the handler is asked, so the attempt count stands still.
  EXPECT_EQ(bob.newSessionAttempts, 1);
  clock.AdvanceMs(1);  // 201 ms after the accepted one
  newSession();
  // Accepted 1 ms after a refusal: the interval runs from the last accepted session and a refused
  // one does not restart it.
  EXPECT_EQ(bob.newSessionAttempts, 2);

  // A failed attempt leaves the timestamp alone.
  bob.newSessionResult = false;
  clock.AdvanceMs(201);
  {
    testutil::LogCapture log(eLogError);
    newSession();
    EXPECT_TRUE(log.WaitFor("Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message"));
  }
  EXPECT_EQ(bob.newSessionAttempts, 3);
  clock.AdvanceMs(1);
  newSession();
  // In clock time, the last success was at 201 ms, the failure at 402 and this attempt at 403.
  // That is 202 ms after the success; had the failure been recorded, it would be 1 ms and refused.
  EXPECT_EQ(bob.newSessionAttempts, 4);
}

// Plain AES blocks, as they are after decryption.
Bytes AESBlock(const std::vector<Bytes>& tags, const Bytes& payload, bool withKey = false) {
  // Layout: tag count in 2 bytes, the tags, payload size in 4, SHA-256 of the payload in 32, a
  // flag byte, a 32-byte key if the flag is set, then the payload. Without tags or key the payload
  // starts at 2 + 4 + 32 + 1 = 39.
  Bytes b{uint8_t(tags.size() >> 8), uint8_t(tags.size())};
  for (const auto& t : tags) b.insert(b.end(), t.begin(), t.end());
  b = Concat({b, BE32(uint32_t(payload.size())), Sha256(payload), Bytes{uint8_t(withKey)}});
  if (withKey) b = Concat({b, Bytes(32, 0xEE)});
  b = Concat({b, payload});
  // Zeros fill the block up to a multiple of 16: 99 bytes become 112, while 96 stay 96. The
  // padding is covered by neither the size field nor the hash.
  b.resize((b.size() + 15) / 16 * 16, 0);
  return b;
}

// The instructions must fit the flag: nothing, a hash, a hash and tunnel ID, or a key. The fields
// after the message form a trailer of 4 + 8 + 3 = 15 bytes.
Bytes CloveBytes(uint8_t flag, const Bytes& instructions, const Bytes& i2np) {
  return Concat({Bytes{flag}, instructions, i2np, BE32(7), Bytes(8, 0), Bytes(3, 0)});
}

// The count is given separately from the cloves and fills one byte. Here the closing 15 bytes run
// 3, 4, 8, unlike the clove's 4, 8, 3.
Bytes PayloadOf(std::initializer_list<Bytes> cloves, size_t count) {
  Bytes p{uint8_t(count)};
  for (const auto& c : cloves) p.insert(p.end(), c.begin(), c.end());
  return Concat({p, Bytes(3, 0), BE32(9), Bytes(8, 0)});
}

TEST_F(GarlicDispatch, MalformedAESBlocksAreDropped) {
  Bytes payload = PayloadOf({CloveBytes(0, {}, DispatchDataMessage(1))}, 1);
  // Three tags would take 96 bytes, but 64 follow the count.
  Bytes threeTags = Concat({Bytes{0, 3}, Bytes(64, 1)});
  Bytes wrongHash = AESBlock({}, payload);
  // Without tags the hash starts right after the count and size, at offset 6; flipping one bit
  // there leaves all lengths valid.
  wrongHash[2 + 4] ^= 1;
  Bytes longPayload = AESBlock({}, payload);
  // The size field, at offset 2, now claims the whole block, although 39 of its bytes lie before
  // the payload.
  htobe32buf(longPayload.data() + 2, uint32_t(longPayload.size()));
  struct Case {
    const char* name;
    Bytes block;
    const char* log;
  } cases[] = {
      {"three tags in 64 bytes", threeTags, "Garlic: Tag count 3 exceeds length 64"},
      {"one byte", Bytes{0}, "Garlic: AES block is too short"},
      {"payload beyond the block", longPayload, "Garlic: Unexpected payload size"},
      {"hash mismatch", wrongHash, "Garlic: Wrong payload hash"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log(eLogError);
    bob.HandleAESBlock(c.block.data(), c.block.size(), std::make_shared<garlic::AESDecryption>(key.data()),
                       nullptr);
    EXPECT_TRUE(log.WaitFor(c.log));
    // Even the two complete tags that do fit in the 64 bytes must not be kept.
    EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
    EXPECT_TRUE(bob.delivered.empty());
  }
}

TEST_F(GarlicDispatch, AESBlockWithNewKeyFlagSkipsTheKey) {
  // With one tag the flag is at offset 70, the key at 71 to 102 and the payload from 103. Reading
  // the payload from 71 would hash the key bytes and drop the block as a mismatch.
  Bytes block = AESBlock({Bytes(32, 9)}, PayloadOf({CloveBytes(0, {}, DispatchDataMessage(3))}, 1), true);
  bob.HandleAESBlock(block.data(), block.size(), std::make_shared<garlic::AESDecryption>(key.data()), nullptr);
  EXPECT_EQ(bob.GetNumIncomingTags(), 1u);
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].payload, Bytes(24, 3));
}

TEST_F(GarlicDispatch, CloveDeliveryTypes) {
  // The delivery type sits in bits 5 and 6 of the clove flag: 0x20, 0x40 and 0x60 are types 1, 2
  // and 3, and 0 is local. Bit 7, 0x80, marks an encrypted clove.
  data::IdentHash other;
  other.Fill(0x77);
  Bytes otherHash(other.data(), other.data() + 32);
  Bytes msg = DispatchDataMessage(4);

  // Destination: handled locally whoever it names.
  Bytes p = PayloadOf({CloveBytes(0x20, otherHash, msg)}, 1);
  bob.HandleGarlicPayload(p.data(), p.size(), nullptr);
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].payload, Bytes(24, 4));

  // Router: sent on directly, unless it came out of a tunnel.
  p = PayloadOf({CloveBytes(0x40, otherHash, msg)}, 1);
  bob.HandleGarlicPayload(p.data(), p.size(), nullptr);
  ASSERT_EQ(transports.transports->sent.size(), 1u);
  EXPECT_EQ(transports.transports->sent[0].ident, other);
  EXPECT_EQ(Whole(*transports.transports->sent[0].msg), msg);
  {
    testutil::LogCapture log(eLogWarning);
    // The same payload as before; the tunnel argument alone turns forwarding into refusal.
    bob.HandleGarlicPayload(p.data(), p.size(), bob.Inbound());
    EXPECT_TRUE(log.WaitFor("Garlic: Type router for inbound tunnels not supported"));
  }
  EXPECT_EQ(transports.transports->sent.size(), 1u);

  // Tunnel: out of a tunnel, on through an outbound tunnel of the same pool.
  p = PayloadOf({CloveBytes(0x60, Concat({otherHash, BE32(4242)}), msg)}, 1);
  bob.HandleGarlicPayload(p.data(), p.size(), bob.Inbound());
  ASSERT_EQ(bob.Outbound()->sent.size(), 1u);
  EXPECT_EQ(bob.Outbound()->sent[0].gateway, other);
  EXPECT_EQ(bob.Outbound()->sent[0].tunnelID, 4242u);
  EXPECT_EQ(Whole(*bob.Outbound()->sent[0].msg), msg);
  // Not out of a tunnel: a TunnelGateway message to the gateway router.
  bob.HandleGarlicPayload(p.data(), p.size(), nullptr);
  ASSERT_EQ(transports.transports->sent.size(), 2u);
  const auto& gw = transports.transports->sent[1];
  EXPECT_EQ(gw.ident, other);
  EXPECT_EQ(gw.msg->GetTypeID(), eI2NPTunnelGateway);
  // The gateway message holds the tunnel ID in 4 bytes, the length of the inner message in 2, then
  // that message unchanged.
  EXPECT_EQ(Payload(*gw.msg), Concat({BE32(4242), Bytes{uint8_t(msg.size() >> 8), uint8_t(msg.size())}, msg}));

  // A tunnel without pool, and a pool without outbound tunnels.
  auto lonely = std::make_shared<FakeInboundTunnel>(other, 1);
  {
    testutil::LogCapture log(eLogError);
    bob.HandleGarlicPayload(p.data(), p.size(), lonely);
    EXPECT_TRUE(log.WaitFor("Garlic: Tunnel pool is not set for inbound tunnel"));
  }
  // A copy, so that the pool can be emptied for one call and refilled afterwards.
  auto outbound = bob.pool->outbound;
  bob.pool->outbound.clear();
  {
    testutil::LogCapture log(eLogWarning);
    bob.HandleGarlicPayload(p.data(), p.size(), bob.Inbound());
    EXPECT_TRUE(log.WaitFor("Garlic: No outbound tunnels available for garlic clove"));
  }
  bob.pool->outbound = outbound;
  // Still the one message from before, so neither failed clove was sent on.
  EXPECT_EQ(bob.Outbound()->sent.size(), 1u);

  // An encrypted clove: its key is passed over, the rest read as usual.
  p = PayloadOf({CloveBytes(0x80, Bytes(32, 0xCC), DispatchDataMessage(8))}, 1);
  bob.HandleGarlicPayload(p.data(), p.size(), nullptr);
  ASSERT_EQ(bob.delivered.size(), 2u);
  EXPECT_EQ(bob.delivered[1].payload, Bytes(24, 8));
}

TEST_F(GarlicDispatch, BadClovesEndTheLoopButKeepEarlierCloves) {
  Bytes good = CloveBytes(0, {}, DispatchDataMessage(1));
  // A message whose header claims more than the payload holds.
  Bytes cut = CloveBytes(0, {}, DispatchDataMessage(2));
  // After the flag byte 19 bytes are left, fewer than the 24 of the message body alone.
  Bytes truncated = Concat({Bytes{2}, good, Bytes(cut.begin(), cut.begin() + 20)});
  // The last clove without its trailer.
  Bytes noTrailer = Concat({Bytes{2}, good, Bytes(cut.begin(), cut.end() - 15)});
  // More cloves announced than there are.
  Bytes tooFew = Concat({Bytes{3}, good, good});
  struct Case {
    const char* name;
    Bytes payload;
    size_t delivered;
    const char* log;
  } cases[] = {
      {"truncated message", truncated, 1, "Garlic: Message is too short"},
      {"missing trailer", noTrailer, 2, "Garlic: Clove is too long"},
      {"count too high", tooFew, 2, "Garlic: Message is too short"},
      {"empty", Bytes{}, 0, "Garlic: Payload is too short"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one bob, so earlier deliveries are cleared to keep the expected counts per
    // case.
    bob.delivered.clear();
    testutil::LogCapture log(eLogError);
    // For the empty case data() may be null, so the size has to be checked before the clove count
    // is read.
    bob.HandleGarlicPayload(c.payload.data(), c.payload.size(), nullptr);
    EXPECT_TRUE(log.WaitFor(c.log));
    EXPECT_EQ(bob.delivered.size(), c.delivered);
  }
}

TEST_F(GarlicDispatch, DeliveryStatusForUnknownIDChangesNothing) {
  TestDestination alice(1, 1000);
  auto session = alice.GetRoutingSession(bob.PublishedLeaseSet(), true);
  Bytes body(40, 1);
  // The wrapped message is not needed: wrapping alone attaches the lease set and makes the session
  // wait for a status with this ID.
  session->WrapSingleMessage(CreateI2NPMessage(eI2NPData, body.data(), body.size()));
  uint32_t id = session->GetLeaseSetUpdateMsgID();
  alice.HandleDeliveryStatusMessage(id + 1);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetSubmitted);
  // The right ID still confirms after the wrong one, so the unknown ID did not disturb the pending
  // entry.
  alice.ProcessDeliveryStatusMessage(CreateDeliveryStatusMsg(id));
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetUpToDate);
}

Bytes Sha256(const Bytes& b) {
  // SHA256 writes 32 bytes through the pointer, so the buffer must have its full size beforehand.
  Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

}  // namespace
