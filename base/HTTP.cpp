/*
 * Parses and writes HTTP/1.x heads, splits and rebuilds URLs, and supplies helpers for chunked
 * bodies, percent-decoding, proxy credentials and dates. Both message parsers take the same path:
 * SplitHead finds the blank line and cuts the head into views, strsplit breaks up the first line,
 * and parse_header_line turns each remaining line into a name and a value. The views point into
 * the caller's buffer, and the parsers copy what they keep into strings before returning. Requests
 * hold headers as an ordered list with repeats, while responses use a map that ignores case and
 * holds one value per name.
 */
#include "base/HTTP.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>

#include "base/Base.h"

namespace i2p {
namespace http {

// HTTPReq::parse matches these through IsOneOf, which compares exactly, so "get" is refused.
const std::vector<std::string_view> HTTP_METHODS = {
    "GET",  "HEAD",  "POST",  "PUT",  "PATCH",    "DELETE",    "OPTIONS", "CONNECT",
    "COPY", "LOCK",  "MKCOL", "MOVE", "PROPFIND", "PROPPATCH", "UNLOCK",  "SEARCH"};
const std::vector<std::string_view> HTTP_VERSIONS = {"HTTP/1.0", "HTTP/1.1"};

namespace {

// Indexed by tm_wday, which counts from Sunday as 0. Fixed English names are needed because
// strftime's own names follow the locale.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Largest chunk MergeChunkedResponse accepts.
constexpr uint64_t HTTP_MAX_CHUNK_SIZE = 10 * 1024 * 1024;
constexpr size_t HTTP_COPY_BUFFER_SIZE = 16384;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The cast to unsigned char is required: std::tolower is undefined for the negative values a plain
// char can hold.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Where what (in any case) occurs first, or with last where it occurs last;
// npos when nowhere.
size_t IFind(std::string_view s, std::string_view what, bool last = false) {
  if (s.size() < what.size()) return std::string_view::npos;
  size_t found = std::string_view::npos;
  for (size_t i = 0; i + what.size() <= s.size(); i++) {
    if (!IEquals(s.substr(i, what.size()), what)) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool IsOneOf(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Empty tokens between adjacent delimiters count; an empty remainder does not.
// With a limit, the last token takes the rest of the line: from then on only a
// line feed splits, which a single head line never holds.
void strsplit(std::string_view line, std::vector<std::string_view>& tokens, std::string_view delim,
              size_t limit = 0) {
  size_t pos = 0;
  while (true) {
    auto next = line.find(delim, pos);
    if (next == std::string_view::npos) break;
    tokens.push_back(line.substr(pos, next - pos));
    pos = next + delim.size();
    // With limit 3, "HTTP/1.1 404 Not Found" yields "HTTP/1.1" and "404"; the delimiter then
    // becomes a line feed, so "Not Found" stays whole as the third token.
    if (limit && tokens.size() + 1 >= limit) delim = "\n";
  }
  auto rest = line.substr(pos);
  if (!rest.empty()) tokens.push_back(rest);
}

// An empty name marks a malformed line. White space after the colon is required
// unless the colon ends the line.
std::pair<std::string, std::string> parse_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  size_t pos = colon + 1;
  // "Host:" passes with an empty value, "Host: a" gives "a", and "Host:a" is malformed. White
  // space at the end of the value is kept.
  if (pos < line.size()) {
    if (!IsSpace(line[pos])) return {};
    while (pos < line.size() && IsSpace(line[pos])) pos++;
  }
  return {std::string(line.substr(0, colon)), std::string(line.substr(pos))};
}

// Splits a head into its first line and the header lines up to the blank line.
// Returns the head length, 0 when incomplete, -1 when too long to report.
int SplitHead(std::string_view str, std::string_view& first, std::vector<std::string_view>& lines) {
  auto eoh = str.find(HTTP_EOH);
  if (eoh == std::string_view::npos) return 0;
  // The head length is returned as an int, so a larger one must be refused before the cast below.
  if (eoh > static_cast<size_t>(std::numeric_limits<int>::max()) - HTTP_EOH.size()) return -1;
  // The search cannot fail, since the blank line itself begins with a CRLF. For "GET / HTTP/1.0"
  // and a blank line, eol and eoh are both 14, pos becomes 16, the loop is skipped and 18 is
  // returned.
  auto eol = str.find(CRLF);
  first = str.substr(0, eol);
  size_t pos = eol + CRLF.size();
  while (pos < eoh) {
    // The last header line ends at eoh, where the blank-line marker starts, so a line end is found
    // on each pass.
    eol = str.find(CRLF, pos);
    lines.push_back(str.substr(pos, eol - pos));
    pos = eol + CRLF.size();
  }
  return static_cast<int>(eoh + HTTP_EOH.size());
}

}  // namespace

// Compares as unsigned bytes so that the order does not depend on whether char is signed. The
// transparent comparator lets the header map be searched with a string_view without building a
// string.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(Lower(x)) < static_cast<unsigned char>(Lower(y));
  });
}

// URL

bool URL::parse(const char* str, size_t len) {
  if (!str) return false;
  return parse(std::string_view(str, len ? len : std::strlen(str)));
}

// Assigns parts as it finds them and clears nothing first, so a failed parse can leave some fields
// set. Parse into a fresh URL.
bool URL::parse(std::string_view url) {
  if (url.empty()) return false;
  size_t pos = 0;
  // A leading slash means a relative reference: scheme, user, host and port are skipped and
  // parsing goes straight to the path.
  if (url[0] != '/') {
    auto sep = url.find("://");
    if (sep != std::string_view::npos) {
      scheme = url.substr(0, sep);
      pos = sep + 3;
    }
    auto at = url.find('@', pos);
    auto slash = url.find('/', pos);
    if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
      auto auth = url.substr(pos, at - pos);
      auto colon = auth.find(':');
      if (colon != std::string_view::npos) {
        user = auth.substr(0, colon);
        pass = auth.substr(colon + 1);
      } else {
        user = auth;
      }
      pos = at + 1;
    }
    if (pos >= url.size()) return false;  // nothing after "://" or "@"
    // For a bracketed host the search for ":" or "/" starts at the closing bracket, because the
    // address itself contains colons. In "[::1]:80" the bracket is at 4 and the delimiter at 5,
    // leaving "::1" as the host.
    size_t searchFrom = pos;
    if (url[pos] == '[') {
      auto close = url.find(']', pos);
      if (close == std::string_view::npos) return false;
      ipv6 = true;
      searchFrom = close;
    }
    auto delim = url.find_first_of(":/", searchFrom);
    size_t hostEnd = delim == std::string_view::npos ? url.size() : delim;
    if (ipv6) {
      // Only ":" or "/" may follow the closing bracket.
      if (hostEnd != searchFrom + 1) return false;
      host = url.substr(pos + 1, searchFrom - pos - 1);
    } else {
      host = url.substr(pos, hostEnd - pos);
    }
    if (delim == std::string_view::npos) return true;
    if (url[delim] == ':') {
      auto portEnd = url.find('/', delim + 1);
      auto digits = url.substr(delim + 1, portEnd == std::string_view::npos ? std::string_view::npos
                                                                            : portEnd - delim - 1);
      uint32_t p = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit also keeps p far below the uint32_t limit, however many digits
        // follow. For 65536, p goes from 6553 to 65536 and is refused.
        if (p > 0xFFFF) return false;  // refused, not wrapped
      }
      // A colon with no digits after it gives port 0, which to_string leaves out.
      port = static_cast<uint16_t>(p);
      if (portEnd == std::string_view::npos) return true;
      pos = portEnd;
    } else {
      pos = delim;
    }
  }
  // Whichever mark comes first decides. In "/a#b?c" the "#" does, so the fragment is "b?c" and
  // there is no query.
  auto qf = url.find_first_of("?#", pos);
  if (qf == std::string_view::npos) {
    path = url.substr(pos);
    return true;
  }
  path = url.substr(pos, qf - pos);
  if (url[qf] == '?') {
    hasquery = true;
    auto hash = url.find('#', qf + 1);
    if (hash == std::string_view::npos) {
      query = url.substr(qf + 1);
      return true;
    }
    query = url.substr(qf + 1, hash - qf - 1);
    frag = url.substr(hash + 1);
  } else {
    frag = url.substr(qf + 1);
  }
  return true;
}

