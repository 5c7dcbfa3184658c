/*
 * Locates the source tree, fixtures and router program from build-time macros, with environment
 * variables overriding the last two, and manages temporary folders.
 */
#include "common/TestPaths.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace testutil {

std::string SourceDir() { return VANTRO_SOURCE_DIR; }

std::string FixturesDir() {
  if (const char* env = std::getenv("VANTRO_FIXTURES")) return env;
  return SourceDir() + "/tests/fixtures";
}

std::string VantroBinary() {
  if (const char* env = std::getenv("VANTRO_BIN")) return env;
  return std::string(VANTRO_BINARY_DIR) + "/daemon/vantro";
}

std::string MakeTempDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  namespace fs = std::filesystem;
  // Pid and counter keep parallel processes and repeated calls apart: the first call with tag "py"
  // in process 4120 gives py-4120-1.
  fs::path p = fs::path(VANTRO_BINARY_DIR) / "test-tmp" /
               (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  // An earlier run may have had the same pid and left its folder behind.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, which is ignored, instead of throwing.
  std::filesystem::remove_all(path, ec);
}

}  // namespace testutil
