/*
 * Text handling for the BOB channel that works on views and keeps no state. ScanBOBLine finds the
 * line feed, SplitBOBLine takes two words from the line before it, and ParseBOBNumber reads a
 * numeric operand. The views returned point into the caller's buffer, so they are good only as
 * long as its bytes stay in place.
 */
#include "protocols/bob/BOBLine.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace i2p {
namespace client {

BOBLineScan ScanBOBLine(std::string_view received, size_t capacity) {
  size_t end = received.find('\n');
  if (end != std::string_view::npos) return {BOBLineScan::eLine, end, end + 1};
  // Tested after the search, so a full buffer whose last byte is the line feed still counts as a
  // line.
  if (received.size() >= capacity) return {BOBLineScan::eTooLong, 0, 0};
  return {BOBLineScan::eNeedMore, 0, 0};
}

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

// The next word at or after pos, and pos moved behind it.
std::string_view NextWord(std::string_view line, size_t& pos) {
  size_t start = line.find_first_not_of(kBlanks, pos);
  if (start == std::string_view::npos) {
    // Leaves pos at the end, so a further call also gives an empty word.
    pos = line.size();
    return {};
  }
  size_t end = line.find_first_of(kBlanks, start);
  if (end == std::string_view::npos) end = line.size();
  pos = end;
  return line.substr(start, end - start);
}

}  // namespace

BOBCommandLine SplitBOBLine(std::string_view line) {
  BOBCommandLine words;
  size_t pos = 0;
  words.command = NextWord(line, pos);
  words.operand = NextWord(line, pos);
  return words;
}

int ParseBOBNumber(std::string_view operand) {
  size_t i = 0;
  bool negative = false;
  if (i < operand.size() && (operand[i] == '+' || operand[i] == '-')) negative = operand[i++] == '-';
  if (i >= operand.size() || operand[i] < '0' || operand[i] > '9')
    throw std::invalid_argument("not a decimal number");
  // one beyond the largest magnitude still fits a negative number
  const int64_t limit = int64_t(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  int64_t value = 0;
  for (; i < operand.size() && operand[i] >= '0' && operand[i] <= '9'; i++) {
    value = value * 10 + (operand[i] - '0');
    // Checked after each digit, so value never grows far enough to overflow 64 bits. "-2147483648"
    // passes with the limit 2147483648, while "2147483648" exceeds 2147483647 and throws.
    if (value > limit) throw std::out_of_range("number out of the range of a 32-bit integer");
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace client
}  // namespace i2p
