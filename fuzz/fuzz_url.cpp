#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "base/HTTP.h"

namespace {

// Forms that to_string can not write back exactly: no scheme (the host is left
// out), a password or "@" in the host that an empty user hides, or nothing
// after "://" once an empty port is dropped.
bool WritesBackExactly(const i2p::http::URL& u) {
  if (u.scheme.empty()) return false;
  if (u.host.empty() && u.path.empty()) return false;
  if (u.user.empty() && (!u.pass.empty() || u.host.find('@') != std::string::npos)) return false;
  return true;
}

bool SameFields(const i2p::http::URL& a, const i2p::http::URL& b) {
  return a.scheme == b.scheme && a.user == b.user && a.pass == b.pass && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.hasquery == b.hasquery && a.query == b.query && a.frag == b.frag && a.ipv6 == b.ipv6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(i2p::http::UrlDecode(text, false).size() <= size);
  FUZZ_CHECK(i2p::http::UrlDecode(text, true).size() <= size);

  i2p::http::URL url;
  if (!url.parse(text)) return 0;
  (void)url.is_i2p();
  std::string full = url.to_string(false);
  std::string relative = url.to_string(true);
  FUZZ_CHECK(!full.empty() && !relative.empty());
  if (WritesBackExactly(url)) {
    i2p::http::URL again;
    FUZZ_CHECK(again.parse(full));
    FUZZ_CHECK(SameFields(url, again));
  }

  std::map<std::string, std::string> params;
  url.parse_query(params);
  i2p::http::URL rebuilt;
  rebuilt.create_query(params);
  FUZZ_CHECK(rebuilt.hasquery == !params.empty());
  std::map<std::string, std::string> reread;
  rebuilt.parse_query(reread);
  FUZZ_CHECK(reread == params);
  return 0;
}
