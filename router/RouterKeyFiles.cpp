#include "router/RouterKeyFiles.h"

#include <fstream>
#include <iterator>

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

}  // namespace i2p
