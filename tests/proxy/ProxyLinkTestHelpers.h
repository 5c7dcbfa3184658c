#ifndef TESTS_PROXY_PROXY_LINK_TEST_HELPERS_H
#define TESTS_PROXY_PROXY_LINK_TEST_HELPERS_H

// What the HTTP proxy's tests over two destinations joined in process
// (clienttest::TunnelLinkTest) share: a site on a local port that writes
// down every request it reads, the proxy on side 0 with names of its own,
// a server tunnel on side 1 in front of the site, and blocking browser
// sockets that the test thread reads while it runs the destinations.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TunnelLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "client/I2PTunnel.h"
#include "client/ServiceSources.h"
#include "proxy/HTTPProxy.h"

namespace proxytest {

// A request as the site read it.
struct SeenRequest {
  std::string head, body;
};

// Answers one connection after another: reads a head and as many body bytes
// as its Content-Length says, writes them down, answers and closes. The
// target "/big" gets the big body; any other "site:" and the request line.
class Site {
 public:
  explicit Site(std::string big = "");
  uint16_t Port() const { return m_Server.Port(); }
  std::vector<SeenRequest> Seen() const;

  // The answer to a request line other than for "/big".
  static std::string Answer(const std::string& requestLine);

 private:
  void Serve(boost::asio::ip::tcp::socket& s);

  const std::string m_Big;
  mutable std::mutex m_Mutex;
  std::vector<SeenRequest> m_Seen;
  clienttest::LocalServer m_Server;  // last: its thread uses the above
};

// Names the proxy resolves besides literal addresses.
class Names : public i2p::client::NameResolver {
 public:
  void Add(const std::string& name, const i2p::data::IdentHash& ident);
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override;

 private:
  std::mutex m_Mutex;
  std::map<std::string, std::shared_ptr<const i2p::client::Address> > m_Names;
};

class ProxyLinkTest : public clienttest::TunnelLinkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The proxy on side 0, started, resolving "site.i2p" to side 1; address
  // helpers bind names in book (none: they are refused).
  std::shared_ptr<i2p::proxy::HTTPProxy> StartProxy(bool sendUserAgent = false, const std::string& outproxy = "",
                                                    i2p::client::AddressBook* book = nullptr);
  // Side 1's server tunnel in front of a local port, started.
  std::shared_ptr<i2p::client::I2PServerTunnel> StartSiteTunnel(uint16_t port);
  // A browser's blocking socket connected to the proxy.
  std::shared_ptr<boost::asio::ip::tcp::socket> Dial(const std::shared_ptr<i2p::proxy::HTTPProxy>& proxy);
  static void Send(boost::asio::ip::tcp::socket& s, const std::string& text);
  // Runs the destinations until s has ended (true) or the deadline; got
  // collects what came.
  bool ReadToEnd(boost::asio::ip::tcp::socket& s, std::string& got, int deadlineMs = 20000);
  // The same until got holds text.
  bool ReadUntil(boost::asio::ip::tcp::socket& s, std::string& got, const std::string& text, int deadlineMs = 20000);
  std::string SiteB32() { return i2p::client::GetB32Address(Side(1)->GetIdentHash()); }

  Names m_Names;
  std::vector<std::shared_ptr<i2p::client::I2PService> > m_Services;
};

// The parts of an answer the proxy wrote itself.
struct Page {
  std::string statusLine;
  std::map<std::string, std::string> headers;  // by name as written
  std::string body;
};
// Splits an answer at its head's end; an answer without one has only a body.
Page SplitPage(const std::string& answer);
// What a page of the proxy holds between <body> and </body>; empty when
// the answer is no such page.
std::string PageContent(const std::string& answer);

}  // namespace proxytest

#endif
