#ifndef ROUTER_ROUTER_KEY_FILES_H
#define ROUTER_ROUTER_KEY_FILES_H

// Reading and writing the router's private key files. They hold secrets, so
// they are written owner-only, and never in place: a crash or a full disk
// during the write must leave the previous file intact.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace i2p {

// The whole file; nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& path);

// Writes len bytes to a temporary file of mode 0600 next to path, checks that
// every byte reached the disk and renames it over path. False (logged) on any
// failure, with path left as it was.
bool WriteKeyFile(const std::string& path, const uint8_t* buf, size_t len);

// Renames path to backup, or to backup.1, backup.2, ... whichever is free
// first, so that an earlier backup is never replaced. The new name; nothing,
// with the reason in error, when path could not be renamed (it is then
// where it was).
std::optional<std::string> MoveAside(const std::string& path, const std::string& backup,
                                     std::string& error);

}  // namespace i2p

#endif
