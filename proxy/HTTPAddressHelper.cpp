/*
 * Finds the query parameter that introduces a destination, checks its value and cuts it out of the
 * URL. The query is split at each "&" into views, the first helper and the first update key are
 * noted by index, and the value is percent-decoded before its form is tested. Only once that test
 * passes are the jump and the URL changed.
 */
#include "proxy/HTTPAddressHelper.h"

#include <vector>

#include "base/Base.h"
#include "base/Log.h"

namespace i2p {
namespace proxy {

namespace {

constexpr std::string_view B32_SUFFIX = ".b32.i2p";

// The views point into the caller's string, which must stay unchanged while they are used. "a&&b"
// gives "a", "" and "b"; an empty query gives one empty part.
std::vector<std::string_view> SplitParameters(std::string_view query) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t amp = query.find('&');
    parts.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return parts;
    query.remove_prefix(amp + 1);
  }
}

std::string_view KeyOf(std::string_view parameter) { return parameter.substr(0, parameter.find('=')); }

}  // namespace

bool VerifyAddressHelper(std::string_view jump) {
  const size_t b32 = jump.find(B32_SUFFIX);
  if (b32 != std::string_view::npos) {
    for (size_t i = 0; i < b32; i++)
      if (!i2p::data::IsBase32(jump[i])) return false;
    return true;
  }
  bool padding = false;
  for (char c : jump) {
    if (c == '=')
      padding = true;
    else if (padding || !i2p::data::IsBase64(c))
      return false;
  }
  return true;
}

// Each parameter is taken out where it stands, so that the others keep
// their order and nothing of them is cut.
bool ExtractAddressHelper(i2p::http::URL& url, std::string& jump, bool& confirm) {
  confirm = false;
  if (!url.hasquery) return false;
  auto parts = SplitParameters(url.query);
  size_t helper = parts.size(), update = parts.size();
  for (size_t i = 0; i < parts.size(); i++) {
    const auto key = KeyOf(parts[i]);
    if (key == ADDRESS_HELPER_KEY && key.size() < parts[i].size() && helper == parts.size()) helper = i;
    // the first of repeated names counts
    if (key == "update" && update == parts.size()) update = i;
  }
  if (helper == parts.size()) return false;
  // The search accepted this part only if something follows the key, so the offset past "=" stays
  // within it; "i2paddresshelper=" gives an empty value.
  const std::string value = i2p::http::UrlDecode(parts[helper].substr(ADDRESS_HELPER_KEY.size() + 1));
  if (!VerifyAddressHelper(value)) {
    LogPrint(eLogError, "HTTPProxy: Malformed jump link ", value);
    return false;
  }
  jump = value;
  confirm = update != parts.size() && parts[update] == ADDRESS_HELPER_UPDATE;
  // Built apart from url.query, because the parts are views into that string.
  std::string rest;
  size_t kept = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i == helper || (confirm && i == update)) continue;
    // Counting parts, not testing rest for emptiness, keeps the "&" after an empty first part:
    // "&a=1" stays "&a=1".
    if (kept++) rest += '&';
    rest.append(parts[i]);
  }
  url.query = rest;
  url.hasquery = kept > 0;
  return true;
}

}  // namespace proxy
}  // namespace i2p
