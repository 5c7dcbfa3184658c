// The data phase of one session against a raw peer that builds and reads
// frames itself: frame lengths, block handling at the bounds of their sizes,
// the send queue's limits, and frames built inside message buffers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>

#include <boost/asio/post.hpp>

#include "NTCP2DataPeer.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

using namespace ntcp2data;

namespace {

constexpr uint8_t BLK_DATETIME = 0, BLK_OPTIONS = 1, BLK_ROUTERINFO = 2, BLK_I2NP = 3, BLK_TERMINATION = 4,
                  BLK_PADDING = 254;

// Garlic messages addressed to the router end up here.
struct Received {
  std::mutex mutex;
  std::vector<std::shared_ptr<i2p::I2NPMessage> > msgs;
};

class Capture {
 public:
  Capture() {
    i2p::I2NPRouterEntries e;
    auto r = received;
    e.ProcessGarlicMessage = [r](std::shared_ptr<i2p::I2NPMessage> m) {
      std::lock_guard<std::mutex> l(r->mutex);
      r->msgs.push_back(std::move(m));
    };
    i2p::SetI2NPRouterEntries(e);
  }
  ~Capture() { i2p::SetI2NPRouterEntries({}); }
  size_t Count() {
    std::lock_guard<std::mutex> l(received->mutex);
    return received->msgs.size();
  }
  bool WaitCount(size_t n) {
    for (int i = 0; i < 500; i++) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::shared_ptr<Received> received = std::make_shared<Received>();
};

Bytes ShortI2NP(uint8_t type, uint32_t msgID, uint32_t expSeconds, const Bytes& payload) {
  Bytes b(9 + payload.size());
  b[0] = type;
  htobe32buf(b.data() + 1, msgID);
  htobe32buf(b.data() + 5, expSeconds);
  std::memcpy(b.data() + 9, payload.data(), payload.size());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Termination(uint64_t frames, uint8_t reason, size_t size = 9) {
  Bytes d(size);
  if (size >= 8) htobe64buf(d.data(), frames);
  if (size >= 9) d[8] = reason;
  return MakeBlock(BLK_TERMINATION, d);
}

Bytes DateTime(int64_t seconds) {
  Bytes d(4);
  htobe32buf(d.data(), static_cast<uint32_t>(seconds));
  return MakeBlock(BLK_DATETIME, d);
}

std::shared_ptr<i2p::I2NPMessage> Garlic(size_t len, uint32_t msgID, uint8_t fill) {
  Bytes payload(len, fill);
  return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload.data(), len, msgID);
}

// Whether the session still answers: an I2NP message sent to it comes back
// through the router entry.
bool StillServes(DataPair& p, Capture& cap) {
  size_t before = cap.Count();
  if (!p.peer.SendFrame(MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, 77, 0, Bytes(5, 1))))) return false;
  return cap.WaitCount(before + 1);
}

// The session's receive buffer size, read on the session's own thread.
size_t BufferSize(DataPair& p) {
  auto size = std::make_shared<std::promise<size_t> >();
  auto got = size->get_future();
  boost::asio::post(p.host->GetService(), [&p, size] { size->set_value(p.session->GetNextReceivedBufferSize()); });
  return got.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? got.get() : 0;
}

}  // namespace

TEST(NTCP2DataPhase, ReceivedLengthBelowTagIsRefused) {
  for (uint16_t len : {15, 16}) {
    testutil::LogCapture logs;
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    if (len == 15) {
      ASSERT_TRUE(p.peer.SendLength(15));
      EXPECT_TRUE(logs.WaitFor("NTCP2: Received length 15 is too short"));
      EXPECT_TRUE(p.Ended());
    } else {
      ASSERT_TRUE(p.peer.SendFrame({}));  // a tag alone
      EXPECT_TRUE(StillServes(p, cap));
      EXPECT_EQ(p.session->GetReceiveSequenceNumber(), 2u);
    }
  }
}

