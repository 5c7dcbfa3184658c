#ifndef TESTS_COMMON_TEST_PATHS_H
#define TESTS_COMMON_TEST_PATHS_H

#include <string>

namespace testutil {

std::string SourceDir();             // the repository's top folder
std::string FixturesDir();           // committed reference data (tests/fixtures)
std::string VantroBinary();          // path of the built router program
// A fresh, empty folder under the build tree, removed by the caller or at the next run.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

}  // namespace testutil

#endif
