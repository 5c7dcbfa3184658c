#include "e2e/TestNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Every router listens on a port of its own (14000 + index); each also has an
// address of its own, but distinct ports keep the logs unambiguous.
constexpr uint16_t kBasePort = 14000;
constexpr size_t kLogTailLines = 40;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, size_t lines) {
  if (text.empty()) return text;  // a router that has not written its log yet
  size_t pos = text.size();
  for (size_t n = 0; pos > 0 && n <= lines; n++) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool Succeeded(const testutil::ProcessResult& r) { return r.exited && r.status == 0; }

std::string Failure(const std::string& what, const testutil::ProcessResult& r) {
  std::string s = what + " failed";
  if (!r.started)
    s += ": could not be started";
  else if (r.exited)
    s += " with status " + std::to_string(r.status);
  else
    s += " by signal " + std::to_string(r.signal);
  std::string err = Trim(r.err);
  if (!err.empty()) s += ": " + err;
  return s;
}

// A process that does not stop is rare and seldom comes again on demand:
// where its threads stand is written to the test's output before it is
// killed. gdb attaches by pid (only network namespaces separate us).
void DumpThreads(pid_t pid) {
  if (access("/usr/bin/gdb", X_OK) != 0) {
    std::cerr << "process " << pid << " did not stop in time (no gdb for its threads)\n";
    return;
  }
  auto r = testutil::RunProcess({"/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex",
                                 "thread apply all bt"},
                                60s);
  std::cerr << "process " << pid << " did not stop in time; its threads:\n" << r.out << r.err << "\n";
}

}  // namespace

bool StopProcess(testutil::ChildProcess& p, std::chrono::milliseconds deadline) {
  if (!p.Running()) return p.Wait(0ms);
  p.Signal(SIGTERM);
  if (p.Wait(deadline)) return true;
  DumpThreads(p.Pid());
  p.Signal(SIGKILL);
  p.Wait(10s);
  return false;
}

// ---------------------------------------------------------------- TestRouter

TestRouter::TestRouter(TestNamespace& ns, int index, const std::string& dir)
    : m_Net(ns),
      m_Index(index),
      m_Port(static_cast<uint16_t>(kBasePort + index)),
      m_Dir(dir),
      m_DataDir(dir + "/data"),
      m_LogFile(dir + "/router.log"),
      m_ConfFile(dir + "/router.conf") {
  const std::string port = std::to_string(m_Port);
  m_Options = {
      {"netid", "77"},
      {"reservedrange", "false"},  // 127.0.0.N is a reserved range
      {"host", Host()},
      {"address4", Host()},
      {"port", port},
      {"ntcp2.port", port},
      {"ssu2.port", port},
      // no interface holds 127.0.0.N, so its MTU would be the smallest
      {"ssu2.mtu4", "1500"},
      {"nettime.enabled", "false"},
      {"reseed.urls", ""},
      {"reseed.yggurls", ""},
      {"log", "file"},
      {"logfile", m_LogFile},
      {"loglevel", "debug"},
      // nothing listens that these tests do not ask for
      {"http.enabled", "false"},
      {"httpproxy.enabled", "false"},
      {"socksproxy.enabled", "false"},
      {"sam.enabled", "false"},
      {"bob.enabled", "false"},
      {"i2cp.enabled", "false"},
      {"i2pcontrol.enabled", "false"},
      {"upnp.enabled", "false"},
      {"addressbook.enabled", "false"},
      {"addressbook.defaulturl", ""},
      {"addressbook.subscriptions", ""},
  };
}

TestRouter::~TestRouter() {
  if (m_Process && m_Process->Running()) {
    m_Process->Signal(SIGKILL);
    m_Process->Wait(10s);
  }
}

std::string TestRouter::Host() const { return "127.0.0." + std::to_string(m_Index); }
std::string TestRouter::Host6() const { return "fd00::" + std::to_string(m_Index); }
std::string TestRouter::PidFile() const { return m_DataDir + "/norvad.pid"; }
std::string TestRouter::RouterInfoFile() const { return m_DataDir + "/router.info"; }

