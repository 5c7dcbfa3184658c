// Streaming packets as bytes, the send-buffer queue and the Data message
// that carries one packet.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cstring>
#include <set>
#include <vector>

#include "DestinationTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "common/LogCapture.h"
#include "destination/Streaming.h"

using namespace desttest;
using i2p::stream::Packet;

namespace {

// Header fields, n NACKs, flags, k option bytes, payload.
Packet* Fill(Packet& p, uint32_t seqn, int numNacks, uint16_t flags, size_t optionSize, size_t payloadSize) {
  // Option bytes are never written later, so they stay zero from here.
  memset(p.buf, 0, sizeof(p.buf));
  htobe32buf(p.buf, 0x01020304);
  htobe32buf(p.buf + 4, 0x05060708);
  htobe32buf(p.buf + 8, seqn);
  // Sequence number 0 acknowledges 0, as subtracting one would wrap to 0xffffffff.
  htobe32buf(p.buf + 12, seqn ? seqn - 1 : 0);
  p.buf[16] = static_cast<uint8_t>(numNacks);
  for (int i = 0; i < numNacks; i++) htobe32buf(p.buf + 17 + 4 * i, 1000 + i);
  // Fields after the NACKs move by 4 bytes for each one. With the delay byte, flags and option
  // size the header takes 22 + 4n bytes, so 3 NACKs put the options at byte 34.
  size_t pos = 17 + 4 * numNacks;
  p.buf[pos++] = 9;  // resend delay
  htobe16buf(p.buf + pos, flags);
  htobe16buf(p.buf + pos + 2, static_cast<uint16_t>(optionSize));
  pos += 4 + optionSize;
  for (size_t i = 0; i < payloadSize; i++) p.buf[pos + i] = static_cast<uint8_t>('a' + i % 26);
  p.len = pos + payloadSize;
  return &p;
}

// 255 is the largest count the single NACK count byte can hold, so this is the longest header
// before options.
TEST(StreamingPacket, AccessorsReadTheWireLayoutWith255Nacks) {
  Packet p;
  Fill(p, 7, 255, i2p::stream::PACKET_FLAG_SYNCHRONIZE | i2p::stream::PACKET_FLAG_NO_ACK, 0, 3);
  EXPECT_EQ(p.GetPayloadOffset(), 22u + 1020u);
  EXPECT_EQ(p.len, 22u + 1020u + 3u);
  EXPECT_TRUE(p.IsWellFormed());
  EXPECT_EQ(p.GetSendStreamID(), 0x01020304u);
  EXPECT_EQ(p.GetReceiveStreamID(), 0x05060708u);
  EXPECT_EQ(p.GetSeqn(), 7u);
  EXPECT_EQ(p.GetAckThrough(), 6u);
  EXPECT_EQ(p.GetNACKCount(), 255);
  EXPECT_EQ(p.GetNACK(0), 1000u);
  EXPECT_EQ(p.GetNACK(254), 1254u);
  EXPECT_TRUE(p.IsSYN());
  EXPECT_TRUE(p.IsNoAck());
  EXPECT_FALSE(p.IsEcho());
  EXPECT_EQ(p.GetOptionSize(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.GetPayload()), 3), "abc");
}

TEST(StreamingPacket, LengthIsZeroOnceTheOffsetHasPassedIt) {
  Packet p;
  Fill(p, 1, 0, 0, 0, 10);
  // The offset moves forward as payload is consumed. A plain unsigned len - offset would wrap to a
  // huge size once the offset is past the end, so both the equal and the greater case must give 0.
  p.offset = p.len;
  EXPECT_EQ(p.GetLength(), 0u);
  p.offset = p.len + 5;
  EXPECT_EQ(p.GetLength(), 0u);
  p.offset = p.len - 4;
  EXPECT_EQ(p.GetLength(), 4u);
}

