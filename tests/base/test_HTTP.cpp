#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/HTTP.h"
#include "common/PyRunner.h"

using namespace i2p::http;

namespace {

std::string RunHttpCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::vector<std::string> HeaderNames(const HTTPRes& res) {
  std::vector<std::string> names;
  for (const auto& [name, value] : res.headers) names.push_back(name);
  return names;
}

}  // namespace

TEST(URL, ParsesParts) {
  struct Case {
    std::string text;
    std::string scheme, user, pass, host;
    uint16_t port;
    std::string path;
    bool hasquery;
    std::string query, frag;
    bool ipv6;
    std::string back;  // to_string(false)
  } cases[] = {
      {"http://user:pw@10.0.0.1:8080/a/b?x=1#top", "http", "user", "pw", "10.0.0.1", 8080, "/a/b", true, "x=1",
       "top", false, "http://user:pw@10.0.0.1:8080/a/b?x=1#top"},
      {"http://[::1]:7070/", "http", "", "", "::1", 7070, "/", false, "", "", true, "http://[::1]:7070/"},
      {"http://[::1]", "http", "", "", "::1", 0, "", false, "", "", true, "http://[::1]"},
      {"/path?", "", "", "", "", 0, "/path", true, "", "", false, "/path?"},
      {"/a#b?c", "", "", "", "", 0, "/a", false, "", "b?c", false, "/a#b?c"},
      {"example.i2p:443", "", "", "", "example.i2p", 443, "", false, "", "", false, "/"},
      {"http://u@h.i2p/p", "http", "u", "", "h.i2p", 0, "/p", false, "", "", false, "http://u@h.i2p/p"},
      {"http://host", "http", "", "", "host", 0, "", false, "", "", false, "http://host"},
      {"http://host:65535/", "http", "", "", "host", 65535, "/", false, "", "", false, "http://host:65535/"},
      {"http://host:/x", "http", "", "", "host", 0, "/x", false, "", "", false, "http://host/x"},
      {"http://a:b:c@h/", "http", "a", "b:c", "h", 0, "/", false, "", "", false, "http://a:b:c@h/"},
      {"http://h/p/q@r", "http", "", "", "h", 0, "/p/q@r", false, "", "", false, "http://h/p/q@r"},
  };
  for (const auto& c : cases) {
    URL u;
    ASSERT_TRUE(u.parse(c.text)) << c.text;
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.user, c.user) << c.text;
    EXPECT_EQ(u.pass, c.pass) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.hasquery, c.hasquery) << c.text;
    EXPECT_EQ(u.query, c.query) << c.text;
    EXPECT_EQ(u.frag, c.frag) << c.text;
    EXPECT_EQ(u.ipv6, c.ipv6) << c.text;
    EXPECT_EQ(u.to_string(false), c.back) << c.text;
  }
}

TEST(URL, RefusesMalformed) {
  for (const char* text : {"", "http://host:80a/", "http://host:8 0", "http://[::1", "http://[::1:80/", "http://",
                           "http://user@", "http://u:p@", "http://[::1]x/", "http://[::1]x",
                           // Ports past 16 bits are refused, not wrapped (65616 would wrap to 80).
                           "http://host:65536/", "http://host:65616/", "host:99999", "http://h:4294967376/"}) {
    URL u;
    EXPECT_FALSE(u.parse(text)) << text;
  }
}

TEST(URL, CharacterAndLengthForms) {
  URL a, b, c;
  EXPECT_TRUE(a.parse("http://a/b", 0));
  EXPECT_EQ(a.path, "/b");
  EXPECT_TRUE(b.parse("http://a/b", 8));
  EXPECT_EQ(b.host, "a");
  EXPECT_EQ(b.path, "");
  EXPECT_FALSE(c.parse(nullptr));
}

TEST(URL, PathOnlyForm) {
  URL u;
  ASSERT_TRUE(u.parse("http://u:p@h.i2p:8/p?q=1#f"));
  EXPECT_EQ(u.to_string(true), "/p?q=1#f");
  URL bare;
  ASSERT_TRUE(bare.parse("http://h.i2p"));
  EXPECT_EQ(bare.to_string(true), "/");
}

TEST(URL, IsI2P) {
  struct Case {
    const char* host;
    bool i2p;
  } cases[] = {{"abc", false}, {"example.i2p", true}, {"i2p", false}, {"x.i2p.net", false}, {".i2p", true}};
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.is_i2p(), c.i2p) << c.host;
  }
}

TEST(URL, Query) {
  URL u;
  ASSERT_TRUE(u.parse("/x?a=1&&b&c=2=3&a=9&d=%20"));
  std::map<std::string, std::string> params = {{"stale", "x"}};
  EXPECT_TRUE(u.parse_query(params));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "2=3"}, {"d", "%20"}}));

  URL v;
  ASSERT_TRUE(v.parse("/x#f"));
  v.create_query({});
  EXPECT_EQ(v.to_string(), "/x#f");
  v.create_query({{"b", "2"}, {"a", "1"}});
  EXPECT_TRUE(v.hasquery);
  EXPECT_EQ(v.to_string(), "/x?a=1&b=2#f");
}

