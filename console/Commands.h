#ifndef CONSOLE_COMMANDS_H
#define CONSOLE_COMMANDS_H

// The console's commands: links and small forms on the commands page and on
// a destination's page send a GET with cmd=, the command's parameters and a
// token that the console wrote into that page a moment ago, so that a
// command comes only from a page the console served. Everything here runs on
// the console's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "base/HTTP.h"
#include "console/ConsoleRequest.h"
#include "console/RouterControl.h"

namespace i2p {
namespace http {

// Seconds before a command's page sends the browser back.
constexpr int COMMAND_REDIRECT_TIMEOUT = 5;
// The largest transit tunnel limit a command sets; the smallest is 2.
constexpr uint32_t TRANSIT_TUNNELS_LIMIT = 10000000;

// The tokens a server handed out, with when. A token is 31 random bits; it
// stays usable, any number of times, until a later Create finds it more than
// 30 seconds old and drops it.
class TokenTable {
 public:
  // Seconds of the network-adjusted clock, cut to 32 bits.
  using Clock = std::function<uint32_t()>;
  TokenTable();
  explicit TokenTable(Clock clock);

  uint32_t Create();
  bool Contains(uint32_t token) const { return m_Tokens.count(token) > 0; }
  size_t Size() const { return m_Tokens.size(); }

 private:
  Clock m_Clock;
  std::map<uint32_t, uint32_t> m_Tokens;  // token -> time it was made
};

// Runs the command of a request whose target holds "cmd=" (and not
// "page="), after its token: writes the result into s, and sets the reply's
// Refresh header or marks it 400 (an unknown command). A token, streamID or
// limit that is not a decimal number throws BadNumber.
void HandleCommand(const QueryParams& params, HTTPRes& reply, std::ostream& s, RouterControl& control,
                   const TokenTable& tokens);

// The commands page, its links and forms carrying token.
void ShowCommands(std::ostream& s, uint32_t token, const RouterControl& control);

// Sets the logger's level by one of the names "none", "critical", "error",
// "warn", "info" and "debug", then reopens the log file; any other text is
// logged and changes nothing.
void SetLogLevel(const std::string& level, RouterControl& control);
void SetLogLevel(const std::string& level);

}  // namespace http
}  // namespace i2p

#endif
