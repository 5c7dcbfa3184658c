/*
 * Reads requests from bytes and builds reply texts, with no state kept between calls. For HTTP,
 * ParseHttpHead finds where the body starts and how long it is, and NextBodyRead sizes the reads
 * that follow. ParseRequest lets Boost read the JSON, then goes over the same text with Scanner to
 * recover how the id was written. Replies are put together as strings, so whatever goes into them
 * must already be JSON or pass through JsonString.
 */
#include "console/I2PControlRequest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

namespace i2p {
namespace client {
namespace control {

// A read shorter than four bytes is compared as it is and gives false. JSON text cannot start with
// a P, so the two forms do not collide.
bool IsHttpRequest(std::string_view firstRead) { return firstRead.substr(0, 4) == "POST"; }

namespace {

// The sizes are compared first because std::equal takes no end for b. The casts keep negative
// chars out of tolower, where they are undefined.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The integer at the start of a header value, white space skipped; false
// when it does not start with one or is out of the accepted range.
bool ReadContentLength(std::string_view value, size_t& length, std::string& error) {
  size_t at = 0;
  while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) at++;
  unsigned long long n = 0;
  // Parsing stops at the first character that is no digit, so " 42\r" gives 42 and the CR left on
  // the line does no harm. A minus sign is not accepted for an unsigned type and counts as not a
  // number.
  auto [end, ec] = std::from_chars(value.data() + at, value.data() + value.size(), n);
  if (ec == std::errc::invalid_argument || end == value.data() + at) {
    error = "Content-Length is not a number";
    return false;
  }
  // On overflow from_chars leaves n at 0, so the error code has to be tested as well as the limit.
  // 1048576 is still accepted, 1048577 is not.
  if (ec == std::errc::result_out_of_range || n > MAX_BODY_LENGTH) {
    error = "Content-Length exceeds " + std::to_string(MAX_BODY_LENGTH) + " bytes";
    return false;
  }
  length = static_cast<size_t>(n);
  return true;
}

}  // namespace

// Lines keep their CR, which is why the empty line reads as "\r". For "POST /
// HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" the lines take 17, 19 and 2 bytes, so bodyOffset is
// 38 and contentLength 5.
HttpHead ParseHttpHead(std::string_view bytes) {
  HttpHead head;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t lf = bytes.find('\n', at);
    size_t next = lf == std::string_view::npos ? bytes.size() : lf + 1;
    std::string_view line = bytes.substr(at, (lf == std::string_view::npos ? bytes.size() : lf) - at);
    at = next;
    if (line == "\r") {
      head.status = HttpHead::eComplete;
      head.bodyOffset = at;
      return head;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoringCase(line.substr(0, colon), "Content-Length") &&
        !ReadContentLength(line.substr(colon + 1), head.contentLength, head.error)) {
      // The first bad length ends the reading, even if a good one would follow.
      head.status = HttpHead::eBadLength;
      return head;
    }
  }
  head.status = HttpHead::eIncomplete;
  return head;
}

size_t NextBodyRead(const HttpHead& head, size_t bodyReceived) {
  // Tested before the subtraction, which would wrap round in size_t. A body of 2500 bytes is read
  // as 1024, 1024 and 452, then 0.
  if (bodyReceived >= head.contentLength) return 0;
  return std::min(head.contentLength - bodyReceived, REQUEST_BUFFER_SIZE);
}

namespace {

// A scanner over JSON text that only finds where values end; the text has
// been read by the JSON reader already, but the scanner checks its bounds
// as if it had not.
class Scanner {
 public:
  // Holds a view and hands out views into it, so the text must outlive the scanner and its
  // results.
  explicit Scanner(std::string_view text) : m_Text(text) {}