TEST(HTTPReq, ParsesHead) {
  const std::string head =
      "POST http://example.i2p/form?x=1 HTTP/1.1\r\n"
      "Host: example.i2p\r\n"
      "x-foo:\t bar  \r\n"
      "Cookie: a=1\r\n"
      "COOKIE: b=2\r\n"
      "X-Empty:\r\n"
      "\r\n";
  HTTPReq req;
  ASSERT_EQ(req.parse(head + "body bytes"), static_cast<int>(head.size()));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.uri, "http://example.i2p/form?x=1");
  EXPECT_EQ(req.version, "HTTP/1.1");
  ASSERT_EQ(req.headers.size(), 5u);
  EXPECT_EQ(req.headers[1], (std::pair<std::string, std::string>{"x-foo", "bar  "}));
  EXPECT_EQ(req.GetHeader("X-FOO"), "bar  ");
  EXPECT_EQ(req.GetHeader("cookie"), "a=1");
  EXPECT_EQ(req.GetNumHeaders("Cookie"), 2u);
  EXPECT_EQ(req.GetHeader("X-Empty"), "");
  EXPECT_EQ(req.GetNumHeaders("X-Empty"), 1u);
  EXPECT_EQ(req.GetHeader("Absent"), "");

  EXPECT_EQ(req.to_string(),
            "POST http://example.i2p/form?x=1 HTTP/1.1\r\nHost: example.i2p\r\nx-foo: bar  \r\n"
            "Cookie: a=1\r\nCOOKIE: b=2\r\nX-Empty: \r\n\r\n");
  std::ostringstream os;
  req.write(os);
  EXPECT_EQ(os.str(), req.to_string());
}

TEST(HTTPReq, ParseResults) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.0\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.0\r\n", 0},
      {"GET  / HTTP/1.1\r\n\r\n", -1},  // two blanks: four tokens
      {"GET / HTTP/1.1 extra\r\n\r\n", -1},
      {"FETCH / HTTP/1.1\r\n\r\n", -1},
      {"get / HTTP/1.1\r\n\r\n", -1},
      {"GET / HTTP/2.0\r\n\r\n", -1},
      {"GET http:// HTTP/1.1\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\nHost:example\r\n\r\n", -1},  // no white space after ':'
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", -1},
      {"GET / HTTP/1.1\r\n: value\r\n\r\n", -1},
      {"\r\n\r\n", -1},
      {"CONNECT example.i2p:443 HTTP/1.1\r\nHost: example.i2p:443\r\n\r\n", 59},
  };
  for (const auto& c : cases) {
    HTTPReq req;
    EXPECT_EQ(req.parse(c.text), c.result) << c.text;
  }
  HTTPReq req;
  const char raw[] = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(req.parse(raw, sizeof raw - 1), 18);
}

TEST(HTTPReq, HeaderEditing) {
  HTTPReq req;
  req.AddHeader("X-Keep", "1");
  req.AddHeader("x-foo", "2");
  req.AddHeader("Host", "h");
  req.AddHeader("X-Bar", "3");
  req.AddHeader("host", "second");
  req.RemoveHeader("X-", "X-Keep");
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0].first, "X-Keep");
  EXPECT_EQ(req.headers[1].first, "Host");

  req.UpdateHeader("HOST", "new");
  EXPECT_EQ(req.headers[1].second, "new");
  EXPECT_EQ(req.headers[2].second, "second");
  req.UpdateHeader("Missing", "v");
  EXPECT_EQ(req.headers.size(), 3u);

  req.RemoveHeader("x-keep");
  EXPECT_EQ(req.GetNumHeaders("X-Keep"), 0u);
  EXPECT_EQ(req.GetNumHeaders("host"), 2u);
}

TEST(HTTPRes, ParsesHead) {
  const std::string head =
      "HTTP/1.1 404 Not Found Here\r\n"
      "Content-Length: 5\r\n"
      "content-length: 7\r\n"
      "Transfer-Encoding: gzip, chunked\r\n"
      "\r\n";
  HTTPRes res;
  ASSERT_EQ(res.parse(head + "hello"), static_cast<int>(head.size()));
  EXPECT_EQ(res.version, "HTTP/1.1");
  EXPECT_EQ(res.code, 404);
  EXPECT_EQ(res.status, "Not Found Here");
  EXPECT_EQ(res.content_length(), 5);  // the first of a repeated header counts
  EXPECT_EQ(res.headers.size(), 2u);
  EXPECT_TRUE(res.is_chunked());
  EXPECT_EQ(res.get_header("TRANSFER-encoding"), "gzip, chunked");
}

