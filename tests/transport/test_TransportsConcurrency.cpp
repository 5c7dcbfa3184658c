// Messages handed to the transports manager from several threads while
// sessions come and go: nothing meant for an established session is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TransportTestHelpers.h"

using namespace transporttest;
using i2p::transport::MessageList;

TEST(TransportsConcurrency, FourSendersWhileSessionsComeAndGo) {
  Connectors c;
  TestTransports t;
  t.Start(true, true);
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.20.0.1";
  auto steady = AddRecord(o);
  o.ntcp2v4 = "45.20.0.2";
  auto flaky = AddRecord(o);
  ASSERT_TRUE(steady && flaky);
  auto s = Session(steady, "45.20.0.1");
  s->SetEstablished(true);
  t.PeerConnected(s);
  ASSERT_TRUE(t.Sync());

  // Four senders post 300 messages apiece to the steady router, so 4 x 300 = 1200 must arrive at
  // its one session.
  constexpr int kSenders = 4, kEach = 300;
  std::atomic<bool> done{false};
  // The flaky router's peer entry is made and removed over and over while the senders post to it,
  // which puts the peer table under change during their hand-overs.
  std::thread churn([&] {
    while (!done) {
      auto f = Session(flaky, "45.20.0.2");
      f->SetEstablished(true);
      t.PeerConnected(f);
      t.PeerDisconnected(f);
    }
  });
  std::thread reader([&] {
    while (!done) {
      t.IsConnected(steady->GetIdentHash());
      t.IsConnected(flaky->GetIdentHash());
      t.GetNumPeers();
    }
  });
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; k++)
    senders.emplace_back([&, k] {
      for (int i = 0; i < kEach; i++) {
        if (i % 2) {
          t.SendMessage(steady->GetIdentHash(), Message());
        } else {
          MessageList l{Message()};
          t.SendMessages(steady->GetIdentHash(), std::move(l));
        }
        // Senders 1 and 3 also write to the flaky router. Those messages may find a session or
        // none, so they are not counted.
        if (k % 2) t.SendMessage(flaky->GetIdentHash(), Message());
      }
    });
  for (auto& th : senders) th.join();
  // Raised after the senders are joined, so the churn lasts as long as messages are being posted.
  done = true;
  churn.join();
  reader.join();
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(s->NumSent(), size_t(kSenders) * kEach);
  t.Stop();
}
