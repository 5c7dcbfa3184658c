/*
 * Keeps the application name, data folder and certificates folder in file-local strings and builds
 * the paths of the router's files from them. The name feeds the default data folder, which in turn
 * feeds the default certificates folder, so the setters have to run in that order, and Init comes
 * after the data folder is chosen. HashedStorage keeps its own root: SetPlace fixes it, Init
 * creates the subfolders below it, and Path maps a key to a file inside one of them.
 */
#include "base/FS.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/Log.h"

namespace stdfs = std::filesystem;

namespace i2p {
namespace fs {

const std::string dirSep = "/";

namespace {
// Written during start-up only, before other threads exist.
std::string appName = "norvad";
std::string dataDir;
std::string certsDir;
TagsCleanupHook tagsCleanupHook;
}  // namespace

const std::string& GetAppName() { return appName; }

void SetAppName(const std::string& name) { appName = name; }

void DetectDataDir(const std::string& path, bool /*isService*/) {
  if (!path.empty()) {
    dataDir = path;
    return;
  }
  const char* home = std::getenv("HOME");
  // The name is copied into the path here, so a later SetAppName does not move the folder. With
  // HOME unset the path starts at the file-system root: "/Library/Application Support/norvad".
  dataDir = std::string(home ? home : "") + "/Library/Application Support/" + appName;
}

const std::string& GetDataDir() { return dataDir; }

std::string GetUTF8DataDir() { return dataDir; }

void SetCertsDir(const std::string& path) {
  if (path.empty()) {
    certsDir = DataDirPath("certificates");
    return;
  }
  certsDir = path;
  // Joins add their own separator, so "/etc/certs/" is kept as "/etc/certs".
  if (certsDir.back() == '/') certsDir.pop_back();
}

const std::string& GetCertsDir() { return certsDir; }

void SetTagsCleanupHook(TagsCleanupHook hook) { tagsCleanupHook = std::move(hook); }

bool Init() {
  // The default folder sits below Library/Application Support, which need not
  // exist yet, so the parents are created too.
  if (!stdfs::exists(dataDir)) stdfs::create_directories(dataDir);

  std::string destinations = DataDirPath("destinations");
  if (!stdfs::exists(destinations)) stdfs::create_directory(destinations);

  std::string tags = DataDirPath("tags");
  if (stdfs::exists(tags)) {
    // Runs only for a folder left by an earlier start, so the hook must be installed before Init.
    if (tagsCleanupHook) tagsCleanupHook(tags);
  } else {
    stdfs::create_directory(tags);
  }

  // Created in the data folder even when SetCertsDir has chosen another place.
  std::string certificates = DataDirPath("certificates");
  if (!stdfs::exists(certificates)) stdfs::create_directory(certificates);
  return true;
}

bool Exists(const std::string& path) { return stdfs::exists(path); }

bool ReadDir(const std::string& path, std::vector<std::string>& files) {
  if (!stdfs::exists(path)) return false;
  for (const auto& entry : stdfs::directory_iterator(path)) {
    if (entry.is_regular_file()) files.push_back(path + dirSep + entry.path().filename().string());
  }
  return true;
}

bool Remove(const std::string& path) {
  if (!stdfs::exists(path)) return false;
  return stdfs::remove(path);
}

uint32_t GetLastUpdateTime(const std::string& path) {
  // With an error code the call does not throw, so a missing file simply yields 0.
  std::error_code ec;
  auto ftime = stdfs::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock may count from a different epoch than the system clock, hence the conversion
  // before seconds are taken.
  auto sys = std::chrono::file_clock::to_sys(ftime);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs > 0 ? static_cast<uint32_t>(secs) : 0;
}

bool CreateDirectory(const std::string& path) {
  if (stdfs::is_directory(path)) return true;
  return stdfs::create_directory(path);
}

bool CreateAndReserveFile(const std::string& path, uint64_t size) {
  if (stdfs::exists(path)) return false;
  {
    // The inner scope closes the stream before the file is resized by path.
    std::ofstream f(path, std::ios::out | std::ios::binary);
    if (!f.is_open()) return false;
  }
  if (size) {
    try {
      stdfs::resize_file(path, size);
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "FS: Can't resize file ", path, " to ", size, " : ", ex.what());
      return false;
    }
  }
  return true;
}

void HashedStorage::SetPlace(const std::string& path) { root = path + dirSep + name; }

bool HashedStorage::Init(const char* alphabet, size_t count) {
  try {
    if (!stdfs::exists(root)) stdfs::create_directories(root);
    // Stops at count or at the terminating NUL, whichever comes first.
    for (size_t i = 0; i < count && alphabet[i]; i++) {
      std::string sub = root + dirSep + prefix1 + alphabet[i];
      // A file in the place of a subfolder is an error too: create_directory
      // throws or reports false for it.
      if (stdfs::is_directory(sub)) continue;
      if (!stdfs::create_directory(sub)) return false;
    }
  } catch (const std::exception& ex) {
    LogPrint(eLogCritical, "FS: Can't init storage ", root, ": ", ex.what());
    i2p::log::ThrowFatal("Can't init FS storage ", root, ": ", ex.what());
    return false;
  }
  return true;
}

// Only builds the string and touches no disk. With prefixes "r" and "routerInfo-" and suffix
// "dat", the key "a/b" gives root/ra/routerInfo-a-b.dat. The subfolder comes from the cleaned key,
// so "/x" lands in "r-", and the alphabet given to Init must cover such characters.
std::string HashedStorage::Path(const std::string& ident) const {
  std::string safe = ident;
  for (char& c : safe)
    if (c == '/' || c == '\\') c = '-';
  std::string path = root + dirSep + prefix1;
  if (!safe.empty()) path += safe[0];
  path += dirSep + prefix2 + safe + "." + suffix;
  return path;
}

void HashedStorage::Remove(const std::string& ident) {
  std::string path = Path(ident);
  if (stdfs::exists(path)) stdfs::remove(path);
}

void HashedStorage::Iterate(FilenameVisitor v) {
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) v(entry.path().string());
  }
}

void HashedStorage::Traverse(std::vector<std::string>& files) {
  Iterate([&files](const std::string& path) { files.push_back(path); });
}

}  // namespace fs
}  // namespace i2p
