/*
 * Small helpers for the data tests: running reference scripts, parsing their answers, reading and
 * writing whole binary files, and finding programs.
 */
#include "DataTestHelpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/TestPaths.h"

namespace datatest {

PyResult RunPython(const std::string& script, const std::vector<std::string>& requests) {
  return testutil::RunPythonScript("data/py/" + script, requests, true);
}

// Splits each word at its first '=', so "a=b=c" gives a the value "b=c". Words without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ParseFacts(const std::string& line) {
  std::map<std::string, std::string> facts;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) facts[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return facts;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace datatest
