// The sender of tunnel batches: through the transports manager until a
// session to the next hop is established, then straight to that session.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "TunnelTestHelpers.h"
#include "transport/TransportSession.h"
#include "transport/TestSession.h"
#include "tunnel/TunnelTransportSender.h"

using i2p::I2NPMessageList;
using i2p::transport::TransportSession;
using i2p::transport::test::TestSession;
using i2p::tunnel::TransportSessionFuture;
using i2p::tunnel::TunnelTransportSender;
using namespace tunneltest;

namespace {

class TunnelTransportSenderTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestSession> NewSession(bool established) {
    auto session = std::make_shared<TestSession>(nullptr, 1, boost::asio::ip::make_address("127.0.0.1"));
    session->SetEstablished(established);
    return session;
  }

  // The manager's answer, delivered by the test when it likes.
  TransportSessionFuture Answer(std::promise<std::shared_ptr<TransportSession> >& promise) {
    return promise.get_future();
  }

  static I2NPMessageList Batch(size_t n) {
    I2NPMessageList msgs;
    for (size_t i = 0; i < n; i++) msgs.push_back(MakeMessage(100));
    return msgs;
  }

  void Send(size_t n) { sender.SendMessagesTo(target, Batch(n)); }

  ScopedTransports transports;
  TunnelTransportSender sender;
  i2p::data::IdentHash target = HashOf(7);
};

}  // namespace

TEST_F(TunnelTransportSenderTest, EmptyBatchTouchesNothing) {
  std::promise<std::shared_ptr<TransportSession> > promise;
  transports->AnswerNext(Answer(promise));
  Send(0);
  EXPECT_EQ(transports->NumBatches(), 0u);
  // The answer was not consumed: the first real batch gets it.
  Send(1);
  promise.set_value(NewSession(true));
  Send(1);
  EXPECT_EQ(transports->NumBatches(), 1u);
}

TEST_F(TunnelTransportSenderTest, ThroughTheManagerWhilePending) {
  std::promise<std::shared_ptr<TransportSession> > first, second;
  transports->AnswerNext(Answer(first));
  transports->AnswerNext(Answer(second));
  Send(2);
  Send(3);  // still connecting: the manager again, its answer thrown away
  auto batches = transports->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].to, target);
  EXPECT_EQ(batches[0].msgs.size(), 2u);
  EXPECT_EQ(batches[1].msgs.size(), 3u);

  // The first answer counts, not the second.
  auto session = NewSession(true);
  first.set_value(session);
  second.set_value(NewSession(true));
  Send(4);
  EXPECT_EQ(transports->NumBatches(), 2u);
  EXPECT_EQ(session->NumSent(), 4u);
  EXPECT_EQ(sender.GetCurrentTransport(), session);
}

TEST_F(TunnelTransportSenderTest, SessionNotYetEstablishedIsNotUsed) {
  std::promise<std::shared_ptr<TransportSession> > first, second;
  transports->AnswerNext(Answer(first));
  transports->AnswerNext(Answer(second));
  Send(1);
  auto connecting = NewSession(false);
  first.set_value(connecting);
  Send(1);  // the manager again, and its new answer is kept
  EXPECT_EQ(transports->NumBatches(), 2u);
  EXPECT_EQ(connecting->NumSent(), 0u);
  EXPECT_EQ(sender.GetCurrentTransport(), nullptr);

  auto session = NewSession(true);
  second.set_value(session);
  Send(2);
  EXPECT_EQ(session->NumSent(), 2u);
}

TEST_F(TunnelTransportSenderTest, EstablishedSessionTakesEveryLaterBatch) {
  std::promise<std::shared_ptr<TransportSession> > promise;
  transports->AnswerNext(Answer(promise));
  auto session = NewSession(true);
  Send(1);
  promise.set_value(session);
  for (size_t n = 1; n <= 5; n++) Send(n);
  EXPECT_EQ(transports->NumBatches(), 1u);
  EXPECT_EQ(session->NumSent(), 15u);

  // Once the session is gone, back to the manager.
  session.reset();
  EXPECT_EQ(sender.GetCurrentTransport(), nullptr);
  Send(1);
  EXPECT_EQ(transports->NumBatches(), 2u);
}

TEST_F(TunnelTransportSenderTest, ResetReturnsToTheManager) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "with a session" : "with an answer pending");
    TunnelTransportSender s;
    std::promise<std::shared_ptr<TransportSession> > promise;
    transports->AnswerNext(Answer(promise));
    auto session = NewSession(true);
    s.SendMessagesTo(target, Batch(1));
    if (answered) {
      promise.set_value(session);
      s.SendMessagesTo(target, Batch(1));
      ASSERT_EQ(session->NumSent(), 1u);
    }
    size_t before = transports->NumBatches();
    s.Reset();
    EXPECT_EQ(s.GetCurrentTransport(), nullptr);
    if (!answered) promise.set_value(session);  // too late: no longer looked at
    s.SendMessagesTo(target, Batch(1));
    EXPECT_EQ(transports->NumBatches(), before + 1);
    EXPECT_EQ(session->NumSent(), answered ? 1u : 0u);
  }
}

TEST_F(TunnelTransportSenderTest, ByReferenceEmptiesTheCallersList) {
  auto msgs = Batch(3);
  sender.SendMessagesTo(target, msgs);
  EXPECT_TRUE(msgs.empty());
  ASSERT_EQ(transports->NumBatches(), 1u);
  EXPECT_EQ(transports->Batches()[0].msgs.size(), 3u);
}

TEST_F(TunnelTransportSenderTest, InvalidOrAbandonedAnswerCountsAsNoSession) {
  // No answer at all (the manager was not running), then one whose task was
  // dropped before it ran.
  Send(1);
  {
    std::packaged_task<std::shared_ptr<TransportSession>()> task([] { return std::shared_ptr<TransportSession>(); });
    transports->AnswerNext(task.get_future());
  }
  Send(1);
  Send(1);
  // And one that yields no session.
  std::promise<std::shared_ptr<TransportSession> > promise;
  promise.set_value(nullptr);
  transports->AnswerNext(promise.get_future());
  Send(1);
  Send(1);
  EXPECT_EQ(transports->NumBatches(), 5u);
  EXPECT_EQ(sender.GetCurrentTransport(), nullptr);
}

// A closed session may live on for a while in other holders (another
// sender's answer not yet taken): it gets no more batches, which it would
// throw away, and the next one goes to the manager for a new session.
TEST_F(TunnelTransportSenderTest, ClosedSessionStillHeldIsNotUsed) {
  std::promise<std::shared_ptr<TransportSession> > promise;
  transports->AnswerNext(Answer(promise));
  auto session = NewSession(true);
  Send(1);
  promise.set_value(session);
  Send(2);
  ASSERT_EQ(session->NumSent(), 2u);
  session->SetEstablished(false);
  Send(3);
  EXPECT_EQ(session->NumSent(), 2u);
  EXPECT_EQ(transports->NumBatches(), 2u);
  EXPECT_EQ(sender.GetCurrentTransport(), nullptr);
}
