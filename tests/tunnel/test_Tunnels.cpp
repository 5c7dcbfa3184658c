// The tunnels manager: dispatch by tunnel ID with one lookup and one flush
// per run, refusals, periodic work, counters, buffers and wiring.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestTunnels.h"
#include "TunnelTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "daemon/Wiring.h"
#include "i2np/I2NPBuilders.h"
#include "netdb/NetDbServices.h"
#include "router/RouterServices.h"

using i2p::I2NPMessageList;
using namespace tunneltest;

namespace {

using Events = std::vector<std::string>;

// Fixture with two recording tunnels, A under ID 100 and B under ID 200, which write what the
// manager does with them into one shared event log. That log gives the order of calls across both
// tunnels, so most checks compare it as a whole.
class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnels.AddTunnel(a));
    ASSERT_TRUE(tunnels.AddTunnel(b));
  }
  // Runs after every test, also one that wired the manager and left early on a failed ASSERT, so
  // the global entries don't keep pointing at a manager about to be destroyed.
  void TearDown() override { i2p::util::UnwireTunnels(tunnels); }

  // Runs one dispatch pass on the test's own thread, so the events can be checked as soon as it
  // returns. The manager's thread runs only in tests that call Start().
  void Pass(std::vector<MessagePtr> msgs) {
    I2NPMessageList list(msgs.begin(), msgs.end());
    tunnels.HandleTunnelMessages(list);
  }

  // A message of the given type with eight zero payload bytes: enough for the build types here,
  // whose handling ends in a log line, but far short of the 1028 bytes of a TunnelData payload.
  static MessagePtr Typed(uint8_t type) {
    uint8_t payload[8] = {};
    return i2p::CreateI2NPMessage(static_cast<i2p::I2NPMessageType>(type), payload, sizeof(payload));
  }

  // Moves the expiration two minutes into the past, on the message itself, and hands the same
  // message back.
  static MessagePtr Expired(MessagePtr msg) {
    msg->SetExpiration(i2p::util::GetMillisecondsSinceEpoch() - 120000);
    return msg;
  }

  testutil::LogCapture log;
  ScopedTransports transports;
  // Must stay above the two tunnels: members are initialized in order of declaration, and both
  // tunnels are constructed with this log.
  EventLog events;
  TestTunnels tunnels;
  std::shared_ptr<RecordingTunnel> a = std::make_shared<RecordingTunnel>("A", 100, events);
  std::shared_ptr<RecordingTunnel> b = std::make_shared<RecordingTunnel>("B", 200, events);
};

}  // namespace

// Data and gateway messages for the same ID belong to one run: four messages, one lookup, and a
// single flush after the last.
TEST_F(TunnelsTest, RunOfOneTunnelIsLookedUpAndFlushedOnce) {
  Pass({TunnelDataFor(100), TunnelDataFor(100), TunnelGatewayFor(100, MakeMessage(60)), TunnelDataFor(100)});
  EXPECT_EQ(tunnels.lookups, 1);
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:data", "A:gateway", "A:data", "A:flush"}));
}

// Only consecutive messages share a lookup. Returning to A after B costs a new one, so four
// messages make four lookups and four flushes.
TEST_F(TunnelsTest, AlternatingTunnelsFlushAtEveryChange) {
  Pass({TunnelDataFor(100), TunnelDataFor(200), TunnelDataFor(100), TunnelDataFor(200)});
  EXPECT_EQ(tunnels.lookups, 4);
  EXPECT_EQ(events.Events(),
            (Events{"A:data", "A:flush", "B:data", "B:flush", "A:data", "A:flush", "B:data", "B:flush"}));
}

TEST_F(TunnelsTest, UnknownTunnelIsWarnedAboutAfterThePreviousOneWasFlushed) {
  // Starts as true so that the test also fails if the flush hook never runs. The hook notes
  // whether the warning was already logged at the time of A's flush.
  bool warnedBeforeFlush = true;
  a->onFlush = [&] { warnedBeforeFlush = log.Contains("Tunnel not found"); };
  Pass({TunnelDataFor(100), TunnelGatewayFor(777, MakeMessage(40))});
  EXPECT_FALSE(warnedBeforeFlush);
  EXPECT_TRUE(log.WaitFor("warn - Tunnel: Tunnel not found, tunnelID=777 previousTunnelID=100 type=19"));
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:flush"}));
}

