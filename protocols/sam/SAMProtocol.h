#ifndef PROTOCOLS_SAM_SAM_PROTOCOL_H
#define PROTOCOLS_SAM_SAM_PROTOCOL_H

// The words of the SAM text protocol and the pure helpers that read and
// write them: versions, parameters, session names, styles, signature-type
// names and reply lines. Nothing here does I/O or logs.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/Mapping.h"

namespace i2p {
namespace client {

// The most a connection holds of unfinished commands.
constexpr size_t SAM_SOCKET_BUFFER_SIZE = 8192;
constexpr int SAM_SESSION_READINESS_CHECK_INTERVAL = 3;  // seconds
constexpr int SAM_SESSION_CLEANUP_INTERVAL = 5;          // seconds
// Versions are ten times the dotted text: 3.0 is 30.
constexpr int SAM_VERSION_DEFAULT = 30;
constexpr int SAM_VERSION_HIGHEST = 33;
// MASTER sessions and SESSION ADD/REMOVE need a version above this.
constexpr int SAM_VERSION_WITHOUT_MASTER = 32;

// Commands
inline constexpr std::string_view SAM_HANDSHAKE = "HELLO VERSION";
inline constexpr std::string_view SAM_SESSION_CREATE = "SESSION CREATE";
inline constexpr std::string_view SAM_SESSION_ADD = "SESSION ADD";
inline constexpr std::string_view SAM_SESSION_REMOVE = "SESSION REMOVE";
inline constexpr std::string_view SAM_DEST_GENERATE = "DEST GENERATE";
inline constexpr std::string_view SAM_NAMING_LOOKUP = "NAMING LOOKUP";
inline constexpr std::string_view SAM_PING = "PING";
inline constexpr std::string_view SAM_STREAM_CONNECT = "STREAM CONNECT";
inline constexpr std::string_view SAM_STREAM_ACCEPT = "STREAM ACCEPT";
inline constexpr std::string_view SAM_STREAM_FORWARD = "STREAM FORWARD";
inline constexpr std::string_view SAM_DATAGRAM_SEND = "DATAGRAM SEND";
inline constexpr std::string_view SAM_RAW_SEND = "RAW SEND";

// Replies: %s stands for a text, %u and %lu for a decimal number.
inline constexpr std::string_view SAM_HANDSHAKE_REPLY = "HELLO REPLY RESULT=OK VERSION=%s\n";
inline constexpr std::string_view SAM_HANDSHAKE_NOVERSION = "HELLO REPLY RESULT=NOVERSION\n";
inline constexpr std::string_view SAM_SESSION_CREATE_REPLY_OK = "SESSION STATUS RESULT=OK DESTINATION=%s\n";
inline constexpr std::string_view SAM_SESSION_CREATE_INVALID_ID = "SESSION STATUS RESULT=INVALID_ID\n";
inline constexpr std::string_view SAM_SESSION_CREATE_DUPLICATED_ID = "SESSION STATUS RESULT=DUPLICATED_ID\n";
inline constexpr std::string_view SAM_SESSION_CREATE_DUPLICATED_DEST = "SESSION STATUS RESULT=DUPLICATED_DEST\n";
inline constexpr std::string_view SAM_SESSION_STATUS_INVALID_KEY = "SESSION STATUS RESULT=INVALID_KEY\n";
inline constexpr std::string_view SAM_SESSION_STATUS_I2P_ERROR = "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"%s\"\n";
inline constexpr std::string_view SAM_STREAM_STATUS_OK = "STREAM STATUS RESULT=OK\n";
inline constexpr std::string_view SAM_STREAM_STATUS_INVALID_ID = "STREAM STATUS RESULT=INVALID_ID\n";
inline constexpr std::string_view SAM_STREAM_STATUS_INVALID_KEY = "STREAM STATUS RESULT=INVALID_KEY\n";
inline constexpr std::string_view SAM_STREAM_STATUS_CANT_REACH_PEER =
    "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"%s\"\n";
inline constexpr std::string_view SAM_STREAM_STATUS_I2P_ERROR = "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"%s\"\n";
inline constexpr std::string_view SAM_DEST_REPLY = "DEST REPLY PUB=%s PRIV=%s\n";
inline constexpr std::string_view SAM_NAMING_REPLY = "NAMING REPLY RESULT=OK NAME=%s VALUE=%s\n";
inline constexpr std::string_view SAM_NAMING_REPLY_INVALID_KEY = "NAMING REPLY RESULT=INVALID_KEY NAME=%s\n";
inline constexpr std::string_view SAM_PONG = "PONG %s\n";

// Parameters
inline constexpr std::string_view SAM_PARAM_MAX = "MAX";
inline constexpr std::string_view SAM_PARAM_MIN = "MIN";
inline constexpr std::string_view SAM_PARAM_STYLE = "STYLE";
inline constexpr std::string_view SAM_PARAM_ID = "ID";
inline constexpr std::string_view SAM_PARAM_DESTINATION = "DESTINATION";
inline constexpr std::string_view SAM_PARAM_HOST = "HOST";
inline constexpr std::string_view SAM_PARAM_PORT = "PORT";
inline constexpr std::string_view SAM_PARAM_SILENT = "SILENT";
inline constexpr std::string_view SAM_PARAM_SIZE = "SIZE";
inline constexpr std::string_view SAM_PARAM_SIGNATURE_TYPE = "SIGNATURE_TYPE";
inline constexpr std::string_view SAM_PARAM_CRYPTO_TYPE = "CRYPTO_TYPE";
inline constexpr std::string_view SAM_PARAM_NAME = "NAME";
inline constexpr std::string_view SAM_PARAM_FROM_PORT = "FROM_PORT";
inline constexpr std::string_view SAM_PARAM_TO_PORT = "TO_PORT";

// Values
inline constexpr std::string_view SAM_VALUE_TRANSIENT = "TRANSIENT";
inline constexpr std::string_view SAM_VALUE_STREAM = "STREAM";
inline constexpr std::string_view SAM_VALUE_DATAGRAM = "DATAGRAM";
inline constexpr std::string_view SAM_VALUE_RAW = "RAW";
inline constexpr std::string_view SAM_VALUE_MASTER = "MASTER";
inline constexpr std::string_view SAM_VALUE_TRUE = "true";

enum SAMSessionType : uint32_t {
  eSAMSessionTypeUnknown = 0,  // never registered: a STYLE that was refused
  eSAMSessionTypeStream = 1,
  eSAMSessionTypeDatagram = 2,
  eSAMSessionTypeRaw = 3,
  eSAMSessionTypeMaster = 4
};

// Every decimal digit of text, in order, as one number ("3.10" is 310); 0
// without digits. Digits beyond what an int holds are ignored.
int ExtractVersion(std::string_view text);
// "3.3" for 33, "0.3" for 3.
std::string CreateVersion(int version);

// The text cut at single spaces; each piece with "=" gives a key and a
// value, the first value of a key staying.
util::Mapping ExtractParams(std::string_view text);
// A 16-bit number at the start of value; characters after it are ignored.
// Nothing when value does not start with a digit or the number is too large.
std::optional<uint16_t> ReadU16(std::string_view value);

// False when name holds any of < > " ' /; the empty name is acceptable.
bool IsAcceptableSessionName(std::string_view name);

// The session type and datagram version a STYLE value asks for.
struct SAMStyle {
  SAMSessionType type = eSAMSessionTypeUnknown;
  int datagramVersion = 1;
};
SAMStyle ParseStyle(std::string_view style);

// A signing-key type by number (a 16-bit number at the start of text) or by
// its name, exactly; false, and type unchanged, for anything else.
bool ResolveSignatureType(std::string_view text, uint16_t& type);

// format with each %s, %u or %lu replaced by the next of args, in order; a
// marker without an argument left is dropped.
std::string FormatReply(std::string_view format, std::initializer_list<std::string_view> args);

// text with the values of DESTINATION= and PRIV= written as "***", for log
// lines: those values are private keys.
std::string HideKeys(std::string_view text);

}  // namespace client
}  // namespace i2p

#endif
