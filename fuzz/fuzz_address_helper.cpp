// Address-helper links as pages in the overlay may write them: arbitrary
// bytes as the query of a URL through the helper's extraction. A helper that
// is found must pass the destination check, its parameter and a confirming
// "update=true" must be gone from the query while every other parameter
// stays in order, and a query without a helper is left as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCommon.h"
#include "base/HTTP.h"
#include "proxy/HTTPAddressHelper.h"

namespace {

std::vector<std::string> Parameters(std::string_view query) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t amp = query.find('&');
    parts.emplace_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return parts;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::http::URL url;
  url.scheme = "http";
  url.host = "new.i2p";
  url.path = "/";
  url.hasquery = true;
  url.query.assign(reinterpret_cast<const char*>(data), size);
  const auto before = url;
  std::string jump;
  bool confirm = false;
  if (!i2p::proxy::ExtractAddressHelper(url, jump, confirm)) {
    FUZZ_CHECK(url.query == before.query && url.hasquery == before.hasquery);
    return 0;
  }
  FUZZ_CHECK(i2p::proxy::VerifyAddressHelper(jump));
  auto was = Parameters(before.query);
  const size_t removed = confirm ? 2 : 1;
  auto now = url.hasquery ? Parameters(url.query) : std::vector<std::string>{};
  FUZZ_CHECK(now.size() + removed == was.size());
  // what is left keeps its order: a subsequence of what was there
  size_t at = 0;
  for (const auto& p : now) {
    while (at < was.size() && was[at] != p) at++;
    FUZZ_CHECK(at < was.size());
    at++;
  }
  return 0;
}
