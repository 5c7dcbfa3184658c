#ifndef TESTS_CLIENT_CLIENT_TEST_HELPERS_H
#define TESTS_CLIENT_CLIENT_TEST_HELPERS_H

// What the client tests share: the options of a test context (every
// listener on a port the system chooses), the inner tables of the context,
// and a service that writes down its life cycle.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientContext.h"
#include "client/I2PService.h"
#include "client/UDPTunnel.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

class ClientContextTestAccess {
 public:
  static ClientContext::ClientTunnels& ClientTunnels(ClientContext& c) { return c.m_ClientTunnels; }
  static ClientContext::ServerTunnels& ServerTunnels(ClientContext& c) { return c.m_ServerTunnels; }
  static void SetTunnelsReader(ClientContext& c, std::function<void()> reader) { c.m_TunnelsReader = std::move(reader); }
  // What a reader of the tunnel files does with a forward: in under the forwards lock.
  static void AddClientForward(ClientContext& c, std::shared_ptr<I2PUDPClientTunnel> forward);
  static void AddServerForward(ClientContext& c, const data::IdentHash& ident, int port,
                               std::shared_ptr<I2PUDPServerTunnel> forward);
  // The destination whose thread runs the UDP clean-up, or null without it.
  static std::shared_ptr<ClientDestination> CleanupDestination(ClientContext& c) {
    return c.GetCleanupUDPDestination();
  }
  static void CleanupUDP(ClientContext& c) { c.CleanupUDP(); }
};

}  // namespace client
}  // namespace i2p

namespace clienttest {

// The router context of the tunnel tests, then the options: extra first,
// every listener the context starts on port 0 unless extra names its port;
// the context gets the program's own front ends.
void UseOptions(const std::vector<std::string>& extra = {});

// Thread names of this process, from /proc.
std::vector<std::string> ThreadNames();

// A fixture with one client destination (Ed25519 keys, unpublished) whose
// loop runs on a thread of the test's own; its tear-down runs what the
// services posted on their way out before the loop goes.
class DestinationThreadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs f on the destination's thread and waits for it.
  void OnDestinationThread(std::function<void()> f);

  boost::asio::io_context m_Io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work{m_Io.get_executor()};
  std::shared_ptr<i2p::client::ClientDestination> m_Dest;
  std::thread m_Thread;
};

class RecordingService : public i2p::client::I2PService {
 public:
  using I2PService::I2PService;
  void Start() override {
    starts++;
    I2PService::Start();
  }
  void Stop() override {
    stops++;
    I2PService::Stop();
  }
  std::atomic<int> starts{0}, stops{0};
};

// A connection of a test listener that owns one socket and closes it when it
// ends.
class SocketHandler : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<SocketHandler> {
 public:
  SocketHandler(std::shared_ptr<i2p::client::I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                std::atomic<int>& ended)
      : i2p::client::I2PServiceHandler(std::move(owner)), m_Socket(std::move(socket)), m_Ended(ended) {}
  void Terminate() override {
    if (Kill()) return;
    boost::system::error_code ec;
    m_Socket->close(ec);
    m_Ended++;
    Done(shared_from_this());
  }

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::atomic<int>& m_Ended;
};

// A listener whose handlers the test makes (none: the socket is refused).
class TestAcceptor : public i2p::client::TCPIPAcceptor {
 public:
  using TCPIPAcceptor::TCPIPAcceptor;
  using Make = std::function<std::shared_ptr<i2p::client::I2PServiceHandler>(
      std::shared_ptr<boost::asio::ip::tcp::socket>)>;
  Make make;

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override {
    return make ? make(std::move(socket)) : nullptr;
  }
};

}  // namespace clienttest

#endif