TEST_F(TunnelsTest, SkippedLastEntryStillRefillsOrFlushes) {
  // Expired, empty or malformed as the last entry: the run is still flushed.
  std::vector<MessagePtr> lasts{Expired(TunnelDataFor(200)), nullptr, Typed(i2p::eI2NPTunnelData)};
  // Each kind is tried alone behind one good message for A. Neither the expired message for 200
  // nor the null entry may start a run of its own, so B stays silent.
  for (auto& last : lasts) {
    Pass({TunnelDataFor(100), last});
    EXPECT_EQ(events.Events(), (Events{"A:data", "A:flush"}));
    events.Clear();
  }
  EXPECT_TRUE(log.WaitFor("warn - Tunnel: TunnelData payload of 8 bytes instead of 1028, dropped"));
  // With more in the queue, the pass goes on with it and flushes at its end.
  tunnels.PostTunnelData(TunnelDataFor(100));
  tunnels.PostTunnelData(TunnelDataFor(200));
  // The queue holds one message for A and one for B. After the expired entry the pass takes them
  // in: A's joins the open run, hence two A:data before the one A:flush, then B gets its own run.
  Pass({TunnelDataFor(100), Expired(TunnelDataFor(100))});
  EXPECT_EQ(tunnels.GetQueueSize(), 0u);
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:data", "A:flush", "B:data", "B:flush"}));
}

// The hook posts a further message on its first and second call and stops at the third. The run
// thus grows to three messages while being handled, still with one lookup and one flush.
TEST_F(TunnelsTest, MessagesPostedDuringThePassJoinIt) {
  int n = 0;
  a->onData = [this, &n] {
    if (++n < 3) tunnels.PostTunnelData(TunnelDataFor(100));
  };
  Pass({TunnelDataFor(100)});
  EXPECT_EQ(tunnels.lookups, 1);
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:data", "A:data", "A:flush"}));
}

// The list alone reaches the bound: 99 messages for A and one for B. The 102 events are 99 A:data,
// A:flush, B:data and B:flush, so the last tunnel is flushed although the queued message has to
// wait.
TEST_F(TunnelsTest, PassEndsAfterAHundredMessages) {
  std::vector<MessagePtr> first(99);
  for (auto& m : first) m = TunnelDataFor(100);
  first.push_back(TunnelDataFor(200));
  tunnels.PostTunnelData(TunnelDataFor(200));
  Pass(first);
  EXPECT_EQ(tunnels.GetQueueSize(), 1u);  // left for the next pass
  auto e = events.Events();
  ASSERT_EQ(e.size(), 102u);
  EXPECT_EQ(e.back(), "B:flush");
}

// A build message between two messages for A neither ends the run nor causes a lookup. In the
// second pass the tunnel does change around the build message, and the flush of B comes from that
// change.
TEST_F(TunnelsTest, BuildMessagesLeaveTheRunAlone) {
  Pass({TunnelDataFor(100), Typed(i2p::eI2NPShortTunnelBuild), TunnelDataFor(100)});
  EXPECT_EQ(tunnels.lookups, 1);
  Pass({TunnelDataFor(200), Typed(i2p::eI2NPVariableTunnelBuild), TunnelDataFor(100)});
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:data", "A:flush", "B:data", "B:flush", "A:data", "A:flush"}));
}

