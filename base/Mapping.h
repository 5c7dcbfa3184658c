#ifndef BASE_MAPPING_H
#define BASE_MAPPING_H

// Text options in the I2P "Mapping" wire form: a 2-byte big-endian size, then
// items of length-prefixed key, "=", length-prefixed value, ";". Entries are
// kept sorted by key so that the written form is canonical: several callers
// sign these bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace i2p {
namespace util {

class Mapping {
 public:
  using Options = std::map<std::string, std::string, std::less<>>;

  Mapping() = default;

  // Reads one mapping from the start of buf; returns the bytes it occupies.
  size_t FromBuffer(const uint8_t* buf, size_t len);
  // Reads the items of a mapping whose size field has already been consumed.
  size_t FromBuffer(size_t size, const uint8_t* buf, size_t len);
  // Writes the mapping, size field included; returns the bytes written.
  size_t ToBuffer(uint8_t* buf, size_t len) const;

  std::string_view operator[](std::string_view param) const;
  bool Contains(std::string_view param) const;
  // Insert and Put keep the first value of a key; Set replaces it.
  bool Insert(std::string_view param, std::string_view value);
  void Set(std::string_view param, std::string_view value);

  bool Put(std::string_view param, int32_t value);
  bool Put(std::string_view param, uint32_t value);
  bool Put(std::string_view param, uint8_t value);

  bool Get(std::string_view param, int32_t& value) const;
  bool Get(std::string_view param, uint32_t& value) const;
  bool Get(std::string_view param, uint16_t& value) const;
  bool Get(std::string_view param, uint8_t& value) const;
  bool Get(std::string_view param, bool& value) const;

  void CleanUp() { m_Options.clear(); }
  bool IsEmpty() const { return m_Options.empty(); }
  const Options& GetOptions() const { return m_Options; }

  static bool GetBoolParamValue(std::string_view s, bool& value);
  // A length-prefixed string at buf; never reaches past buf + len.
  static std::string_view ExtractString(const uint8_t* buf, size_t len);
  static size_t WriteOption(std::string_view param, std::string_view value, uint8_t* buf, size_t len);
  static size_t WriteString(std::string_view str, uint8_t* buf, size_t len);

 private:
  template <typename T>
  bool GetNumber(std::string_view param, T& value) const;

  Options m_Options;
};

}  // namespace util
}  // namespace i2p

#endif
