/*
 * Feeds request lines to a python3 script through a temporary file and sorts the outcome into ok,
 * skipped or failed. RunPythonScript takes the output and wait status from RunWithInput and tests
 * them in order: start failure, a SKIP line, exit status, line count and, on request, ERROR lines.
 * The first that applies decides the result.
 */
#include "common/PyRunner.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/TestPaths.h"

namespace testutil {

namespace {

// The script's standard output and error together, and its wait status;
// -1 when it could not be started.
int RunWithInput(const std::string& script, const std::vector<std::string>& requests,
                 std::string& out) {
  std::string dir = MakeTempDir("py");
  std::string input = dir + "/requests.txt";
  {
    // The inner scope closes the file, and so flushes it, before the shell opens it as the
    // script's input.
    std::ofstream f(input);
    for (const auto& r : requests) f << r << "\n";
  }
  std::string cmd = "python3 '" + SourceDir() + "/tests/" + script + "' < '" + input + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    RemoveTree(dir);
    return -1;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  RemoveTree(dir);
  return status;
}

}  // namespace

bool OraclesRequired() {
  const char* v = std::getenv("VANTRO_REQUIRE_ORACLES");
  return v && std::strcmp(v, "1") == 0;
}

PyResult RunPythonScript(const std::string& script, const std::vector<std::string>& requests,
                         bool errorLinesFail) {
  PyResult res;
  std::string out;
  int status = RunWithInput(script, requests, out);
  if (status == -1) {
    res.skipped = true;
    res.error = "cannot start python3";
    return res;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) res.lines.push_back(line);
  // Tested before the exit status, so a script may print SKIP and still exit with a nonzero
  // status.
  if (!res.lines.empty() && res.lines[0].rfind("SKIP", 0) == 0) {
    res.skipped = true;
    res.error = res.lines[0];
    return res;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // 127: the shell found no python3
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) res.skipped = true;
    res.error = "python3 " + script + " failed: " + out;
    return res;
  }
  // Standard error is merged into out, so a warning adds to the count: three requests with three
  // answers and one warning give four lines and fail.
  if (res.lines.size() != requests.size()) {
    res.error = "python3 " + script + ": expected " + std::to_string(requests.size()) +
                " lines, got: " + out;
    return res;
  }
  if (errorLinesFail) {
    for (const auto& line : res.lines) {
      if (line.rfind("ERROR", 0) == 0) {
        res.error = "python3 " + script + ": " + line;
        return res;
      }
    }
  }
  res.ok = true;
  return res;
}

}  // namespace testutil
