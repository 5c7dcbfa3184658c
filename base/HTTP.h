#ifndef BASE_HTTP_H
#define BASE_HTTP_H

// A small HTTP/1.x message library: URLs, request and response heads, and the
// helpers the console, the proxies, reseeding and the address book share. It
// does no I/O and never logs; callers bound what they buffer before parsing.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i2p {
namespace http {

constexpr std::string_view HTTP_EOH = "\r\n\r\n";
constexpr std::string_view CRLF = "\r\n";

extern const std::vector<std::string_view> HTTP_METHODS;
extern const std::vector<std::string_view> HTTP_VERSIONS;

// Orders header names without regard to case; a shorter prefix sorts first.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct URL {
  std::string scheme;
  std::string user;
  std::string pass;
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 0;
  std::string path;
  bool hasquery = false;  // a "?" was present, even with an empty query
  std::string query;
  std::string frag;
  bool ipv6 = false;  // the host was written in square brackets

  // Absolute or relative URL; false when malformed. A port above 65535 is malformed.
  bool parse(std::string_view url);
  // len 0: up to the terminating zero byte.
  bool parse(const char* str, size_t len = 0);
  // Clears params and fills it from the query; the first value of a name wins.
  bool parse_query(std::map<std::string, std::string>& params);
  void create_query(const std::map<std::string, std::string>& params);
  // withoutAuthority: leave out scheme, user and host.
  std::string to_string(bool withoutAuthority = false) const;
  bool is_i2p() const;
};

struct HTTPMsg {
  std::map<std::string, std::string, CaseInsensitiveLess> headers;

  void add_header(const std::string& name, const std::string& value, bool replace = false);
  void del_header(const std::string& name);
  std::string get_header(std::string_view name) const;
  // -1 when absent or out of range.
  int64_t content_length() const;
};

struct HTTPReq {
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names may repeat
  std::string version = "HTTP/1.0";
  std::string method = "GET";
  std::string uri = "/";

  // Length of the head through the blank line; 0 when incomplete, -1 when malformed.
  int parse(const char* buf, size_t len);
  int parse(std::string_view buf);
  void write(std::ostream& o) const;
  std::string to_string() const;

  void AddHeader(const std::string& name, const std::string& value);
  void UpdateHeader(std::string_view name, const std::string& value);
  // Removes every header whose name starts with prefix (any case), except one
  // named exactly exempt (any case).
  void RemoveHeader(std::string_view prefix, std::string_view exempt);
  void RemoveHeader(std::string_view prefix) { RemoveHeader(prefix, {}); }
  std::string GetHeader(std::string_view name) const;
  size_t GetNumHeaders(std::string_view name) const;
};

struct HTTPRes : HTTPMsg {
  std::string version = "HTTP/1.1";
  std::string status = "OK";
  uint16_t code = 200;
  std::string body;

  int parse(const char* buf, size_t len);
  int parse(std::string_view buf);
  // Adds Date, Content-Length and the status text where they are missing.
  std::string to_string();
  bool is_chunked() const;
  bool is_gzipped(bool includingI2PGzip = true) const;
};

std::string HTTPCodeToStatus(int code);
// allowNull: let "%00" decode to a zero byte.
std::string UrlDecode(std::string_view data, bool allowNull = false);
// Copies the data of a chunked body; true once the closing chunk is read.
bool MergeChunkedResponse(std::istream& in, std::ostream& out);
std::string CreateBasicAuthorizationString(const std::string& user, const std::string& pass);
// A proxy URL for log lines: whatever stands before its host's "@" (user
// name and password, also percent-encoded) replaced by "***"; works on text
// that does not parse as a URL as well.
std::string MaskProxyURL(std::string_view url);
// The RFC 7231 form of the current time, or of when.
void gen_rfc7231_date(std::string& out);
void gen_rfc7231_date(std::string& out, std::time_t when);

}  // namespace http
}  // namespace i2p

#endif
