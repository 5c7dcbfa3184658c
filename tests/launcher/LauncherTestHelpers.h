#ifndef TESTS_LAUNCHER_LAUNCHER_TEST_HELPERS_H
#define TESTS_LAUNCHER_LAUNCHER_TEST_HELPERS_H

// What the launcher's tests share: files, the independent name-log writer
// (py/name_log.py), the loopback API stub (tests/netdb/py/reseed_servers.py),
// a fake bundle laid out as a macOS application (the launcher's copy, a
// router and a browser that write down how they were started, a profile
// template) and the launcher run as a process in a test network namespace.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Subprocess.h"

namespace e2e {
class TestNamespace;
}

namespace launchertest {

// The launcher's fixed ports, free in every test namespace.
constexpr uint16_t API_PORT = 17443;  // the test copy's web API
constexpr uint16_t CONSOLE_PORT = 7070;

std::string ReadFile(const std::string& path);
// Writes content, making the folders first.
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Permission bits, or -1.
int Mode(const std::string& path);
// Lines of a file or text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);
// The launcher's output lines without its waiting messages.
std::vector<std::string> MainLines(const std::string& out);
// The names in dir that end in suffix.
std::vector<std::string> FilesEndingIn(const std::string& dir, const std::string& suffix);

// The interpreter that python3 on the PATH runs, resolved once: a version
// manager's shim in front of it can cost seconds per start.
std::string PythonInterpreter();

std::string CertsDir();       // tests/netdb/certs
std::string LauncherPyDir();  // tests/launcher/py

// name_log.py fixtures DIR; false with the reason (skipped: no oracle).
struct Oracle {
  bool ok = false, skipped = false;
  std::string error;
};
Oracle MakeNameLogFixtures(const std::string& dir);
// name_log.py log DIR NAME=DEST...: DIR/log.jsonl and DIR/cert.pem.
Oracle MakeNameLog(const std::string& dir, const std::vector<std::string>& pairs);
// The node identifier of a key file by name_log.py.
std::string PythonIdent(const std::string& keysFile);

// reseed_servers.py (https with the loopback certificate, or http) as the
// operator's web API, in a namespace or, without one, in the test's own.
class ApiStub {
 public:
  ~ApiStub();
  // mode "https", "http" (or another of the script's); port 0 for a free
  // one; routes as PATH SPEC pairs; extra arguments last.
  bool Start(e2e::TestNamespace* net, const std::string& mode, uint16_t port, const std::vector<std::string>& routes,
             std::string& error, const std::vector<std::string>& extra = {});
  uint16_t Port() const { return m_Port; }
  std::string Base() const;  // https://127.0.0.1:<port>
  std::string Output();
  size_t Count(const std::string& text);
  size_t WaitForCount(const std::string& text, size_t n, std::chrono::milliseconds deadline);
  // The bodies of the POSTs to path, in order.
  std::vector<std::string> Posts(const std::string& path);
  bool Running() { return m_Process && m_Process->Running(); }
  void Stop();

 private:
  std::shared_ptr<testutil::ChildProcess> m_Process;
  uint16_t m_Port = 0;
};

// A bundle below root:
//   Brindlewood.app/Contents/MacOS/<launcher>          copy of the launcher
//   Brindlewood.app/Contents/Resources/vantro/vantro   py/fake_router.py
//   .../Resources/firefox/Firefox.app/Contents/MacOS/firefox  py/fake_browser.sh
//   .../Resources/profile/{user.js,proxy.pac}
// With resourcesBeside false, the items lie in Contents/MacOS itself; with
// no launcherProgram, Contents/MacOS holds no launcher (a test that runs
// the flow in its own process).
struct FakeBundle {
  static FakeBundle Make(const std::string& root, const std::string& launcherProgram, bool resourcesBeside = true);
  std::string app, launcher, resources, router, browser, profileTemplate;
};

// The user.js of the template: the placeholder twice and a line without it.
extern const char* const TEMPLATE_USER_JS;

// The test copy of the launcher (API at 127.0.0.1:17443, trusting the test
// CA; the pauses settable) and the program as shipped.
std::string StubbedLauncher();
std::string ShippedLauncher();

// A launcher run: a home and a record folder of its own below dir.
struct LauncherRun {
  LauncherRun(const std::string& dir, FakeBundle bundle);
  std::string home, record;
  FakeBundle bundle;
  std::map<std::string, std::string> env;  // besides HOME, FAKE_RECORD_DIR and the short pauses
  std::string umask;                       // e.g. "077": run under it
  std::string input;                       // a file for its standard input (else the null device)
  std::string program;                     // what is started; the bundle's launcher by default

  std::string AppDir() const;   // $HOME/Library/Application Support/Brindlewood
  std::string DataDir() const;  // .../vantro-data
  std::string ProfileDir() const;
  std::string RecordFile(const std::string& name) const { return record + "/" + name; }
  pid_t RouterPid() const;  // from router.pid, or -1

  // Starts the launcher in net; null when it could not be started.
  std::shared_ptr<testutil::ChildProcess> Start(e2e::TestNamespace& net);
  // Runs it to its end (false when still running at the deadline).
  bool Run(e2e::TestNamespace& net, testutil::ProcessResult& result,
           std::chrono::milliseconds deadline = std::chrono::seconds(60));
};

// True when pid names no process at all (not even a zombie).
bool ProcessGone(pid_t pid);

// The children of this process, zombies included: with PR_SET_CHILD_SUBREAPER
// set, what a launcher that ended left behind shows up among them.
std::set<pid_t> ChildrenOfThisProcess();

}  // namespace launchertest

#endif
