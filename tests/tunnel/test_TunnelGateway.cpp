// The gateway's TunnelData messages, read back plain (a tunnel without hop
// layers): packing, fragmenting, padding, checksum and the drop callback.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TunnelTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"

using i2p::tunnel::eDeliveryTypeLocal;
using i2p::tunnel::eDeliveryTypeRouter;
using i2p::tunnel::eDeliveryTypeTunnel;
using i2p::tunnel::TunnelMessageBlock;
using namespace tunneltest;

namespace {

// Sends message blocks through a TunnelGateway and parses the TunnelData messages that reach the
// transports, where the test can read their instructions, data, padding and checksum. Send passes
// blocks to the fixture's tunnel and ReadOutput turns the recorded batches into ParsedTunnelData,
// keeping the raw messages in output for the drop callback test. Tests that need a clean count
// make their own ScopedTransports and GatewayTunnel instead. The sizes expected throughout follow
// from 1003 bytes of content in a 1028-byte message, shared by instructions, data and padding.
class TunnelGatewayTest : public ::testing::Test {
 protected:
  // Sends the blocks through a plain gateway and reads every TunnelData
  // message it produced.
  std::vector<ParsedTunnelData> Send(const std::vector<TunnelMessageBlock>& blocks) {
    tunnel.Send(blocks);
    return ReadOutput();
  }

  // Reading does not empty the transports, so a second call returns the earlier messages again and
  // appends them to output once more. Call it once after all sends, or count from a fresh
  // ScopedTransports.
  std::vector<ParsedTunnelData> ReadOutput() {
    std::vector<ParsedTunnelData> parsed;
    for (const auto& batch : transports->Batches()) {
      EXPECT_EQ(batch.to, HashOf(50));
      for (const auto& msg : batch.msgs) {
        EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPTunnelData);
        EXPECT_EQ(msg->GetPayloadLength(), i2p::TUNNEL_DATA_MSG_SIZE);
        EXPECT_EQ(bufbe32toh(msg->GetPayload()), 0x11223344u);
        output.push_back(msg);
        parsed.push_back(ParseTunnelData(*msg));
        EXPECT_TRUE(parsed.back().checksumOk);
        // The first zero byte after the checksum ends the padding, so a zero inside it would make
        // a receiver start reading instructions too early.
        for (uint8_t b : parsed.back().padding) EXPECT_NE(b, 0);
      }
    }
    return parsed;
  }

  // An I2NP header starts with one type byte, and the four-byte message ID follows it.
  static uint32_t MsgID(const MessagePtr& msg) { return bufbe32toh(msg->GetHeader() + 1); }

  // The fragments' data joined, in order.
  static Bytes Joined(const std::vector<ParsedTunnelData>& tds) {
    Bytes all;
    for (const auto& td : tds)
      for (const auto& item : td.items) all.insert(all.end(), item.data.begin(), item.data.end());
    return all;
  }

  // Declared before tunnel, so the transports exist before the gateway is built and are destroyed
  // after it.
  ScopedTransports transports;
  GatewayTunnel tunnel{0x11223344, HashOf(50)};
  std::vector<MessagePtr> output;
};

}  // namespace

TEST_F(TunnelGatewayTest, OneMessagePerDeliveryType) {
  struct Case {
    TunnelMessageBlock block;
    size_t instructions;
  };
  for (size_t len : {16u, 200u, 960u}) {
    // A local delivery needs a flag byte and a two-byte size, 3 in all. A router delivery adds a
    // 32-byte hash, which makes 35, and a tunnel delivery also a four-byte tunnel ID, which makes
    // 39.
    Case cases[] = {{Block(MakeMessage(len)), 3},
                    {Block(MakeMessage(len), eDeliveryTypeTunnel, HashOf(9), 0xA1B2C3D4), 39},
                    {Block(MakeMessage(len), eDeliveryTypeRouter, HashOf(3)), 35}};
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "length " << len << " type " << c.block.deliveryType);
      // Each case gets its own transports and gateway, so exactly one batch and one message's
      // worth of sent bytes can be expected.
      ScopedTransports fresh;
      GatewayTunnel t(0x11223344, HashOf(50));
      t.Send({c.block});
      auto batches = fresh->Batches();
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0].msgs.size(), 1u);
      auto td = ParseTunnelData(*batches[0].msgs.front());
      EXPECT_TRUE(td.checksumOk);
      // Even the tightest case keeps some padding: 960 bytes for a tunnel delivery leave 1003 -
      // 960 - 39 = 4.
      EXPECT_EQ(td.padding.size(), 1003 - len - c.instructions);
      for (uint8_t b : td.padding) EXPECT_NE(b, 0);
      ASSERT_EQ(td.items.size(), 1u);
      const auto& item = td.items[0];
      EXPECT_FALSE(item.followOn);
      EXPECT_FALSE(item.fragmented);
      EXPECT_EQ(item.deliveryType, c.block.deliveryType);
      if (c.block.deliveryType != eDeliveryTypeLocal) {
        EXPECT_EQ(item.hash, c.block.hash);
      }
      if (c.block.deliveryType == eDeliveryTypeTunnel) {
        EXPECT_EQ(item.tunnelID, 0xA1B2C3D4u);
      }
      EXPECT_EQ(item.data, Whole(*c.block.data));
      // The counter grows by the full size of the TunnelData message, however little of it is
      // content.
      EXPECT_EQ(t.Gateway().GetNumSentBytes(), 1028u);
    }
  }
}

