// The client destination's stream calls: creating streams (and how long a
// synchronous one waits), the endpoints by port, listing and deleting
// streams.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "StreamingTestHelpers.h"
#include "common/LogCapture.h"
#include "crypto/Random.h"
#include "data/LeaseSet.h"

using namespace streamtest;
using i2p::stream::Stream;

namespace {

class ClientStreamsTest : public StreamingLinkTest {
 protected:
  void SetUp() override {
    StreamingLinkTest::SetUp();
    MakeLink(61);
  }
};

TEST_F(ClientStreamsTest, StartMakesTheDefaultEndpointOnPortZeroWithoutGzip) {
  auto d = m_Link->Side(0);
  auto endpoint = d->GetStreamingDestination();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->GetLocalPort(), 0);
  EXPECT_EQ(endpoint->GetOwner(), d);
  d->Start();  // a second start keeps it
  EXPECT_EQ(d->GetStreamingDestination(), endpoint);
}

TEST_F(ClientStreamsTest, AsynchronousCreateStreamFindsACachedLeaseSet) {
  auto d = m_Link->Side(0);
  std::shared_ptr<Stream> made;
  bool called = false;
  d->CreateStream(
      [&](std::shared_ptr<Stream> s) {
        made = s;
        called = true;
      },
      m_Link->Side(1)->GetIdentHash(), 80);
  EXPECT_FALSE(called);  // posted to the destination's thread
  ASSERT_TRUE(Run([&] { return called; }, 5000));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->GetRemoteIdentity()->GetIdentHash(), m_Link->Side(1)->GetIdentHash());
  testutil::LogCapture log;
  d->CreateStream(nullptr, m_Link->Side(1)->GetIdentHash(), 80);
  EXPECT_TRUE(log.Contains("Destination: Request callback is not specified in CreateStream"));
}

TEST_F(ClientStreamsTest, SynchronousCreateStreamOnTheDestinationsThreadReturnsEmpty) {
  auto d = m_Link->Side(0);
  testutil::LogCapture log;
  bool ran = false;
  std::shared_ptr<Stream> made = std::make_shared<Stream>(m_Io, d->GetStreamingDestination());
  boost::asio::post(m_Io, [&] {
    made = d->CreateStream(m_Link->Side(1)->GetIdentHash(), 0);
    ran = true;
  });
  ASSERT_TRUE(Run([&] { return ran; }, 5000));
  EXPECT_FALSE(made);
  EXPECT_TRUE(log.Contains("Destination: Synchronous CreateStream called on the destination's own thread"));
}

// The lookup of a destination that is nowhere to be found goes out and is
// never answered; the caller is let go after the request's time, with no
// stream.
TEST_F(ClientStreamsTest, SynchronousCreateStreamGivesUpOnALookupNeverAnswered) {
  desttest::ScopedDestinationNetDb netDb;
  for (int i = 0; i < i2p::client::MAX_NUM_FLOODFILLS_PER_REQUEST; i++)
    netDb->AddFloodfill(tunneltest::MakeRouterRecord());
  m_Link->SetFaults({1.0, 0, 0, 0});  // every lookup is lost on its way
  auto d = m_Link->Side(0);
  i2p::data::IdentHash nowhere;
  i2p::crypto::RandBytes(nowhere.data(), 32);
  testutil::LogCapture log;
  ScaledWaits waits;
  std::atomic<bool> returned{false};
  std::shared_ptr<Stream> made = std::make_shared<Stream>(m_Io, d->GetStreamingDestination());
  std::thread caller([&] {
    made = d->CreateStream(nowhere, 80);
    returned = true;
  });
  bool done = Run([&] { return returned.load(); }, 30000);
  caller.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(made);
  EXPECT_EQ(waits.Seconds(), std::vector<int>{i2p::client::STREAM_REQUEST_TIMEOUT});
  EXPECT_TRUE(log.Contains("Destination: CreateStream got no answer in 20 seconds"));
  // The lookup went out: it was not refused for want of floodfills or tunnels.
  EXPECT_FALSE(log.Contains("Destination: Can't request LeaseSet"));
  EXPECT_FALSE(log.Contains("Destination: LeaseSet request for "));
}

// A destination stopped while its lookups for a stream and for a ping are
// still out goes when the last user lets it go, and the stream's caller
// learns that no stream came.
TEST_F(ClientStreamsTest, AStoppedDestinationWithLookupsOutIsFreed) {
  desttest::ScopedDestinationNetDb netDb;
  netDb->AddFloodfill(tunneltest::MakeRouterRecord());
  m_Link->SetFaults({1.0, 0, 0, 0});  // no lookup is answered
  std::weak_ptr<LinkDestination> weak = m_Link->Side(0);
  i2p::data::IdentHash nowhere;
  i2p::crypto::RandBytes(nowhere.data(), 32);
  bool called = false;
  std::shared_ptr<Stream> made;
  m_Link->Side(0)->CreateStream(
      [&](std::shared_ptr<Stream> s) {
        called = true;
        made = s;
      },
      nowhere, 80);
  m_Link->Side(0)->SendPing(nowhere);
  desttest::Drain(m_Io);
  EXPECT_FALSE(called);  // the lookup is out
  m_Link->Stop();
  desttest::Drain(m_Io);
  m_Link.reset();
  desttest::Drain(m_Io);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(called);
  EXPECT_FALSE(made);
}

TEST_F(ClientStreamsTest, EndpointsByPortListAndDeleteTheirStreams) {
  auto d = m_Link->Side(0);
  auto remote = d->FindLeaseSet(m_Link->Side(1)->GetIdentHash());
  auto port80 = d->CreateStreamingDestination(80, true);
  EXPECT_EQ(d->GetStreamingDestination(80), port80);
  auto s0 = d->CreateStream(remote, 0);
  auto s80 = port80->CreateNewOutgoingStream(remote, 0);
  auto all = d->GetAllStreams();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(d->DeleteStream(s80->GetRecvStreamID()));
  EXPECT_FALSE(d->DeleteStream(s80->GetRecvStreamID() + 1));
  desttest::Drain(m_Io);
  EXPECT_EQ(port80->GetNumStreams(), 0u);
  EXPECT_EQ(s80->GetStatus(), i2p::stream::eStreamStatusTerminated);
  EXPECT_EQ(d->RemoveStreamingDestination(80), port80);
  EXPECT_FALSE(d->GetStreamingDestination(80));
  EXPECT_FALSE(d->RemoveStreamingDestination(0));
  auto fresh = d->CreateStreamingDestination(0, false);
  EXPECT_EQ(d->GetStreamingDestination(), fresh);
  port80->Stop();
}

TEST_F(ClientStreamsTest, AcceptCallsActOnTheDefaultEndpoint) {
  auto server = m_Link->Side(1);
  EXPECT_FALSE(server->IsAcceptingStreams());
  std::shared_ptr<Stream> accepted;
  server->AcceptStreams([&](std::shared_ptr<Stream> s) {
    if (s) accepted = s;
  });
  EXPECT_TRUE(server->IsAcceptingStreams());
  server->StopAcceptingStreams();
  EXPECT_FALSE(server->IsAcceptingStreams());
  std::shared_ptr<Stream> once;
  server->AcceptOnce([&](std::shared_ptr<Stream> s) { once = s; });
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(reinterpret_cast<const uint8_t*>("x"), 1);
  ASSERT_TRUE(Run([&] { return once != nullptr; }, 5000));
  EXPECT_FALSE(accepted);
}

}  // namespace