TEST_F(TunnelsTest, BuildTypesAndOthers) {
  struct Case {
    uint8_t type;
    const char* line;
  } cases[] = {
      {i2p::eI2NPTunnelBuild, "warn - Tunnel: TunnelBuild is too old for ECIES router"},
      {i2p::eI2NPTunnelBuildReply, "warn - Tunnel: TunnelBuild is too old for ECIES router"},
      {i2p::eI2NPVariableTunnelBuildReply, "warn - Tunnel: Pending tunnel for message 4242 not found"},
      {i2p::eI2NPOutboundTunnelBuildReply, "warn - Tunnel: Pending tunnel for message 4242 not found"},
      {i2p::eI2NPData, "warn - Tunnel: Unexpected message type 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Two cases expect the same line, so without clearing, the second could pass on the line
    // logged by the first.
    log.Clear();
    auto msg = Typed(c.type);
    msg->SetMsgID(4242);
    Pass({msg});
    EXPECT_TRUE(log.WaitFor(c.line));
  }
  EXPECT_EQ(tunnels.lookups, 0);
}

TEST_F(TunnelsTest, GatewayMessageHandsOverTheEnclosedMessage) {
  auto inner = MakeMessage(300, i2p::eI2NPDeliveryStatus);
  Pass({TunnelGatewayFor(100, inner)});
  ASSERT_EQ(a->gatewayMessages.size(), 1u);
  EXPECT_EQ(Whole(*a->gatewayMessages[0]), Whole(*inner));
  EXPECT_TRUE(log.WaitFor("debug - Tunnel: Gateway of 300 bytes for tunnel 100, msg type 10"));
}

TEST_F(TunnelsTest, MalformedGatewayMessagesAreDropped) {
  auto inner = MakeMessage(300);
  // The length field runs past the end.
  auto tooLong = TunnelGatewayFor(100, inner);
  // The gateway header is a 4-byte tunnel ID followed by a 2-byte length. The enclosed message has
  // 300 bytes, so 301 is the smallest length that overruns.
  htobe16buf(tooLong->GetPayload() + 4, 301);
  // The error line reports the buffer's end position, not the length of the payload, so the
  // expected text is built from this value.
  size_t end = tooLong->end;
  // Shorter than the header it should enclose.
  auto tiny = TunnelGatewayFor(100, inner);
  // One byte less than the 16 bytes of an I2NP header.
  htobe16buf(tiny->GetPayload() + 4, 15);
  // Not even the gateway header.
  auto stub = Typed(i2p::eI2NPTunnelGateway);
  // Leaves the 16-byte I2NP header and 5 payload bytes, one short of the 6-byte gateway header.
  stub->end = stub->offset + 16 + 5;
  stub->UpdateSize();
  Pass({tooLong, tiny, stub});
  EXPECT_TRUE(log.WaitFor("error - Tunnel: Gateway payload 301 exceeds message length " + std::to_string(end)));
  EXPECT_TRUE(log.WaitFor("error - Tunnel: Gateway payload 15 is shorter than an I2NP header"));
  EXPECT_TRUE(log.WaitFor("warn - Tunnel: TunnelGateway payload of 5 bytes is too short, dropped"));
  EXPECT_TRUE(a->gatewayMessages.empty());
  // The two messages for tunnel 100 share one lookup although both are dropped; the stub adds
  // none.
  EXPECT_EQ(tunnels.lookups, 1);
}

// A refused tunnel must not replace the one that holds the ID, so 100 still yields A. The second
// removal shows that an ID no longer in the table is accepted quietly.
TEST_F(TunnelsTest, TableRefusesTakenIDs) {
  EXPECT_FALSE(tunnels.AddTunnel(std::make_shared<RecordingTunnel>("C", 100, events)));
  EXPECT_FALSE(tunnels.AddTunnel(nullptr));
  EXPECT_EQ(tunnels.GetTunnel(100), a);
  tunnels.RemoveTunnel(100);
  EXPECT_EQ(tunnels.GetTunnel(100), nullptr);
  tunnels.RemoveTunnel(100);
}

TEST_F(TunnelsTest, PeriodicWorkOnlyOnlineAndWhenDue) {
  // Puts the clock offset back on any way out of the test, since it is global and would shift the
  // time for later tests.
  struct Restore {
    ~Restore() { i2p::util::SetTimeOffset(offset); }
    int64_t offset = i2p::util::GetTimeOffset();
  } restore;
  // In the order tunnels, pools, cleanups; the vectors below are read that way.
  auto counts = [this] {
    return std::vector<int>{tunnels.manageTunnels, tunnels.managePools, tunnels.cleanups};
  };
  transports->online = false;
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0}));
  // The first online round runs all three.
  transports->online = true;
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1}));
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1}));
  // A clock that goes back, by however little, runs them all again.
  for (int64_t back : {-1, -3600}) {
    // Offsets are in seconds. Each step back is before the last recorded run, first by one second
    // and then by nearly an hour more, so each adds one to every counter: 1 becomes 3.
    i2p::util::SetTimeOffset(restore.offset + back);
    tunnels.RunPeriodicWork();
    i2p::util::SetTimeOffset(restore.offset);
  }
  EXPECT_EQ(counts(), (std::vector<int>{3, 3, 3}));
  tunnels.RunPeriodicWork();  // back to now: forward of 3600 s
  EXPECT_EQ(counts(), (std::vector<int>{4, 4, 4}));
  // Forward: each at its own interval.
  i2p::util::SetTimeOffset(restore.offset + 5);
  // After 5 s only the pools are due. At 15 s tunnels are due too, and pools again, 10 s after
  // their last run. At 120 s the cleanup joins them.
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{4, 5, 4}));
  i2p::util::SetTimeOffset(restore.offset + 15);
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{5, 6, 4}));
  i2p::util::SetTimeOffset(restore.offset + 120);
  tunnels.RunPeriodicWork();
  EXPECT_EQ(counts(), (std::vector<int>{6, 7, 5}));
}