TEST(NTCP2DataPhase, FailedTagSendsReasonFourAndEnds) {
  testutil::LogCapture logs;
  DataPair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.peer.SendFrame(MakeBlock(BLK_PADDING, {})));
  ASSERT_TRUE(p.peer.SendFrame(MakeBlock(BLK_PADDING, {}), true));
  EXPECT_TRUE(logs.WaitFor("NTCP2: Received AEAD verification failed"));
  // The session's first frame: nonce 0 and the first mask of its direction.
  auto frame = p.peer.ReadFrame();
  ASSERT_TRUE(frame);
  auto blocks = ParseBlocks(*frame);
  ASSERT_TRUE(blocks && !blocks->empty());
  EXPECT_EQ((*blocks)[0].type, BLK_TERMINATION);
  ASSERT_EQ((*blocks)[0].data.size(), 9u);
  EXPECT_EQ(bufbe64toh((*blocks)[0].data.data()), 2u);
  EXPECT_EQ((*blocks)[0].data[8], 4);
  EXPECT_EQ(blocks->back().type, BLK_PADDING);
  EXPECT_LE(frame->size(), 12u + 3 + 15);
  EXPECT_TRUE(p.Ended());
  EXPECT_TRUE(p.peer.ClosedWithin(3000));
}

TEST(NTCP2DataPhase, TerminationBlockNeedsNineBytes) {
  for (size_t size : {8, 9, 12}) {
    testutil::LogCapture logs;
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    // Blocks behind the termination are still walked.
    ASSERT_TRUE(p.peer.SendFrame(Concat({Termination(0, 0, size), MakeBlock(BLK_OPTIONS, {1, 2})})));
    EXPECT_TRUE(logs.WaitFor("NTCP2: Options block of 2 bytes ignored"));
    if (size == 8) {
      EXPECT_TRUE(logs.Contains("NTCP2: Unexpected termination block size 8"));
      EXPECT_TRUE(StillServes(p, cap));
    } else {
      EXPECT_TRUE(p.Ended()) << size;
      EXPECT_TRUE(p.peer.ClosedWithin(3000));
    }
  }
}

TEST(NTCP2DataPhase, DateTimeWithinSixtySeconds) {
  struct {
    int64_t offset;
    bool ends;
  } cases[] = {{60, false}, {-61, true}, {61 + 2, true}, {0, false}};
  for (const auto& c : cases) {
    testutil::LogCapture logs;
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    int64_t now = static_cast<int64_t>(i2p::util::GetSecondsSinceEpoch());
    ASSERT_TRUE(p.peer.SendFrame(DateTime(now + c.offset)));
    if (!c.ends) {
      EXPECT_TRUE(StillServes(p, cap)) << c.offset;
      continue;
    }
    EXPECT_TRUE(logs.WaitFor("exceeds clock skew")) << c.offset;
    auto frame = p.peer.ReadFrame();
    ASSERT_TRUE(frame);
    auto blocks = ParseBlocks(*frame);
    ASSERT_TRUE(blocks && !blocks->empty());
    EXPECT_EQ((*blocks)[0].type, BLK_TERMINATION);
    EXPECT_EQ((*blocks)[0].data[8], 7);
    EXPECT_TRUE(p.Ended());
  }
}

TEST(NTCP2DataPhase, RouterInfoBlockSizeLimit) {
  for (size_t size : {3073, 3074}) {
    testutil::LogCapture logs;
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.peer.SendFrame(MakeBlock(BLK_ROUTERINFO, Bytes(size, 0))));
    EXPECT_TRUE(StillServes(p, cap));
    std::lock_guard<std::mutex> l(p.host->mutex);
    if (size == 3073) {
      ASSERT_EQ(p.host->recordLengths.size(), 1u);
      EXPECT_EQ(p.host->recordLengths[0], 3072u);  // less the flag byte
    } else {
      EXPECT_TRUE(p.host->recordLengths.empty());
      EXPECT_TRUE(logs.Contains("NTCP2: RouterInfo block is too long 3074"));
    }
  }
}

