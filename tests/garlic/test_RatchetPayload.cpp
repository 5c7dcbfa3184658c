#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RatchetModel.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/X25519.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPProtocol.h"

using namespace i2p::garlic;
using ratchettest::Bytes;
using ratchettest::Hex;

namespace {

std::shared_ptr<i2p::I2NPMessage> DataMessage(size_t len, uint8_t fill = 0x5A) {
  Bytes payload(len, fill);
  for (size_t i = 0; i < len; i++) payload[i] = static_cast<uint8_t>(fill + i);
  return i2p::CreateI2NPMessage(i2p::eI2NPData, payload.data(), payload.size());
}

Bytes WholeMessage(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  return Bytes(msg->GetBuffer(), msg->GetBuffer() + msg->GetLength());
}

// Blocks of a payload, by type, read back with our reader.
std::vector<std::pair<uint8_t, Bytes>> Blocks(const uint8_t* p, size_t len) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  ReadPayloadBlocks(p, len, [&](uint8_t type, const uint8_t* body, size_t size) {
    out.emplace_back(type, Bytes(body, body + size));
  });
  return out;
}

void ExpectCloveOf(const ratchettest::Tree& clove, const std::shared_ptr<i2p::I2NPMessage>& msg) {
  EXPECT_EQ(clove.get<std::string>("delivery"), "local");
  EXPECT_EQ(clove.get<int>("i2np_type"), msg->GetTypeID());
  EXPECT_EQ(clove.get<uint32_t>("msg_id"), msg->GetMsgID());
  EXPECT_EQ(clove.get<uint64_t>("expiration"), msg->GetExpiration() / 1000);
  EXPECT_EQ(clove.get<std::string>("body_hex"), Hex(msg->GetPayload(), msg->GetPayloadLength()));
}

}  // namespace

// Session padding toward 1912 bytes, one-shot padding toward its optimal size.
TEST(RatchetPayload, PaddingSizes) {
  struct Case {
    size_t length;
    uint32_t random;
    size_t padding;
  };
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
  for (size_t length = 1800; length < 1909; length++)
    for (uint32_t r = 0; r < 16; r++)
      ASSERT_LE(length + GetRatchetPaddingSize(length, r) + 3, 1912u) << length;

  struct OneTime {
    size_t length;
    uint32_t random;
    int padding;
  };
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
  size_t len = CreateDateTimeBlock(payload, sizeof(payload), 1234);
  len += CreatePaddingBlock(5, payload + len, sizeof(payload) - len);
  // a block claiming 40 bytes where 10 follow
  payload[len] = eECIESx25519BlkOptions;
  htobe16buf(payload + len + 1, 40);
  std::memset(payload + len + 3, 0, 10);
  size_t total = len + 13;
  std::vector<uint8_t> seen;
  EXPECT_FALSE(ReadPayloadBlocks(payload, total, [&](uint8_t type, const uint8_t*, size_t) {
    seen.push_back(type);
  }));
  EXPECT_EQ(seen, (std::vector<uint8_t>{eECIESx25519BlkDateTime, eECIESx25519BlkPadding}));
  EXPECT_TRUE(log.WaitFor("Garlic: Unexpected block length 40"));

  // two stray bytes after the last block end the payload quietly
  seen.clear();
  EXPECT_TRUE(ReadPayloadBlocks(payload, len + 2, [&](uint8_t type, const uint8_t*, size_t) {
    seen.push_back(type);
  }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RatchetPayload, CloveBlocksLocalAndDestination) {
  auto msg = DataMessage(20);
  uint8_t out[128];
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
  std::vector<uint8_t> out(msg->GetPayloadLength() + 64);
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
  size_t len = CreateGarlicPayload(exact, out.data(), false, 956);
  EXPECT_EQ(len, 954u);
  EXPECT_EQ(Blocks(out.data(), len).size(), 1u);
}

// Our one-shot messages read by the independent model.
TEST(RatchetPayload, OneTimeWrapsOpenedByIndependentModel) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t tagBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t tag;
  std::memcpy(&tag, tagBytes, 8);
  auto msg1 = DataMessage(100);
  bool dropped = false;
  msg1->dropCallback = [&dropped] { dropped = true; };
  auto wrapped = WrapECIESX25519Message(msg1, key, tag);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->GetTypeID(), i2p::eI2NPGarlic);
  EXPECT_FALSE(msg1->dropCallback);  // moved to the wrapped message
  ASSERT_TRUE(wrapped->dropCallback);
  wrapped->Drop();
  EXPECT_TRUE(dropped);

  i2p::crypto::X25519Keys router;
  router.GenerateKeys();
  uint8_t routerPriv[32];
  router.GetPrivateKey(routerPriv);
  auto msg2 = DataMessage(300, 0x11);
  auto forRouter = WrapECIESX25519MessageForRouter(msg2, router.GetPublicKey());
  ASSERT_TRUE(forRouter);

  auto res = ratchettest::RunModel({
      {"open-oneshot", "--key", Hex(key, 32), "--tag", Hex(tagBytes, 8), "--msg",
       Hex(WholeMessage(wrapped))},
      {"open-router", "--priv", Hex(routerPriv, 32), "--msg", Hex(WholeMessage(forRouter))},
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
      EXPECT_NEAR(b.second.get<double>("seconds"), i2p::util::GetSecondsSinceEpoch(), 5);
    }
  }
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], 0);
  EXPECT_EQ(types[1], 11);
}

TEST(RatchetPayload, RouterWrapRefusesLowOrderKey) {
  testutil::LogCapture log;
  uint8_t zero[32] = {};
  auto msg = DataMessage(10);
  bool dropped = false;
  msg->dropCallback = [&dropped] { dropped = true; };
  EXPECT_FALSE(WrapECIESX25519MessageForRouter(msg, zero));
  EXPECT_TRUE(log.WaitFor("Garlic: Incorrect Bob static key"));
  ASSERT_TRUE(msg->dropCallback);  // a failed wrap leaves the message as it was
}
