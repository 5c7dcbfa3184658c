#ifndef TESTS_NETDB_NETDB_TEST_HELPERS_H
#define TESTS_NETDB_NETDB_TEST_HELPERS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data/RouterInfo.h"
#include "data/Tag.h"

namespace netdbtest {

using i2p::data::IdentHash;

// A record with no addresses whose identity hash satisfies accept: the
// identity's key area is varied until its SHA-256 does.
std::shared_ptr<i2p::data::RouterInfo> MakeRouter(
    const std::function<bool(const IdentHash&)>& accept);
std::shared_ptr<i2p::data::RouterInfo> MakeRouter();
// A record whose hash starts with the given bits ("0110...").
std::shared_ptr<i2p::data::RouterInfo> MakeRouterWithPrefix(const std::string& bits);
// A second record of the same identity.
std::shared_ptr<i2p::data::RouterInfo> CopyOfRouter(const i2p::data::RouterInfo& router);

IdentHash HashFromHex(const std::string& hex);
std::string ToHex(const uint8_t* buf, size_t len);

}  // namespace netdbtest

#endif