TEST(NTCP2DataPhase, RouterInfoBlockReachesNetDbAndPeers) {
  i2p::data::SetCheckReserved(false);
  auto router = ntcp2session::MakeTestRouter(true, 0x10);
  auto record = ntcp2session::MakeRecord(router, {});
  DataPair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.peer.SendFrame(Concat({DateTime(i2p::util::GetSecondsSinceEpoch()),
                                        MakeBlock(BLK_ROUTERINFO, Concat({Bytes{0}, record}))})));
  EXPECT_TRUE(p.host->WaitFor([&] { return p.host->peerUpdates == 1; }));
  std::lock_guard<std::mutex> l(p.host->mutex);
  ASSERT_EQ(p.host->stored.size(), 1u);
  EXPECT_EQ(p.host->stored[0]->GetIdentHash(), router.hash);
  i2p::data::SetCheckReserved(true);
}

TEST(NTCP2DataPhase, ReceivedI2NPBlocksBecomeMessages) {
  testutil::LogCapture logs;
  Capture cap;
  DataPair p;
  ASSERT_TRUE(p.Start());
  Bytes payload(1000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7);
  uint32_t exp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 30);
  // A good block, a block too short for its short header, one running past
  // the frame: only the first becomes a message, the session goes on.
  ASSERT_TRUE(p.peer.SendFrame(Concat({MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, 0x01020304, exp, payload)),
                                        MakeBlock(BLK_I2NP, Bytes(5, 11))})));
  Bytes past = MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, 9, exp, payload));
  past.erase(past.end() - 10, past.end());
  ASSERT_TRUE(p.peer.SendFrame(Concat({MakeBlock(BLK_PADDING, Bytes(3, 0)), past})));
  EXPECT_TRUE(logs.WaitFor("NTCP2: I2NP block is too short 5"));
  EXPECT_TRUE(logs.WaitFor("NTCP2: Unexpected block length 1009"));
  ASSERT_TRUE(StillServes(p, cap));
  std::lock_guard<std::mutex> l(cap.received->mutex);
  ASSERT_EQ(cap.received->msgs.size(), 2u);
  auto& m = cap.received->msgs[0];
  EXPECT_EQ(m->GetTypeID(), i2p::eI2NPGarlic);
  EXPECT_EQ(m->GetMsgID(), 0x01020304u);
  EXPECT_EQ(m->GetExpiration(), uint64_t(exp) * 1000);
  EXPECT_EQ(m->GetSize(), payload.size());
  ASSERT_EQ(m->GetPayloadLength(), payload.size());
  EXPECT_EQ(std::memcmp(m->GetPayload(), payload.data(), payload.size()), 0);
}

