// Hosts outside the overlay through the HTTP proxy's outproxy: a SOCKS5
// outproxy of the test's own (written from the protocol's text) that writes
// down what it is asked for and what follows its handshake, an HTTP proxy
// inside the overlay (the site behind side 1's server tunnel), a plain TCP
// listener as an HTTP outproxy outside the overlay, and outproxy URLs the
// proxy cannot use.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProxyLinkTestHelpers.h"
#include "common/LogCapture.h"

namespace {

using boost::asio::ip::tcp;
using proxytest::Site;

// One SOCKS5 CONNECT per connection, without authentication: the target
// asked for and what came after the handshake are written down. A GET is
// answered, anything else echoed once, then the connection ends.
class SocksOutproxy {
 public:
  explicit SocksOutproxy(bool refuse = false)
      : m_Refuse(refuse), m_Server([this](tcp::socket& s) { Serve(s); }) {}
  uint16_t Port() const { return m_Server.Port(); }
  std::string Target() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Target;
  }
  std::string After() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_After;
  }
  // Until released, the CONNECT reply waits.
  void Hold() { m_Held = true; }
  void Release() { m_Held = false; }
  bool Asked() const { return m_Asked; }

 private:
  void Serve(tcp::socket& s) {
    boost::system::error_code ec;
    uint8_t greeting[3], header[5];
    if (boost::asio::read(s, boost::asio::buffer(greeting), ec) != 3 || greeting[0] != 5) return;
    const uint8_t choice[2] = {5, 0};
    boost::asio::write(s, boost::asio::buffer(choice), ec);
    if (boost::asio::read(s, boost::asio::buffer(header), ec) != 5 || header[3] != 3) return;
    std::string name(header[4] + 2, '\0');
    if (boost::asio::read(s, boost::asio::buffer(name), ec) != name.size()) return;
    const unsigned port = uint8_t(name[name.size() - 2]) << 8 | uint8_t(name.back());
    name.resize(name.size() - 2);
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Target = name + ":" + std::to_string(port);
    }
    m_Asked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_Held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint8_t reply[10] = {5, uint8_t(m_Refuse ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    boost::asio::write(s, boost::asio::buffer(reply), ec);
    if (m_Refuse) return;
    // the tests send either a head (with a body of 5 bytes or none) or "EARLY"
    std::string got;
    auto complete = [&] {
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) return got == "EARLY";
      return got.size() >= end + 4 + (got.find("Content-Length: 5\r\n") != std::string::npos ? 5 : 0);
    };
    char buf[4096];
    while (!complete()) {
      // bytes that never come end the wait, not the test
      pollfd p{s.native_handle(), POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    if (got == "EARLY") {
      boost::asio::write(s, boost::asio::buffer("echo:" + got), ec);
    } else {
      const std::string body = "outside";
      boost::asio::write(s, boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                "\r\nConnection: close\r\n\r\n" + body),
                         ec);
    }
    std::lock_guard<std::mutex> l(m_Mutex);
    m_After = got;
  }

  const bool m_Refuse;
  std::mutex m_Mutex;
  std::string m_Target, m_After;
  std::atomic<bool> m_Held{false}, m_Asked{false};
  clienttest::LocalServer m_Server;  // last: its thread uses the above
};

class HTTPOutproxyTest : public proxytest::ProxyLinkTest {
 protected:
  std::string Ask(const std::shared_ptr<i2p::proxy::HTTPProxy>& proxy, const std::string& request,
                  int deadlineMs = 20000) {
    auto s = Dial(proxy);
    Send(*s, request);
    std::string got;
    EXPECT_TRUE(ReadToEnd(*s, got, deadlineMs)) << request;
    return got;
  }
  static std::string Content(const std::string& answer) { return proxytest::PageContent(answer); }
};

