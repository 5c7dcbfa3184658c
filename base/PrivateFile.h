#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace i2p {
namespace fs {

// Writes buf to path so that no other user can read it at any moment and a
// crash never leaves half a file under the real name: a fresh "<path>.tmp"
// with mode 0600, synced, its size checked, then renamed over path. On
// failure the temporary file is removed, path is left as it was, and error
// says what failed ("Can't create <tmp>: ...", "Can't write <tmp>: ...",
// "Can't replace <path>: ...") for the caller to log under its own name.
bool WritePrivateFile(const std::string& path, const uint8_t* buf, size_t len,
                      std::string& error);

// The same for a file anyone may read (the umask decides), not synced: a
// process that ends in the middle leaves the old file, never an empty one.
bool ReplaceFile(const std::string& path, const uint8_t* buf, size_t len, std::string& error);

}  // namespace fs
}  // namespace i2p
