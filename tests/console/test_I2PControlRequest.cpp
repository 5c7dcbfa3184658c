// The control interface's framing and reply texts, as pure functions.

#include <gtest/gtest.h>

#include <string>

#include "console/I2PControlRequest.h"

using namespace i2p::client::control;

TEST(I2PControlRequest, HttpHeadFindsTheBodyAndTheLastContentLengthInAnyCase) {
  struct Case {
    std::string bytes;
    HttpHead::Status status;
    size_t length, bodyOffset;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"a\"", HttpHead::eComplete, 12, 39},
      {"POST / HTTP/1.1\r\ncontent-length:7\r\n\r\n", HttpHead::eComplete, 7, 37},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\nContent-Length: 5x\r\n\r\n", HttpHead::eComplete, 5, 58},
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\n{}", HttpHead::eComplete, 0, 28},
      // the bytes end before the empty line
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\n", HttpHead::eIncomplete, 0, 0},
      {"POST / HTTP/1.1\r\nContent-Length: 2", HttpHead::eIncomplete, 0, 0},
      // a name with a space before its colon is another header
      {"POST / HTTP/1.1\r\nContent-Length : x\r\n\r\n", HttpHead::eComplete, 0, 39},
  };
  for (const auto& c : cases) {
    auto head = ParseHttpHead(c.bytes);
    EXPECT_EQ(head.status, c.status) << c.bytes;
    if (c.status != HttpHead::eComplete) continue;
    EXPECT_EQ(head.contentLength, c.length) << c.bytes;
    EXPECT_EQ(head.bodyOffset, c.bodyOffset) << c.bytes;
  }
}

TEST(I2PControlRequest, ContentLengthThatIsNoNumberOrAboveTheCapIsRefused) {
  for (std::string value : {"abc", "", " -1", "1048577", "99999999999999999999999"}) {
    auto head = ParseHttpHead("POST / HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n");
    EXPECT_EQ(head.status, HttpHead::eBadLength) << value;
    EXPECT_FALSE(head.error.empty());
  }
  EXPECT_EQ(ParseHttpHead("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n").contentLength, 1048576u);
}

TEST(I2PControlRequest, BodyIsReadOneBufferAtATime) {
  HttpHead head;
  head.contentLength = 3000;
  EXPECT_EQ(NextBodyRead(head, 0), 1024u);
  EXPECT_EQ(NextBodyRead(head, 2500), 500u);
  EXPECT_EQ(NextBodyRead(head, 3000), 0u);
  EXPECT_EQ(NextBodyRead(head, 3100), 0u);
}

TEST(I2PControlRequest, IdKeepsItsJsonType) {
  struct Case {
    std::string json, id;
  } cases[] = {
      {R"({"id":7,"method":"Echo","params":{}})", "7"},
      {R"({"id":"a1","method":"Echo"})", "\"a1\""},
      {R"({"id":"7","method":"Echo"})", "\"7\""},
      {R"({"id":null,"method":"Echo"})", "null"},
      {R"({ "params":{"id":3}, "id" : -2.5e1 ,"method":"Echo"})", "-2.5e1"},
      {R"({"id":"q\"\u0041","method":"Echo"})", "\"q\\\"A\""},
      {R"({"id":"q\\u0041","method":"Echo"})", "\"q\\\\u0041\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRequest(c.json).id, c.id) << c.json;
}

TEST(I2PControlRequest, RequestWithoutIdOrMethodOrWithAnObjectIdFails) {
  for (std::string json : {R"({"method":"Echo"})", R"({"id":1})", R"({"id":{"a":1},"method":"Echo"})",
                           R"({"id":1,"method":"Echo")", "", "[1]"})
    EXPECT_ANY_THROW(ParseRequest(json)) << json;
}

TEST(I2PControlRequest, Replies) {
  EXPECT_EQ(SuccessReply("7", "\"a\":1"), "{\"id\":7,\"result\":{\"a\":1},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(ErrorReply(ERROR_METHOD_NOT_FOUND, "Method not found"),
            "{\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(JsonString(std::string("a\"b\\c\n\x01", 8)), "\"a\\\"b\\\\c\\n\\u0001\\u0000\"");
}

TEST(I2PControlRequest, HttpHeadCarriesLengthAndAnEnglishDate) {
  // 2025-06-03 14:05:09 UTC
  EXPECT_EQ(HttpDate(1748959509), "Tue, 03 Jun 2025 14:05:09 GMT");
  EXPECT_EQ(HttpReplyHead(42, 1748959509),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 42\r\nContent-Type: application/json\r\n"
            "Date: Tue, 03 Jun 2025 14:05:09 GMT\r\n\r\n");
}
