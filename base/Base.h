#ifndef BASE_BASE_H
#define BASE_BASE_H

// I2P text encodings: base64 with "-" and "~" for "+" and "/", and lowercase
// base32 without padding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace i2p {
namespace data {

const char* GetBase32SubstitutionTable();
const char* GetBase64SubstitutionTable();

bool IsBase64(char ch);
bool IsBase32(char ch);

std::string ByteStreamToBase64(const uint8_t* in, size_t len);
size_t Base64ToByteStream(std::string_view in, uint8_t* out, size_t len);
std::string ToBase64Standard(std::string_view in);

std::string ByteStreamToBase32(const uint8_t* in, size_t len);
size_t Base32ToByteStream(std::string_view in, uint8_t* out, size_t len);

}  // namespace data
}  // namespace i2p

#endif
