// The header and line rewrites of the HTTP and IRC tunnels as functions of
// the chunks they are fed: every answer is checked for the bytes arriving
// whole and split at every position (and in three pieces), so a split
// inside a line changes nothing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/I2PTunnelRewrite.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"

namespace {

using i2p::client::HeaderRewrite;
using i2p::client::HeaderRewriteStatus;
using i2p::client::I2P_TUNNEL_HTTP_MAX_HEADER_SIZE;

// Checks that header and line rewrites depend only on the bytes and not on how they are cut into
// chunks. A factory makes a fresh rewrite for each way of splitting, because a rewrite carries
// state from one Feed to the next. FeedAll plays the connection and gathers the final status with
// everything that would be sent, and ExpectSplitInvariant compares that for all its splits with a
// single expected result. The remaining tests cover the header limit, the X-I2P block and the IRC
// lines, whose rewrite gives out text without a status.
struct RewriteOutcome {
  HeaderRewriteStatus status = HeaderRewriteStatus::eNeedMore;
  std::string out;  // the rewritten header and body start, then what passed through
};

// Feeds the pieces in order; passed-through chunks are appended as a
// connection would write them.
RewriteOutcome FeedAll(HeaderRewrite& rewrite, const std::vector<std::string>& pieces) {
  RewriteOutcome o;
  for (const auto& p : pieces) {
    // The output string is used only when the header completes. While more is needed nothing is
    // sent, and a passed-through piece is sent as it came.
    std::string out;
    auto status = rewrite.Feed(p, out);
    if (status == HeaderRewriteStatus::ePassThrough)
      o.out += p;
    else if (status == HeaderRewriteStatus::eComplete)
      o.out += out;
    // Pieces after the header report that they pass through. Leaving that out keeps the completion
    // as the outcome however many body pieces follow.
    if (status != HeaderRewriteStatus::ePassThrough) o.status = status;
    if (status == HeaderRewriteStatus::eTooLarge) break;
  }
  return o;
}

using Factory = std::function<std::unique_ptr<HeaderRewrite>()>;

// The same outcome whole, in every two-way split and in a spread of
// three-way splits.
void ExpectSplitInvariant(const Factory& make, const std::string& input, const RewriteOutcome& expected) {
  // The pieces must join up to the input, so each call can expect the same outcome from its own
  // new rewrite.
  auto check = [&](const std::vector<std::string>& pieces, const std::string& how) {
    auto r = make();
    auto got = FeedAll(*r, pieces);
    EXPECT_EQ(got.status, expected.status) << how;
    EXPECT_EQ(got.out, expected.out) << how;
  };
  check({input}, "whole");
  // Both ends are included, so an empty first and an empty last piece are tried too: an input of n
  // bytes gives n + 1 splits.
  for (size_t i = 0; i <= input.size(); i++) check({input.substr(0, i), input.substr(i)}, "split at " + std::to_string(i));
  // Trying every pair of cuts would grow with the square of the length; steps of 7 and 5 keep
  // about one pair in 35. As j starts at i, the middle piece is empty once for each i.
  for (size_t i = 1; i < input.size(); i += 7)
    for (size_t j = i; j < input.size(); j += 5)
      check({input.substr(0, i), input.substr(i, j - i), input.substr(j)},
            "split at " + std::to_string(i) + " and " + std::to_string(j));
}

// An empty host leaves the Host lines alone, and an empty block adds no X-I2P lines. The lambda
// copies both strings, so the factory outlives the arguments.
Factory Request(const std::string& host, const std::string& xi2p = "X-I2P-DestB32: me.b32.i2p\r\n") {
  return [=] { return std::make_unique<i2p::client::ServerRequestRewrite>(host, xi2p); };
}
Factory Response() { return [] { return std::make_unique<i2p::client::ServerResponseRewrite>(); }; }
Factory ProxyResponse() { return [] { return std::make_unique<i2p::client::ProxyResponseRewrite>(); }; }

struct RewriteCase {
  const char* name;
  Factory make;
  std::string input, expected;
};

TEST(TunnelRewrite, HeadersAreRewrittenAlikeHoweverTheyAreSplit) {
  // The body looks like header lines on purpose: a rewrite that went on past the empty line would
  // change it.
  const std::string body = "body\r\nConnection: keep-alive\r\n\r\nServer: x\r\n";
  // The expected texts also fix the order and the line endings. Lines that pass keep their own
  // ending, while replaced and added lines and the closing empty line end in CRLF even when the
  // request used bare line feeds. The request side matches names in any case; the response and
  // proxy sides match them by case, which is why "server" and "connection" in lower case pass
  // there.
  std::vector<RewriteCase> cases = {
      {"lower-case Host replaced, keep-alive closes, X-I2P and Keep-Alive from the remote dropped", Request("site.i2p"),
       "GET / HTTP/1.1\r\nhost: other\r\nX-I2P-DestHash: forged\r\nx-i2p-destb32: forged\r\nKeep-Alive: 300\r\n"
       "Connection: keep-alive\r\nAccept: */*\r\n\r\n" + body,
       "GET / HTTP/1.1\r\nHost: site.i2p\r\nConnection: close\r\nAccept: */*\r\n"
       "X-I2P-DestB32: me.b32.i2p\r\n\r\n" + body},
      {"without a host every Host passes; a missing Connection line comes before the X-I2P block", Request(""),
       "GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\nConnection: close\r\nX-I2P-DestB32: me.b32.i2p\r\n\r\n"},
      {"an upgrade keeps its Connection line and gets no closing one", Request("h"),
       "GET /ws HTTP/1.1\r\nconnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nconnection: Upgrade\r\nUpgrade: websocket\r\nX-I2P-DestB32: me.b32.i2p\r\n\r\n"},
      {"every Connection line is handled, and pgrade must follow a u after the first character", Request("h"),
       "GET / HTTP/1.1\r\nConnection: pgrade\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       "GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive, Upgrade\r\nX-I2P-DestB32: me.b32.i2p\r\n\r\n"},
      {"a bare line feed ends the request header too; line endings are kept", Request("h", ""),
       "GET / HTTP/1.0\nHost: x\nUser-Agent: u\n\nrest",
       "GET / HTTP/1.0\nHost: h\r\nUser-Agent: u\nConnection: close\r\n\r\nrest"},
      {"Server, Date and Proxy-Agent dropped; lower-case server passes", Response(),
       "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: today\r\nProxy-Agent: p\r\nX-Powered-By: php\r\nX-Runtime: 1\r\n"
       "server: lower\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nserver: lower\r\nContent-Length: 4\r\n\r\nbody"},
      {"a bare line feed ends the response header", Response(), "HTTP/1.0 200 OK\nDate: d\nA: b\n\nxy",
       "HTTP/1.0 200 OK\nA: b\n\r\nxy"},
      {"the proxy side gains both closing lines", ProxyResponse(),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nhello"},
      {"the proxy side closes the first Connection and Proxy-Connection and passes later ones", ProxyResponse(),
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\nConnection: x\r\n"
       "Proxy-Connection: y\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nConnection: x\r\nProxy-Connection: y\r\n\r\n"},
      {"the proxy side keeps an upgrade and matches names by case", ProxyResponse(),
       "HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nconnection: keep-alive\r\n\r\n",
       "HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nconnection: keep-alive\r\nProxy-Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSplitInvariant(c.make, c.input, {HeaderRewriteStatus::eComplete, c.expected});
  }
}

TEST(TunnelRewrite, AnUnfinishedHeaderWaitsAndThenPassesTheRestUnchanged) {
  i2p::client::ServerResponseRewrite r;
  std::string out = "untouched";
  // The cut falls inside the name Date, so the rewrite must hold "Da" until the rest shows that
  // the line is to be dropped. The caller's string is not touched while more is needed.
  EXPECT_EQ(r.Feed("HTTP/1.1 200 OK\r\nDa", out), HeaderRewriteStatus::eNeedMore);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(r.Feed("te: x\r\n\r", out), HeaderRewriteStatus::eNeedMore);
  // The last byte of the empty line completes the header. The output replaces what the string held
  // before, so "untouched" is gone.
  EXPECT_EQ(r.Feed("\n", out), HeaderRewriteStatus::eComplete);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(r.IsHeaderSent());
  // A line that would have been dropped from the header passes here, since it now belongs to the
  // body.
  EXPECT_EQ(r.Feed("Server: later\r\n\r\n", out), HeaderRewriteStatus::ePassThrough);
}

TEST(TunnelRewrite, EveryDirectionStopsAtTheHeaderLimit) {
  std::vector<std::pair<const char*, Factory>> sides = {
      {"request", Request("h")}, {"response", Response()}, {"proxy side", ProxyResponse()}};
  // Many short lines without the empty one, and one endless line.
  std::string lines = "GET / HTTP/1.1\r\n";
  while (lines.size() < I2P_TUNNEL_HTTP_MAX_HEADER_SIZE) lines += "A: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n";
  std::string endless = "GET / HTTP/1.1\r\nCookie: " + std::string(I2P_TUNNEL_HTTP_MAX_HEADER_SIZE, 'c');
  for (const auto& [name, make] : sides) {
    for (const auto& input : {lines, endless}) {
      SCOPED_TRACE(name);
      auto r = make();
      std::vector<std::string> chunks;
      // Pieces of 1000 bytes make the limit be reached over many calls, by what has gathered
      // rather than by one large chunk.
      for (size_t i = 0; i < input.size(); i += 1000) chunks.push_back(input.substr(i, 1000));
      EXPECT_EQ(FeedAll(*r, chunks).status, HeaderRewriteStatus::eTooLarge);
    }
    // just below the limit the header still completes
    auto r = make();
    // The first line takes 16 bytes, the name 3 and the line end 2, so this piece is 179 bytes
    // below the limit and 177 with the empty line. The response sides take the same text, as they
    // do not object to a request line.
    std::string justBelow = "GET / HTTP/1.1\r\nA: " + std::string(I2P_TUNNEL_HTTP_MAX_HEADER_SIZE - 200, 'x') + "\r\n";
    EXPECT_EQ(FeedAll(*r, {justBelow, "\r\n"}).status, HeaderRewriteStatus::eComplete) << name;
  }
}

TEST(TunnelRewrite, XI2PBlockNamesTheRemoteDestination) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  auto identity = keys.GetPublic();
  auto block = i2p::client::BuildXI2PHeaders(*identity);
  // Each of the three lines ends in CRLF and no empty line follows, so the block can be put in
  // front of a header's end as it is.
  EXPECT_EQ(block, "X-I2P-DestB32: " + identity->GetIdentHash().ToBase32() + ".b32.i2p\r\nX-I2P-DestHash: " +
                       identity->GetIdentHash().ToBase64() + "\r\nX-I2P-DestB64: " + identity->ToBase64() + "\r\n");
  // A hash of 32 bytes makes 11 groups of four characters in base64, padding included.
  EXPECT_EQ(identity->GetIdentHash().ToBase64().size(), 44u);
}

// IRC: what the server receives, fed in the given pieces.
std::string IRCThrough(const std::string& password, const std::vector<std::string>& pieces) {
  i2p::client::IRCRewrite r("client.b32.i2p", password, "127.0.0.1");
  std::string all;
  for (const auto& p : pieces) {
    // Each piece gets its own string, because Feed replaces the contents rather than adding to
    // them.
    std::string out;
    r.Feed(p, out);
    all += out;
  }
  return all;
}

TEST(TunnelRewrite, IRCSendsWebircOnceThenUserWithTheClientsAddress) {
  const std::string input = "NICK me\r\nUSER me 0 * :Real Name\r\nJOIN #c\r\n";
  // WEBIRC comes before the first line and ends in a bare line feed. In the USER line the "0"
  // after the user name gives way to the client's address and the other fields stay.
  const std::string expected =
      "WEBIRC pw cgiirc client.b32.i2p 127.0.0.1\nNICK me\r\nUSER me client.b32.i2p * :Real Name\r\nJOIN #c\r\n";
  EXPECT_EQ(IRCThrough("pw", {input}), expected);
  // However the input is cut, the WEBIRC line must appear exactly once, even when the first piece
  // is empty.
  for (size_t i = 0; i <= input.size(); i++)
    EXPECT_EQ(IRCThrough("pw", {input.substr(0, i), input.substr(i)}), expected) << "split at " << i;
  // without a password no WEBIRC line
  EXPECT_EQ(IRCThrough("", {input}), expected.substr(expected.find('\n') + 1));
}

TEST(TunnelRewrite, IRCHoldsAnUnfinishedLineAndPassesShortUserLines) {
  i2p::client::IRCRewrite r("c.b32.i2p", "", "::1");
  std::string out;
  r.Feed("USER a b", out);
  EXPECT_EQ(out, "");  // nothing written for the rest of a line
  r.Feed(" c d\n", out);
  EXPECT_EQ(out, "USER a c.b32.i2p c d\n");  // the field after the user name
  r.Feed("\n", out);
  EXPECT_EQ(out, "\n");  // an empty line is a line
  // A field is replaced only when another one follows it: "USER a b" ends at the candidate and
  // passes. The command is matched by its first letters, so "USERx y z w" is rewritten as well and
  // loses its "z".
  EXPECT_EQ(IRCThrough("", {"USER a b\nUSER\nUSERx y z w\n"}), "USER a b\nUSER\nUSERx y client.b32.i2p w\n");
  // a line without end is not held without bound
  std::string endless(i2p::client::I2P_TUNNEL_IRC_MAX_PENDING_LINE, 'x');
  // The first two pieces together reach the limit exactly and are let out without a line end.
  // "tail" begins a new unfinished line and is held, so it does not show in the result.
  EXPECT_EQ(IRCThrough("", {endless.substr(0, 100), endless.substr(100), "tail"}), endless);
}

}  // namespace