// Names and values are stored as written, without percent-decoding. For "a=1&b&a=2" the result is
// a with "1" and b with an empty value, since emplace does not overwrite. An item is split at its
// first "=", so a value may contain more of them.
bool URL::parse_query(std::map<std::string, std::string>& params) {
  params.clear();
  std::vector<std::string_view> tokens;
  strsplit(query, tokens, "&");
  for (auto item : tokens) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      params.emplace(std::string(item), std::string());
    else
      params.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return true;
}

// An empty map leaves the present query as it is. Otherwise the pairs are joined in the map's name
// order without escaping, so callers must encode "&" or "=" themselves.
void URL::create_query(const std::map<std::string, std::string>& params) {
  if (params.empty()) return;
  hasquery = true;
  query.clear();
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += value;
  }
}

std::string URL::to_string(bool withoutAuthority) const {
  std::string out;
  // Host and port are written only along with a scheme, so a URL parsed from "example.com/x"
  // prints as "/x".
  if (!withoutAuthority && !scheme.empty()) {
    out = scheme + "://";
    if (!user.empty() && !pass.empty())
      out += user + ":" + pass + "@";
    else if (!user.empty())
      out += user + "@";
    if (ipv6)
      out += "[" + host + "]";
    else
      out += host;
    if (port) out += ":" + std::to_string(port);
  }
  out += path;
  // Reached when there is neither an authority nor a path, so that a request line still gets a
  // valid target.
  if (out.empty()) out = "/";
  // A query set without the flag still needs its "?" to stay a query.
  if (hasquery || !query.empty()) out += "?";
  out += query;
  if (!frag.empty()) out += "#" + frag;
  return out;
}

