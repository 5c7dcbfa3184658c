// The HTTP proxy of a real router, driven by curl and by raw sockets, in
// front of a site in the overlay (the site fixture, CurlNetwork.h): what
// the origin reads of a proxied request, Referers, ten fetches at once, a
// 1 MiB upload, a second overlay port, CONNECT (also with a request in the
// same write), heads written a byte at a time or never ended, and the pages
// the proxy answers itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"
#include "e2e/ReseedSetup.h"

namespace {

using namespace std::chrono_literals;

// StartProxy, ProxyURL and the class's RawExchange share this port. The second test puts four more
// proxies on the same address, at 4451 to 4454, so the numbers must stay apart.
constexpr uint16_t kProxyPort = 4444;

// Ties the curl and raw-socket helpers of the base to one proxy on router B. The order matters:
// SetUpSite first, since the methods here dereference m_SiteClient, then StartProxy, then
// requests. What the origin read comes back through LastHead, so a test checks it right after the
// request it belongs to.
class HTTPProxyNetwork : public e2e::CurlNetworkTest {
 protected:
  // B's HTTP proxy on its own address, zero-hop tunnels; B started.
  void StartProxy(const std::string& outproxy = "") {
    // The options are set before StartSiteClient, because the router is started there. A fatal
    // assertion leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    auto& b = *m_SiteClient;
    b.SetOption("httpproxy.enabled", "true");
    b.SetOption("httpproxy.address", b.Host());
    b.SetOption("httpproxy.port", std::to_string(kProxyPort));
    b.SetOption("httpproxy.outproxy", outproxy);
    e2e::ZeroHopOptions(b, "httpproxy.");
    ASSERT_NO_FATAL_FAILURE(StartSiteClient());
    // This line tells that the proxy is starting, not that its tunnels are ready, so the tests
    // still repeat a first request until it succeeds.
    ASSERT_TRUE(b.WaitForLog("Clients: Starting HTTP Proxy at " + b.Host() + ":" + std::to_string(kProxyPort), 30s))
        << b.Describe();
  }
  std::string ProxyURL() const { return "http://" + m_SiteClient->Host() + ":" + std::to_string(kProxyPort); }
  int CurlThroughProxy(const std::vector<std::string>& args, std::string* out = nullptr,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    // The result is curl's exit status. An error page of the proxy is a complete HTTP answer and
    // gives 0, unless the caller passes --fail.
    std::vector<std::string> all = {"-x", ProxyURL()};
    all.insert(all.end(), args.begin(), args.end());
    return Curl(all, out, deadline);
  }
  std::string RawExchange(const std::vector<std::string>& writes,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                          std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    // The overload above hides the base's method of the same name, so the call has to be
    // qualified.
    return CurlNetworkTest::RawExchange(m_SiteClient->Host(), kProxyPort, writes, pause, deadline);
  }
  // The last head the origin read, or an empty one.
  std::string LastHead() {
    auto heads = OriginHeads();
    return heads.empty() ? "" : heads.back();
  }
  std::string Sha256(const std::string& path) {
    auto r = Net().Run({"sha256sum", path});
    // sha256sum prints the digest, spaces and the file name, so the text before the first space is
    // the digest. With no output the result is empty, which the caller must rule out.
    return r.out.substr(0, r.out.find(' '));
  }
  // What the origin answers a GET of /size/<n>.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is i modulo 256: byte 255 is 0xff, byte 256 is 0 again, and the last of 200000 bytes
    // is 63. Lost or swapped pieces therefore show up in a comparison, not just a wrong length.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i & 0xff);
    return s;
  }
  std::string SiteB32() const { return m_Site.b32 + ".b32.i2p"; }
  std::string OtherB32() const { return m_Other.b32 + ".b32.i2p"; }
};

// The head and body of an answer.
std::pair<std::string, std::string> Split(const std::string& answer) {
  // The blank line stays with the head. An answer through CONNECT holds two heads in a row, so
  // splitting the second part again yields the site's body. Without a blank line the whole text
  // counts as head and the body is empty.
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 4), answer.substr(end + 4)};
}

