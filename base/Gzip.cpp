#include "base/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/ByteOrder.h"
#include "base/Log.h"

namespace i2p {
namespace data {

namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr int GZIP_MEM_LEVEL = 8;
constexpr size_t GZIP_CHUNK_SIZE = 16384;
constexpr size_t GZIP_STORED_HEADER_SIZE = 15;
constexpr uint8_t GZIP_STORED_HEADER[11] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x02, 0xFF, 0x01};
constexpr size_t GZIP_OS_OFFSET = 9;
constexpr size_t GZIP_BLOCK_OFFSET = 10;

// zlib counts in 32 bits; larger buffers are cut, which only ever makes an
// operation come up short.
uInt ZSize(size_t len) { return static_cast<uInt>(std::min<size_t>(len, UINT_MAX)); }

}  // namespace

struct GzipInflator::Stream {
  z_stream z{};
  void Init() {
    z = z_stream{};
    if (inflateInit2(&z, GZIP_WINDOW_BITS) != Z_OK) LogPrint(eLogError, "Gzip: Inflator init failed");
  }
};

struct GzipDeflator::Stream {
  z_stream z{};
};

GzipInflator::GzipInflator() : m_Stream(std::make_unique<Stream>()) { m_Stream->Init(); }

GzipInflator::~GzipInflator() { inflateEnd(&m_Stream->z); }

size_t GzipInflator::Inflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  // Shorter inputs cannot be a stored-block member but may still be a valid
  // member holding a byte or two; zlib judges those.
  if (inLen >= GZIP_STORED_OVERHEAD && in[GZIP_BLOCK_OFFSET] == 0x01) {
    // Our own stored-block member: copy the payload without zlib.
    size_t n = bufle16toh(in + 11);
    if (inLen < n + GZIP_STORED_OVERHEAD) {
      LogPrint(eLogError, "Gzip: Incorrect length");
      return 0;
    }
    size_t count = std::min(n, outLen);
    if (count) std::memcpy(out, in + GZIP_STORED_HEADER_SIZE, count);
    return count;
  }
  z_stream& z = m_Stream->z;
  if (m_IsDirty) inflateReset(&z);
  m_IsDirty = true;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = ZSize(inLen);
  z.next_out = out;
  z.avail_out = ZSize(outLen);
  int err = inflate(&z, Z_NO_FLUSH);
  if (err == Z_STREAM_END) return outLen - z.avail_out;
  if (err != Z_OK) LogPrint(eLogError, "Gzip: Inflate error ", err);
  return 0;
}

void GzipInflator::Inflate(const uint8_t* in, size_t inLen, std::ostream& os) {
  m_IsDirty = true;
  z_stream& z = m_Stream->z;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = ZSize(inLen);
  uint8_t chunk[GZIP_CHUNK_SIZE];
  do {
    z.next_out = chunk;
    z.avail_out = GZIP_CHUNK_SIZE;
    int err = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says no progress was possible: the input ran out just
    // as the last chunk filled up. More input may follow in the next call.
    if (err < 0 && err != Z_BUF_ERROR) {
      // Start over with a fresh stream so that the object stays usable.
      inflateEnd(&z);
      m_Stream->Init();
      m_IsDirty = false;
      os.setstate(std::ios_base::failbit);
      return;
    }
    os.write(reinterpret_cast<const char*>(chunk), GZIP_CHUNK_SIZE - z.avail_out);
  } while (!z.avail_out);
}

void GzipInflator::Inflate(std::istream& in, std::ostream& out) {
  uint8_t buf[GZIP_CHUNK_SIZE];
  while (in.good() && out.good()) {
    in.read(reinterpret_cast<char*>(buf), GZIP_CHUNK_SIZE);
    auto n = in.gcount();
    if (n > 0) Inflate(buf, static_cast<size_t>(n), out);
  }
}

