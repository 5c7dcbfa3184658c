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
  PyResult res;
  std::string dir = testutil::MakeTempDir("datapy");
  std::string input = dir + "/requests.txt";
  {
    std::ofstream out(input);
    for (const auto& r : requests) out << r << "\n";
  }
  std::string cmd = "python3 '" + testutil::SourceDir() + "/tests/data/py/" + script + "' < '" +
                    input + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    res.skipped = true;
    res.error = "cannot start python3";
    testutil::RemoveTree(dir);
    return res;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  testutil::RemoveTree(dir);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) res.lines.push_back(line);
  if (!res.lines.empty() && res.lines[0].rfind("SKIP", 0) == 0) {
    res.skipped = true;
    res.error = res.lines[0];
    return res;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) res.skipped = true;
    res.error = "python3 " + script + " failed: " + out;
    return res;
  }
  if (res.lines.size() != requests.size()) {
    res.error = "python3 " + script + ": expected " + std::to_string(requests.size()) +
                " lines, got: " + out;
    return res;
  }
  for (const auto& line : res.lines) {
    if (line.rfind("ERROR", 0) == 0) {
      res.error = "python3 " + script + ": " + line;
      return res;
    }
  }
  res.ok = true;
  return res;
}

std::map<std::string, std::string> ParseFacts(const std::string& line) {
  std::map<std::string, std::string> facts;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) facts[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return facts;
}

std::string ToHex(const uint8_t* buf, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len);
  for (size_t i = 0; i < len; i++) {
    s += digits[buf[i] >> 4];
    s += digits[buf[i] & 0x0F];
  }
  return s;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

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
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace datatest
