#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "base/HTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  i2p::http::HTTPRes res;
  int n = res.parse(text);
  FUZZ_CHECK(n >= -1 && n <= static_cast<int>(size));
  if (n <= 0) return 0;
  FUZZ_CHECK(res.code >= 100 && res.code <= 599);

  (void)res.content_length();
  (void)res.is_chunked();
  (void)res.is_gzipped();
  auto rest = text.substr(static_cast<size_t>(n));
  {
    std::istringstream in{std::string(rest)};
    std::ostringstream merged;
    i2p::http::MergeChunkedResponse(in, merged);
    FUZZ_CHECK(merged.str().size() <= rest.size());
  }

  // What we write must read back as the same response head. A status line
  // without a reason phrase is refused by the parser, so an empty one (left
  // by a line feed in the status line) can not come back.
  res.body = rest;
  std::string out = res.to_string();
  if (res.status.empty()) return 0;
  i2p::http::HTTPRes again;
  int head = again.parse(out);
  FUZZ_CHECK(head > 0 && static_cast<size_t>(head) + res.body.size() == out.size());
  FUZZ_CHECK(again.version == res.version && again.code == res.code && again.status == res.status);
  FUZZ_CHECK(again.headers == res.headers);
  return 0;
}