// Frames built in the messages' buffers, as the raw peer reads them.
TEST(NTCP2DataPhase, SentMessagesAsBlocksWithPaddingLast) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;                // payload sizes queued at once
    std::vector<std::vector<size_t> > frames;  // I2NP block sizes per frame
    std::vector<uint16_t> lengths;             // exact frame lengths, when known
  };
  // 16373 + 9 + 3 = 16385 bytes fill the frame to just below the batch
  // limit; 49122 + 12 more make 65519, the largest payload.
  const Case cases[] = {
      {"small", {1, 100}, {{10, 109}}, {}},
      {"full buffer", {4096 - 18}, {{4087}}, {}},  // padding behind in a buffer of its own
      {"65519", {16373, 49122}, {{16382, 49131}}, {65535}},
      {"65520", {16373, 49123}, {{16382}, {49132}}, {}},
      {"batch limit", {16374, 5}, {{16383}, {14}}, {}},
      // Frames of one write: 17 blocks of 1012 bytes pass the batch limit.
      {"many small", std::vector<size_t>(40, 1000),
       {std::vector<size_t>(17, 1009), std::vector<size_t>(17, 1009), std::vector<size_t>(6, 1009)}, {}},
      // A full last buffer puts padding and tag into the tail buffer, which
      // ends the write; the next frame follows in a write of its own.
      {"tail buffer", {12300, 4096 - 18, 10}, {{12309, 4087}, {19}}, {}},
  };
  for (const auto& c : cases) {
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
    for (size_t i = 0; i < c.sizes.size(); i++) msgs.push_back(Garlic(c.sizes[i], 100 + i, uint8_t(i + 1)));
    p.session->SendI2NPMessages(msgs);
    EXPECT_TRUE(msgs.empty());
    for (size_t f = 0; f < c.frames.size(); f++) {
      uint16_t len = 0;
      auto frame = p.peer.ReadFrame(5000, &len);
      ASSERT_TRUE(frame) << c.name << " frame " << f;
      if (f < c.lengths.size()) {
        EXPECT_EQ(len, c.lengths[f]) << c.name;
      }
      auto blocks = ParseBlocks(*frame);
      ASSERT_TRUE(blocks) << c.name;
      std::vector<size_t> i2np;
      for (auto& b : *blocks) {
        if (b.type != BLK_I2NP) continue;
        i2np.push_back(b.data.size());
        EXPECT_EQ(b.data[0], i2p::eI2NPGarlic);
      }
      EXPECT_EQ(i2np, c.frames[f]) << c.name << " frame " << f;
      bool full = frame->size() == 65519;
      if (!full) {
        ASSERT_FALSE(blocks->empty());
        EXPECT_EQ(blocks->back().type, BLK_PADDING) << c.name;
        size_t m = std::max<size_t>(frame->size() - blocks->back().data.size() - 3, 256);
        EXPECT_LE(blocks->back().data.size(), m * 6 / 100) << c.name;
      }
    }
    EXPECT_TRUE(p.host->WaitFor([&] { return p.session->GetSendQueueSize() == 0; }));
  }
}

// A write of small messages ends below NTCP2_MAX_WRITE_SIZE: its last frame
// takes only what fits, and the next write goes on with full frames.
TEST(NTCP2DataPhase, WriteOfSmallMessagesStaysWithinItsLimit) {
  Capture cap;
  DataPair p;
  ASSERT_TRUE(p.Start());
  const size_t count = 80;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (size_t i = 0; i < count; i++) msgs.push_back(Garlic(1000, 1 + i, uint8_t(i)));
  p.session->SendI2NPMessages(msgs);
  std::vector<size_t> blocksPerFrame;
  size_t firstWrite = 0, received = 0;
  while (received < count) {
    uint16_t len = 0;
    auto frame = p.peer.ReadFrame(5000, &len);
    ASSERT_TRUE(frame) << "after " << received << " messages";
    auto blocks = ParseBlocks(*frame);
    ASSERT_TRUE(blocks);
    size_t n = 0;
    for (auto& b : *blocks) n += b.type == BLK_I2NP;
    blocksPerFrame.push_back(n);
    if (blocksPerFrame.size() <= 4) firstWrite += 2 + len;
    received += n;
  }
  std::string frames;
  for (size_t n : blocksPerFrame) frames += std::to_string(n) + " ";
  ASSERT_GE(blocksPerFrame.size(), 5u) << frames;
  for (size_t f = 0; f < 3; f++) EXPECT_EQ(blocksPerFrame[f], 17u) << frames;
  EXPECT_LT(blocksPerFrame[3], 17u) << frames;
  EXPECT_EQ(blocksPerFrame[4], 17u) << frames;
  EXPECT_LE(firstWrite, i2p::transport::NTCP2_MAX_WRITE_SIZE);
  EXPECT_EQ(received, count);
}

