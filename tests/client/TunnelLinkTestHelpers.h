#ifndef TESTS_CLIENT_TUNNEL_LINK_TEST_HELPERS_H
#define TESTS_CLIENT_TUNNEL_LINK_TEST_HELPERS_H

// What the tunnel tests share: two client destinations joined in process
// (tests/support/StreamingLink), both on the test's I/O service, which the
// test thread runs in bounded turns; loopback sockets on that service; a
// local server on a thread of its own; and a look into a stream's send
// buffer and status.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/I2PService.h"
#include "destination/Stream.h"
#include "destination/StreamingPacket.h"
#include "support/StreamingLink.h"

namespace i2p {
namespace stream {

// Reaches inside a stream: the tests fill its send buffer without sending.
class StreamTestAccess {
 public:
  explicit StreamTestAccess(Stream& s) : m(s) {}
  void QueueUnsent(size_t bytes);
  void SetStatus(StreamStatus status) { m.m_Status = status; }

 private:
  Stream& m;
};

}  // namespace stream
}  // namespace i2p

namespace clienttest {

// Every byte the stream delivers; done once a read fails.
struct StreamSink {
  std::string data;
  bool done = false;
};
void ReadStream(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<StreamSink> sink);

// A carried packet's bytes as a packet.
std::unique_ptr<i2p::stream::Packet> ParsePacket(const std::vector<uint8_t>& bytes);

// A listener on 127.0.0.1 whose thread runs serve once per accepted socket,
// one after the other, until stopped.
class LocalServer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit LocalServer(Serve serve);
  ~LocalServer();
  uint16_t Port() const { return m_Port; }
  int Accepted() const { return m_Accepted; }

 private:
  boost::asio::io_context m_Io;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  uint16_t m_Port = 0;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Accepted{0};
  std::thread m_Thread;
};

// Reads s until the peer ends or the deadline passes; s is blocking.
std::string ReadUntilEnd(boost::asio::ip::tcp::socket& s, int seconds = 20);
// Reads from s until text has arrived (or the end or the deadline); empty
// text reads to the end.
std::string ReadUntil(boost::asio::ip::tcp::socket& s, const std::string& text, int seconds = 20);

class TunnelLinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool Run(const std::function<bool()>& done, int deadlineMs = 20000) {
    return streamtest::RunServiceUntil(m_Io, done, deadlineMs);
  }
  // Runs the service until n bytes came from s (a socket of the unrun
  // service) or the deadline; what came.
  std::string RunUntilRead(boost::asio::ip::tcp::socket& s, size_t n);
  // Runs the service for a while whatever happens.
  void RunFor(int ms);
  // A connected pair: first on the test's service, second on a service
  // nobody runs (for blocking calls of the test).
  std::pair<std::shared_ptr<boost::asio::ip::tcp::socket>, std::shared_ptr<boost::asio::ip::tcp::socket> >
  SocketPair();
  // A new stream from side to the other side, not yet sent on.
  std::shared_ptr<i2p::stream::Stream> NewStream(int side = 0, uint16_t port = 0);
  // A stream from side 0 that side 1 has accepted; both open.
  std::pair<std::shared_ptr<i2p::stream::Stream>, std::shared_ptr<i2p::stream::Stream> > OpenStreams();
  std::shared_ptr<i2p::client::ClientDestination> Side(int side) { return m_Link->Side(side); }
  // The streaming packets side sent, inflated.
  std::vector<std::vector<uint8_t> > Carried(int side);

  boost::asio::io_context m_Io, m_PeerIo;
  std::unique_ptr<streamtest::StreamingLink> m_Link;
  std::shared_ptr<i2p::client::I2PService> m_Owner;  // a service on side 0
  std::mutex m_CarriedMutex;
  std::vector<std::pair<int, std::vector<uint8_t> > > m_Carried;
};

}  // namespace clienttest

#endif
