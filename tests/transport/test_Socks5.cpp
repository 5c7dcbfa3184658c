/*
 * Plays SOCKS5 exchanges between the client handshake and a scripted proxy, and compares the bytes
 * the proxy saw with the error the caller got. Exchange starts the script, connects over loopback
 * TCP and passes the socket to RunClient, which runs the handshake and then reads what follows the
 * reply. That tail shows whether the client stopped exactly at the reply's end. The socket has to
 * be closed before the peer is joined, because scripts may read until the client hangs up. One
 * test skips Exchange to use a local socket pair, another calls the request writer directly.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <optional>

#include "ScriptedPeer.h"
#include "transport/Socks5.h"

using namespace proxytest;
using boost::asio::ip::tcp;
using boost::system::error_code;
using i2p::transport::Socks5Handshake;

namespace {

// Version 5, one method offered, method 0 (no authentication).
const Bytes kSocks5Greeting = B({5, 1, 0});
const Bytes kNoAuth = B({5, 0});
const Bytes kAfter = B("XYZ");  // the caller's protocol, right behind the reply

// One exchange from the client's side: the handler's calls and what the
// socket reads afterwards.
struct Socks5Outcome {
  int calls = 0;
  error_code error;
  Bytes after;  // what the caller reads next, when the exchange succeeded
};

template <typename Socket, typename Target>
Socks5Outcome RunClient(boost::asio::io_context& io, Socket& sock, const Target& target, size_t readAfter) {
  Socks5Outcome o;
  Socks5Handshake(sock, target, [&o](const error_code& ec) {
    o.calls++;
    o.error = ec;
  });
  // Returns as soon as no work is left; the 5 s only bound a stuck handshake, which then shows as
  // calls == 0.
  io.run_for(std::chrono::seconds(5));
  if (o.calls == 1 && !o.error && readAfter) {
    // With a deadline: a client that read too much would wait here forever.
    o.after.resize(readAfter);
    bool done = false;
    boost::asio::async_read(sock, boost::asio::buffer(o.after),
                            [&](const error_code& ec, size_t n) { done = !ec && n == readAfter; });
    // The first run_for normally ends with the context stopped for lack of work; without restart
    // the next one would return at once and the read would never complete.
    io.restart();
    io.run_for(std::chrono::seconds(2));
    // A short or failed read leaves filler in the buffer; emptied, it cannot be taken for received
    // bytes.
    if (!done) o.after.clear();
  }
  return o;
}

template <typename Target>
Socks5Outcome Exchange(const Target& target, ScriptedPeer::Script script, size_t readAfter = 0) {
  ScriptedPeer peer;
  uint16_t port = peer.Listen(std::move(script));
  EXPECT_NE(port, 0);
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  Socks5Outcome o = RunClient(io, sock, target, readAfter);
  sock.close();  // lets a script that reads to the end finish
  peer.Join();
  return o;
}

// error_code equality compares the category as well as the value, so expected errors are built in
// the system category.
error_code Errc(int e) { return error_code(e, boost::system::system_category()); }

// A proxy that accepts, checks nothing, records the request of the given size
// and answers with reply.
ScriptedPeer::Script Proxy(size_t requestSize, Bytes reply, Bytes* request, size_t* extra = nullptr) {
  // The script copies reply and the two pointers, not what they point to. The caller's variables
  // must therefore live until the peer is joined, and are read only after that.
  return [=](ScriptedPeer& p) {
    Bytes greeting = p.Read(3);
    // On a wrong greeting request stays empty, so the caller's comparison fails.
    if (greeting != kSocks5Greeting) return;
    p.Write(kNoAuth);
    *request = p.Read(requestSize);
    p.Write(reply);
    // Blocks until the client closes its side and counts whatever came after the request.
    size_t more = p.ReadToEnd();
    if (extra) *extra = more;
  };
}

// Network order, high byte first: 1080 is 0x0438 and gives 4, 56.
Bytes Socks5Port(uint16_t port) { return B({port >> 8, port & 0xFF}); }

}  // namespace

TEST(Socks5, ConnectByIPv4HandsOverTheSocket) {
  Bytes request;
  // Port 4660 is 0x1234, so swapped port bytes would show. The request takes 10 bytes: 4 of
  // header, 4 of address, 2 of port. The bound address in the reply differs from the target and
  // must not matter.
  auto o = Exchange(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4660),
                    Proxy(10, B({5, 0, 0, 1, 10, 0, 0, 1}) + Socks5Port(1080) + kAfter, &request), 3);
  EXPECT_EQ(request, B({5, 1, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(o.after, kAfter);
}

TEST(Socks5, ConnectByIPv6) {
  Bytes request;
  // The bound address is 16 bytes here, so the client has to take the reply's length from its
  // address type; reading only 10 bytes would leave address bytes in front of the tail.
  Bytes boundV6 = B({5, 0, 0, 4}) + Bytes(16, 0xAB) + Socks5Port(1);
  auto o = Exchange(tcp::endpoint(boost::asio::ip::make_address("::1"), 443), Proxy(22, boundV6 + kAfter, &request),
                    3);
  EXPECT_EQ(request, B({5, 1, 0, 4}) + Bytes(15, 0) + B({1}) + Socks5Port(443));
  EXPECT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(o.after, kAfter);
}

// Names up to 255 bytes go out with their length byte; the reply's bound
// name is read to its announced length, whatever it is.
TEST(Socks5, ConnectByHostName) {
  struct Case {
    size_t nameLen;
    uint8_t boundLen;
  } cases[] = {{1, 200}, {255, 200}, {17, 255}, {0, 1}};
  for (auto c : cases) {
    std::string name(c.nameLen, 'n');
    Bytes request;
    Bytes reply = B({5, 0, 0, 3, c.boundLen}) + Bytes(c.boundLen, 'b') + Socks5Port(80) + kAfter;
    // The 7 bytes besides the name are version, command, reserved, address type, length and two of
    // port, so 255 gives 262.
    auto o = Exchange(std::make_pair(name, uint16_t(8080)), Proxy(c.nameLen + 7, reply, &request), 3);
    EXPECT_EQ(request, B({5, 1, 0, 3, int(c.nameLen)}) + B(name) + Socks5Port(8080)) << c.nameLen;
    EXPECT_EQ(request.size(), c.nameLen + 7);
    EXPECT_FALSE(o.error) << c.nameLen << " " << o.error.message();
    EXPECT_EQ(o.after, kAfter) << c.nameLen << " " << int(c.boundLen);
  }
}

// Refusals before any request: the proxy then sees nothing after its method
// choice.
TEST(Socks5, RefusedBeforeTheRequest) {
  struct Case {
    const char* what;
    size_t nameLen;
    Bytes choice;
    error_code expected;
  } cases[] = {{"no acceptable method", 10, B({5, 0xFF}), Errc(EINVAL)},
               {"other method", 10, B({5, 2}), Errc(EINVAL)},
               {"name too long", 256, kNoAuth, Errc(ENAMETOOLONG)},
               {"far too long", 1000, kNoAuth, Errc(ENAMETOOLONG)},
               // the version byte of the choice is not looked at
               {"any version", 10, B({4, 0}), error_code()}};
  for (const auto& c : cases) {
    // Starts at a value other than the expected 0, so a script that never reached its end is
    // noticed.
    size_t seen = 99;
    bool sawGreeting = false;
    auto o = Exchange(std::make_pair(std::string(c.nameLen, 'x'), uint16_t(1)), [&](ScriptedPeer& p) {
      sawGreeting = p.Read(3) == kSocks5Greeting;
      p.Write(c.choice);
      // Only the accepted case goes on: the proxy takes the 17-byte request and answers, so seen
      // again counts only unexpected bytes.
      if (!c.expected) {
        p.Read(c.nameLen + 7);
        p.Write(B({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}));
      }
      seen = p.ReadToEnd();
    });
    EXPECT_TRUE(sawGreeting) << c.what;
    EXPECT_EQ(o.calls, 1) << c.what;
    EXPECT_EQ(o.error, c.expected) << c.what << ": " << o.error.message();
    EXPECT_EQ(seen, 0u) << c.what;
  }
}

TEST(Socks5, ReplyCodes) {
  // Codes 1 to 8 have an error of their own; 9, 0x7F and 255 sample the rest, which share
  // ECONNABORTED.
  const std::pair<int, int> table[] = {{1, EACCES},        {2, EPERM},       {3, ENETUNREACH},
                                       {4, EHOSTUNREACH},  {5, ECONNREFUSED}, {6, ETIMEDOUT},
                                       {7, EOPNOTSUPP},    {8, ENOPROTOOPT},  {9, ECONNABORTED},
                                       {0x7F, ECONNABORTED}, {255, ECONNABORTED}};
  for (auto [code, errc] : table) {
    Bytes request;
    auto o = Exchange(tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 80),
                      Proxy(10, B({5, code, 0, 1, 0, 0, 0, 0}) + Socks5Port(0), &request));
    EXPECT_EQ(o.calls, 1) << code;
    EXPECT_EQ(o.error, Errc(errc)) << code << ": " << o.error.message();
  }
}

TEST(Socks5, MalformedOrCutReplies) {
  struct Case {
    const char* what;
    Bytes reply;
    error_code expected;
  } cases[] = {{"empty bound name", B({5, 0, 0, 3, 0, 0, 0}), Errc(EFAULT)},
               {"unknown address type", B({5, 0, 0, 2, 1, 2, 3, 4, 0, 0}), Errc(EFAULT)},
               {"address type 0", B({5, 0, 0, 0, 1, 2, 3, 4, 0, 0}), Errc(EFAULT)},
               // whatever the socket says, a cut reply counts as aborted
               {"cut after 5 bytes", B({5, 0, 0, 1, 1}), Errc(ECONNABORTED)},
               {"cut in the port", B({5, 0, 0, 1, 1, 2, 3, 4, 0}), Errc(ECONNABORTED)}};
  for (const auto& c : cases) {
    auto o = Exchange(tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 80), [&](ScriptedPeer& p) {
      p.Read(3);
      p.Write(kNoAuth);
      p.Read(10);
      p.Write(c.reply);
      p.Close();
    });
    EXPECT_EQ(o.calls, 1) << c.what;
    EXPECT_EQ(o.error, c.expected) << c.what << ": " << o.error.message();
  }
}

// Errors of the socket itself before a reply reach the handler as they are.
TEST(Socks5, SocketErrorsPassThrough) {
  auto closedAtOnce = Exchange(tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 80),
                               [](ScriptedPeer& p) {
                                 // Closing a TCP socket with unread data can reset the connection;
                                 // reading the greeting first lets the client see a plain eof.
                                 p.Read(3);
                                 p.Close();
                               });
  EXPECT_EQ(closedAtOnce.calls, 1);
  EXPECT_EQ(closedAtOnce.error, boost::asio::error::eof) << closedAtOnce.error.message();

  auto closedAfterRequest =
      Exchange(tcp::endpoint(boost::asio::ip::make_address("10.1.2.3"), 80), [](ScriptedPeer& p) {
        p.Read(3);
        p.Write(kNoAuth);
        p.Read(10);
        // Two bytes do not yet make the start of a reply, so eof comes through unchanged, unlike
        // the cut after 5 bytes above, which becomes ECONNABORTED.
        p.Write(B({5, 0}));
        p.Close();
      });
  EXPECT_EQ(closedAfterRequest.calls, 1);
  EXPECT_EQ(closedAfterRequest.error, boost::asio::error::eof) << closedAfterRequest.error.message();
}

TEST(Socks5, RequestWriterNeedsARequest) {
  boost::asio::io_context io;
  tcp::socket sock(io);  // never used: the writer refuses before any I/O
  // No buffer at all, and one of 5 bytes, shorter than even the 7-byte request for an empty name.
  for (auto request : {std::shared_ptr<std::vector<uint8_t>>(), std::make_shared<std::vector<uint8_t>>(5)}) {
    int calls = 0;
    error_code error;
    i2p::transport::Socks5Connect(
        sock,
        [&](const error_code& ec) {
          calls++;
          error = ec;
        },
        request, 80);
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, Errc(ENOBUFS));
  }
}

// A proxy reached through a local stream socket speaks the same exchange.
TEST(Socks5, OverLocalStreamSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ScriptedPeer peer;
  Bytes request;
  // Each end has one owner: the peer takes fds[1], the asio socket below fds[0]. The request is 7
  // + 11 bytes for the 11 letters of the name.
  peer.Adopt(fds[1], Proxy(7 + 11, B({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}) + kAfter, &request));
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket sock(io, boost::asio::local::stream_protocol(), fds[0]);
  auto o = RunClient(io, sock, std::make_pair(std::string("example.org"), uint16_t(443)), 3);
  // The proxy script reads to the end, so Join would wait on it if the socket were still open.
  sock.close();
  peer.Join();
  EXPECT_EQ(request, B({5, 1, 0, 3, 11}) + B("example.org") + Socks5Port(443));
  EXPECT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(o.after, kAfter);
}
