// Downloads of bundles from a loopback HTTPS server with a test CA: the
// request as sent, responses and redirects, the server's certificate, the
// address families the router may use, HTTP and SOCKS proxies, and plain
// HTTP to mesh servers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "ReseedTestHelpers.h"
#include "base/HTTP.h"
#include "base/StopRequest.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"

namespace {

using namespace reseedtest;

// Drives the reseeder's download calls against helper servers on loopback and judges them by two
// things: the string or count returned, and the text written to the log. StartServer serves a
// freshly built bundle, whose bytes stay in m_Body as the expected result. A test then sets up
// trust and options, builds a TestReseeder, opens a LogCapture and makes the request. Since a
// failed download gives back just an empty string, the log line is what tells which step failed.
// Many tests also read the helper's own output to see what was really sent.
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// gtest makes a new fixture object for every test, so m_Body starts empty each time and is filled
// by the first StartServer. Tests compare downloads with it, so StartServer has to run before
// m_Body is used.
class ReseedHTTPS : public ReseedTest {
 protected:
  // A server with the bundle at /i2pseeds.su3 and the given routes.
  void StartServer(LoopbackServer& server, std::vector<std::string> routes = {},
                   const std::string& cert = "server") {
    // The bundle is built on the first call and reused by later ones, as in the certificate test,
    // which starts a server per case. The file stays in m_Work, where the route below points.
    if (m_Body.empty()) {
      auto args = std::vector<std::string>{"--zip-only"};
      args.insert(args.end(), Records().begin(), Records().end());
      m_Body = ReadFile(Bundle("served.zip", args));
    }
    // Routes are a flat list in which a path is followed by its action, so entries go in by twos.
    // An odd number from the caller would shift the bundle's own pair.
    routes.insert(routes.end(), {"/i2pseeds.su3", "file:" + m_Work + "/served.zip"});
    std::string error;
    // ASSERT_TRUE leaves the function it stands in with a plain return, so this helper has to
    // return void. The server object comes in by reference from the test, which thereby decides
    // how long it runs.
    ASSERT_TRUE(StartHttps(server, routes, error, cert)) << error;
  }
  static std::string Url(const LoopbackServer& server, const std::string& path,
                         const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(server.Port()) + path;
  }
  Bytes m_Body;
};

TEST_F(ReseedHTTPS, TheRequestAndTheBody) {
  LoopbackServer server;
  // Both routes serve the same file, so the plain and the chunked download can be compared with
  // the same m_Body.
  StartServer(server, {"/chunked", "chunked:" + m_Work + "/served.zip"});
  TrustTestCA trust;
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  std::string url = Url(server, "/i2pseeds.su3");
  EXPECT_EQ(reseeder.HttpsRequest(url), AsString(m_Body));
  EXPECT_TRUE(log.Contains("Reseed: Got " + std::to_string(m_Body.size()) + " bytes of data from " + url));
  // The server's report may lag behind the response the client already holds. Waiting for the
  // Connection header first keeps the snapshot taken next from missing it.
  ASSERT_TRUE(server.WaitFor("HEADER Connection"));
  auto out = server.Output();
  // The request line carries the whole URL and not just the path. HTTP/1.0 does not require a Host
  // header, and the last check here expects none.
  EXPECT_NE(out.find("REQUEST GET " + url + " HTTP/1.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HEADER User-Agent: Wget/1.11.4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HEADER Connection: close\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("HEADER Host:"), std::string::npos) << out;

  // A chunked body is merged.
  std::string chunked = Url(server, "/chunked");
  EXPECT_EQ(reseeder.HttpsRequest(chunked), AsString(m_Body));
  // The logged size equals that of the plain file, so it counts the body after the chunk framing
  // is taken out.
  EXPECT_TRUE(log.Contains("(" + std::to_string(m_Body.size()) + ") bytes of data from " + chunked));
}

TEST_F(ReseedHTTPS, StatusesAndRedirects) {
  LoopbackServer server;
  // The port is not known until the server runs, so the redirect targets hold {port} for the
  // server to fill in. The /moved cases show that it does: they end with the bundle from the same
  // server.
  StartServer(server, {"/missing", "status:404", "/moved", "redirect:302:https://127.0.0.1:{port}/i2pseeds.su3",
                       "/moved301", "redirect:301:https://127.0.0.1:{port}/i2pseeds.su3",
                       "/moved307", "redirect:307:https://127.0.0.1:{port}/i2pseeds.su3",
                       "/loop", "redirect:302:https://127.0.0.1:{port}/loop", "/nowhere", "redirect:302:",
                       "/plain", "redirect:302:http://127.0.0.1:{port}/i2pseeds.su3",
                       "/garbage", "garbage"});
  TrustTestCA trust;
  struct Case {
    const char* path;
    bool follow;
    bool body;
    std::string log;
  } cases[] = {
      {"/missing", true, false, "Reseed: Failed to reseed from " + Url(server, "/missing") + ", http code 404"},
      {"/moved", false, false, "Reseed: Failed to reseed from " + Url(server, "/moved") + ", http code 302"},
      {"/moved", true, true, "Reseed: Received redirect from " + Url(server, "/moved")},
      {"/moved301", true, true, "Reseed: Received redirect from " + Url(server, "/moved301")},
      {"/moved307", true, true, "Reseed: Received redirect from " + Url(server, "/moved307")},
      {"/loop", true, false, "Reseed: Too many redirects from " + Url(server, "/loop")},
      {"/nowhere", true, false, "Reseed: Broken redirect from " + Url(server, "/nowhere")},
      {"/plain", true, false, "Reseed: Yggdrasil: Failed to connect to 127.0.0.1"},
      {"/garbage", true, false, "Reseed: Incomplete/broken response from " + Url(server, "/garbage")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
    SetReseedOptions(c.follow ? std::vector<std::string>{"--reseed.followredirect=true"}
                              : std::vector<std::string>{});
    TestReseeder reseeder(db);
    // With the mesh switched on, the refusal of /plain must come from the address it names and
    // cannot be put down to a router that is off the mesh.
    reseeder.support.mesh = true;
    testutil::LogCapture log;
    std::string body = reseeder.HttpsRequest(Url(server, c.path));
    EXPECT_EQ(body, c.body ? AsString(m_Body) : std::string());
    EXPECT_TRUE(log.Contains(c.log));
  }
  // the loop is cut after a bounded number of requests
  std::string out = server.Output();
  size_t loops = 0;
  // Moving one character past each hit keeps the search from finding the same one again. The "
  // HTTP/1.0" suffix ties a match to a request line, and a single row of the table asks for /loop,
  // so the count belongs to one download.
  for (size_t pos = 0; (pos = out.find("/loop HTTP/1.0", pos)) != std::string::npos; pos++) loops++;
  // The first request is not a redirect, hence the extra one: a limit of 5 would give 6 requests.
  EXPECT_EQ(loops, static_cast<size_t>(i2p::data::RESEED_MAX_REDIRECTS) + 1);
}

TEST_F(ReseedHTTPS, TheServerMustProveItsName) {
  struct Case {
    const char* name;
    const char* cert;
    bool trust;
    const char* host;
    bool ok;
  } cases[] = {
      {"test CA, IP address", "server", true, "127.0.0.1", true},
      {"test CA, host name", "server", true, "localhost", true},
      {"test CA not trusted", "server", false, "127.0.0.1", false},
      {"another CA", "rogue", true, "127.0.0.1", false},
      {"certificate for another name", "wrongname", true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    StartServer(server, {}, c.cert);
    // The trust object exists just for rows that want it and goes away at the end of the pass. The
    // third row would otherwise inherit the trust set up for the two before it.
    std::unique_ptr<TrustTestCA> trust;
    if (c.trust) trust = std::make_unique<TrustTestCA>();
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    std::string body = reseeder.HttpsRequest(Url(server, "/i2pseeds.su3", c.host));
    EXPECT_EQ(body.empty(), !c.ok);
    // Checked both ways: a refused certificate must be reported as a handshake failure, and an
    // accepted one must leave no such line.
    EXPECT_EQ(log.Contains("Reseed: SSL handshake failed: "), !c.ok);
  }
}

// localhost names 127.0.0.1 (and ::1 where the hosts file says so); the
// server listens on 127.0.0.1 only.
TEST_F(ReseedHTTPS, AddressFamiliesTheRouterUses) {
  LoopbackServer server;
  StartServer(server);
  TrustTestCA trust;
  // Since the server listens on IPv4 alone, the result follows v4 whatever v6 says. With both on,
  // a ::1 entry for localhost must not stop the download from reaching 127.0.0.1.
  struct Case {
    bool v4, v6;
    bool ok;
  } cases[] = {{true, false, true}, {true, true, true}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.v4 ? "v4 " : "") + (c.v6 ? "v6" : ""));
    TestReseeder reseeder(db);
    reseeder.support = {c.v4, c.v6, false};
    testutil::LogCapture log;
    std::string body = reseeder.HttpsRequest(Url(server, "/i2pseeds.su3", "localhost"));
    EXPECT_EQ(body.empty(), !c.ok);
    EXPECT_EQ(log.Contains("Reseed: Connected to 127.0.0.1"), c.ok);
    EXPECT_FALSE(log.Contains("Reseed: Connected to ::1"));
    if (!c.ok) {
      EXPECT_TRUE(log.Contains("Reseed: Failed to connect to localhost"));
    }
  }
}

TEST_F(ReseedHTTPS, ThroughAnHttpProxy) {
  LoopbackServer server, proxy, refusing, babbling;
  StartServer(server);
  std::string error;
  ASSERT_TRUE(proxy.Start({"httpproxy"}, error)) << error;
  // Two proxies that fail on purpose: one answers CONNECT with status 407, the other, given -1,
  // with something that does not parse as a reply.
  ASSERT_TRUE(refusing.Start({"httpproxy", "--status", "407"}, error)) << error;
  ASSERT_TRUE(babbling.Start({"httpproxy", "--status", "-1"}, error)) << error;
  TrustTestCA trust;
  auto at = [](const LoopbackServer& p, const std::string& auth = "") {
    return "http://" + auth + "127.0.0.1:" + std::to_string(p.Port());
  };
  std::string target = "127.0.0.1:" + std::to_string(server.Port());
  {
    SetReseedOptions({"--reseed.proxy=" + at(proxy, "user:pass@")});
    TestReseeder reseeder(db);
    EXPECT_EQ(reseeder.HttpsRequest(Url(server, "/i2pseeds.su3")), AsString(m_Body));
    ASSERT_TRUE(proxy.WaitFor("HEADER Proxy-Authorization"));
    // The first CONNECT is the helper's label for the line, as REQUEST is in the web server's
    // output; the second is the method received.
    EXPECT_NE(proxy.Output().find("CONNECT CONNECT " + target + " HTTP/1.1\n"), std::string::npos);
    // base64 of "user:pass"
    EXPECT_NE(proxy.Output().find("HEADER Proxy-Authorization: Basic dXNlcjpwYXNz\n"), std::string::npos);
  }
  struct Case {
    std::string proxy;
    std::string url;
    std::string log;
  } cases[] = {
      {at(refusing), Url(server, "/i2pseeds.su3"), "Reseed: HTTP CONNECT got bad status: 407"},
      {at(babbling), Url(server, "/i2pseeds.su3"), "Reseed: HTTP CONNECT malformed reply"},
      // no port: 443, which nothing serves here
      {at(proxy), "https://127.0.0.1/i2pseeds.su3", "Reseed: HTTP CONNECT got bad status: 502"},
      {"http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()), Url(server, "/i2pseeds.su3"),
       "Reseed: Couldn't connect to 127.0.0.1: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    SetReseedOptions({"--reseed.proxy=" + c.proxy});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.HttpsRequest(c.url), "");
    EXPECT_TRUE(log.Contains(c.log));
  }
  EXPECT_NE(proxy.Output().find("CONNECT CONNECT 127.0.0.1:443 HTTP/1.1\n"), std::string::npos);
  // This proxy also served the first request, which did carry credentials, so the search starts at
  // the :443 request. Credentials from the earlier options must not turn up after that point. The
  // check above matters here: without a :443 line the offset would be npos and nothing could be
  // found.
  EXPECT_EQ(proxy.Output().find("HEADER Proxy-Authorization", proxy.Output().find(":443 HTTP")),
            std::string::npos);
}

TEST_F(ReseedHTTPS, ThroughASocksProxy) {
  LoopbackServer server, socks, noMethod, refused;
  StartServer(server);
  std::string error;
  ASSERT_TRUE(socks.Start({"socks"}, error)) << error;
  // In SOCKS5, method 255 means that the proxy accepts none of the methods offered, and reply 5
  // that the target refused the connection. They surface below as "Invalid argument" and
  // "Connection refused".
  ASSERT_TRUE(noMethod.Start({"socks", "--method", "255"}, error)) << error;
  ASSERT_TRUE(refused.Start({"socks", "--reply", "5"}, error)) << error;
  TrustTestCA trust;
  auto at = [](const LoopbackServer& p) { return "socks://127.0.0.1:" + std::to_string(p.Port()); };
  {
    SetReseedOptions({"--reseed.proxy=" + at(socks)});
    TestReseeder reseeder(db);
    EXPECT_EQ(reseeder.HttpsRequest(Url(server, "/i2pseeds.su3")), AsString(m_Body));
    ASSERT_TRUE(socks.WaitFor("SOCKS "));
    // The greeting is version 5 with a single method offered, 0, which is no authentication.
    EXPECT_NE(socks.Output().find("GREETING 5 [0]\n"), std::string::npos) << socks.Output();
    // the target goes by name, address type 3
    EXPECT_NE(socks.Output().find("SOCKS 127.0.0.1:" + std::to_string(server.Port()) + " atyp 3 cmd 1"),
              std::string::npos)
        << socks.Output();
  }
  // The socks5 row points at the proxy that has just worked, so its refusal is due to the scheme
  // and not to the connection: the accepted spelling is "socks".
  struct Case {
    std::string proxy;
    std::string log;
    int severity;
  } cases[] = {
      {at(noMethod), "Reseed: SOCKS handshake failed: Invalid argument", eLogError},
      {at(refused), "Reseed: SOCKS handshake failed: Connection refused", eLogError},
      {"socks5://127.0.0.1:" + std::to_string(socks.Port()), "Reseed: Bad proxy url: socks5://127.0.0.1:", eLogCritical},
      {"ftp://127.0.0.1:21", "Reseed: Bad proxy url: ftp://127.0.0.1:21", eLogCritical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    SetReseedOptions({"--reseed.proxy=" + c.proxy});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    // The target server is up and could be reached directly. An empty result therefore also shows
    // that a failing proxy is not bypassed.
    EXPECT_EQ(reseeder.HttpsRequest(Url(server, "/i2pseeds.su3")), "");
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// Whatever becomes of the proxy URL (used, refused, unparsable, unreachable),
// its password reaches no log line: neither as written, nor percent-decoded,
// nor as the Basic value only the proxy is meant to see.
TEST_F(ReseedHTTPS, ProxyPasswordsStayOutOfTheLog) {
  LoopbackServer server, http, socks;
  StartServer(server);
  std::string error;
  ASSERT_TRUE(http.Start({"httpproxy"}, error)) << error;
  ASSERT_TRUE(socks.Start({"socks"}, error)) << error;
  TrustTestCA trust;
  // %40 is an encoded "@", so the password reads hunter2%40x as written and hunter2@x when
  // decoded. Both contain "hunter2", and the one search for that word in the log covers either
  // form.
  const std::string credentials = "alice:hunter2%40x@";
  // Built from the password as written, without decoding. The last check of the test expects the
  // proxy to receive exactly this value.
  const std::string basic = i2p::http::CreateBasicAuthorizationString("alice", "hunter2%40x");
  const std::string url = Url(server, "/i2pseeds.su3");
  auto port = [](const LoopbackServer& p) { return std::to_string(p.Port()); };
  // Two rows work; the others fail at different points: an unsupported scheme, an unclosed
  // bracket, a URL that is percent-encoded as a whole, and a port where nobody listens. Each point
  // has its own chance to log the URL.
  struct Case {
    std::string proxy;
    bool works;
  } cases[] = {
      {"http://" + credentials + "127.0.0.1:" + port(http), true},
      {"socks://" + credentials + "127.0.0.1:" + port(socks), true},
      {"socks5://" + credentials + "127.0.0.1:" + port(socks), false},
      {"ftp://" + credentials + "127.0.0.1:21", false},
      {"http://" + credentials + "[::1", false},
      {"http%3A%2F%2Falice%3Ahunter2%40127.0.0.1", false},
      {"http://" + credentials + "127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    SetReseedOptions({"--reseed.proxy=" + c.proxy});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.HttpsRequest(url).empty(), !c.works);
    // The checks below look for something absent, so lines still on their way to the capture have
    // to be in before they are read.
    log.Flush();
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      // Dropping the 6 characters of "Basic " leaves the encoded credentials alone, so they are
      // found even if logged without the prefix.
      EXPECT_EQ(line.find(basic.substr(6)), std::string::npos) << line;
    }
  }
  // where it belongs, the proxy got it
  ASSERT_TRUE(http.WaitFor("HEADER Proxy-Authorization"));
  EXPECT_NE(http.Output().find("HEADER Proxy-Authorization: " + basic + "\n"), std::string::npos);
}

// A stop asked for while a download waits abandons it at once, whatever
// its time limits: in the TLS handshake with a server that never answers,
// and in the body of one that stopped sending.
TEST_F(ReseedHTTPS, AStopAbandonsTheDownload) {
  LoopbackServer silent, server;
  std::string error;
  ASSERT_TRUE(silent.Start({"silent"}, error)) << error;
  StartServer(server, {"/stall", "stall"});
  TrustTestCA trust;
  // Taken from the error code, not written out, so the expected text is whatever this platform and
  // Boost call it.
  const std::string aborted = boost::system::error_code(boost::asio::error::operation_aborted).message();
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/i2pseeds.su3";
  struct Case {
    std::string url;
    LoopbackServer* server;
    std::string seen;  // the server's line once the download waits on it
    std::string log;
  } cases[] = {
      {silentUrl, &silent, "ACCEPTED", "Reseed: SSL handshake failed: " + aborted},
      {Url(server, "/stall"), &server, "REQUEST GET",
       "Reseed: Download from " + Url(server, "/stall") + " abandoned: the router is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // One scope for each row: the stop asked for in the first must not still stand in the second,
    // whose download has to get as far as sending its request.
    StopRequestScope scope;
    TestReseeder reseeder(db);  // the real limits: 30 s for each step
    testutil::LogCapture log;
    // HttpsRequest blocks, so it runs on its own thread while this one watches the server and asks
    // for the stop. The future is declared last and its destructor waits for the thread, so the
    // reseeder captured by reference outlives the download even when an assertion leaves early.
    auto download = std::async(std::launch::async, [&] { return reseeder.HttpsRequest(c.url); });
    // A stop sent too soon would hit an earlier step and log another message. The awaited line
    // shows that the download has reached the step the row is about.
    ASSERT_TRUE(c.server->WaitFor(c.seen));
    i2p::util::RequestStop();
    // Five seconds is far below the 30 s limits, so a result by then comes from the stop and not
    // from a timeout.
    ASSERT_EQ(download.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(download.get(), "");
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// No server is started, since both calls must give up before connecting. The first URL has an
// unclosed IPv6 bracket, the second no host at all.
TEST_F(ReseedHTTPS, UrlsThatDoNotParse) {
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.HttpsRequest("https://[::1/i2pseeds.su3"), "");
  EXPECT_TRUE(log.Contains("Reseed: Failed to parse url: https://[::1/i2pseeds.su3"));
  EXPECT_EQ(reseeder.YggdrasilRequest("http://"), "");
  EXPECT_TRUE(log.Contains("Reseed: Failed to parse url: http://"));
}

// Plain HTTP goes only to mesh addresses, and only when the router is on the mesh.
TEST_F(ReseedHTTPS, MeshRequestsNeedMeshAddresses) {
  for (bool mesh : {false, true}) {
    SCOPED_TRACE(mesh);
    TestReseeder reseeder(db);
    reseeder.support = {true, true, mesh};
    testutil::LogCapture log;
    std::string url = "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()) + "/";
    EXPECT_EQ(reseeder.ReseedFromSU3Url(url + "i2pseeds.su3", false), 0);
    EXPECT_TRUE(log.Contains("Reseed: Yggdrasil: Failed to connect to 127.0.0.1"));
    // Nothing listens on the port, so the failure to connect would not by itself show that the
    // address was turned down. The missing "Resolved to" line does.
    EXPECT_FALSE(log.Contains("Reseed: Yggdrasil: Resolved to"));
    EXPECT_TRUE(log.Contains("Reseed: SU3 download failed"));
  }
}

// A body that never ends is cut at the size limit; one just below it is taken.
TEST_F(ReseedHTTPS, ResponsesAreLimitedInSize) {
  // The 4096 bytes left free give room for the status line and headers, so the case holds whether
  // or not the limit counts them.
  Bytes large(i2p::data::RESEED_MAX_RESPONSE_SIZE - 4096, 0x33);
  WriteFile(m_Work + "/large.bin", large);
  LoopbackServer server;
  StartServer(server, {"/endless", "endless", "/large", "file:" + m_Work + "/large.bin"});
  TrustTestCA trust;
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  std::string endless = Url(server, "/endless");
  EXPECT_EQ(reseeder.HttpsRequest(endless), "");
  EXPECT_TRUE(log.Contains("Reseed: Response from " + endless + " is larger than " +
                           std::to_string(i2p::data::RESEED_MAX_RESPONSE_SIZE) + " bytes. Dropped"));
  // The client must hang up once the limit is passed, or the server would go on sending. The same
  // reseeder then has to manage the next download.
  EXPECT_TRUE(server.WaitFor("CLIENT GONE endless"));
  EXPECT_EQ(reseeder.HttpsRequest(Url(server, "/large")), AsString(large));
}

// Shortened limits: a step that stalls ends the download with the step's
// error, directly and through either kind of proxy.
TEST_F(ReseedHTTPS, StalledHandshakesAndProxiesTimeOut) {
  LoopbackServer silent, proxy, socks;
  std::string error;
  ASSERT_TRUE(silent.Start({"silent", "--lifetime", "60"}, error)) << error;
  ASSERT_TRUE(proxy.Start({"httpproxy", "--lifetime", "60"}, error)) << error;
  ASSERT_TRUE(socks.Start({"socks", "--lifetime", "60"}, error)) << error;
  const std::string timedOut =
      boost::system::error_code(boost::asio::error::timed_out).message();
  const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/i2pseeds.su3";
  auto at = [](const char* scheme, const LoopbackServer& p) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(p.Port());
  };
  // The prefix of the message names the step that stalled. In the second and third rows the proxy
  // does its part and the silent server stalls the TLS handshake behind it, so the error is the
  // same as without a proxy. In the last two the proxy itself is silent. No row gets as far as a
  // certificate, so the test CA is not set up.
  struct Case {
    const char* name;
    std::string proxy;
    std::string log;
  } cases[] = {
      {"server silent in the handshake", "", "Reseed: SSL handshake failed: " + timedOut},
      {"the same through an HTTP proxy", at("http", proxy), "Reseed: SSL handshake failed: " + timedOut},
      {"the same through a SOCKS proxy", at("socks", socks), "Reseed: SSL handshake failed: " + timedOut},
      {"HTTP proxy that never answers", at("http", silent), "Reseed: HTTP CONNECT read error: " + timedOut},
      {"SOCKS proxy that never answers", at("socks", silent), "Reseed: SOCKS handshake failed: " + timedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetReseedOptions(c.proxy.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{"--reseed.proxy=" + c.proxy});
    TestReseeder reseeder(db);
    // At the usual 30 s for a step, the five rows would take 150 s.
    reseeder.timeouts.io = std::chrono::milliseconds(400);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.HttpsRequest(silentUrl), "");
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// A server that stops sending times out at the next read; one that keeps
// sending a little at a time, at the limit of the whole response.
TEST_F(ReseedHTTPS, SlowResponsesTimeOut) {
  LoopbackServer server;
  StartServer(server, {"/stall", "stall", "/trickle", "trickle"});
  TrustTestCA trust;
  for (const char* path : {"/stall", "/trickle"}) {
    SCOPED_TRACE(path);
    TestReseeder reseeder(db);
    // The two limits are told apart by their order. /stall sends nothing for 600 ms and is cut by
    // the read limit; /trickle keeps satisfying single reads and is cut at 1500 ms by the limit on
    // the whole response.
    reseeder.timeouts.io = std::chrono::milliseconds(600);
    reseeder.timeouts.response = std::chrono::milliseconds(1500);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.HttpsRequest(Url(server, path)), "");
    // The text stops before the duration, which differs between the two paths.
    EXPECT_TRUE(log.Contains("Reseed: Response from " + Url(server, path) + " timed out after "));
  }
  EXPECT_TRUE(server.WaitFor("CLIENT GONE trickle"));
}

}  // namespace
