#include "router/RouterKeyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/Log.h"

namespace i2p {

std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return bytes;
}

namespace {

bool WriteAll(int fd, const uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteKeyFile(const std::string& path, const uint8_t* buf, size_t len) {
  const std::string tmp = path + ".tmp";
  // A leftover temporary file may have another mode: start afresh.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogPrint(eLogError, "Router: Can't create ", tmp, ": ", std::strerror(errno));
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, buf, len) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    struct stat st {};
    ok = ::stat(tmp.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == len;
    if (!ok) err = EIO;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    LogPrint(eLogError, "Router: Can't save ", path, ": ", std::strerror(err));
    ::unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace i2p
