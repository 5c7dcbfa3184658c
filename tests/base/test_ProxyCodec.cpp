// The proxy protocols' bytes, laid out by hand after RFC 1928 (SOCKS5) and
// RFC 9110 (CONNECT), with no socket in between.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/ProxyCodec.h"

using namespace i2p::util;
using boost::asio::ip::make_address;
using boost::system::error_code;

namespace {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value, so it can be extended and returned while the caller's own
// vector stays as it was. This lets the tests build a message from head, body and port in one
// expression.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the characters without a terminating zero, as the protocols carry names by length.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Error codes compare by value and category, so an expected errno value has to be placed in the
// system category to equal what the codec returns.
error_code Errc(int e) { return error_code(e, boost::system::system_category()); }

using State = Socks5Reply::State;
using Kind = Socks5Exchange::Step::Kind;

// Feeds a byte stream to the reader in the sizes it asks for, at most
// `largest` at a time; what it never asked for is left in `stream`.
HTTPConnectResult ReadHead(std::string& stream, size_t largest = 4096) {
  HTTPConnectReplyReader reader;
  while (!reader.IsDone() && !stream.empty()) {
    // The reader's own wish is the upper bound, so bytes it did not ask for stay in the stream. A
    // wish of zero before the reader is done would mean no progress, which the next check reports.
    size_t n = std::min({reader.NextReadSize(), largest, stream.size()});
    EXPECT_GT(n, 0u);
    reader.Add(stream.data(), n);
    stream.erase(0, n);
  }
  // The loop also ends when the stream runs dry, so a head that was never completed shows up here.
  EXPECT_TRUE(reader.IsDone());
  return reader.GetResult();
}

}  // namespace

TEST(ProxyCodec, Requests) {
  EXPECT_EQ(Bytes(SOCKS5_GREETING.begin(), SOCKS5_GREETING.end()), (Bytes{5, 1, 0}));
  // The request is version 5, the command, a zero byte, the address type, the address and the port
  // with its high byte first. Port 0x1234 goes out as 0x12, 0x34, and 443 below as 1, 0xbb.
  EXPECT_EQ(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, make_address("192.0.2.1"), 0x1234),
            (Bytes{5, 1, 0, 1, 192, 0, 2, 1, 0x12, 0x34}));
  EXPECT_EQ(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, make_address("2001:db8::7"), 443),
            (Bytes{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0xbb}));
  // A name has type 3 and is preceded by its length in one byte, 11 for example.org.
  EXPECT_EQ(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string("example.org"), 80),
            (Bytes{5, 1, 0, 3, 11} + Text("example.org") + Bytes{0, 80}));
  EXPECT_EQ(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string(), 80), (Bytes{5, 1, 0, 3, 0, 0, 80}));
  // 255 is the longest name one length byte can express: 4 + 1 + 255 + 2 = 262 bytes. One
  // character more gives an empty request instead of a cut name, so callers must check for empty.
  EXPECT_EQ(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string(255, 'n'), 1).size(), 262u);
  EXPECT_TRUE(CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string(256, 'n'), 1).empty());
  // UDP ASSOCIATE: from any address and port
  EXPECT_EQ(CreateSocks5UDPAssociateRequest(), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(ProxyCodec, MethodChoice) {
  // Only the second byte is judged, so {4, 0} passes despite its version. Method 2 is refused like
  // 0xFF because the greeting offers method 0 alone, and a proxy may not pick one that was not
  // offered.
  const struct {
    Bytes choice;
    error_code expected;
  } cases[] = {{{5, 0}, {}}, {{4, 0}, {}}, {{5, 0xFF}, Errc(EINVAL)}, {{5, 2}, Errc(EINVAL)}};
  for (const auto& c : cases) EXPECT_EQ(CheckSocks5MethodChoice(c.choice.data()), c.expected);
}

TEST(ProxyCodec, EveryReplyCode) {
  // Codes 1 to 8 have an errno value each. 9, 0x7F and 255 lie outside the codes the protocol
  // defines and share ECONNABORTED.
  const std::pair<int, int> table[] = {{1, EACCES},        {2, EPERM},        {3, ENETUNREACH},
                                       {4, EHOSTUNREACH},  {5, ECONNREFUSED}, {6, ETIMEDOUT},
                                       {7, EOPNOTSUPP},    {8, ENOPROTOOPT},  {9, ECONNABORTED},
                                       {0x7F, ECONNABORTED}, {255, ECONNABORTED}};
  for (auto [code, errc] : table) {
    // Refused on the head alone, whatever address follows.
    Bytes reply = {5, uint8_t(code), 0, 2, 0};
    // Address type 2 would be malformed in a reply with code 0, so getting eRefused proves that
    // the code is looked at before the type.
    auto r = ParseSocks5Reply(reply.data(), reply.size());
    EXPECT_EQ(r.state, State::eRefused) << code;
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.error, Errc(errc)) << code;
    EXPECT_EQ(Socks5ReplyError(uint8_t(code)), Errc(errc)) << code;
  }
  Bytes ok = {5, 0, 0, 1, 1, 2, 3, 4, 0, 1};
  auto r = ParseSocks5Reply(ok.data(), ok.size());
  EXPECT_EQ(r.state, State::eSucceeded);
  EXPECT_FALSE(r.error);
}

