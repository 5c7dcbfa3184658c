#ifndef TESTS_CONSOLE_I2CP_PAGE_TEST_HELPERS_H
#define TESTS_CONSOLE_I2CP_PAGE_TEST_HELPERS_H

// The I2CP sessions of the console's page tests: the I2CP tests' server
// harness with destinations whose lease-set side is an I2CPDestination (never
// started) of the session's identity, so that the pages have one to read.

#include <cstdint>
#include <memory>
#include <string>

#include "I2CPTestHelpers.h"

namespace consoletest {

// The harness's destination factory. A session whose nickname is "bare"
// gets the I2CP tests' double alone, so it has no lease-set destination.
std::shared_ptr<i2p::client::I2CPSessionDestination> MakePageDestination(
    boost::asio::io_context& service, std::shared_ptr<i2p::client::I2CPSession> owner,
    std::shared_ptr<const i2p::data::IdentityEx> identity, bool singleThread, const i2p::util::Mapping& params);

// CreateSession for new keys with the nickname over client: true with the
// new session's id and the keys' base32 text.
bool CreateI2CPSession(i2cptest::RawClient& client, const std::string& nickname, uint16_t& id, std::string& base32);

}  // namespace consoletest

#endif