// A packet whose NACKs or options claim more than its length is not read.
TEST(StreamingPacket, WellFormedOnlyWhenHeaderNacksAndOptionsFit) {
  // The cut shortens len without touching the header, so the packet goes on claiming its full
  // size. With 3 NACKs, 10 option bytes and 5 of payload, the header and options need 22 + 12 + 10
  // = 44 of 49 bytes: cutting 5 leaves exactly 44 and passes, cutting 6 leaves 43 and fails.
  struct Case {
    int nacks;
    size_t options, payload;
    long cut;  // bytes taken off the end
    bool ok;
  } cases[] = {
      {0, 0, 0, 0, true},   {0, 0, 0, 1, false},  {2, 0, 0, 0, true},     {2, 0, 0, 1, false},
      {0, 40, 0, 0, true},  {0, 40, 0, 1, false}, {255, 0, 0, 0, true},   {255, 2, 0, 1, false},
      {0, 0, 100, 100, true}, {3, 10, 5, 5, true}, {3, 10, 5, 6, false},
  };
  for (const auto& c : cases) {
    Packet p;
    Fill(p, 1, c.nacks, 0, c.options, c.payload);
    p.len -= c.cut;
    EXPECT_EQ(p.IsWellFormed(), c.ok) << c.nacks << " NACKs, " << c.options << " option bytes, cut " << c.cut;
  }
  Packet shortOne;
  // One byte below the smallest header. The zeroed bytes claim no NACKs or options, so the length
  // alone decides the result.
  shortOne.len = 21;
  memset(shortOne.buf, 0, 22);
  EXPECT_FALSE(shortOne.IsWellFormed());
}

// A signed comparison would read 0x80000000 as negative and put it before 3.
TEST(StreamingPacket, SavedPacketsOrderByUnsignedSequenceNumbers) {
  Packet a, b, c;
  Fill(a, 0x80000000u, 0, 0, 0, 0);
  Fill(b, 0x7fffffffu, 0, 0, 0, 0);
  Fill(c, 3, 0, 0, 0, 0);
  std::set<Packet*, i2p::stream::PacketCmp> saved{&a, &b, &c};
  std::vector<uint32_t> order;
  for (auto* p : saved) order.push_back(p->GetSeqn());
  EXPECT_EQ(order, (std::vector<uint32_t>{3, 0x7fffffffu, 0x80000000u}));
}

// The call count lets a test tell a handler that never ran from one that ran twice.
struct Completion {
  boost::system::error_code ecode;
  size_t bytes = 0;
  int calls = 0;
};

std::shared_ptr<i2p::stream::SendBuffer> Buffer(const std::string& s, Completion& c) {
  // Callers pass temporary strings that are gone before Get runs, so the tests rely on SendBuffer
  // keeping its own copy. The handler refers to the Completion, which is therefore declared before
  // the queue and outlives it.
  return std::make_shared<i2p::stream::SendBuffer>(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                                   [&c](const boost::system::error_code& ecode, size_t bytes) {
                                                     c.ecode = ecode;
                                                     c.bytes = bytes;
                                                     c.calls++;
                                                   });
}

TEST(SendBufferQueue, DrainsAtExactlyItsSizeWithEveryHandlerSucceeding) {
  Completion c1, c2;
  i2p::stream::SendBufferQueue q;
  q.Add(Buffer("hello ", c1));
  q.Add(Buffer("world", c2));
  // A null buffer adds nothing: the size stays 6 + 5 = 11.
  q.Add(nullptr);
  EXPECT_EQ(q.GetSize(), 11u);
  uint8_t out[11];
  EXPECT_EQ(q.Get(out, sizeof(out)), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), "hello world");
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.GetSize(), 0u);
  for (auto* c : {&c1, &c2}) {
    EXPECT_EQ(c->calls, 1);
    EXPECT_FALSE(c->ecode);
  }
  EXPECT_EQ(c1.bytes, 6u);
  EXPECT_EQ(c2.bytes, 5u);
  EXPECT_EQ(q.Get(out, sizeof(out)), 0u);
}

