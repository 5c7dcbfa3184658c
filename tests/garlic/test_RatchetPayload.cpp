/*
 * Checks how garlic payloads are built, padded, wrapped, read back and dispatched. The first tests
 * call the block and padding functions directly and parse the result with the project's own reader
 * or hand the bytes to an independent model, so a mistake shared by writer and reader still shows.
 * The later tests run whole messages between in-process destinations, where each accepted clove is
 * recorded in cloves and compared with the message that went in. Session tests need a first
 * message and its reply before they can look at the behaviour of an established session. Stub
 * tunnel classes record what would otherwise leave through a tunnel.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "RatchetModel.h"
#include "RatchetTestDestination.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/X25519.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPProtocol.h"

using namespace i2p::garlic;
using ratchettest::Bytes;

namespace {

using ratchettest::DataMessage;

// Takes the range from GetBuffer and not from GetPayload, so the model gets the message with its
// I2NP header and is expected to report the form as i2np.
Bytes WholeMessage(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  return Bytes(msg->GetBuffer(), msg->GetBuffer() + msg->GetLength());
}

// Blocks of a payload, by type, read back with our reader.
std::vector<std::pair<uint8_t, Bytes>> Blocks(const uint8_t* p, size_t len) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  // The reader's result is dropped here, so a malformed payload shows only as missing blocks,
  // which is why callers check the count. Bodies are copied because callers overwrite the same
  // buffer in the next round.
  ReadPayloadBlocks(p, len, [&](uint8_t type, const uint8_t* body, size_t size) {
    out.emplace_back(type, Bytes(body, body + size));
  });
  return out;
}

void ExpectCloveOf(const ratchettest::Tree& clove, const std::shared_ptr<i2p::I2NPMessage>& msg) {
  EXPECT_EQ(clove.get<std::string>("delivery"), "local");
  EXPECT_EQ(clove.get<int>("i2np_type"), msg->GetTypeID());
  EXPECT_EQ(clove.get<uint32_t>("msg_id"), msg->GetMsgID());
  // The message keeps its expiration in milliseconds while the clove carries whole seconds, so the
  // division rounds down.
  EXPECT_EQ(clove.get<uint64_t>("expiration"), msg->GetExpiration() / 1000);
  EXPECT_EQ(clove.get<std::string>("body_hex"), ratchettest::Hex(msg->GetPayload(), msg->GetPayloadLength()));
}

}  // namespace

// Session padding toward 1912 bytes, one-shot padding toward its optimal size.
TEST(RatchetPayload, PaddingSizes) {
  struct Case {
    size_t length;
    uint32_t random;
    size_t padding;
  };
  // The room is 1912 minus the length minus 3 bytes of block header, and the expected padding is
  // the draw reduced to that room, plus one. For 1907 the room is 2, so draws 0, 1 and 2 give 1, 2
  // and 1. Far below the target the limit is 16, so draws 15 and 31 both give 16. Zero can
  // therefore stand for no block at all.
  const Case session[] = {
      {1912, 0, 0}, {1911, 15, 0}, {1909, 7, 0},  // within 3 below: no block
      {1908, 0, 1}, {1908, 15, 1},                // exactly one byte of room
      {1907, 0, 1}, {1907, 1, 2}, {1907, 2, 1},   // r taken modulo 2
      {100, 0, 1},  {100, 15, 16}, {100, 31, 16}, // 1 to 16 far below
      {1913, 15, 16}, {5000, 3, 4},               // beyond: still 1 to 16
  };
  for (const auto& c : session)
    EXPECT_EQ(GetRatchetPaddingSize(c.length, c.random), c.padding)
        << c.length << " / " << c.random;
  // 1908 is the last length with room for a block: 1908 + 1 + 3 is exactly 1912. Sixteen draws in
  // a row cover every remainder for limits up to 16.
  for (size_t length = 1800; length < 1909; length++)
    for (uint32_t r = 0; r < 16; r++)
      ASSERT_LE(length + GetRatchetPaddingSize(length, r) + 3, 1912u) << length;

  struct OneTime {
    size_t length;
    uint32_t random;
    // Signed because 0 and -1 differ here: 0 is a padding block with an empty body, which still
    // costs its 3 header bytes, and -1 is no block.
    int padding;
  };
  // Unlike session padding, nothing is added to the reduced draw. For 950 the room is 956 - 950 -
  // 3 = 3, so a draw of 3 is kept and a draw of 4 becomes 4 % 3 = 1.
  const OneTime oneTime[] = {
      {956, 5, -1}, {953, 5, -1},             // within 3 below: no block
      {952, 0, 0},  {952, 1, 1}, {952, 15, 0}, // r above 1: modulo 1
      {950, 3, 3},  {950, 4, 1},              // r above 3: modulo 3
      {100, 15, 15}, {100, 16, 0},            // 0 to 15
      {2000, 15, 15}, {2000, 7, 7},           // clove beyond the optimal size
  };
  for (const auto& c : oneTime)
    EXPECT_EQ(GetOneTimePaddingSize(c.length, 956, c.random), c.padding)
        << c.length << " / " << c.random;
}

TEST(RatchetPayload, ReaderStopsAtBlockRunningPastTheEnd) {
  testutil::LogCapture log;
  uint8_t payload[64];
  // Each block function returns the bytes it wrote, header included, so the running sum is also
  // the offset of the next block.
  size_t len = CreateDateTimeBlock(payload, sizeof(payload), 1234);
  len += CreatePaddingBlock(5, payload + len, sizeof(payload) - len);
  // a block claiming 40 bytes where 10 follow
  payload[len] = eECIESx25519BlkOptions;
  // A block starts with one type byte and a big-endian 16-bit size that does not count those 3
  // header bytes. The size is written by hand because it has to disagree with the data that
  // follows.
  htobe16buf(payload + len + 1, 40);
  std::memset(payload + len + 3, 0, 10);
  size_t total = len + 13;
  std::vector<uint8_t> seen;
  EXPECT_FALSE(ReadPayloadBlocks(payload, total, [&](uint8_t type, const uint8_t*, size_t) {
    seen.push_back(type);
  }));
  // Blocks ahead of the broken one have already reached the callback when the reader returns
  // false, so a false result does not mean that nothing was handled.
  EXPECT_EQ(seen, (std::vector<uint8_t>{eECIESx25519BlkDateTime, eECIESx25519BlkPadding}));
  EXPECT_TRUE(log.WaitFor("Garlic: Unexpected block length 40"));

  // two stray bytes after the last block end the payload quietly
  seen.clear();
  // The two bytes are the type and the first size byte of the broken block. They are too few for a
  // 3-byte header, so its false size is not read.
  EXPECT_TRUE(ReadPayloadBlocks(payload, len + 2, [&](uint8_t type, const uint8_t*, size_t) {
    seen.push_back(type);
  }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RatchetPayload, CloveBlocksLocalAndDestination) {
  auto msg = DataMessage(20);
  uint8_t out[128];
  // 33 is 3 bytes of block header, 1 flag, 1 message type, 4 of message ID, 4 of expiration and 20
  // of payload. The size field holds 30 because it leaves out the block header.
  EXPECT_EQ(CreateGarlicCloveBlock(msg, nullptr, out, 32), 0u);  // needs 33
  ASSERT_EQ(CreateGarlicCloveBlock(msg, nullptr, out, 33), 33u);
  EXPECT_EQ(out[0], eECIESx25519BlkGarlicClove);
  EXPECT_EQ(bufbe16toh(out + 1), 30);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], i2p::eI2NPData);
  EXPECT_EQ(bufbe32toh(out + 5), msg->GetMsgID());
  EXPECT_EQ(bufbe32toh(out + 9), msg->GetExpiration() / 1000);
  EXPECT_EQ(0, std::memcmp(out + 13, msg->GetPayload(), 20));

  i2p::data::IdentHash dest;
  dest.Fill(0x77);
  // The destination hash adds 32 bytes between flag and message type, so 33 grows to 65 and the
  // type moves from offset 4 to 36.
  ASSERT_EQ(CreateGarlicCloveBlock(msg, &dest, out, sizeof(out)), 65u);
  EXPECT_EQ(bufbe16toh(out + 1), 62);
  EXPECT_EQ(out[3], 0x20);
  EXPECT_EQ(0, std::memcmp(out + 4, dest, 32));
  EXPECT_EQ(out[36], i2p::eI2NPData);
  EXPECT_EQ(CreateGarlicCloveBlock(nullptr, nullptr, out, sizeof(out)), 0u);
}

// A one-shot payload whose clove alone passes the optimal size still gets a
// padding block of 0 to 15 bytes.
TEST(RatchetPayload, OneTimePayloadPadsEvenBeyondOptimalSize) {
  auto msg = DataMessage(1000);
  // The call gets no buffer size, so the caller must leave the room. 64 spare bytes cover the 13
  // bytes around the clove and a padding block of at most 3 + 15.
  std::vector<uint8_t> out(msg->GetPayloadLength() + 64);
  // The padding length is random, so one round would say little about its upper bound.
  for (int i = 0; i < 20; i++) {
    size_t len = CreateGarlicPayload(msg, out.data(), false, 956);
    auto blocks = Blocks(out.data(), len);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].first, eECIESx25519BlkGarlicClove);
    EXPECT_EQ(blocks[1].first, eECIESx25519BlkPadding);
    EXPECT_LE(blocks[1].second.size(), 15u);
  }
  // a clove block that ends 2 bytes below the target gets none
  auto exact = DataMessage(956 - 13 - 2);
  // The clove block is 941 + 13 = 954 bytes, and even an empty padding block would end at 957,
  // past the target of 956.
  size_t len = CreateGarlicPayload(exact, out.data(), false, 956);
  EXPECT_EQ(len, 954u);
  EXPECT_EQ(Blocks(out.data(), len).size(), 1u);
}

// The padding length shows in the size of a message a peer sees, so it must
// not follow from a seed a peer could guess: not from std::rand, nor from the
// owner's clock-seeded engine. Ten paddings drawn after the same seed each
// time are all equal only when they follow from it.
TEST(RatchetPayload, PaddingLengthsDoNotFollowAGuessableSeed) {
  auto msg = DataMessage(100);
  std::vector<uint8_t> out(msg->GetPayloadLength() + 64);
  std::set<size_t> oneTime;
  for (int i = 0; i < 10; i++) {
    std::srand(7);
    oneTime.insert(CreateGarlicPayload(msg, out.data(), false, 956));
  }
  // With 16 possible lengths, ten independent draws all agree with a chance of 1 in 16 to the
  // power of 9, so a false alarm is not a practical concern.
  EXPECT_GT(oneTime.size(), 1u);

  ratchettest::TestDestination alice({4}), bob({4});
  auto session = alice.SessionTo(bob, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  ASSERT_TRUE(session);
  std::set<size_t> sessionPadding;
  for (int i = 0; i < 10; i++) {
    alice.GetRng().seed(7);
    sessionPadding.insert(session->GetNextPaddingSize(100));
  }
  EXPECT_GT(sessionPadding.size(), 1u);
}

// Our one-shot messages read by the independent model.
TEST(RatchetPayload, OneTimeWrapsOpenedByIndependentModel) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t tagBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t tag;
  // Copying the bytes keeps their order in memory, so the tag matches the hex given to the model
  // on hosts of either byte order.
  std::memcpy(&tag, tagBytes, 8);
  auto msg1 = DataMessage(100);
  bool dropped = false;
  msg1->dropCallback = [&dropped] { dropped = true; };
  auto wrapped = WrapECIESX25519Message(msg1, key, tag);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->GetTypeID(), i2p::eI2NPGarlic);
  EXPECT_FALSE(msg1->dropCallback);  // moved to the wrapped message
  ASSERT_TRUE(wrapped->dropCallback);
  // Dropping the wrapped message has to reach whoever set the callback on the inner one, since
  // only the wrapped message travels on.
  wrapped->Drop();
  EXPECT_TRUE(dropped);

  i2p::crypto::X25519Keys router;
  router.GenerateKeys();
  uint8_t routerPriv[32];
  router.GetPrivateKey(routerPriv);
  auto msg2 = DataMessage(300, 0x11);
  // Read before wrapping, so the DateTime block may already show the next second. The tolerance of
  // 1 below allows for that.
  double wrappedAt = static_cast<double>(i2p::util::GetSecondsSinceEpoch());
  auto forRouter = WrapECIESX25519MessageForRouter(msg2, router.GetPublicKey());
  ASSERT_TRUE(forRouter);

  // Both commands go to the model in one run, and the results come back in the same order: tree 0
  // is the one-shot message, tree 1 the router message.
  auto res = ratchettest::RunModel({
      {"open-oneshot", "--key", ratchettest::Hex(key, 32), "--tag", ratchettest::Hex(tagBytes, 8), "--msg",
       ratchettest::Hex(WholeMessage(wrapped))},
      {"open-router", "--priv", ratchettest::Hex(routerPriv, 32), "--msg", ratchettest::Hex(WholeMessage(forRouter))},
  });
  ASSERT_MODEL_OK(res);
  const auto& oneshot = res.trees[0];
  ASSERT_EQ(ratchettest::ModelError(oneshot), "");
  EXPECT_EQ(oneshot.get<std::string>("form"), "i2np");
  ExpectCloveOf(oneshot.get_child("clove"), msg1);
  int n = 0;
  for (const auto& b : oneshot.get_child("blocks")) {
    int type = b.second.get<int>("type");
    EXPECT_EQ(type, n == 0 ? 11 : 254);  // clove, then padding; no DateTime
    if (type == 254) {
      EXPECT_LE(b.second.get<int>("size"), 15);
    }
    n++;
  }
  EXPECT_LE(n, 2);

  const auto& routerMsg = res.trees[1];
  ASSERT_EQ(ratchettest::ModelError(routerMsg), "");
  std::vector<int> types;
  for (const auto& b : routerMsg.get_child("blocks")) {
    types.push_back(b.second.get<int>("type"));
    if (types.back() == 11) {
      ExpectCloveOf(b.second.get_child("clove"), msg2);
    }
    if (types.back() == 0) {
      EXPECT_NEAR(b.second.get<double>("seconds"), wrappedAt, 1);
    }
  }
  // Guards the two index reads below. The order matters as well as the presence: DateTime comes
  // first and the clove second, which a one-shot message under key and tag does not have.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], 0);
  EXPECT_EQ(types[1], 11);
}

TEST(RatchetPayload, RouterWrapRefusesLowOrderKey) {
  testutil::LogCapture log;
  uint8_t zero[32] = {};
  auto msg = DataMessage(10);
  bool dropped = false;
  // A successful wrap moves this callback away from the message. Finding it still set afterwards
  // shows that the refusal came before the hand-over, so the caller can still drop or resend the
  // message.
  msg->dropCallback = [&dropped] { dropped = true; };
  EXPECT_FALSE(WrapECIESX25519MessageForRouter(msg, zero));
  EXPECT_TRUE(log.WaitFor("Garlic: Incorrect Bob static key"));
  ASSERT_TRUE(msg->dropCallback);  // a failed wrap leaves the message as it was
}

// ------------------------------------------------- with garlic destinations

namespace {

using RatchetPeer = ratchettest::TestDestination;

// Records instead of sending. The gateway hash is copied out of the raw pointer, and the shared
// pointer keeps the message alive until the test looks at it.
class TestOutboundTunnel : public GarlicOutboundTunnel {
 public:
  bool IsEstablished() const override { return true; }
  void SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                           std::shared_ptr<i2p::I2NPMessage> msg) override {
    sent.push_back({i2p::data::IdentHash(gatewayHash), gatewayTunnelID, msg});
  }
  struct Sent {
    i2p::data::IdentHash gateway;
    uint32_t tunnelID;
    std::shared_ptr<i2p::I2NPMessage> msg;
  };
  std::vector<Sent> sent;
};

// Hands out whatever tunnel holds, which is null until a test sets it. One pool can thus play both
// the case without an outbound tunnel and the case with one.
class TestPool : public GarlicTunnelPool {
 public:
  bool IsExploratory() const override { return false; }
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessTunnelTest(std::shared_ptr<i2p::I2NPMessage>) override {}
  std::shared_ptr<i2p::I2NPTunnelView> GetNextInboundTunnel(std::shared_ptr<const i2p::I2NPTunnelView>,
                                                            uint8_t) override {
    return nullptr;
  }
  std::shared_ptr<GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const GarlicOutboundTunnel>, uint8_t) override {
    return tunnel;
  }
  bool ProcessTunnelTest(uint32_t, uint64_t) override { return false; }
  std::shared_ptr<TestOutboundTunnel> tunnel;
};

// Copies the bytes without swapping them, and so puts no alignment demand on the pointer.
uint64_t Tag64(const uint8_t* p) {
  uint64_t t;
  std::memcpy(&t, p, 8);
  return t;
}

}  // namespace

TEST(RatchetOneTime, KeyAndTagMessageAcceptedExactlyOnce) {
  testutil::LogCapture log;
  ratchettest::TestClock clock;
  RatchetPeer dest({4}), other({4});
  uint8_t key[32], tagBytes[8];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 5 + 1);
  for (int i = 0; i < 8; i++) tagBytes[i] = static_cast<uint8_t>(0xA0 + i);
  dest.SubmitECIESx25519Key(key, Tag64(tagBytes));
  EXPECT_EQ(dest.GetNumIncomingECIESx25519Tags(), 1u);

  auto msg = DataMessage(200, 3);
  auto wrapped = WrapECIESX25519Message(msg, key, Tag64(tagBytes));
  // Copied before the first delivery, so that the replay carries the original bytes whatever
  // handling does to the buffer of the delivered message.
  auto copy = i2p::CopyI2NPMessage(wrapped);
  auto copy2 = i2p::CopyI2NPMessage(wrapped);
  EXPECT_FALSE(ratchettest::Deliver(other, copy2));  // not registered there
  ASSERT_TRUE(ratchettest::Deliver(dest, wrapped));
  ASSERT_EQ(dest.cloves.size(), 1u);
  EXPECT_EQ(dest.cloves[0].type, i2p::eI2NPData);
  EXPECT_EQ(dest.cloves[0].msgID, msg->GetMsgID());
  // The message was found by its tag and opened with the registered key, so there is no ratchet
  // session to hand on with the clove.
  EXPECT_FALSE(dest.cloves[0].session);
  EXPECT_EQ(dest.cloves[0].body, Bytes(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength()));
  EXPECT_EQ(dest.GetNumIncomingECIESx25519Tags(), 0u);
  EXPECT_FALSE(ratchettest::Deliver(dest, copy));  // the tag is used up

  // a message under the right tag and a wrong key uses the tag up as well
  uint8_t wrongKey[32] = {};
  dest.AddECIESx25519Key(key, Tag64(tagBytes));
  // The refused replay above may have left lines in the log. Clearing it ties the two expected
  // lines to the delivery that follows.
  log.Clear();
  // The tag is found, decryption fails, and the message is then refused as a whole, hence two log
  // lines for one delivery. The key does not survive the failure, so there is no second try under
  // the same tag.
  EXPECT_FALSE(ratchettest::Deliver(dest, WrapECIESX25519Message(msg, wrongKey, Tag64(tagBytes))));
  EXPECT_TRUE(log.WaitFor("Garlic: Symmetric key tagset AEAD decryption failed"));
  EXPECT_TRUE(log.WaitFor("Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message"));
  EXPECT_EQ(dest.GetNumIncomingECIESx25519Tags(), 0u);
}

TEST(RatchetOneTime, RouterMessageOpenedByRouterIncomingSession) {
  RatchetPeer router({4});
  i2p::crypto::NoiseSymmetricState init;
  i2p::crypto::InitNoiseNState(init, router.GetEncryptionPublicKey(4));
  // One session serves all the messages below. Every sender starts from the same initial Noise
  // state, made from the router's public key, so opening one message must not advance that state
  // or the next one would fail.
  auto incoming = std::make_shared<RouterIncomingRatchetSession>(&router, init);
  EXPECT_EQ(incoming->GetLeaseSetUpdateStatus(), eLeaseSetDoNotSend);
  for (size_t len : {1, 500, 3000}) {
    auto msg = DataMessage(len, static_cast<uint8_t>(len));
    auto wrapped = WrapECIESX25519MessageForRouter(msg, router.GetEncryptionPublicKey(4));
    ASSERT_TRUE(wrapped);
    auto body = ratchettest::GarlicBody(wrapped);
    size_t before = router.cloves.size();
    ASSERT_TRUE(incoming->HandleNextMessage(body.data(), body.size())) << len;
    ASSERT_EQ(router.cloves.size(), before + 1);
    EXPECT_EQ(router.cloves.back().body,
              Bytes(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength()));
    // the state it reads from does not move
    EXPECT_EQ(0, std::memcmp(incoming->GetNoiseState().m_H, init.m_H, 32));
    // a changed byte fails the tag
    body[40] ^= 1;
    EXPECT_FALSE(incoming->HandleNextMessage(body.data(), body.size()));
  }
  // One byte short of the smallest possible message, a 32-byte ephemeral key and a 16-byte
  // authentication tag.
  uint8_t shortMsg[47] = {};
  EXPECT_FALSE(incoming->HandleNextMessage(shortMsg, sizeof(shortMsg)));
}

// Three 1000-byte messages of an established session: the first with a full
// payload, then one clove each, since two would pass 1912 bytes.
TEST(RatchetSessionPayload, WrapMultipleMessagesPacksToOptimalSize) {
  ratchettest::TestClock clock;
  RatchetPeer alice({4}), bob({4});
  auto a = alice.SessionTo(bob, 4);
  // Alice's first message creates the session at Bob and his reply completes it at Alice. Without
  // the reply her session would still send one message per payload, as the end of this test shows.
  ASSERT_TRUE(ratchettest::Deliver(bob, a->WrapSingleMessage(DataMessage(10))));
  auto b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(ratchettest::Deliver(alice, b->WrapSingleMessage(DataMessage(10))));

  std::vector<std::shared_ptr<i2p::I2NPMessage>> msgs{DataMessage(1000, 1), DataMessage(1000, 2),
                                                      DataMessage(1000, 3)};
  auto wrapped = a->WrapMultipleMessages(msgs);
  ASSERT_EQ(wrapped.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(ratchettest::Deliver(bob, wrapped[i])) << i;
    EXPECT_EQ(bob.cloves.back().body, Bytes(msgs[i]->GetPayload(), msgs[i]->GetPayload() + 1000));
  }
  // small ones share a payload
  std::vector<std::shared_ptr<i2p::I2NPMessage>> small;
  for (int i = 0; i < 6; i++) small.push_back(DataMessage(500, static_cast<uint8_t>(i)));
  // With 13 bytes around each clove, four of them take 4 * 513 = 2052 bytes and pass 1912. Three
  // still fit even if each carries a 32-byte hash: 3 * 545 = 1635.
  auto packed = a->WrapMultipleMessages(small);
  EXPECT_EQ(packed.size(), 3u);  // the first alone, then 3 and 2 cloves
  size_t before = bob.cloves.size();
  for (auto& m : packed) bob.HandleGarlicMessage(m);
  EXPECT_EQ(bob.cloves.size(), before + 6);

  // before the session is established: one message each
  auto c = alice.SessionTo(bob, 4);
  EXPECT_EQ(c->WrapMultipleMessages(small).size(), 6u);
}

TEST(RatchetSessionPayload, PaddingTowardOptimalSize) {
  ratchettest::TestClock clock;
  RatchetPeer alice({4}, false), bob({4}, false);
  auto a = alice.SessionTo(bob, 4);
  ASSERT_TRUE(ratchettest::Deliver(bob, a->WrapSingleMessage(DataMessage(10))));
  auto b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(ratchettest::Deliver(alice, b->WrapSingleMessage(DataMessage(10))));
  ASSERT_EQ(a->GetState(), ECIESX25519AEADRatchetSession::eSessionStateEstablished);

  std::vector<uint8_t> buf(ECIESX25519_MAX_PAYLOAD_SIZE);
  std::set<size_t> unpaddedSeen;
  // The lengths move in steps of one so that the payload passes through every size around the
  // limit, from room for padding to none and on beyond 1912.
  for (size_t len = 1840; len <= 1880; len++) {
    size_t total = a->CreatePayload(DataMessage(len), false, buf.data());
    ASSERT_GT(total, 0u);
    // Measured from the finished payload, each block with its 3-byte header, so the test need not
    // assume which blocks the session adds beside the clove.
    size_t unpadded = 0, padding = 0, paddingBlocks = 0;
    ReadPayloadBlocks(buf.data(), total, [&](uint8_t type, const uint8_t*, size_t size) {
      if (type == eECIESx25519BlkPadding) {
        padding = size;
        paddingBlocks++;
      } else
        unpadded += size + 3;
    });
    unpaddedSeen.insert(unpadded);
    // From 1909 on, the 3-byte header alone would reach or pass 1912, so no padding fits. Above
    // 1912 the target is lost anyway and a block of 1 to 16 bytes comes back.
    if (unpadded >= 1909 && unpadded <= 1912) {
      EXPECT_EQ(paddingBlocks, 0u) << unpadded;
    } else {
      ASSERT_EQ(paddingBlocks, 1u) << unpadded;
      EXPECT_GE(padding, 1u);
      EXPECT_LE(padding, 16u);
      if (unpadded < 1909) {
        EXPECT_LE(unpadded + 3 + padding, 1912u) << unpadded;
      }
      if (unpadded == 1908) {
        EXPECT_EQ(padding, 1u);
      }
    }
  }
  // Makes sure the sweep really met each boundary size. Otherwise the checks for 1908 to 1912
  // could pass without ever having run.
  for (size_t u = 1908; u <= 1912; u++) EXPECT_TRUE(unpaddedSeen.count(u)) << u;

  // nothing to send: nothing within 5 s of the last payload, then padding alone
  EXPECT_EQ(a->CreatePayload(nullptr, false, buf.data()), 0u);
  // One millisecond more than the 5 seconds during which an idle session stays silent.
  clock.Advance(5001);
  size_t idle = a->CreatePayload(nullptr, false, buf.data());
  // A padding block alone: 3 header bytes and 1 to 16 of padding, so 4 to 19.
  EXPECT_GE(idle, 4u);
  EXPECT_LE(idle, 19u);
  EXPECT_EQ(buf[0], eECIESx25519BlkPadding);
}

TEST(RatchetClove, DeliveryTypes) {
  testutil::LogCapture log;
  RatchetPeer dest({4});
  // Builds the body of a clove block without its 3-byte header, which is what the handler takes:
  // flag, delivery data, message type, 4 bytes of ID, 4 of expiration and 5 of payload.
  auto clove = [](uint8_t flag, size_t extra) {
    Bytes c{flag};
    for (size_t i = 0; i < extra; i++) c.push_back(static_cast<uint8_t>(0x40 + i));
    c.push_back(i2p::eI2NPData);
    for (uint8_t b : {0, 0, 0, 7, 0x65, 0, 0, 0}) c.push_back(b);  // ID 7, expiration
    for (int i = 0; i < 5; i++) c.push_back(static_cast<uint8_t>(i));
    return c;
  };
  // Destination: the hash is not compared, the clove is ours
  auto d = clove(0x20, 32);
  dest.HandleECIESx25519GarlicClove(d.data(), d.size(), nullptr);
  ASSERT_EQ(dest.cloves.size(), 1u);
  EXPECT_EQ(dest.cloves[0].msgID, 7u);
  EXPECT_EQ(dest.cloves[0].body, (Bytes{0, 1, 2, 3, 4}));
  // Router: dropped
  auto r = clove(0x40, 32);
  // The delivery type sits in bits 5 and 6 of the flag: 0x40 >> 5 is 2, the number in the log
  // line, while 0x20 gives 1 and 0x60 gives 3.
  dest.HandleECIESx25519GarlicClove(r.data(), r.size(), nullptr);
  EXPECT_EQ(dest.cloves.size(), 1u);
  EXPECT_TRUE(log.WaitFor("Garlic: Unexpected delivery type 2"));
  // Local, cut short
  auto l = clove(0x00, 0);
  // Nine bytes hold flag, type, ID and only 3 of the 4 expiration bytes, so the header is
  // incomplete by one byte.
  dest.HandleECIESx25519GarlicClove(l.data(), 9, nullptr);
  EXPECT_TRUE(log.WaitFor("Garlic: Clove is too long"));
  EXPECT_EQ(dest.cloves.size(), 1u);
  // Tunnel: sent on through an outbound tunnel of the pool, to the gateway
  auto t = clove(0x60, 36);
  // The 36 extra bytes are a 32-byte gateway hash and a 4-byte tunnel ID. The same clove is
  // handled three times: without a pool, with a pool that has no tunnel, and with a tunnel. Only
  // the last may send.
  dest.HandleECIESx25519GarlicClove(t.data(), t.size(), nullptr);
  EXPECT_TRUE(log.WaitFor("Garlic: Tunnel pool is not set for inbound tunnel"));
  auto pool = std::make_shared<TestPool>();
  dest.pool = pool;
  dest.HandleECIESx25519GarlicClove(t.data(), t.size(), nullptr);
  EXPECT_TRUE(log.WaitFor("Garlic: No outbound tunnels available for garlic clove"));
  pool->tunnel = std::make_shared<TestOutboundTunnel>();
  dest.HandleECIESx25519GarlicClove(t.data(), t.size(), nullptr);
  ASSERT_EQ(pool->tunnel->sent.size(), 1u);
  const auto& sent = pool->tunnel->sent[0];
  EXPECT_EQ(sent.gateway, i2p::data::IdentHash(t.data() + 1));
  // The ID follows flag and hash, at offset 1 + 32. The filler there runs from 0x60 to 0x63, so
  // the value is 0x60616263, and a wrong offset or byte order would show.
  EXPECT_EQ(sent.tunnelID, bufbe32toh(t.data() + 33));
  EXPECT_EQ(sent.msg->GetTypeID(), i2p::eI2NPData);
  EXPECT_EQ(sent.msg->GetMsgID(), 7u);
  EXPECT_EQ(sent.msg->GetPayloadLength(), 5u);
  // A whole clove needs 1 + 32 + 4 bytes up to the tunnel ID and 9 more for type, ID and
  // expiration, 46 in all. These 45 stop one short, and nothing more may reach the tunnel.
  dest.HandleECIESx25519GarlicClove(t.data(), 1 + 32 + 12, nullptr);
  EXPECT_TRUE(log.WaitFor("Garlic: Message is too short"));
  EXPECT_EQ(pool->tunnel->sent.size(), 1u);
}
