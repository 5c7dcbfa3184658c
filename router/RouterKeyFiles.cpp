/*
 * Reads and writes key files as whole blocks of bytes and renames an existing file to a free
 * backup name. The functions share no state, so each call stands on its own. Failure comes back in
 * the return value, and the caller decides what to do next.
 */
#include "router/RouterKeyFiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/Log.h"
#include "base/PrivateFile.h"

namespace i2p {

std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return bytes;
}

bool WriteKeyFile(const std::string& path, const uint8_t* buf, size_t len) {
  std::string error;
  if (i2p::fs::WritePrivateFile(path, buf, len, error)) return true;
  LogPrint(eLogError, "Router: ", error);
  return false;
}

std::optional<std::string> MoveAside(const std::string& path, const std::string& backup,
                                     std::string& error) {
  constexpr int MAX_BACKUPS = 100;
  for (int n = 0; n < MAX_BACKUPS; n++) {
    // The first try carries no number: for the backup name "k" the names tried are k, k.1, k.2 and
    // so on up to k.99.
    std::string name = n ? backup + "." + std::to_string(n) : backup;
    std::error_code ec;
    // a dangling link counts as taken too
    if (std::filesystem::exists(std::filesystem::symlink_status(name, ec))) continue;
    std::filesystem::rename(path, name, ec);
    if (ec) {
      error = ec.message();
      return std::nullopt;
    }
    return name;
  }
  error = "no free name from " + backup + " to " + backup + "." + std::to_string(MAX_BACKUPS - 1);
  return std::nullopt;
}

}  // namespace i2p
