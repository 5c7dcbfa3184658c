// The HTTP proxy's request rules on their own: what the cleaning leaves of a
// browser's head, which host and port a request and a CONNECT are for, and
// where a head ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/HTTP.h"
#include "proxy/HTTPProxyRequest.h"

namespace {

using i2p::proxy::HeadState;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestCase {
  const char* what;
  std::string target;
  Headers in;
  bool sendUserAgent;
  Headers out;
  std::string host;  // empty: no destination host found
  uint16_t port;
};

const char* const kB32 = "ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p";

std::vector<RequestCase> RequestCases() {
  const std::string b32 = kB32;
  return {
      {"Accept and Accept-Language go, Accept-Encoding stays",
       "http://site.i2p/",
       {{"Host", "site.i2p"}, {"Accept", "text/html"}, {"Accept-Language", "de"}, {"Accept-Encoding", "gzip"},
        {"accept-charset", "utf-8"}},
       false,
       {{"Host", "site.i2p"}, {"Accept-Encoding", "gzip"}},
       "site.i2p",
       80},
      {"headers that tell who and where the browser is go",
       "http://site.i2p/",
       {{"Via", "1.1 squid"}, {"From", "me@example.com"}, {"Forwarded", "for=10.0.0.1"}, {"DNT", "1"},
        {"X-Forwarded-For", "10.0.0.1"}, {"x-forwarded-proto", "http"}, {"Proxy-Authorization", "Basic eDp5"},
        {"Proxy-Connection", "keep-alive"}, {"Cookie", "a=1"}},
       false,
       {{"Cookie", "a=1"}},
       "site.i2p",
       80},
      {"the User-Agent says nothing of the browser",
       "http://site.i2p/",
       {{"User-Agent", "curl/8.0"}},
       false,
       {{"User-Agent", "MYOB/6.66 (AN/ON)"}},
       "site.i2p",
       80},
      {"no User-Agent gets none", "http://site.i2p/", {{"Cookie", "a=1"}}, false, {{"Cookie", "a=1"}}, "site.i2p", 80},
      {"the browser's User-Agent when it is to be sent",
       "http://site.i2p/",
       {{"User-Agent", "curl/8.0"}},
       true,
       {{"User-Agent", "curl/8.0"}},
       "site.i2p",
       80},
      {"X-Requested-With of an XMLHttpRequest stays",
       "http://site.i2p/",
       {{"X-Requested-With", "XMLHttpRequest"}},
       false,
       {{"X-Requested-With", "XMLHttpRequest"}},
       "site.i2p",
       80},
      {"any other X-Requested-With goes", "http://site.i2p/", {{"X-Requested-With", "foo"}}, false, {}, "site.i2p", 80},
      {"a Referer differing only in the case of its host stays",
       "http://site.i2p/a.css",
       {{"Referer", "http://SITE.i2p/page.html"}},
       false,
       {{"Referer", "http://SITE.i2p/page.html"}},
       "site.i2p",
       80},
      {"a Referer of another port goes",
       "http://site.i2p/a.css",
       {{"Referer", "http://site.i2p:8080/page.html"}},
       false,
       {},
       "site.i2p",
       80},
      {"a Referer of another host goes",
       "http://" + b32 + "/a.css",
       {{"Referer", "http://site.i2p/page.html"}},
       false,
       {},
       b32,
       80},
      {"a relative target loses every Referer",
       "/a.css",
       {{"Host", "site.i2p"}, {"Referer", "http://site.i2p/page.html"}},
       false,
       {{"Host", "site.i2p"}},
       "site.i2p",
       0},
      {"Connection keep-alive becomes close",
       "http://site.i2p/",
       {{"Connection", "keep-alive"}},
       false,
       {{"Connection", "close"}},
       "site.i2p",
       80},
      {"an upgrade keeps its Connection",
       "http://site.i2p/",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       false,
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       "site.i2p",
       80},
      {"no Connection gets none", "http://site.i2p/", {}, false, {}, "site.i2p", 80},
      {"a b32 host with a port keeps it in Host",
       "http://" + b32 + ":8080/",
       {{"Host", "other.i2p"}},
       false,
       {{"Host", b32 + ":8080"}},
       b32,
       8080},
      {"https without a port is for 443",
       "https://site.i2p/",
       {{"Host", "site.i2p"}},
       false,
       {{"Host", "site.i2p:443"}},
       "site.i2p",
       443},
      {"a relative target takes host and port from Host",
       "/index.html",
       {{"Host", "site.i2p:8080"}},
       false,
       {{"Host", "site.i2p:8080"}},
       "site.i2p",
       8080},
      {"a relative target without Host has no destination", "/index.html", {{"Cookie", "a=1"}}, false,
       {{"Cookie", "a=1"}}, "", 0},
      {"an empty Host names no host either", "/index.html", {{"Host", ""}}, false, {{"Host", ""}}, "", 0},
  };
}

TEST(HTTPProxyRequest, CleaningAndTheTargetsHostAndPort) {
  for (const auto& c : RequestCases()) {
    i2p::http::HTTPReq req;
    req.method = "GET";
    req.uri = c.target;
    req.version = "HTTP/1.1";
    req.headers = c.in;
    i2p::http::URL url;
    ASSERT_TRUE(url.parse(req.uri)) << c.what;
    i2p::proxy::SanitizeHTTPRequest(req, c.sendUserAgent);
    auto target = i2p::proxy::ResolveRequestTarget(req, url);
    EXPECT_EQ(req.headers, c.out) << c.what;
    if (c.host.empty()) {
      EXPECT_FALSE(target) << c.what;
      continue;
    }
    ASSERT_TRUE(target) << c.what;
    EXPECT_EQ(target->host, c.host) << c.what;
    EXPECT_EQ(target->port, c.port) << c.what;
  }
}

TEST(HTTPProxyRequest, ConnectTargets) {
  const struct {
    const char* target;
    std::optional<std::pair<std::string, uint16_t>> expected;
  } cases[] = {
      {"site.i2p", std::nullopt},
      {"site.i2p:", std::nullopt},
      {"site.i2p:x443", std::nullopt},
      {"site.i2p:2147483648", std::nullopt},  // beyond 32 signed bits
      {"site.i2p:443", std::pair<std::string, uint16_t>{"site.i2p", 443}},
      {"site.i2p: 443x", std::pair<std::string, uint16_t>{"site.i2p", 443}},
      {"site.i2p:+443", std::pair<std::string, uint16_t>{"site.i2p", 443}},
      {"site.i2p:70000", std::pair<std::string, uint16_t>{"site.i2p", 4464}},
      {"site.i2p:-1", std::pair<std::string, uint16_t>{"site.i2p", 65535}},
      {"site.i2p:443:80", std::pair<std::string, uint16_t>{"site.i2p", 443}},  // the first ":" splits
      {":443", std::pair<std::string, uint16_t>{"", 443}},
  };
  for (const auto& c : cases) {
    auto t = i2p::proxy::ParseConnectTarget(c.target);
    ASSERT_EQ(bool(t), bool(c.expected)) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->host, c.expected->first) << c.target;
    EXPECT_EQ(t->port, c.expected->second) << c.target;
  }
}

