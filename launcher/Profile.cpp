/*
 * Copies a folder tree unless its target exists, and points a profile's user.js at its proxy.pac.
 * CopyDir starts CopyTree, which recurses over the names from ListFolder and passes everything but
 * folders to CopyFile. PrepareProfile works separately and needs both files in place already.
 * Failures return false with the reason in error.
 */
#include "launcher/Profile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "launcher/FileOps.h"

namespace quillgate {

namespace {

bool ListFolder(const std::string& dir, std::vector<std::string>& names, std::string& error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    error = SystemError("open", dir, errno);
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells which, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved before closedir can change it.
  int err = errno;
  closedir(d);
  if (err) {
    error = SystemError("readdir", dir, err);
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

bool CopyFile(const std::string& from, const std::string& to, std::string& error) {
  std::string data;
  return ReadWholeFile(from, data, error) && WriteWholeFile(to, data, error);
}

// Copies src (a folder or anything else) to dst, below it first.
bool CopyTree(const std::string& src, const std::string& dst, bool root, std::string& error) {
  struct stat st;
  // the template itself may be reached through a link; entries below it are
  // taken as they are, a link to a file being read through
  int r = root ? stat(src.c_str(), &st) : lstat(src.c_str(), &st);
  if (r != 0) {
    error = SystemError("lstat", src, errno);
    return false;
  }
  // Below the root a link to a folder is not a folder to lstat, so it is never descended into and
  // a loop of links cannot recurse.
  if (!S_ISDIR(st.st_mode)) return CopyFile(src, dst, error);
  if (!MakeDirs(dst, error)) return false;
  std::vector<std::string> names;
  if (!ListFolder(src, names, error)) return false;
  for (const auto& name : names)
    if (!CopyTree(src + "/" + name, dst + "/" + name, false, error)) return false;
  return true;
}

}  // namespace

bool CopyDir(const std::string& src, const std::string& dst, std::string& error) {
  if (PathExists(dst)) return true;
  return CopyTree(src, dst, true, error);
}

bool PrepareProfile(const std::string& profileDir, std::string& error) {
  const std::string pac = profileDir + "/proxy.pac";
  struct stat st;
  // Checked before user.js is touched, so a profile without proxy.pac stays unchanged.
  if (stat(pac.c_str(), &st) != 0) {
    error = "no se encontró proxy.pac en " + profileDir + ": " + SystemError("stat", pac, errno);
    return false;
  }
  const std::string userJs = profileDir + "/user.js";
  std::string content, readError;
  if (!ReadWholeFile(userJs, content, readError)) {
    error = "no se pudo leer user.js: " + readError;
    return false;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(pac, ec);
  if (ec) abs = pac;
  const std::string url = "file://" + abs.lexically_normal().string();
  const std::string placeholder = PROFILE_PLACEHOLDER;
  // The search resumes after the inserted URL. On a later run no placeholder is found and the same
  // content is written back.
  for (size_t at = content.find(placeholder); at != std::string::npos; at = content.find(placeholder, at + url.size())) {
    content.replace(at, placeholder.size(), url);
  }
  return WriteWholeFile(userJs, content, error);
}

}  // namespace quillgate