TEST_F(TunnelGatewayTest, MessageFillingTheContentLeavesNoPadding) {
  auto msg = MakeMessage(1000);  // 3 bytes of instructions: 1003 exactly
  auto tds = Send({Block(msg)});
  ASSERT_EQ(tds.size(), 1u);
  // With no padding the zero byte directly follows the tunnel ID, the IV and the checksum: 4 + 16
  // + 4 = 24.
  EXPECT_EQ(tds[0].zeroOffset, 24u);
  EXPECT_TRUE(tds[0].padding.empty());
  ASSERT_EQ(tds[0].items.size(), 1u);
  EXPECT_EQ(tds[0].items[0].data, Whole(*msg));
}

// A first fragment for local delivery carries a flag, a message ID and a size, 1 + 4 + 2 = 7
// bytes, and so does a follow-on fragment. Each therefore holds up to 1003 - 7 = 996 bytes. For
// 62708 bytes that gives 62 full fragments, 61752 bytes, and a last one of 956.
TEST_F(TunnelGatewayTest, FragmentsOfLargeMessages) {
  struct Case {
    size_t len;
    size_t followOns;
    size_t lastSize;
  } cases[] = {
      {1001, 1, 5},      // one byte more than fits
      {1992, 1, 996},    // 996 bytes left: one last fragment
      {1993, 2, 1},      // 997 left: two
      {62708, 62, 956},  // the largest message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    ScopedTransports fresh;
    GatewayTunnel t(0x11223344, HashOf(50));
    auto msg = MakeMessage(c.len);
    t.Send({Block(msg)});
    std::vector<ParsedTunnelData> tds;
    for (const auto& batch : fresh->Batches())
      for (const auto& m : batch.msgs) tds.push_back(ParseTunnelData(*m));
    ASSERT_EQ(tds.size(), c.followOns + 1);
    ASSERT_EQ(tds[0].items.size(), 1u);
    EXPECT_TRUE(tds[0].items[0].fragmented);
    EXPECT_EQ(tds[0].items[0].msgID, MsgID(msg));
    EXPECT_EQ(tds[0].items[0].data.size(), 996u);
    for (size_t i = 1; i < tds.size(); i++) {
      ASSERT_EQ(tds[i].items.size(), 1u);
      const auto& item = tds[i].items[0];
      EXPECT_TRUE(item.followOn);
      // Follow-on fragments are numbered from 1, since the first fragment has no number of its
      // own. The index in tds therefore equals the number.
      EXPECT_EQ(item.number, static_cast<int>(i));
      EXPECT_EQ(item.msgID, MsgID(msg));
      EXPECT_EQ(item.last, i == tds.size() - 1);
      EXPECT_EQ(item.data.size(), i == tds.size() - 1 ? c.lastSize : 996u);
      EXPECT_TRUE(tds[i].checksumOk);
    }
    EXPECT_EQ(Joined(tds), Whole(*msg));
    EXPECT_EQ(t.Gateway().GetNumSentBytes(), 1028u * tds.size());
  }
}

