/*
 * Feeds made-up I2NP messages to HandleI2NPMessage, I2NPMessagesHandler and the clove entry
 * points, and checks which service or tunnel pool receives them. RecordingServices collects
 * deliveries in one ordered log, and the fake pools write to a log passed in by reference, so a
 * test reads the outcome as a target name such as "netdb" or as no entry at all. The handler tests
 * cover what lies in front of the dispatcher: lists held back until Flush, and a limit on tunnel
 * build requests driven by a clock the test moves by hand.
 */
#include <gtest/gtest.h>

#include "I2NPTestDoubles.h"
#include "common/LogCapture.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPLocalDelivery.h"

using namespace i2p;
using i2nptest::Delivery;
using i2nptest::FakePool;
using i2nptest::FakeTunnel;
using i2nptest::HashOf;
using i2nptest::Pattern;
using i2nptest::RecordingServices;

namespace {

enum Origin { eTransport, eNoPool, eExploratory, eClient };
// Indexed by Origin, so both lists must keep the same order.
const char* const ORIGIN_NAMES[] = {"transport", "tunnel without pool", "exploratory tunnel",
                                    "client tunnel"};

// The origin is expressed through fromTunnel alone: unset for a transport, a tunnel with a null
// pool for eNoPool, and otherwise a tunnel whose FakePool is told whether it is exploratory.
// poolLog must stay alive while the message is handled, since pool deliveries are written there.
std::shared_ptr<I2NPMessage> Message(uint8_t type, Origin origin, std::vector<Delivery>& poolLog) {
  auto payload = Pattern(40, type);
  auto m = CreateI2NPMessage(static_cast<I2NPMessageType>(type), payload.data(), payload.size());
  if (origin != eTransport) {
    std::shared_ptr<I2NPPoolHandler> pool;
    if (origin != eNoPool) pool = std::make_shared<FakePool>(origin == eExploratory, poolLog);
    m->fromTunnel = std::make_shared<FakeTunnel>(HashOf(1), 1, pool);
  }
  return m;
}

// Where one message goes; "" when it is dropped.
std::string Route(uint8_t type, Origin origin, bool floodfill) {
  RecordingServices services(floodfill);
  // Giving the fake pool the same log puts service and pool deliveries into one list, so the size
  // check below also catches a message delivered to both.
  auto m = Message(type, origin, services.log);
  auto raw = m.get();
  HandleI2NPMessage(m);
  if (services.log.empty()) return "";
  EXPECT_EQ(services.log.size(), 1u);
  EXPECT_EQ(services.log[0].msg.get(), raw);  // handed on, not copied
  return services.log[0].to;
}

}  // namespace

// Runs 14 types through 4 origins with floodfill off and on, 112 routes, so a row also states that
// floodfill changes nothing for its type. Type 10, for example, goes to router.status from a
// transport or a tunnel without pool, but to the pool from the other two. Type 1 is dropped from a
// client tunnel yet accepted from an exploratory one, so the kind of pool matters and not just its
// presence.
TEST(I2NPDispatch, RoutesByTypeAndOrigin) {
  struct Case {
    uint8_t type;
    // transport, tunnel without pool, exploratory tunnel, client tunnel
    const char* to[4];
  } cases[] = {
      {1, {"netdb", "netdb", "netdb", ""}},
      {3, {"searchreply", "searchreply", "searchreply", ""}},
      {10, {"router.status", "router.status", "pool.status", "pool.status"}},
      {11, {"router.garlic", "router.garlic", "pool.garlic", "pool.garlic"}},
      {18, {"tunnels", "", "", ""}},
      {19, {"tunnels", "", "", ""}},
      {21, {"tunnels", "", "", ""}},
      {23, {"tunnels", "", "", ""}},
      {25, {"tunnels", "", "", ""}},
      {22, {"tunnels", "tunnels", "tunnels", "tunnels"}},
      {24, {"tunnels", "tunnels", "tunnels", "tunnels"}},
      {26, {"tunnels", "tunnels", "tunnels", "tunnels"}},
      {231, {"", "", "pool.test", "pool.test"}},
      {20, {"", "", "", ""}},
  };
  for (const auto& c : cases)
    for (int o = eTransport; o <= eClient; o++)
      for (bool floodfill : {false, true})
        EXPECT_EQ(Route(c.type, static_cast<Origin>(o), floodfill), c.to[o])
            << "type " << int(c.type) << " from " << ORIGIN_NAMES[o] << (floodfill ? ", floodfill" : "");
}