  void SkipSpace() {
    while (m_At < m_Text.size() && std::isspace(static_cast<unsigned char>(m_Text[m_At]))) m_At++;
  }
  // A failed Take consumes white space only, so callers can use it to probe for an optional
  // character.
  bool Take(char c) {
    SkipSpace();
    if (m_At < m_Text.size() && m_Text[m_At] == c) {
      m_At++;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return m_At >= m_Text.size(); }
  // A string's raw content (between the quotes), escapes kept.
  bool String(std::string_view& content) {
    SkipSpace();
    if (AtEnd() || m_Text[m_At] != '"') return false;
    // An escape is stepped over as two characters, so that \" does not end the string.
    size_t start = ++m_At;
    while (m_At < m_Text.size() && m_Text[m_At] != '"') m_At += m_Text[m_At] == '\\' ? 2 : 1;
    // A backslash as the last character moves m_At one past the size, hence >= here and in AtEnd.
    if (m_At >= m_Text.size()) return false;
    content = m_Text.substr(start, m_At - start);
    m_At++;
    return true;
  }
  // Any value's raw text.
  bool Value(std::string_view& raw) {
    SkipSpace();
    if (AtEnd()) return false;
    size_t start = m_At;
    std::string_view ignored;
    char c = m_Text[m_At];
    if (c == '"') {
      if (!String(ignored)) return false;
    } else if (c == '{' || c == '[') {
      // Both kinds of bracket share one count, with no check that they match. Strings are skipped
      // whole, so brackets inside them do not count.
      int depth = 0;
      do {
        if (AtEnd()) return false;
        char d = m_Text[m_At];
        if (d == '"') {
          if (!String(ignored)) return false;
          continue;
        }
        if (d == '{' || d == '[') depth++;
        if (d == '}' || d == ']') depth--;
        m_At++;
      } while (depth > 0);
    } else {
      while (m_At < m_Text.size() && m_Text[m_At] != ',' && m_Text[m_At] != '}' && m_Text[m_At] != ']' &&
             !std::isspace(static_cast<unsigned char>(m_Text[m_At])))
        m_At++;
      // Nothing before the delimiter, as in {"a":}, is no value.
      if (m_At == start) return false;
    }
    raw = m_Text.substr(start, m_At - start);
    return true;
  }

 private:
  std::string_view m_Text;
  size_t m_At = 0;
};

}  // namespace

// Nested objects are passed over as values, so {"params":{"id":1},"id":7} gives 7 for "id". Keys
// are compared in raw form, and the first match wins.
std::string FindTopLevelMember(std::string_view json, std::string_view name) {
  Scanner s(json);
  if (!s.Take('{')) return {};
  if (s.Take('}')) return {};
  do {
    std::string_view key, value;
    if (!s.String(key) || !s.Take(':') || !s.Value(value)) return {};
    if (key == name) return std::string(value);
  } while (s.Take(','));
  return {};
}

Request ParseRequest(std::string_view json) {
  Request request;
  std::istringstream in{std::string(json)};
  boost::property_tree::read_json(in, request.tree);
  auto id = request.tree.get<std::string>("id");
  request.method = request.tree.get<std::string>("method");
  // The tree holds every value as text: the id's JSON type comes from the
  // request itself, so that 7 comes back 7 and "7" as "7".
  std::string raw = FindTopLevelMember(json, "id");
  if (raw.empty()) raw = JsonString(id);  // a name written with escapes
  // raw is not empty here, since JsonString gives at least two quotes. An object or array as id
  // gets past the tree, which reads it as empty text, and is refused here.
  if (raw[0] == '{' || raw[0] == '[') throw std::runtime_error("id is not a scalar");
  if (raw[0] == '"') raw = JsonString(id);  // our escaping, whatever the client's was
  request.id = raw;
  return request;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Both arguments go in unescaped: id must be JSON text, and resultMembers a comma-separated member
// list, where empty gives {}.
std::string SuccessReply(const std::string& id, const std::string& resultMembers) {
  return "{\"id\":" + id + ",\"result\":{" + resultMembers + "},\"jsonrpc\":\"2.0\"}\n";
}

// The message is escaped because it may be exception text containing quotes.
std::string ErrorReply(int code, std::string_view message) {
  return "{\"id\":null,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + JsonString(message) +
         "},\"jsonrpc\":\"2.0\"}\n";
}

std::string HttpDate(std::time_t now) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // Fills the zeroed tm in UTC without the shared buffer of gmtime. A time of 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  gmtime_r(&now, &tm);
  // Not strftime: its names follow the process's locale, which the console's
  // language may have changed.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// contentLength must count the whole reply text, including its closing line feed.
std::string HttpReplyHead(size_t contentLength, std::time_t now) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(contentLength) +
         "\r\nContent-Type: application/json\r\nDate: " + HttpDate(now) + "\r\n\r\n";
}

}  // namespace control
}  // namespace client
}  // namespace i2p