TEST_F(HTTPProxyNetwork, BrowsersReachTheSiteCleanedAndGetThePagesOfTheProxy) {
  ASSERT_NO_FATAL_FAILURE(SetUpSite());
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  auto& b = *m_SiteClient;
  const std::string dir = Net().Dir();

  // Until the proxy's destination has its tunnels its requests fail at
  // once, as pages ("Host is down"): --fail tells them apart.
  std::string body;
  // These headers are bait: the language, the keep-alive and the agent name must all be missing or
  // replaced in the head the origin reads.
  const std::vector<std::string> first = {"--fail", "http://site.i2p/index.html?a=1", "-H", "Accept-Language: de",
                                          "-H", "Connection: keep-alive", "-A", "probe"};
  ASSERT_TRUE(testutil::WaitUntil([&] { return CurlThroughProxy(first, &body, 20s) == 0; }, 120s)) << b.Describe();
  EXPECT_EQ(body, "site:/index.html?a=1");
  // Comparing the whole head also catches a header that was let through, such as curl's own
  // Accept. The absolute URL has become a path, and the host name has become the b32 name of its
  // destination.
  EXPECT_EQ(LastHead(), "GET /index.html?a=1 HTTP/1.1\r\nHost: " + SiteB32() +
                           "\r\nUser-Agent: MYOB/6.66 (AN/ON)\r\nConnection: close\r\n\r\n")
      << OriginOutput();
  std::string seen;

  // A destination whose lease set is nowhere: its lookup takes a while, so
  // it runs beside what follows.
  const std::string nowhere = std::string(52, 'a') + ".b32.i2p";
  // The answer goes to files, since curl is still running while the next checks go on. They are
  // read near the end of the test, after Wait. The request is not for the site, so it does not
  // disturb LastHead.
  auto down = StartCurl({"-x", ProxyURL(), "-D", dir + "/down.head", "-o", dir + "/down.body", "http://" + nowhere + "/"});
  ASSERT_TRUE(down);

  // A Referer goes only to its own site.
  const std::string referer = "http://site.i2p/page.html";
  EXPECT_EQ(CurlThroughProxy({"-e", referer, "http://site.i2p/a.css"}, &body), 0);
  EXPECT_EQ(HeaderOf(LastHead(), "Referer"), referer);
  // The same origin answers for this second destination, so the body looks alike and the Host
  // header is what proves which one was reached.
  EXPECT_EQ(CurlThroughProxy({"-e", referer, "http://" + OtherB32() + "/a.css"}, &body), 0);
  EXPECT_EQ(body, "site:/a.css");
  seen = LastHead();
  EXPECT_NE(seen.find("GET /a.css HTTP/1.1\r\n"), std::string::npos) << OriginOutput();
  EXPECT_EQ(HeaderOf(seen, "Host"), OtherB32()) << seen;
  EXPECT_EQ(seen.find("Referer"), std::string::npos) << seen;

  // Ten at once.
  {
    const std::string expected = Pattern(200000);
    std::vector<std::shared_ptr<testutil::ChildProcess> > running;
    // All ten are started before the first is waited for. Waiting inside this loop would run them
    // one after another.
    for (int i = 0; i < 10; i++)
      running.push_back(
          StartCurl({"-x", ProxyURL(), "-o", dir + "/ten" + std::to_string(i), "http://site.i2p/size/200000"}));
    for (int i = 0; i < 10; i++) {
      // StartCurl may hand back null, so the pointer is tested before Wait. The assertion is fatal
      // because the status and file below mean something only once curl has ended.
      ASSERT_TRUE(running[i] && running[i]->Wait(120s)) << i;
      EXPECT_EQ(running[i]->Result().status, 0) << i << ": " << running[i]->Result().err;
      // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two strings of 200000
      // bytes.
      EXPECT_TRUE(e2e::ReadWholeFile(dir + "/ten" + std::to_string(i)) == expected) << i;
    }
  }

  // A 1 MiB upload keeps every byte.
  e2e::WriteWholeFile(dir + "/upload", e2e::RandomBytes(1 << 20, 45));
  const std::string sha = Sha256(dir + "/upload");
  // Had sha256sum failed, sha would be empty and an empty answer would pass the comparison below.
  // A SHA-256 in hex has 64 digits.
  ASSERT_EQ(sha.size(), 64u);
  // The option --data-binary sends the file as it is, whereas curl's -d would strip line breaks
  // from the random bytes.
  EXPECT_EQ(CurlThroughProxy({"--data-binary", "@" + dir + "/upload", "http://site.i2p/upload"}, &body), 0);
  EXPECT_EQ(body, sha);  // the origin's SHA-256 of what it read
  EXPECT_EQ(HeaderOf(LastHead(), "Content-Length"), std::to_string(1 << 20));

  // The site's second overlay port.
  EXPECT_EQ(CurlThroughProxy({"http://" + SiteB32() + ":8080/second"}, &body), 0);
  EXPECT_EQ(body, "site8080:/second");
  EXPECT_EQ(HeaderOf(LastHead(), "Host"), SiteB32() + ":8080");

  // CONNECT, as curl -p makes it: the reply, then the site's own answer.
  EXPECT_EQ(CurlThroughProxy({"-p", "-i", "http://site.i2p/tunnelled"}, &body), 0);
  EXPECT_EQ(body.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << body;
  EXPECT_EQ(Split(Split(body).second).second, "site:/tunnelled");
  EXPECT_EQ(HeaderOf(LastHead(), "Host"), "site.i2p");  // a tunnel is not cleaned

  // Raw sockets: a head a byte per write; head and body in one write; a
  // CONNECT with a request in the same write.
  {
    std::vector<std::string> bytes;
    for (char c : std::string("GET http://site.i2p/bytewise HTTP/1.1\r\nHost: site.i2p\r\n\r\n"))
      bytes.push_back(std::string(1, c));
    // The request line and the blank line arrive in pieces, so the proxy has to collect the head
    // over many reads before parsing it.
    EXPECT_EQ(Split(RawExchange(bytes, 2ms)).second, "site:/bytewise");
    // This request carried neither User-Agent nor Connection, and the proxy adds neither. In the
    // first request curl had sent both, and they were replaced.
    EXPECT_EQ(LastHead(), "GET /bytewise HTTP/1.1\r\nHost: " + SiteB32() + "\r\n\r\n");
  }
  // The SHA-256 of the 11 bytes "hello world", which the origin returns for a POST. A body lost or
  // cut behind the head would give another digest.
  const std::string helloSha = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  EXPECT_EQ(Split(RawExchange({"POST http://site.i2p/together HTTP/1.1\r\nHost: site.i2p\r\nContent-Length: 11\r\n\r\n"
                               "hello world"}))
                .second,
            helloSha);
  EXPECT_EQ(LastHead(), "POST /together HTTP/1.1\r\nHost: " + SiteB32() + "\r\nContent-Length: 11\r\n\r\n");
  {
    // Counting first lets the test ask for exactly one more head, so a request that is lost or
    // delivered twice fails.
    const size_t before = OriginHeads().size();
    // The GET follows the blank line of the CONNECT directly, so the proxy may read both at once.
    // The bytes left over must go into the tunnel, or the site would never answer.
    auto answer = RawExchange({"CONNECT site.i2p:80 HTTP/1.1\r\nHost: site.i2p:80\r\n\r\n"
                               "GET /early HTTP/1.1\r\nHost: site.i2p\r\n\r\n"});
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(Split(Split(answer).second).second, "site:/early") << answer;
    auto after = WaitForOriginHeads(before + 1);
    ASSERT_EQ(after.size(), before + 1) << OriginOutput();
    EXPECT_EQ(after.back(), "GET /early HTTP/1.1\r\nHost: site.i2p\r\n\r\n");
  }

  // The proxy's own pages: status 500, HTML, the connection closed.
  auto checkPage = [&](const std::string& answer, const std::string& content, const std::string& what) {
    auto [head, page] = Split(answer);
    EXPECT_EQ(head.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << what << ": " << answer;
    EXPECT_EQ(HeaderOf(head, "Content-Type"), "text/html; charset=UTF-8") << what;
    EXPECT_EQ(HeaderOf(head, "Connection"), "close") << what;
    // Content-Length must match the bytes received, so a page cut off by the closing connection is
    // noticed.
    EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(page.size())) << what;
    EXPECT_NE(page.find("<title>vantro HTTP proxy</title>"), std::string::npos) << what;
    EXPECT_NE(page.find(content), std::string::npos) << what << ": " << page;
  };
  // The request line has a method and a URL but no version.
  checkPage(RawExchange({"GET http://site.i2p/\r\nHost: site.i2p\r\n\r\n"}),
            "<h1>Proxy error: Invalid request</h1>\r\n<p>Proxy unable to parse your request</p>", "two words");
  EXPECT_TRUE(b.WaitForLog("HTTPProxy: Unable to parse request", 5s));
  // The URL is a bare path and there is no Host header, so nothing names a destination.
  checkPage(RawExchange({"GET /index.html HTTP/1.1\r\n\r\n"}), "<p>Can't detect destination host from request</p>",
            "no host");
  // No blank line ever comes, so the proxy must give up at some size and answer instead of reading
  // on.
  checkPage(RawExchange({"GET http://site.i2p/ HTTP/1.1\r\n" + std::string(70000, 'x')}),
            "<h1>Proxy error: Invalid request</h1>\r\n<p>Proxy unable to parse your request</p>", "endless head");
  // The asked name is copied into the page, so its angle brackets must come back as entities, or a
  // link could put markup of its own there.
  checkPage(RawExchange({"GET http://no<such>.i2p/ HTTP/1.1\r\n\r\n"}),
            "<li><a href=\"http://shx5vqsw7usdaunyzr2qmes2fq37oumybpudrd4jjj4e4vk4uusa.b32.i2p/jump/no&lt;such&gt;.i2p\">"
            "reg.i2p</a></li>",
            "escaped unknown name");
  // curl's view of a page
  std::string info;
  // The text of -w follows the page on curl's output, so info ends with a line of status and
  // content type. The doubled backslash leaves the \n for curl to expand.
  EXPECT_EQ(CurlThroughProxy({"-D", dir + "/nosuch.head", "-w", "%{http_code} %{content_type}\\n",
                              "http://nosuch.i2p/"},
                             &info),
            0);
  EXPECT_NE(info.find("<h1>Proxy error: Host not found</h1>"), std::string::npos) << info;
  size_t links = 0;
  // Each jump link ends with the asked name, a quote and a bracket. Searching on from at + 1
  // counts each one once.
  for (size_t at = info.find("nosuch.i2p\">"); at != std::string::npos; at = info.find("nosuch.i2p\">", at + 1)) links++;
  EXPECT_EQ(links, 4u) << info;
  EXPECT_NE(info.find("500 text/html; charset=UTF-8\n"), std::string::npos) << info;
  // The saved head and the page are joined to look like a raw answer. The -w line is cut off
  // first, since it would break the Content-Length check.
  checkPage(e2e::ReadWholeFile(dir + "/nosuch.head") + info.substr(0, info.rfind("500 text/html")), "Host not found",
            "curl's unknown name");
  EXPECT_EQ(CurlThroughProxy({"-D", dir + "/outside.head", "http://example.com/"}, &info), 0);
  checkPage(e2e::ReadWholeFile(dir + "/outside.head") + info,
            "<h1>Proxy error: Outproxy failure</h1>\r\n<p>Host example.com is not inside I2P network, but outproxy is "
            "not enabled</p>",
            "outside the overlay");
  EXPECT_TRUE(b.WaitForLog("HTTPProxy: Outproxy failure for example.com: no outproxy enabled", 5s));

  ASSERT_TRUE(down->Wait(90s)) << b.Describe();
  EXPECT_EQ(down->Result().status, 0) << down->Result().err;
  checkPage(e2e::ReadWholeFile(dir + "/down.head") + e2e::ReadWholeFile(dir + "/down.body"),
            "<h1>Proxy error: Host is down</h1>\r\n<p>Can't create connection to requested host, it may be down. "
            "Please try again later.</p>",
            "nowhere");

  // These checks come before the loop that stops the routers, since a stopped one no longer counts
  // as running.
  for (auto* r : m_SiteRouters) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_SiteRouters) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}


