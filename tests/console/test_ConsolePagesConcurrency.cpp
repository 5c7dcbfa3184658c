// The destination, tunnel, transport and SAM pages render on the console's
// thread while a destination's own thread opens and ends streams (and with
// them its garlic sessions) and another thread adds tunnels to the manager;
// the I2CP pages while clients open and end sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "I2CPPageTestHelpers.h"
#include "console/DestinationPages.h"
#include "console/ServicePages.h"
#include "console/TransportPages.h"
#include "console/TunnelPages.h"
#include "destination/Streaming.h"
#include "support/StreamingLink.h"
#include "tunnel/Tunnel.h"

namespace {

using streamtest::ServiceThread;

TEST(ConsolePagesConcurrency, PagesRenderWhileStreamsAndTunnelsChange) {
  consoletest::SetOptions();
  ServiceThread t0, t1;
  auto link = std::make_unique<streamtest::StreamingLink>(t0.Io(), t1.Io(), 11);
  t0.Wait([&] { link->StartSide(0); });
  t1.Wait([&] { link->StartSide(1); });
  t1.Wait([&] { link->ShareLeaseSet(0); });
  t0.Wait([&] { link->ShareLeaseSet(1); });
  auto client = link->Side(0), server = link->Side(1);
  t1.Wait([&] {
    server->AcceptStreams([](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) s->Close();
    });
  });
  auto remote = client->FindLeaseSet(server->GetIdentHash());
  ASSERT_TRUE(remote);

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  // the destination's own thread opens a stream, writes and ends it
  std::thread streams([&] {
    static const char hello[] = "hello";
    while (!stop) {
      t0.Wait([&] {
        auto s = client->CreateStream(remote, 0);
        if (!s) return;
        s->AsyncSend(reinterpret_cast<const uint8_t*>(hello), sizeof(hello), nullptr);
        s->Close();
        opened++;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread tunnels([&] {
    for (int i = 0; i < 40 && !stop; i++) {
      i2p::tunnel::tunnels.CreateZeroHopsInboundTunnel(nullptr);
      i2p::tunnel::tunnels.CreateZeroHopsOutboundTunnel(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  int rendered = 0;
  for (; rendered < 60; rendered++) {
    std::stringstream s;
    auto facts = i2p::http::GatherDestination(client, true);
    ASSERT_TRUE(facts.has_value());
    i2p::http::WriteLeaseSetDestination(s, *facts, 1);
    i2p::http::WriteStreams(s, *facts, 1);
    i2p::http::ShowTunnels(s);
    i2p::http::ShowTransports(s);
    i2p::http::ShowSAMSessions(s);
    EXPECT_NE(s.str().find(facts->base32), std::string::npos);
  }
  stop = true;
  streams.join();
  tunnels.join();
  EXPECT_GT(opened.load(), 0);
  client->GetStreamingDestination()->Stop();
  server->GetStreamingDestination()->Stop();
  t0.Wait([] {});
  t1.Wait([] {});
  streamtest::StopLink(link, t0, t1);
}

TEST(ConsolePagesConcurrency, I2CPPagesRenderWhileSessionsComeAndGo) {
  consoletest::SetOptions();
  i2cptest::ServerHarness harness(true, consoletest::MakePageDestination);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0}, lastId{-1};
  // two clients' threads each make a session and end their previous one
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; c++)
    clients.emplace_back([&, c] {
      std::unique_ptr<i2cptest::RawClient> previous;
      while (!stop) {
        auto client = std::make_unique<i2cptest::RawClient>(harness.Port());
        uint16_t id = 0;
        std::string base32;
        if (consoletest::CreateI2CPSession(*client, c ? "" : "<b>x</b>", id, base32)) {
          lastId = id;
          made++;
        }
        previous = std::move(client);
      }
    });
  int shown = 0, rendered = 0;
  // pages until enough sessions have come and gone meanwhile
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (; (rendered < 200 || made < 20) && std::chrono::steady_clock::now() < deadline; rendered++) {
    std::stringstream s;
    auto entries = i2p::http::GatherI2CPSessions(harness.Server());
    ASSERT_TRUE(entries.has_value());
    i2p::http::WriteLocalDestinations(s, {}, entries);
    const int id = lastId;
    if (id >= 0) {
      i2p::http::WriteI2CPLocalDestination(s, &harness.Server(), std::to_string(id));
      shown += s.str().find("Base32:") != std::string::npos;
    }
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(made.load(), 20);
  RecordProperty("sessions_shown", shown);
  harness.Stop();
}

}  // namespace