TEST(SendBufferQueue, PartlyTakenBufferStaysFirstAndCleanUpAbortsWithBytesTaken) {
  Completion c1, c2;
  i2p::stream::SendBufferQueue q;
  q.Add(Buffer("abcdef", c1));
  q.Add(Buffer("ghij", c2));
  uint8_t out[16];
  // Taking 4 of the first buffer's 6 bytes completes nothing, and 2 + 4 = 6 bytes remain queued.
  EXPECT_EQ(q.Get(out, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
  EXPECT_EQ(c1.calls, 0);
  EXPECT_EQ(q.GetSize(), 6u);
  EXPECT_EQ(q.Get(out, 3), 3u);  // the rest of the first, one byte of the second
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "efg");
  EXPECT_EQ(c1.calls, 1);
  EXPECT_FALSE(c1.ecode);
  EXPECT_EQ(c2.calls, 0);
  // The second buffer had given up one byte of its four, so its abort reports 1. The first has
  // already completed and must not be called again.
  q.CleanUp();
  EXPECT_EQ(c2.calls, 1);
  EXPECT_EQ(c2.ecode, boost::asio::error::operation_aborted);
  EXPECT_EQ(c2.bytes, 1u);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.GetSize(), 0u);
}

// A sender that learns of its completion asks at once how much still waits
// (a relay that held its reading back at a full buffer): it must see the
// size without the bytes just taken, or it waits for a completion that
// never comes.
TEST(SendBufferQueue, HandlersSeeTheSizeWithoutTheBytesTaken) {
  i2p::stream::SendBufferQueue q;
  std::vector<size_t> seen;
  // The handlers call back into the queue while Get or CleanUp is still running, so the queue's
  // size has to be correct before a handler is called.
  auto asking = [&](const std::string& s) {
    return std::make_shared<i2p::stream::SendBuffer>(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                                     [&](const boost::system::error_code&, size_t) {
                                                       seen.push_back(q.GetSize());
                                                     });
  };
  uint8_t out[16];
  // taken whole while more waits, and taken whole as the last
  q.Add(asking("abcdef"));
  q.Add(asking("ghij"));
  // Of 10 queued bytes 7 are taken, which finishes the first buffer, and its handler sees 3. The
  // next Get finishes the second, whose handler sees 0.
  EXPECT_EQ(q.Get(out, 7), 7u);
  EXPECT_EQ(q.Get(out, sizeof(out)), 3u);
  // cancelled
  q.Add(asking("klm"));
  q.CleanUp();
  EXPECT_EQ(seen, (std::vector<size_t>{3, 0, 0}));
}

TEST(SendBuffer, PiecesBeyondTheTotalAreCut) {
  std::string a = "0123", b = "4567", c = "89";
  // The pieces hold 10 bytes against a total of 6: the first fits whole, the second gives 2 bytes
  // and the third none.
  i2p::stream::SendBuffer buf({{reinterpret_cast<const uint8_t*>(a.data()), 4},
                               {reinterpret_cast<const uint8_t*>(b.data()), 4},
                               {reinterpret_cast<const uint8_t*>(c.data()), 2}},
                              6, nullptr);
  EXPECT_EQ(buf.len, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.GetRemaningBuffer()), buf.GetRemainingSize()), "012345");
}

class StreamingDataMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDestinationTests();
    auto params = Params({});
    m_Dest = std::make_shared<TestDestination>(m_Io, DestinationKeys(4), false, &params);
    m_Streaming = std::make_shared<i2p::stream::StreamingDestination>(m_Dest, 1234);
  }
  // Draining after both stops runs the handlers still queued while the objects exist. The service
  // is declared first among the members, so it is destroyed last.
  void TearDown() override {
    m_Streaming->Stop();
    m_Dest->Stop();
    Drain(m_Io);
  }
  boost::asio::io_context m_Io;
  std::shared_ptr<TestDestination> m_Dest;
  std::shared_ptr<i2p::stream::StreamingDestination> m_Streaming;
};

