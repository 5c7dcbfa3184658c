// The HTTP proxy between two destinations joined in process: a browser's
// socket on side 0's proxy, a site behind side 1's server tunnel. What the
// site reads, what the browser gets back, heads that come in pieces or
// never end, a CONNECT with early bytes, the proxy's own pages (also in
// another language) and stream requests that complete before they return.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ProxyLinkTestHelpers.h"
#include "client/ClientContext.h"
#include "common/LogCapture.h"
#include "destination/Destination.h"
#include "destination/StreamingPacket.h"
#include "i18n/I18N.h"
#include "proxy/HTTPProxyPages.h"

namespace {

using boost::asio::ip::tcp;
using proxytest::Site;

class HTTPProxyTest : public proxytest::ProxyLinkTest {};

// How many streams side 0 opened: their first packets carry SYN.
size_t Syns(std::vector<std::vector<uint8_t> > carried) {
  size_t n = 0;
  for (const auto& bytes : carried) n += clienttest::ParsePacket(bytes)->IsSYN();
  return n;
}

TEST_F(HTTPProxyTest, ARequestReachesTheSiteCleanedAndItsAnswerComesBack) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy();
  auto s = Dial(proxy);
  Send(*s,
       "GET http://site.i2p/index.html?a=1 HTTP/1.1\r\nHost: site.i2p\r\nUser-Agent: probe\r\n"
       "Accept: */*\r\nAccept-Language: de\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  const std::string line = "GET /index.html?a=1 HTTP/1.1";
  auto page = proxytest::SplitPage(got);
  EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(page.headers["Connection"], "close");
  EXPECT_EQ(page.body, "site:" + line);
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, line + "\r\nHost: " + SiteB32() +
                              "\r\nUser-Agent: MYOB/6.66 (AN/ON)\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

TEST_F(HTTPProxyTest, AHeadWrittenOneBytePerWriteIsServedOnceItsEmptyLineArrives) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy();
  auto s = Dial(proxy);
  s->set_option(tcp::no_delay(true));
  const std::string head = "GET http://site.i2p/slow HTTP/1.1\r\nHost: site.i2p\r\n\r\n";
  for (size_t i = 0; i < head.size(); i++) {
    Send(*s, head.substr(i, 1));
    RunFor(3);
    if (i + 1 < head.size()) ASSERT_EQ(Syns(Carried(0)), 0u) << "a stream before byte " << i;
  }
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  EXPECT_EQ(proxytest::SplitPage(got).body, "site:GET /slow HTTP/1.1");
  EXPECT_EQ(Syns(Carried(0)), 1u);
}

TEST_F(HTTPProxyTest, HeadAndBodyInOneWriteGoIntoTheFirstPacketInThatOrder) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy();
  auto s = Dial(proxy);
  const std::string body = "name=value&more=1";
  Send(*s, "POST http://site.i2p/form HTTP/1.1\r\nHost: site.i2p\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  const std::string head = "POST /form HTTP/1.1\r\nHost: " + SiteB32() + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, head);
  EXPECT_EQ(seen[0].body, body);
  // the stream's first packet carries both
  auto carried = Carried(0);
  ASSERT_FALSE(carried.empty());
  auto first = clienttest::ParsePacket(carried[0]);
  ASSERT_TRUE(first->IsSYN());
  std::string payload(reinterpret_cast<const char*>(first->GetPayload()), first->len - first->GetPayloadOffset());
  EXPECT_EQ(payload, head + body);
}

TEST_F(HTTPProxyTest, AConnectWithARequestInTheSameWriteGetsTheReplyThenTheAnswer) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy();
  auto s = Dial(proxy);
  const std::string request = "GET /inside HTTP/1.1\r\nHost: site.i2p\r\nUser-Agent: kept\r\n\r\n";
  Send(*s, "CONNECT site.i2p:443 HTTP/1.1\r\nHost: site.i2p:443\r\n\r\n" + request);
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(got.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(got.substr(end + 4), Site::Answer("GET /inside HTTP/1.1"));
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, request);  // as the browser wrote it
}