TEST(ProxyCodec, EveryAddressType) {
  // The size column is the full length worked out from the head: 4 + 4 + 2 = 10 for IPv4, 4 + 16 +
  // 2 = 22 for IPv6, and 4 + 1 + 9 + 2 = 16 for relay.lan. Malformed rows stay at 5, the head,
  // since no length follows from an unknown type or an empty name. Ports are read high byte first,
  // so {0x04, 0x38} is 1080 and {1, 1} is 257.
  const struct {
    const char* what;
    Bytes reply;
    State state;
    size_t size;
    std::string address;  // or host
    uint16_t port;
  } cases[] = {
      {"IPv4", {5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38}, State::eSucceeded, 10, "10.0.0.1", 1080},
      {"IPv6", Bytes{5, 0, 0, 4} + Bytes(15, 0) + Bytes{1, 0, 80}, State::eSucceeded, 22, "::1", 80},
      {"name", Bytes{5, 0, 0, 3, 9} + Text("relay.lan") + Bytes{0, 53}, State::eSucceeded, 16, "relay.lan", 53},
      {"longest name", Bytes{5, 0, 0, 3, 255} + Bytes(255, 'b') + Bytes{1, 1}, State::eSucceeded, 262,
       std::string(255, 'b'), 257},
      {"empty name", {5, 0, 0, 3, 0, 0, 0}, State::eMalformed, 5, "", 0},
      {"type 0", {5, 0, 0, 0, 1, 2, 3, 4, 0, 0}, State::eMalformed, 5, "", 0},
      {"type 2", {5, 0, 0, 2, 1, 2, 3, 4, 0, 0}, State::eMalformed, 5, "", 0},
      {"type 5", {5, 0, 0, 5, 1, 2, 3, 4, 0, 0}, State::eMalformed, 5, "", 0},
      {"type 255", {5, 0, 0, 255, 1, 2, 3, 4, 0, 0}, State::eMalformed, 5, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseSocks5Reply(c.reply.data(), c.reply.size());
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.version, 5);
    if (c.state == State::eMalformed) {
      EXPECT_EQ(r.error, Errc(EFAULT));
      // The prefix checks below expect eIncomplete for each shorter length, which does not hold
      // here: a malformed reply is recognised from its first five bytes.
      continue;
    }
    EXPECT_EQ(r.addressType == SOCKS5_ATYP_NAME ? r.host : r.address.to_string(), c.address);
    EXPECT_EQ(r.port, c.port);

    // Short: every prefix asks for more, and says how much once the head is in.
    for (size_t len = 0; len < c.reply.size(); len++) {
      auto part = ParseSocks5Reply(c.reply.data(), len);
      EXPECT_EQ(part.state, State::eIncomplete) << len;
      // For relay.lan, prefixes of 0 to 4 bytes ask for 5 in total and prefixes of 5 to 15 ask for
      // 16. The size is a total counted from the start of the reply, not the number of bytes still
      // to come.
      EXPECT_EQ(part.size, len < SOCKS5_REPLY_HEAD_SIZE ? SOCKS5_REPLY_HEAD_SIZE : c.size) << len;
    }
    // Over-long: what follows the reply is not part of it.
    Bytes more = c.reply + Text("NTCP2 bytes");
    auto whole = ParseSocks5Reply(more.data(), more.size());
    EXPECT_EQ(whole.state, State::eSucceeded);
    // The size stays that of the reply alone, which tells a caller where the tunnelled data
    // begins.
    EXPECT_EQ(whole.size, c.size);
    EXPECT_EQ(whole.port, c.port);
  }
}

