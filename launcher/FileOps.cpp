/*
 * Wraps the POSIX file calls so that each failure comes back as false and a text built by
 * SystemError. Replacing a file goes through WriteWholeFile on a temporary name and then a rename,
 * and reading collects everything before it touches the caller's string. Modes are set explicitly
 * after creation, since the umask would otherwise narrow them.
 */
#include "launcher/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillgate {

namespace {

constexpr mode_t FILE_MODE = 0644;
constexpr mode_t FOLDER_MODE = 0755;

// write may take fewer bytes than it was given, so the view is advanced by n and the rest is tried
// again. On false, errno still holds the reason for the caller.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string SystemError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// A path that stat cannot reach, for example behind a folder without search permission, also
// counts as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(const std::string& path, std::string& out, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = SystemError("open", path, errno);
    return false;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError("read", path, errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Assigned only after a full read, so out keeps its old content on failure.
  out = std::move(data);
  return true;
}

bool WriteWholeFile(const std::string& path, std::string_view data, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    error = SystemError("open", path, errno);
    return false;
  }
  // the umask only narrows the mode of a new file; an old one keeps its own
  bool ok = fchmod(fd, FILE_MODE) == 0 && WriteAll(fd, data);
  // Saved before close, which may overwrite errno. A failing close counts as a write error too,
  // since delayed errors can surface there, but it does not displace an earlier one.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) error = SystemError("write", path, err);
  return ok;
}

bool ReplaceFile(const std::string& path, std::string_view data, std::string& error) {
  // The temporary file sits in the same folder because rename cannot cross file systems.
  const std::string tmp = path + ".tmp";
  if (!WriteWholeFile(tmp, data, error)) {
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    error = SystemError("rename", tmp, errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool MakeDirs(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "mkdir: empty path";
    return false;
  }
  // every prefix that ends before a "/", then the whole path
  for (size_t end = 1; end <= path.size(); end++) {
    if (end < path.size() && path[end] != '/') continue;
    // Skips the root and repeated or trailing slashes: "/a//b" makes "/a" at end 2, nothing at end
    // 3, and "/a//b" at end 5.
    if (path[end - 1] == '/') continue;
    const std::string prefix = path.substr(0, end);
    if (mkdir(prefix.c_str(), FOLDER_MODE) == 0) {
      // Reached only for a folder just made; one that was already there keeps its mode.
      if (chmod(prefix.c_str(), FOLDER_MODE) != 0) {
        error = SystemError("chmod", prefix, errno);
        return false;
      }
      continue;
    }
    int err = errno;
    // a folder that exists is fine, whatever mkdir said of it
    if (IsDirectory(prefix)) continue;
    // EEXIST here means that something other than a folder holds the name, so "not a directory"
    // tells the user more than "file exists".
    error = SystemError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
    return false;
  }
  return true;
}

}  // namespace quillgate