// With no results yet the running rate starts at 10 percent, while the total rate is 0 rather than
// a division by zero.
TEST_F(TunnelsTest, CreationSuccessRate) {
  EXPECT_EQ(tunnels.GetTunnelCreationSuccessRate(), 10);
  EXPECT_EQ(tunnels.GetTotalTunnelCreationSuccessRate(), 0);
  // The very first result replaces the starting value entirely, its weight being 0.0005 + 0.9995 /
  // 1 = 1. A fresh manager is needed for each outcome.
  for (bool success : {true, false}) {
    TestTunnels t;
    success ? t.SuccesiveTunnelCreation() : t.FailedTunnelCreation();
    EXPECT_EQ(t.GetPreciseTunnelCreationSuccessRate(), success ? 100.0 : 0.0);
    EXPECT_EQ(t.GetTotalTunnelCreationSuccessRate(), success ? 100 : 0);
  }
  // Later results weigh 0.0005 + 0.9995 / (n + 1).
  tunnels.SuccesiveTunnelCreation();
  tunnels.FailedTunnelCreation();
  // The second result has n = 1, so its weight is 0.50025, and a failure after a success leaves
  // 49.975 percent. The total rate counts plainly: one success in three gives 33.
  double x = 0.0005 + 0.9995 / 2;
  EXPECT_NEAR(tunnels.GetPreciseTunnelCreationSuccessRate(), (1 - x) * 100, 1e-9);
  tunnels.FailedTunnelCreation();
  EXPECT_EQ(tunnels.GetTotalTunnelCreationSuccessRate(), 33);
  EXPECT_EQ(tunnels.GetTunnelCreationSuccessRate(),
            static_cast<int>(std::lround(tunnels.GetPreciseTunnelCreationSuccessRate())));
}

TEST_F(TunnelsTest, TransitLimit) {
  EXPECT_EQ(tunnels.GetMaxNumTransitTunnels(), 25000u);
  // Zero is ignored and keeps the default. Setting the value already in force logs nothing, so the
  // three calls leave just one line.
  tunnels.SetMaxNumTransitTunnels(0);
  EXPECT_EQ(tunnels.GetMaxNumTransitTunnels(), 25000u);
  tunnels.SetMaxNumTransitTunnels(25000);
  tunnels.SetMaxNumTransitTunnels(300);
  EXPECT_EQ(tunnels.GetMaxNumTransitTunnels(), 300u);
  // The lines are counted rather than waited for, so pending ones have to be written first.
  log.Flush();
  size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find("Max number of transit tunnels set to") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.Contains("debug - Tunnel: Max number of transit tunnels set to 300"));
  EXPECT_EQ(tunnels.GetCongestionLevel(), 0);
}

