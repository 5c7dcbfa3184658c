// The endpoint on TunnelData written independently of our gateway:
// refusals, reassembly in and out of order, delivery by type and ageing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TunnelTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"

using i2p::tunnel::TunnelEndpoint;
using namespace tunneltest;

namespace {

// Feeds hand-built TunnelData payloads straight to HandleDecryptedTunnelDataMsg and checks what
// comes out. TunnelDataWriter lays out the items, Feed hands the finished message to an inbound or
// transit endpoint, and results are read from local, from transports or from the captured log.
// Refusals mostly leave no trace but a log line, so tests wait for its text and clear the log
// before expecting the same text again. Fragmented messages are cut into parts whose index is the
// fragment number, then fed in different orders.
const uint8_t MSG_ID[4] = {0x12, 0x34, 0x56, 0x78};
// For a second message whose fragments are mixed with those of MSG_ID. The two must differ, or the
// endpoint would join the pieces of both.
const uint8_t OTHER_ID[4] = {0x0A, 0x0B, 0x0C, 0x0D};

// Does not clamp: from + len must lie within b.
Bytes Slice(const Bytes& b, size_t from, size_t len) { return Bytes(b.begin() + from, b.begin() + from + len); }

class TunnelEndpointTest : public ::testing::Test {
 protected:
  // The writer is left unchanged, so a test can feed the same one again or to another endpoint.
  void Feed(TunnelEndpoint& endpoint, const TunnelDataWriter& writer) {
    endpoint.HandleDecryptedTunnelDataMsg(writer.Finish());
  }

  // The whole message cut into a first fragment and follow-ons of the given
  // sizes (the rest goes into the last one).
  static std::vector<Bytes> Cut(const Bytes& whole, std::vector<size_t> sizes) {
    // n sizes give n + 1 parts, and the sizes may not add up to more than the message. For
    // example, 2500 bytes cut with {900, 996} give 900, 996 and 604.
    std::vector<Bytes> parts;
    size_t pos = 0;
    for (size_t s : sizes) {
      parts.push_back(Slice(whole, pos, s));
      pos += s;
    }
    parts.push_back(Bytes(whole.begin() + pos, whole.end()));
    return parts;
  }

  // Each follow-on travels in a TunnelData message of its own. The last flag comes from the
  // position: with three parts, number 2 is last. Number 0 belongs to First.
  static TunnelDataWriter FollowOn(const std::vector<Bytes>& parts, int number,
                                   const uint8_t* id = MSG_ID) {
    TunnelDataWriter w;
    w.FollowOn(number, number == static_cast<int>(parts.size()) - 1, id, parts[number]);
    return w;
  }

  // Passing a message ID is what marks the item as a fragment; tests that write a whole message
  // leave it out.
  static TunnelDataWriter First(const std::vector<Bytes>& parts, const uint8_t* id = MSG_ID) {
    TunnelDataWriter w;
    w.First(0, parts[0], id);
    return w;
  }

  // Takes the messages out of local, so each call returns what arrived since the one before. Tests
  // that check twice depend on this.
  std::vector<Bytes> Delivered() {
    std::vector<Bytes> all;
    for (const auto& m : local.Take()) all.push_back(Whole(*m));
    return all;
  }

  // Members are destroyed in reverse order, so the endpoints below go before the log, transports
  // and local deliveries they report to.
  testutil::LogCapture log;
  ScopedTransports transports;
  LocalDeliveries local;
  TunnelEndpoint inbound{true};
  TunnelEndpoint transit{false};
};

}  // namespace

TEST_F(TunnelEndpointTest, WithoutZeroByteDroppedSilently) {
  auto msg = EmptyEndpointTunnelData();
  // With no zero byte after offset 24, the endpoint can't find where the padding ends. The zeros
  // written next cover offsets 4 to 23, the IV and checksum, and must not be taken for that mark.
  std::memset(msg->GetPayload(), 0x5A, i2p::TUNNEL_DATA_MSG_SIZE);
  // Before the padding a zero byte does not count.
  std::memset(msg->GetPayload() + 4, 0, 20);
  log.Clear();
  inbound.HandleDecryptedTunnelDataMsg(msg);
  // The check is that a line is absent, so there is nothing to wait for. The flush brings in
  // pending lines before they are read.
  log.Flush();
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("TunnelMessage"), std::string::npos) << line;
  EXPECT_EQ(local.Count(), 0u);
  // The bytes are counted even though the message is dropped.
  EXPECT_EQ(inbound.GetNumReceivedBytes(), 1028u);
}

