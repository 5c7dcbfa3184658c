#ifndef PROTOCOLS_SAM_SAM_PARSER_H
#define PROTOCOLS_SAM_SAM_PARSER_H

// How a SAM connection's bytes become a greeting and commands, as pure
// functions over the bytes a connection holds: the greeting and its
// version, one command line, and the dispatch of a line to the handler of
// its command. The connection (SAMSocket) does the I/O around them; its
// fuzz target drives them with handlers of its own.

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace client {

struct SAMGreeting {
  enum Result { eOk, eMismatch, eNoVersion };
  Result result = eMismatch;
  std::string_view line;  // up to the first line feed, a carriage return kept
  int min = 0, max = 0;   // as given, 0 when absent
  int version = 0;        // the one settled on, for eOk
};
// The first read of a connection: its text up to the first line feed (bytes
// after it are dropped), which must be "HELLO VERSION" and optional
// parameters after a second space.
SAMGreeting ParseGreeting(std::string_view bytes);
// The version MIN and MAX settle on: MAX when set and at most 3.3 (a MAX
// below 3.0 taken as it is), else MIN when between 3.0 and 3.3, else 3.0
// when neither is given; nothing otherwise.
std::optional<int> ChooseVersion(int min, int max);

struct SAMLine {
  enum Kind { eIncomplete, eMalformed, eCommand };
  Kind kind = eIncomplete;
  std::string_view line;     // without its terminator
  std::string_view command;  // "PING", two words, or the whole line
  std::string_view params;   // what follows the command and its space
  size_t next = 0;           // where the bytes after the line feed begin
};
// The first line of bytes: incomplete without a line feed; malformed
// without a space. The line ends at the line feed or at a carriage return
// right before it.
SAMLine ReadCommandLine(std::string_view bytes);

// What a connection does for each command; the parser calls exactly one of
// these per complete line.
class SAMCommandHandler {
 public:
  virtual ~SAMCommandHandler() = default;
  virtual void ProcessPing(std::string_view text) = 0;
  virtual void ProcessSessionCreate(std::string_view params) = 0;
  virtual void ProcessSessionAdd(std::string_view params) = 0;
  virtual void ProcessSessionRemove(std::string_view params) = 0;
  virtual void ProcessDestGenerate(std::string_view params) = 0;
  virtual void ProcessNamingLookup(std::string_view params) = 0;
  // following: the bytes after the line, the first the stream will carry.
  virtual void ProcessStreamConnect(std::string_view params, std::string_view following) = 0;
  virtual void ProcessStreamAccept(std::string_view params) = 0;
  virtual void ProcessStreamForward(std::string_view params) = 0;
  // DATAGRAM SEND and RAW SEND: payload holds what arrived after the line.
  // The payload bytes the command took, or nothing while its payload is
  // still incomplete.
  virtual std::optional<size_t> ProcessDatagramSend(std::string_view params, std::string_view payload) = 0;
  // A command not in the table; the connection ends.
  virtual void UnexpectedMessage(std::string_view command) = 0;
};

// What the reader does after a dispatched line: by default the buffer is
// dropped and the handler's reply starts the next read; with readOn the
// bytes from keepFrom on stay in the buffer and the next read starts at once.
struct SAMDispatch {
  bool readOn = false;
  size_t keepFrom = 0;
};
// line: a complete line of bytes (ReadCommandLine).
SAMDispatch DispatchCommand(const SAMLine& line, std::string_view bytes, SAMCommandHandler& handler);

// A connection's unfinished command bytes, SAM_SOCKET_BUFFER_SIZE at most,
// with a zero after them.
class SAMCommandBuffer {
 public:
  // Where the next read goes, and how much it may take.
  char* Tail() { return m_Data + m_Size; }
  size_t Space() const { return SAM_SOCKET_BUFFER_SIZE - m_Size; }
  // Everything held once a read of bytes has ended; the buffer then counts
  // as empty until Keep.
  std::string_view Take(size_t bytes);
  // Keeps what the last Take gave from from on, at the start, for the next read.
  void Keep(std::string_view taken, size_t from);
  size_t Size() const { return m_Size; }

 private:
  char m_Data[SAM_SOCKET_BUFFER_SIZE + 1] = {};
  size_t m_Size = 0;
};

// One read's worth of a connection's commands: the line the buffer now
// holds is dispatched to handler, or the buffer is kept for more bytes.
// Commands without a reply (DATAGRAM SEND, RAW SEND) that find the next
// command behind them in the buffer go on with it; the step is the last one.
struct SAMReadStep {
  enum Kind {
    eReadMore,   // no line feed yet: read on
    eFull,       // a full buffer without a line feed: can never complete
    eMalformed,  // a line without a space
    eDispatched  // the line went to its handler
  };
  Kind kind = eReadMore;
  size_t bytes = 0;  // what the buffer held
  SAMLine line;
  SAMDispatch dispatch;
};
// line points into the buffer: after a dispatch that reads on, the bytes
// kept have moved under it.
SAMReadStep ReadCommands(SAMCommandBuffer& buffer, size_t bytesRead, SAMCommandHandler& handler);

}  // namespace client
}  // namespace i2p

#endif