// Type 2 is not in the table above because its route depends on the floodfill flag: of the eight
// combinations, only a transport message on a floodfill reaches the netdb.
TEST(I2NPDispatch, LookupsOnlyFromTransportsAndOnlyOnFloodfills) {
  for (int o = eTransport; o <= eClient; o++) {
    EXPECT_EQ(Route(2, static_cast<Origin>(o), false), "") << ORIGIN_NAMES[o];
    EXPECT_EQ(Route(2, static_cast<Origin>(o), true), o == eTransport ? "netdb" : "") << ORIGIN_NAMES[o];
  }
}

TEST(I2NPDispatch, UnexpectedTypesAreLogged) {
  RecordingServices services;
  testutil::LogCapture log(eLogError);
  std::vector<Delivery> none;
  HandleI2NPMessage(Message(20, eTransport, none));
  // Type 99 arrives with a client pool attached, so the check on none below shows that an unknown
  // type is not offered to the pool either.
  HandleI2NPMessage(Message(99, eClient, none));
  EXPECT_TRUE(log.WaitFor("I2NP: Unexpected I2NP message with type 20 during handling; skipping"));
  EXPECT_TRUE(log.WaitFor("I2NP: Unexpected I2NP message with type 99 during handling; skipping"));
  EXPECT_TRUE(services.log.empty());
  EXPECT_TRUE(none.empty());
  // No expectation follows: a null message passes if the call simply returns.
  HandleI2NPMessage(nullptr);
}

TEST(I2NPDispatch, DebugLineForEveryMessage) {
  RecordingServices services;
  testutil::LogCapture log(eLogDebug);
  std::vector<Delivery> none;
  HandleI2NPMessage(Message(11, eTransport, none));
  EXPECT_TRUE(log.WaitFor("I2NP: Handling message with type 11"));
}

TEST(I2NPDispatch, NothingRegisteredDropsQuietly) {
  std::vector<Delivery> none;
  for (uint8_t type : {1, 2, 3, 10, 11, 18, 22, 231}) HandleI2NPMessage(Message(type, eTransport, none));
  // Type 18 is tried on this path too, because PutNextMessage only holds it in a list and Flush is
  // where a receiver would be called.
  I2NPMessagesHandler handler;
  handler.PutNextMessage(Message(18, eTransport, none));
  handler.Flush();
  EXPECT_TRUE(none.empty());
}

TEST(I2NPMessagesHandler, BatchesTunnelMessagesUntilFlush) {
  RecordingServices services;
  std::vector<Delivery> none;
  I2NPMessagesHandler handler;
  auto d1 = Message(18, eTransport, none), g1 = Message(19, eTransport, none);
  auto d2 = Message(18, eTransport, none), garlic = Message(11, eTransport, none);
  // Taken before the moves below empty the shared pointers; the log is compared with these
  // addresses afterwards.
  auto pd1 = d1.get(), pg1 = g1.get(), pd2 = d2.get();
  handler.PutNextMessage(std::move(g1));
  handler.PutNextMessage(std::move(d1));
  handler.PutNextMessage(std::move(garlic));  // goes through at once
  handler.PutNextMessage(std::move(d2));
  handler.PutNextMessage(nullptr);
  ASSERT_EQ(services.log.size(), 1u);
  EXPECT_EQ(services.log[0].to, "router.garlic");

  handler.Flush();
  // Tunnel data first, each kind as one list.
  ASSERT_EQ(services.log.size(), 4u);
  // Arrival order is kept within the type 18 list, d1 before d2, although g1 was put before
  // either.
  EXPECT_EQ(services.log[1].msg.get(), pd1);
  EXPECT_EQ(services.log[2].msg.get(), pd2);
  EXPECT_EQ(services.log[3].msg.get(), pg1);
  EXPECT_EQ(services.listSizes, (std::vector<size_t>{2, 1}));

  handler.Flush();  // both lists empty: nothing posted
  EXPECT_EQ(services.listSizes.size(), 2u);
}

