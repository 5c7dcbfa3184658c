// The SOCKS request codec on its own: requests laid out by hand after RFC
// 1928 and 1929 and the SOCKS4/4a texts, fed whole and one byte at a time;
// the replies byte by byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SOCKSTestHelpers.h"
#include "proxy/SOCKSRequest.h"

namespace {

using namespace i2p::proxy;
using namespace sockstest;
using Kind = SOCKSEvent::Kind;

// What the parser stopped at, in order, for bytes given in pieces of
// `piece` bytes (0: all at once); a stop ends the run at its first eComplete,
// eFailed or eClose.
struct Run {
  // Runs parallel to values, one entry in each for every stop, so a test compares the two lists
  // position by position.
  std::vector<Kind> events;
  std::vector<int> values;  // the method or the code of each event, else -1
  // Offset just past the stop that ended the run, or the full length when the bytes ran out first.
  size_t consumed = 0;
  std::string lastMessage;
};
// The parser is the caller's, so its request and state can still be read after the run.
Run Parse(SOCKSRequestParser& p, const Bytes& bytes, size_t piece = 0) {
  Run r;
  size_t at = 0;
  while (at < bytes.size()) {
    // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
    size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
    size_t given = 0;
    // One piece can hold several stops. Given whole, a greeting and a request first yield
    // eChooseAuth with 3 bytes consumed, and the next Feed goes on from the fourth byte.
    while (given < n) {
      auto ev = p.Feed(bytes.data() + at + given, n - given);
      given += ev.consumed;
      // The parser wants more than this piece has, so nothing is recorded and the next piece
      // continues where its state stands.
      if (ev.kind == Kind::eNeedMore) break;
      r.events.push_back(ev.kind);
      r.values.push_back(ev.kind == Kind::eChooseAuth ? ev.method : ev.kind == Kind::eFailed ? ev.code : -1);
      if (!ev.message.empty()) r.lastMessage = ev.message;
      // Besides the three final kinds, a refused method choice also ends the run, since no request
      // can follow it. An accepted method and eUserPasswdDone let the loop go on.
      if (ev.kind == Kind::eComplete || ev.kind == Kind::eFailed || ev.kind == Kind::eClose ||
          (ev.kind == Kind::eChooseAuth && ev.method == AUTH_UNACCEPTABLE)) {
        r.consumed = at + given;
        return r;
      }
    }
    at += n;
  }
  // No final stop was met, so every byte was handed over.
  r.consumed = at;
  return r;
}

const Bytes kRequestNoAuth = B({5, 1, 0});
// Despite the name, cmd can select another command: the tests below pass 2 for BIND, 3 for UDP
// ASSOCIATE and 0xF0 for RESOLVE.
Bytes Connect5(const std::string& name, uint16_t port, int cmd = 1) { return Request5(name, port, cmd); }

struct Case {
  const char* what;
  Bytes bytes;
  std::vector<Kind> events;
  std::vector<int> values;
  std::string message = "";  // the last one logged, when given
};

// How the bytes are cut must not change the result: each exchange has to give the same events and
// values for every piece size.
TEST(SOCKSRequest, ExchangesStopWhereTheProxyAnswersWholeAndBytewise) {
  const std::string user = "alice", pass = "secret";
  // In the user and password case the bytes after the methods are 1, 5, "alice", 6, "secret", then
  // the request. The values 2, -1, -1 say that method 2 was chosen and that the other two stops
  // carry no number. A failure's value is the parser's own code: UDP ASSOCIATE in version 4 gives
  // 1 here, while the proxy's client reads 91 for the same bytes.
  const std::vector<Case> cases = {
      {"no authentication, CONNECT by name", Cat(kRequestNoAuth, Connect5("site.i2p", 80)),
       {Kind::eChooseAuth, Kind::eComplete}, {0, -1}},
      {"methods 0 then 2: the last acceptable wins, then user and password",
       Cat(Cat(Cat(B({5, 2, 0, 2, 1, int(user.size())}), user), Cat(B({int(pass.size())}), pass)),
           Connect5("site.i2p", 80)),
       {Kind::eChooseAuth, Kind::eUserPasswdDone, Kind::eComplete}, {2, -1, -1}},
      {"methods 2 then 0", Cat(B({5, 2, 2, 0}), Connect5("site.i2p", 80)), {Kind::eChooseAuth, Kind::eComplete},
       {0, -1}},
      {"empty user and password", Cat(B({5, 1, 2, 1, 0, 0}), Connect5("a.i2p", 1)),
       {Kind::eChooseAuth, Kind::eUserPasswdDone, Kind::eComplete}, {2, -1, -1}},
      {"only method 1", B({5, 1, 1}), {Kind::eChooseAuth}, {255}, "SOCKS: v5 authentication negotiation failed"},
      {"no method at all: the count 0 does not wait for 256", B({5, 0}), {Kind::eChooseAuth}, {255}},
      {"an empty name: the request is whole at its port", Cat(kRequestNoAuth, B({5, 1, 0, 3, 0, 0, 80})),
       {Kind::eChooseAuth, Kind::eComplete}, {0, -1}},
      {"SOCKS4a with a user ID", Cat(B({4, 1, 0, 80, 0, 0, 0, 1, 'u', 's', 'r', 0}), Cat(Bytes(), std::string("site.i2p\0", 9))),
       {Kind::eComplete}, {-1}},
      {"SOCKS4 with an address", B({4, 1, 0, 80, 127, 0, 0, 1, 0}), {Kind::eComplete}, {-1}},
      {"version 6", B({6, 1, 0}), {Kind::eClose}, {-1}, "SOCKS: Rejected invalid version: 6"},
      {"UDP ASSOCIATE in version 4", B({4, 3, 0, 80}), {Kind::eFailed}, {1}, "SOCKS: Invalid command: 3"},
      {"request version 4 after the greeting", Cat(kRequestNoAuth, B({4, 1})), {Kind::eChooseAuth, Kind::eFailed}, {0, 1},
       "SOCKS: v5 rejected unknown request version: 4"},
      {"reserved byte 1", Cat(kRequestNoAuth, B({5, 1, 1})), {Kind::eChooseAuth, Kind::eFailed}, {0, 1},
       "SOCKS: v5 unknown reserved field: 1"},
      {"address type 2", Cat(kRequestNoAuth, B({5, 1, 0, 2})), {Kind::eChooseAuth, Kind::eFailed}, {0, 1},
       "SOCKS: v5 unknown address type: 2"},
      {"sub-negotiation version 5", B({5, 1, 2, 5}), {Kind::eChooseAuth, Kind::eFailed}, {2, 1},
       "SOCKS: v5 rejected invalid username/password subnegotiation: 5"},
      {"a SOCKS4a name of 256 bytes", Cat(B({4, 1, 0, 80, 0, 0, 0, 9, 0}), std::string(256, 'n')), {Kind::eFailed},
       {91}, "SOCKS: v4a req failed: destination is too large"},
      {"bytes after a complete request", Cat(Cat(kRequestNoAuth, Connect5("site.i2p", 80)), B({1})),
       {Kind::eChooseAuth, Kind::eComplete}, {0, -1}},
  };
  for (const auto& c : cases) {
    // Whole input puts several stops into one Feed loop, single bytes split every field, and
    // threes end a piece exactly at the end of a one-method greeting.
    for (size_t piece : {size_t(0), size_t(1), size_t(3)}) {
      // A parser keeps its state between calls, so each run needs a new one.
      SOCKSRequestParser p;
      auto r = Parse(p, c.bytes, piece);
      EXPECT_EQ(r.events, c.events) << c.what << ", pieces of " << piece;
      EXPECT_EQ(r.values, c.values) << c.what << ", pieces of " << piece;
      if (!c.message.empty()) EXPECT_EQ(r.lastMessage, c.message) << c.what;
    }
  }
}

TEST(SOCKSRequest, CompleteRequestsHoldWhatTheyNamed) {
  {
    SOCKSRequestParser p;
    // 255 is the longest name its single length byte can announce.
    auto bytes = Cat(kRequestNoAuth, Connect5(std::string(255, 'x'), 0xBEEF, 0xF0));
    auto r = Parse(p, Cat(bytes, B({9, 9})));
    ASSERT_EQ(r.events.back(), Kind::eComplete);
    // The greeting takes 3 bytes and the request 5 + 255 + 2, so 265 are consumed and the two
    // nines stay for whoever reads the connection next.
    EXPECT_EQ(r.consumed, bytes.size());  // what follows is left
    const auto& q = p.Request();
    EXPECT_EQ(q.version, 5);
    EXPECT_EQ(q.command, CMD_RESOLVE);
    EXPECT_EQ(q.addressType, ADDR_DNS);
    EXPECT_EQ(q.address.dns.GetString(), std::string(255, 'x'));
    // The two bytes differ, so a port read in the wrong byte order would show.
    EXPECT_EQ(q.port, 0xBEEF);
    EXPECT_EQ(p.GetState(), READY);
    // a further byte ends the connection
    auto more = p.Feed(bytes.data(), 1);
    // The byte fed is the 5 that opens a greeting, yet it is refused: a finished parser does not
    // start over.
    EXPECT_EQ(more.kind, Kind::eClose);
    EXPECT_EQ(more.message, "SOCKS: Parse state?? 19");
  }
  {
    SOCKSRequestParser p;
    Parse(p, Cat(B({4, 1, 0x1F, 0x90, 0, 0, 0, 7, 'i', 'd', 0}), Cat(Bytes(), std::string("b.i2p") + '\0')));
    const auto& q = p.Request();
    EXPECT_EQ(q.version, 4);
    // The marker address is kept because a version 4 reply repeats it.
    EXPECT_EQ(q.socks4Address, 7u);
    EXPECT_EQ(q.port, 8080);
    EXPECT_EQ(q.addressType, ADDR_DNS);
    EXPECT_EQ(q.address.dns.GetString(), "b.i2p");
  }
  {
    SOCKSRequestParser p;
    Bytes v6 = Cat(kRequestNoAuth, B({5, 1, 0, 4}));
    // Sixteen rising bytes, 0x20 to 0x2f, so checking the first and last shows both order and
    // length.
    for (int i = 0; i < 16; i++) v6.push_back(uint8_t(0x20 + i));
    Parse(p, Cat(v6, B({0, 22})), 1);
    const auto& q = p.Request();
    EXPECT_EQ(q.addressType, ADDR_IPV6);
    EXPECT_EQ(q.address.ipv6[0], 0x20);
    EXPECT_EQ(q.address.ipv6[15], 0x2f);
    EXPECT_EQ(q.port, 22);
  }
  {
    SOCKSRequestParser p;
    Parse(p, Cat(kRequestNoAuth, B({5, 1, 0, 1, 255, 1, 2, 3, 0, 80})));
    EXPECT_EQ(p.Request().addressType, ADDR_IPV4);
    // The first byte on the wire becomes the highest: 255, 1, 2, 3 reads as 0xFF010203.
    EXPECT_EQ(p.Request().address.ip, 0xFF010203u);
  }
}

// Parsing and serving are separate decisions: every request here parses to eComplete, and only
// ValidateSOCKSRequest turns some of them down, with 7 for the command and 8 for the address.
TEST(SOCKSRequest, OnlyConnectUdpAndResolveOfANameAreServed) {
  struct V {
    const char* what;
    Bytes bytes;
    int code;  // -1: served
    std::string message;
  };
  const std::vector<V> cases = {
      {"CONNECT", Cat(kRequestNoAuth, Connect5("site.i2p", 80)), -1, ""},
      {"UDP ASSOCIATE", Cat(kRequestNoAuth, Connect5("site.i2p", 80, 3)), -1, ""},
      {"RESOLVE", Cat(kRequestNoAuth, Connect5("site.i2p", 80, 0xF0)), -1, ""},
      {"BIND", Cat(kRequestNoAuth, Connect5("site.i2p", 80, 2)), 7, "SOCKS: Unsupported command: 2"},
      {"IPv4", Cat(kRequestNoAuth, B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})), 8, "SOCKS: v5 unsupported address type: 1"},
      {"SOCKS4", B({4, 1, 0, 80, 127, 0, 0, 1, 0}), 8,
       "SOCKS: Request with v4a rejected because it's actually SOCKS4"},
      {"empty name", Cat(kRequestNoAuth, B({5, 1, 0, 3, 0, 0, 80})), 8, ""},
  };
  for (const auto& c : cases) {
    SOCKSRequestParser p;
    // Validation is only meaningful on a finished request, so a parse that stops elsewhere ends
    // the test.
    ASSERT_EQ(Parse(p, c.bytes).events.back(), Kind::eComplete) << c.what;
    auto ev = ValidateSOCKSRequest(p.Request());
    if (c.code < 0) {
      EXPECT_EQ(ev.kind, Kind::eComplete) << c.what;
      continue;
    }
    EXPECT_EQ(ev.kind, Kind::eFailed) << c.what;
    EXPECT_EQ(ev.code, c.code) << c.what;
    if (!c.message.empty()) EXPECT_EQ(ev.message, c.message) << c.what;
  }
}