bool URL::is_i2p() const { return host.size() >= 4 && host.compare(host.size() - 4, 4, ".i2p") == 0; }

// HTTPMsg

void HTTPMsg::add_header(const std::string& name, const std::string& value, bool replace) {
  // An existing value stays unless replace is set. HTTPRes::parse relies on the default, so the
  // first of several equal names wins.
  auto it = headers.find(name);
  if (it == headers.end())
    headers.emplace(name, value);
  else if (replace)
    it->second = value;
}

void HTTPMsg::del_header(const std::string& name) { headers.erase(name); }

std::string HTTPMsg::get_header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

int64_t HTTPMsg::content_length() const {
  auto it = headers.find(std::string_view("Content-Length"));
  if (it == headers.end()) return -1;
  std::string_view s = it->second;
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) i++;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Tests before multiplying, so v cannot pass the int64_t maximum. 9223372036854775807 is
    // accepted: its last digit 7 gives the limit 922337203685477580, which v equals. With a last
    // digit of 8 the limit drops by one and the result is -1.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10) return -1;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

// HTTPReq

int HTTPReq::parse(const char* buf, size_t len) {
  if (!buf) return 0;
  return parse(std::string_view(buf, len));
}

int HTTPReq::parse(std::string_view str) {
  std::string_view first;
  std::vector<std::string_view> lines;
  int headLen = SplitHead(str, first, lines);
  if (headLen <= 0) return headLen;
  std::vector<std::string_view> tokens;
  strsplit(first, tokens, " ");
  // Exactly three tokens are needed; two adjacent spaces produce an empty token and make the line
  // malformed.
  if (tokens.size() != 3) return -1;
  if (!IsOneOf(HTTP_METHODS, tokens[0]) || !IsOneOf(HTTP_VERSIONS, tokens[2])) return -1;
  // Used only to check the target; the text itself is kept in uri.
  URL url;
  if (!url.parse(tokens[1])) return -1;
  method = tokens[0];
  uri = tokens[1];
  version = tokens[2];
  // Headers are appended to those already present, and the ones before a malformed line remain
  // when -1 is returned, so parse into a fresh object.
  for (auto line : lines) {
    auto header = parse_header_line(line);
    if (header.first.empty()) return -1;
    headers.push_back(std::move(header));
  }
  return headLen;
}

