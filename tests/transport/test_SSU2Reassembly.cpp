// Putting fragmented messages together: follow-on fragments before the ones
// they follow and before the FirstFragment, duplicates, the numbers a
// receiver refuses, messages outgrowing the largest buffer, and the
// clean-up of messages that never complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2Reassembly.h"

namespace {

using namespace i2p::transport;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNow = 1000000;
constexpr uint32_t kMsgID = 0x0A0B0C0D;

// A message in short form: type, ID, expiration seconds, then a body whose
// bytes count up.
Bytes ShortForm(size_t bodyLen, uint32_t msgID = kMsgID, uint8_t type = i2p::eI2NPDeliveryStatus) {
  Bytes m(9 + bodyLen);
  m[0] = type;
  htobe32buf(m.data() + 1, msgID);
  htobe32buf(m.data() + 5, 2000000000u);
  for (size_t i = 0; i < bodyLen; i++) m[9 + i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

struct Piece {
  int num;  // 0: the FirstFragment
  Bytes body;
};

// The message cut into a FirstFragment of first bytes and follow-ons of
// step bytes.
std::vector<Piece> Cut(const Bytes& m, size_t first, size_t step) {
  std::vector<Piece> pieces{{0, Bytes(m.begin(), m.begin() + first)}};
  int num = 1;
  for (size_t at = first; at < m.size(); at += step, num++) {
    const size_t n = std::min(step, m.size() - at);
    const bool last = at + n == m.size();
    Bytes body{static_cast<uint8_t>(num * 2 + (last ? 1 : 0)), 0, 0, 0, 0};
    std::copy(m.begin() + 1, m.begin() + 5, body.begin() + 1);
    body.insert(body.end(), m.begin() + at, m.begin() + at + n);
    pieces.push_back({num, body});
  }
  return pieces;
}

struct ReassemblyFixture {
  SSU2Reassembly::MessagesPool messages;
  SSU2Reassembly::FragmentsPool fragments;
  SSU2Reassembly reassembly{messages, fragments};
  bool invalid = false;
  std::vector<std::shared_ptr<i2p::I2NPMessage> > delivered;

  void Add(const Piece& p, uint32_t now = kNow) {
    auto msg = p.num ? reassembly.AddFollowOnFragment(p.body.data(), p.body.size(), now, invalid)
                     : reassembly.AddFirstFragment(p.body.data(), p.body.size(), now, invalid);
    if (msg) delivered.push_back(msg);
  }
};

// The message in full form as the session's I2NP block reader makes it.
void ExpectMessage(const std::shared_ptr<i2p::I2NPMessage>& msg, const Bytes& m) {
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->GetTypeID(), m[0]);
  EXPECT_EQ(msg->GetMsgID(), bufbe32toh(m.data() + 1));
  EXPECT_EQ(msg->GetExpiration(), uint64_t(bufbe32toh(m.data() + 5)) * 1000);
  EXPECT_EQ(msg->GetSize(), m.size() - 9);
  ASSERT_EQ(msg->GetPayloadLength(), m.size() - 9);
  EXPECT_TRUE(std::equal(m.begin() + 9, m.end(), msg->GetPayload()));
}

struct OrderCase {
  const char* name;
  std::vector<int> order;  // indices into the pieces: 0 FirstFragment, k follow-on k
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SSU2ReassemblyOrders : public ::testing::TestWithParam<OrderCase> {};

}  // namespace

TEST_P(SSU2ReassemblyOrders, DeliverTheMessageOnceWholeInFullForm) {
  const Bytes m = ShortForm(6000);
  const auto pieces = Cut(m, 1400, 1390);  // a FirstFragment and 4 follow-ons
  ASSERT_EQ(pieces.size(), 5u);
  ReassemblyFixture f;
  const auto& order = GetParam().order;
  for (size_t i = 0; i < order.size(); i++) {
    f.Add(pieces[order[i]]);
    if (i + 1 < order.size()) EXPECT_TRUE(f.delivered.empty()) << "after step " << i;
  }
  ASSERT_EQ(f.delivered.size(), 1u);
  ExpectMessage(f.delivered[0], m);
  EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 0u);
  EXPECT_FALSE(f.invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SSU2ReassemblyOrders,
    ::testing::Values(OrderCase{"InOrder", {0, 1, 2, 3, 4}}, OrderCase{"Reversed", {4, 3, 2, 1, 0}},
                      OrderCase{"FirstFragmentLast", {1, 2, 3, 4, 0}},
                      OrderCase{"FollowOnsTwoAndThreeBeforeTheFirst", {2, 3, 0, 1, 4}},
                      OrderCase{"LastBeforeTheRest", {4, 0, 2, 1, 3}},
                      OrderCase{"Duplicates", {2, 2, 0, 0, 1, 1, 2, 3, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// Follow-ons 2 and 3 come before 1 and before the FirstFragment: the entry
// waits for its start, the FirstFragment makes 1 the next number, and 1
// pulls in 2 and 3, the last.
TEST(SSU2Reassembly, FollowOnsWaitForTheFirstFragmentAndFragmentOne) {
  const Bytes m = ShortForm(3000);
  const auto pieces = Cut(m, 1000, 700);  // follow-ons 1, 2 and 3 (last)
  ASSERT_EQ(pieces.size(), 4u);
  ReassemblyFixture f;
  f.Add(pieces[2]);
  f.Add(pieces[3]);
  auto entry = f.reassembly.Find(kMsgID);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nextFragmentNum, 0);
  EXPECT_FALSE(entry->msg);
  f.Add(pieces[0]);
  EXPECT_EQ(entry->nextFragmentNum, 1);
  EXPECT_TRUE(entry->msg);
  EXPECT_TRUE(f.delivered.empty());
  f.Add(pieces[1]);
  ASSERT_EQ(f.delivered.size(), 1u);
  ExpectMessage(f.delivered[0], m);
  EXPECT_FALSE(f.reassembly.Find(kMsgID));
}

// A FirstFragment that comes again (its packet resent after a lost Ack)
// leaves the fragments already taken in where they are.
TEST(SSU2Reassembly, ARepeatedFirstFragmentKeepsWhatFollowedIt) {
  const Bytes m = ShortForm(4000);
  const auto pieces = Cut(m, 1400, 1300);
  ASSERT_EQ(pieces.size(), 4u);
  ReassemblyFixture f;
  f.Add(pieces[0]);
  f.Add(pieces[1]);
  f.Add(pieces[0]);
  f.Add(pieces[2]);
  f.Add(pieces[3]);
  ASSERT_EQ(f.delivered.size(), 1u);
  ExpectMessage(f.delivered[0], m);
}

TEST(SSU2Reassembly, FragmentNumbersZeroAndSixtyFourAreRefused) {
  const Bytes m = ShortForm(2000);
  auto pieces = Cut(m, 1400, 1000);
  ASSERT_EQ(pieces.size(), 2u);
  for (int num : {0, 64}) {
    SCOPED_TRACE(num);
    testutil::LogCapture log(eLogWarning);
    ReassemblyFixture f;
    f.Add(pieces[0]);
    Piece bad = pieces[1];
    bad.body[0] = static_cast<uint8_t>(num * 2 + 1);
    bad.num = 1;  // a follow-on whatever its number
    f.Add(bad);
    EXPECT_TRUE(log.Contains("SSU2: Invalid follow-on fragment num " + std::to_string(num)));
    EXPECT_TRUE(f.delivered.empty());
    EXPECT_FALSE(f.invalid);
    EXPECT_EQ(f.reassembly.Find(kMsgID)->nextFragmentNum, 1);
  }
}

TEST(SSU2Reassembly, ImpossibleSizesAreInvalidBlocks) {
  struct Case {
    const char* name;
    bool first;
    size_t len;
    uint8_t type;
    const char* warning;
  };
  const Case cases[] = {
      {"FirstFragmentShorterThanAHeader", true, 8, i2p::eI2NPDeliveryStatus, "SSU2: First fragment size 8 is too short"},
      {"FirstFragmentBeyondItsBuffer", true, i2p::I2NP_MAX_SHORT_MESSAGE_SIZE, i2p::eI2NPDeliveryStatus,
       "SSU2: First fragment size 4096 exceeds max message size 4096"},
      {"TunnelDataBeyondItsBuffer", true, i2p::I2NP_TUNNEL_ENDPOINT_MESSAGE_SIZE, i2p::eI2NPTunnelData,
       "exceeds max message size 2106"},
      {"FollowOnBeyondAPacket", false, 1506, 0, "SSU2: Follow-on fragment size 1506 exceeds max packet size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log(eLogWarning);
    ReassemblyFixture f;
    Bytes body = c.first ? ShortForm(c.len > 9 ? c.len - 9 : 0, kMsgID, c.type) : Bytes(c.len, 0x03);
    body.resize(c.len);
    f.Add({c.first ? 0 : 1, body});
    EXPECT_TRUE(f.invalid);
    EXPECT_TRUE(log.Contains(c.warning));
    EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 0u);
  }
  // a follow-on too short for its number and ID is ignored, not invalid
  ReassemblyFixture f;
  f.Add({1, Bytes(4, 0x03)});
  EXPECT_FALSE(f.invalid);
  EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 0u);
}

// The fragments of a message beyond the largest buffer class: the message
// is dropped with its error, never delivered cut short.
TEST(SSU2Reassembly, AMessageThatOutgrowsTheLargestBufferIsDropped) {
  const Bytes m = ShortForm(i2p::I2NP_MAX_MESSAGE_SIZE);
  const auto pieces = Cut(m, 1400, 1400);
  testutil::LogCapture log(eLogInfo);
  ReassemblyFixture f;
  for (const auto& p : pieces) f.Add(p);
  EXPECT_TRUE(f.delivered.empty());
  EXPECT_TRUE(log.Contains("SSU2: I2NP message size 4096 is not enough"));
  EXPECT_TRUE(log.Contains("SSU2: I2NP buffer overflow 62708"));
  // what came after the overflow waits as a stray entry for the clean-up
  f.reassembly.CleanUp(kNow + SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT + 1);
  EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 0u);
  // one that just fits comes through
  const Bytes fits = ShortForm(i2p::I2NP_MAX_MESSAGE_SIZE - 2 - 16, kMsgID + 1);
  ReassemblyFixture g;
  for (const auto& p : Cut(fits, 1400, 1400)) g.Add(p);
  ASSERT_EQ(g.delivered.size(), 1u);
  ExpectMessage(g.delivered[0], fits);
}

TEST(SSU2Reassembly, AnIncompleteMessageIsDeletedThirtySecondsAfterItsLastFragment) {
  const Bytes m = ShortForm(3000);
  const auto pieces = Cut(m, 1000, 700);
  testutil::LogCapture log(eLogWarning);
  ReassemblyFixture f;
  f.Add(pieces[0], kNow);
  f.Add(pieces[2], kNow + 10);  // out of sequence, it renews the time
  f.reassembly.CleanUp(kNow + 10 + SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT);
  EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 1u);
  f.reassembly.CleanUp(kNow + 11 + SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT);
  EXPECT_EQ(f.reassembly.GetNumIncompleteMessages(), 0u);
  EXPECT_TRUE(log.Contains("SSU2: message " + std::to_string(kMsgID) + " was not completed in 30 seconds, deleted"));
  // its late fragments start a new entry, which completes nothing
  f.Add(pieces[1]);
  f.Add(pieces[3]);
  EXPECT_TRUE(f.delivered.empty());
}
