/*
 * Finds the running program's folder and the folder of its resources. RunningProgramPath asks dyld
 * on macOS and reads /proc/self/exe elsewhere; ExeDir resolves links in that path and drops the
 * file name.
 */
#include "launcher/ProgramPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "launcher/FileOps.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace quillgate {

#if defined(__APPLE__)

bool RunningProgramPath(std::string& path, std::string& error) {
  uint32_t size = 0;
  // With no room to write, this call just sets size to the length needed.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    error = "_NSGetExecutablePath: ruta demasiado larga";
    return false;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(buf.data(), ec);
  if (ec) {
    error = "ruta del ejecutable: " + ec.message();
    return false;
  }
  path = p.string();
  return true;
}

#else

bool RunningProgramPath(std::string& path, std::string& error) {
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n < 0) {
    error = SystemError("readlink", "/proc/self/exe", errno);
    return false;
  }
  // readlink adds no terminator, so the length comes from n.
  path.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

#endif

bool ExeDir(std::string& dir, std::string& error) {
  std::string exe;
  if (!RunningProgramPath(exe, error)) return false;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  // If links cannot be resolved, the path is used as reported.
  if (ec) resolved = exe;
  dir = resolved.parent_path().string();
  return true;
}

std::string ResourcesDir(const std::string& exeBaseDir) {
  // "/x/Contents/MacOS" gives "/x/Contents/Resources". A trailing slash would make parent_path
  // drop only the slash.
  std::filesystem::path resources = std::filesystem::path(exeBaseDir).parent_path() / "Resources";
  if (PathExists(resources.string())) return resources.string();
  return exeBaseDir;
}

}  // namespace quillgate
