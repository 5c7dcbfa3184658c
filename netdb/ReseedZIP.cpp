// Local file entries of ZIP archives, read front to back.

#include "netdb/ReseedZIP.h"

#include <zlib.h>

#include <istream>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/ReadExact.h"

namespace i2p {
namespace data {

namespace {

// The local file header after its signature.
constexpr size_t ZIP_LOCAL_HEADER_LENGTH = 26;
// These offsets count from the byte after the signature, which ReadZIPEntries has already
// consumed, so each is four less than one counted from the entry's first byte.
constexpr size_t ZIP_FLAGS_OFFSET = 2;
constexpr size_t ZIP_METHOD_OFFSET = 4;
constexpr size_t ZIP_CRC32_OFFSET = 10;
constexpr size_t ZIP_COMPRESSED_SIZE_OFFSET = 14;
constexpr size_t ZIP_UNCOMPRESSED_SIZE_OFFSET = 18;
constexpr size_t ZIP_FILE_NAME_LENGTH_OFFSET = 22;
constexpr size_t ZIP_EXTRA_FIELD_LENGTH_OFFSET = 24;
// CRC-32, compressed and uncompressed size after the descriptor's signature.
constexpr size_t ZIP_DATA_DESCRIPTOR_LENGTH = 12;

// Moves the stream past the first data-descriptor signature from here on;
// false when the stream ends first.
bool SkipToDataDescriptor(std::istream& s) {
  // Counts signature bytes seen in a row. For 50 4B 50 4B 07 08 it goes 1, 2, back to 1 at the
  // second 50, then 2, 3, 4.
  size_t matched = 0;
  for (int c = s.get(); c != std::char_traits<char>::eof(); c = s.get()) {
    if (c == ZIP_DATA_DESCRIPTOR_SIGNATURE[matched])
      matched++;
    else  // the signature's first byte does not occur again in it
      matched = (c == ZIP_DATA_DESCRIPTOR_SIGNATURE[0]) ? 1 : 0;
    if (matched == sizeof(ZIP_DATA_DESCRIPTOR_SIGNATURE)) return true;
  }
  return false;
}

// Raw deflate data (no zlib or gzip framing) inflated in one call into
// exactly uncompressedSize bytes of room; checked against the CRC-32.
bool Inflate(const std::vector<uint8_t>& in, uint32_t uncompressedSize, uint32_t crc,
             std::vector<uint8_t>& out) {
  out.assign(uncompressedSize, 0);
  z_stream z{};
  // Negative window bits make zlib expect no header or trailer, so it checks no checksum itself
  // and the CRC-32 is compared below.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    LogPrint(eLogError, "Reseed: SU3 decompression error ", "init");
    return false;
  }
  // The input may end with the four bytes of a descriptor signature; inflate stops at the end of
  // the deflate stream and leaves them unread.
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int err = inflate(&z, Z_SYNC_FLUSH);
  size_t outLen = out.size() - z.avail_out;
  inflateEnd(&z);
  // Only negative codes fail here. Z_OK without the end of the stream passes, and output that
  // stopped short is left for the CRC-32 to reject.
  if (err < 0) {
    LogPrint(eLogError, "Reseed: SU3 decompression error ", err);
    return false;
  }
  out.resize(outLen);
  if (crc32(0, out.data(), static_cast<uInt>(out.size())) != crc) {
    LogPrint(eLogError, "Reseed: CRC32 verification failed");
    return false;
  }
  return true;
}

}  // namespace

int ReadZIPEntries(std::istream& s, uint64_t length, const ZIPEntryHandler& handler) {
  int numTaken = 0;
  const std::streamoff start = s.tellg();
  if (start < 0) return 0;
  // The real end is measured once so that a size claimed by a header can be compared with the
  // bytes present before a buffer is made for it.
  s.seekg(0, std::ios::end);
  const std::streamoff end = s.tellg();
  s.seekg(start);
  while (!s.eof()) {
    uint8_t signature[4];
    if (!i2p::util::ReadExact(s, signature, sizeof(signature))) break;  // the end of the data
    // Read as little-endian, the bytes 50 4B 03 04 give 0x04034B50, the local header signature.
    uint32_t sig = bufle32toh(signature);
    if (sig == ZIP_CENTRAL_DIRECTORY_HEADER_SIGNATURE) break;
    if (sig != ZIP_HEADER_SIGNATURE) {
      LogPrint(eLogWarning, "Reseed: Missing zip central directory header");
      break;
    }
    uint8_t header[ZIP_LOCAL_HEADER_LENGTH];
    if (!i2p::util::ReadExact(s, header, sizeof(header))) {
      LogPrint(eLogError, "Reseed: Truncated zip entry header");
      break;
    }
    uint16_t flags = bufle16toh(header + ZIP_FLAGS_OFFSET);
    uint16_t method = bufle16toh(header + ZIP_METHOD_OFFSET);
    uint32_t crc = bufle32toh(header + ZIP_CRC32_OFFSET);
    uint32_t compressedSize = bufle32toh(header + ZIP_COMPRESSED_SIZE_OFFSET);
    uint32_t uncompressedSize = bufle32toh(header + ZIP_UNCOMPRESSED_SIZE_OFFSET);
    uint16_t fileNameLength = bufle16toh(header + ZIP_FILE_NAME_LENGTH_OFFSET);
    uint16_t extraFieldLength = bufle16toh(header + ZIP_EXTRA_FIELD_LENGTH_OFFSET);
    if (fileNameLength > ZIP_MAX_FILE_NAME_LENGTH) {
      LogPrint(eLogError, "Reseed: SU3 fileNameLength too large: ", fileNameLength);
      return numTaken;
    }
    std::string name(fileNameLength, '\0');
    if (fileNameLength && !i2p::util::ReadExact(s, name.data(), fileNameLength)) {
      LogPrint(eLogError, "Reseed: Truncated zip entry header");
      break;
    }
    // This seek may land beyond the end; the position check before the data is read catches that.
    s.seekg(extraFieldLength, std::ios::cur);
    const bool hasDescriptor = flags & ZIP_BIT_FLAG_DATA_DESCRIPTOR;
    if (hasDescriptor) {
      // Remembers where the data begins, because the descriptor that holds its size comes after it
      // and has to be found first.
      std::streamoff pos = s.tellg();
      uint8_t descriptor[ZIP_DATA_DESCRIPTOR_LENGTH];
      if (pos < 0 || !SkipToDataDescriptor(s) || !i2p::util::ReadExact(s, descriptor, sizeof(descriptor))) {
        LogPrint(eLogError, "Reseed: SU3 archive data descriptor not found");
        return numTaken;
      }
      crc = bufle32toh(descriptor);
      compressedSize = bufle32toh(descriptor + 4);
      uncompressedSize = bufle32toh(descriptor + 8);
      // The data read below takes the descriptor's signature along.
      compressedSize += sizeof(ZIP_DATA_DESCRIPTOR_SIGNATURE);
      // Drops any state bits the search left, so that the seek back to the data is not refused.
      s.clear();
      s.seekg(pos);
    }
    LogPrint(eLogDebug, "Reseed: Processing file ", name, " ", compressedSize, " bytes");
    // Without a descriptor the stream already stands at the next signature, so there is nothing to
    // skip.
    if (!compressedSize) {
      LogPrint(eLogWarning, "Reseed: Unexpected size 0. Skipped");
      continue;
    }
    const std::streamoff pos = s.tellg();
    // The order matters: pos > end is ruled out before the subtraction, whose negative result
    // would turn into a huge unsigned number.
    if (!s || pos < 0 || pos > end || static_cast<uint64_t>(end - pos) < compressedSize) {
      LogPrint(eLogError, "Reseed: Truncated zip entry ", name);
      break;
    }
    // Only the data itself: the descriptor's signature is not part of it.
    const size_t dataLength =
        compressedSize - (hasDescriptor ? sizeof(ZIP_DATA_DESCRIPTOR_SIGNATURE) : 0);
    // Any other method value is treated as deflate and goes to Inflate.
    const bool stored = method == ZIP_METHOD_STORED;
    if (dataLength > ZIP_MAX_ENTRY_LENGTH || (!stored && uncompressedSize > ZIP_MAX_ENTRY_LENGTH)) {
      LogPrint(eLogError, "Reseed: Zip entry ", name, " is too large: ",
               stored ? dataLength : uncompressedSize, " bytes. Skipped");
      // With a descriptor, compressedSize includes its signature, so this seek and the read below
      // both leave the stream at the descriptor's 12 remaining bytes.
      s.seekg(compressedSize, std::ios::cur);
    } else {
      // Holds at most ZIP_MAX_ENTRY_LENGTH plus the four signature bytes when the entry is stored.
      // For a descriptor size of 100, 104 bytes are read and a stored entry passes 100 to the
      // handler.
      std::vector<uint8_t> data(compressedSize);
      if (!i2p::util::ReadExact(s, data.data(), data.size())) {
        LogPrint(eLogError, "Reseed: Truncated zip entry ", name);
        break;
      }
      // Stays false when Inflate fails. The data has been consumed by then, so the loop can go on
      // with the next entry.
      bool taken = false;
      if (stored)
        taken = handler(name, data.data(), dataLength);
      else {
        std::vector<uint8_t> out;
        if (Inflate(data, uncompressedSize, crc, out)) taken = handler(name, out.data(), out.size());
      }
      if (taken) numTaken++;
    }
    // The signature went with the data, which leaves the CRC-32 and both sizes: 100 bytes of data
    // take up 100 + 4 + 12 in the stream.
    if (hasDescriptor) s.seekg(ZIP_DATA_DESCRIPTOR_LENGTH, std::ios::cur);
    std::streamoff now = s.tellg();
    // Tested after a whole entry, so one that begins before the limit is still read to its end.
    if (now < 0 || static_cast<uint64_t>(now - start) >= length) break;
  }
  return numTaken;
}

}  // namespace data
}  // namespace i2p
