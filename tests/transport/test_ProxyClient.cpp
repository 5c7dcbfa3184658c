/*
 * Runs HTTPConnect over a real loopback socket against a ScriptedPeer that plays the proxy, and
 * checks the request text, the parsed reply and the error reports. Exchange does one such run: the
 * peer's script reads the request and writes a fixed reply, while the client's handlers fill an
 * Outcome that the test then examines. The handler counters are part of the checks, since a result
 * must be delivered exactly once.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "ScriptedPeer.h"
#include "base/HTTP.h"
#include "transport/ProxyClient.h"

using namespace proxytest;
using boost::asio::ip::tcp;
using boost::system::error_code;
using i2p::transport::HTTPConnectOutcome;
using i2p::transport::HTTPConnectResult;

namespace {

// From the range reserved for documentation. It is only named in the request; the socket itself
// connects to the scripted peer.
const tcp::endpoint kTarget(boost::asio::ip::make_address("192.0.2.7"), 4567);

struct Outcome {
  int calls = 0, writeErrors = 0;
  HTTPConnectResult result;
  std::string request;  // as the proxy read it
};

// withoutSending: the client's socket is shut for sending first, so that its
// write fails.
Outcome Exchange(const std::string& auth, const std::string& reply, bool withoutSending = false,
                 bool closeAfter = false) {
  Outcome o;
  ScriptedPeer peer;
  uint16_t port = peer.Listen([&](ScriptedPeer& p) {
    if (!withoutSending) o.request = p.ReadUntil("\r\n\r\n");
    p.Write(B(reply));
    // Closing here lets a test see end of stream in the middle of a head. Otherwise the connection
    // stays open, so the outcome has to come from the reply's bytes alone.
    if (closeAfter) p.Close();
    else p.ReadToEnd();
  });
  EXPECT_NE(port, 0);
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  // Only the sending direction is shut, so the reply can still be read after the write has failed.
  if (withoutSending) sock.shutdown(tcp::socket::shutdown_send);
  i2p::transport::HTTPConnect(
      sock, kTarget, auth, [&](const error_code&) { o.writeErrors++; },
      [&](const HTTPConnectResult& r) {
        o.calls++;
        o.result = r;
      });
  io.run_for(std::chrono::seconds(5));
  // Closed before Join, because the script may still be reading to the end of the stream, and this
  // close supplies it. Join in turn comes before the return, as the script writes into o by
  // reference.
  sock.close();
  peer.Join();
  return o;
}

}  // namespace

TEST(HTTPConnect, RequestText) {
  EXPECT_EQ(i2p::transport::CreateHTTPConnectRequest(kTarget, ""),
            "CONNECT 192.0.2.7:4567 HTTP/1.1\r\n\r\n");
  // An IPv6 host goes in brackets, to keep its colons apart from the port's.
  EXPECT_EQ(i2p::transport::CreateHTTPConnectRequest(
                tcp::endpoint(boost::asio::ip::make_address("2001:db8::1"), 80),
                i2p::http::CreateBasicAuthorizationString("user", "pass")),
            "CONNECT [2001:db8::1]:80 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST(HTTPConnect, Established) {
  auto o = Exchange("Basic dXNlcjpwYXNz", "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(o.request, "CONNECT 192.0.2.7:4567 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.writeErrors, 0);
  EXPECT_EQ(o.result.outcome, HTTPConnectOutcome::eSucceeded);
  EXPECT_EQ(o.result.code, 200);
}

TEST(HTTPConnect, Refused) {
  auto o = Exchange("", "HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(o.request, "CONNECT 192.0.2.7:4567 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result.outcome, HTTPConnectOutcome::eRefused);
  EXPECT_EQ(o.result.code, 407);
  EXPECT_EQ(o.result.status, "Proxy Authentication Required");
}

TEST(HTTPConnect, MalformedReplies) {
  // In order: another protocol's greeting, a status code of 999, nothing after the code, an empty
  // status line, and a header line without a colon.
  for (const char* reply : {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 999 Odd\r\n\r\n", "HTTP/1.1 200\r\n\r\n",
                            "\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}) {
    auto o = Exchange("", reply);
    EXPECT_EQ(o.calls, 1) << reply;
    EXPECT_EQ(o.result.outcome, HTTPConnectOutcome::eMalformed) << reply;
  }
}

TEST(HTTPConnect, ReadErrors) {
  // The status line says 200, but the blank line that ends the head never comes, so this is a read
  // error and not a success.
  auto closed = Exchange("", "HTTP/1.1 200 OK\r\n", false, true);
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(closed.result.outcome, HTTPConnectOutcome::eReadError);
  EXPECT_EQ(closed.result.error, boost::asio::error::eof);

  // A head that never ends is not buffered without bound.
  auto endless = Exchange("", std::string(i2p::transport::HTTP_CONNECT_MAX_REPLY_SIZE + 100, 'a'));
  EXPECT_EQ(endless.calls, 1);
  EXPECT_EQ(endless.result.outcome, HTTPConnectOutcome::eReadError);
}

// A failed write is only reported; the reply, if one comes, still decides.
TEST(HTTPConnect, WriteErrorIsReportedApart) {
  auto o = Exchange("", "HTTP/1.1 200 OK\r\n\r\n", true);
  EXPECT_EQ(o.writeErrors, 1);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.result.outcome, HTTPConnectOutcome::eSucceeded);
}
