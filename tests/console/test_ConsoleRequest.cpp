// What the console reads of a request: the head over reads, credentials,
// the Host check, the kind of target, the query and its numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "console/ConsoleRequest.h"

namespace {

using i2p::http::HeadReader;
using State = HeadReader::State;

State Feed(HeadReader& reader, const std::string& bytes) { return reader.Add(bytes.data(), bytes.size()); }

TEST(ConsoleRequest, TheHeadIsGatheredOverReadsUpToItsLimit) {
  const std::string get = "GET /?page=tunnels HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<State> states;
    std::string target;  // of the complete head
  };
  const std::string filler(i2p::http::CONSOLE_MAX_HEAD - 40, 'a');
  const std::vector<Case> cases = {
      {"one read", {get}, {State::eComplete}, "/?page=tunnels"},
      {"split in the request line",
       {"GET /?page=tun", "nels HTTP/1.1\r\nHost: x\r\n\r\n"},
       {State::eIncomplete, State::eComplete},
       "/?page=tunnels"},
      {"split in the empty line", {"GET / HTTP/1.1\r\n\r", "\n"}, {State::eIncomplete, State::eComplete}, "/"},
      // the malformed head goes, and the next read stands by itself
      {"two words, then a request", {"GET /\r\n\r\n", get}, {State::eMalformed, State::eComplete}, "/?page=tunnels"},
      {"two requests at once", {get + "GET /?page=second HTTP/1.1\r\n\r\n"}, {State::eComplete}, "/?page=tunnels"},
      {"nothing counts behind a zero byte",
       {std::string("GET / HTTP/1.1\r\n\0\r\n\r\n", 21)},
       {State::eIncomplete},
       ""},
      {"the limit without an empty line", {filler, std::string(40, 'b')}, {State::eIncomplete, State::eOverflow}, ""},
      {"a head that just fits",
       {"GET / HTTP/1.1\r\nX: " + std::string(i2p::http::CONSOLE_MAX_HEAD - 23, 'x'), "\r\n\r\n"},
       {State::eIncomplete, State::eComplete},
       "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader reader;
    ASSERT_EQ(c.reads.size(), c.states.size());
    for (size_t i = 0; i < c.reads.size(); i++) EXPECT_EQ(Feed(reader, c.reads[i]), c.states[i]) << "read " << i;
    if (c.states.back() == State::eComplete) EXPECT_EQ(reader.Request().uri, c.target);
  }
  // a read never takes more than the room left
  HeadReader reader;
  Feed(reader, filler);
  EXPECT_EQ(reader.Room(), 40u);
}

i2p::http::HTTPReq Request(const std::string& target, const std::string& authorization = "") {
  i2p::http::HTTPReq req;
  req.uri = target;
  if (!authorization.empty()) req.AddHeader("Authorization", authorization);
  return req;
}

TEST(ConsoleRequest, CredentialsPassInTheTargetOrAsBasicExactly) {
  // "norvad:s3cret" in the standard Base64
  const std::string basic = "bm9ydmFkOnMzY3JldA==";
  struct Case {
    const char* name;
    i2p::http::HTTPReq request;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"Basic", Request("/", "Basic " + basic), true},
      {"basic in lower case", Request("/", "basic " + basic), false},
      {"another password", Request("/", "Basic bm9ydmFkOnMzY3JldQ=="), false},
      {"none", Request("/"), false},
      {"in the target", Request("http://norvad:s3cret@127.0.0.1:7070/?page=commands"), true},
      {"in the target, another password", Request("http://norvad:s3cre@127.0.0.1:7070/"), false},
      {"an origin-form target with an @", Request("/?page=norvad:s3cret@x"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(i2p::http::CheckAuth(c.request, "norvad", "s3cret"), c.passes) << c.name;
}

TEST(ConsoleRequest, TheHostIsCutAtItsFirstColonAndComparedExactly) {
  struct Case {
    const char* host;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},       {"127.0.0.1:7070", true}, {"localhost:7070", true}, {"localhost", true},
      {"LOCALHOST", false},      {"127.0.0.10", false},    {"", false},              {"[::1]:7070", false},
      {":127.0.0.1", false},     {"127.0.0.1:x:y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(i2p::http::HostMatches(c.host, "127.0.0.1", "localhost"), c.passes) << c.host;
  // nothing but the bracket is left of an IPv6 host
  EXPECT_TRUE(i2p::http::HostMatches("[::1]:7070", "::1", "["));
}

TEST(ConsoleRequest, PageWinsOverCommandAnywhereInTheTarget) {
  using i2p::http::TargetKind;
  const std::vector<std::pair<const char*, TargetKind>> cases = {
      {"/", TargetKind::eMainPage},
      {"/any/path", TargetKind::eMainPage},
      {"/?cmd=terminate&page=commands", TargetKind::ePage},
      {"/?cmd=terminate", TargetKind::eCommand},
      {"/?xpage=1", TargetKind::ePage},
      {"/page=/", TargetKind::ePage},
  };
  for (const auto& [target, kind] : cases) EXPECT_EQ(i2p::http::ClassifyTarget(target), kind) << target;
}

TEST(ConsoleRequest, QueryValuesStayEncodedAndTheFirstNameWins) {
  auto params = i2p::http::ParseQuery("/?page=a%3Cb&page=second&name&xpage=1");
  EXPECT_EQ(i2p::http::Param(params, "page"), "a%3Cb");
  EXPECT_EQ(i2p::http::Param(params, "name"), "");
  EXPECT_EQ(i2p::http::Param(params, "xpage"), "1");
  EXPECT_EQ(i2p::http::Param(params, "missing"), "");
  EXPECT_TRUE(i2p::http::ParseQuery("/").empty());
}

TEST(ConsoleRequest, NumbersAreReadFromTheStartOrAbandonTheRequest) {
  struct Case {
    const char* text;
    bool isInt32;
    int32_t int32;
    bool isUnsigned;
    uint64_t unsigned64;
  };
  const std::vector<Case> cases = {
      {"123", true, 123, true, 123},
      {"  42abc", true, 42, true, 42},
      {"+7", true, 7, true, 7},
      {"-1", true, -1, true, std::numeric_limits<uint64_t>::max()},
      {"2147483647", true, 2147483647, true, 2147483647},
      {"2147483648", false, 0, true, 2147483648},
      {"-2147483648", true, std::numeric_limits<int32_t>::min(), true, 0 - uint64_t{2147483648}},
      {"18446744073709551615", false, 0, true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0, false, 0},
      {"abc", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {" x1", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.isInt32)
      EXPECT_EQ(i2p::http::ParseInt32(c.text), c.int32);
    else
      EXPECT_THROW(i2p::http::ParseInt32(c.text), i2p::http::BadNumber);
    if (c.isUnsigned)
      EXPECT_EQ(i2p::http::ParseUnsigned(c.text), c.unsigned64);
    else
      EXPECT_THROW(i2p::http::ParseUnsigned(c.text), i2p::http::BadNumber);
  }
}

TEST(ConsoleRequest, FiveCharactersAreEscaped) {
  EXPECT_EQ(i2p::http::EscapeHTML("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;");
  EXPECT_EQ(i2p::http::EscapeHTML("plain text"), "plain text");
}

}  // namespace
