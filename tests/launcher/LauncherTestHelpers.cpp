#include "launcher/LauncherTestHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace launchertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const TEMPLATE_USER_JS =
    "user_pref(\"network.proxy.type\", 2);\n"
    "user_pref(\"network.proxy.autoconfig_url\", \"file://__PROFILE_DIR__/proxy.pac\");\n"
    "// again: file://__PROFILE_DIR__/proxy.pac\n"
    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";

// A file that cannot be opened gives an empty string, the same as an empty file; RouterPid and
// ChildrenOfThisProcess count on that instead of an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so a process started next finds the
  // content written.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

int Mode(const std::string& path) {
  struct stat st;
  // Links are followed here, and the mask keeps the setuid, setgid and sticky bits beside the
  // usual nine.
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Empty lines inside the text are kept, but a final line end adds none: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> MainLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : SplitLines(out))
    if (l.rfind("Esperando a que la red vantro levante...", 0) != 0) lines.push_back(l);
  return lines;
}

// A folder that cannot be opened gives an empty list. The names come in directory order, which is
// unspecified, so sort them before comparing.
std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // The size test comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  return names;
}

std::string PythonInterpreter() {
  // The first call runs Python and later calls reuse its answer; if that run fails, plain
  // "python3" is left to the PATH.
  static const std::string path = [] {
    auto r = testutil::RunProcess({"/bin/sh", "-c", "exec python3 -c 'import sys; print(sys.executable)'"}, 60s);
    std::string p = r.exited && r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    return p.empty() ? std::string("python3") : p;
  }();
  return path;
}

std::string CertsDir() { return testutil::SourceDir() + "/tests/netdb/certs"; }
std::string LauncherPyDir() { return testutil::SourceDir() + "/tests/launcher/py"; }

namespace {

Oracle Ask(const std::vector<std::string>& requests) {
  auto r = testutil::RunPythonScript("launcher/py/name_log.py", requests, true);
  Oracle o;
  o.ok = r.ok;
  o.skipped = r.skipped;
  o.error = r.error;
  return o;
}

}  // namespace

Oracle MakeNameLogFixtures(const std::string& dir) { return Ask({"fixtures " + dir}); }

Oracle MakeNameLog(const std::string& dir, const std::vector<std::string>& pairs) {
  std::string request = "log " + dir;
  // With dir /tmp/a and the pair n=d the request is the single string "log /tmp/a n=d".
  for (const auto& p : pairs) request += " " + p;
  return Ask({request});
}

std::string PythonIdent(const std::string& keysFile) {
  auto r = testutil::RunPythonScript("launcher/py/name_log.py", {"ident " + keysFile}, true);
  // A failure gives an empty string and drops its reason, so a test should check for empty before
  // comparing.
  return r.ok ? r.lines[0] : "";
}

// ------------------------------------------------------------------ ApiStub

ApiStub::~ApiStub() { Stop(); }

bool ApiStub::Start(e2e::TestNamespace* net, const std::string& mode, uint16_t port,
                    const std::vector<std::string>& routes, std::string& error,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {PythonInterpreter(), testutil::SourceDir() + "/tests/netdb/py/reseed_servers.py", mode,
                                   "--lifetime", "300", "--port", std::to_string(port)};
  if (mode == "https")
    args.insert(args.end(), {"--cert", CertsDir() + "/server.crt", "--key", CertsDir() + "/server.key"});
  // Routes are taken two at a time; a last path without its spec would be left out.
  for (size_t i = 0; i + 1 < routes.size(); i += 2) args.insert(args.end(), {"--route", routes[i], routes[i + 1]});
  args.insert(args.end(), extra.begin(), extra.end());
  if (net) {
    m_Process = net->Start(args);
  } else {
    m_Process = std::make_shared<testutil::ChildProcess>();
    // The pointer is cleared on failure, so both ways of starting report it as null to the check
    // below.
    if (!m_Process->Start(args)) m_Process.reset();
  }
  if (!m_Process) {
    error = "cannot start reseed_servers.py";
    return false;
  }
  // python starts slowly on a loaded machine
  testutil::WaitUntil([&] { return testutil::ListeningPort(Output()) || !m_Process->Running(); }, 60s);
  // The port is read from the stub's own output because the caller may have asked for 0; a result
  // of 0 means that none was announced.
  m_Port = testutil::ListeningPort(Output());
  if (!m_Port) {
    error = "reseed_servers.py did not listen: " + Output() + m_Process->Result().err;
    return false;
  }
  return true;
}

std::string ApiStub::Base() const { return "https://127.0.0.1:" + std::to_string(m_Port); }

std::string ApiStub::Output() { return m_Process ? m_Process->Result().out : ""; }

size_t ApiStub::Count(const std::string& text) {
  size_t n = 0;
  // Lines are counted, not occurrences, so a line that holds the text twice adds one.
  for (const auto& line : SplitLines(Output()))
    if (line.find(text) != std::string::npos) n++;
  return n;
}

size_t ApiStub::WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds deadline) {
  testutil::WaitUntil([&] { return Count(text) >= n; }, deadline);
  // The count is taken again after the wait, so it can be below n at the deadline or above it when
  // more lines arrived.
  return Count(text);
}

std::vector<std::string> ApiStub::Posts(const std::string& path) {
  std::vector<std::string> bodies;
  // The closing space keeps "/api/x" from matching "/api/xy"; the line "POST /api/x {}" yields the
  // body "{}".
  const std::string prefix = "POST " + path + " ";
  for (const auto& line : SplitLines(Output()))
    if (line.rfind(prefix, 0) == 0) bodies.push_back(line.substr(prefix.size()));
  return bodies;
}