TEST_F(HTTPProxyTest, A32MBFetchEndsByteExactBesideHeadsThatNeverEnd) {
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Site site(big);
  StartSiteTunnel(site.Port());
  auto proxy = StartProxy();
  auto fetch = Dial(proxy);
  Send(*fetch, "GET http://site.i2p/big HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  std::string fetched;
  ASSERT_TRUE(ReadUntil(*fetch, fetched, "\r\n\r\n"));
  for (int i = 0; i < 3; i++) {
    testutil::LogCapture log;
    auto endless = Dial(proxy);
    Send(*endless, "GET http://site.i2p/ HTTP/1.1\r\n" + std::string(70000, 'x'));
    std::string page;
    EXPECT_TRUE(ReadToEnd(*endless, page)) << i;
    EXPECT_NE(page.find("<h1>Proxy error: Invalid request</h1>\r\n<p>Proxy unable to parse your request</p>"),
              std::string::npos)
        << i;
    EXPECT_TRUE(log.Contains("HTTPProxy: Request head not complete within 65536 bytes"));
    ReadUntil(*fetch, fetched, "", 50);  // the fetch goes on meanwhile
  }
  EXPECT_TRUE(ReadToEnd(*fetch, fetched, 120000));
  auto page = proxytest::SplitPage(fetched);
  EXPECT_EQ(page.headers["Content-Length"], std::to_string(big.size()));
  EXPECT_EQ(page.body.size(), big.size());
  EXPECT_TRUE(page.body == big);
  EXPECT_EQ(site.Seen().size(), 1u);
}

struct PageCase {
  const char* what;
  std::string request;
  std::string content;  // what the page's body holds between <body> and </body>
  std::string log;      // a line the proxy logs, or empty
};

std::vector<PageCase> PageCases(const std::string& nowhere) {
  std::string notFound =
      "<h1>Proxy error: Host not found</h1>\r\n<p>Remote host not found in router's addressbook</p>\r\n"
      "<p>You may try to find this host on jump services below:</p>\r\n<ul>\r\n";
  for (const auto& name : i2p::proxy::jumporder)
    notFound += "  <li><a href=\"" + i2p::proxy::jumpservices.at(name) + "no&lt;such&gt;&amp;&quot;.i2p\">" + name +
                "</a></li>\r\n";
  notFound += "</ul>\r\n";
  return {
      {"a request line of two words", "GET http://site.i2p/\r\nHost: site.i2p\r\n\r\n",
       "<h1>Proxy error: Invalid request</h1>\r\n<p>Proxy unable to parse your request</p>\r\n",
       "error - HTTPProxy: Unable to parse request"},
      {"no host in the target and no Host header", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "<h1>Proxy error: Invalid request</h1>\r\n<p>Can't detect destination host from request</p>\r\n", ""},
      {"a CONNECT without a port", "CONNECT site.i2p HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: Invalid request</h1>\r\n<p>Invalid request URI</p>\r\n", ""},
      {"a name the address book does not know", "GET http://no<such>&\".i2p/ HTTP/1.1\r\n\r\n", notFound, ""},
      {"a host outside the overlay without outproxy", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       "<h1>Proxy error: Outproxy failure</h1>\r\n<p>Host example.com is not inside I2P network, but outproxy is not "
       "enabled</p>\r\n",
       "warn - HTTPProxy: Outproxy failure for example.com: no outproxy enabled"},
      {"a host outside the overlay in a CONNECT", "CONNECT a<b>.com:443 HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: Outproxy failure</h1>\r\n<p>Host a&lt;b&gt;.com is not inside I2P network, but outproxy is "
       "not enabled</p>\r\n",
       ""},
      {"a destination whose lease set is nowhere", "GET http://" + nowhere + "/ HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: Host is down</h1>\r\n<p>Can't create connection to requested host, it may be down. Please "
       "try again later.</p>\r\n",
       "error - HTTPProxy: Error when creating the stream, check the previous warnings for more info"},
      {"a CONNECT to a destination whose lease set is nowhere", "CONNECT " + nowhere + ":443 HTTP/1.1\r\n\r\n",
       "<h1>Proxy error: CONNECT error</h1>\r\n<p>Failed to connect</p>\r\n", ""},
  };
}

TEST_F(HTTPProxyTest, PagesForWhatTheProxyCannotServe) {
  i2p::data::IdentHash unknown;
  unknown.Fill(7);
  auto proxy = StartProxy();
  for (const auto& c : PageCases(i2p::client::GetB32Address(unknown))) {
    testutil::LogCapture log;
    auto s = Dial(proxy);
    Send(*s, c.request);
    std::string got;
    ASSERT_TRUE(ReadToEnd(*s, got, 40000)) << c.what;
    auto page = proxytest::SplitPage(got);
    EXPECT_EQ(page.statusLine, "HTTP/1.1 500 Internal Server Error") << c.what;
    EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=UTF-8") << c.what;
    EXPECT_EQ(page.headers["Connection"], "close") << c.what;
    EXPECT_EQ(page.headers["Content-Length"], std::to_string(page.body.size())) << c.what;
    EXPECT_FALSE(page.headers["Date"].empty()) << c.what;
    EXPECT_EQ(page.body, "<html>\r\n" + std::string(i2p::proxy::pageHead) + "<body>" + c.content + "</body>\r\n</html>\r\n")
        << c.what;
    EXPECT_NE(page.body.find("<title>vantro HTTP proxy</title>"), std::string::npos) << c.what;
    if (!c.log.empty()) EXPECT_TRUE(log.Contains(c.log)) << c.what;
  }
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

// Puts the current language back as the test found it.
class LanguageGuard {
 public:
  LanguageGuard() : m_Saved(i2p::client::context.GetLanguage()) {}
  ~LanguageGuard() { i2p::client::context.SetLanguage(m_Saved); }

 private:
  std::shared_ptr<const i2p::i18n::Locale> m_Saved;
};

TEST_F(HTTPProxyTest, TheCurrentLanguageTranslatesTitlesAndFormatsBeforeTheyAreFilled) {
  LanguageGuard guard;
  i2p::client::context.SetLanguage(std::make_shared<const i2p::i18n::Locale>(
      "german", false,
      i2p::i18n::Locale::Strings{
          {"Proxy error", "Proxy-Fehler"},
          {"Outproxy failure", "Ausgangsproxy-Fehler"},
          {"Host %s is not inside I2P network, but outproxy is not enabled", "%s liegt außerhalb des I2P-Netzes"},
          {"Invalid request", "Ungültige Anfrage"},
      },
      i2p::i18n::Locale::Plurals{}, [](int n) { return n == 1 ? 0 : 1; }));
  auto proxy = StartProxy();
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://example.com/ HTTP/1.1\r\n\r\n",
       "<h1>Proxy-Fehler: Ausgangsproxy-Fehler</h1>\r\n<p>example.com liegt außerhalb des I2P-Netzes</p>\r\n"},
      // a text the language lacks stays English
      {"GET /x HTTP/1.1\r\n\r\n",
       "<h1>Proxy-Fehler: Ungültige Anfrage</h1>\r\n<p>Can't detect destination host from request</p>\r\n"},
  };
  for (const auto& [request, content] : cases) {
    auto s = Dial(proxy);
    Send(*s, request);
    std::string got;
    ASSERT_TRUE(ReadToEnd(*s, got));
    EXPECT_NE(got.find("<body>" + content + "</body>"), std::string::npos) << got;
  }
}

