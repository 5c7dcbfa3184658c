// The client context's UDP forwards: the clean-up timer that exists with a
// server forward and follows the shared local destination, the reload's
// sweep of forwards the tunnel files no longer hold, the stop, and the
// session infos of a destination.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "ClientTestHelpers.h"
#include "UDPTestHelpers.h"
#include "common/LogCapture.h"
#include "destination/Destination.h"

namespace {

using boost::asio::ip::udp;
using i2p::client::ClientContextTestAccess;
using i2p::client::context;

// Drives the process-wide client context through start, reload and stop and watches which UDP
// forwards survive. A callback set with SetTunnelsReader takes the place of reading tunnel files:
// it creates a forward or marks existing ones with SetUpdated(true), and a reload drops those left
// unmarked. ServerForward and ClientForward build a forward, start it and register it with the
// context, which then owns it. Because the context outlives each test, TearDown has to leave it
// stopped and without a callback.
const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

class UDPForwardsTest : public ::testing::Test {
 protected:
  void SetUp() override { clienttest::UseOptions({"--sam.enabled=false", "--addressbook.enabled=false"}); }
  void TearDown() override {
    // The callbacks capture the fixture or a test's locals by reference, so they must be gone
    // before the context could run them again.
    ClientContextTestAccess::SetTunnelsReader(context, nullptr);
    context.Stop();
  }
  std::shared_ptr<i2p::client::I2PUDPServerTunnel> ServerForward(
      const std::shared_ptr<i2p::client::ClientDestination>& dest, uint16_t port = 7000) {
    auto forward = std::make_shared<i2p::client::I2PUDPServerTunnel>("udps", dest, LOOPBACK,
                                                                      udp::endpoint(LOOPBACK, port), 5, false);
    forward->Start();
    // The destination's hash and the port together identify the forward, which is why the reload
    // test can put two on one destination by using 7001 and 7002.
    ClientContextTestAccess::AddServerForward(context, dest->GetIdentHash(), port, forward);
    return forward;
  }
  std::shared_ptr<i2p::client::I2PUDPClientTunnel> ClientForward(
      const std::shared_ptr<i2p::client::ClientDestination>& dest) {
    // Binding to port 0 lets the system choose a free port. The probe is closed before Start so
    // that the tunnel can bind the same endpoint.
    udp::socket probe(m_Io, udp::endpoint(LOOPBACK, 0));
    auto endpoint = probe.local_endpoint();
    probe.close();
    auto forward = std::make_shared<i2p::client::I2PUDPClientTunnel>("udpc", "nowhere.i2p", endpoint, dest, 5, false,
                                                                      i2p::datagram::eDatagramV3);
    forward->Start();
    ClientContextTestAccess::AddClientForward(context, forward);
    return forward;
  }
  // Runs f on dest's thread and waits for it.
  static void OnThread(i2p::client::ClientDestination& dest, const std::function<void()>& f) {
    // The posted lambda refers to this stack frame, which stays alive because the wait ends only
    // after f has run. Calling this from dest's own thread would block for good, as the work could
    // never start.
    std::promise<void> done;
    boost::asio::post(dest.GetService(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  boost::asio::io_context m_Io;
};

TEST_F(UDPForwardsTest, TheCleanupRunsOnTheSharedDestinationOnlyWithServerForwards) {
  context.Start();
  EXPECT_FALSE(ClientContextTestAccess::CleanupDestination(context));
  context.Stop();

  // The first load finds no forward and creates one; a later load only marks it, so the reload
  // keeps it. The forward gets a destination of its own, so the comparisons below show that the
  // clean-up follows the shared destination and not the forward's.
  ClientContextTestAccess::SetTunnelsReader(context, [this] {
    for (auto& [key, forward] : context.GetServerForwards()) forward->SetUpdated(true);
    if (context.GetServerForwards().empty()) ServerForward(context.CreateNewLocalDestination());
  });
  context.Start();
  auto shared = context.GetSharedLocalDestination();
  EXPECT_EQ(ClientContextTestAccess::CleanupDestination(context), shared);
  // a reload makes a new shared destination; the clean-up goes along
  context.ReloadConfig();
  auto newShared = context.GetSharedLocalDestination();
  // Had the reload kept the old destination, the next comparison would prove nothing.
  ASSERT_NE(newShared, shared);
  EXPECT_EQ(ClientContextTestAccess::CleanupDestination(context), newShared);
  EXPECT_EQ(context.GetServerForwards().size(), 1u);

  testutil::LogCapture log(eLogInfo);
  context.Stop();
  EXPECT_TRUE(log.Contains("Clients: Stopping UDP Tunnels timers"));
  EXPECT_TRUE(context.GetServerForwards().empty());
  EXPECT_FALSE(ClientContextTestAccess::CleanupDestination(context));
}

TEST_F(UDPForwardsTest, AReloadStopsTheForwardsTheFilesNoLongerHold) {
  context.Start();
  auto dest = context.CreateNewLocalDestination();
  // Weak pointers leave the context as the owner, so expired() shows whether the reload really let
  // go of a forward.
  std::weak_ptr<i2p::client::I2PUDPServerTunnel> kept = ServerForward(dest, 7001);
  std::weak_ptr<i2p::client::I2PUDPServerTunnel> dropped = ServerForward(dest, 7002);
  std::weak_ptr<i2p::client::I2PUDPClientTunnel> droppedClient = ClientForward(dest);
  // One reference for each forward, two server and one client. After the reload only the forward
  // on port 7001 still holds one.
  EXPECT_EQ(dest->GetRefCounter(), 3);
  ClientContextTestAccess::SetTunnelsReader(context, [&] { kept.lock()->SetUpdated(true); });
  context.ReloadConfig();
  EXPECT_FALSE(kept.expired());
  EXPECT_TRUE(dropped.expired());
  EXPECT_TRUE(droppedClient.expired());
  EXPECT_EQ(dest->GetRefCounter(), 1);
  EXPECT_EQ(context.GetServerForwards().size(), 1u);
  EXPECT_TRUE(context.GetClientForwards().empty());
  EXPECT_EQ(context.FindLocalDestination(dest->GetIdentHash()), dest);
}

TEST_F(UDPForwardsTest, TheInfosOfADestinationComeFromItsServerForward) {
  context.Start();
  auto dest = context.CreateNewLocalDestination();
  auto forward = ServerForward(dest);
  auto peer = udptest::MakeDestination(m_Io);
  // This destination runs on a thread of its own, so the session is made there. OnThread returns
  // once that is done, so the infos asked for next already include it.
  OnThread(*dest, [&] {
    // as the endpoint keeps a session for every sender it accepts
    dest->GetDatagramDestination()->GetSession(peer->GetIdentHash());
    i2p::client::UDPServerTunnelTestAccess::Deliver(*forward, *peer->GetIdentity(), 100, 5, {'x'});
  });
  auto infos = context.GetForwardInfosFor(dest->GetIdentHash());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]->Name, "udps");
  EXPECT_EQ(*infos[0]->LocalIdent, dest->GetIdentHash());
  EXPECT_EQ(*infos[0]->RemoteIdent, peer->GetIdentHash());
  // The lookup goes by the local destination; the hash of a remote peer finds nothing, although a
  // session with it exists.
  EXPECT_TRUE(context.GetForwardInfosFor(peer->GetIdentHash()).empty());

  // idle sessions go with the clean-up
  udptest::StoppedClock clock;
  // The session was last used before this point, so moving the clock by the whole timeout brings
  // its idle time to the limit.
  clock.Advance(i2p::client::UDP_SESSION_TIMEOUT);
  ClientContextTestAccess::CleanupUDP(context);
  EXPECT_EQ(forward->GetNumSessions(), 0u);
  // The peer was made outside the context, so stopping the context does not stop it.
  peer->Stop();
}

}  // namespace
