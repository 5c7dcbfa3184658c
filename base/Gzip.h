#ifndef BASE_GZIP_H
#define BASE_GZIP_H

// Whole-buffer gzip compression and decompression on zlib, plus a fixed-layout
// gzip member holding one stored deflate block, which senders use when
// compression is off and which the inflator copies without running zlib.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

namespace i2p {
namespace data {

using GzipBuffers = std::vector<std::pair<const uint8_t*, size_t>>;

// Bytes that a stored-block member adds to its payload.
constexpr size_t GZIP_STORED_OVERHEAD = 23;

class GzipInflator {
 public:
  GzipInflator();
  ~GzipInflator();
  GzipInflator(const GzipInflator&) = delete;
  GzipInflator& operator=(const GzipInflator&) = delete;

  // Bytes written to out; 0 on any failure.
  size_t Inflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);
  // Continues one member across calls; sets the fail state of os on error.
  void Inflate(const uint8_t* in, size_t inLen, std::ostream& os);
  void Inflate(std::istream& in, std::ostream& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> m_Stream;
  bool m_IsDirty = false;
};

class GzipDeflator {
 public:
  GzipDeflator();
  ~GzipDeflator();
  GzipDeflator(const GzipDeflator&) = delete;
  GzipDeflator& operator=(const GzipDeflator&) = delete;

  void SetCompressionLevel(int level);
  // Bytes of the gzip member written; 0 on failure.
  size_t Deflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen);
  // The pieces compressed as one member.
  size_t Deflate(const GzipBuffers& bufs, uint8_t* out, size_t outLen);

 private:
  struct Stream;
  std::unique_ptr<Stream> m_Stream;
  bool m_IsDirty = false;
};

// A stored-block member of the input: inLen + 23 bytes, or 0 when out is smaller.
size_t GzipNoCompression(const uint8_t* in, uint16_t inLen, uint8_t* out, size_t outLen);
// The same for pieces; 0 when they do not fit out or total 65536 bytes or more.
size_t GzipNoCompression(const GzipBuffers& bufs, uint8_t* out, size_t outLen);

}  // namespace data
}  // namespace i2p

#endif