void TestRouter::UseHarness(std::vector<std::string> environment) {
  m_Harness = true;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    SetEnvironment(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
}

void TestRouter::SetOption(const std::string& name, const std::string& value) {
  for (auto& [n, v] : m_Options) {
    if (n == name) {
      v = value;
      return;
    }
  }
  m_Options.emplace_back(name, value);
}

std::string TestRouter::Option(const std::string& name) const {
  for (const auto& [n, v] : m_Options)
    if (n == name) return v;
  return "";
}

void TestRouter::SetEnvironment(const std::string& name, const std::string& value) {
  for (auto& [n, v] : m_Environment) {
    if (n == name) {
      v = value;
      return;
    }
  }
  m_Environment.emplace_back(name, value);
}

void TestRouter::AllowDescriptorExhaustion() {
#ifdef VANTRO_UBSAN_WARMUP
  // Options already in the test's environment stay; ours come last and win.
  auto append = [](const char* name, const std::string& more) {
    const char* old = std::getenv(name);
    return (old && *old) ? std::string(old) + ":" + more : more;
  };
  std::error_code ec;
  std::filesystem::create_directories(m_Dir, ec);
  const std::string suppressions = m_Dir + "/ubsan.supp";
  std::ofstream(suppressions, std::ios::trunc) << "vptr:*\n";
  SetEnvironment("UBSAN_OPTIONS", append("UBSAN_OPTIONS", "suppressions=" + suppressions));
  // the preloaded library comes before the address runtime, which is harmless
  // here: it neither allocates nor is checked for addresses
  SetEnvironment("ASAN_OPTIONS", append("ASAN_OPTIONS", "verify_asan_link_order=0"));
  SetEnvironment("LD_PRELOAD", append("LD_PRELOAD", VANTRO_UBSAN_WARMUP));
#endif
}

bool TestRouter::Start() {
  if (m_Process && m_Process->Running()) return false;
  std::error_code ec;
  std::filesystem::create_directories(m_DataDir, ec);
  if (ec) return false;
  {
    // The file, not the command line: a flag whose default is true (such as
    // reservedrange) can only be switched off there.
    std::ofstream conf(m_ConfFile, std::ios::trunc);
    for (const auto& [n, v] : m_Options) conf << n << " = " << v << "\n";
    if (!conf) return false;
  }
  // env execs the router, so the pid stays the router's own
  std::vector<std::string> args;
  if (!m_Environment.empty()) {
    args.push_back("env");
    for (const auto& [n, v] : m_Environment) args.push_back(n + "=" + v);
  }
  args.push_back(m_Harness ? std::string(VANTRO_HARNESS) : testutil::VantroBinary());
  args.push_back("--datadir=" + m_DataDir);
  args.push_back("--conf=" + m_ConfFile);
  m_Process = m_Net.Start(args);
  return m_Process != nullptr;
}

std::string TestRouter::Log() const { return ReadFile(m_LogFile); }

bool TestRouter::WaitForLog(const std::string& text, std::chrono::milliseconds deadline) {
  // A router that has ended writes nothing more: no use waiting for it.
  testutil::WaitUntil([&] { return HasLog(text) || !Running(); }, deadline);
  return HasLog(text);
}

bool TestRouter::WaitUntilStarted(std::chrono::milliseconds deadline) {
  // The harness has no main loop of its own: it waits for a signal.
  if (m_Harness) return WaitForLog("Harness: Running", deadline) && Running();
  const auto until = std::chrono::steady_clock::now() + deadline;
  if (!WaitForLog("Daemon: Starting Client", deadline)) return false;
  // The main loop names the main thread, and so the process.
  const std::string comm = "/proc/" + std::to_string(Pid()) + "/comm";
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return testutil::WaitUntil([&] { return !Running() || ReadFile(comm) == "norvad-daemon\n"; },
                             std::max(left, 0ms)) &&
         Running();
}

pid_t TestRouter::Pid() const { return m_Process ? m_Process->Pid() : -1; }

bool TestRouter::Running() { return m_Process && m_Process->Running(); }

bool TestRouter::Stop(std::chrono::milliseconds deadline) {
  return m_Process && StopProcess(*m_Process, deadline);
}

testutil::ProcessResult TestRouter::Result() {
  return m_Process ? m_Process->Result() : testutil::ProcessResult();
}

std::string TestRouter::Describe() {
  std::ostringstream s;
  s << "router " << m_Index << " (" << Host() << ", folder " << m_Dir << ")";
  if (!m_Process) {
    s << " never started\n";
  } else {
    s << " pid " << Pid();
    if (Running()) {
      s << " running\n";
    } else {
      auto r = Result();
      if (r.exited)
        s << " exited with status " << r.status << "\n";
      else
        s << " ended by signal " << r.signal << "\n";
      if (!r.err.empty()) s << "standard error:\n" << Tail(r.err, kLogTailLines) << "\n";
    }
  }
  if (m_Harness) s << "program: harness\n";
  s << "options:";
  for (const auto& [n, v] : m_Options) s << " " << n << "=" << v;
  if (!m_Environment.empty()) {
    s << "\nenvironment:";
    for (const auto& [n, v] : m_Environment) s << " " << n << "=" << v;
  }
  s << "\nlast lines of " << m_LogFile << ":\n" << Tail(Log(), kLogTailLines);
  return s.str();
}

// ------------------------------------------------------------- TestNamespace

std::string TestNamespace::IpProgram() { return SystemProgram("ip"); }

std::string TestNamespace::SystemProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  // root's tools are not always on the PATH of a test run
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool TestNamespace::Exists(const std::string& name) {
  auto r = testutil::RunProcess({IpProgram(), "netns", "list"}, 10s);
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // "<name>" or "<name> (id: N)"
    if (line.substr(0, line.find(' ')) == name) return true;
  }
  return false;
}

