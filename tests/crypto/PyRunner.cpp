/*
 * Feeds request lines to a Python script through a temporary file and a shell pipe, then sorts the
 * outcome into ok, skipped or failed. Success needs exit status 0 and one output line per request,
 * so callers can match answers to requests by index. The hex helpers convert the bytes that such
 * lines carry.
 */
#include "PyRunner.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "common/TestPaths.h"

namespace testutil {

PyResult RunPython(const std::string& script, const std::vector<std::string>& requests) {
  PyResult res;
  std::string dir = MakeTempDir("py");
  std::string input = dir + "/requests.txt";
  {
    // The inner scope closes the stream, so the requests are written out before the shell opens
    // the file.
    std::ofstream out(input);
    for (const auto& r : requests) out << r << "\n";
  }
  std::string cmd = "python3 '" + SourceDir() + "/tests/crypto/py/" + script + "' < '" + input +
                    "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    res.skipped = true;
    res.error = "cannot start python3";
    RemoveTree(dir);
    return res;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  // The script reads its input from this directory, so it goes only after pclose has waited for
  // the end.
  RemoveTree(dir);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without '\n' still counts; "a\nb" and "a\nb\n" both give two lines.
    if (nl == std::string::npos) nl = out.size();
    res.lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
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
  if (res.lines.size() != requests.size()) {
    res.error = "python3 " + script + ": expected " + std::to_string(requests.size()) +
                " lines, got: " + out;
    return res;
  }
  res.ok = true;
  return res;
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
  // An odd last digit is dropped, and std::stoi throws when a pair does not start with a hex
  // digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace testutil
