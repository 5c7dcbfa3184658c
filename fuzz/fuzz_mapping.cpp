/*
 * Parses bytes as a mapping, reads each option through the typed getters, then checks that writing
 * and parsing again gives equal options.
 */
#include <cstdint>
#include <vector>

#include "FuzzCommon.h"
#include "base/Mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::util::Mapping m;
  size_t n = m.FromBuffer(data, size);
  FUZZ_CHECK(size < 2 ? n == 0 : n >= 2 && n <= size);

  for (const auto& [key, value] : m.GetOptions()) {
    FUZZ_CHECK(key.size() <= 255 && value.size() <= 255);
    FUZZ_CHECK(m[key] == value);
    int32_t i32;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    bool flag;
    m.Get(key, i32);
    m.Get(key, u32);
    m.Get(key, u16);
    m.Get(key, u8);
    m.Get(key, flag);
  }

  // Written and read again, the mapping is unchanged.
  std::vector<uint8_t> out(0x10001);
  size_t written = m.ToBuffer(out.data(), out.size());
  // Input under two bytes gives n = 0, yet an empty mapping is still written as its two-byte
  // length, hence the floor of 2.
  FUZZ_CHECK(written >= 2 && written <= (n > 2 ? n : 2));
  i2p::util::Mapping again;
  FUZZ_CHECK(again.FromBuffer(out.data(), written) == written);
  FUZZ_CHECK(again.GetOptions() == m.GetOptions());
  return 0;
}