TEST_F(TunnelEndpointTest, AnyFlippedBitFailsTheChecksum) {
  auto whole = Whole(*MakeMessage(300));
  TunnelDataWriter w;
  w.First(0, whole);
  // The content ends at the last payload byte, so its start follows from its size.
  size_t contentStart = 1028 - w.ContentSize();
  // IV, checksum, the zero byte's neighbour in the content, the last byte.
  for (size_t offset : {4u, 19u, 20u, 23u, static_cast<unsigned>(contentStart), 1027u}) {
    for (int bit : {0, 7}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " bit " << bit);
      // Finished anew in each round, so that exactly one bit is wrong.
      auto msg = w.Finish();
      msg->GetPayload()[offset] ^= 1 << bit;
      inbound.HandleDecryptedTunnelDataMsg(msg);
      EXPECT_TRUE(log.WaitFor("error - TunnelMessage: Checksum verification failed"));
      // Otherwise the next round's wait would be met by this round's line.
      log.Clear();
    }
  }
  EXPECT_EQ(local.Count(), 0u);
  // The same content passes unaltered, which ties the failures above to the flipped bits.
  Feed(inbound, w);
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
  // The padding is not covered: changed, though never to zero, it passes.
  auto msg = w.Finish();
  uint8_t& padding = msg->GetPayload()[24];
  // 0xFF plus one would wrap to 0 and end the padding too early, so it becomes 0x01 instead. Other
  // nonzero values go up by one and stay nonzero.
  padding = padding == 0xFF ? 0x01 : padding + 1;
  inbound.HandleDecryptedTunnelDataMsg(msg);
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
}

TEST_F(TunnelEndpointTest, FragmentedWithoutMessageIDIsDropped) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  auto whole = Whole(*MakeMessage(200));
  TunnelDataWriter w;
  // The item has the fragment mark and an ID field, but an ID of zero counts as none.
  w.First(0, whole, zero);
  Feed(inbound, w);
  EXPECT_TRUE(log.WaitFor("error - TunnelMessage: Message is fragmented, but msgID is not presented"));
  EXPECT_EQ(local.Count(), 0u);
}

TEST_F(TunnelEndpointTest, InboundEndpointDeliversOnlyLocally) {
  auto a = MakeMessage(100), b = MakeMessage(100), c = MakeMessage(100);
  TunnelDataWriter w;
  // The local message comes last, so its delivery also shows that a refused item does not stop the
  // ones behind it.
  w.First(1, Whole(*a), nullptr, 77, HashOf(5)).First(2, Whole(*b), nullptr, 0, HashOf(6)).First(0, Whole(*c));
  Feed(inbound, w);
  EXPECT_TRUE(log.WaitFor("error - TunnelMessage: Delivery type 'tunnel' arrived from an inbound tunnel, dropped"));
  EXPECT_TRUE(log.WaitFor("error - TunnelMessage: Delivery type 'router' arrived from an inbound tunnel, dropped"));
  // Sends out whatever might have been batched, so that the zero counts below mean something.
  inbound.FlushI2NPMsgs();
  EXPECT_EQ(transports->NumBatches(), 0u);
  EXPECT_TRUE(transports->Singles().empty());
  EXPECT_EQ(Delivered(), std::vector<Bytes>{Whole(*c)});
}

TEST_F(TunnelEndpointTest, ExpiredMessagesDroppedOnlyAtTransitEndpoint) {
  auto stale = MakeMessage(120);
  // Two minutes in the past. It must be set before Whole copies the bytes, since the endpoint
  // reads the expiration from them.
  stale->SetExpiration(i2p::util::GetMillisecondsSinceEpoch() - 120000);
  TunnelDataWriter w;
  w.First(0, Whole(*stale));
  Feed(transit, w);
  EXPECT_TRUE(log.WaitFor("info - TunnelMessage: Message expired"));
  EXPECT_EQ(local.Count(), 0u);
  Feed(inbound, w);
  EXPECT_EQ(Delivered(), std::vector<Bytes>{Whole(*stale)});
}