TEST(SOCKSRequest, RepliesEchoTheRequestButNoOverlayName) {
  uint8_t buf[SOCKS_REPLY_BUFFER_SIZE];
  // Copies the reply out, since each generator call overwrites the same buffer.
  auto reply = [&](size_t len) { return Bytes(buf, buf + len); };
  SOCKSAddress a;
  a.dns.SetString("localhost");
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 0, ADDR_DNS, a, 8080)),
            Cat(Cat(B({5, 0, 0, 3, 9}), "localhost"), B({0x1f, 0x90})));
  a.dns.SetString("site.i2p");
  // The overlay name is replaced by an all-zero IPv4 address, and the port goes with it: 80 is
  // answered as 0.
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 4, ADDR_DNS, a, 80)), B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  // The bare suffix, four bytes long, already counts as an overlay name.
  a.dns.SetString(".i2p");
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 0, ADDR_DNS, a, 80)), B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  a.dns.SetString("i2p");  // three bytes: given back
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 8, ADDR_DNS, a, 80)), Cat(Cat(B({5, 8, 0, 3, 3}), "i2p"), B({0, 80})));
  a.dns.SetString("");
  // An empty name keeps its type and a length of 0, with the port right behind it, 7 bytes in all.
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 8, ADDR_DNS, a, 80)), B({5, 8, 0, 3, 0, 0, 80}));
  a.dns.SetString(std::string(255, 'z'));
  // The longest reply fills the buffer exactly: 4 bytes of head, 1 of length, 255 of name and 2 of
  // port make 262.
  EXPECT_EQ(GenerateSOCKS5Response(buf, 8, ADDR_DNS, a, 80), SOCKS_REPLY_BUFFER_SIZE);
  a.ip = 0xFF0A0B0C;
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 0, ADDR_IPV4, a, 0x1234)),
            B({5, 0, 0, 1, 255, 10, 11, 12, 0x12, 0x34}));
  for (int i = 0; i < 16; i++) a.ipv6[i] = uint8_t(i);
  auto v6 = reply(GenerateSOCKS5Response(buf, 0, ADDR_IPV6, a, 1));
  // 4 bytes of head, 16 of address and 2 of port.
  ASSERT_EQ(v6.size(), 22u);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[4 + 15], 15);
  EXPECT_EQ(reply(GenerateSOCKS5Response(buf, 91, ADDR_IPV4, a, 0))[1], 1);  // no SOCKS4 code in version 5

  EXPECT_EQ(reply(GenerateSOCKS4Response(buf, 90, 1, 80)), B({0, 90, 0, 80, 0, 0, 0, 1}));
  // Code 3 belongs to version 5, so a version 4 client gets the general refusal 91. Port 443 is
  // 0x01bb, written high byte first.
  EXPECT_EQ(reply(GenerateSOCKS4Response(buf, 3, 0x7F000001, 443)), B({0, 91, 1, 0xbb, 127, 0, 0, 1}));
}

TEST(SOCKSRequest, DottedAddresses) {
  struct D {
    const char* text;
    bool ok;
    uint32_t ip;
  };
  // The text must match whole: four parts, none empty, none above 255, nothing after the last.
  // "0003" fails although its value would fit.
  for (const auto& d : std::vector<D>{{"255.1.2.3", true, 0xFF010203},
                                      {"255.0.0.0", true, 0xFF000000},
                                      {"0.0.0.0", true, 0},
                                      {"255.1.2", false, 0},
                                      {"255.1.2.3.4", false, 0},
                                      {"255.1.2.256", false, 0},
                                      {"255.1.2.3 ", false, 0},
                                      {"255..2.3", false, 0},
                                      {"255.1.2.0003", false, 0},
                                      {"255.a.2.3", false, 0},
                                      {"", false, 0}}) {
    uint32_t ip = 7;
    EXPECT_EQ(ParseDottedIPv4(d.text, ip), d.ok) << d.text;
    // After a refusal the content of ip is left open, so callers must look at the result first.
    if (d.ok) EXPECT_EQ(ip, d.ip) << d.text;
  }
}

}  // namespace
