#ifndef TESTS_COMMON_HEX_H
#define TESTS_COMMON_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// Lower-case hex digits of n bytes.
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Throws std::invalid_argument on a character that is no hex digit or an odd
// number of digits, so a broken vector fails loudly instead of shrinking.
std::vector<uint8_t> FromHex(std::string_view s);

}  // namespace testutil

#endif
