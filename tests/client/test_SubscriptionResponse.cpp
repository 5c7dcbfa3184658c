// The answer to a subscription's request read from its bytes: framing by
// length, chunks or the stream's end, the limits, the fields the
// subscription keeps, and the same result however the bytes are split.

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <random>
#include <string>
#include <vector>

#include "base/Gzip.h"
#include "client/SubscriptionResponse.h"

namespace {

using i2p::client::DecodeSubscriptionBody;
using i2p::client::MAX_SUBSCRIPTION_SIZE;
using i2p::client::ParseSubscriptionResponse;
using i2p::client::SubscriptionResponse;
using i2p::client::SubscriptionResponseReader;
namespace http = boost::beast::http;

// Raw HTTP answers go through two paths that must agree: ParseSubscriptionResponse takes the bytes
// at once, and SubscriptionResponseReader takes them in pieces. Both end in an Outcome, so a
// single table of cases serves the check of framing, limits and errors as well as the check that
// splitting changes nothing. The later tests look at the kept header fields and at
// DecodeSubscriptionBody, which unpacks a body in place and is given input compressed here.
std::string GzipResponse(const std::string& text) {
  i2p::data::GzipDeflator deflator;
  std::vector<uint8_t> out(text.size() + text.size() / 100 + 1024);
  size_t len = deflator.Deflate(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(), out.size());
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// What either way of reading ends in. On failure ok stays false, error says why and response keeps
// its default values.
struct Outcome {
  bool ok = false;
  boost::system::error_code error;
  SubscriptionResponse response;
};

// The bytes fed in pieces cut at the given offsets (ascending), then the stream's end.
Outcome ReadInPieces(const std::string& bytes, const std::vector<size_t>& cuts) {
  Outcome o;
  SubscriptionResponseReader reader;
  size_t from = 0;
  // The pass with i equal to cuts.size() feeds the tail up to the end of the bytes, so no cuts
  // means one piece with everything. The loop stops once the reader is done, which leaves bytes
  // behind the response unfed. Cuts must ascend, or to - from would wrap around.
  for (size_t i = 0; i <= cuts.size() && !reader.IsDone(); i++) {
    size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    if (!reader.Put(bytes.data() + from, to - from, o.error)) return o;
    from = to;
  }
  // A body framed by the stream's end is complete only through End, and a response still
  // unfinished here gets its error from it. A finished reader is not told of the end.
  if (!reader.IsDone() && !reader.End(o.error)) return o;
  o.ok = true;
  o.response = reader.Take();
  return o;
}

Outcome ReadWhole(const std::string& bytes) {
  Outcome o;
  auto r = ParseSubscriptionResponse(bytes, o.error);
  o.ok = r.has_value();
  if (r) o.response = std::move(*r);
  return o;
}

// Failed outcomes are compared too: their responses are both default, so the error code is what
// tells them apart.
void ExpectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.error, b.error) << a.error.message() << " / " << b.error.message();
  EXPECT_EQ(a.response.status, b.response.status);
  EXPECT_EQ(a.response.etag, b.response.etag);
  EXPECT_EQ(a.response.lastModified, b.response.lastModified);
  EXPECT_EQ(a.response.encoding, b.response.encoding);
  EXPECT_EQ(a.response.body, b.response.body);
}

// When error is set, status and body are placeholders that no test compares.
struct Case {
  const char* what;
  std::string bytes;
  boost::system::error_code error;  // none: a response
  int status;
  std::string body;
};

const std::string kList = "a.i2p=AAAA\nb.i2p=BBBB\n";

std::vector<Case> Cases() {
  // The sizes are exact. The list has 22 bytes, and the chunk size 11 is hexadecimal for the 17
  // bytes left after "a.i2p". The length 33554433 and the chunk size 2000001 (hexadecimal) are
  // both 32 MiB plus one byte, so they fail by their announced size although only 22 bytes follow.
  // Exactly 33554432 passes the limit and fails only because the body is cut.
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n" + kList, {}, 200, kList},
      {"chunks with an extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=1\r\na.i2p\r\n11\r\n=AAAA\nb.i2p=BBBB\n\r\n0\r\n\r\n",
       {}, 200, kList},
      {"up to the stream's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kList, {}, 200, kList},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", {}, 304, ""},
      {"bytes after the response", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngoneHTTP/1.1 200 OK\r\n", {},
       404, "gone"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + kList,
       http::error::partial_message, 0, ""},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na.i2p\r\n", http::error::partial_message,
       0, ""},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Len", http::error::partial_message, 0, ""},
      {"nothing at all", "", http::error::end_of_stream, 0, ""},
      {"length over 32 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n" + kList, http::error::body_limit, 0,
       ""},
      {"length of 100 TB", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000\r\n\r\n" + kList,
       http::error::body_limit, 0, ""},
      {"length of 32 MiB, cut", "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + kList,
       http::error::partial_message, 0, ""},
      {"chunk over 32 MiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n" + kList,
       http::error::body_limit, 0, ""},
      {"header over 8 KiB", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8192, 'p') + "\r\n\r\n", http::error::header_limit,
       0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", http::error::bad_version, 0, ""},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", http::error::bad_status, 0, ""},
  };
}