// Address-helper links through curl: ask, add, go on, redirect, update, a
// forced update from another page, a value the book refuses, a proxy
// without helpers; and the outproxies: Debian's microsocks as SOCKS
// outproxy (requests and CONNECT, then stopped), URLs of other kinds and the
// site itself as HTTP outproxy inside the overlay, each from a proxy of
// B's tunnels.conf.
TEST_F(HTTPProxyNetwork, AddressHelperLinksAndOutproxies) {
  // Looked up before anything is started, so a machine without the program does not set up the
  // network in vain.
  const std::string microsocks = e2e::FindProgram("microsocks");
  if (microsocks.empty()) ORACLE_UNAVAILABLE("microsocks is missing (scripts/install-deps.sh installs it)");
  ASSERT_NO_FATAL_FAILURE(SetUpSite());
  auto upstream = Net().Start({microsocks, "-i", "127.0.0.1", "-p", "1080"});
  ASSERT_TRUE(upstream);
  auto& b = *m_SiteClient;
  const std::string dir = Net().Dir();
  auto section = [&](const std::string& name, uint16_t port, const std::string& extra) {
    return "[" + name + "]\ntype=httpproxy\naddress=" + b.Host() + "\nport=" + std::to_string(port) + "\n" + extra +
           "\n";
  };
  // Written before StartProxy, so the sections are there when B starts. The log line awaited below
  // names their number, 4, and must change with them.
  e2e::WriteWholeFile(b.DataDir() + "/tunnels.conf",
                      section("https", 4451, "outproxy=https://u:p@127.0.0.1:1/") +
                          section("plain", 4452, "outproxy=http://127.0.0.1:" + std::to_string(m_OriginPort)) +
                          section("overlay", 4453, "outproxy=http://u:pw@site.i2p") +
                          section("nohelper", 4454, "addresshelper=false"));
  ASSERT_NO_FATAL_FAILURE(StartProxy("socks://127.0.0.1:1080"));
  ASSERT_TRUE(b.WaitForLog("Clients: 4 I2P client tunnels created", 30s)) << b.Describe();
  std::string body;
  ASSERT_TRUE(testutil::WaitUntil([&] { return CurlThroughProxy({"--fail", "http://site.i2p/"}, &body, 20s) == 0; },
                                  120s))
      << b.Describe();

  // Address helpers.
  const std::string link = "http://new.i2p/?i2paddresshelper=" + m_Site.base64;
  // Without a Referer from new.i2p the link is not followed: the proxy asks first and adds
  // nothing.
  EXPECT_EQ(CurlThroughProxy({link}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy info: Addresshelper request</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"" + link + "\">Continue</a>"), std::string::npos) << body;
  // A browser following Continue on the page for new.i2p sends that site as Referer, and this is
  // what the proxy takes as consent.
  EXPECT_EQ(CurlThroughProxy({"--referer", "http://new.i2p/", link}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy info: Addresshelper adding</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"http://new.i2p/\">Continue</a>"), std::string::npos) << body;
  EXPECT_EQ(CurlThroughProxy({"http://new.i2p/added"}, &body), 0);
  EXPECT_EQ(body, "site:/added");
  EXPECT_EQ(HeaderOf(LastHead(), "Host"), SiteB32());
  // The name now has this very address, so there is nothing to ask, and the redirect drops the
  // helper from the URL. curl does not follow it without -L, so the 302 itself is seen.
  EXPECT_EQ(CurlThroughProxy({"-D", dir + "/again.head", link}, &body), 0);
  const std::string again = e2e::ReadWholeFile(dir + "/again.head");
  EXPECT_EQ(again.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << again;
  EXPECT_EQ(HeaderOf(again, "Location"), "http://new.i2p/");
  const std::string rebind = "http://new.i2p/?i2paddresshelper=" + m_Other.base64;
  // The link offers another destination for a known name, which must be confirmed and not replaced
  // silently.
  EXPECT_EQ(CurlThroughProxy({rebind}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy info: Addresshelper update</h1>"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"" + rebind + "&update=true\">Continue</a>"), std::string::npos) << body;
  // The URL already says update=true, but the Referer is another site. The next request shows that
  // new.i2p still leads to the old destination.
  EXPECT_EQ(CurlThroughProxy({"--referer", "http://evil.i2p/", rebind + "&update=true"}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy info: Addresshelper forced update rejected</h1>"), std::string::npos) << body;
  EXPECT_TRUE(b.WaitForLog(
      "HTTPProxy: Address update from addresshelper rejected for new.i2p (referer is harmful)", 5s));
  EXPECT_EQ(CurlThroughProxy({"http://new.i2p/still"}, &body), 0);
  EXPECT_EQ(HeaderOf(LastHead(), "Host"), SiteB32());
  // The same URL as the rejected one, now with the name's own site as Referer, moves new.i2p to
  // the other destination.
  EXPECT_EQ(CurlThroughProxy({"--referer", "http://new.i2p/", rebind + "&update=true"}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy info: Addresshelper adding</h1>"), std::string::npos) << body;
  EXPECT_EQ(CurlThroughProxy({"http://new.i2p/moved"}, &body), 0);
  EXPECT_EQ(HeaderOf(LastHead(), "Host"), OtherB32());
  // an empty value: its Continue is an error, the name stays unknown
  const std::string empty = "http://empty.i2p/?i2paddresshelper=";
  EXPECT_EQ(CurlThroughProxy({empty}, &body), 0);
  EXPECT_NE(body.find("Addresshelper request"), std::string::npos) << body;
  EXPECT_EQ(CurlThroughProxy({"--referer", "http://empty.i2p/", empty}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy error: Invalid request</h1>\r\n<p>Malformed jump link</p>"), std::string::npos)
      << body;
  EXPECT_EQ(CurlThroughProxy({"http://empty.i2p/"}, &body), 0);
  EXPECT_NE(body.find("Host not found"), std::string::npos) << body;
  EXPECT_EQ(Curl({"-x", "http://" + b.Host() + ":4454", "--referer", "http://new.i2p/", link}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy error: Invalid request</h1>\r\n<p>Addresshelper is not supported</p>"),
            std::string::npos)
      << body;

  // The SOCKS outproxy.
  const std::string local = "http://localhost:" + std::to_string(m_OriginPort);
  // The host localhost is not in the overlay, so this goes out through microsocks to the origin's
  // ordinary port.
  EXPECT_EQ(CurlThroughProxy({local + "/x", "-A", "probe", "-H", "Accept-Language: de"}, &body), 0);
  EXPECT_EQ(body, "site:/x");
  std::string seen = LastHead();
  EXPECT_EQ(seen.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << seen;
  // Outside the overlay the agent name is a common browser's, not the one sites in the overlay
  // see.
  EXPECT_EQ(HeaderOf(seen, "User-Agent"), "Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0");
  EXPECT_EQ(HeaderOf(seen, "Accept-Language"), "");
  EXPECT_EQ(seen.find("Proxy-"), std::string::npos) << seen;
  EXPECT_EQ(CurlThroughProxy({"-p", "-i", local + "/tunnelled"}, &body), 0);
  EXPECT_EQ(body.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body;
  EXPECT_EQ(Split(Split(body).second).second, "site:/tunnelled") << body;
  // SOCKS5 carries the length of a host name in one byte, so 255 is the most it can hold and 256
  // is the first length to refuse.
  auto page = Split(RawExchange({"GET http://" + std::string(256, 'h') + "/ HTTP/1.1\r\n\r\n"})).second;
  EXPECT_NE(page.find("<h1>Proxy error: Hostname is too long</h1>"), std::string::npos) << page;
  ASSERT_TRUE(upstream->Signal(SIGTERM));
  // Waiting for the exit makes sure that nothing listens on the port when the next request comes.
  ASSERT_TRUE(upstream->Wait(10s));
  EXPECT_EQ(CurlThroughProxy({local + "/gone"}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy error: Cannot connect to upstream SOCKS proxy</h1>"), std::string::npos) << body;

  // Other outproxies.
  EXPECT_EQ(Curl({"-x", "http://" + b.Host() + ":4451", "http://example.com/"}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy error: Unknown outproxy URL</h1>"), std::string::npos) << body;
  // The outproxy URL holds a login, which must not appear in the page shown to the browser.
  EXPECT_EQ(body.find("u:p"), std::string::npos) << body;
  const size_t heads = OriginHeads().size();
  // This outproxy is the origin itself, so a request passed on would leave a head there. The count
  // taken above grows by one, for the later /after request alone.
  EXPECT_EQ(Curl({"-x", "http://" + b.Host() + ":4452", "http://example.com/"}, &body), 0);
  EXPECT_NE(body.find("<h1>Proxy error: Cannot connect</h1>\r\n<p>HTTP out proxy not implemented</p>"),
            std::string::npos)
      << body;
  EXPECT_EQ(CurlThroughProxy({"--fail", "http://site.i2p/after"}, &body), 0);  // the origin read nothing meanwhile
  EXPECT_EQ(OriginHeads().size(), heads + 1);
  // this proxy runs on B's shared destination, which meets the site's
  // lease set only now
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        return Curl({"--fail", "-x", "http://" + b.Host() + ":4453", "--proxy-user", "browser:secret",
                     "http://example.com/o"},
                    &body, 20s) == 0;
      },
      90s))
      << b.Describe();
  EXPECT_EQ(body, "site:http://example.com/o");
  seen = LastHead();
  EXPECT_EQ(seen.rfind("GET http://example.com/o HTTP/1.1\r\n", 0), 0u) << seen;
  // The Base64 of "u:pw", the login in the outproxy URL. The browser's own "browser:secret" is
  // meant for B's proxy and must not travel on.
  EXPECT_EQ(HeaderOf(seen, "Proxy-Authorization"), "Basic dTpwdw==");
  size_t proxyHeaders = 0;
  // The line break in the pattern restricts matches to the start of a header line. A count of 1
  // leaves room for the outproxy login alone, so curl's own Proxy- headers are gone.
  for (size_t at = seen.find("\r\nProxy-"); at != std::string::npos; at = seen.find("\r\nProxy-", at + 1)) proxyHeaders++;
  EXPECT_EQ(proxyHeaders, 1u) << seen;

  for (auto* r : m_SiteRouters) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_SiteRouters) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}

}  // namespace
