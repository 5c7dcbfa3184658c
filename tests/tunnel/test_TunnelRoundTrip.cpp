// Messages through a whole test tunnel: gateway, 1 to 8 hop layers, endpoint.
// What comes out must be what went in, for every delivery type, at the size
// boundaries of the TunnelData format, and whatever the order of arrival.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "TunnelTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"

using i2p::tunnel::eDeliveryTypeLocal;
using i2p::tunnel::eDeliveryTypeRouter;
using i2p::tunnel::eDeliveryTypeTunnel;
using i2p::tunnel::TunnelDeliveryType;
using i2p::tunnel::TunnelMessageBlock;
using namespace tunneltest;

namespace {

// Instruction bytes of an unfragmented first fragment.
size_t InstructionsSize(TunnelDeliveryType type) {
  return type == eDeliveryTypeLocal ? 3 : type == eDeliveryTypeRouter ? 35 : 39;
}

// Interleaved: the TunnelData messages of two flushes (the first and the
// second half of the blocks) arrive alternately, as reordering on the way may
// mix them; shuffled: in a random order.
enum class Order { eInOrder, eReversed, eTwice, eInterleaved, eShuffled };
constexpr Order ALL_ORDERS[] = {Order::eInOrder, Order::eReversed, Order::eTwice, Order::eInterleaved,
                                Order::eShuffled};

class TunnelRoundTripTest : public ::testing::Test {
 protected:
  TunnelMessageBlock MakeBlock(size_t len, TunnelDeliveryType type) {
    uint8_t seed = static_cast<uint8_t>(rng());
    return Block(MakeMessage(len), type, HashOf(seed), type == eDeliveryTypeTunnel ? rng() | 1 : 0);
  }

  // The gateway's TunnelData messages for the blocks, as they leave it.
  std::vector<MessagePtr> SendThrough(GatewayTunnel& gateway, const std::vector<TunnelMessageBlock>& blocks) {
    auto expected = transports->NumBatches();
    gateway.Send(blocks);
    EXPECT_EQ(transports->NumBatches(), expected + 1);
    return transports->TakeAll();
  }

  // The TunnelData messages of the blocks, in the order they arrive.
  std::vector<MessagePtr> SendInOrder(GatewayTunnel& gateway, const std::vector<TunnelMessageBlock>& blocks,
                                      Order order) {
    if (order == Order::eInterleaved) {
      EXPECT_GE(blocks.size(), 2u);
      size_t half = blocks.size() / 2;
      auto one = SendThrough(gateway, {blocks.begin(), blocks.begin() + half});
      auto two = SendThrough(gateway, {blocks.begin() + half, blocks.end()});
      std::vector<MessagePtr> tds;
      for (size_t i = 0; i < std::max(one.size(), two.size()); i++) {
        if (i < one.size()) tds.push_back(one[i]);
        if (i < two.size()) tds.push_back(two[i]);
      }
      return tds;
    }
    auto tds = SendThrough(gateway, blocks);
    if (order == Order::eReversed) std::reverse(tds.begin(), tds.end());
    if (order == Order::eShuffled) std::shuffle(tds.begin(), tds.end(), rng);
    if (order == Order::eTwice) {
      auto copy = tds;
      tds.insert(tds.end(), copy.begin(), copy.end());
    }
    return tds;
  }

  // Blocks through a tunnel of numHops hops and a transit endpoint.
  std::vector<Delivery> RoundTrip(const std::vector<TunnelMessageBlock>& blocks, int numHops, Order order,
                                  bool inbound = false) {
    GatewayTunnel gateway(0x5000, HashOf(60), numHops);
    EndpointTunnel endpoint(0x5000, &gateway.Layers(), inbound);
    auto tds = SendInOrder(gateway, blocks, order);
    for (auto& td : tds) {
      EXPECT_EQ(bufbe32toh(td->GetPayload()), 0x5000u);
      endpoint.HandleTunnelDataMsg(std::move(td));
    }
    endpoint.FlushTunnelDataMsgs();
    return Delivered(local, *transports);
  }

  ScopedTransports transports;
  LocalDeliveries local;
  uint32_t seed = std::random_device{}();
  std::mt19937 rng{seed};
};

}  // namespace