TEST_F(TunnelEndpointTest, TransitEndpointBatchesTunnelDeliveriesPerRouter) {
  std::vector<MessagePtr> msgs;
  for (int i = 0; i < 5; i++) msgs.push_back(MakeMessage(100));
  TunnelDataWriter w;
  w.First(1, Whole(*msgs[0]), nullptr, 1001, HashOf(5))
      .First(1, Whole(*msgs[1]), nullptr, 1002, HashOf(5))
      .First(2, Whole(*msgs[2]), nullptr, 0, HashOf(8))  // at once, not batched
      .First(1, Whole(*msgs[3]), nullptr, 1003, HashOf(5))
      .First(1, Whole(*msgs[4]), nullptr, 1004, HashOf(6));  // another router: the batch goes
  Feed(transit, w);
  ASSERT_EQ(transports->Singles().size(), 1u);
  EXPECT_EQ(transports->Singles()[0].to, HashOf(8));
  EXPECT_EQ(Whole(*transports->Singles()[0].msgs.front()), Whole(*msgs[2]));
  auto batches = transports->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].to, HashOf(5));
  ASSERT_EQ(batches[0].msgs.size(), 3u);
  uint32_t tunnelIDs[] = {1001, 1002, 1003};
  size_t i = 0;
  for (const auto& gw : batches[0].msgs) {
    // A TunnelGateway message for the target tunnel around the whole message.
    EXPECT_EQ(gw->GetTypeID(), i2p::eI2NPTunnelGateway);
    const uint8_t* p = gw->GetPayload();
    EXPECT_EQ(bufbe32toh(p), tunnelIDs[i]);
    // The batch holds messages 0, 1 and 3, because number 2 was the router delivery sent on its
    // own. It went out without breaking the batch around it.
    auto expected = Whole(*msgs[i == 2 ? 3 : i]);
    EXPECT_EQ(bufbe16toh(p + 4), expected.size());
    EXPECT_EQ(Bytes(p + 6, p + 6 + expected.size()), expected);
    i++;
  }
  ASSERT_NE(transit.GetCurrentHash(), nullptr);
  // The delivery to HashOf(6) ended the batch for HashOf(5) and opened a new one, which waits
  // until the flush.
  EXPECT_EQ(*transit.GetCurrentHash(), HashOf(6));
  transit.FlushI2NPMsgs();
  batches = transports->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].to, HashOf(6));
  EXPECT_EQ(batches[1].msgs.size(), 1u);
  EXPECT_EQ(inbound.GetCurrentHash(), nullptr);
}

TEST_F(TunnelEndpointTest, FollowOnFragmentsBeforeTheFirstAreKept) {
  auto whole = Whole(*MakeMessage(2500));
  auto parts = Cut(whole, {900, 996});
  Feed(inbound, FollowOn(parts, 2));
  Feed(inbound, FollowOn(parts, 1));
  EXPECT_EQ(local.Count(), 0u);
  Feed(inbound, First(parts));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
  // 305419896 is MSG_ID read as a big-endian number, 0x12345678.
  EXPECT_TRUE(log.WaitFor("TunnelMessage: All fragments of message 305419896 found"));
}

TEST_F(TunnelEndpointTest, HigherFragmentThanExpectedWaitsForTheMissingOne) {
  auto whole = Whole(*MakeMessage(2500));
  auto parts = Cut(whole, {900, 996});
  Feed(inbound, First(parts));
  Feed(inbound, FollowOn(parts, 2));  // 1 expected: both wait
  EXPECT_TRUE(log.WaitFor("warn - TunnelMessage: Unexpected fragment 2 instead 1 of message 305419896, saved"));
  EXPECT_EQ(local.Count(), 0u);
  // Fills the gap: fragment 1 is appended, and the stored fragment 2 can then follow it to
  // complete the message.
  Feed(inbound, FollowOn(parts, 1));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
}