// 1812 bytes fit the pooled 4096-byte buffers; more take a general message.
TEST_F(StreamingDataMessageTest, PooledBuffersUpTo1812BytesGeneralOnesAbove) {
  for (size_t len : {size_t(1812), size_t(1813), size_t(3000)}) {
    Bytes payload(len, 0x5a);
    auto msg = m_Streaming->CreateDataMessage(payload.data(), payload.size(), 80, true, false);
    ASSERT_TRUE(msg);
    if (len <= 1812)
      EXPECT_EQ(msg->capacity, i2p::I2NP_MAX_SHORT_MESSAGE_SIZE) << len;
    else
      EXPECT_GT(msg->capacity, i2p::I2NP_MAX_SHORT_MESSAGE_SIZE) << len;
    EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPData);
    const uint8_t* data = msg->GetPayload();
    // The payload is a 4-byte big-endian length followed by one gzip member. The ports take the
    // place of the gzip header's time field, bytes 4 to 7, and the protocol number that of its
    // system byte, 9.
    uint32_t memberLen = bufbe32toh(data);
    ASSERT_EQ(memberLen + 4, msg->GetPayloadLength());
    const uint8_t* member = data + 4;
    EXPECT_EQ(bufbe16toh(member + 4), 1234);  // source port
    EXPECT_EQ(bufbe16toh(member + 6), 80);    // destination port
    EXPECT_EQ(member[9], 6);                  // streaming
    // The spare 10 bytes let output longer than the input show up as a wrong length.
    Bytes out(len + 10);
    i2p::data::GzipInflator inflator;
    ASSERT_EQ(inflator.Inflate(member, memberLen, out.data(), out.size()), len);
    out.resize(len);
    EXPECT_EQ(out, payload);
  }
}

// A Data message still queued somewhere (a transport, a tunnel) when its
// destination and the service the destination ran on are gone: letting go
// of it then touches neither.
TEST_F(StreamingDataMessageTest, AMessageOutlivesItsDestinationAndItsService) {
  // A service on the heap, apart from the fixture's, can be destroyed while the message is still
  // held.
  auto io = std::make_unique<boost::asio::io_context>();
  auto params = Params({});
  auto dest = std::make_shared<TestDestination>(*io, DestinationKeys(4), false, &params);
  auto streaming = std::make_shared<i2p::stream::StreamingDestination>(dest, 1234);
  Bytes payload(100, 'x');
  auto msg = streaming->CreateDataMessage(payload.data(), payload.size(), 80, true, false);
  ASSERT_TRUE(msg);
  std::weak_ptr<i2p::stream::StreamingDestination> weak = streaming;
  streaming->Stop();
  dest->Stop();
  // Queued handlers may still hold references to the destination, so they run before the pointers
  // are dropped.
  Drain(*io);
  streaming.reset();
  dest.reset();
  // Expiry while the message is alive shows that the message does not keep the streaming
  // destination alive.
  EXPECT_TRUE(weak.expired());
  io.reset();
  EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPData);
  // The buffer is released here, after the service is gone, which is the step under test.
  msg.reset();
}

TEST_F(StreamingDataMessageTest, OnlyAskedForPacketsAreDeflated) {
  Bytes payload(1000, 'x');
  auto stored = m_Streaming->CreateDataMessage(payload.data(), payload.size(), 0, false, false);
  auto deflated = m_Streaming->CreateDataMessage(payload.data(), payload.size(), 0, false, true);
  ASSERT_TRUE(stored && deflated);
  // Without deflating, the member is the payload plus a fixed overhead, whereas 1000 equal bytes
  // deflate to under 100.
  EXPECT_EQ(bufbe32toh(stored->GetPayload()), 1000u + i2p::data::GZIP_STORED_OVERHEAD);
  EXPECT_LT(bufbe32toh(deflated->GetPayload()), 100u);
}

// What the mend guards: a packet claiming NACKs or options beyond its
// length is dropped before anything reads them.
TEST_F(StreamingDataMessageTest, PacketsShorterThanTheirHeaderAreDropped) {
  testutil::LogCapture log;
  Packet p;
  // 200 NACKs make a header of 22 + 800 = 822 bytes and put the flags at byte 818, far beyond the
  // 40 bytes that are sent.
  Fill(p, 0, 200, i2p::stream::PACKET_FLAG_SYNCHRONIZE, 0, 0);
  p.len = 40;
  auto msg = m_Streaming->CreateDataMessage(p.buf, p.len, 0, false, false);
  ASSERT_TRUE(msg);
  // The handler takes the gzip member alone, so the 4-byte length before it is skipped.
  m_Streaming->HandleDataMessagePayload(msg->GetPayload() + 4, msg->GetPayloadLength() - 4, nullptr);
  EXPECT_TRUE(log.Contains("Streaming: Packet of 40 bytes is shorter than its header and options, dropped"));
  EXPECT_EQ(m_Streaming->GetNumStreams(), 0u);
}

}  // namespace