// With a few KiB of socket buffers the writes cannot go out at once: each
// goes as far as the socket takes it and goes on once the peer has read,
// and every message arrives whole and in order.
TEST(NTCP2DataPhase, WritesWaitForRoomInTheSocket) {
  Capture cap;
  DataPair p;
  ASSERT_TRUE(p.Start(4096));
  const size_t sizes[] = {16000, 1000, 60000, 5, 30000};
  const uint32_t count = 60;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (uint32_t i = 0; i < count; i++) msgs.push_back(Garlic(sizes[i % 5], 1 + i, uint8_t(i)));
  p.session->SendI2NPMessages(msgs);
  // Nothing is read until the session has had time to fill the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint32_t next = 1;
  while (next <= count) {
    auto frame = p.peer.ReadFrame();
    ASSERT_TRUE(frame) << "after message " << next - 1;
    auto blocks = ParseBlocks(*frame);
    ASSERT_TRUE(blocks);
    for (auto& b : *blocks) {
      if (b.type != BLK_I2NP) continue;
      ASSERT_GE(b.data.size(), 9u);
      ASSERT_EQ(bufbe32toh(b.data.data() + 1), next);
      size_t len = sizes[(next - 1) % 5];
      ASSERT_EQ(b.data.size(), 9 + len) << next;
      EXPECT_EQ(Bytes(b.data.begin() + 9, b.data.end()), Bytes(len, uint8_t(next - 1))) << next;
      next++;
    }
  }
  EXPECT_TRUE(p.host->WaitFor([&] { return p.session->GetSendQueueSize() == 0; }));
  EXPECT_TRUE(StillServes(p, cap));
}

// A session that ends while its write waits for room ends quietly: the wait
// is cut short by the close, not failed.
TEST(NTCP2DataPhase, EndingWhileAWriteWaits) {
  testutil::LogCapture logs(eLogWarning);
  DataPair p;
  ASSERT_TRUE(p.Start(4096));
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (uint32_t i = 0; i < 50; i++) msgs.push_back(Garlic(16000, 1 + i, 1));
  p.session->SendI2NPMessages(msgs);
  // The first write has taken its messages and cannot have finished: the
  // peer reads nothing.
  ASSERT_TRUE(p.host->WaitFor([&] {
    size_t n = p.session->GetSendQueueSize();
    return n > 0 && n < 50;
  }));
  p.session->Done();
  ASSERT_TRUE(p.Ended());
  logs.Flush();
  EXPECT_FALSE(logs.Contains("Couldn't send frame"));
  EXPECT_TRUE(p.peer.ClosedWithin(5000));
}

// Frames as the wire may cut them: several in one segment, a length split
// between two, a frame trickling in a few bytes at a time.
TEST(NTCP2DataPhase, FramesSplitAndJoinedOnTheWire) {
  Capture cap;
  DataPair p;
  ASSERT_TRUE(p.Start());
  uint32_t exp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 30);
  auto message = [&](uint32_t id, size_t len) {
    Bytes payload(len);
    for (size_t i = 0; i < len; i++) payload[i] = uint8_t(id + i * 13);
    return Concat({MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, id, exp, payload)), MakeBlock(BLK_PADDING, {})});
  };
  Bytes joined = Concat({p.peer.MakeFrame(message(1, 100)), p.peer.MakeFrame(message(2, 3000)),
                         p.peer.MakeFrame(message(3, 5))});
  Bytes big = p.peer.MakeFrame(message(4, 20000));
  Bytes last = p.peer.MakeFrame(message(5, 40));
  // The first byte of the big frame's length goes with the joined frames.
  joined.push_back(big[0]);
  ASSERT_TRUE(p.peer.SendBytes(joined));
  ASSERT_TRUE(cap.WaitCount(3));
  size_t at = 1;
  for (size_t step : {1, 2, 7, 1000, 9000}) {
    ASSERT_TRUE(p.peer.SendBytes(Bytes(big.begin() + at, big.begin() + at + step)));
    at += step;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(p.peer.SendBytes(Concat({Bytes(big.begin() + at, big.end()), last})));
  ASSERT_TRUE(cap.WaitCount(5));
  std::lock_guard<std::mutex> l(cap.received->mutex);
  const size_t lens[] = {100, 3000, 5, 20000, 40};
  for (uint32_t i = 0; i < 5; i++) {
    auto& m = cap.received->msgs[i];
    EXPECT_EQ(m->GetMsgID(), i + 1);
    ASSERT_EQ(m->GetPayloadLength(), lens[i]);
    bool same = true;
    for (size_t k = 0; k < lens[i]; k++) same = same && m->GetPayload()[k] == uint8_t(i + 1 + k * 13);
    EXPECT_TRUE(same) << i;
  }
  EXPECT_EQ(p.session->GetReceiveSequenceNumber(), 5u);
}

