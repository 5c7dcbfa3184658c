/*
 * Inflates arbitrary bytes through memory and through streams, then compresses the same bytes
 * deflated and stored and requires both to come back unchanged from an inflator that has just met
 * the possibly malformed input.
 */
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "base/Gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static i2p::data::GzipInflator inflator;  // reused, as destinations do
  static i2p::data::GzipDeflator deflator;
  std::vector<uint8_t> out(65536);
  size_t n = inflator.Inflate(data, size, out.data(), out.size());
  FUZZ_CHECK(n <= out.size());

  {
    i2p::data::GzipInflator streamed;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream os;
    streamed.Inflate(in, os);
  }

  // Whatever we compress, stored or deflated, we inflate back unchanged.
  std::vector<uint8_t> packed(size + size / 100 + 64);
  size_t m = deflator.Deflate(data, size, packed.data(), packed.size());
  FUZZ_CHECK(m > 0 && packed[9] == 0xFF);
  // One spare byte keeps the buffer non-empty for an empty input and lets output that is too long
  // show up as a wrong count.
  std::vector<uint8_t> back(size + 1);
  FUZZ_CHECK(inflator.Inflate(packed.data(), m, back.data(), back.size()) == size);
  FUZZ_CHECK(!size || std::memcmp(back.data(), data, size) == 0);

  // The stored form takes a 16-bit length: 65536 would be cast to 0.
  if (size <= 0xFFFF) {
    std::vector<uint8_t> stored(size + i2p::data::GZIP_STORED_OVERHEAD);
    size_t s = i2p::data::GzipNoCompression(data, static_cast<uint16_t>(size), stored.data(), stored.size());
    FUZZ_CHECK(s == stored.size());
    FUZZ_CHECK(inflator.Inflate(stored.data(), s, back.data(), back.size()) == size);
    FUZZ_CHECK(!size || std::memcmp(back.data(), data, size) == 0);
  }
  return 0;
}