TEST(I2NPMessagesHandler, DestructorFlushes) {
  RecordingServices services;
  std::vector<Delivery> none;
  {
    I2NPMessagesHandler handler;
    handler.PutNextMessage(Message(19, eTransport, none));
  }
  // Nothing here calls Flush, so the list of one can only come from the handler's destructor at
  // the end of the inner scope.
  EXPECT_EQ(services.listSizes, (std::vector<size_t>{1}));
}

TEST(I2NPMessagesHandler, BuildRequestThrottle) {
  RecordingServices services;
  std::vector<Delivery> none;
  uint64_t now = 10000;
  // The handler reads the time through this lambda, so changing now moves its clock without any
  // waiting.
  I2NPMessagesHandler handler([&now] { return now; });
  // Reports whether the message reached the services during the call; a throttled one leaves the
  // log as long as it was.
  auto put = [&](uint8_t type) {
    size_t before = services.log.size();
    handler.PutNextMessage(Message(type, eTransport, none));
    return services.log.size() > before;
  };
  testutil::LogCapture log(eLogWarning);
  // Six requests 100 ms apart: the first opens the burst, five more fill it.
  for (int i = 0; i < 6; i++) {
    EXPECT_TRUE(put(i % 2 ? eI2NPVariableTunnelBuild : eI2NPShortTunnelBuild)) << i;
    now += 100;
  }
  // The loop leaves now at 10600 while the last request came at 10500, so step back to count from
  // that request. Adding 500 gives 11000, a gap of exactly 500 ms, which still belongs to the
  // burst.
  now -= 100;
  now += 500;  // still within 500 ms of the last one
  EXPECT_FALSE(put(eI2NPTunnelBuild));
  // Other types are not throttled.
  EXPECT_TRUE(put(eI2NPTunnelBuildReply));
  // The refused request at 11000 is the latest one seen, so 11501 is 501 ms after it and opens a
  // new burst.
  now += 501;
  EXPECT_TRUE(put(eI2NPShortTunnelBuild));
  EXPECT_TRUE(log.WaitFor("I2NP: 1 tunnel build messages dropped"));
  // The new burst has its own five.
  for (int i = 0; i < 5; i++) EXPECT_TRUE(put(eI2NPShortTunnelBuild)) << i;
  EXPECT_FALSE(put(eI2NPShortTunnelBuild));
}

TEST(I2NPMessagesHandler, DroppedTimestampsExtendTheBurst) {
  // A dropped request still counts as the last one seen, so a steady stream
  // 400 ms apart stays one burst.
  RecordingServices services;
  std::vector<Delivery> none;
  uint64_t now = 1;
  I2NPMessagesHandler handler([&now] { return now; });
  int passed = 0;
  // Requests come at 1, 401, 801 and so on, and the sixth, at 2001, is the last to pass. Were the
  // gap measured from the last one passed, the eighth at 2801 would be 800 ms away and would start
  // a new burst.
  for (int i = 0; i < 20; i++, now += 400) {
    size_t before = services.log.size();
    handler.PutNextMessage(Message(eI2NPShortTunnelBuild, eTransport, none));
    passed += services.log.size() > before;
  }
  EXPECT_EQ(passed, 6);
}

TEST(I2NPMessagesHandler, LongBurstIsClosedAfterMoreThanAThousandDrops) {
  RecordingServices services;
  std::vector<Delivery> none;
  uint64_t now = 5000;
  // This clock stands still, so no pause can end the burst; only the number of drops can.
  I2NPMessagesHandler handler([&now] { return now; });
  testutil::LogCapture log(eLogWarning);
  int passed = 0;
  // 1 + 5 pass, then 1001 are dropped; the next closes the burst.
  for (int i = 0; i < 6 + 1001 + 1; i++) {
    size_t before = services.log.size();
    handler.PutNextMessage(Message(eI2NPTunnelBuild, eTransport, none));
    passed += services.log.size() > before;
  }
  EXPECT_EQ(passed, 7);
  EXPECT_TRUE(log.WaitFor("I2NP: 1001 tunnel build messages dropped"));
}

