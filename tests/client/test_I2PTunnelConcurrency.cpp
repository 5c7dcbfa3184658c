// Client and server tunnels started and stopped from the test's thread (as
// the client context does on a reload) while local clients connect and
// their connections run on the destinations' own threads.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ClientTestHelpers.h"
#include "client/AddressBook.h"
#include "client/I2PTunnel.h"
#include "destination/Destination.h"
#include "support/StreamingLink.h"

namespace {

using boost::asio::ip::tcp;

using streamtest::ServiceThread;

// The test's own thread starts and stops the tunnels, t0 and t1 run the two sides of the link, and
// a further thread dials. Four threads therefore meet in the tunnels' shared state.
TEST(I2PTunnelConcurrency, TunnelsStartAndStopWhileConnectionsRun) {
  clienttest::UseOptions();
  ServiceThread t0, t1;
  auto link = std::make_unique<streamtest::StreamingLink>(t0.Io(), t1.Io(), 11);
  // Each side is started on the thread that runs its io_context, and Wait returns before the next
  // step begins.
  t0.Wait([&] { link->StartSide(0); });
  t1.Wait([&] { link->StartSide(1); });
  t1.Wait([&] { link->ShareLeaseSet(0); });
  t0.Wait([&] { link->ShareLeaseSet(1); });

  // the local service answers one byte per connection
  tcp::acceptor serviceAcceptor(t1.Io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The handler calls accept again, so one accept is pending at a time until an error ends the
  // chain. It holds the socket through s, and the write's handler holds it until the byte is out;
  // dropping the last holder closes the connection.
  std::function<void()> accept = [&] {
    auto s = std::make_shared<tcp::socket>(t1.Io());
    serviceAcceptor.async_accept(*s, [&, s](const boost::system::error_code& ec) {
      if (ec) return;
      boost::asio::async_write(*s, boost::asio::buffer("!", 1), [s](const boost::system::error_code&, size_t) {});
      accept();
    });
  };
  t1.Wait(accept);

  auto server = std::make_shared<i2p::client::I2PServerTunnel>("server", "127.0.0.1",
                                                               serviceAcceptor.local_endpoint().port(), link->Side(1));
  auto client = std::make_shared<i2p::client::I2PClientTunnel>(
      "client", i2p::client::GetB32Address(link->Side(1)->GetIdentHash()), "127.0.0.1", 0, link->Side(0));
  client->SetKeepAliveInterval(1);
  server->Start();
  client->Start();
  // Port 0 lets the system choose, so the number is known only after Start. The dialer keeps this
  // number through all restarts, so later answers count only if the client tunnel comes back on
  // the same port.
  uint16_t port = client->GetLocalEndpoint().port();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread dialer([&] {
    boost::asio::io_context io;
    while (!stop) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) continue;
      timeval tv{2, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char b;
      if (s.read_some(boost::asio::buffer(&b, 1), ec) == 1) answered++;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The dialer keeps running through each round. Dials made while the tunnels are down fail and
  // are simply tried again.
  for (int round = 0; round < 5; round++) {
    server->Stop();
    client->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server->Start();
    client->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Taken after the last restart: with 7 answers so far, the test passes only once 9 are reached.
  int before = answered;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The dialer checks stop only between dials, so the join waits for the one under way.
  stop = true;
  client->Stop();
  server->Stop();
  dialer.join();
  EXPECT_GE(answered.load(), before + 2);

  // Closing on t1, where the accept handler runs, ends the pending accept with an error, and the
  // handler then returns without accepting again.
  t1.Wait([&] { serviceAcceptor.close(); });
  client.reset();
  server.reset();
  streamtest::StopLink(link, t0, t1);
}

}  // namespace
