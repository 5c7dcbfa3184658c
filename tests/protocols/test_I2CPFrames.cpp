// The frame reader and writer of I2CP: header fields, the length rules of
// both directions, and a whole stream read the way a session reads it; and
// the fixed layouts of the replies the server writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/i2cp/I2CPFrames.h"
#include "protocols/i2cp/I2CPMessages.h"

namespace {

using namespace i2p::client;
using Bytes = std::vector<uint8_t>;

// The header is written over the first five bytes, so `fill` shows only in the payload: Frame(1,
// 300, 'a') is 305 bytes long, 300 of them 'a'.
Bytes Frame(uint8_t type, size_t len, uint8_t fill = 'x') {
  Bytes f(I2CP_HEADER_SIZE + len, fill);
  WriteI2CPFrameHeader(f.data(), type, len);
  return f;
}

// Keeps type and length for each frame but a first byte only for those with a payload, so
// `firstBytes` can be shorter than `frames`.
struct Seen {
  std::vector<std::pair<uint8_t, size_t> > frames;
  std::string firstBytes;
};

TEST(I2CPFrames, HeaderIsBigEndianLengthThenType) {
  // Four different length bytes, so any swap in their order changes the value read.
  const uint8_t header[] = {0x00, 0x01, 0x02, 0x03, 0x26};
  auto h = ReadI2CPFrameHeader(header);
  EXPECT_EQ(h.length, 0x010203u);
  EXPECT_EQ(h.type, 0x26);
  uint8_t out[5];
  WriteI2CPFrameHeader(out, 0x26, 0x010203);
  EXPECT_EQ(Bytes(out, out + 5), Bytes(header, header + 5));
}

TEST(I2CPFrames, ReceivedPayloadsFitTheReceiveAreaAndSentFramesAre65535BytesAtMost) {
  struct Case {
    uint32_t length;
    bool fits;
  };
  // 65535 and 65536 sit on either side of the limit; 0xFFFFFFFF would slip through a check that
  // first added the header size in 32 bits, since the sum wraps to 4.
  for (auto c : {Case{0, true}, Case{65535, true}, Case{65536, false}, Case{0xFFFFFFFF, false}}) {
    uint8_t header[5];
    WriteI2CPFrameHeader(header, 1, c.length);
    EXPECT_EQ(ReadI2CPFrameHeader(header).Fits(), c.fits) << c.length;
  }
  // The result counts the header: 65530 + 5 is just allowed, while 65531 + 5 = 65536 gives 0, the
  // sign of a refusal. A payload to send may thus be five bytes shorter than one received.
  EXPECT_EQ(I2CPFrameLength(0), 5u);
  EXPECT_EQ(I2CPFrameLength(65530), 65535u);
  EXPECT_EQ(I2CPFrameLength(65531), 0u);
}

// The stream cut into every chunk size from 1 byte up gives the same frames.
TEST(I2CPFrames, AStreamInAnyChunksGivesTheSameFrames) {
  // The protocol byte comes once, ahead of the first frame, and shifts every header by one, so
  // even chunks of five bytes cut through headers.
  Bytes stream = {I2CP_PROTOCOL_BYTE};
  for (auto f : {Frame(32, 0), Frame(1, 300, 'a'), Frame(255, 0), Frame(5, 65535, 'z'), Frame(0, 7)})
    stream.insert(stream.end(), f.begin(), f.end());
  for (size_t chunk : {size_t(1), size_t(3), size_t(5), size_t(4096), stream.size()}) {
    Seen seen;
    I2CPStreamReader reader([&](uint8_t type, const uint8_t* p, size_t len) {
      seen.frames.push_back({type, len});
      // An empty payload has no byte to read. Types 1, 5 and 0 carry one, hence "azx" below.
      if (len) seen.firstBytes += char(p[0]);
    });
    size_t taken = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) taken += reader.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
    EXPECT_EQ(taken, stream.size()) << chunk;
    const std::vector<std::pair<uint8_t, size_t> > expected = {{32, 0}, {1, 300}, {255, 0}, {5, 65535}, {0, 7}};
    EXPECT_EQ(seen.frames, expected) << chunk;
    EXPECT_EQ(seen.firstBytes, "azx") << chunk;
    // Back at Header, the reader holds no half-read frame.
    EXPECT_EQ(reader.GetState(), I2CPStreamReader::State::Header);
  }
}