TEST_F(TunnelEndpointTest, FollowOnOfAnotherMessageSetsTheCurrentOneAside) {
  // The TunnelData messages of two fragmented messages, mixed: every one of
  // them is still rebuilt.
  auto a = Whole(*MakeMessage(1500)), b = Whole(*MakeMessage(1500));
  auto partsA = Cut(a, {900}), partsB = Cut(b, {900});
  Feed(inbound, First(partsA));
  Feed(inbound, FollowOn(partsB, 1, OTHER_ID));  // b's first fragment is not here: kept
  Feed(inbound, FollowOn(partsA, 1));            // a waited aside
  EXPECT_EQ(Delivered(), std::vector<Bytes>{a});
  Feed(inbound, First(partsB, OTHER_ID));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{b});
}

TEST_F(TunnelEndpointTest, IncompleteMessageIsStillCompletedInAnyOrder) {
  auto a = Whole(*MakeMessage(2000)), b = Whole(*MakeMessage(1200));
  auto partsA = Cut(a, {500, 996}), partsB = Cut(b, {800});
  // a's first fragment, then b's in another message: a waits aside.
  Feed(inbound, First(partsA));
  TunnelDataWriter w;
  w.First(0, partsB[0], OTHER_ID);
  Feed(inbound, w);
  Feed(inbound, FollowOn(partsB, 1, OTHER_ID));
  // Fragment 1 of a is still missing, so this one has to be stored as well.
  Feed(inbound, FollowOn(partsA, 2));
  Feed(inbound, FollowOn(partsA, 1));
  // The vectors are compared in order: b was complete before the last piece of a arrived.
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{b, a}));
}

TEST_F(TunnelEndpointTest, FirstCopyOfADuplicateFragmentIsKept) {
  auto whole = Whole(*MakeMessage(1500));
  auto parts = Cut(whole, {900});
  Feed(inbound, FollowOn(parts, 1));
  auto altered = parts;
  // Flipping all bits of one byte makes the copies differ, so the delivered bytes show which of
  // them was used.
  altered[1][0] ^= 0xFF;
  Feed(inbound, FollowOn(altered, 1));
  EXPECT_TRUE(log.WaitFor("info - TunnelMessage: Duplicate out-of-sequence fragment 1 of message 305419896"));
  Feed(inbound, First(parts));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
}

TEST_F(TunnelEndpointTest, StaleFragmentsGoAtTheFirstCleanupAfterEightSeconds) {
  // The time offset is shared by the whole process. The destructor puts it back however the test
  // ends, so later tests see the right clock.
  struct Restore {
    ~Restore() { i2p::util::SetTimeOffset(offset); }
    int64_t offset = i2p::util::GetTimeOffset();
  } restore;
  // Runs the cleanup nine seconds ahead, just past the limit, then sets the clock back so that the
  // next fragments are fed at normal time.
  auto age = [&](TunnelEndpoint& endpoint) {
    i2p::util::SetTimeOffset(restore.offset + 9);
    endpoint.Cleanup();
    i2p::util::SetTimeOffset(restore.offset);
  };
  auto whole = Whole(*MakeMessage(1500));
  auto parts = Cut(whole, {900});

  // Young enough: kept through a cleanup.
  Feed(inbound, FollowOn(parts, 1));
  inbound.Cleanup();
  Feed(inbound, First(parts));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});

  // A stored fragment ages out.
  TunnelEndpoint e1(true);
  Feed(e1, FollowOn(parts, 1));
  age(e1);
  // Had the stored fragment survived, this would complete the message. Now it is a first fragment
  // waiting for the rest.
  Feed(e1, First(parts));
  EXPECT_EQ(local.Count(), 0u);

  // So does a message set aside by the first fragment of another.
  TunnelEndpoint e2(true);
  auto small = Whole(*MakeMessage(40));
  TunnelDataWriter w;
  // The second item is a complete message in the same payload. Its arrival moves the unfinished
  // one aside, where the cleanup has to find it.
  w.First(0, parts[0], MSG_ID).First(0, small);
  Feed(e2, w);
  age(e2);
  Feed(e2, FollowOn(parts, 1));
  EXPECT_EQ(Delivered(), std::vector<Bytes>{small});
}

