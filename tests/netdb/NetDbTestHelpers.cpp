/*
 * Makes router records with an identity but no addresses, and turns hashes to and from hex. The
 * makers without a condition and with a bit prefix both pass a predicate to the general
 * MakeRouter, which searches for an identity whose hash it accepts.
 */
#include "NetDbTestHelpers.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "data/Identity.h"

namespace netdbtest {

using i2p::data::IdentityEx;
using i2p::data::RouterInfo;

std::shared_ptr<RouterInfo> MakeRouter(const std::function<bool(const IdentHash&)>& accept) {
  i2p::data::Identity standard;
  RAND_bytes(standard, sizeof(standard));
  std::memset(standard.certificate, 0, sizeof(standard.certificate));
  // Only the first 8 bytes of the key change between tries, enough for a new hash each time. A
  // prefix of n bits needs about 2^n tries, so 10 bits take some 1024; long prefixes can run into
  // the limit of 2^24 and throw.
  for (uint64_t counter = 0; counter < (1u << 24); counter++) {
    std::memcpy(standard.publicKey, &counter, sizeof(counter));
    if (!accept(standard.Hash())) continue;
    auto router = std::make_shared<RouterInfo>();
    router->SetRouterIdentity(std::make_shared<IdentityEx>(standard));
    return router;
  }
  throw std::runtime_error("no identity hash found for the condition");
}

std::shared_ptr<RouterInfo> MakeRouter() {
  return MakeRouter([](const IdentHash&) { return true; });
}

std::shared_ptr<RouterInfo> MakeRouterWithPrefix(const std::string& bits) {
  return MakeRouter([&bits](const IdentHash& h) {
    for (size_t i = 0; i < bits.size(); i++)
      if (h.GetBit(static_cast<int>(i)) != (bits[i] == '1')) return false;
    return true;
  });
}

std::shared_ptr<RouterInfo> CopyOfRouter(const RouterInfo& router) {
  auto copy = std::make_shared<RouterInfo>();
  copy->SetRouterIdentity(std::make_shared<IdentityEx>(*router.GetRouterIdentity()));
  return copy;
}

IdentHash HashFromHex(const std::string& hex) {
  IdentHash h;
  h.Fill(0);
  // Short input leaves the remaining bytes zero and an odd last digit is ignored: "abc" gives 0xab
  // and then 31 zeros.
  for (size_t i = 0; i < 32 && 2 * i + 1 < hex.size(); i++)
    h.data()[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return h;
}

std::string ToHex(const uint8_t* buf, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[buf[i] >> 4];
    s += digits[buf[i] & 0x0F];
  }
  return s;
}

}  // namespace netdbtest