TEST(SubscriptionResponse, FramingLimitsAndErrors) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    auto o = ReadWhole(c.bytes);
    EXPECT_EQ(o.error, c.error) << o.error.message();
    // An error code converts to true when it is set, so a response is expected just where the case
    // names no error.
    EXPECT_EQ(o.ok, !c.error);
    if (!o.ok) continue;
    EXPECT_EQ(o.response.status, c.status);
    EXPECT_EQ(o.response.body, c.body);
  }
}

// The stream hands over what has come, in pieces of any size: a byte at a
// time, and at random cuts, the reader ends as it does with the whole.
TEST(SubscriptionResponse, PiecesOfAnySizeReadAsTheWhole) {
  // A fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    const auto whole = ReadWhole(c.bytes);
    std::vector<size_t> everyByte;
    // The offsets run from 1 to size - 1. The empty case has none and is read as one empty piece
    // followed by the end.
    for (size_t i = 1; i < c.bytes.size(); i++) everyByte.push_back(i);
    {
      SCOPED_TRACE("a byte at a time");
      ExpectSame(ReadInPieces(c.bytes, everyByte), whole);
    }
    for (int round = 0; round < 20 && c.bytes.size() > 1; round++) {
      std::vector<size_t> cuts;
      // Each offset is taken with a chance of one in eight, in ascending order as ReadInPieces
      // needs. The 19 bytes of the "not HTTP" case have 18 offsets, so about two cuts a round.
      for (size_t i : everyByte)
        if (rng() % 8 == 0) cuts.push_back(i);
      SCOPED_TRACE("cut at " + std::to_string(cuts.size()) + " places, round " + std::to_string(round));
      ExpectSame(ReadInPieces(c.bytes, cuts), whole);
    }
  }
}

// Field names match in any letter case, while values are kept as sent, with the quotes of the
// ETag. A field that is absent reads as an empty string.
TEST(SubscriptionResponse, KeepsTheValidatorsAndTheEncoding) {
  auto o = ReadWhole(
      "HTTP/1.1 200 OK\r\nEtag: \"v2\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
      "content-encoding: x-i2p-gzip\r\nContent-Length: 2\r\n\r\nzz");
  ASSERT_TRUE(o.ok) << o.error.message();
  EXPECT_EQ(o.response.etag, "\"v2\"");
  EXPECT_EQ(o.response.lastModified, "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(o.response.encoding, "x-i2p-gzip");
  auto bare = ReadWhole("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(bare.response.etag, "");
  EXPECT_EQ(bare.response.lastModified, "");
  EXPECT_EQ(bare.response.encoding, "");
}

TEST(SubscriptionResponse, OnlyTheGzipEncodingsAreUndone) {
  const std::string packed = GzipResponse(kList);
  // The encoding is compared by case, so "GZIP" counts as unknown: the call succeeds and leaves
  // the body packed. When unpacking fails, as with the last four bytes missing or an empty body,
  // the result is false and the body stays as it was.
  struct {
    const char* encoding;
    std::string body;
    bool ok;
    std::string text;
  } cases[] = {
      {"gzip", packed, true, kList},
      {"x-i2p-gzip", packed, true, kList},
      {"", kList, true, kList},
      {"identity", kList, true, kList},
      {"deflate", packed, true, packed},  // not offered: imported as sent
      {"GZIP", packed, true, packed},
      {"gzip", "not gzip at all", false, "not gzip at all"},
      {"gzip", packed.substr(0, packed.size() - 4), false, packed.substr(0, packed.size() - 4)},
      {"x-i2p-gzip", "", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + ", " + std::to_string(c.body.size()) + " bytes");
    // Decoding replaces its argument, so it works on a copy and the case keeps its input.
    std::string body = c.body;
    EXPECT_EQ(DecodeSubscriptionBody(body, c.encoding), c.ok);
    EXPECT_EQ(body, c.text);
  }
}

// The limit applies to the unpacked size: this repetitive text packs to far less than the limit,
// yet one byte more of it is refused.
TEST(SubscriptionResponse, GunzipsUpToTheLimitAndNoFurther) {
  std::string full(MAX_SUBSCRIPTION_SIZE, '#');
  for (size_t i = 4096; i < full.size(); i += 4096) full[i] = '\n';
  std::string body = GzipResponse(full);
  ASSERT_TRUE(DecodeSubscriptionBody(body, "gzip"));
  EXPECT_EQ(body.size(), MAX_SUBSCRIPTION_SIZE);
  std::string over = GzipResponse(full + "#");
  EXPECT_FALSE(DecodeSubscriptionBody(over, "gzip"));
}

}  // namespace