TEST(I2CPFrames, TheStreamEndsAtAWrongFirstByteOrAnOversizedPayload) {
  // Shared by both blocks, so the total at the end also shows that the first block handed on
  // nothing.
  int frames = 0;
  auto count = [&](uint8_t, const uint8_t*, size_t) { frames++; };
  {
    I2CPStreamReader reader(count);
    Bytes stream = {0x2B};
    auto f = Frame(32, 0);
    stream.insert(stream.end(), f.begin(), f.end());
    // The wrong byte itself counts as taken; the valid frame behind it does not.
    EXPECT_EQ(reader.Feed(stream.data(), stream.size()), 1u);
    EXPECT_EQ(reader.GetState(), I2CPStreamReader::State::BadProtocolByte);
    EXPECT_EQ(reader.Feed(stream.data(), stream.size()), 0u);
  }
  {
    I2CPStreamReader reader(count);
    Bytes stream = {I2CP_PROTOCOL_BYTE};
    for (auto f : {Frame(32, 0), Frame(1, 0)}) stream.insert(stream.end(), f.begin(), f.end());
    Bytes tooLong(5);
    WriteI2CPFrameHeader(tooLong.data(), 1, 65536);
    stream.insert(stream.end(), tooLong.begin(), tooLong.end());
    auto after = Frame(32, 0);
    stream.insert(stream.end(), after.begin(), after.end());
    // The protocol byte, two empty frames and the refused header make 16 of the 21 bytes; the last
    // frame stays untaken.
    EXPECT_EQ(reader.Feed(stream.data(), stream.size()), 1u + 5 + 5 + 5);
    EXPECT_TRUE(reader.HasEnded());
    EXPECT_EQ(reader.GetRefusedLength(), 65536u);
  }
  // only the two frames before the oversized header were handed on
  EXPECT_EQ(frames, 2);
}

TEST(I2CPFrames, AStopFromAHandlerLeavesTheFramesBehindIt) {
  Bytes stream{0x2A};
  for (uint8_t type : {1, 2, 3}) {
    auto f = Frame(type, 10);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> seen;
  // The handler needs the reader it is passed to, so it goes through a pointer that must be set
  // before the first Feed.
  I2CPStreamReader* self = nullptr;
  I2CPStreamReader reader([&](uint8_t type, const uint8_t*, size_t) {
    seen.push_back(type);
    if (type == 2) self->Stop();
  });
  self = &reader;
  // the bytes up to the end of the stopping frame are taken
  EXPECT_EQ(reader.Feed(stream.data(), stream.size()), 1 + 2 * (I2CP_HEADER_SIZE + 10));
  // Frame 3 was already in the same buffer, yet a stop made inside the handler holds it back: 31
  // of 46 bytes are taken.
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(reader.GetState(), I2CPStreamReader::State::Stopped);
  EXPECT_EQ(reader.Feed(stream.data(), stream.size()), 0u);
}

TEST(I2CPReplies, FixedLayoutsAndTheVersionCutToSixCharacters) {
  // Eight bytes of date, one of text length, then the text: 8 + 1 + 6 = 15. A shorter version is
  // not padded, so "0.9" gives 12.
  auto date = MakeSetDate(0x0102030405060708ull, "0.9.70.1");
  EXPECT_EQ(date.size(), I2CP_SET_DATE_SIZE);
  EXPECT_EQ(Bytes(date.begin(), date.begin() + 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 6}));
  EXPECT_EQ(std::string(date.begin() + 9, date.end()), "0.9.70");
  EXPECT_EQ(MakeSetDate(1, "0.9").size(), 12u);

  // The four bytes between the status (21) and the last argument stay zero.
  auto status = MakeMessageStatus(0x0a0b, 0x01020304, eI2CPMessageStatusNoLeaseSet, 0x05060708);
  EXPECT_EQ(Bytes(status.begin(), status.end()), (Bytes{0x0a, 0x0b, 1, 2, 3, 4, 21, 0, 0, 0, 0, 5, 6, 7, 8}));
  auto session = MakeSessionStatus(0x0a0b, eI2CPSessionStatusRefused);
  EXPECT_EQ(Bytes(session.begin(), session.end()), (Bytes{0x0a, 0x0b, 4}));

  auto limits = MakeBandwidthLimits(0x11, 0x22);
  // Each limit is a 32-bit big-endian number, so small values land in bytes 3 and 7.
  Bytes want(I2CP_BANDWIDTH_LIMITS_SIZE, 0);
  want[3] = 0x11;
  want[7] = 0x22;
  EXPECT_EQ(Bytes(limits.begin(), limits.end()), want);

  // With an identity the result byte is 0 and the identity follows; with null it is 1 and the
  // reply ends there, at seven bytes.
  const uint8_t identity[] = {9, 8, 7};
  EXPECT_EQ(MakeHostReply(0x0a0b, 0x01020304, identity, 3), (Bytes{0x0a, 0x0b, 1, 2, 3, 4, 0, 9, 8, 7}));
  EXPECT_EQ(MakeHostReply(0x0a0b, 0x01020304, nullptr, 0), (Bytes{0x0a, 0x0b, 1, 2, 3, 4, 1}));
  auto header = MakeMessagePayloadHeader(0x0a0b, 0x01020304, 0x0506);
  EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x0a, 0x0b, 1, 2, 3, 4, 0, 0, 5, 6}));
}

}  // namespace