GzipDeflator::GzipDeflator() : m_Stream(std::make_unique<Stream>()) {
  if (deflateInit2(&m_Stream->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    LogPrint(eLogError, "Gzip: Deflator init failed");
}

GzipDeflator::~GzipDeflator() { deflateEnd(&m_Stream->z); }

void GzipDeflator::SetCompressionLevel(int level) {
  // A stream that has finished a member would try to flush it first.
  if (m_IsDirty) {
    deflateReset(&m_Stream->z);
    m_IsDirty = false;
  }
  int err = deflateParams(&m_Stream->z, level, Z_DEFAULT_STRATEGY);
  if (err != Z_OK) LogPrint(eLogError, "Gzip: deflateParams error ", err);
}

size_t GzipDeflator::Deflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  z_stream& z = m_Stream->z;
  if (m_IsDirty) deflateReset(&z);
  m_IsDirty = true;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = ZSize(inLen);
  z.next_out = out;
  z.avail_out = ZSize(outLen);
  int err = deflate(&z, Z_FINISH);
  if (err == Z_STREAM_END) {
    out[GZIP_OS_OFFSET] = 0xFF;  // operating system not stated
    return outLen - z.avail_out;
  }
  // Z_OK and Z_BUF_ERROR: the output is too small.
  if (err != Z_OK && err != Z_BUF_ERROR) LogPrint(eLogError, "Gzip: Deflate error ", err);
  return 0;
}

size_t GzipDeflator::Deflate(const GzipBuffers& bufs, uint8_t* out, size_t outLen) {
  z_stream& z = m_Stream->z;
  if (m_IsDirty) deflateReset(&z);
  m_IsDirty = true;
  z.next_out = out;
  z.avail_out = ZSize(outLen);
  int err = Z_OK;
  for (const auto& [data, len] : bufs) {
    if (!len) continue;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = ZSize(len);
    err = deflate(&z, Z_NO_FLUSH);
    if (err == Z_BUF_ERROR || z.avail_in) {
      // Only a full output leaves input behind.
      err = Z_BUF_ERROR;
      break;
    }
    if (err != Z_OK) break;
  }
  if (err == Z_OK) {
    z.next_in = nullptr;
    z.avail_in = 0;
    err = deflate(&z, Z_FINISH);
    if (err == Z_STREAM_END) {
      out[GZIP_OS_OFFSET] = 0xFF;
      return outLen - z.avail_out;
    }
  }
  if (err == Z_OK || err == Z_BUF_ERROR)
    LogPrint(eLogError, "Gzip: Deflate error, output buffer is too small");
  else
    LogPrint(eLogError, "Gzip: Deflate error ", err);
  return 0;
}

size_t GzipNoCompression(const uint8_t* in, uint16_t inLen, uint8_t* out, size_t outLen) {
  return GzipNoCompression(GzipBuffers{{in, inLen}}, out, outLen);
}

size_t GzipNoCompression(const GzipBuffers& bufs, uint8_t* out, size_t outLen) {
  if (outLen < GZIP_STORED_OVERHEAD) return 0;
  std::memcpy(out, GZIP_STORED_HEADER, sizeof GZIP_STORED_HEADER);
  size_t total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const auto& [data, len] : bufs) {
    if (!len) continue;
    if (total + len + GZIP_STORED_OVERHEAD > outLen) return 0;
    std::memcpy(out + GZIP_STORED_HEADER_SIZE + total, data, len);
    crc = crc32(crc, data, ZSize(len));
    total += len;
  }
  if (total > 0xFFFF) return 0;
  htole16buf(out + 11, static_cast<uint16_t>(total));
  htole16buf(out + 13, static_cast<uint16_t>(~total));
  htole32buf(out + GZIP_STORED_HEADER_SIZE + total, static_cast<uint32_t>(crc));
  htole32buf(out + GZIP_STORED_HEADER_SIZE + total + 4, static_cast<uint32_t>(total));
  return total + GZIP_STORED_OVERHEAD;
}

}  // namespace data
}  // namespace i2p