TEST_F(TunnelRoundTripTest, SizesAndDeliveryTypesInAnyOrder) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (auto type : {eDeliveryTypeLocal, eDeliveryTypeTunnel, eDeliveryTypeRouter}) {
    size_t fill = 1003 - InstructionsSize(type);
    size_t first = fill - 4;  // a fragmented first fragment in a fresh message
    struct Size {
      const char* what;
      size_t len;
    } sizes[] = {
        {"smallest", 16},
        {"fills the content", fill},
        {"one byte more", fill + 1},
        {"996 bytes left", first + 996},
        {"997 bytes left", first + 997},
        // The most the endpoint rebuilds (62705), and for a gateway the most a
        // TunnelGateway message of the largest class can enclose.
        {"largest", type == eDeliveryTypeTunnel ? 62684u : 62705u},
    };
    for (const auto& size : sizes) {
      for (auto order : ALL_ORDERS) {
        int numHops = 1 + static_cast<int>(rng() % 8);
        SCOPED_TRACE(testing::Message() << "type " << type << ", " << size.what << " (" << size.len
                                        << "), order " << static_cast<int>(order) << ", " << numHops << " hops");
        std::vector<TunnelMessageBlock> blocks{MakeBlock(size.len, type)};
        // Two messages of the size to mix.
        if (order == Order::eInterleaved) blocks.push_back(MakeBlock(size.len, type));
        auto want = Expected(blocks);
        if (order == Order::eTwice) want.push_back(want[0]);
        ExpectSameDeliveries(RoundTrip(blocks, numHops, order), want);
        transports->Clear();
      }
    }
  }
}

TEST_F(TunnelRoundTripTest, MixedBatchesThroughEveryHopCount) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (int numHops = 1; numHops <= 8; numHops++) {
    for (auto order : ALL_ORDERS) {
      SCOPED_TRACE(testing::Message() << numHops << " hops, order " << static_cast<int>(order));
      std::vector<TunnelMessageBlock> blocks;
      std::vector<Delivery> want;
      // Small ones packed together, with large ones between them.
      for (int i = 0; i < 30; i++) {
        size_t len = i % 7 == 3 ? 500 + rng() % 4000 : 16 + rng() % 120;
        auto type = static_cast<TunnelDeliveryType>(rng() % 3);
        blocks.push_back(MakeBlock(len, type));
        want.push_back(Expected(blocks.back()));
      }
      if (order == Order::eTwice) {
        auto once = want;
        want.insert(want.end(), once.begin(), once.end());
      }
      ExpectSameDeliveries(RoundTrip(blocks, numHops, order), want);
      transports->Clear();
    }
  }
}

TEST_F(TunnelRoundTripTest, InboundEndpointDeliversLocalMessages) {
  std::vector<TunnelMessageBlock> blocks;
  std::vector<Delivery> want;
  for (size_t len : {16u, 1000u, 1001u, 2500u, 40u}) {
    blocks.push_back(MakeBlock(len, eDeliveryTypeLocal));
    want.push_back(Expected(blocks.back()));
  }
  ExpectSameDeliveries(RoundTrip(blocks, 3, Order::eReversed, true), want);
}

TEST_F(TunnelRoundTripTest, MissingFragmentLosesOnlyItsMessageAndAgesOut) {
  struct Restore {
    ~Restore() { i2p::util::SetTimeOffset(offset); }
    int64_t offset = i2p::util::GetTimeOffset();
  } restore;
  for (bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "aged" : "fresh");
    std::vector<TunnelMessageBlock> blocks{MakeBlock(300, eDeliveryTypeLocal), MakeBlock(900, eDeliveryTypeLocal),
                                           MakeBlock(4000, eDeliveryTypeLocal), MakeBlock(200, eDeliveryTypeLocal)};
    GatewayTunnel gateway(0x6000, HashOf(60), 4);
    EndpointTunnel endpoint(0x6000, &gateway.Layers(), true);
    auto tds = SendThrough(gateway, blocks);
    // 300 | 900 | 4000's first fragment | follow-on 1 | 2 | 3 | 4 and 200:
    // the first follow-on fragment is held back.
    ASSERT_EQ(tds.size(), 7u);
    auto missing = tds[3];
    tds.erase(tds.begin() + 3);
    std::reverse(tds.begin(), tds.end());
    for (auto& td : tds) endpoint.HandleTunnelDataMsg(std::move(td));
    std::vector<Delivery> want{Expected(blocks[0]), Expected(blocks[1]), Expected(blocks[3])};
    ExpectSameDeliveries(Delivered(local, *transports), want);

    if (aged) {
      i2p::util::SetTimeOffset(restore.offset + 9);
      endpoint.Cleanup();
      i2p::util::SetTimeOffset(restore.offset);
    } else {
      endpoint.Cleanup();
    }
    endpoint.HandleTunnelDataMsg(std::move(missing));
    ExpectSameDeliveries(Delivered(local, *transports), aged ? std::vector<Delivery>{} : std::vector<Delivery>{Expected(blocks[2])});
  }
}