TEST_F(HTTPOutproxyTest, ASocksOutproxyGetsTheTargetThenTheCleanedRequestAndItsBody) {
  SocksOutproxy socks;
  auto proxy = StartProxy(false, "socks://127.0.0.1:" + std::to_string(socks.Port()));
  auto got = Ask(proxy,
                 "POST http://example.com/x?y=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: probe\r\n"
                 "Accept-Language: de\r\nProxy-Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(proxytest::SplitPage(got).body, "outside");
  EXPECT_EQ(socks.Target(), "example.com:80");
  EXPECT_EQ(socks.After(),
            "POST /x?y=1 HTTP/1.1\r\nHost: example.com\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
            "Content-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

TEST_F(HTTPOutproxyTest, AConnectIsAnsweredOnlyAfterTheHandshakeAndItsEarlyBytesGoFirst) {
  SocksOutproxy socks;
  socks.Hold();
  auto proxy = StartProxy(false, "socks://127.0.0.1:" + std::to_string(socks.Port()));
  auto s = Dial(proxy);
  Send(*s, "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: kept\r\n\r\nEARLY");
  std::string got;
  ASSERT_TRUE(Run([&] { return socks.Asked(); }));
  EXPECT_FALSE(ReadUntil(*s, got, "HTTP", 300));
  EXPECT_EQ(got, "");
  socks.Release();
  EXPECT_TRUE(ReadToEnd(*s, got));
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "echo:EARLY");
  EXPECT_EQ(socks.Target(), "example.com:443");
  EXPECT_EQ(socks.After(), "EARLY");
}

TEST_F(HTTPOutproxyTest, AnOverlayOutproxyGetsTheRequestAsMadeWithItsOwnAuthorization) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy(false, "http://u:pw@site.i2p");
  auto got = Ask(proxy,
                 "GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic b3duOm93bg==\r\n"
                 "Proxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(proxytest::SplitPage(got).body, "site:GET http://example.com/x HTTP/1.1");
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head,
            "GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n"
            "Proxy-Authorization: Basic dTpwdw==\r\n\r\n");
  // the browser's own CONNECT goes to it as a CONNECT
  got = Ask(proxy, "CONNECT example.com:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  seen = site.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].head, "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n");
}

TEST_F(HTTPOutproxyTest, OutproxiesThatCannotServeAnswerWithPages) {
  // a listener that takes the connection and says nothing
  std::atomic<int> heard{0};
  clienttest::LocalServer quiet([&](tcp::socket& s) { heard += clienttest::ReadUntil(s, "", 1).size(); });
  SocksOutproxy refusing(true);
  uint16_t closed;
  {
    tcp::acceptor a(m_PeerIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  const std::string get = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n";
  struct Case {
    std::string outproxy, request, content;
  };
  const Case cases[] = {
      {"https://u:p@out.example:8443/", get, "<h1>Proxy error: Unknown outproxy URL</h1>\r\n<p>https://out.example:8443/</p>\r\n"},
      {"http://127.0.0.1:" + std::to_string(quiet.Port()), get,
       "<h1>Proxy error: Cannot connect</h1>\r\n<p>HTTP out proxy not implemented</p>\r\n"},
      {"socks://127.0.0.1:" + std::to_string(refusing.Port()), get, "<h1>Proxy error: SOCKS proxy error</h1>"},
      {"socks://127.0.0.1:" + std::to_string(closed), get, "<h1>Proxy error: Cannot connect to upstream SOCKS proxy</h1>"},
      {"socks://127.0.0.1:" + std::to_string(closed),
       "GET http://" + std::string(256, 'a') + "/ HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: Cannot connect to upstream SOCKS proxy</h1>"},
      {"socks://127.0.0.1:" + std::to_string(refusing.Port()),
       "GET http://" + std::string(256, 'a') + "/ HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: Hostname is too long</h1>\r\n<p>" + std::string(256, 'a') + "</p>\r\n"},
  };
  for (const auto& c : cases) {
    auto proxy = StartProxy(false, c.outproxy);
    auto got = Ask(proxy, c.request);
    EXPECT_EQ(proxytest::SplitPage(got).statusLine, "HTTP/1.1 500 Internal Server Error") << c.outproxy;
    EXPECT_EQ(Content(got).rfind(c.content, 0), 0u) << c.outproxy << ": " << got;
  }
  EXPECT_EQ(quiet.Accepted(), 1);
  EXPECT_EQ(heard, 0);
}

}  // namespace
