/*
 * Converts between key/value options and their length-prefixed wire form, and reads values back as
 * numbers or booleans. Parsing walks the buffer with ExtractString, checks each separator and adds
 * the pairs to m_Options; writing follows the map's key order and builds items with WriteOption
 * and WriteString. Put stores numbers as decimal text, which is parsed only when Get asks. A
 * malformed item ends parsing, but the items before it stay.
 */
#include "base/Mapping.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "base/ByteOrder.h"
#include "base/Log.h"

namespace i2p {
namespace util {

namespace {

template <typename T>
std::from_chars_result ParseDecimal(std::string_view s, T& value) {
  return std::from_chars(s.data(), s.data() + s.size(), value);
}

}  // namespace

size_t Mapping::FromBuffer(const uint8_t* buf, size_t len) {
  if (len < 2) return 0;
  size_t size = bufbe16toh(buf);
  return FromBuffer(size, buf + 2, len - 2) + 2;
}

size_t Mapping::FromBuffer(size_t size, const uint8_t* buf, size_t len) {
  if (!size || size > len) return 0;
  size_t offset = 0;
  while (offset < size) {
    // For key a and value b the item is 01 'a' '=' 01 'b' ';' and offset goes 0, 2, 3, 5, 6.
    auto param = ExtractString(buf + offset, size - offset);
    offset += param.length() + 1;
    // ExtractString cuts an overlong length to the bytes left, which puts offset exactly at size,
    // so this test stops the read of buf[offset].
    if (offset >= size) {
      LogPrint(eLogWarning, "Mapping: Param length ", param.length(), " is too long");
      break;
    }
    if (buf[offset] != '=') {
      LogPrint(eLogWarning, "Mapping: Unexpected character ", static_cast<char>(buf[offset]),
               " instead '=' after ", param);
      break;
    }
    offset++;
    auto value = ExtractString(buf + offset, size - offset);
    offset += value.length() + 1;
    if (offset >= size) {
      LogPrint(eLogWarning, "Mapping: Value length ", value.length(), " is too long");
      break;
    }
    if (buf[offset] != ';') {
      LogPrint(eLogWarning, "Mapping: Unexpected character ", static_cast<char>(buf[offset]),
               " instead ';' after ", value);
      break;
    }
    offset++;
    m_Options.emplace(param, value);  // the first occurrence of a key wins
  }
  return size;
}

size_t Mapping::ToBuffer(uint8_t* buf, size_t len) const {
  if (len < 2) return 0;
  // The size field is 16 bits: items past 65535 bytes are left out like those
  // that do not fit the buffer, so the field never wraps.
  if (len > 0xFFFF + 2) len = 0xFFFF + 2;
  size_t offset = 2;
  for (const auto& [param, value] : m_Options) {
    if (offset >= len) break;
    size_t written = WriteOption(param, value, buf + offset, len - offset);
    // Stops at the first item that does not fit, so the output holds whole items only, in key
    // order from the first.
    if (!written) break;
    offset += written;
  }
  htobe16buf(buf, static_cast<uint16_t>(offset - 2));
  return offset;
}

// An absent key and an empty value both give an empty view; Contains tells them apart. The view
// points into the stored string, so don't use it after Set changes that key or CleanUp runs.
std::string_view Mapping::operator[](std::string_view param) const {
  auto it = m_Options.find(param);
  if (it == m_Options.end()) return {};
  return it->second;
}

bool Mapping::Contains(std::string_view param) const { return m_Options.find(param) != m_Options.end(); }

bool Mapping::Insert(std::string_view param, std::string_view value) {
  return m_Options.emplace(param, value).second;
}

void Mapping::Set(std::string_view param, std::string_view value) {
  auto it = m_Options.find(param);
  if (it != m_Options.end())
    it->second = value;
  else
    m_Options.emplace(param, value);
}

bool Mapping::Put(std::string_view param, int32_t value) { return Insert(param, std::to_string(value)); }
bool Mapping::Put(std::string_view param, uint32_t value) { return Insert(param, std::to_string(value)); }
bool Mapping::Put(std::string_view param, uint8_t value) {
  return Insert(param, std::to_string(static_cast<unsigned>(value)));
}

// Leaves value untouched when the key is absent, empty or fails to parse, so a caller can preset a
// default. T sets the range: 300 fails for uint8_t, and -1 for the unsigned types.
template <typename T>
bool Mapping::GetNumber(std::string_view param, T& value) const {
  auto s = (*this)[param];
  if (s.empty()) return false;
  T v{};
  if (ParseDecimal(s, v).ec != std::errc()) return false;
  value = v;
  return true;
}

bool Mapping::Get(std::string_view param, int32_t& value) const { return GetNumber(param, value); }
bool Mapping::Get(std::string_view param, uint32_t& value) const { return GetNumber(param, value); }
bool Mapping::Get(std::string_view param, uint16_t& value) const { return GetNumber(param, value); }
bool Mapping::Get(std::string_view param, uint8_t& value) const { return GetNumber(param, value); }

bool Mapping::Get(std::string_view param, bool& value) const {
  auto s = (*this)[param];
  if (s.empty()) return false;
  return GetBoolParamValue(s, value);
}

bool Mapping::GetBoolParamValue(std::string_view s, bool& value) {
  // Unlike in GetNumber, a failed parse leaves value false, not what the caller had. Of numbers
  // only zero is false: 2 gives true.
  value = false;
  if (s == "true") {
    value = true;
  } else if (s != "false") {
    int32_t v = 0;
    auto res = ParseDecimal(s, v);
    if (res.ec != std::errc()) {
      LogPrint(eLogError, "Mapping: Unable to parse bool param value ", s, ": ",
               std::make_error_code(res.ec).message());
      return false;
    }
    value = v != 0;
  }
  return true;
}

std::string_view Mapping::ExtractString(const uint8_t* buf, size_t len) {
  if (!len) return {};
  size_t l = buf[0];
  if (l > len - 1) l = len - 1;
  return {reinterpret_cast<const char*>(buf + 1), l};
}

size_t Mapping::WriteOption(std::string_view param, std::string_view value, uint8_t* buf, size_t len) {
  // The 4 covers two length bytes, '=' and ';', so a and b need 6. Checking first means no partial
  // item is written.
  if (param.length() + value.length() + 4 > len) return 0;
  size_t offset = WriteString(param, buf, len);
  buf[offset++] = '=';
  offset += WriteString(value, buf + offset, len - offset);
  buf[offset++] = ';';
  return offset;
}

size_t Mapping::WriteString(std::string_view str, uint8_t* buf, size_t len) {
  if (!len) return 0;
  size_t l = str.length();
  if (l > len - 1) l = len - 1;
  // The length prefix is one byte, so longer strings are cut to 255.
  if (l > 255) l = 255;
  buf[0] = static_cast<uint8_t>(l);
  if (l) std::memcpy(buf + 1, str.data(), l);
  return l + 1;
}

}  // namespace util
}  // namespace i2p