// Endpoint buffers must start at a multiple of 6 and hop buffers at a multiple of 12. Several
// rounds are made because a single address could fit by chance.
TEST_F(TunnelsTest, BuffersComeAlignedFromThePools) {
  for (int i = 0; i < 3; i++) {
    auto endpoint = tunnels.NewI2NPTunnelMessage(true);
    EXPECT_EQ(endpoint->capacity, 2106u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(endpoint->GetBuffer() - 6) % 6, 0u);
    // Past the header reserve come 6 bytes and then a shift of at most 5 to reach the alignment.
    EXPECT_LT(endpoint->offset, i2p::I2NP_HEADER_RESERVE + 6 + 6);
    auto hop = tunnels.NewI2NPTunnelMessage(false);
    EXPECT_EQ(hop->capacity, 1078u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hop->GetBuffer()) % 12, 0u);
    EXPECT_EQ(hop->GetLength(), 16u);
  }
  // A buffer that outlives its manager still goes back to a pool that lives.
  MessagePtr late;
  {
    TestTunnels t;
    // Outlives t, which is destroyed at the end of this block; the reset below then releases the
    // buffer without its manager.
    late = t.NewI2NPTunnelMessage(true);
  }
  late.reset();
}

// As the daemon wires the running manager: reached through the lower layers'
// entries from its start to its stop, and not after.
TEST_F(TunnelsTest, WiredManagerIsReachedUntilUnwired) {
  EXPECT_FALSE(i2p::GetI2NPTunnelsEntries()->PostTunnelData);
  // Makes the precise rate 100, which can't be mistaken for the starting value when read through
  // the netdb entry below.
  tunnels.SuccesiveTunnelCreation();
  i2p::util::WireTunnels(tunnels);
  tunnels.Start();
  auto entries = i2p::GetI2NPTunnelsEntries();
  ASSERT_TRUE(entries->PostTunnelData);
  ASSERT_TRUE(entries->PostTunnelDataList);
  EXPECT_EQ(i2p::NewI2NPTunnelMessage(true)->capacity, 2106u);
  ASSERT_TRUE(i2p::GetRouterTunnelsEntries()->GetCongestionLevel);
  EXPECT_EQ(i2p::GetRouterTunnelsEntries()->GetCongestionLevel(), 0);
  ASSERT_TRUE(i2p::data::GetNetDbTunnelsEntries()->GetPreciseTunnelCreationSuccessRate);
  EXPECT_EQ(i2p::data::GetNetDbTunnelsEntries()->GetPreciseTunnelCreationSuccessRate(), 100.0);

  // Through the message layer's entries to the thread, which flushes the run.
  I2NPMessageList list{TunnelDataFor(100), TunnelDataFor(100)};
  entries->PostTunnelDataList(list);
  EXPECT_TRUE(list.empty());
  // The events come out the same whether this message joins the running pass or gets one of its
  // own: the change of tunnel or the end of the pass flushes A first either way.
  entries->PostTunnelData(TunnelDataFor(200));
  EXPECT_TRUE(testutil::WaitUntil([this] { return events.Size() == 5; }, std::chrono::seconds(30)));
  EXPECT_EQ(events.Events(), (Events{"A:data", "A:data", "A:flush", "B:data", "B:flush"}));

  tunnels.Stop();
  i2p::util::UnwireTunnels(tunnels);
  EXPECT_FALSE(i2p::GetI2NPTunnelsEntries()->PostTunnelData);
  EXPECT_FALSE(i2p::GetI2NPTunnelsEntries()->NewI2NPTunnelMessage);
  EXPECT_FALSE(i2p::GetRouterTunnelsEntries()->GetCongestionLevel);
  EXPECT_FALSE(i2p::data::GetNetDbTunnelsEntries()->GetPreciseTunnelCreationSuccessRate);
}

