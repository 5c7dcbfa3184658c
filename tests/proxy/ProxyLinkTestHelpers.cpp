/*
 * Stands up a local site, a name table and an HTTP proxy, and plays the browser against them. A
 * request goes from a socket made by Dial into the proxy on side 0, over the joined destinations
 * to the server tunnel on side 1 and on to the site; the answer returns the same way. Reads poll
 * inside Run, so the destinations keep working while a test waits. What is started goes into
 * m_Services, which TearDown stops and empties before the base fixture goes down. Site and Names
 * guard their tables with a mutex.
 */
#include "ProxyLinkTestHelpers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace proxytest {

using boost::asio::ip::tcp;

// Members initialise in declaration order, so the big body, the mutex and the list exist before
// m_Server can call Serve.
Site::Site(std::string big) : m_Big(std::move(big)), m_Server([this](tcp::socket& s) { Serve(s); }) {}

std::vector<SeenRequest> Site::Seen() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Seen;
}

// For "GET / HTTP/1.1", 14 characters, the body is "site:GET / HTTP/1.1" and Content-Length is 19.
std::string Site::Answer(const std::string& requestLine) {
  const std::string body = "site:" + requestLine;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
         body;
}

void Site::Serve(tcp::socket& s) {
  std::string got = clienttest::ReadUntil(s, "\r\n\r\n");
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // The read may run past the blank line; what follows it is already the start of the body.
  SeenRequest r{got.substr(0, end + 4), got.substr(end + 4)};
  size_t length = 0;
  auto at = r.head.find("\r\nContent-Length: ");
  // 18 is the length of "\r\nContent-Length: ". The match is case-sensitive, and without the
  // header length stays 0 and no more is read.
  if (at != std::string::npos) length = std::strtoul(r.head.c_str() + at + 18, nullptr, 10);
  boost::system::error_code ec;
  while (r.body.size() < length) {
    char buf[65536];
    size_t n = s.read_some(boost::asio::buffer(buf, std::min(sizeof(buf), length - r.body.size())), ec);
    if (ec) break;
    r.body.append(buf, n);
  }
  const std::string line = r.head.substr(0, r.head.find("\r\n"));
  {
    // Written down before the answer goes out, so a test that holds the answer finds its request
    // in Seen.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Seen.push_back(r);
  }
  if (line.find(" /big ") != std::string::npos) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_Big.size()) + "\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(head), ec);
    boost::asio::write(s, boost::asio::buffer(m_Big), ec);
  } else {
    boost::asio::write(s, boost::asio::buffer(Answer(line)), ec);
  }
  // Ends the stream behind the answer, which gives the reader its end of file.
  s.shutdown(tcp::socket::shutdown_send, ec);
}

void Names::Add(const std::string& name, const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Names[name] = std::make_shared<const i2p::client::Address>(ident);
}

// The table goes first, so an added name wins over the literal reading of the same text.
std::shared_ptr<const i2p::client::Address> Names::ResolveName(const std::string& name) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Names.find(name);
  if (it != m_Names.end()) return it->second;
  return i2p::client::ResolveLiteralAddress(name);
}

void ProxyLinkTest::SetUp() {
  TunnelLinkTest::SetUp();
  m_Names.Add("site.i2p", Side(1)->GetIdentHash());
}

void ProxyLinkTest::TearDown() {
  // on the destinations' thread, where a listener closes at once
  for (auto& s : m_Services) boost::asio::post(m_Io, [s] { s->Stop(); });
  RunFor(50);
  // Let go only after the run above has given the posted stops time to execute.
  m_Services.clear();
  TunnelLinkTest::TearDown();
}

std::shared_ptr<i2p::proxy::HTTPProxy> ProxyLinkTest::StartProxy(bool sendUserAgent, const std::string& outproxy,
                                                                 i2p::client::AddressBook* book) {
  // Port 0 lets the system choose; Dial asks the proxy for the port it got.
  auto proxy =
      std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, outproxy, true, sendUserAgent, Side(0));
  proxy->SetSources({&m_Names, nullptr});
  proxy->SetAddressBook(book);
  proxy->Start();
  m_Services.push_back(proxy);
  RunFor(20);
  return proxy;
}

std::shared_ptr<i2p::client::I2PServerTunnel> ProxyLinkTest::StartSiteTunnel(uint16_t port) {
  auto tunnel = std::make_shared<i2p::client::I2PServerTunnel>("site", "127.0.0.1", port, Side(1));
  tunnel->Start();
  m_Services.push_back(tunnel);
  RunFor(20);
  return tunnel;
}

std::shared_ptr<tcp::socket> ProxyLinkTest::Dial(const std::shared_ptr<i2p::proxy::HTTPProxy>& proxy) {
  auto s = std::make_shared<tcp::socket>(m_PeerIo);
  s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy->GetLocalEndpoint().port()));
  return s;
}

void ProxyLinkTest::Send(tcp::socket& s, const std::string& text) {
  boost::asio::write(s, boost::asio::buffer(text));
}

// An empty text waits for the end of the connection instead. Because got is kept between calls,
// text that came with an earlier read counts at once.
bool ProxyLinkTest::ReadUntil(tcp::socket& s, std::string& got, const std::string& text, int deadlineMs) {
  bool ended = false;
  Run(
      [&] {
        if (!text.empty() && got.find(text) != std::string::npos) return true;
        // all that waits, so that the sender is never held up by us
        boost::system::error_code ec;
        std::vector<char> buf(1 << 16);
        s.non_blocking(true);
        while (!ec) got.append(buf.data(), s.read_some(boost::asio::buffer(buf), ec));
        s.non_blocking(false);
        // would_block only means that nothing more waits now; another error, end of file included,
        // ends the wait even if text never came.
        if (ec != boost::asio::error::would_block) ended = true;
        return ended || (!text.empty() && got.find(text) != std::string::npos);
      },
      deadlineMs);
  return text.empty() ? ended : got.find(text) != std::string::npos;
}

bool ProxyLinkTest::ReadToEnd(tcp::socket& s, std::string& got, int deadlineMs) {
  return ReadUntil(s, got, "", deadlineMs);
}

Page SplitPage(const std::string& answer) {
  Page p;
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    p.body = answer;
    return p;
  }
  p.body = answer.substr(end + 4);
  size_t pos = answer.find("\r\n");
  p.statusLine = answer.substr(0, pos);
  // pos stands on the line break before the next header. In "HTTP/1.1 302 Found\r\nConnection:
  // close\r\n\r\n" it starts at 18, the header is cut from 20 to 37, and pos becomes 37, which is
  // end. A repeated header keeps its last value.
  while (pos < end) {
    size_t next = answer.find("\r\n", pos + 2);
    std::string line = answer.substr(pos + 2, next - pos - 2);
    auto colon = line.find(": ");
    if (colon != std::string::npos) p.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = next;
  }
  return p;
}

std::string PageContent(const std::string& answer) {
  auto body = SplitPage(answer).body;
  auto from = body.find("<body>"), to = body.find("</body>");
  // The order check keeps the unsigned length below from wrapping. For "<body>hi</body>" from is 0
  // and to is 8, so 2 characters are taken from 6.
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return body.substr(from + 6, to - from - 6);
}

}  // namespace proxytest
