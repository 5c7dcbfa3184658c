/*
 * Supplies the words a client can type and the one-line descriptions that "help" sends back, as
 * compile-time views of string literals. Being inline, they can be included from several source
 * files without clashing, and they need no start-up code, so tables may keep views of them for the
 * life of the program. The session looks a received word up in the channel's tables, not here. A
 * new command therefore needs a word, a help text and a handler, and takes effect once the channel
 * has entered them.
 */
#ifndef PROTOCOLS_BOB_BOB_COMMANDS_H
#define PROTOCOLS_BOB_BOB_COMMANDS_H

// The 24 command words of the BOB command channel and their help texts, in
// the order the channel fills its tables with them.

#include <string_view>

namespace i2p {
namespace client {

// A word must not contain a space, since a received line is split into the command and its operand
// before the lookup.
inline constexpr std::string_view BOB_COMMAND_ZAP = "zap";
inline constexpr std::string_view BOB_COMMAND_QUIT = "quit";
// These two can alternate: "stop" leaves the destination registered, and a later "start" makes new
// tunnels for it.
inline constexpr std::string_view BOB_COMMAND_START = "start";
inline constexpr std::string_view BOB_COMMAND_STOP = "stop";
// "setnick" claims a name that is still free, while "getnick" takes over one that is registered
// with the channel.
inline constexpr std::string_view BOB_COMMAND_SETNICK = "setnick";
inline constexpr std::string_view BOB_COMMAND_GETNICK = "getnick";
inline constexpr std::string_view BOB_COMMAND_NEWKEYS = "newkeys";
inline constexpr std::string_view BOB_COMMAND_GETKEYS = "getkeys";
inline constexpr std::string_view BOB_COMMAND_SETKEYS = "setkeys";
inline constexpr std::string_view BOB_COMMAND_GETDEST = "getdest";
// The host and port words only store values in the session, so their order does not matter as long
// as they come before "start".
inline constexpr std::string_view BOB_COMMAND_OUTHOST = "outhost";
inline constexpr std::string_view BOB_COMMAND_OUTPORT = "outport";
inline constexpr std::string_view BOB_COMMAND_INHOST = "inhost";
inline constexpr std::string_view BOB_COMMAND_INPORT = "inport";
inline constexpr std::string_view BOB_COMMAND_QUIET = "quiet";
inline constexpr std::string_view BOB_COMMAND_LOOKUP = "lookup";
inline constexpr std::string_view BOB_COMMAND_LOOKUPLOCAL = "lookuplocal";
inline constexpr std::string_view BOB_COMMAND_PING = "ping";
inline constexpr std::string_view BOB_COMMAND_CLEAR = "clear";
// The status lines come before the OK line, so a client has to read on until it sees the OK.
inline constexpr std::string_view BOB_COMMAND_LIST = "list";
inline constexpr std::string_view BOB_COMMAND_OPTION = "option";
inline constexpr std::string_view BOB_COMMAND_STATUS = "status";
inline constexpr std::string_view BOB_COMMAND_HELP = "help";
inline constexpr std::string_view BOB_COMMAND_SETTUNNELTYPE = "settunneltype";

// Each text begins with its command word because the reply contains nothing else to name it: "help
// stop" gives "OK stop - Stops the current nicknamed tunnel." A text must stay on one line, as a
// line feed ends the reply.
inline constexpr std::string_view BOB_HELP_ZAP = "zap - Shuts down BOB.";
inline constexpr std::string_view BOB_HELP_QUIT = "quit - Quits this session with BOB.";
inline constexpr std::string_view BOB_HELP_START = "start - Starts the current nicknamed tunnel.";
inline constexpr std::string_view BOB_HELP_STOP = "stop - Stops the current nicknamed tunnel.";
inline constexpr std::string_view BOB_HELP_SETNICK = "setnick <NICKNAME> - Creates a new nickname.";
inline constexpr std::string_view BOB_HELP_GETNICK = "getnick <TUNNELNAME> - Sets the nickname from the database.";
inline constexpr std::string_view BOB_HELP_NEWKEYS = "newkeys - Generate a new keypair for the current nickname.";
inline constexpr std::string_view BOB_HELP_GETKEYS = "getkeys - Return the keypair for the current nickname.";
inline constexpr std::string_view BOB_HELP_SETKEYS =
    "setkeys <BASE64_KEYPAIR> - Sets the keypair for the current nickname.";
inline constexpr std::string_view BOB_HELP_GETDEST = "getdest - Return the destination for the current nickname.";
inline constexpr std::string_view BOB_HELP_OUTHOST = "outhost <HOSTNAME|IP> - Set the outhound hostname or IP.";
inline constexpr std::string_view BOB_HELP_OUTPORT =
    "outport <PORT_NUMBER> - Set the outbound port that nickname contacts.";
inline constexpr std::string_view BOB_HELP_INHOST = "inhost <HOSTNAME|IP> - Set the inbound hostname or IP.";
inline constexpr std::string_view BOB_HELP_INPORT =
    "inport <PORT_NUMBER> - Set the inbound port number nickname listens on.";
inline constexpr std::string_view BOB_HELP_QUIET = "quiet <True|False> - Whether to send the incoming destination.";
inline constexpr std::string_view BOB_HELP_LOOKUP = "lookup <I2P_HOSTNAME> - Look up an I2P hostname in the network.";
inline constexpr std::string_view BOB_HELP_LOOKUPLOCAL =
    "lookuplocal <I2P_HOSTNAME> - Look up an I2P hostname in local netDb only.";
inline constexpr std::string_view BOB_HELP_PING =
    "ping <I2P_HOSTNAME> - Send ping to I2P Hostname. Responds with pong or timeout.";
inline constexpr std::string_view BOB_HELP_CLEAR = "clear - Clear the current nickname out of the list.";
inline constexpr std::string_view BOB_HELP_LIST = "list - List all tunnels.";
inline constexpr std::string_view BOB_HELP_OPTION = "option <KEY>=<VALUE> - Set an option. NOTE: Don't use any spaces.";
inline constexpr std::string_view BOB_HELP_STATUS = "status <NICKNAME> - Display status of a nicknamed tunnel.";
inline constexpr std::string_view BOB_HELP_HELP = "help <COMMAND> - Get help on a command.";
inline constexpr std::string_view BOB_HELP_SETTUNNELTYPE =
    "settunneltype <socks|httpproxy> - Sets socks or http proxy tunnel type.";

}  // namespace client
}  // namespace i2p

#endif