// A frame of one I2NP block becomes a message where it is decrypted; the
// frames around that shape, and one too long for a message buffer, take the
// general way. Every one gives the same message.
TEST(NTCP2DataPhase, FrameOfOneI2NPBlock) {
  struct {
    const char* name;
    size_t len;     // I2NP payload
    Bytes padding;  // blocks behind the I2NP block
  } cases[] = {
      {"alone", 500, {}},
      {"with padding", 500, MakeBlock(BLK_PADDING, Bytes(20, 0))},
      {"padding and more", 500, Concat({MakeBlock(BLK_PADDING, {}), MakeBlock(BLK_OPTIONS, {1})})},
      {"full frame", 62000, MakeBlock(BLK_PADDING, Bytes(65519 - 62000 - 9 - 6, 0))},
  };
  for (const auto& c : cases) {
    Capture cap;
    DataPair p;
    ASSERT_TRUE(p.Start());
    Bytes payload(c.len);
    for (size_t i = 0; i < c.len; i++) payload[i] = uint8_t(i * 7 + 1);
    uint32_t exp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 30);
    ASSERT_TRUE(p.peer.SendFrame(Concat({MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, 42, exp, payload)), c.padding})));
    ASSERT_TRUE(cap.WaitCount(1)) << c.name;
    std::lock_guard<std::mutex> l(cap.received->mutex);
    auto& m = cap.received->msgs[0];
    EXPECT_EQ(m->GetTypeID(), i2p::eI2NPGarlic) << c.name;
    EXPECT_EQ(m->GetMsgID(), 42u) << c.name;
    EXPECT_EQ(m->GetExpiration(), uint64_t(exp) * 1000) << c.name;
    EXPECT_EQ(m->GetSize(), c.len) << c.name;
    ASSERT_EQ(m->GetPayloadLength(), c.len) << c.name;
    EXPECT_EQ(std::memcmp(m->GetPayload(), payload.data(), c.len), 0) << c.name;
    EXPECT_LE(m->end, m->capacity) << c.name;
  }
}

TEST(NTCP2DataPhase, QueueDropsPastTwoHundredFiftyEndsPastFiveHundred) {
  testutil::LogCapture logs;
  ntcp2session::TestHost host(nullptr, 2);
  auto session = std::make_shared<DataSession>(host);  // never established: nothing leaves
  std::atomic<int> dropped{0};
  auto queue = [&](int n, bool droppable) {
    std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
    for (int i = 0; i < n; i++) {
      auto m = Garlic(10, 1000 + i, 0);
      if (droppable) m->dropCallback = [&] { dropped++; };
      msgs.push_back(m);
    }
    session->SendI2NPMessages(msgs);
  };
  auto queued = [&](size_t n) { return host.WaitFor([&] { return session->GetSendQueueSize() == n; }); };
  queue(250, true);
  ASSERT_TRUE(queued(250));
  queue(1, true);  // the 251st still joins
  ASSERT_TRUE(queued(251));
  EXPECT_EQ(dropped, 0);
  queue(2, true);  // past 250 droppable ones go
  queue(1, false);
  ASSERT_TRUE(queued(252));
  EXPECT_EQ(dropped, 2);
  queue(248, false);  // 500 is allowed
  ASSERT_TRUE(queued(500));
  EXPECT_FALSE(session->IsTerminated());
  queue(1, false);  // the 501st ends the session, dropping everything
  EXPECT_TRUE(host.WaitFor([&] { return host.removed == 1; }));
  EXPECT_TRUE(logs.WaitFor(" exceeds 500"));
  EXPECT_TRUE(queued(0));
  EXPECT_EQ(dropped, 2 + 251);  // the two shed earlier and every queued droppable one
  // A terminated session takes nothing more.
  std::list<std::shared_ptr<i2p::I2NPMessage> > more{Garlic(1, 1, 0)};
  session->SendI2NPMessages(more);
  EXPECT_TRUE(more.empty());
}