TEST_F(TunnelsTest, ThreadTakesWhatIsLeftAtTheBoundWithoutAnotherPost) {
  tunnels.Start();
  I2NPMessageList list;
  // Alternating runs of 25 for A and B. One post of 250 exceeds the hundred after which a pass
  // ends, so the thread has to go on without being woken by another post.
  for (int i = 0; i < 250; i++) list.push_back(TunnelDataFor(i % 50 < 25 ? 100 : 200));
  tunnels.PostTunnelData(list);
  // Waits on the data events alone. The last flush comes after the last data event, so it gets a
  // wait of its own.
  EXPECT_TRUE(testutil::WaitUntil(
      [this] {
        auto e = events.Events();
        return std::count(e.begin(), e.end(), "A:data") + std::count(e.begin(), e.end(), "B:data") == 250;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(testutil::WaitUntil([this] { return events.Events().back().find(":flush") != std::string::npos; },
                                  std::chrono::seconds(30)));
  // Periodic work ran too, while online.
  EXPECT_TRUE(testutil::WaitUntil([this] { return tunnels.manageTunnels > 0; }, std::chrono::seconds(30)));
  tunnels.Stop();
}

TEST_F(TunnelsTest, ExceptionInAPassIsLoggedAndTheThreadGoesOn) {
  std::atomic<int> thrown{0};
  a->onData = [&thrown] {
    // Post-increment: the first call sees 0 and throws, the second sees 1 and returns, leaving the
    // counter at 2. It is atomic because the tunnel thread writes it while the test thread reads
    // it.
    if (!thrown++) throw std::runtime_error("tunnel broke");
  };
  tunnels.Start();
  tunnels.PostTunnelData(TunnelDataFor(100));
  EXPECT_TRUE(log.WaitFor("error - Tunnel: Runtime exception: tunnel broke", std::chrono::seconds(30)));
  tunnels.PostTunnelData(TunnelDataFor(100));
  EXPECT_TRUE(testutil::WaitUntil([&thrown] { return thrown == 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(testutil::WaitUntil([this] { return events.Events().back() == "A:flush"; }, std::chrono::seconds(30)));
  tunnels.Stop();
}

// Two real endpoints with different IDs, layers and hop counts get their fragments alternately, so
// the tunnel changes at nearly every message. Partly rebuilt messages must survive these switches
// and the flushes between them.
TEST_F(TunnelsTest, InterleavedTunnelsEachReassembleTheirOwn) {
  LocalDeliveries local;
  GatewayTunnel gatewayC(300, HashOf(60), 2), gatewayD(400, HashOf(61), 5);
  auto c = std::make_shared<EndpointTunnel>(300, &gatewayC.Layers(), true);
  auto d = std::make_shared<EndpointTunnel>(400, &gatewayD.Layers(), true);
  ASSERT_TRUE(tunnels.AddTunnel(c));
  ASSERT_TRUE(tunnels.AddTunnel(d));
  std::vector<Bytes> want;
  auto send = [&](GatewayTunnel& gateway) {
    std::vector<i2p::tunnel::TunnelMessageBlock> blocks;
    for (size_t len : {3000u, 40u, 1001u, 7000u}) {
      blocks.push_back(Block(MakeMessage(len)));
      // The expected bytes are copied before the block goes to the gateway.
      want.push_back(Whole(*blocks.back().data));
    }
    gateway.Send(blocks);
    return transports->TakeAll();
  };
  auto fromC = send(gatewayC), fromD = send(gatewayD);
  std::vector<MessagePtr> mixed;
  // Takes one message from each in turn; when the shorter list runs out, the rest of the longer
  // one follows.
  for (size_t i = 0; i < std::max(fromC.size(), fromD.size()); i++) {
    if (i < fromC.size()) mixed.push_back(fromC[i]);
    if (i < fromD.size()) mixed.push_back(fromD[i]);
  }
  Pass(mixed);
  std::vector<Bytes> got;
  for (const auto& m : local.Take()) got.push_back(Whole(*m));
  // Messages finish in an order set by the mixing, while want lists those of C before those of D,
  // so both are sorted before the comparison.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
}