TEST(HTTPRes, ParseResults) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 19},
      {"HTTP/1.1 100 Continue\r\n\r\n", 25},
      {"HTTP/1.1 599 X\r\n\r\n", 18},
      {"HTTP/1.1 200 OK\r\n", 0},
      {"HTTP/1.1 99 Low\r\n\r\n", -1},
      {"HTTP/1.1 600 High\r\n\r\n", -1},
      {"HTTP/1.1 65736 Wraps\r\n\r\n", -1},  // would be 200 in 16 bits
      {"HTTP/1.1 20x OK\r\n\r\n", -1},
      {"HTTP/1.1 200\r\n\r\n", -1},
      {"HTTP/2 200 OK\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nServer:x\r\n\r\n", -1},
  };
  for (const auto& c : cases) {
    HTTPRes res;
    EXPECT_EQ(res.parse(c.text), c.result) << c.text;
  }
}

TEST(HTTPRes, WritesMissingHeadersAndStatus) {
  HTTPRes res;
  res.code = 404;
  res.body = "hello";
  res.add_header("b-header", "2");
  res.add_header("A-Header", "1");
  std::string text = res.to_string();
  EXPECT_EQ(res.status, "Not Found");
  std::regex expected(
      "HTTP/1\\.1 404 Not Found\r\nA-Header: 1\r\nb-header: 2\r\nContent-Length: 5\r\n"
      "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n\r\nhello");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  HTTPRes old;
  old.version = "HTTP/1.0";
  old.code = 302;
  old.add_header("Location", "/x");
  old.add_header("Content-Length", "0");
  old.body = "ab";  // a set Content-Length is left alone
  EXPECT_EQ(old.to_string(), "HTTP/1.0 302 Found\r\nContent-Length: 0\r\nLocation: /x\r\n\r\nab");

  HTTPRes custom;
  custom.code = 500;
  custom.status = "Broken";
  custom.version = "HTTP/1.0";
  EXPECT_EQ(custom.to_string(), "HTTP/1.0 500 Broken\r\n\r\n");
}

TEST(HTTPMsg, HeaderTableIsCaseInsensitiveAndOrdered) {
  HTTPMsg msg;
  msg.add_header("content-length", "1");
  msg.add_header("Content-Length", "2");
  EXPECT_EQ(msg.get_header("CONTENT-LENGTH"), "1");
  msg.add_header("Content-LENGTH", "3", true);
  EXPECT_EQ(msg.get_header("content-length"), "3");
  EXPECT_EQ(msg.headers.size(), 1u);
  msg.add_header("Content", "x");
  msg.add_header("accept", "y");
  msg.add_header("Zed", "z");
  HTTPRes res;
  res.headers = msg.headers;
  EXPECT_EQ(HeaderNames(res), (std::vector<std::string>{"accept", "Content", "content-length", "Zed"}));
  msg.del_header("CONTENT");
  EXPECT_EQ(msg.get_header("Content"), "");
  EXPECT_EQ(msg.headers.size(), 3u);
}

TEST(HTTPMsg, ContentLength) {
  struct Case {
    const char* value;
    int64_t length;
  } cases[] = {{"42", 42},         {"  42", 42},   {"12abc", 12}, {"0", 0},
               {"abc", 0},         {"", 0},        {"9223372036854775807", 9223372036854775807LL},
               {"9223372036854775808", -1},         {"99999999999999999999", -1}};
  for (const auto& c : cases) {
    HTTPMsg msg;
    msg.add_header("Content-Length", c.value);
    EXPECT_EQ(msg.content_length(), c.length) << c.value;
  }
  EXPECT_EQ(HTTPMsg().content_length(), -1);
}

TEST(HTTPRes, EncodingChecks) {
  struct Case {
    const char* header;
    const char* value;
    bool chunked, gzipped;
  } cases[] = {{"Transfer-Encoding", "chunked", true, false},  {"transfer-encoding", "gzip, chunked", true, false},
               {"Transfer-Encoding", "identity", false, false}, {"Content-Encoding", "gzip", false, true},
               {"Content-Encoding", "x-i2p-gzip", false, true}, {"content-encoding", "deflate", false, false}};
  for (const auto& c : cases) {
    HTTPRes res;
    res.add_header(c.header, c.value);
    EXPECT_EQ(res.is_chunked(), c.chunked) << c.value;
    EXPECT_EQ(res.is_gzipped(), c.gzipped) << c.value;
    EXPECT_EQ(res.is_gzipped(false), c.gzipped) << c.value;
  }
}

