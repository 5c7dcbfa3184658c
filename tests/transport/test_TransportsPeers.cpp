/*
 * Drives the manager's peer table through its public calls and checks what becomes of queued
 * messages. A send to a router without a session creates a peer entry, queues the messages there
 * and starts a connection attempt on the fake transports; PeerConnected then hands the queue to
 * the session, while a failure, limit or timeout erases the entry and runs the drop callbacks. The
 * work is done on the manager's own thread, so the tests wait with Send, Sync or OnThread before
 * they look at results. Router profiles, the database and the router context are global, so marks
 * set on them are taken back.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <thread>

#include <set>
#include <stdexcept>

#include "TransportTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"

using namespace transporttest;
using i2p::transport::MessageList;
using i2p::transport::Peer;

namespace {

// Gives each test a freshly started manager with fake connectors. IsConnected on it means that the
// table has an entry for the router, with or without a session.
class TransportsPeers : public ::testing::Test {
 protected:
  void SetUp() override { t.Start(true, true); }
  void TearDown() override { t.Stop(); }

  // Posts the messages and waits for the manager to handle them.
  void Send(const IdentHash& ident, MessageList msgs) {
    // The future becomes ready when the manager has dealt with the batch, so table and queue can
    // be checked right after Send returns.
    auto f = t.SendMessages(ident, std::move(msgs));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  static MessageList Messages(size_t n, std::atomic<int>* dropped = nullptr) {
    MessageList l;
    for (size_t i = 0; i < n; i++) l.push_back(Message(dropped));
    return l;
  }

  // Counts the drop callbacks that ran, and those that ran while the peers
  // mutex was held: a callback may call back into the manager.
  struct DropProbe {
    // Atomic because callbacks run on the manager's thread or on the caller's, and the lock
    // attempt on a third one.
    std::atomic<int> dropped{0}, underLock{0};
  };
  // The callbacks share ownership of the probe, so it lives as long as any message that could
  // still report to it.
  MessageList Probed(size_t n, const std::shared_ptr<DropProbe>& probe) {
    MessageList l;
    for (size_t i = 0; i < n; i++) {
      auto m = Message();
      m->dropCallback = [this, probe] {
        // Counted before the lock is tried, so underLock is final only when the callback has
        // returned; seeing the expected number of drops is not enough for reading it.
        probe->dropped++;
        // tried from another thread: a try_lock by the holder is undefined
        std::thread([this, probe] {
          if (t.PeersMutex().try_lock())
            t.PeersMutex().unlock();
          else
            probe->underLock++;
        }).join();
      };
      l.push_back(std::move(m));
    }
    return l;
  }

  Connectors c;  // before the manager: its servers come from these
  TestTransports t;
};

// Tests call this twice with the same host and treat the results as two routers: the identity does
// not come from the address.
std::shared_ptr<RouterInfo> NTCP2Record(const std::string& host = "45.10.0.1") {
  transporttest::RecordOptions o;
  o.ntcp2v4 = host;
  return AddRecord(o);
}

}  // namespace

TEST_F(TransportsPeers, ConnectingPeerCountsAsConnected) {
  auto r = NTCP2Record();
  ASSERT_TRUE(r);
  EXPECT_FALSE(t.IsConnected(r->GetIdentHash()));
  Send(r->GetIdentHash(), Messages(1));
  EXPECT_TRUE(t.IsConnected(r->GetIdentHash()));
  ASSERT_EQ(c.ntcp2->Attempts().size(), 1u);
  EXPECT_EQ(c.ntcp2->Attempts()[0].address->host.to_string(), "45.10.0.1");
  // No session exists yet, so the message waits in the peer's queue.
  EXPECT_EQ(t.NumDelayed(r->GetIdentHash()), 1u);
}

TEST_F(TransportsPeers, DelayedQueueLimits) {
  auto r = NTCP2Record();
  ASSERT_TRUE(r);
  const auto ident = r->GetIdentHash();
  std::atomic<int> dropped{0};
  // A batch is measured against the queue as it was before the batch, here empty, so all 75 are
  // taken.
  Send(ident, Messages(75, &dropped));
  ASSERT_EQ(t.NumDelayed(ident), 75u);
  Send(ident, Messages(1, &dropped));  // 75 queued: still queued
  EXPECT_EQ(t.NumDelayed(ident), 76u);
  EXPECT_EQ(dropped, 0);
  Send(ident, Messages(1, &dropped));  // 76 queued: a droppable one goes at once
  EXPECT_EQ(t.NumDelayed(ident), 76u);
  EXPECT_EQ(dropped, 1);
  Send(ident, Messages(1));  // one without a callback is kept
  EXPECT_EQ(t.NumDelayed(ident), 77u);
  // 77 + 73 = 150, the largest queue that is still kept. These have no callback and so do not add
  // to the count.
  Send(ident, Messages(73));
  ASSERT_EQ(t.NumDelayed(ident), 150u);
  testutil::LogCapture log;
  // The queue already holds 150, so this message makes the manager erase the peer instead of
  // queueing.
  Send(ident, Messages(1));
  EXPECT_FALSE(t.IsConnected(ident));
  EXPECT_TRUE(log.WaitFor("Transports: Delayed messages queue size to " + ident.ToBase64() + " exceeds 150"));
  // One was dropped at 76 queued, and 75 + 1 with callbacks were still in the queue: 1 + 76 = 77.
  // The other 74 queued messages had no callback.
  EXPECT_EQ(dropped, 77) << "the erased peer's queue goes with its callbacks";
}

TEST_F(TransportsPeers, RouterBannedWhileQueueingIsDropped) {
  // With 14 queued the next message is the 15th and triggers the ban test; with 15 queued it is
  // the 16th and passes by it.
  for (size_t queued : {14u, 15u}) {
    SCOPED_TRACE(queued);
    auto r = NTCP2Record();
    ASSERT_TRUE(r);
    const auto ident = r->GetIdentHash();
    auto msgs = Messages(queued);
    // Weak pointers taken before the move: they watch the messages without keeping them alive, so
    // expiry shows that the manager let go of them.
    std::vector<std::weak_ptr<i2p::I2NPMessage> > held(msgs.begin(), msgs.end());
    Send(ident, std::move(msgs));
    ASSERT_EQ(t.NumDelayed(ident), queued);
    // The ban comes after the first batch on purpose, since a router banned beforehand would be
    // refused before anything was queued.
    i2p::data::GetRouterProfile(ident)->Unreachable(true);
    ASSERT_TRUE(i2p::data::IsRouterBanned(ident));
    Send(ident, Messages(1));
    if (queued == 14) {
      EXPECT_FALSE(t.IsConnected(ident));
      for (auto& w : held) EXPECT_TRUE(w.expired()) << "queued message kept";
    } else {
      EXPECT_TRUE(t.IsConnected(ident)) << "the ban is tested only when the queue reaches 15";
      EXPECT_EQ(t.NumDelayed(ident), queued + 1);
    }
    i2p::data::GetRouterProfile(ident)->Unreachable(false);
  }
}

// A tunnel keeps the future of its hand-over to learn the session: messages
// the manager turned away must not live on in it (their drop callbacks may
// hold the tunnel).
TEST_F(TransportsPeers, MessagesTurnedAwayAreNotKeptByTheHandOver) {
  for (bool banned : {true, false}) {
    SCOPED_TRACE(banned ? "banned router" : "restricted routes");
    auto r = NTCP2Record(), trusted = NTCP2Record();
    ASSERT_TRUE(r && trusted);
    const auto ident = r->GetIdentHash();
    if (banned) {
      i2p::data::GetRouterProfile(ident)->Unreachable(true);
      ASSERT_TRUE(i2p::data::IsRouterBanned(ident));
    } else
      t.RestrictRoutesToRouters({trusted->GetIdentHash()});
    auto msgs = Messages(2);
    std::vector<std::weak_ptr<i2p::I2NPMessage> > held(msgs.begin(), msgs.end());
    // The future stays in scope until the end of the round. Anything its shared state still held
    // would therefore show as a weak pointer that has not expired.
    auto f = t.SendMessages(ident, std::move(msgs));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(t.IsConnected(ident));
    for (auto& w : held) EXPECT_TRUE(w.expired()) << "kept by the future";
    if (banned)
      i2p::data::GetRouterProfile(ident)->Unreachable(false);
    else
      t.RestrictRoutesToRouters({});
  }
}

TEST_F(TransportsPeers, OldRouterGetsNoPeerUnlessHighBandwidth) {
  const struct {
    const char* version;
    const char* caps;
    bool peer;
  } cases[] = {{"0.9.57", "LR", false}, {"0.9.58", "LR", true}, {"0.9.57", "PR", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " + k.caps);
    transporttest::RecordOptions o;
    o.ntcp2v4 = "45.10.0.2";
    o.version = k.version;
    o.caps = k.caps;
    auto r = AddRecord(o);
    ASSERT_TRUE(r);
    Send(r->GetIdentHash(), Messages(1));
    EXPECT_EQ(t.IsConnected(r->GetIdentHash()), k.peer);
  }
}

TEST_F(TransportsPeers, ExhaustedTransportsDropWithCallbacks) {
  auto r = NTCP2Record();
  ASSERT_TRUE(r);
  // The record has a single NTCP2 address, so one refusal leaves no transport to try and the
  // router is marked unreachable.
  c.ntcp2->accept = [](const RouterInfo::Address&) { return false; };
  std::atomic<int> dropped{0};
  Send(r->GetIdentHash(), Messages(3, &dropped));
  EXPECT_FALSE(t.IsConnected(r->GetIdentHash()));
  EXPECT_EQ(dropped, 3);
  EXPECT_TRUE(r->IsUnreachable());
  // The database is global, so the mark is taken back for the tests that follow.
  i2p::data::netdb.SetUnreachable(r->GetIdentHash(), false);
}

// Neither a peer entry nor an attempt on either transport may come of it; an entry would wait for
// a session that cannot come.
TEST_F(TransportsPeers, MessagesToOurselvesNeverReachATransport) {
  Send(i2p::context.GetIdentHash(), Messages(2));
  EXPECT_FALSE(t.IsConnected(i2p::context.GetIdentHash()));
  EXPECT_TRUE(c.ntcp2->Attempts().empty());
  EXPECT_TRUE(c.ssu2->Attempts().empty());
}

// Second transport of the list succeeds: the first is reported unreachable.
TEST_F(TransportsPeers, EstablishedSessionReportsTheTransportsThatFailed) {
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.10.0.3";
  o.ntcp2v6 = "2a01:4f8::3";
  auto r = AddRecord(o);
  ASSERT_TRUE(r);
  // Makes sure the v6 bit is set at the start. Without this, the later check that it is gone could
  // pass for a record that never had it.
  ASSERT_TRUE(r->GetReachableTransports() & RouterInfo::eNTCP2V6);
  // v6 is tried first and refused, and v4 is then accepted within the same Send, which gives the
  // two attempts below.
  c.ntcp2->accept = [](const RouterInfo::Address& a) { return a.host.is_v4(); };
  Send(r->GetIdentHash(), Messages(2));
  ASSERT_EQ(c.ntcp2->Attempts().size(), 2u);
  EXPECT_TRUE(c.ntcp2->Attempts()[0].address->host.is_v6());
  auto s = Session(r, "45.10.0.3");
  s->SetEstablished(true);
  // The new session takes over the queue, settles which transports failed and resets the attempt
  // count.
  t.PeerConnected(s);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(s->NumSent(), 2u);
  EXPECT_FALSE(r->GetReachableTransports() & RouterInfo::eNTCP2V6);
  EXPECT_TRUE(r->GetReachableTransports() & RouterInfo::eNTCP2V4);
  auto peer = t.FindPeer(r->GetIdentHash());
  ASSERT_TRUE(peer);
  // The record is needed just for choosing addresses while connecting, so the entry lets go of it
  // once a session is up.
  EXPECT_FALSE(peer->router) << "a connected peer keeps no record";
  EXPECT_EQ(peer->numAttempts, 0);
}

TEST_F(TransportsPeers, OwnDatabaseStoreFirstGetsShortTimeoutAndNoExtraRecord) {
  for (bool ownStore : {true, false}) {
    SCOPED_TRACE(ownStore);
    auto r = NTCP2Record();
    ASSERT_TRUE(r);
    MessageList msgs;
    if (ownStore) {
      auto m = i2p::NewI2NPShortMessage();
      // The payload opens with our own identity hash, which tells the manager that this store is
      // about our own router. Put another hash here and the case would behave like the plain
      // message.
      std::memcpy(m->GetPayload(), i2p::context.GetIdentHash(), 32);
      m->end += 40;
      m->FillI2NPMessageHeader(i2p::eI2NPDatabaseStore);
      msgs.push_back(m);
    } else
      msgs.push_back(Message());
    Send(r->GetIdentHash(), std::move(msgs));
    auto s = IncomingSession(r->GetIdentHash(), "45.10.0.1");
    s->SetEstablished(true);
    t.PeerConnected(s);
    ASSERT_TRUE(t.Sync());
    EXPECT_EQ(s->NumSent(), 1u);
    // A session opened to deliver our own record gets a timeout of 10 in place of 30. It also
    // needs no extra copy of that record, as the queued message already is one.
    EXPECT_EQ(s->GetTerminationTimeout(), ownStore ? 10 : 30);
    EXPECT_EQ(s->LocalRouterInfoSent(), ownStore ? 0 : 1);
  }
}

TEST_F(TransportsPeers, SubnetCountsFollowSessions) {
  auto r1 = NTCP2Record("45.11.0.1"), r2 = NTCP2Record("45.11.0.2");
  ASSERT_TRUE(r1 && r2);
  auto s1 = IncomingSession(r1->GetIdentHash(), "45.11.0.1");
  auto s2 = IncomingSession(r2->GetIdentHash(), "45.11.0.77");
  const auto network = boost::asio::ip::make_address("45.11.0.0");
  t.PeerConnected(s1);
  t.PeerConnected(s2);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(t.GetSubnetCount(network), 2);
  EXPECT_TRUE(t.IsConnected(r1->GetIdentHash()));
  t.PeerDisconnected(s1);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(t.GetSubnetCount(network), 1);
  EXPECT_FALSE(t.IsConnected(r1->GetIdentHash()));
  t.PeerDisconnected(s2);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(t.GetSubnetCount(network), 0);
}

TEST_F(TransportsPeers, SendMessageWhileOfflineSendsNothing) {
  auto r = NTCP2Record();
  ASSERT_TRUE(r);
  t.SetOnline(false);
  EXPECT_EQ(i2p::context.GetError(), i2p::eRouterErrorOffline);
  std::atomic<int> dropped{0};
  // While offline the single form hands back a future without state. Callers must test valid()
  // before waiting on it, as wait_for on such a future is undefined.
  auto f = t.SendMessage(r->GetIdentHash(), Message(&dropped));
  EXPECT_FALSE(f.valid());
  // Read before Sync: the message is given up in the calling thread, not on the manager's.
  EXPECT_EQ(dropped, 1) << "the discarded message's drop callback runs";
  ASSERT_TRUE(t.Sync());
  EXPECT_FALSE(t.IsConnected(r->GetIdentHash()));
  // the list form does not look at the switch
  Send(r->GetIdentHash(), Messages(1));
  EXPECT_TRUE(t.IsConnected(r->GetIdentHash()));
  t.SetOnline(true);
  i2p::context.SetError(i2p::eRouterErrorNone);
}

TEST_F(TransportsPeers, PeerWithoutSessionIsDroppedAfter15Seconds) {
  auto r = NTCP2Record();
  ASSERT_TRUE(r);
  std::atomic<int> dropped{0};
  Send(r->GetIdentHash(), Messages(2, &dropped));
  // This pointer keeps the Peer alive after it leaves the table, so the two drops counted below
  // come from the cleanup itself and not from the object's destruction.
  auto peer = t.FindPeer(r->GetIdentHash());
  ASSERT_TRUE(peer);
  // The time is passed in, so no real waiting is needed. An age of exactly 15 seconds is kept and
  // 16 is dropped.
  ASSERT_TRUE(t.OnThread([&] { t.CleanupPeers(peer->creationTime + 15); }));
  EXPECT_TRUE(t.IsConnected(r->GetIdentHash()));
  ASSERT_TRUE(t.OnThread([&] { t.CleanupPeers(peer->creationTime + 16); }));
  EXPECT_FALSE(t.IsConnected(r->GetIdentHash()));
  EXPECT_EQ(dropped, 2);
}

TEST_F(TransportsPeers, RestrictedRoutesDropMessagesToOthers) {
  auto trusted = NTCP2Record(), other = NTCP2Record();
  ASSERT_TRUE(trusted && other);
  t.RestrictRoutesToRouters({trusted->GetIdentHash()});
  Send(other->GetIdentHash(), Messages(1));
  EXPECT_FALSE(t.IsConnected(other->GetIdentHash()));
  Send(trusted->GetIdentHash(), Messages(1));
  EXPECT_TRUE(t.IsConnected(trusted->GetIdentHash()));
  // an untrusted router that connects to us is sent away
  auto s = IncomingSession(other->GetIdentHash(), "45.10.0.9");
  t.PeerConnected(s);
  ASSERT_TRUE(t.Sync());
  // The incoming session is told to end once, and its router gets no entry in the table.
  EXPECT_EQ(s->DoneCalls(), 1);
  EXPECT_FALSE(t.IsConnected(other->GetIdentHash()));
  t.RestrictRoutesToRouters({});
}

TEST_F(TransportsPeers, UnknownRouterWaitsForItsRecord) {
  auto r = NTCP2Record("45.12.0.1");
  ASSERT_TRUE(r);
  // an identity the database does not hold
  IdentHash unknown = r->GetIdentHash();
  // Flipping the bits of the first byte gives a well-formed hash under which the database holds no
  // router.
  unknown.data()[0] ^= 0xFF;
  testutil::LogCapture log;
  auto msgs = Messages(2);
  // Taken before the batch is moved away, to see later that the failed lookup released the
  // message.
  std::weak_ptr<i2p::I2NPMessage> held = msgs.front();
  Send(unknown, std::move(msgs));
  EXPECT_TRUE(log.WaitFor("Transports: RouterInfo for " + unknown.ToBase64() + " not found, requested"));
  EXPECT_TRUE(t.IsConnected(unknown));
  EXPECT_TRUE(c.ntcp2->Attempts().empty());
  // A null record is how a failed lookup is reported. The waiting entry and its queue are given up
  // then.
  t.RequestComplete(nullptr, unknown);
  ASSERT_TRUE(t.Sync());
  EXPECT_TRUE(log.WaitFor("Transports: RouterInfo not found, failed to send messages"));
  EXPECT_FALSE(t.IsConnected(unknown));
  EXPECT_TRUE(held.expired());

  // the record arrives: the peer connects with it
  const auto ident = r->GetIdentHash();
  i2p::data::netdb.SetUnreachable(ident, false);
  auto peer = std::make_shared<Peer>(nullptr, i2p::util::GetSecondsSinceEpoch());
  ASSERT_TRUE(t.OnThread([&] {
    // as if the lookup had started: the table holds a peer without record
    std::lock_guard<std::mutex> l(t.PeersMutex());
    t.Table()[ident] = peer;
  }));
  t.RequestComplete(r, ident);
  ASSERT_TRUE(t.Sync());
  // The unknown router led to no attempt, so this single one belongs to the record that arrived.
  ASSERT_EQ(c.ntcp2->Attempts().size(), 1u);
  EXPECT_EQ(c.ntcp2->Attempts()[0].ident, ident);
}

TEST_F(TransportsPeers, LastSessionClosingWithQueuedMessagesConnectsAgain) {
  auto r = NTCP2Record("45.13.0.1");
  ASSERT_TRUE(r);
  const auto ident = r->GetIdentHash();
  auto s = Session(r, "45.13.0.1");
  s->SetEstablished(true);
  t.PeerConnected(s);
  ASSERT_TRUE(t.Sync());
  ASSERT_TRUE(t.IsConnected(ident));
  // a message queued while no session is left, then the session closes
  ASSERT_TRUE(t.OnThread([&] { t.FindPeer(ident)->delayedMessages.push_back(Message()); }));
  t.PeerDisconnected(s);
  ASSERT_TRUE(t.Sync());
  EXPECT_TRUE(t.IsConnected(ident));
  // The first session was handed in ready-made and counted as no attempt. The one seen here is the
  // reconnection started for the queued message.
  EXPECT_EQ(c.ntcp2->Attempts().size(), 1u);
  // and without queued messages the peer goes
  auto s2 = Session(r, "45.13.0.1");
  s2->SetEstablished(true);
  t.PeerConnected(s2);
  ASSERT_TRUE(t.Sync());
  // The message that survived the first session goes out on the second. With the queue empty
  // again, the next disconnect removes the peer.
  EXPECT_EQ(s2->NumSent(), 1u);
  t.PeerDisconnected(s2);
  ASSERT_TRUE(t.Sync());
  EXPECT_FALSE(t.IsConnected(ident));
}

// Both routers connect at once and the other's session wins: the NTCP2
// server reports the newcomer before it ends our attempt, which then takes
// nothing with it.
TEST_F(TransportsPeers, AnIncomingSessionReportedBeforeOurAttemptEndsTakesItsMessages) {
  auto r = NTCP2Record("45.14.0.1");
  ASSERT_TRUE(r);
  const auto ident = r->GetIdentHash();
  std::atomic<int> dropped{0};
  Send(ident, Messages(2, &dropped));
  ASSERT_EQ(c.ntcp2->Attempts().size(), 1u);
  auto attempt = Session(r, "45.14.0.1");
  auto incoming = Session(r, "45.14.0.1");
  incoming->SetEstablished(true);
  // The order matters: the incoming session takes both messages first, so when the attempt ends
  // there is no queue left to drop and the entry still has a session.
  t.PeerConnected(incoming);
  t.PeerDisconnected(attempt);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(incoming->NumSent(), 2u);
  EXPECT_EQ(dropped, 0);
  EXPECT_FALSE(r->IsUnreachable());
  EXPECT_TRUE(t.IsConnected(ident));
  // Still the original attempt: the end of the losing session must not start another connection.
  EXPECT_EQ(c.ntcp2->Attempts().size(), 1u);
}

// Every way the manager turns messages away, or gives up on the messages it
// queued, tells their senders: each drop callback runs once, and never under
// the peers mutex.
TEST_F(TransportsPeers, EveryMessageGivenUpRunsItsDropCallbackOnce) {
  using Probe = std::shared_ptr<DropProbe>;
  // The rows run one after another on the same manager, so a row that changes a switch, a
  // restriction, a ban or the connector restores it before returning.
  const struct {
    const char* path;
    std::function<int(const Probe&)> run;  // sends; returns the messages to be dropped
  } rows[] = {
      {"offline",
       [&](const Probe& p) {
         auto r = NTCP2Record();
         t.SetOnline(false);
         t.SendMessage(r->GetIdentHash(), Probed(1, p).front());
         t.SetOnline(true);
         i2p::context.SetError(i2p::eRouterErrorNone);
         return 1;
       }},
      {"routes restricted to others",
       [&](const Probe& p) {
         auto trusted = NTCP2Record(), other = NTCP2Record();
         t.RestrictRoutesToRouters({trusted->GetIdentHash()});
         Send(other->GetIdentHash(), Probed(2, p));
         t.RestrictRoutesToRouters({});
         return 2;
       }},
      {"router banned",
       [&](const Probe& p) {
         const auto ident = NTCP2Record()->GetIdentHash();
         i2p::data::GetRouterProfile(ident)->Unreachable(true);
         EXPECT_TRUE(i2p::data::IsRouterBanned(ident));
         Send(ident, Probed(2, p));
         i2p::data::GetRouterProfile(ident)->Unreachable(false);
         return 2;
       }},
      {"record unreachable",
       [&](const Probe& p) {
         auto r = NTCP2Record();
         r->SetUnreachable(true);
         // Shows that the record's own mark is at work here and not the ban of the row above.
         EXPECT_FALSE(i2p::data::IsRouterBanned(r->GetIdentHash()));
         Send(r->GetIdentHash(), Probed(2, p));
         r->SetUnreachable(false);
         return 2;
       }},
      {"record not reachable from us",
       [&](const Probe& p) {
         transporttest::RecordOptions o;
         o.ssu2v4Unpublished = true;
         auto r = AddRecord(o);
         // Together with the next check this rules out the unreachable mark: what turns the
         // messages away is the lack of an address we can connect to.
         EXPECT_FALSE(r->IsReachableFrom(i2p::context.GetRouterInfo()));
         EXPECT_FALSE(r->IsUnreachable());
         Send(r->GetIdentHash(), Probed(2, p));
         return 2;
       }},
      {"router too old",
       [&](const Probe& p) {
         transporttest::RecordOptions o;
         o.ntcp2v4 = "45.10.0.2";
         o.version = "0.9.57";
         Send(AddRecord(o)->GetIdentHash(), Probed(2, p));
         return 2;
       }},
      {"exception while connecting",
       [&](const Probe& p) {
         testutil::LogCapture log;
         // The exception is raised on the manager's thread in the middle of connecting. It must be
         // caught and logged there, and the messages already handed over must still get their
         // callbacks.
         c.ntcp2->accept = [](const RouterInfo::Address&) -> bool {
           throw std::runtime_error("connector fault");
         };
         Send(NTCP2Record()->GetIdentHash(), Probed(2, p));
         // Send has waited for the batch, so no attempt is using the function when it is replaced.
         c.ntcp2->accept = nullptr;
         EXPECT_TRUE(log.WaitFor("Transports: PostMessages exception:"));
         return 2;
       }},
      {"no transport left",
       [&](const Probe& p) {
         c.ntcp2->accept = [](const RouterInfo::Address&) { return false; };
         auto r = NTCP2Record();
         Send(r->GetIdentHash(), Probed(2, p));
         c.ntcp2->accept = nullptr;
         i2p::data::netdb.SetUnreachable(r->GetIdentHash(), false);
         return 2;
       }},
      {"beyond 75 queued",
       [&](const Probe& p) {
         const auto ident = NTCP2Record()->GetIdentHash();
         // Filled with messages that have no callback, so the one drop counted is the new message
         // and the 76 stay queued.
         Send(ident, Messages(76));
         Send(ident, Probed(1, p));
         return 1;
       }},
      {"queue overflow: the queued and the new",
       [&](const Probe& p) {
         const auto ident = NTCP2Record()->GetIdentHash();
         Send(ident, Probed(150, p));  // one batch on an empty queue: all kept
         EXPECT_EQ(t.NumDelayed(ident), 150u);
         EXPECT_EQ(p->dropped, 0);
         Send(ident, Probed(1, p));
         EXPECT_FALSE(t.IsConnected(ident));
         // 150 queued plus the one that found the queue full.
         return 151;
       }},
      {"banned while queueing: the queued and the new",
       [&](const Probe& p) {
         const auto ident = NTCP2Record()->GetIdentHash();
         Send(ident, Probed(14, p));
         i2p::data::GetRouterProfile(ident)->Unreachable(true);
         Send(ident, Probed(1, p));
         i2p::data::GetRouterProfile(ident)->Unreachable(false);
         EXPECT_FALSE(t.IsConnected(ident));
         // 14 queued plus the 15th, whose arrival brings on the ban test.
         return 15;
       }},
      {"record not found",
       [&](const Probe& p) {
         IdentHash unknown = NTCP2Record()->GetIdentHash();
         unknown.data()[0] ^= 0xFF;
         Send(unknown, Probed(2, p));
         // Nothing is dropped while the lookup is pending; the two messages go when it is reported
         // as failed.
         EXPECT_EQ(t.NumDelayed(unknown), 2u);
         EXPECT_EQ(p->dropped, 0);
         t.RequestComplete(nullptr, unknown);
         return 2;
       }},
      {"no session within 15 seconds",
       [&](const Probe& p) {
         const auto ident = NTCP2Record()->GetIdentHash();
         Send(ident, Probed(2, p));
         auto peer = t.FindPeer(ident);
         // Cleanup runs on the manager's thread with a clock set one second past the limit.
         EXPECT_TRUE(peer && t.OnThread([&] { t.CleanupPeers(peer->creationTime + 16); }));
         return 2;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto probe = std::make_shared<DropProbe>();
    const int expected = row.run(probe);
    // Waits for at least the expected number, since some rows return before the manager has
    // finished. The exact number is compared after the cleanup, when a surplus would show too.
    EXPECT_TRUE(WaitUntil([&] { return probe->dropped >= expected; }));
    // whatever is still queued goes now: a message dropped but kept would
    // show as a second count
    ASSERT_TRUE(t.OnThread([&] { t.CleanupPeers(i2p::util::GetSecondsSinceEpoch() + 3600); }));
    EXPECT_EQ(probe->dropped, expected);
    EXPECT_EQ(probe->underLock, 0);
  }
}

// What a given-up peer dropped does not go out when a session to the router
// comes up after all.
TEST_F(TransportsPeers, MessagesDroppedWithTheirPeerAreNotSentLater) {
  for (bool overflow : {true, false}) {
    SCOPED_TRACE(overflow ? "queue overflow" : "banned while queueing");
    auto r = NTCP2Record("45.15.0.1");
    ASSERT_TRUE(r);
    const auto ident = r->GetIdentHash();
    std::atomic<int> dropped{0};
    // Both batches meet an empty queue and are kept whole; the single message after them is what
    // tips the peer over.
    Send(ident, Messages(overflow ? 150 : 14, &dropped));
    if (!overflow) i2p::data::GetRouterProfile(ident)->Unreachable(true);
    Send(ident, Messages(1, &dropped));
    // Lifted before the session comes up, so the ban cannot be the reason why nothing is sent.
    if (!overflow) i2p::data::GetRouterProfile(ident)->Unreachable(false);
    ASSERT_FALSE(t.IsConnected(ident));
    auto s = Session(r, "45.15.0.1");
    s->SetEstablished(true);
    t.PeerConnected(s);
    ASSERT_TRUE(t.Sync());
    // The session starts a new entry with an empty queue. The drops stay at 150 + 1 = 151 or 14 +
    // 1 = 15, so no message was both dropped and sent.
    EXPECT_EQ(s->NumSent(), 0u);
    EXPECT_EQ(dropped, overflow ? 151 : 15);
    t.PeerDisconnected(s);
    ASSERT_TRUE(t.Sync());
  }
}

// The record lookup fails after an incoming session from the router took the
// waiting messages: the entry goes, as it does, but nothing sent is dropped.
TEST_F(TransportsPeers, FailedLookupAfterTheMessagesWentOutDropsNothing) {
  // Fresh keys give an identity the database has never seen, so the send has to wait for a lookup.
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  ASSERT_FALSE(i2p::data::netdb.FindRouter(ident));
  auto probe = std::make_shared<DropProbe>();
  Send(ident, Probed(2, probe));
  ASSERT_EQ(t.NumDelayed(ident), 2u);
  ritool::RecordSpec spec;
  ritool::AddressSpec a;
  a.host = "45.16.0.1";
  a.port = 12345;
  spec.addresses.push_back(a);
  // Written with the same keys, so the record now in the database has the identity the waiting
  // entry was made for.
  auto bytes = ritool::WriteRecord(keys, spec);
  ASSERT_TRUE(i2p::data::netdb.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size())));
  auto s = IncomingSession(ident, "45.16.0.1");
  s->SetEstablished(true);
  t.PeerConnected(s);
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(s->NumSent(), 2u);
  // The failure is reported late, when the queue has already gone out. The entry is erased, but
  // there is nothing left in it to drop.
  t.RequestComplete(nullptr, ident);
  ASSERT_TRUE(t.Sync());
  EXPECT_FALSE(t.IsConnected(ident));
  EXPECT_EQ(probe->dropped, 0);
  EXPECT_EQ(s->DoneCalls(), 0) << "the session that came in stays up";
  t.PeerDisconnected(s);
  ASSERT_TRUE(t.Sync());
}
