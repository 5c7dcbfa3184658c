/*
 * Pins down the I2NP message object: size classes, header layout, expiry, conversion between the
 * 16 byte header and the 9 byte one of NTCP2, copying, and creation from payloads or raw bytes.
 * The sums rest on one layout: a new message starts at offset 2 with end at 18, the payload goes
 * behind the header, and the header is filled afterwards because it describes that payload. The
 * tunnel message tests depend on process-wide entries set by SetI2NPTunnelsEntries, so the test
 * that sets them also clears them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "I2NPTestDoubles.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

using namespace i2p;
using i2nptest::Bytes;
using i2nptest::Pattern;

namespace {

// A message with the given header fields around a payload, headed by hand.
std::shared_ptr<I2NPMessage> Headed(uint8_t type, uint32_t id, uint64_t expiration,
                                    const Bytes& payload) {
  auto m = NewI2NPMessage(payload.size());
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(m->GetPayload(), payload.data(), payload.size());
  // end has to cover the payload before the header is filled, as size and checksum are taken from
  // it. The expiration is set last because filling the header writes one of its own.
  m->end += payload.size();
  m->FillI2NPMessageHeader(static_cast<I2NPMessageType>(type), id);
  m->SetExpiration(expiration);
  return m;
}

}  // namespace

TEST(I2NPMessage, SizeClassesAtTheirBoundaries) {
  // A class holds its capacity less 18 bytes of offset and header: 4096 - 18 = 4078, 16384 - 18 =
  // 16366, 62708 - 18 = 62690. The cases sit at these limits and one byte past the first two.
  struct Case {
    size_t len, capacity;
  } cases[] = {{0, 4096},       {4078, 4096},   {4079, 16384},
               {16366, 16384}, {16367, 62708}, {62690, 62708}};
  for (const auto& c : cases) {
    auto m = NewI2NPMessage(c.len);
    EXPECT_EQ(m->capacity, c.capacity) << c.len;
    EXPECT_EQ(m->offset, 2u);
    EXPECT_EQ(m->end, 18u);
    // The chosen class really holds the payload behind its header.
    EXPECT_LE(m->end + c.len, m->capacity) << c.len;
  }
  EXPECT_EQ(NewI2NPShortMessage()->capacity, 4096u);
  EXPECT_EQ(NewI2NPMediumMessage()->capacity, 16384u);
  EXPECT_EQ(NewI2NPMessage()->capacity, 62708u);
}

// Short messages are reused: one let go comes back as a fresh message, with
// none of its former fields, callback or tunnel, and its storage its own.
TEST(I2NPMessage, ReusedShortMessageStartsFresh) {
  auto m = NewI2NPShortMessage();
  const I2NPMessage* first = m.get();
  bool dropped = false;
  m->offset = 40;
  m->end = 900;
  m->enqueueTime = 77;
  m->dropCallback = [&dropped] { dropped = true; };
  m->fromTunnel = std::make_shared<i2nptest::FakeTunnel>(i2p::data::IdentHash(), 7);
  // The message holds the only strong reference, so the weak one shows when the tunnel is
  // released: at the reset, not when the message is next handed out.
  std::weak_ptr<i2p::I2NPTunnelView> tunnel = m->fromTunnel;
  m.reset();
  EXPECT_TRUE(tunnel.expired());  // let go with the message
  EXPECT_FALSE(dropped);          // freeing a message is no drop
  auto again = NewI2NPShortMessage();
  // The message just let go must be the next one handed out; otherwise the checks below would look
  // at one that never had its fields changed.
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->offset, 2u);
  EXPECT_EQ(again->end, 18u);
  EXPECT_EQ(again->capacity, 4096u);
  EXPECT_EQ(again->enqueueTime, 0u);
  EXPECT_FALSE(again->dropCallback);
  EXPECT_FALSE(again->fromTunnel);
  const auto* object = reinterpret_cast<const uint8_t*>(again.get());
  // storage must point into the message's own block; a pointer carried over from elsewhere would
  // let two messages share bytes.
  EXPECT_TRUE(again->storage > object && again->storage < object + sizeof(I2NPMessageBuffer<4096>));
  auto other = NewI2NPShortMessage();
  EXPECT_NE(other.get(), first);
  // each has its own bytes
  std::memset(again->GetBuffer(), 0xaa, 4096);
  std::memset(other->GetBuffer(), 0x55, 4096);
  EXPECT_EQ(again->GetBuffer()[4095], 0xaa);
}

TEST(I2NPMessage, HeaderFieldsAreBigEndianAtTheirOffsets) {
  Bytes abc = {'a', 'b', 'c'};
  auto before = util::GetMillisecondsSinceEpoch();
  auto m = Headed(eI2NPData, 0x01020304, 0, abc);
  // Headed set the expiration to 0, so the header is filled again to get the computed one, 8000 ms
  // after a moment between the two clock readings.
  m->FillI2NPMessageHeader(eI2NPData, 0x01020304);
  auto after = util::GetMillisecondsSinceEpoch();
  const uint8_t* h = m->GetHeader();
  EXPECT_EQ(h[0], 20);
  EXPECT_EQ(Bytes(h + 1, h + 5), (Bytes{1, 2, 3, 4}));
  // Assembled by hand from bytes 5 to 12, so the byte order is checked without relying on
  // GetExpiration.
  uint64_t exp = 0;
  for (int i = 0; i < 8; i++) exp = (exp << 8) | h[5 + i];
  EXPECT_GE(exp, before + 8000);
  EXPECT_LE(exp, after + 8000);
  EXPECT_EQ(h[13], 0);
  EXPECT_EQ(h[14], 3);
  // SHA-256("abc") = ba7816bf... (FIPS 180-2 example)
  EXPECT_EQ(h[15], 0xBA);
  EXPECT_EQ(m->GetMsgID(), 0x01020304u);
  EXPECT_EQ(m->GetSize(), 3u);
  EXPECT_EQ(m->GetLength(), 19u);

  // Without the checksum flag the byte is left alone.
  m->SetChks(0x5A);
  m->FillI2NPMessageHeader(eI2NPData, 7, false);
  EXPECT_EQ(m->GetHeader()[15], 0x5A);
}

TEST(I2NPMessage, RandomIDAndRenewal) {
  auto m = Headed(eI2NPData, 0, 0, Pattern(40, 1));
  m->FillI2NPMessageHeader(eI2NPData);
  uint32_t first = m->GetMsgID();
  auto a = Headed(eI2NPData, 0, 0, Pattern(40, 1));
  a->FillI2NPMessageHeader(eI2NPData);
  EXPECT_NE(first, a->GetMsgID());  // 2^-32 chance of a false failure
  uint8_t chks = m->GetHeader()[15];
  // An expiration of 1 is long past, so the comparison below holds only if renewal writes a new
  // one. The payload is untouched, hence the same size and checksum.
  m->SetExpiration(1);
  m->RenewI2NPMessageHeader();
  EXPECT_NE(m->GetMsgID(), first);
  EXPECT_GT(m->GetExpiration(), util::GetMillisecondsSinceEpoch());
  EXPECT_EQ(m->GetSize(), 40u);
  EXPECT_EQ(m->GetHeader()[15], chks);
}

// A message counts as valid from 180000 ms before its expiration to 60000 ms after it, both ends
// included.
TEST(I2NPMessage, ExpiryWindow) {
  const uint64_t exp = 1700000000000ull;
  auto m = Headed(eI2NPData, 1, exp, {});
  struct Case {
    int64_t delta;
    bool expired;
  } cases[] = {{0, false},       {60000, false},   {60001, true},
               {-180000, false}, {-180001, true}, {-1, false}};
  // A negative delta becomes unsigned in exp + c.delta and wraps modulo 2^64, which still yields
  // the plain difference, such as exp - 180001.
  for (const auto& c : cases)
    EXPECT_EQ(m->IsExpired(exp + c.delta), c.expired) << c.delta;

  // Expirations near the ends of the range do not wrap around.
  m->SetExpiration(1000);
  // Taking 180000 from 1000 in unsigned arithmetic would give a huge lower bound and make time 0
  // look too early.
  EXPECT_FALSE(m->IsExpired(0));
  EXPECT_TRUE(m->IsExpired(62000));
  m->SetExpiration(UINT64_MAX - 10);
  // Adding 60000 to this expiration would wrap to 59989 and make the current time look far too
  // late.
  EXPECT_FALSE(m->IsExpired(UINT64_MAX));
  EXPECT_TRUE(m->IsExpired(0));

  // Against the network clock
  m->FillI2NPMessageHeader(eI2NPData, 1);
  EXPECT_FALSE(m->IsExpired());
  // This and the next expiration lie 10 seconds beyond their limits, so a short delay between
  // setting and checking does not change the result.
  m->SetExpiration(util::GetMillisecondsSinceEpoch() - 70000);
  EXPECT_TRUE(m->IsExpired());
  m->SetExpiration(util::GetMillisecondsSinceEpoch() + 190000);
  EXPECT_TRUE(m->IsExpired());
}

TEST(I2NPMessage, ShortHeaderRoundTripInPlace) {
  Bytes payload = Pattern(100, 9);
  // Every byte of the expiration differs, so reading it after the type and
  // ID were copied over it would show.
  const uint64_t exp = 0x0000018BCFE56801ull + 999;  // ms; seconds = exp / 1000
  auto m = Headed(eI2NPGarlic, 0xDEADBEEF, exp, payload);
  m->ToNTCP2();
  const uint8_t* s = m->GetNTCP2Header();
  // The short header is 9 bytes long, so it starts 7 bytes into the 16 byte one and ends where the
  // payload begins. That way the payload never has to move.
  EXPECT_EQ(s, m->GetBuffer() + 7);
  EXPECT_EQ(m->GetNTCP2Length(), 109u);
  // The short header has room for whole seconds only. This value is 1700000001000 ms, so the
  // division loses nothing here, but in general the way back yields a rounded down time.
  uint32_t seconds = static_cast<uint32_t>(exp / 1000);
  EXPECT_EQ(Bytes(s, s + 9), (i2nptest::Writer().U8(11).BE32(0xDEADBEEF).BE32(seconds).Get()));
  EXPECT_EQ(i2nptest::Payload(*m), payload);

  m->FromNTCP2();
  EXPECT_EQ(m->GetTypeID(), 11);
  EXPECT_EQ(m->GetMsgID(), 0xDEADBEEFu);
  EXPECT_EQ(m->GetExpiration(), static_cast<uint64_t>(seconds) * 1000);
  // The short header carries neither size nor checksum: the size is worked out again from end, and
  // the checksum byte becomes 0.
  EXPECT_EQ(m->GetSize(), 100u);
  EXPECT_EQ(m->GetHeader()[15], 0);
  EXPECT_EQ(i2nptest::Payload(*m), payload);
}

TEST(I2NPMessage, ShortHeaderBlockIntoAFreshMessage) {
  // What a transport does with a received block: copy it to the short
  // header position, set end, convert.
  Bytes payload = Pattern(33, 4);
  Bytes block = i2nptest::Writer().U8(1).BE32(77).BE32(1700000123).Raw(payload).Get();
  auto m = NewI2NPMessage();
  std::memcpy(m->GetNTCP2Header(), block.data(), block.size());
  // end counts a full 16 byte header although the block brought only 9: 7 + 42 block bytes equal
  // 16 + 33. It must be set before FromNTCP2, which derives the size field from it.
  m->end = m->offset + 16 + payload.size();
  m->FromNTCP2();
  EXPECT_EQ(m->GetTypeID(), 1);
  EXPECT_EQ(m->GetMsgID(), 77u);
  EXPECT_EQ(m->GetExpiration(), 1700000123000ull);
  EXPECT_EQ(m->GetSize(), 33u);
  EXPECT_EQ(m->GetHeader()[15], 0);
  EXPECT_EQ(i2nptest::Payload(*m), payload);
  // And back out, as a transport sends it.
  m->ToNTCP2();
  EXPECT_EQ(Bytes(m->GetNTCP2Header(), m->GetNTCP2Header() + m->GetNTCP2Length()), block);
}

// Align shifts offset and end together, so the length stays 16 while the start lands on a multiple
// of the alignment. 6 and 12 are not powers of two, so masking off address bits would not be
// enough.
TEST(I2NPMessage, AlignMovesTheHeaderStartOnly) {
  for (size_t alignment : {4u, 6u, 12u, 16u}) {
    for (size_t start : {0u, 1u, 2u, 3u, 5u, 11u}) {
      auto m = NewI2NPShortMessage();
      m->offset = start;
      m->end = start + 16;
      m->Align(alignment);
      auto addr = reinterpret_cast<uintptr_t>(m->GetBuffer());
      EXPECT_EQ(addr % alignment, 0u) << alignment << " " << start;
      // Both values are unsigned, so a move backwards would wrap to a huge number and fail here as
      // well.
      EXPECT_LT(m->offset - start, alignment);
      EXPECT_EQ(m->GetLength(), 16u);
    }
  }
  // Already aligned: nothing moves.
  auto m = NewI2NPShortMessage();
  m->Align(16);
  size_t offset = m->offset;
  m->Align(16);
  EXPECT_EQ(m->offset, offset);
  // No room: nothing moves either.
  auto full = NewI2NPShortMessage();
  full->offset = 3;
  // This leaves three bytes behind end, fewer than the alignment of 4 asked for next.
  full->end = full->capacity - 3;
  full->Align(4);
  EXPECT_EQ(full->offset, 3u);
  EXPECT_EQ(full->end, full->capacity - 3);
  full->Align(0);
  EXPECT_EQ(full->offset, 3u);
}

TEST(I2NPMessage, ConcatStopsAtTheCapacity) {
  auto m = NewI2NPShortMessage();
  Bytes big = Pattern(5000, 2);
  // Concat returns how much it copied and cuts the rest without failing, here 4078 of 5000 bytes.
  // A caller that needs all of them has to compare the result.
  EXPECT_EQ(m->Concat(big.data(), big.size()), 4096u - 18);
  EXPECT_EQ(m->end, 4096u);
  EXPECT_EQ(m->Concat(big.data(), 1), 0u);
  EXPECT_EQ(Bytes(m->GetPayload(), m->GetPayload() + 4078), Bytes(big.begin(), big.begin() + 4078));
}

TEST(I2NPMessage, CreateFromPayload) {
  Bytes p = Pattern(5000, 3);
  auto m = CreateI2NPMessage(eI2NPData, p.data(), p.size(), 42);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capacity, 16384u);
  EXPECT_EQ(m->GetMsgID(), 42u);
  EXPECT_EQ(m->GetSize(), 5000u);
  EXPECT_EQ(m->GetHeader()[15], i2nptest::Sha256First(p.data(), p.size()));
  EXPECT_EQ(i2nptest::Payload(*m), p);

  // The largest payload fits; one byte more is not built at all.
  Bytes max(62690, 0x11);
  EXPECT_TRUE(CreateI2NPMessage(eI2NPData, max.data(), max.size()));
  testutil::LogCapture log(eLogError);
  max.push_back(0);
  EXPECT_FALSE(CreateI2NPMessage(eI2NPData, max.data(), max.size()));
  // The logged length is the bare payload; with the 18 bytes in front of it, 62691 makes 62709,
  // one over the maximum.
  EXPECT_TRUE(log.WaitFor("I2NP: Message length 62691 exceeds max length 62708"));
}

TEST(I2NPMessage, CreateFromRawBytes) {
  auto src = Headed(eI2NPGarlic, 5, 1234, Pattern(300, 5));
  Bytes raw = i2nptest::Whole(*src);
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(i2nptest::HashOf(1), 9);
  auto m = CreateI2NPMessage(raw.data(), raw.size(), tunnel);
  ASSERT_TRUE(m);
  // The header is taken over as it stands, including the expiration of 1234, which is long past.
  EXPECT_EQ(i2nptest::Whole(*m), raw);
  EXPECT_EQ(m->fromTunnel, tunnel);
  EXPECT_EQ(m->GetMsgID(), 5u);

  testutil::LogCapture log(eLogError);
  // The comparison with the capacity is strict.
  Bytes big(62708 - 2, 0);
  EXPECT_FALSE(CreateI2NPMessage(big.data(), big.size()));
  EXPECT_TRUE(log.WaitFor("I2NP: Message length 62706 exceeds max length"));
  big.pop_back();
  EXPECT_TRUE(CreateI2NPMessage(big.data(), big.size()));
  // Shorter than a header: no message whose payload length would wrap.
  EXPECT_FALSE(CreateI2NPMessage(raw.data(), 15));
  EXPECT_TRUE(log.WaitFor("I2NP: Message length 15 is smaller than header"));
  EXPECT_TRUE(CreateI2NPMessage(raw.data(), 16));
}

TEST(I2NPMessage, CopyKeepsBytesAndTunnelNotDropCallback) {
  auto src = Headed(eI2NPData, 8, 99, Pattern(5000, 6));
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(i2nptest::HashOf(1), 9);
  src->fromTunnel = tunnel;
  int drops = 0;
  src->dropCallback = [&drops] { drops++; };
  src->SetEnqueueTime(1234);
  auto copy = CopyI2NPMessage(src);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), src.get());
  EXPECT_EQ(copy->offset, src->offset);
  EXPECT_EQ(i2nptest::Whole(*copy), i2nptest::Whole(*src));
  EXPECT_EQ(copy->fromTunnel, tunnel);
  EXPECT_FALSE(copy->dropCallback);
  EXPECT_EQ(copy->GetEnqueueTime(), 0u);
  // The callback belongs to the original alone, so dropping a copy must not be reported as a drop
  // of src.
  copy->Drop();
  EXPECT_EQ(drops, 0);
  EXPECT_FALSE(CopyI2NPMessage(nullptr));
}

TEST(I2NPMessage, AssignmentNeverRunsPastTheStorage) {
  auto big = NewI2NPMessage();
  Bytes p = Pattern(10000, 7);
  big->Concat(p.data(), p.size());
  big->FillI2NPMessageHeader(eI2NPData);
  auto small = NewI2NPShortMessage();
  *small = *big;
  // big ends at 10018, far past the 4096 bytes small has, so the assignment copies only what fits
  // and sets end to match.
  EXPECT_EQ(small->end, small->capacity);
  EXPECT_EQ(Bytes(small->GetBuffer(), small->GetBuffer() + 100),
            Bytes(big->GetBuffer(), big->GetBuffer() + 100));
}

TEST(I2NPMessage, DropRunsTheCallbackOnce) {
  auto m = NewI2NPShortMessage();
  m->Drop();  // none set
  int drops = 0;
  m->dropCallback = [&drops] { drops++; };
  m->Drop();
  // The first call cleared the callback, so this one finds none to run.
  m->Drop();
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(m->dropCallback);
}

// The length is the size field in bytes 13 and 14 plus 16 for the header, here 10 + 16 = 26, and
// it is capped at the buffer length. A cut message returns the buffer length and logs an error, so
// the result alone does not tell it from a whole one.
TEST(I2NPMessage, LengthFromHeader) {
  testutil::LogCapture log(eLogError);
  auto m = Headed(eI2NPData, 1, 1, Pattern(10, 1));
  Bytes raw = i2nptest::Whole(*m);  // 26 bytes
  raw.resize(30);
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), raw.size()), 26u);
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), 26), 26u);
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), 25), 25u);
  EXPECT_TRUE(log.WaitFor("I2NP: Message length 26 exceeds buffer length 25"));
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), 14), 14u);
  EXPECT_TRUE(log.WaitFor("I2NP: Message length 14 is smaller than header"));
  // 15 bytes hold the size field.
  raw[13] = 0;
  raw[14] = 0;
  // A size of 0 means 16 bytes in all. A buffer of 15 is long enough to read that field but still
  // shorter than the message, so 15 comes back.
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), 16), 16u);
  EXPECT_EQ(GetI2NPMessageLength(raw.data(), 15), 15u);
}

TEST(I2NPMessage, TunnelMessagesWithoutTheTunnels) {
  // Relies on no tunnel entries being set, in which case the function makes the messages itself.
  auto hop = NewI2NPTunnelMessage(false);
  EXPECT_EQ(hop->capacity, 1078u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hop->GetBuffer()) % 12, 0u);
  EXPECT_EQ(hop->GetLength(), 16u);
  auto endpoint = NewI2NPTunnelMessage(true);
  EXPECT_EQ(endpoint->capacity, 2106u);
  // Aligned to 6, then 6 bytes kept in front of the header.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(endpoint->GetBuffer() - 6) % 6, 0u);
  // Only offset was moved on by those 6 bytes, so 10 bytes lie between it and end instead of 16.
  EXPECT_EQ(endpoint->end + 6, endpoint->offset + 16);
}

TEST(I2NPMessage, TunnelMessagesFromTheTunnels) {
  int made = 0;
  I2NPTunnelsEntries tunnels;
  tunnels.NewI2NPTunnelMessage = [&made](bool endpoint) {
    made++;
    // The capacity of a medium message tells it from the 1078 byte one made without entries, and
    // the offset of 40 shows that the endpoint flag was passed on.
    auto m = NewI2NPMediumMessage();
    if (endpoint) m->offset = 40;
    return m;
  };
  SetI2NPTunnelsEntries(std::move(tunnels));
  EXPECT_EQ(NewI2NPTunnelMessage(false)->capacity, 16384u);
  EXPECT_EQ(NewI2NPTunnelMessage(true)->offset, 40u);
  EXPECT_EQ(made, 2);
  // The entries outlast this test while their lambda refers to the local made, so they must be
  // cleared before it goes out of scope.
  SetI2NPTunnelsEntries({});
  EXPECT_EQ(NewI2NPTunnelMessage(false)->capacity, 1078u);
}
