// The HTTP server tunnel's request and response rewrites, the HTTP proxy's
// response rewrite and the IRC line rewrite, fed the input in random
// chunks: the first two bytes choose the split points' seed, and the
// result must not depend on the split.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCommon.h"
#include "client/I2PTunnelRewrite.h"

namespace {

using i2p::client::HeaderRewrite;
using i2p::client::HeaderRewriteStatus;

std::vector<std::string_view> Split(std::string_view text, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string_view> pieces{text.substr(0, 0)};  // as a connection's first chunk may be
  while (!text.empty()) {
    size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(text.size(), 64))(rng);
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

struct Result {
  HeaderRewriteStatus status = HeaderRewriteStatus::eNeedMore;
  std::string out;
  bool operator==(const Result& o) const { return status == o.status && out == o.out; }
};

template <typename Rewrite, typename... Args>
Result Feed(const std::vector<std::string_view>& pieces, Args... args) {
  Rewrite r(args...);
  Result result;
  for (auto p : pieces) {
    std::string out;
    auto status = r.Feed(p, out);
    if (status == HeaderRewriteStatus::ePassThrough) {
      result.out.append(p);
      continue;
    }
    result.status = status;
    if (status == HeaderRewriteStatus::eTooLarge) break;
    if (status == HeaderRewriteStatus::eComplete) result.out = out;
    FUZZ_CHECK(status != HeaderRewriteStatus::eNeedMore || out.empty());
  }
  return result;
}

template <typename Rewrite, typename... Args>
void CheckHeader(std::string_view text, uint32_t seed, Args... args) {
  auto whole = Feed<Rewrite>({text}, args...);
  auto split = Feed<Rewrite>(Split(text, seed), args...);
  // A split can only make the limit come later, never change a result.
  if (whole.status == HeaderRewriteStatus::eTooLarge || split.status == HeaderRewriteStatus::eTooLarge) return;
  FUZZ_CHECK(whole == split);
  if (whole.status == HeaderRewriteStatus::eComplete) {
    FUZZ_CHECK(whole.out.size() >= 2);
    FUZZ_CHECK(whole.out.find("\r\n") != std::string::npos);
  }
}

std::string IRC(const std::vector<std::string_view>& pieces) {
  i2p::client::IRCRewrite r("client.b32.i2p", "pw", "127.0.0.1");
  std::string all;
  for (auto p : pieces) {
    std::string out;
    r.Feed(p, out);
    all += out;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | (data[1] << 8);
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  CheckHeader<i2p::client::ServerRequestRewrite>(text, seed, std::string("host.i2p"),
                                                 std::string("X-I2P-DestB32: x.b32.i2p\r\n"));
  CheckHeader<i2p::client::ServerResponseRewrite>(text, seed);
  CheckHeader<i2p::client::ProxyResponseRewrite>(text, seed);
  // Lines under the pending limit come out the same however they were split.
  if (text.size() < i2p::client::I2P_TUNNEL_IRC_MAX_PENDING_LINE) FUZZ_CHECK(IRC({text}) == IRC(Split(text, seed)));
  return 0;
}