// Calling this again does nothing once the process has ended. The process object is kept, so
// Output and the counts still work afterwards.
void ApiStub::Stop() {
  if (m_Process && m_Process->Running()) {
    m_Process->Signal(SIGKILL);
    m_Process->Wait(10s);
  }
}

// --------------------------------------------------------------- FakeBundle

namespace {

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

FakeBundle FakeBundle::Make(const std::string& root, const std::string& launcherProgram, bool resourcesBeside) {
  FakeBundle b;
  b.app = root + "/Brindlewood.app";
  const std::string macos = b.app + "/Contents/MacOS";
  // The path is filled in even when no launcher is copied, so it may name a file that does not
  // exist.
  b.launcher = macos + "/" + (launcherProgram.empty() ? std::string("quillgate") : fs::path(launcherProgram).filename().string());
  b.resources = resourcesBeside ? b.app + "/Contents/Resources" : macos;
  b.router = b.resources + "/vantro/vantro";
  b.browser = b.resources + "/firefox/Firefox.app/Contents/MacOS/firefox";
  b.profileTemplate = b.resources + "/profile";
  if (!launcherProgram.empty()) CopyExecutable(launcherProgram, b.launcher);
  // started through the interpreter itself, not a shim on the PATH
  std::string router = ReadFile(LauncherPyDir() + "/fake_router.py");
  // The script's first line is replaced: the substring starts at its line end, which then closes
  // the new "#!" line. A script that could not be read has no line end, and substr throws.
  WriteFile(b.router, "#!" + PythonInterpreter() + router.substr(router.find('\n')));
  // A file made by WriteFile has no execute permission, so it must be set before the launcher can
  // start the router.
  fs::permissions(b.router, fs::perms(0755));
  CopyExecutable(LauncherPyDir() + "/fake_browser.sh", b.browser);
  WriteFile(b.profileTemplate + "/user.js", TEMPLATE_USER_JS);
  WriteFile(b.profileTemplate + "/proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  if (dnsDomainIs(host, \".i2p\")) return \"PROXY 127.0.0.1:4444\";\n"
            "  return \"DIRECT\";\n"
            "}\n");
  return b;
}

std::string StubbedLauncher() { return std::string(VANTRO_BINARY_DIR) + "/tests/launcher/quillgate_stubbed"; }
std::string ShippedLauncher() { return std::string(VANTRO_BINARY_DIR) + "/launcher/quillgate"; }

// -------------------------------------------------------------- LauncherRun

LauncherRun::LauncherRun(const std::string& dir, FakeBundle b)
    : home(dir + "/home"), record(dir + "/record"), bundle(std::move(b)), program(bundle.launcher) {
  // The program was taken from the bundle member, not from the parameter, which had been moved
  // from by then; this relies on bundle being declared before program.
  fs::create_directories(home);
  fs::create_directories(record);
  // The wait ends at the first answer, so a long pause costs little; it
  // leaves the stand-in router, a Python program, 15 s to start.
  env["QUILLGATE_TEST_READINESS_PAUSE_MS"] = "250";
  // Both pauses are only defaults: Start reads the map, so a test may replace them up to that
  // call.
  env["QUILLGATE_TEST_CYCLE_PAUSE_MS"] = "60000";
}

std::string LauncherRun::AppDir() const { return home + "/Library/Application Support/Brindlewood"; }
std::string LauncherRun::DataDir() const { return AppDir() + "/vantro-data"; }
std::string LauncherRun::ProfileDir() const { return AppDir() + "/profile"; }

pid_t LauncherRun::RouterPid() const {
  const std::string text = ReadFile(RecordFile("router.pid"));
  // Text that is not a number makes stol throw; only an empty or absent file gives -1.
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

std::shared_ptr<testutil::ChildProcess> LauncherRun::Start(e2e::TestNamespace& net) {
  std::vector<std::string> args = {"env", "HOME=" + home, "FAKE_RECORD_DIR=" + record};
  // These follow HOME and FAKE_RECORD_DIR, and env applies assignments in order, so an entry of
  // the same name wins.
  for (const auto& [name, value] : env) args.push_back(name + "=" + value);
  if (!umask.empty() || !input.empty()) {
    // the shell sets the mask and the input and execs: the pid stays the launcher's
    std::string script = umask.empty() ? "" : "umask " + umask + " && ";
    script += "exec \"$0\"";
    if (!input.empty()) script += " < \"$1\"";
    // The program becomes $0 and the input $1, so spaces in their paths do no harm. With umask 077
    // and an input, the script reads: umask 077 && exec "$0" < "$1".
    args.insert(args.end(), {"sh", "-c", script, program, input});
  } else {
    args.push_back(program);
  }
  return net.Start(args);
}

// False means either that it did not start, with result left as it was, or that it was killed at
// the deadline, with result holding the output up to then.
bool LauncherRun::Run(e2e::TestNamespace& net, testutil::ProcessResult& result, std::chrono::milliseconds deadline) {
  auto p = Start(net);
  if (!p) return false;
  bool ended = p->Wait(deadline);
  if (!ended) {
    p->Signal(SIGKILL);
    p->Wait(10s);
  }
  result = p->Result();
  return ended;
}

// The test for a positive pid keeps RouterPid's -1 from passing as a process that has ended.
bool ProcessGone(pid_t pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

std::set<pid_t> ChildrenOfThisProcess() {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read past its last ")"
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    // A process may end between the listing and this read; its stat is then empty and it is passed
    // over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // For "41 (sh) Z 40" the rest is " Z 40", which gives state Z and parent 40.
    if (rest >> state >> parent && parent == getpid()) children.insert(std::stoi(name));
  }
  return children;
}

}  // namespace launchertest
