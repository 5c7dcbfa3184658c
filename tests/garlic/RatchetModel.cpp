/*
 * Runs the Python models in one python3 subprocess per call and turns their standard output into
 * parsed JSON trees. RunModel and RunScript build the command line, Run fills in the interpreter
 * and starts it, and ReadAnswers sorts the outcome into success, skipped or error. One ModelResult
 * is passed down by reference and carries the verdict and the answers back up.
 */
#include "RatchetModel.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "common/Subprocess.h"
#include "common/TestPaths.h"

namespace ratchettest {

namespace {

std::string PyDir() { return testutil::SourceDir() + "/tests/garlic/py"; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Expects one JSON object per output line and skips blank lines. On failure res.error says why,
// and trees read before a bad line stay in res.
bool ReadAnswers(const testutil::ProcessResult& run, const std::string& what, size_t expected,
                 ModelResult& res) {
  if (!run.exited || run.status != 0) {
    // A missing module shows up only as Python's exception name on stderr, and 127 is the usual
    // status for a command not found. Both mean skipped; other failures set error alone.
    if (run.err.find("ModuleNotFoundError") != std::string::npos ||
        (run.exited && run.status == 127)) {
      res.skipped = true;
      res.error = "python3 or a module of " + what + " is missing: " + run.err;
    } else
      res.error = what + " failed: " + run.err + run.out;
    return false;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Tree t;
    try {
      std::istringstream in(line);
      boost::property_tree::read_json(in, t);
    } catch (const std::exception& e) {
      res.error = what + " output is not JSON: " + line;
      return false;
    }
    res.trees.push_back(t);
  }
  // Callers index the answers by request, so a short or long list is an error even after exit
  // status 0.
  if (res.trees.size() != expected) {
    res.error = what + " gave " + std::to_string(res.trees.size()) + " answers for " +
                std::to_string(expected) + " requests: " + run.err;
    return false;
  }
  return true;
}

// An empty PATH entry means the current directory, as in a shell. Returns an empty string when no
// executable is found.
std::string FindPython() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// cmd[0] is only a placeholder that the interpreter's full path replaces, so cmd must not be
// empty.
bool Run(std::vector<std::string> cmd, const std::string& what, size_t expected, ModelResult& res) {
  cmd[0] = FindPython();
  if (cmd[0].empty()) {
    res.skipped = true;
    res.error = "python3 is not installed";
    return false;
  }
  auto run = testutil::RunProcess(cmd, std::chrono::seconds(60));
  return ReadAnswers(run, what, expected, res);
}

}  // namespace

ModelResult RunModel(const std::vector<std::vector<std::string>>& requests) {
  ModelResult res;
  // With -c, sys.argv[0] is "-c" itself, so the module directory is argv[1] and the requests begin
  // at argv[2].
  static const char* driver =
      "import json, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import ratchet_model\n"
      "for request in sys.argv[2:]:\n"
      "    ratchet_model.main(json.loads(request))\n"
      "    sys.stdout.flush()\n";
  std::vector<std::string> cmd{"python3", "-c", driver, PyDir()};
  for (const auto& r : requests) {
    std::string json = "[";
    for (size_t i = 0; i < r.size(); i++) {
      if (i) json += ',';
      json += JsonString(r[i]);
    }
    cmd.push_back(json + "]");
  }
  res.ok = Run(cmd, "ratchet_model.py", requests.size(), res);
  return res;
}

ModelResult RunScript(const std::string& script, const std::vector<std::string>& args) {
  ModelResult res;
  std::vector<std::string> cmd{"python3", PyDir() + "/" + script};
  cmd.insert(cmd.end(), args.begin(), args.end());
  res.ok = Run(cmd, script, 1, res);
  return res;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

Bytes Unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// An answer without an "error" key counts as a success.
std::string ModelError(const Tree& t) { return t.get<std::string>("error", ""); }

bool LacksMLKEM(const Tree& t) { return ModelError(t).find("not available") != std::string::npos; }

}  // namespace ratchettest