TEST_F(TunnelGatewayTest, SmallMessagesArePackedTogether) {
  std::vector<TunnelMessageBlock> blocks;
  Bytes expected;
  for (size_t len : {16u, 40u, 100u, 300u}) {
    // The cast turns 300 into 44, which still differs from 16, 40 and 100, so the four hashes stay
    // distinct and a swapped order would show.
    blocks.push_back(Block(MakeMessage(len), eDeliveryTypeRouter, HashOf(static_cast<uint8_t>(len))));
    auto whole = Whole(*blocks.back().data);
    expected.insert(expected.end(), whole.begin(), whole.end());
  }
  auto tds = Send(blocks);
  ASSERT_EQ(tds.size(), 1u);
  ASSERT_EQ(tds[0].items.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(tds[0].items[i].hash, blocks[i].hash);
  EXPECT_EQ(Joined(tds), expected);
  // The four messages take 456 bytes and their router instructions 140, which leaves 407 bytes of
  // padding.
  EXPECT_EQ(tds[0].padding.size(), 1003 - (16 + 40 + 100 + 300) - 4 * 35);
}

TEST_F(TunnelGatewayTest, PartlyFilledMessageClosesEarlyOnlyWhereFragmentsWouldFitBadly) {
  // 503 bytes used: a 600-byte message would leave an awkward piece, so it
  // starts the next TunnelData message whole.
  auto tds = Send({Block(MakeMessage(500)), Block(MakeMessage(600))});
  // The first message takes 500 + 3 bytes and leaves 500. A first fragment there could carry 493
  // bytes and would push the other 107 into a second message anyway.
  ASSERT_EQ(tds.size(), 2u);
  ASSERT_EQ(tds[0].items.size(), 1u);
  ASSERT_EQ(tds[1].items.size(), 1u);
  EXPECT_FALSE(tds[1].items[0].fragmented);

  // 103 bytes used: a 1500-byte message is cut into the free 900 bytes and one
  // follow-on fragment.
  output.clear();
  ScopedTransports fresh;
  GatewayTunnel t(0x11223344, HashOf(50));
  auto big = MakeMessage(1500);
  t.Send({Block(MakeMessage(100)), Block(big)});
  std::vector<ParsedTunnelData> cut;
  for (const auto& batch : fresh->Batches())
    for (const auto& m : batch.msgs) cut.push_back(ParseTunnelData(*m));
  ASSERT_EQ(cut.size(), 2u);
  ASSERT_EQ(cut[0].items.size(), 2u);
  EXPECT_TRUE(cut[0].items[1].fragmented);
  // The first fragment gets 893 bytes, and the remaining 607 fit into a single follow-on fragment,
  // which is why it is also the last.
  EXPECT_EQ(cut[0].items[1].data.size(), 1003u - 103 - 7);
  EXPECT_TRUE(cut[0].padding.empty());
  ASSERT_EQ(cut[1].items.size(), 1u);
  EXPECT_TRUE(cut[1].items[0].last);
}

TEST_F(TunnelGatewayTest, MessageThatHardlyStartsInTheRestGoesToAFreshOne) {
  // 998 bytes used leave 5: not even a router delivery's instructions fit.
  auto tds = Send({Block(MakeMessage(995)), Block(MakeMessage(50), eDeliveryTypeRouter, HashOf(1))});
  ASSERT_EQ(tds.size(), 2u);
  // The five free bytes become padding, because the open message is closed before the router
  // delivery is placed.
  EXPECT_EQ(tds[0].padding.size(), 5u);
  ASSERT_EQ(tds[1].items.size(), 1u);
  EXPECT_FALSE(tds[1].items[0].fragmented);
}

TEST_F(TunnelGatewayTest, DropCallbackGoesToTheFirstTunnelDataMessageOnly) {
  int dropped = 0, keptByItsMessage = 0;
  auto big = MakeMessage(2500);
  big->dropCallback = [&dropped] { dropped++; };
  auto packed = MakeMessage(50);  // joins the open message: keeps its callback
  packed->dropCallback = [&keptByItsMessage] { keptByItsMessage++; };
  auto tds = Send({Block(big), Block(packed)});
  // The 2500 bytes split into 996, 996 and 508. The last fragment uses 515 bytes with its
  // instructions, so the 53 bytes of packed still fit behind it and no fourth message is needed.
  ASSERT_EQ(output.size(), 3u);
  // The callback is moved, not copied: were it left on big as well, one loss could be reported
  // twice.
  EXPECT_FALSE(big->dropCallback);
  ASSERT_TRUE(output[0]->dropCallback);
  EXPECT_FALSE(output[1]->dropCallback);
  EXPECT_FALSE(output[2]->dropCallback);
  EXPECT_TRUE(packed->dropCallback);
  output[0]->Drop();
  EXPECT_EQ(dropped, 1);

  // After the send the next message starts a new one and hands it its callback.
  auto next = MakeMessage(30);
  next->dropCallback = [&keptByItsMessage] { keptByItsMessage++; };
  auto batchesBefore = transports->NumBatches();
  tunnel.Send({Block(next)});
  auto batches = transports->Batches();
  ASSERT_EQ(batches.size(), batchesBefore + 1);
  ASSERT_EQ(batches.back().msgs.size(), 1u);
  EXPECT_FALSE(next->dropCallback);
  batches.back().msgs.front()->Drop();
  // Both packed and next count here, so exactly 1 means that only the callback taken over from
  // next has run.
  EXPECT_EQ(keptByItsMessage, 1);
}

TEST_F(TunnelGatewayTest, PaddingComesFromOneBufferAtRandomOffsets) {
  // Without zeros, and not the same bytes every time.
  std::vector<Bytes> paddings;
  // The sends go directly to tunnel and the output is read once afterwards. The fixture's Send
  // would return the earlier messages again on each pass. Each message has 1003 - 503 = 500 bytes
  // of padding to compare.
  for (int i = 0; i < 8; i++) tunnel.Send({Block(MakeMessage(500))});
  for (const auto& td : ReadOutput()) paddings.push_back(td.padding);
  ASSERT_EQ(paddings.size(), 8u);
  size_t differ = 0;
  // One differing padding is enough, since random offsets may coincide now and then.
  for (size_t i = 1; i < paddings.size(); i++) differ += paddings[i] != paddings[0];
  EXPECT_GT(differ, 0u);
}

TEST_F(TunnelGatewayTest, BlocksWithoutMessageAreIgnored) {
  TunnelMessageBlock empty = Block(nullptr);
  tunnel.Gateway().PutTunnelDataMsg(empty);
  tunnel.Gateway().SendTunnelDataMsg(empty);
  EXPECT_EQ(transports->NumBatches(), 0u);
  // Not even a sender is set up when there is nothing to send.
  EXPECT_FALSE(tunnel.Gateway().GetSender());
}