TEST_F(TunnelEndpointTest, ItemsRunningPastThePayloadDropTheRest) {
  auto whole = Whole(*MakeMessage(100));
  // tail is appended raw behind a complete message. The first-fragment case claims 0x03E8 = 1000
  // bytes with 3 present, the follow-on case 0x0040 = 64 bytes with 1 present.
  struct Case {
    const char* what;
    Bytes tail;
  } cases[] = {
      // A router delivery's hash cut off by the payload's end.
      {"hash", Bytes{0x40, 1, 2, 3}},
      // A first fragment whose size points past the end.
      {"first fragment", Bytes{0x00, 0x03, 0xE8, 1, 2, 3}},
      // A follow-on fragment whose size points past the end.
      {"follow-on fragment", Bytes{0x83, 0x12, 0x34, 0x56, 0x78, 0x00, 0x40, 9}},
      // Its message ID cut off.
      {"follow-on message ID", Bytes{0x83, 0x12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelDataWriter w;
    w.First(0, whole).Raw(c.tail);
    // The endpoint is the same for all cases, so a broken tail must not disturb the payload fed
    // after it.
    Feed(inbound, w);
    EXPECT_TRUE(log.WaitFor("error - TunnelMessage: Fragment is too long "));
    log.Clear();
    EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});  // the items before still count
  }
}

TEST_F(TunnelEndpointTest, MessageShorterThanItsHeaderIsDropped) {
  TunnelDataWriter w;
  // Two short messages in one payload: the second log line shows that reading goes on after the
  // first is dropped.
  w.First(0, Bytes(10, 0x0B)).First(0, Bytes{});
  Feed(transit, w);
  EXPECT_TRUE(log.WaitFor("TunnelMessage: Message of 10 bytes is shorter than its header, dropped"));
  EXPECT_TRUE(log.WaitFor("TunnelMessage: Message of 0 bytes is shorter than its header, dropped"));
  EXPECT_EQ(local.Count(), 0u);
}

TEST_F(TunnelEndpointTest, ReassemblyStopsShortOfTheLargestSize) {
  // Once grown, a message starts 2 bytes into its buffer: 62705 bytes are the
  // most that stay below the 62708 of the largest buffer.
  for (size_t len : {62705u, 62706u}) {
    SCOPED_TRACE(len);
    TunnelEndpoint endpoint(true);
    auto whole = Whole(*MakeMessage(len));
    // The empty first part and 62 parts of 996 make 61752 bytes. The rest goes into fragment 63:
    // 953 bytes for 62705, 954 for 62706.
    std::vector<size_t> sizes(63, 996);
    sizes[0] = 0;  // an empty first fragment: 63 follow-ons
    auto parts = Cut(whole, sizes);
    ASSERT_EQ(parts.size(), 64u);
    Feed(endpoint, First(parts));
    for (int i = 1; i <= 63; i++) Feed(endpoint, FollowOn(parts, i));
    // 2 + 62705 = 62707 stays below 62708. One byte more reaches the limit, which shows only when
    // fragment 63 is added.
    if (len == 62705) {
      EXPECT_EQ(Delivered(), std::vector<Bytes>{whole});
    } else {
      EXPECT_TRUE(log.WaitFor("TunnelMessage: Fragment 63 of message 305419896 exceeds max I2NP message size, message dropped"));
      EXPECT_EQ(local.Count(), 0u);
    }
  }
}

TEST_F(TunnelEndpointTest, GrowthToTheLargestSizeDropsTheMessage) {
  // A first fragment and 63 full follow-ons would reach 63744 bytes.
  auto big = RandomBytes(996 * 64);
  std::vector<Bytes> parts;
  for (int i = 0; i < 64; i++) parts.push_back(Slice(big, i * 996, 996));
  for (bool outOfSequence : {false, true}) {
    SCOPED_TRACE(outOfSequence ? "out of sequence" : "in sequence");
    TunnelEndpoint endpoint(true);
    // The limit has to hold on both ways of joining: stored follow-ons are appended when the first
    // fragment arrives, the others one by one as they come in.
    if (outOfSequence)
      for (int i = 63; i >= 1; i--) Feed(endpoint, FollowOn(parts, i));
    Feed(endpoint, First(parts));
    if (!outOfSequence)
      for (int i = 1; i <= 63; i++) Feed(endpoint, FollowOn(parts, i));
    // The fragment number is left out of the expected text, so the check holds wherever the limit
    // is met.
    EXPECT_TRUE(log.WaitFor("exceeds max I2NP message size, message dropped"));
    log.Clear();
    EXPECT_EQ(local.Count(), 0u);
  }
}
