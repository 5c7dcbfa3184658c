// The SOCKS proxy stopped from the test's thread (as the client context does
// on a reload or at the end) while its connections run on the destination's
// own thread: one halfway through its greeting, one holding a UDP
// association, one piped to a stream and one piped to an upstream proxy.
// Every one of them is closed, and the proxy starts again on its port.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestHelpers.h"
#include "SOCKSTestHelpers.h"
#include "destination/Destination.h"
#include "proxy/SOCKS.h"
#include "support/StreamingLink.h"

namespace {

using boost::asio::ip::tcp;
using streamtest::ServiceThread;
using namespace sockstest;

// A SOCKS5 upstream that accepts any CONNECT by name and then echoes, on
// the service it is given.
class EchoUpstream {
 public:
  explicit EchoUpstream(boost::asio::io_context& io)
      : m_Acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }
  void Accept() {
    auto s = std::make_shared<tcp::socket>(m_Acceptor.get_executor());
    m_Acceptor.async_accept(*s, [this, s](const boost::system::error_code& ec) {
      if (ec) return;
      Serve(s);
      Accept();
    });
  }
  void Close() { m_Acceptor.close(); }

 private:
  struct Conn {
    std::array<uint8_t, 4096> buf;
  };
  static void Serve(std::shared_ptr<tcp::socket> s) {
    auto c = std::make_shared<Conn>();
    // greeting (3), then the request head up to the name's length (5)
    boost::asio::async_read(*s, boost::asio::buffer(c->buf, 3), [s, c](const boost::system::error_code& ec, size_t) {
      if (ec) return;
      static const uint8_t choice[2] = {5, 0};
      boost::asio::write(*s, boost::asio::buffer(choice));
      boost::asio::async_read(*s, boost::asio::buffer(c->buf, 5), [s, c](const boost::system::error_code& ec, size_t) {
        if (ec) return;
        boost::asio::async_read(*s, boost::asio::buffer(c->buf, c->buf[4] + 2),
                                [s, c](const boost::system::error_code& ec, size_t) {
                                  if (ec) return;
                                  static const uint8_t ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 1};
                                  boost::asio::write(*s, boost::asio::buffer(ok));
                                  Echo(s, c);
                                });
      });
    });
  }
  static void Echo(std::shared_ptr<tcp::socket> s, std::shared_ptr<Conn> c) {
    s->async_read_some(boost::asio::buffer(c->buf), [s, c](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      boost::system::error_code e;
      boost::asio::write(*s, boost::asio::buffer(c->buf.data(), n), e);
      Echo(s, c);
    });
  }

  tcp::acceptor m_Acceptor;
};

// A blocking client of the proxy; reads give up after 20 seconds.
std::unique_ptr<tcp::socket> Dial(boost::asio::io_context& io, uint16_t port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  timeval tv{20, 0};
  setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

std::string ReadN(tcp::socket& s, size_t n) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  got.resize(boost::asio::read(s, boost::asio::buffer(got), ec));
  return got;
}

// True when the proxy closed s (no more bytes, the end).
bool Closed(tcp::socket& s) {
  std::array<char, 64> b;
  boost::system::error_code ec;
  for (;;) {
    s.read_some(boost::asio::buffer(b), ec);
    if (ec) return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
}

TEST(SOCKSConcurrency, StoppedWhileHandshakesAssociationsAndPipesRun) {
  clienttest::UseOptions();
  ServiceThread t0, t1;
  auto link = std::make_unique<streamtest::StreamingLink>(t0.Io(), t1.Io(), 17);
  t0.Wait([&] { link->StartSide(0); });
  t1.Wait([&] { link->StartSide(1); });
  t1.Wait([&] { link->ShareLeaseSet(0); });
  t0.Wait([&] { link->ShareLeaseSet(1); });
  t1.Wait([&] { EchoStreams(link->Side(1)); });
  EchoUpstream upstream(t1.Io());
  t1.Wait([&] { upstream.Accept(); });

  TestNames names;
  names.Add("site.i2p", link->Side(1)->GetIdentHash());
  boost::asio::io_context io;  // the clients' blocking sockets
  const uint16_t port = PortWithFreeUdpPorts();
  ASSERT_NE(port, 0);
  auto proxy = std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", port, true, "127.0.0.1",
                                                         upstream.Port(), link->Side(0));
  proxy->SetSources({&names, nullptr});
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    proxy->Start();
    std::vector<std::unique_ptr<tcp::socket> > live;

    auto half = Dial(io, port);
    boost::asio::write(*half, boost::asio::buffer(B({5, 2, 0})));

    auto udp = Dial(io, port);
    boost::asio::write(*udp, boost::asio::buffer(Cat(B({5, 1, 0}), Request5("site.i2p", 5000, 3))));
    EXPECT_EQ(ReadN(*udp, 12).substr(0, 4), Str(B({5, 0, 5, 0})));

    auto stream = Dial(io, port);
    boost::asio::write(*stream, boost::asio::buffer(Cat(Cat(B({5, 1, 0}), Request5("site.i2p", 80)), "s")));
    EXPECT_EQ(ReadN(*stream, 13), Str(Cat(B({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "s")));

    auto piped = Dial(io, port);
    boost::asio::write(*piped, boost::asio::buffer(Cat(Cat(B({5, 1, 0}), Request5("localhost", 80)), "p")));
    EXPECT_EQ(ReadN(*piped, 2 + 7 + 9 + 1).back(), 'p');

    live.push_back(std::move(half));
    live.push_back(std::move(udp));
    live.push_back(std::move(stream));
    live.push_back(std::move(piped));
    proxy->Stop();
    for (size_t i = 0; i < live.size(); i++) EXPECT_TRUE(Closed(*live[i])) << i;
  }
  t1.Wait([&] { upstream.Close(); });
  t0.Wait([&] { proxy.reset(); });
  streamtest::StopLink(link, t0, t1);
}

}  // namespace
