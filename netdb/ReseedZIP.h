#ifndef NETDB_RESEED_ZIP_H
#define NETDB_RESEED_ZIP_H

// The local file entries of a ZIP archive, read front to back as a reseed
// bundle carries them: stored or raw deflate, sizes in the local header or in
// a data descriptor after the data. The central directory is not read, and
// entry names are only reported, never used as paths.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace i2p {
namespace data {

constexpr uint32_t ZIP_HEADER_SIGNATURE = 0x04034B50;
constexpr uint32_t ZIP_CENTRAL_DIRECTORY_HEADER_SIGNATURE = 0x02014B50;
constexpr uint8_t ZIP_DATA_DESCRIPTOR_SIGNATURE[] = {0x50, 0x4B, 0x07, 0x08};
constexpr uint16_t ZIP_BIT_FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t ZIP_METHOD_STORED = 0;
constexpr size_t ZIP_MAX_FILE_NAME_LENGTH = 254;
// Larger entries cannot hold a router record; they are skipped unread so
// that a header's claim never sizes a buffer beyond this.
constexpr size_t ZIP_MAX_ENTRY_LENGTH = 65536;

// Gets the unpacked data of one entry; true when the entry is taken.
using ZIPEntryHandler =
    std::function<bool(const std::string& name, const uint8_t* data, size_t len)>;

// Reads entries from the stream's position until the central directory, the
// end of the stream, or length bytes past the start; returns the number of
// entries the handler took. A damaged entry (inflate error, CRC-32 mismatch)
// is logged and skipped; a damage that loses the way through the archive
// (unknown header, over-long name, missing data descriptor, truncated entry)
// is logged and ends the reading. Entries taken before stay taken.
int ReadZIPEntries(std::istream& s, uint64_t length, const ZIPEntryHandler& handler);

}  // namespace data
}  // namespace i2p

#endif