void HTTPReq::write(std::ostream& o) const {
  o << method << " " << uri << " " << version << CRLF;
  for (const auto& [name, value] : headers) o << name << ": " << value << CRLF;
  o << CRLF;
}

std::string HTTPReq::to_string() const {
  std::stringstream ss;
  write(ss);
  return ss.str();
}

void HTTPReq::AddHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

// Changes the first match only and adds nothing when the name is absent.
void HTTPReq::UpdateHeader(std::string_view name, const std::string& value) {
  for (auto& header : headers) {
    if (IEquals(header.first, name)) {
      header.second = value;
      return;
    }
  }
}

void HTTPReq::RemoveHeader(std::string_view prefix, std::string_view exempt) {
  std::erase_if(headers, [&](const auto& header) {
    // The one-argument overload passes an empty exempt name, which equals no header with a
    // non-empty name, so nothing is spared.
    return IStartsWith(header.first, prefix) && !IEquals(header.first, exempt);
  });
}

std::string HTTPReq::GetHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (IEquals(header.first, name)) return header.second;
  return {};
}

// Lets a caller notice repeated names, which GetHeader hides by returning the first match.
size_t HTTPReq::GetNumHeaders(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& header) { return IEquals(header.first, name); }));
}

// HTTPRes

int HTTPRes::parse(const char* buf, size_t len) {
  if (!buf) return 0;
  return parse(std::string_view(buf, len));
}

int HTTPRes::parse(std::string_view str) {
  std::string_view first;
  std::vector<std::string_view> lines;
  int headLen = SplitHead(str, first, lines);
  if (headLen <= 0) return headLen;
  std::vector<std::string_view> tokens;
  strsplit(first, tokens, " ", 3);
  if (tokens.size() != 3) return -1;
  if (!IsOneOf(HTTP_VERSIONS, tokens[0])) return -1;
  uint16_t c = 0;
  auto res = std::from_chars(tokens[1].data(), tokens[1].data() + tokens[1].size(), c);
  // The second test refuses trailing characters, so "20x" fails although its digits convert. A
  // number too large for uint16_t is caught by ec.
  if (res.ec != std::errc() || res.ptr != tokens[1].data() + tokens[1].size()) return -1;
  if (c < 100 || c > 599) return -1;
  version = tokens[0];
  code = c;
  status = tokens[2];
  for (auto line : lines) {
    auto header = parse_header_line(line);
    if (header.first.empty()) return -1;
    add_header(header.first, header.second);
  }
  return headLen;
}

// Fills in defaults on the object itself, so a second call sees the headers and status added by
// the first.
std::string HTTPRes::to_string() {
  if (version == "HTTP/1.1" && headers.find(std::string_view("Date")) == headers.end()) {
    std::string date;
    gen_rfc7231_date(date);
    add_header("Date", date);
  }
  // "OK" is the default status, so next to another code it means that no text was chosen. Any
  // other text is left alone.
  if (status == "OK" && code != 200) status = HTTPCodeToStatus(code);
  // An empty body gets no length header here; callers who need "Content-Length: 0" must add it.
  if (!body.empty() && headers.find(std::string_view("Content-Length")) == headers.end())
    add_header("Content-Length", std::to_string(body.length()));
  std::string out = version + " " + std::to_string(code) + " " + status;
  out += CRLF;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += CRLF;
  }
  out += CRLF;
  out += body;
  return out;
}

bool HTTPRes::is_chunked() const {
  auto it = headers.find(std::string_view("Transfer-Encoding"));
  return it != headers.end() && it->second.find("chunked") != std::string::npos;
}

bool HTTPRes::is_gzipped(bool includingI2PGzip) const {
  auto it = headers.find(std::string_view("Content-Encoding"));
  if (it == headers.end()) return false;
  if (includingI2PGzip && it->second.find("x-i2p-gzip") != std::string::npos) return true;
  return it->second.find("gzip") != std::string::npos;
}

// Free functions

std::string HTTPCodeToStatus(int code) {
  switch (code) {
    case 105: return "Name Not Resolved";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Not Implemented";
    case 504: return "Gateway Timeout";
    default: return "Unknown Status";
  }
}

