// UDP tunnels on running destinations reached from several threads: a
// client tunnel that resolves its remote on its resolver thread while local
// programs send to it and the context's thread stops it, moves it to
// another destination and starts it again; a server tunnel whose sessions
// come and go on the destination's thread while the clean-up of another
// thread expires them and the console reads the tunnels.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "ClientTestHelpers.h"
#include "UDPTestHelpers.h"
#include "common/Wait.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace {

using boost::asio::ip::udp;

std::shared_ptr<i2p::client::ClientDestination> Running() {
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, false, &params);
  dest->Start();
  return dest;
}

TEST(UDPTunnelConcurrency, ClientAndServerTunnelsMeetTheirDestinationsThreads) {
  clienttest::UseOptions({"--addressbook.enabled=false"});
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  auto first = Running(), second = Running(), remote = Running();
  boost::asio::io_context io;
  udp::socket probe(io, udp::endpoint(loopback, 0));
  auto local = probe.local_endpoint();
  probe.close();
  auto client = std::make_shared<i2p::client::I2PUDPClientTunnel>(
      "udpc", remote->GetIdentHash().ToBase32() + ".b32.i2p", local, first, 5, false, i2p::datagram::eDatagramV3);
  client->SetKeepAliveInterval(1);
  client->Start();

  udp::socket service(io, udp::endpoint(loopback, 0));
  auto server = std::make_shared<i2p::client::I2PUDPServerTunnel>("udps", remote, loopback, service.local_endpoint(),
                                                                  5, false);
  server->Start();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // local programs
    udp::socket program(io, udp::endpoint(loopback, 0));
    std::vector<uint8_t> packet(100, 1);
    while (!stop) {
      boost::system::error_code ec;
      program.send_to(boost::asio::buffer(packet), local, 0, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  threads.emplace_back([&] {  // peers of the server, on the server destination's thread
    std::vector<std::shared_ptr<i2p::client::ClientDestination> > peers = {first, second};
    int i = 0;
    while (!stop) {
      auto peer = peers[i++ % 2];
      boost::asio::post(remote->GetService(), [server, peer, i] {
        i2p::client::UDPServerTunnelTestAccess::Deliver(*server, *peer->GetIdentity(), uint16_t(100 + i % 3), 5,
                                                        {'x'});
      });
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  threads.emplace_back([&] {  // the clean-up and the console
    while (!stop) {
      server->ExpireStale(0);
      server->GetSessions();
      client->GetLocalDestination();
      client->IsLocalDestination(first->GetIdentHash());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // the context's thread: reloads that move the client between destinations
  for (int round = 0; round < 6; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    client->Stop();
    client->SetLocalDestination(round % 2 ? first : second);
    client->Start();
  }
  // the last start's resolver has handed over the remote meanwhile
  EXPECT_TRUE(testutil::WaitUntil([&] { return i2p::client::UDPClientTunnelTestAccess::IsRemoteKnown(*client); },
                                  std::chrono::seconds(10)));
  stop = true;
  for (auto& t : threads) t.join();
  client->Stop();
  server->Stop();
  // what was posted to the destinations' threads has run
  for (auto& d : {first, second, remote}) {
    std::promise<void> done;
    boost::asio::post(d->GetService(), [&] { done.set_value(); });
    done.get_future().wait();
  }
  client.reset();
  server.reset();
  for (auto& d : {first, second, remote}) d->Stop();
}

}  // namespace
