// The words of the BOB command channel apart from any socket: where a line
// ends, how it splits, how number operands read, and the status line.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "protocols/bob/BOBLine.h"
#include "protocols/bob/BOBStatus.h"

namespace {

using namespace i2p::client;

// The limit of 1025 bytes includes the line feed, so the longest line has 1024 characters.
TEST(BOBLine, ALineEndsAtItsLineFeedWithin1025Bytes) {
  struct Case {
    std::string received;
    BOBLineScan::Status status;
    size_t length, consumed;
  };
  const std::string k1024(1024, 'a');
  // The length leaves out the line feed but keeps a carriage return: "help\r\n" has length 5 and
  // consumes 6, and the "list" behind it waits for the next scan. At 1024 bytes without a line
  // feed the scan still asks for more, since the next byte may be one; when that byte is an "a",
  // the line is too long.
  const Case cases[] = {
      {"", BOBLineScan::eNeedMore, 0, 0},
      {"help", BOBLineScan::eNeedMore, 0, 0},
      {"help\n", BOBLineScan::eLine, 4, 5},
      {"\n", BOBLineScan::eLine, 0, 1},
      {"help\r\nlist\n", BOBLineScan::eLine, 5, 6},
      {k1024 + "\n", BOBLineScan::eLine, 1024, 1025},
      {k1024, BOBLineScan::eNeedMore, 0, 0},
      {k1024 + "a", BOBLineScan::eTooLong, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.size());
    auto scan = ScanBOBLine(c.received);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.length, c.length);
    EXPECT_EQ(scan.consumed, c.consumed);
  }
}

TEST(BOBLine, TheFirstWordIsTheCommandAndTheSecondItsOperand) {
  struct Case {
    std::string line, command, operand;
  };
  // Tab, vertical tab, form feed and carriage return separate words as a space does, and a third
  // word is dropped. A zero byte does not separate, and those strings need an explicit length
  // because a plain literal would end at it.
  const Case cases[] = {
      {"setnick  web   extra", "setnick", "web"},
      {"setnick web\r", "setnick", "web"},
      {"\t help \v zap \f", "help", "zap"},
      {"list", "list", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"option a=b=c", "option", "a=b=c"},
      {std::string("x\0y z", 5), std::string("x\0y", 3), "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = SplitBOBLine(c.line);
    EXPECT_EQ(words.command, c.command);
    EXPECT_EQ(words.operand, c.operand);
  }
}

TEST(BOBLine, NumbersAreTheirSignAndLeadingDigits) {
  // Reading stops at the first character that is not a digit, so "0x10" gives 0. The lowest int is
  // written as a subtraction because 2147483648 does not fit an int. 70000 is accepted here, so a
  // port's range must be checked apart from the parsing.
  const std::pair<std::string, int> read[] = {{"80", 80},         {"80x", 80},    {"+7", 7}, {"-1", -1},
                                              {"70000", 70000},   {"007", 7},     {"0x10", 0},
                                              {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}};
  for (const auto& [text, value] : read) EXPECT_EQ(ParseBOBNumber(text), value) << text;
  // At least one digit must follow the optional sign, and a leading space is not skipped.
  for (const char* text : {"abc", "", "-", "+", " 1", "x80"})
    EXPECT_THROW(ParseBOBNumber(text), std::invalid_argument) << text;
  // The first two lie one beyond either end of int.
  for (const char* text : {"2147483648", "-2147483649", "99999999999999999999"})
    EXPECT_THROW(ParseBOBNumber(text), std::out_of_range) << text;
}

TEST(BOBStatus, LinesCarryTwelveLabelledFields) {
  BOBStatusFields running;
  running.nickname = "web";
  running.running = running.keys = true;
  running.inport = 2000;
  running.inhost = "127.0.0.1";
  EXPECT_EQ(BuildBOBStatusLine(running),
            "DATA NICKNAME: web STARTING: false RUNNING: true STOPPING: false KEYS: true QUIET: false INPORT: 2000 "
            "INHOST: 127.0.0.1 OUTPORT: not_set OUTHOST: not_set PROXYTYPE: NONE PROXYSTART: false");
  // The second case sets the fields the first left unset and leaves inport and inhost out, so
  // between them both ports and both hosts are seen set and as not_set.
  BOBStatusFields proxy;
  proxy.nickname = "p";
  proxy.starting = proxy.keys = proxy.quiet = proxy.proxyStart = true;
  proxy.outport = 80;
  proxy.outhost = "10.0.0.1";
  proxy.proxyType = "HTTPPROXY";
  EXPECT_EQ(BuildBOBStatusLine(proxy),
            "DATA NICKNAME: p STARTING: true RUNNING: false STOPPING: false KEYS: true QUIET: true INPORT: not_set "
            "INHOST: not_set OUTPORT: 80 OUTHOST: 10.0.0.1 PROXYTYPE: HTTPPROXY PROXYSTART: true");
}

}  // namespace
