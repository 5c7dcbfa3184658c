#ifndef TESTS_COMMON_ROUTER_ARGS_H
#define TESTS_COMMON_ROUTER_ARGS_H

#include <string>
#include <vector>

namespace testutil {

// The network id every router started by a test uses unless the test names
// another: no router of the real network would ever talk to it.
constexpr int kTestNetId = 97;

// Puts in front of args what keeps a router under test off the real network,
// each unless args already name that option: no network time, no reseed
// servers and the test network id.
void AddIsolationArgs(std::vector<std::string>& args);

}  // namespace testutil

#endif
