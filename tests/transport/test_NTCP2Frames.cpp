// The pieces of the data phase that the session builds: the frame-length
// mask against the SipHash-2-4 reference vector, nonces, and padding blocks
// at the bounds of their size rule.

#include <gtest/gtest.h>

#include <cstring>

#include "support/NTCP2SessionTestHelpers.h"
#include "base/ByteOrder.h"

using namespace ntcp2session;
using i2p::transport::NTCP2LengthMask;

// SipHash-2-4, key 00..0f, message 00..07 (the reference implementation's
// vector for an 8-byte message).
TEST(NTCP2LengthMask, SipHashReferenceVector) {
  uint8_t key[16], iv[8];
  for (int i = 0; i < 16; i++) key[i] = uint8_t(i);
  for (int i = 0; i < 8; i++) iv[i] = uint8_t(i);
  NTCP2LengthMask mask;
  ASSERT_TRUE(mask.SetKey(key));
  ASSERT_TRUE(mask.Next(iv));
  const uint8_t want[8] = {0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93};
  EXPECT_EQ(std::memcmp(iv, want, 8), 0);
  // Each frame hashes the previous IV again, from the key alone.
  uint8_t again[8];
  std::memcpy(again, want, 8);
  ASSERT_TRUE(mask.Next(iv));
  NTCP2LengthMask other;
  ASSERT_TRUE(other.SetKey(key));
  ASSERT_TRUE(other.Next(again));
  EXPECT_EQ(std::memcmp(iv, again, 8), 0);
}

TEST(NTCP2Frames, NonceIsFourZerosAndLittleEndianCounter) {
  uint8_t nonce[12];
  std::memset(nonce, 0xFF, sizeof(nonce));
  i2p::transport::NTCP2Session::CreateNonce(0x0102030405060708ULL, nonce);
  const uint8_t want[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(nonce, want, 12), 0);
}

TEST(NTCP2Frames, PaddingBlockBounds) {
  TestHost host(nullptr, 2);
  auto session = std::make_shared<i2p::transport::NTCP2Session>(host);
  struct {
    size_t msgLen, room, maxSize;  // largest padding size allowed
    bool block;                    // whether a block is written at all
  } cases[] = {
      {12, 19, 15, true},      // termination frame: 6 % of 256
      {100, 1000, 15, true},   // short messages count as 256
      {1000, 1000, 60, true},  // 6 % of the message
      {1000, 20, 17, true},    // the room left, less the block header
      {1000, 3, 0, true},      // a block of size 0
      {1000, 2, 0, false},     // no room for a block
      {65519 - 3, 1000, 0, false},  // nothing fits behind a full frame
  };
  for (const auto& c : cases) {
    size_t largest = 0;
    for (int run = 0; run < 64; run++) {
      uint8_t buf[1100];
      std::memset(buf, 0xEE, sizeof(buf));
      size_t n = session->CreatePaddingBlock(c.msgLen, buf, c.room);
      if (!c.block) {
        EXPECT_EQ(n, 0u) << c.msgLen << "/" << c.room;
        continue;
      }
      ASSERT_GE(n, 3u);
      EXPECT_EQ(buf[0], 254);
      size_t size = bufbe16toh(buf + 1);
      EXPECT_EQ(n, size + 3);
      EXPECT_LE(size, c.maxSize) << c.msgLen << "/" << c.room;
      for (size_t i = 0; i < size; i++) EXPECT_EQ(buf[3 + i], 0);
      largest = std::max(largest, size);
    }
    // 64 draws reach the upper part of the range
    if (c.maxSize >= 15) {
      EXPECT_GT(largest, c.maxSize / 2) << c.msgLen << "/" << c.room;
    }
  }
  host.Stop();
}