TEST(NTCP2DataPhase, MoveSendQueueKeepsUnexpired) {
  ntcp2session::TestHost host(nullptr, 2);
  auto from = std::make_shared<DataSession>(host);
  auto to = std::make_shared<DataSession>(host);
  int dropped = 0;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (int i = 0; i < 3; i++) {
    auto m = Garlic(10, 1 + i, 0);
    m->dropCallback = [&dropped] { dropped++; };
    if (i == 1) m->SetExpiration(i2p::util::GetMillisecondsSinceEpoch() - 120000);
    msgs.push_back(m);
  }
  from->SendI2NPMessages(msgs);
  ASSERT_TRUE(host.WaitFor([&] { return from->GetSendQueueSize() == 3; }));
  boost::asio::post(host.GetService(), [&] { from->MoveSendQueue(to); });
  EXPECT_TRUE(host.WaitFor([&] { return to->GetSendQueueSize() == 2; }));
  EXPECT_EQ(from->GetSendQueueSize(), 0u);
  EXPECT_EQ(dropped, 1);
}

TEST(NTCP2DataPhase, ReceiveBufferFreedAfterThreeIdleSeconds) {
  Capture cap;
  DataPair p;
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(StillServes(p, cap));
  EXPECT_GT(p.session->GetNextReceivedBufferSize(), 0u);
  auto run = [&](uint64_t now) {
    std::atomic<bool> done{false};
    boost::asio::post(p.host->GetService(), [&] {
      p.session->DeleteNextReceiveBuffer(now);
      done = true;
    });
    p.host->WaitFor([&] { return done.load(); });
  };
  uint64_t last = p.session->GetLastActivityTimestamp();
  run(last + 3);
  EXPECT_GT(p.session->GetNextReceivedBufferSize(), 0u);
  run(last + 4);
  EXPECT_EQ(p.session->GetNextReceivedBufferSize(), 0u);
  // The next frame gets a new buffer.
  EXPECT_TRUE(StillServes(p, cap));
  // Not while part of a frame waits in it: half a frame, however long idle,
  // keeps the buffer, and the rest completes the frame.
  Bytes frame = p.peer.MakeFrame(MakeBlock(BLK_I2NP, ShortI2NP(i2p::eI2NPGarlic, 78, 0, Bytes(2000, 3))));
  size_t before = cap.Count();
  run(p.session->GetLastActivityTimestamp() + 4);
  ASSERT_EQ(p.session->GetNextReceivedBufferSize(), 0u);
  ASSERT_TRUE(p.peer.SendBytes(Bytes(frame.begin(), frame.begin() + 1000)));
  bool read = false;
  for (int i = 0; i < 500 && !read; i++) {
    read = BufferSize(p) > 0;
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(read);
  run(p.session->GetLastActivityTimestamp() + 100);
  EXPECT_GT(p.session->GetNextReceivedBufferSize(), 0u);
  ASSERT_TRUE(p.peer.SendBytes(Bytes(frame.begin() + 1000, frame.end())));
  EXPECT_TRUE(cap.WaitCount(before + 1));
}