TestNamespace::Setup TestNamespace::Create(const std::string& wanted) {
  Setup s;
  if (geteuid() != 0) {
    s.unavailable = true;
    s.message = "end-to-end tests need root to create a network namespace; not run";
    return s;
  }
  const std::string ip = IpProgram();
  if (ip.empty()) {
    s.toolMissing = true;
    s.message = "end-to-end tests need `ip` (iproute2) for a network namespace; not found";
    return s;
  }
  static std::atomic<int> counter{0};
  std::string name = wanted.empty()
                         ? "vantro-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++counter)
                         : wanted;
  if (Exists(name)) {
    // Left by a run that died before deleting it.
    testutil::RunProcess({ip, "netns", "del", name}, 10s);
    if (Exists(name)) {
      s.message = "stale network namespace " + name + " cannot be deleted";
      return s;
    }
  }
  auto add = testutil::RunProcess({ip, "netns", "add", name}, 10s);
  if (!Succeeded(add)) {
    s.unavailable = true;
    s.message = "network namespaces are not available here (" + Failure("ip netns add " + name, add) +
                "); end-to-end tests not run";
    return s;
  }
  std::unique_ptr<TestNamespace> ns(new TestNamespace(name, testutil::MakeTempDir("e2e")));
  auto up = ns->Ip({"link", "set", "lo", "up"});
  if (!Succeeded(up)) {
    s.message = Failure("ip -n " + name + " link set lo up", up);
    return s;  // ns goes away and deletes the namespace
  }
  s.ns = std::move(ns);
  return s;
}

TestNamespace::TestNamespace(std::string name, std::string dir)
    : m_Name(std::move(name)), m_Dir(std::move(dir)), m_Hosts(255, false) {}

TestNamespace::~TestNamespace() {
  if (!m_Removed && !Remove()) ADD_FAILURE() << "network namespace " << m_Name << " was not deleted";
  m_Routers.clear();
  m_Processes.clear();
  // Folders of a failed test stay for a look at the logs.
  if (!::testing::Test::HasFailure()) testutil::RemoveTree(m_Dir);
}

bool TestNamespace::AddHost(int index) {
  if (index < 1 || index > 254) return false;
  if (m_Hosts[static_cast<size_t>(index)]) return true;
  auto r = Ip({"-6", "addr", "add", "fd00::" + std::to_string(index) + "/128", "dev", "lo", "nodad"});
  if (!Succeeded(r)) return false;
  m_Hosts[static_cast<size_t>(index)] = true;
  return true;
}

TestRouter& TestNamespace::AddRouter(int index) {
  for (const auto& r : m_Routers)
    if (r->Index() == index) ADD_FAILURE() << "two routers with index " << index;
  if (!AddHost(index)) ADD_FAILURE() << "cannot add host " << index << " to namespace " << m_Name;
  m_Routers.push_back(
      std::make_unique<TestRouter>(*this, index, m_Dir + "/router" + std::to_string(index)));
  return *m_Routers.back();
}

std::vector<std::string> TestNamespace::ExecArgs(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {IpProgram(), "netns", "exec", m_Name};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::shared_ptr<testutil::ChildProcess> TestNamespace::Start(const std::vector<std::string>& args) {
  if (m_Removed || args.empty()) return nullptr;
  auto p = std::make_shared<testutil::ChildProcess>();
  if (!p->Start(ExecArgs(args))) return nullptr;
  m_Processes.push_back(p);
  return p;
}

testutil::ProcessResult TestNamespace::Run(const std::vector<std::string>& args,
                                           std::chrono::milliseconds deadline) {
  if (m_Removed || args.empty()) return testutil::ProcessResult();
  return testutil::RunProcess(ExecArgs(args), deadline);
}

testutil::ProcessResult TestNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {IpProgram(), "-n", m_Name};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::RunProcess(all, 10s);
}

bool TestNamespace::RunInside(const std::function<void()>& fn) const {
  if (m_Removed) return false;
  bool entered = false;
  // Only this thread joins the namespace; the test's own threads stay outside.
  std::thread t([&] {
    int fd = open(("/run/netns/" + m_Name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool TestNamespace::Remove() {
  if (m_Removed) return true;
  for (auto& p : m_Processes) {
    if (p->Running()) {
      p->Signal(SIGKILL);
      p->Wait(10s);
    }
  }
  testutil::RunProcess({IpProgram(), "netns", "del", m_Name}, 10s);
  m_Removed = !Exists(m_Name);
  return m_Removed;
}

// --------------------------------------------------------------- NetworkTest

void NetworkTest::SetUp() {
  auto s = TestNamespace::Create();
  // A missing program is the install's fault, and CI must not pass without
  // these tests for it; root and a kernel that grants namespaces belong to
  // the host, which no test can change.
  if (s.toolMissing) ORACLE_UNAVAILABLE(s.message);
  if (s.unavailable) GTEST_SKIP() << s.message;
  ASSERT_TRUE(s.ns) << s.message;
  m_Net = std::move(s.ns);
}

void NetworkTest::TearDown() { m_Net.reset(); }

}  // namespace e2e