TEST_F(HTTPProxyTest, AStreamThatComesBeforeItsRequestReturnsIsUsed) {
  Site site;
  StartSiteTunnel(site.Port());
  auto proxy = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", true, false, Side(0));
  proxy->SetSources({&m_Names, nullptr});
  int requests = 0;
  i2p::client::StreamSource source;
  source.createStream = [&](i2p::client::StreamRequestComplete complete, const i2p::data::IdentHash& ident,
                            uint16_t port) {
    requests++;
    EXPECT_EQ(ident, Side(1)->GetIdentHash());
    EXPECT_EQ(port, 8080);
    complete(NewStream(0, port));
  };
  proxy->SetStreamSource(source);
  proxy->Start();
  m_Services.push_back(proxy);
  auto s = Dial(proxy);
  Send(*s, "GET http://site.i2p:8080/now HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  EXPECT_EQ(proxytest::SplitPage(got).body, "site:GET /now HTTP/1.1");
  EXPECT_EQ(requests, 1);
  auto seen = site.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, "GET /now HTTP/1.1\r\nHost: " + SiteB32() + "\r\n\r\n");
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
}

TEST_F(HTTPProxyTest, ABrowserThatLeavesEndsItsConnectionAlone) {
  testutil::LogCapture log;
  auto proxy = StartProxy();
  auto s = Dial(proxy);
  Send(*s, "GET http://site.i2p/ HTTP/1.1\r\n");
  ASSERT_TRUE(Run([&] { return proxy->GetNumHandlers() == 1; }));
  s->close();
  EXPECT_TRUE(Run([&] { return proxy->GetNumHandlers() == 0; }));
  EXPECT_TRUE(log.Contains("warn - HTTPProxy: Sock recv got error: End of file"));
}

TEST_F(HTTPProxyTest, TheProxyKeepsItsSettings) {
  auto proxy = std::make_shared<i2p::proxy::HTTPProxy>("named", "127.0.0.1", 0, "http://out.i2p", false, true, Side(0));
  EXPECT_STREQ(proxy->GetName(), "named");
  EXPECT_EQ(proxy->GetOutproxyURL(), "http://out.i2p");
  EXPECT_FALSE(proxy->IsAddressHelper());
  EXPECT_TRUE(proxy->IsSendUserAgent());
  EXPECT_EQ(proxy->GetLocalDestination(), Side(0));
}

}  // namespace
