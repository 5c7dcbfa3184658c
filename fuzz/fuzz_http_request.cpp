/*
 * Parses arbitrary bytes as an HTTP request head and, when one is accepted, checks that writing
 * and reparsing it gives the same request and that header lookup, update and prefix removal
 * behave.
 */
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "base/HTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  i2p::http::HTTPReq req;
  int n = req.parse(text);
  FUZZ_CHECK(n >= -1 && n <= static_cast<int>(size));
  if (n <= 0) return 0;

  // What we write must read back as the same request.
  std::string out = req.to_string();
  i2p::http::HTTPReq again;
  FUZZ_CHECK(again.parse(out) == static_cast<int>(out.size()));
  FUZZ_CHECK(again.method == req.method && again.uri == req.uri && again.version == req.version);
  FUZZ_CHECK(again.headers == req.headers);

  size_t hosts = req.GetNumHeaders("Host");
  FUZZ_CHECK(hosts > 0 || req.GetHeader("host").empty());
  req.UpdateHeader("Host", "example.i2p");
  req.RemoveHeader("X-", "X-Keep");
  for (const auto& header : req.headers) {
    // Case is folded because removal has to match any spelling: X-Foo and x-foo must both be gone,
    // while X-KEEP may stay.
    std::string lower;
    for (char c : header.first) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(lower.rfind("x-", 0) != 0 || lower == "x-keep");
  }
  return 0;
}