TEST(I2NPLocalDelivery, CloveMessagesReachTheDispatcher) {
  RecordingServices services;
  auto payload = Pattern(64, 3);
  // An OutboundTunnelBuildReply clove becomes a message of its own with its ID.
  EXPECT_TRUE(DispatchCloveI2NPMessage(eI2NPOutboundTunnelBuildReply, payload.data(), payload.size(), 0x1234));
  ASSERT_EQ(services.log.size(), 1u);
  EXPECT_EQ(services.log[0].to, "tunnels");
  EXPECT_EQ(services.log[0].msg->GetTypeID(), 26);
  EXPECT_EQ(services.log[0].msg->GetMsgID(), 0x1234u);
  EXPECT_EQ(i2nptest::Payload(*services.log[0].msg), payload);
  // With no tunnel attached, the dispatcher treats the clove like a message from a transport.
  EXPECT_FALSE(services.log[0].msg->fromTunnel);

  // The largest message holds 62708 - 2 - 16 = 62690 payload bytes, so this is one too many.
  // Nothing is dispatched for it, as the log size of 2 further down confirms.
  std::vector<uint8_t> tooBig(62691, 0);
  EXPECT_FALSE(DispatchCloveI2NPMessage(eI2NPData, tooBig.data(), tooBig.size(), 1));

  // A complete message, as ElGamal/AES cloves deliver it.
  auto garlic = CreateI2NPMessage(eI2NPGarlic, payload.data(), payload.size(), 77);
  auto whole = i2nptest::Whole(*garlic);
  whole.resize(whole.size() + 10);  // trailing bytes beyond the stated size
  EXPECT_TRUE(DispatchRawI2NPMessage(whole.data(), whole.size()));
  ASSERT_EQ(services.log.size(), 2u);
  EXPECT_EQ(services.log[1].to, "router.garlic");
  // The 90 bytes passed in shrink to 80, because the length comes from the size field in the
  // header and not from the buffer.
  EXPECT_EQ(services.log[1].msg->GetLength(), 16u + 64);
  EXPECT_EQ(services.log[1].msg->GetMsgID(), 77u);
  EXPECT_FALSE(DispatchRawI2NPMessage(whole.data(), 10));
}

TEST(I2NPLocalDelivery, ReadsTheHeaderOfACloveMessage) {
  auto payload = Pattern(30, 8);
  auto m = CreateI2NPMessage(eI2NPData, payload.data(), payload.size(), 0xA1B2C3D4);
  auto whole = i2nptest::Whole(*m);
  whole.push_back(0xEE);
  CloveI2NPMessage clove;
  ASSERT_TRUE(ReadCloveI2NPMessage(whole.data(), whole.size(), clove));
  EXPECT_EQ(clove.typeID, 20);
  EXPECT_EQ(clove.msgID, 0xA1B2C3D4u);
  // The payload is not copied: the pointer leads into whole, which must stay alive and must not be
  // resized while the clove is in use.
  EXPECT_EQ(clove.payload, whole.data() + 16);
  EXPECT_EQ(clove.len, 30u);
  // Cut short: only what is there counts; shorter than a header: refused.
  ASSERT_TRUE(ReadCloveI2NPMessage(whole.data(), 20, clove));
  // 20 bytes less the 16 of the header leave 4, although the size field still says 30.
  EXPECT_EQ(clove.len, 4u);
  testutil::LogCapture log(eLogError);
  EXPECT_FALSE(ReadCloveI2NPMessage(whole.data(), 15, clove));
  EXPECT_FALSE(ReadCloveI2NPMessage(whole.data(), 3, clove));
}
