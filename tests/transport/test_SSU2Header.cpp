// SSU2 header fields, header protection, the AEAD nonce and the signed-data
// accumulator.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Hex.h"
#include "support/RecordBytes.h"
#include "transport/ssu2/SSU2Header.h"

namespace {

using i2p::transport::SSU2Header;
using testutil::FromHex;
using testutil::ToHex;
using Bytes = std::vector<uint8_t>;

// Thirty-two consecutive byte values from first, wrapping past 255, so keys with different starts
// differ in each byte: Key(100) runs from 100 to 131.
Bytes Key(uint8_t first) {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

TEST(SSU2Header, MaskIsTheChaCha20KeyStreamFromBlockOne) {
  // RFC 8439, 2.4.2: key 00..1f, nonce 00000000 0000004a 00000000, counter
  // 1; the first ciphertext bytes XOR "Ladies a" are the key stream.
  const Bytes key = Key(0);
  const Bytes nonce = FromHex("000000000000004a00000000");
  const uint64_t mask = i2p::transport::CreateHeaderMask(key.data(), nonce.data());
  // The mask is compared by its bytes in memory, which keeps the check independent of the host's
  // byte order. For the first byte, ciphertext 6e XOR 'L' (4c) is 22.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(&mask), 8), "224f51f3401bd9e1");
}

TEST(SSU2Header, NonceOfANumber) {
  uint8_t nonce[12];
  i2p::transport::CreateNonce(1, nonce);
  EXPECT_EQ(ToHex(nonce, 12), "000000000100000000000000");
  // Four zero bytes come first, then the number as eight little-endian bytes: 258 is 0x0102, so 02
  // stands before 01.
  i2p::transport::CreateNonce(258, nonce);
  EXPECT_EQ(ToHex(nonce, 12), "000000000201000000000000");
  // a packet number travels big-endian and gives the same nonce
  SSU2Header h;
  h.SetPacketNum(258);
  EXPECT_EQ(ToHex(h.buf + 8, 4), "00000102");
  uint8_t fromHeader[12];
  i2p::transport::CreateNonce(h.GetPacketNum(), fromHeader);
  EXPECT_EQ(ToHex(fromHeader, 12), ToHex(nonce, 12));
}

TEST(SSU2Header, ConnectionIdIsLittleEndianOnTheWire) {
  SSU2Header h;
  h.SetConnID(0x0102030405060708ULL);
  EXPECT_EQ(ToHex(h.buf, 8), "0807060504030201");
  EXPECT_EQ(h.GetConnID(), 0x0102030405060708ULL);
}

TEST(SSU2Header, MaskedWithTwoKeysAndUnmaskedGivesTheHeaderBack) {
  const Bytes k1 = Key(1), k2 = Key(100);
  Bytes datagram(80);
  for (size_t i = 0; i < datagram.size(); i++) datagram[i] = static_cast<uint8_t>(i * 7);
  SSU2Header clear;
  clear.SetConnID(0x1122334455667788ULL);
  clear.SetPacketNum(42);
  clear.SetType(i2p::transport::eSSU2Data);
  SSU2Header h = clear;
  // The masks come from the datagram's last 24 bytes, here 56 to 79, so MaskHeader needs its end.
  // Copying the header into bytes 0 to 15 leaves them as they were, and the second call, an XOR
  // with the same key stream, takes the protection off again.
  const uint8_t* end = datagram.data() + datagram.size();
  i2p::transport::MaskHeader(h, k1.data(), k2.data(), end);
  EXPECT_NE(ToHex(h.buf, 16), ToHex(clear.buf, 16));
  // a receiver learns the connection ID with the first key alone
  std::memcpy(datagram.data(), h.buf, 16);
  EXPECT_EQ(i2p::transport::ReadDestConnID(datagram.data(), datagram.size(), k1.data()), clear.GetConnID());
  i2p::transport::MaskHeader(h, k1.data(), k2.data(), end);
  EXPECT_EQ(ToHex(h.buf, 16), ToHex(clear.buf, 16));
}

TEST(SSU2Header, EveryOneOfTheLast24BytesChangesTheUnmaskedHeader) {
  const Bytes k1 = Key(7), k2 = Key(9);
  Bytes datagram(64, 0x42);
  SSU2Header masked;
  masked.SetConnID(77);
  i2p::transport::MaskHeader(masked, k1.data(), k2.data(), datagram.data() + datagram.size());
  // The tail is two 12-byte nonces, one for each 8-byte word of the header, here bytes 40 to 63.
  // If a byte entered neither mask, changing it would still unmask to the original header.
  for (size_t i = datagram.size() - 24; i < datagram.size(); i++) {
    Bytes changed = datagram;
    changed[i] ^= 0x01;
    SSU2Header h = masked;
    i2p::transport::MaskHeader(h, k1.data(), k2.data(), changed.data() + changed.size());
    SSU2Header original;
    original.SetConnID(77);
    EXPECT_NE(ToHex(h.buf, 16), ToHex(original.buf, 16)) << "byte " << i;
  }
}

TEST(SSU2Header, SignedDataHoldsAtMost128Bytes) {
  i2p::transport::SignedData s;
  const Bytes a(100, 1), b(50, 2);
  EXPECT_EQ(s.Insert(a.data(), a.size()), 100u);
  // Only 28 of these 50 bytes fit after the first 100. Insert takes what fits and returns that
  // count, so a caller has to compare it with the length to notice a cut.
  EXPECT_EQ(s.Insert(b.data(), b.size()), 28u);
  EXPECT_EQ(s.GetSize(), 128u);
  EXPECT_EQ(s.GetData()[127], 2);
  EXPECT_EQ(s.Insert(b.data(), 1), 0u);
  s.Reset();
  EXPECT_EQ(s.GetSize(), 0u);
}

TEST(SSU2Header, SignedDataVerifiesOnlyItsOwnBytes) {
  const auto& keys = ritest::TestKeys();
  const Bytes text = {'P', 'e', 'e', 'r', 'T', 'e', 's', 't'};
  i2p::transport::SignedData s;
  s.Insert(text.data(), text.size());
  Bytes sig(keys.GetSignatureLen());
  s.Sign(keys, sig.data());
  EXPECT_TRUE(s.Verify(keys.GetPublic(), sig.data()));
  sig[0] ^= 1;
  EXPECT_FALSE(s.Verify(keys.GetPublic(), sig.data()));
  // The signature is made good again, so that the next failure can come only from the ninth byte
  // inserted.
  sig[0] ^= 1;
  s.Insert(text.data(), 1);
  EXPECT_FALSE(s.Verify(keys.GetPublic(), sig.data()));
  EXPECT_FALSE(s.Verify(nullptr, sig.data()));
}

}  // namespace
