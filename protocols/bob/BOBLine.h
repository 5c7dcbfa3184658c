#ifndef PROTOCOLS_BOB_BOB_LINE_H
#define PROTOCOLS_BOB_BOB_LINE_H

// The words of the BOB command channel, apart from any socket: where a
// command line ends in what a connection has received, how a line splits
// into a command and its operand, and how the port and key-type operands
// read as numbers. The command connection (BOBCommandSession) and the fuzz
// target drive these.

#include <cstddef>
#include <string_view>

namespace i2p {
namespace client {

// A command line holds at most 1024 bytes before its line feed; the receive
// buffer has room for them and the line feed.
constexpr size_t BOB_COMMAND_BUFFER_SIZE = 1025;

struct BOBLineScan {
  enum Status {
    eLine,      // a whole line: length bytes, then the line feed
    eNeedMore,  // no line feed yet, and room for more
    eTooLong    // the buffer is full and holds no line feed
  };
  Status status;
  size_t length = 0;    // of the line, without its line feed
  size_t consumed = 0;  // the line and its line feed
};

// Where the first line of what a connection has received so far ends; at
// most capacity bytes are ever held.
BOBLineScan ScanBOBLine(std::string_view received, size_t capacity = BOB_COMMAND_BUFFER_SIZE);

struct BOBCommandLine {
  std::string_view command, operand;  // each empty when missing
};

// The first word of a line (without its line feed) is the command, the
// second the operand; words are split at blank, tab, carriage return,
// vertical tab and form feed, and further words are ignored.
BOBCommandLine SplitBOBLine(std::string_view line);

// A number operand as the commands read it: an optional sign and the
// leading decimal digits; what follows them is ignored. Throws
// std::invalid_argument when there are no digits and std::out_of_range
// beyond a signed 32-bit number.
int ParseBOBNumber(std::string_view operand);

}  // namespace client
}  // namespace i2p

#endif