// A UDP ASSOCIATE reply is an ordinary reply: its bound address is the relay.
TEST(ProxyCodec, UDPAssociateReply) {
  // The last two bytes are the port: 0x9c40 is 40000.
  Bytes v4 = {5, 0, 0, 1, 127, 0, 0, 1, 0x9c, 0x40};
  auto r = ParseSocks5Reply(v4.data(), v4.size());
  EXPECT_EQ(r.state, State::eSucceeded);
  EXPECT_EQ(r.addressType, SOCKS5_ATYP_IPV4);
  EXPECT_EQ(r.address, make_address("127.0.0.1"));
  EXPECT_EQ(r.port, 40000);
  // version and address type are for the caller to judge
  Bytes v6 = Bytes{4, 0, 0, 4} + Bytes(16, 0xFE) + Bytes{0, 1};
  // Only 10 of the 22 bytes are passed. That would complete an IPv4 reply, but type 4 needs 22, so
  // the reply is incomplete while its version and type can already be read.
  r = ParseSocks5Reply(v6.data(), 10);
  EXPECT_EQ(r.state, State::eIncomplete);
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.addressType, SOCKS5_ATYP_IPV6);
  EXPECT_EQ(r.size, 22u);
}

TEST(ProxyCodec, UDPHeader) {
  // Four bytes more than the larger header needs, so sizeof(buf) never limits a write, and the
  // short cases pass their own smaller capacity.
  uint8_t buf[SOCKS5_UDP_HEADER_SIZE_V6 + 4];
  ASSERT_EQ(WriteSocks5UDPHeader(buf, sizeof(buf), make_address("198.51.100.9"), 9000), 10u);
  EXPECT_EQ(Bytes(buf, buf + 10), (Bytes{0, 0, 0, 1, 198, 51, 100, 9, 0x23, 0x28}));
  ASSERT_EQ(WriteSocks5UDPHeader(buf, sizeof(buf), make_address("2001:db8::2"), 1), 22u);
  EXPECT_EQ(Bytes(buf, buf + 22),
            (Bytes{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
  // One byte less than needed, 21 for 22 and 9 for 10, makes the writer return 0 instead of a
  // partial header.
  EXPECT_EQ(WriteSocks5UDPHeader(buf, 21, make_address("2001:db8::2"), 1), 0u);
  EXPECT_EQ(WriteSocks5UDPHeader(buf, 9, make_address("198.51.100.9"), 1), 0u);

  using H = Socks5UDPHeader::State;
  const Bytes payload = Text("SSU2 packet");
  // A header is valid with no payload behind it. A nonzero third byte marks a fragment, and a name
  // is treated like an unknown type although the protocol defines it. The short rows stop one byte
  // before the end of an address header, or before the type can be read at all.
  const struct {
    const char* what;
    Bytes datagram;
    H state;
    size_t size;
    const char* from;
    uint16_t port;
  } cases[] = {
      {"IPv4", Bytes{0, 0, 0, 1, 203, 0, 113, 5, 0x30, 0x39} + payload, H::eValid, 10, "203.0.113.5", 12345},
      {"IPv6", Bytes{0, 0, 0, 4} + Bytes(15, 0) + Bytes{1, 0, 7} + payload, H::eValid, 22, "::1", 7},
      // the reserved bytes are not looked at
      {"reserved set", Bytes{9, 9, 0, 1, 10, 0, 0, 2, 0, 2} + payload, H::eValid, 10, "10.0.0.2", 2},
      {"header only", {0, 0, 0, 1, 10, 0, 0, 2, 0, 2}, H::eValid, 10, "10.0.0.2", 2},
      {"fragment 1", Bytes{0, 0, 1, 1, 10, 0, 0, 2, 0, 2} + payload, H::eFragmented, 0, "", 0},
      {"name", Bytes{0, 0, 0, 3, 4} + Text("host") + Bytes{0, 1} + payload, H::eUnknownAddressType, 0, "", 0},
      {"type 7", Bytes{0, 0, 0, 7} + payload, H::eUnknownAddressType, 0, "", 0},
      {"IPv4, 9 bytes", {0, 0, 0, 1, 10, 0, 0, 2, 0}, H::eShort, 10, "", 0},
      {"IPv6, 21 bytes", Bytes{0, 0, 0, 4} + Bytes(17, 0), H::eShort, 22, "", 0},
      {"3 bytes", {0, 0, 0}, H::eShort, 0, "", 0},
      {"empty", {}, H::eShort, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = ReadSocks5UDPHeader(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(h.state, c.state);
    // For the other states only the state is compared, as there is no address or port to rely on.
    if (c.state != H::eValid) continue;
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.address, make_address(c.from));
    EXPECT_EQ(h.port, c.port);
  }
  // What the writer writes, the reader reads.
  size_t n = WriteSocks5UDPHeader(buf, sizeof(buf), make_address("fd00::5"), 14005);
  auto h = ReadSocks5UDPHeader(buf, n);
  EXPECT_EQ(h.state, H::eValid);
  EXPECT_EQ(h.address, make_address("fd00::5"));
  EXPECT_EQ(h.port, 14005);
}

// The steps from the greeting to the end of the reply, and where each kind
// of failure ends them.
TEST(ProxyCodec, Socks5ExchangeSteps) {
  const Bytes request = CreateSocks5Request(SOCKS5_COMMAND_CONNECT, std::string("peer"), 4567);
  const Bytes reply = Bytes{5, 0, 0, 3, 5} + Text("bound") + Bytes{0, 9};
  // The error is what the exchange ends with when the request is empty. This request is not empty,
  // so ENAMETOOLONG must not turn up in the final step.
  auto x = Socks5Exchange::FromGreeting(request, Errc(ENAMETOOLONG));
  auto step = x.Next();
  ASSERT_EQ(step.kind, Kind::eWrite);
  // Next only describes the transfer. The caller carries it out and then calls Completed, and that
  // call moves the exchange on to its next step.
  EXPECT_EQ(Bytes(step.data, step.data + step.size), (Bytes{5, 1, 0}));
  x.Completed({});
  step = x.Next();
  ASSERT_EQ(step.kind, Kind::eRead);
  ASSERT_EQ(step.size, 2u);
  // A read step hands out the exchange's own buffer, which has to be filled before Completed,
  // since the bytes are judged from there.
  step.data[0] = 5;
  step.data[1] = 0;
  x.Completed({});
  step = x.Next();
  ASSERT_EQ(step.kind, Kind::eWrite);
  EXPECT_EQ(Bytes(step.data, step.data + step.size), request);
  x.Completed({});
  step = x.Next();
  ASSERT_EQ(step.kind, Kind::eRead);
  // Five bytes are the shortest head that settles the length, because for a name the fifth is its
  // length byte. Here it is 5, so 5 + 2 = 7 bytes remain.
  ASSERT_EQ(step.size, 5u);
  std::copy(reply.begin(), reply.begin() + 5, step.data);
  x.Completed({});
  step = x.Next();
  ASSERT_EQ(step.kind, Kind::eRead);
  ASSERT_EQ(step.size, reply.size() - 5);  // the rest of the name and the port
  std::copy(reply.begin() + 5, reply.end(), step.data);
  x.Completed({});
  step = x.Next();
  ASSERT_EQ(step.kind, Kind::eDone);
  EXPECT_FALSE(step.error);
  EXPECT_EQ(x.GetReply().host, "bound");
  EXPECT_EQ(x.GetReply().port, 9);
}

TEST(ProxyCodec, Socks5ExchangeFailures) {
  // Runs an exchange against a scripted proxy: the bytes it reads, and the
  // step after which the socket fails (-1: never).
  auto run = [](Socks5Exchange x, const Bytes& incoming, int failAt, error_code failure) {
    // Position in the scripted bytes, moved on only by reads that are served in full.
    size_t pos = 0;
    for (int i = 0;; i++) {
      auto step = x.Next();
      // The only way out of the loop, so an exchange has to reach eDone after a failure as well.
      // It was passed by value, which leaves the table's copy at its starting point.
      if (step.kind == Kind::eDone) return step.error;
      // Counted from the greeting, step 0 writes it, 1 reads the choice, 2 writes the request, 3
      // reads the head of the reply and 4 reads the rest.
      if (i == failAt) {
        x.Completed(failure);
        continue;
      }
      if (step.kind == Kind::eRead) {
        // When the script cannot fill the whole read, the proxy is taken to have closed the
        // connection, and the exchange sees end of file.
        if (pos + step.size > incoming.size()) {
          x.Completed(boost::asio::error::eof);
          continue;
        }
        std::copy(incoming.begin() + pos, incoming.begin() + pos + step.size, step.data);
        pos += step.size;
      }
      x.Completed({});
    }
  };
  const Bytes request = CreateSocks5Request(SOCKS5_COMMAND_CONNECT, make_address("10.1.2.3"), 80);
  const Bytes ok = {5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 1};  // choice and reply
  const error_code reset = boost::asio::error::connection_reset;
  // FromGreeting runs all the steps, FromRequest leaves out the method choice, and FromReply only
  // reads. A name that is too long is reported after the choice, so a refused method would be
  // reported first. Empty or 5-byte requests give ENOBUFS and not the end of file that a read from
  // their empty script would bring. The refused reply ends on its head, without a read for the
  // rest.
  const struct {
    const char* what;
    Socks5Exchange exchange;
    Bytes incoming;
    int failAt;
    error_code expected;
  } cases[] = {
      {"success", Socks5Exchange::FromGreeting(request, {}), ok, -1, {}},
      {"greeting not written", Socks5Exchange::FromGreeting(request, {}), ok, 0, reset},
      {"choice not read", Socks5Exchange::FromGreeting(request, {}), ok, 1, reset},
      {"no acceptable method", Socks5Exchange::FromGreeting(request, {}), {5, 0xFF}, -1, Errc(EINVAL)},
      {"name too long, after the choice", Socks5Exchange::FromGreeting({}, Errc(ENAMETOOLONG)), {5, 0}, -1,
       Errc(ENAMETOOLONG)},
      {"request not written", Socks5Exchange::FromGreeting(request, {}), ok, 2, reset},
      // socket errors pass through until the head of the reply is in
      {"reply head cut", Socks5Exchange::FromGreeting(request, {}), {5, 0, 5, 0}, -1, boost::asio::error::eof},
      {"reply refused", Socks5Exchange::FromGreeting(request, {}), {5, 0, 5, 3, 0, 1, 0}, -1, Errc(ENETUNREACH)},
      // then a cut reply counts as aborted
      {"reply rest cut", Socks5Exchange::FromGreeting(request, {}), {5, 0, 5, 0, 0, 1, 1, 2, 3}, -1,
       Errc(ECONNABORTED)},
      {"reply rest fails", Socks5Exchange::FromGreeting(request, {}), ok, 4, Errc(ECONNABORTED)},
      {"request alone", Socks5Exchange::FromRequest(request), {5, 0, 0, 1, 1, 2, 3, 4, 0, 1}, -1, {}},
      {"request of 5 bytes", Socks5Exchange::FromRequest({5, 1, 0, 1, 0}), {}, -1, Errc(ENOBUFS)},
      {"no request", Socks5Exchange::FromRequest({}), {}, -1, Errc(ENOBUFS)},
      {"reply alone", Socks5Exchange::FromReply(), {5, 0, 0, 1, 1, 2, 3, 4, 0, 1}, -1, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.exchange, c.incoming, c.failAt, reset), c.expected) << c.what;
}

TEST(ProxyCodec, HTTPConnectRequest) {
  // With an empty authorization string the header is left out altogether, and the empty line
  // follows the request line directly.
  EXPECT_EQ(CreateHTTPConnectRequest("reseed.example", 443, ""),
            "CONNECT reseed.example:443 HTTP/1.1\r\n\r\n");
  // The authorization value is written as given, scheme included, so the caller has to supply it
  // ready made.
  EXPECT_EQ(CreateHTTPConnectRequest("192.0.2.7", 4567, "Basic dXNlcjpwYXNz"),
            "CONNECT 192.0.2.7:4567 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  // an IPv6 literal in brackets, as a URL host holds it without them
  EXPECT_EQ(CreateHTTPConnectRequest("2001:db8::1", 80, ""), "CONNECT [2001:db8::1]:80 HTTP/1.1\r\n\r\n");
}

TEST(ProxyCodec, HTTPConnectReplies) {
  using O = HTTPConnectOutcome;
  // Refused means a well-formed status other than success, and its code is kept. Malformed heads
  // report code 0, even when digits were present: 999 is out of range, and "200" with nothing
  // after it is not accepted as a status line.
  const struct {
    std::string head;
    O outcome;
    int code;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", O::eSucceeded, 200},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n", O::eSucceeded, 200},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
       O::eRefused, 407},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", O::eRefused, 502},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", O::eMalformed, 0},
      {"HTTP/1.1 999 Odd\r\n\r\n", O::eMalformed, 0},
      {"HTTP/1.1 200\r\n\r\n", O::eMalformed, 0},
      {"\r\n\r\n", O::eMalformed, 0},
  };
  for (const auto& c : cases) {
    // Whole, and split at every place: the status line and the empty line
    // may come in any pieces.
    for (size_t split = 0; split <= c.head.size(); split++) {
      // Splits at 0 and at the full length leave one piece empty, which covers the whole head
      // arriving at once.
      SCOPED_TRACE(c.head + " split at " + std::to_string(split));
      HTTPConnectReplyReader reader;
      std::string first = c.head.substr(0, split), second = c.head.substr(split);
      for (std::string* piece : {&first, &second})
        while (!piece->empty() && !reader.IsDone()) {
          // A piece may be shorter than what the reader asks for, so it must remember a line
          // ending cut in two, such as \r in one piece and \n in the next.
          size_t n = std::min(reader.NextReadSize(), piece->size());
          reader.Add(piece->data(), n);
          piece->erase(0, n);
        }
      ASSERT_TRUE(reader.IsDone());
      // Bytes left over here would mean that the reader finished before the empty line, leaving
      // part of the head in the tunnel.
      EXPECT_TRUE(second.empty());
      auto r = reader.GetResult();
      EXPECT_EQ(r.outcome, c.outcome);
      EXPECT_EQ(r.code, c.code);
    }
  }
  std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  // The status text is the reason phrase alone, without version or code.
  EXPECT_EQ(ReadHead(refused).status, "Proxy Authentication Required");
}

// The reader never takes what follows the head: that is the tunnelled
// protocol's first bytes.
TEST(ProxyCodec, HTTPConnectReaderStopsAtTheHead) {
  // The samples include line endings on purpose: a reader that looked for one more \r\n or \n
  // after the empty line would swallow them.
  for (const std::string after : {"\x16\x03\x01 TLS", "\r\n\r\n", "\n", "X"}) {
    std::string stream = "HTTP/1.1 200 OK\r\nVia: x\r\n\r\n" + after;
    auto r = ReadHead(stream);
    EXPECT_EQ(r.outcome, HTTPConnectOutcome::eSucceeded);
    // ReadHead offers up to 4096 bytes at a time, so only the size the reader asks for keeps it
    // from running into the tunnelled bytes.
    EXPECT_EQ(stream, after);
  }
  // A caller that hands in more than was asked for loses it from the head
  // only, never to a wrong verdict.
  HTTPConnectReplyReader reader;
  std::string all = "HTTP/1.1 200 OK\r\n\r\nmore";
  // The whole string goes in at once, against NextReadSize. The verdict must still come from the
  // head, unaffected by the trailing "more".
  reader.Add(all.data(), all.size());
  ASSERT_TRUE(reader.IsDone());
  EXPECT_EQ(reader.GetResult().outcome, HTTPConnectOutcome::eSucceeded);
}

TEST(ProxyCodec, HTTPConnectHeadsAreLimited) {
  // Contains no line ending, so only the size limit can stop the reader. With 100 bytes beyond the
  // limit, exactly 100 must be left in the stream.
  std::string endless(HTTP_CONNECT_MAX_REPLY_SIZE + 100, 'a');
  auto r = ReadHead(endless);
  // Running over the limit counts as a read error with EMSGSIZE, distinct from a head that is
  // complete but malformed.
  EXPECT_EQ(r.outcome, HTTPConnectOutcome::eReadError);
  EXPECT_EQ(r.error, Errc(EMSGSIZE));
  EXPECT_EQ(endless.size(), 100u);  // nothing read past the limit

  // A head that ends exactly at the limit is still taken.
  std::string line = "HTTP/1.1 200 OK\r\n";
  std::string exact = line + "X-Fill: ";
  // The 4 taken off makes room for the closing \r\n\r\n, so the last byte of the empty line is
  // also the last byte allowed.
  exact += std::string(HTTP_CONNECT_MAX_REPLY_SIZE - exact.size() - 4, 'f') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), HTTP_CONNECT_MAX_REPLY_SIZE);
  // Pieces of at most 1000 bytes make the reader add up its total over several calls, so the limit
  // is tested on the sum and not on one large read.
  EXPECT_EQ(ReadHead(exact, 1000).outcome, HTTPConnectOutcome::eSucceeded);
}
