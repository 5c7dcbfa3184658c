#ifndef CONSOLE_I2P_CONTROL_REQUEST_H
#define CONSOLE_I2P_CONTROL_REQUEST_H

// The control interface's wire format apart from its sockets: how one
// request arrives (a bare JSON text in the first read, or an HTTP POST whose
// head fits that read and whose body follows), how its JSON text is read,
// and the reply texts. Pure functions: the service and its fuzz target feed
// them bytes.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace i2p {
namespace client {
namespace control {

// Each connection's one read buffer; a bare request and an HTTP head must fit.
constexpr size_t REQUEST_BUFFER_SIZE = 1024;
// A larger announced body is refused unread: one client must not make the
// service hold more than this.
constexpr size_t MAX_BODY_LENGTH = 1024 * 1024;

constexpr int ERROR_PARSE = -32700;
constexpr int ERROR_METHOD_NOT_FOUND = -32601;
// The I2PControl API's own codes for a request without a valid token.
constexpr int ERROR_NO_TOKEN = -32002;
constexpr int ERROR_UNKNOWN_TOKEN = -32003;

// True when the first read starts an HTTP request rather than bare JSON.
bool IsHttpRequest(std::string_view firstRead);

struct HttpHead {
  enum Status {
    eComplete,    // bodyOffset and contentLength are set
    eIncomplete,  // the bytes end before the empty line: no reply
    eBadLength    // a Content-Length that is no number or too large: error
  };
  Status status = eIncomplete;
  size_t bodyOffset = 0;     // where the body starts in the bytes given
  size_t contentLength = 0;  // 0 without the header
  std::string error;         // for eBadLength
};

// Reads the head of an HTTP request from the bytes of the first read: lines
// split at line feeds up to one that is a lone CR; the last Content-Length
// header (its name in any case) gives the body length.
HttpHead ParseHttpHead(std::string_view bytes);

// How many more body bytes to read next, given those already received:
// at most one buffer at a time; 0 when the body is whole.
size_t NextBodyRead(const HttpHead& head, size_t bodyReceived);

// A request's JSON text, read. Throws std::exception with a description
// when the text is no JSON object or lacks "id" or "method".
struct Request {
  std::string id;      // the id as JSON text: a number, a quoted string or null
  std::string method;
  boost::property_tree::ptree tree;  // the whole object
};
Request ParseRequest(std::string_view json);

// The raw JSON text of the top-level member name of a valid JSON object, or
// empty when there is none.
std::string FindTopLevelMember(std::string_view json, std::string_view name);

// text as a JSON string: quoted, with quote, backslash and control
// characters escaped.
std::string JsonString(std::string_view text);

std::string SuccessReply(const std::string& id, const std::string& resultMembers);
std::string ErrorReply(int code, std::string_view message);

// The head of an HTTP reply carrying a JSON reply of contentLength bytes;
// now is a UTC time, written with English day and month names.
std::string HttpReplyHead(size_t contentLength, std::time_t now);
std::string HttpDate(std::time_t now);

}  // namespace control
}  // namespace client
}  // namespace i2p

#endif
