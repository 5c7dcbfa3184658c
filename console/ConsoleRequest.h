#ifndef CONSOLE_CONSOLE_REQUEST_H
#define CONSOLE_CONSOLE_REQUEST_H

// What the web console reads of a request, apart from any socket or page:
// the request head gathered over reads, the Basic credentials, the Host
// check, the kind of target, the query parameters and their numbers, and the
// HTML form of a request value written back into a page. Pure functions and
// one small buffer; the fuzz target drives them (fuzz/fuzz_console_request.cpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/HTTP.h"

namespace i2p {
namespace http {

// The most a request head may take: it must arrive whole within this many
// bytes, over one read or several.
constexpr size_t CONSOLE_MAX_HEAD = 8192;

// Gathers the reads of one connection until they hold a whole request head.
class HeadReader {
 public:
  enum class State {
    eIncomplete,  // no empty line yet: read on
    eMalformed,   // a whole head that does not parse: dropped, read on
    eComplete,    // Request() holds it
    eOverflow     // CONSOLE_MAX_HEAD bytes without a whole head: give up
  };

  // Room left for the next read.
  size_t Room() const { return CONSOLE_MAX_HEAD - m_Buffer.size(); }
  // Takes the bytes of one read (at most Room()). A malformed head empties
  // the buffer, so that the next read is parsed by itself; bytes behind a
  // complete head are ignored, and so is everything behind a zero byte.
  State Add(const char* data, size_t length);
  const HTTPReq& Request() const { return m_Request; }

 private:
  std::string m_Buffer;
  HTTPReq m_Request;
};

// Whether the request carries the user and password: in a target of the
// form scheme://user:password@host..., or as "Basic " and the standard
// Base64 of "user:password" in the Authorization header (that word in that
// case exactly). The comparisons take the same time wherever the texts part.
bool CheckAuth(const HTTPReq& request, const std::string& user, const std::string& password);

// The Host check: the header's value before its first colon (a colon in
// the first place cuts nothing) equals the listen address or the host name
// exactly.
bool HostMatches(const std::string& host, const std::string& listenAddress, const std::string& hostname);

enum class TargetKind { ePage, eCommand, eMainPage };
// By the raw target, path ignored: "page=" anywhere wins over "cmd=".
TargetKind ClassifyTarget(const std::string& target);

using QueryParams = std::map<std::string, std::string>;
// The target's query split at "&", names and values at the first "=",
// values not decoded, the first of a repeated name kept. Empty for a target
// that does not parse.
QueryParams ParseQuery(const std::string& target);
// A parameter's value; empty when missing.
std::string Param(const QueryParams& params, const std::string& name);

// A number in a request that is not one: the request is abandoned, with no
// reply, and the server logs the error.
class BadNumber : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A signed 32-bit decimal number at the start of text (leading blanks and a
// sign allowed, what follows the digits ignored). Throws BadNumber when text
// does not start so or the value does not fit.
int32_t ParseInt32(std::string_view text);
// An unsigned decimal number at the start of text, read as the C library's
// strtoull reads it (so "-1" is the largest value). Throws BadNumber when
// text does not start with a number or the value does not fit in 64 bits.
uint64_t ParseUnsigned(std::string_view text);

// text with "&", "<", ">", '"' and "'" written as character references.
std::string EscapeHTML(std::string_view text);

}  // namespace http
}  // namespace i2p

#endif
