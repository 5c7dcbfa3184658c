#include "console/ConsoleRequest.h"

#include <cstring>
#include <limits>

namespace i2p {
namespace http {

HeadReader::State HeadReader::Add(const char* data, size_t length) {
  if (length > Room()) length = Room();
  m_Buffer.append(data, length);
  // the head ends at the first zero byte, whatever follows it
  std::string_view text(m_Buffer.data(), strnlen(m_Buffer.data(), m_Buffer.size()));
  HTTPReq request;
  int parsed = request.parse(text);
  if (parsed > 0) {
    m_Request = std::move(request);
    return State::eComplete;
  }
  if (parsed < 0) {
    m_Buffer.clear();
    return State::eMalformed;
  }
  return Room() == 0 ? State::eOverflow : State::eIncomplete;
}

namespace {

// Compares without stopping at the first difference, so that the time taken
// tells nothing of how much of a secret a guess got right.
bool SameText(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks and a sign; true when a minus was read.
size_t SkipBlanksAndSign(std::string_view text, bool& negative) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) i++;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  return i;
}

// The digits from i on, or BadNumber when there are none or they pass limit.
uint64_t ReadDigits(std::string_view text, size_t i, uint64_t limit) {
  if (i >= text.size() || !IsDigit(text[i])) throw BadNumber("not a decimal number");
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); i++) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (limit - digit) / 10) throw BadNumber("number out of range");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool CheckAuth(const HTTPReq& request, const std::string& user, const std::string& password) {
  if (request.uri.find('@') != std::string::npos) {
    URL url;
    if (url.parse(request.uri)) {
      // both compared, whichever differs
      const bool sameUser = SameText(url.user, user), samePassword = SameText(url.pass, password);
      if (sameUser && samePassword) return true;
    }
  }
  const std::string given = request.GetHeader("Authorization");
  return !given.empty() && SameText(given, CreateBasicAuthorizationString(user, password));
}

bool HostMatches(const std::string& host, const std::string& listenAddress, const std::string& hostname) {
  std::string name = host;
  const size_t colon = name.find(':');
  if (colon != std::string::npos && colon != 0) name.resize(colon);
  return name == listenAddress || name == hostname;
}

TargetKind ClassifyTarget(const std::string& target) {
  if (target.find("page=") != std::string::npos) return TargetKind::ePage;
  if (target.find("cmd=") != std::string::npos) return TargetKind::eCommand;
  return TargetKind::eMainPage;
}

QueryParams ParseQuery(const std::string& target) {
  QueryParams params;
  URL url;
  if (url.parse(target)) url.parse_query(params);
  return params;
}

std::string Param(const QueryParams& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

int32_t ParseInt32(std::string_view text) {
  bool negative;
  const size_t start = SkipBlanksAndSign(text, negative);
  const uint64_t limit = negative ? uint64_t{1} << 31 : std::numeric_limits<int32_t>::max();
  const uint64_t value = ReadDigits(text, start, limit);
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
}

uint64_t ParseUnsigned(std::string_view text) {
  bool negative;
  const size_t start = SkipBlanksAndSign(text, negative);
  const uint64_t value = ReadDigits(text, start, std::numeric_limits<uint64_t>::max());
  return negative ? 0 - value : value;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#039;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace http
}  // namespace i2p