TEST(HTTPProxyRequest, TheRelativeTargetKeepsPathQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://site.i2p/index.html?a=1", "/index.html?a=1"},
      {"http://user:pass@site.i2p:8080/a/b?x=1&y=2#top", "/a/b?x=1&y=2#top"},
      {"http://site.i2p", "/"},
      {"http://site.i2p/?", "/?"},
      {"/already/relative", "/already/relative"},
  };
  for (const auto& [target, relative] : cases) {
    i2p::http::URL url;
    ASSERT_TRUE(url.parse(std::string(target))) << target;
    EXPECT_EQ(i2p::proxy::RelativeTarget(url), relative) << target;
  }
}

TEST(HTTPProxyRequest, NamesGetTheirBase32HostWithoutPort) {
  i2p::http::HTTPReq req;
  req.headers = {{"Host", "site.i2p:8080"}, {"Cookie", "a=1"}};
  i2p::proxy::SetOverlayHostHeader(req, std::string(kB32, 52));
  EXPECT_EQ(req.headers, (Headers{{"Host", std::string(kB32)}, {"Cookie", "a=1"}}));
  i2p::http::HTTPReq none;
  i2p::proxy::SetOverlayHostHeader(none, "x");
  EXPECT_TRUE(none.headers.empty());  // nothing added
}

TEST(HTTPProxyRequest, OverlayHosts) {
  for (const char* host : {"site.i2p", "a.b32.i2p", "host.priv"}) EXPECT_TRUE(i2p::proxy::IsOverlayHost(host)) << host;
  for (const char* host : {"example.com", "i2p", "site.i2p.com", "priv", "", "site.I2P"})
    EXPECT_FALSE(i2p::proxy::IsOverlayHost(host)) << host;
  EXPECT_TRUE(i2p::proxy::str_rmatch("abc", ""));
  EXPECT_FALSE(i2p::proxy::str_rmatch("c", "abc"));
}

TEST(HTTPProxyRequest, AHeadEndsAtItsEmptyLineEvenWhenItArrivesByteByByte) {
  const std::string head = "GET http://site.i2p/ HTTP/1.1\r\nHost: site.i2p\r\n\r\nbody";
  std::string buffer;
  size_t scanned = 0;
  const size_t end = head.find("\r\n\r\n") + 4;
  for (size_t i = 0; i < head.size(); i++) {
    buffer += head[i];
    auto state = i2p::proxy::FindHeadEnd(buffer, scanned);
    ASSERT_EQ(state, i + 1 >= end ? HeadState::eComplete : HeadState::eIncomplete) << i;
    ASSERT_LE(scanned, buffer.size());
  }
}

TEST(HTTPProxyRequest, AHeadMustEndWithin64KiB) {
  const std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
  std::string head = "GET http://site.i2p/ HTTP/1.1\r\n";
  while (head.size() + line.size() + 2 <= i2p::proxy::HTTP_PROXY_MAX_HEAD_SIZE) head += line;
  head.append(i2p::proxy::HTTP_PROXY_MAX_HEAD_SIZE - 2 - head.size(), 'f');
  size_t scanned = 0;
  EXPECT_EQ(i2p::proxy::FindHeadEnd(head, scanned), HeadState::eIncomplete);
  // exactly 65,536 bytes with its empty line: whole
  std::string whole = head + "\r\n";
  whole.replace(whole.size() - 4, 2, "\r\n");
  ASSERT_EQ(whole.size(), i2p::proxy::HTTP_PROXY_MAX_HEAD_SIZE);
  scanned = 0;
  EXPECT_EQ(i2p::proxy::FindHeadEnd(whole, scanned), HeadState::eComplete);
  EXPECT_EQ(i2p::proxy::FindHeadEnd(whole + "body after it", scanned), HeadState::eComplete);
  // one byte more and still no empty line: too long, also when it follows later
  std::string longer = head + "ff";
  scanned = 0;
  EXPECT_EQ(i2p::proxy::FindHeadEnd(longer, scanned), HeadState::eTooLong);
  EXPECT_EQ(i2p::proxy::FindHeadEnd(longer + "\r\n\r\n", scanned), HeadState::eTooLong);
}

}  // namespace