// Decodes in one pass and never looks at its own output again, so "%2541" becomes "%41" and not
// "A". A plus sign is left as it is.
std::string UrlDecode(std::string_view data, bool allowNull) {
  std::string out;
  out.reserve(data.size());
  size_t pos = 0;
  while (true) {
    auto pct = data.find('%', pos);
    if (pct == std::string_view::npos) {
      out += data.substr(pos);
      break;
    }
    out += data.substr(pos, pct - pos);
    // Fewer than two characters follow the percent sign, so the tail is copied unchanged.
    if (data.size() - pct < 3) {
      out += data.substr(pct);
      break;
    }
    unsigned v = 0;
    auto res = std::from_chars(data.data() + pct + 1, data.data() + pct + 3, v, 16);
    // A sequence such as "%zz" is kept as text, and so is "%00" unless allowNull is set, which
    // keeps zero bytes out of the result by default.
    if (res.ec != std::errc() || (!v && !allowNull))
      out += data.substr(pct, 3);
    else
      out += static_cast<char>(v);
    pos = pct + 3;
  }
  return out;
}

bool MergeChunkedResponse(std::istream& in, std::ostream& out) {
  std::string line;
  char buf[HTTP_COPY_BUFFER_SIZE];
  while (!in.eof()) {
    std::getline(in, line);
    size_t i = 0;
    while (i < line.size() && IsSpace(line[i])) i++;
    uint64_t size = 0;
    // Counts digits so that a line without a size, which fails, can be told from the closing chunk
    // "0".
    size_t digits = 0;
    // Stops at the first character that is not a hex digit, so a chunk extension is ignored:
    // "1a;x=y" gives 26.
    for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); i++, digits++) {
      char c = Lower(line[i]);
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      // Checked per digit, so size is at most 10485760 before each multiplication and cannot
      // overflow.
      if (size > HTTP_MAX_CHUNK_SIZE) return false;
    }
    if (!digits) return false;
    if (!size) return true;  // trailers are not read
    // Copies through the fixed buffer, so memory use does not grow with the chunk size.
    while (size) {
      auto want = static_cast<std::streamsize>(std::min<uint64_t>(size, sizeof buf));
      in.read(buf, want);
      auto got = in.gcount();
      out.write(buf, got);
      // A body cut short inside a chunk is not complete.
      if (got < want) return false;
      size -= static_cast<uint64_t>(got);
    }
    std::getline(in, line);  // the chunk's line end
  }
  return true;
}

std::string CreateBasicAuthorizationString(const std::string& user, const std::string& pass) {
  // With one of the two set, the colon is still encoded, as in "user:" for an empty password.
  if (user.empty() && pass.empty()) return {};
  return "Basic " + i2p::data::ToBase64Standard(user + ":" + pass);
}

std::string MaskProxyURL(std::string_view url) {
  constexpr std::string_view separator = "://", encodedSeparator = "%3A%2F%2F";
  // Finds where the credentials may begin: after "://", after its percent-encoded form, or at the
  // start of the text when neither occurs.
  size_t start = url.find(separator);
  if (start != std::string_view::npos)
    start += separator.size();
  else if ((start = IFind(url, encodedSeparator)) != std::string_view::npos)
    start += encodedSeparator.size();
  else
    start = 0;
  // The last "@" ends the credentials even when a password holds another
  // one; a URL written percent-encoded as a whole has "%40" there instead.
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) at = IFind(url, "%40", true);
  if (at == std::string_view::npos || at <= start) return std::string(url);
  std::string_view userinfo = url.substr(start, at - start);
  bool password = userinfo.find(':') != std::string_view::npos ||
                  IFind(userinfo, "%3A") != std::string_view::npos;
  std::string masked(url.substr(0, start));
  masked += password ? "***:***" : "***";
  masked += url.substr(at);
  return masked;
}

void gen_rfc7231_date(std::string& out) { gen_rfc7231_date(out, std::time(nullptr)); }

void gen_rfc7231_date(std::string& out, std::time_t when) {
  std::tm tm{};
  // gmtime_r fills the local tm, unlike gmtime, whose shared buffer another thread could
  // overwrite. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&when, &tm);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out = buf;
}

}  // namespace http
}  // namespace i2p
