#include "base/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace i2p {
namespace fs {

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

bool Fail(std::string& error, const char* what, const std::string& path, int err,
          const std::string& tmp) {
  error = std::string(what) + path + ": " + std::strerror(err);
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

namespace {

// The temporary file "<path>.tmp" gets mode (the umask applies unless
// exact), then is renamed over path.
bool WriteReplacing(const std::string& path, const uint8_t* buf, size_t len, mode_t mode, bool exact,
                    bool sync, std::string& error) {
  const std::string tmp = path + ".tmp";
  // A leftover temporary file may have another mode or owner: start afresh.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "Can't create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // The umask can only take bits away, but be explicit about the result.
  bool ok = (!exact || ::fchmod(fd, mode) == 0) && WriteAll(fd, buf, len) && (!sync || ::fsync(fd) == 0);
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
  if (!ok) return Fail(error, "Can't write ", tmp, err, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(error, "Can't replace ", path, errno, tmp);
  return true;
}

}  // namespace

bool WritePrivateFile(const std::string& path, const uint8_t* buf, size_t len,
                      std::string& error) {
  return WriteReplacing(path, buf, len, S_IRUSR | S_IWUSR, true, true, error);
}

bool ReplaceFile(const std::string& path, const uint8_t* buf, size_t len, std::string& error) {
  return WriteReplacing(path, buf, len, 0644, false, false, error);
}

}  // namespace fs
}  // namespace i2p