TEST(HTTP, StatusTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{105, "Name Not Resolved"}, {206, "Partial Content"}, {307, "Temporary Redirect"},
               {407, "Proxy Authentication Required"}, {503, "Not Implemented"}, {504, "Gateway Timeout"},
               {418, "Unknown Status"}};
  for (const auto& c : cases) EXPECT_EQ(HTTPCodeToStatus(c.code), c.text) << c.code;
}

TEST(HTTP, UrlDecode) {
  struct Case {
    std::string in;
    bool allowNull;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%41%4a%4A", false, "AJJ"},
      {"x%00y", false, "x%00y"},
      {"x%00y", true, std::string("x\0y", 3)},
      {"abc%2", false, "abc%2"},
      {"abc%", false, "abc%"},
      {"%zz%41", false, "%zzA"},
      {"%2g", false, "\x02"},  // one digit counts; both characters are used up
      {"%-1", false, "%-1"},
      {"a+b", false, "a+b"},
      {"%ff", false, "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in, c.allowNull), c.out) << c.in;
}

TEST(HTTP, MergeChunkedResponse) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", true, "hello world"},
      {"  a\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, "0123456789"},
      {"0\r\n\r\n", true, ""},
      {"A00001\r\n", false, ""},
      {"zz\r\nhello\r\n", false, ""},
      {"a\r\nhel", false, "hel"},  // cut short inside a chunk
  };
  for (const auto& c : cases) {
    std::istringstream in(c.in);
    std::ostringstream out;
    EXPECT_EQ(MergeChunkedResponse(in, out), c.ok) << c.in;
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
  // The largest chunk allowed.
  std::string big(0xA00000, 'z');
  std::istringstream in("A00000\r\n" + big + "\r\n0\r\n\r\n");
  std::ostringstream out;
  EXPECT_TRUE(MergeChunkedResponse(in, out));
  EXPECT_EQ(out.str().size(), big.size());
}

TEST(HTTP, BasicAuthorization) {
  EXPECT_EQ(CreateBasicAuthorizationString("", ""), "");
  EXPECT_EQ(CreateBasicAuthorizationString("", "pw"), "Basic OnB3");
  EXPECT_EQ(CreateBasicAuthorizationString("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(CreateBasicAuthorizationString("u", ""), "Basic dTo=");
}

// Proxy URLs in log lines keep their scheme, host and port but not their
// credentials, also when the text does not parse or is percent-encoded.
TEST(HTTP, MaskProxyURL) {
  struct Case {
    const char* url;
    const char* masked;
    bool parses;  // the URL parser takes it
  } cases[] = {
      {"http://user:secret@proxy.example:3128", "http://***:***@proxy.example:3128", true},
      {"socks://user@127.0.0.1:1080", "socks://***@127.0.0.1:1080", true},
      {"ftp://user:secret@proxy.example:21", "ftp://***:***@proxy.example:21", true},
      {"socks5://u:p@[::1]:1080/", "socks5://***:***@[::1]:1080/", true},
      // a password holding "@" or "/" still ends at the last "@"
      {"http://user:p@ss/w@proxy.example:3128", "http://***:***@proxy.example:3128", true},
      {"http://user:secret@proxy.example:99999", "http://***:***@proxy.example:99999", false},
      {"http://user:secret@[::1", "http://***:***@[::1", false},
      {"user:secret@proxy.example", "***:***@proxy.example", true},
      // percent-encoded user and password, or the whole URL encoded
      {"http://us%65r:s%40cr%3At@proxy.example:3128", "http://***:***@proxy.example:3128", true},
      {"http://user%3Asecret@proxy.example", "http://***:***@proxy.example", true},
      {"http://user:secret%40proxy.example:3128", "http://***:***%40proxy.example:3128", false},
      {"http%3A%2F%2Fuser%3asecret%40proxy.example", "http%3A%2F%2F***:***%40proxy.example", true},
      {"http://proxy.example:3128", "http://proxy.example:3128", true},
      {"http://@proxy.example", "http://@proxy.example", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskProxyURL(c.url), c.masked) << c.url;
    URL url;
    EXPECT_EQ(url.parse(std::string(c.url)), c.parses) << c.url;
  }
}

TEST(HTTP, DateMatchesPythonFormatdate) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) ORACLE_UNAVAILABLE("python3 is not available");
  const std::vector<std::time_t> times = {0, 784111777, 951782400, 1700000000, 2147483647, 4102444800};
  std::string script = "import email.utils\nfor t in [";
  for (auto t : times) script += std::to_string(t) + ",";
  script += "]:\n  print(email.utils.formatdate(t, usegmt=True))\n";
  std::string out = RunHttpCommand("python3 -c '" + script + "'");
  std::istringstream lines(out);
  for (auto t : times) {
    std::string expected, ours;
    ASSERT_TRUE(std::getline(lines, expected)) << t;
    gen_rfc7231_date(ours, t);
    EXPECT_EQ(ours, expected) << t;
  }
}
