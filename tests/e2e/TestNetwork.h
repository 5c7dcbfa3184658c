#ifndef TESTS_E2E_TEST_NETWORK_H
#define TESTS_E2E_TEST_NETWORK_H

// A closed loopback network for end-to-end tests: real router processes in a
// network namespace of their own, which holds nothing but `lo`, so no packet
// can leave the machine whatever a router is told.
//
// How a test uses it:
//
//   class MyNetworkTest : public e2e::NetworkTest {};  // skips without namespaces
//
//   TEST_F(MyNetworkTest, TwoRoutersTalk) {
//     auto& a = Net().AddRouter(2);                    // 127.0.0.2, fd00::2
//     auto& b = Net().AddRouter(3);
//     b.SetOption("ssu2.enabled", "false");            // before Start
//     ASSERT_TRUE(a.Start()) << a.Describe();
//     ASSERT_TRUE(b.Start()) << b.Describe();
//     ASSERT_TRUE(a.WaitUntilStarted()) << a.Describe();
//     ASSERT_TRUE(b.WaitForLog("some line", std::chrono::seconds(5))) << b.Describe();
//     EXPECT_TRUE(a.Stop());                           // SIGTERM, then SIGKILL at the deadline
//   }
//
// Every process is started inside the namespace with `ip netns exec`, which
// execs, so the pid the test holds is the process itself. The namespace keeps
// every process it started; whatever is still alive when it goes away is
// killed by pid and reaped, and then the namespace is deleted. Nothing outside
// the namespace is ever started or signalled, but for gdb, which only reads
// the stacks of a process that did not stop in time. Each router has its own folder
// (data folder, configuration file, debug log) below the namespace's temporary
// folder, which is removed unless the test failed.
//
// RunInside runs a function on a thread that has entered the namespace, so a
// test can open its own sockets there (to probe a router's port, say).

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Subprocess.h"

namespace e2e {

class TestNamespace;

// A router process of the test network, with index N in 1..254: it binds and
// publishes 127.0.0.N (and has fd00::N at hand for tests that enable IPv6; N
// in decimal digits there too, so fd00::10 for router 10). Its options go to a
// configuration file: netid 77, no reserved-range check, host and address4
// 127.0.0.N, port, ntcp2.port and ssu2.port 14000 + N, an SSU2 MTU of 1500,
// no network clock, no reseed URLs, a debug log file, and no console, control
// interface, proxies, SAM, BOB, I2CP, port mapping or address book.
class TestRouter {
 public:
  // Made by TestNamespace::AddRouter, which owns it.
  TestRouter(TestNamespace& ns, int index, const std::string& dir);
  ~TestRouter();
  TestRouter(const TestRouter&) = delete;
  TestRouter& operator=(const TestRouter&) = delete;

  int Index() const { return m_Index; }
  std::string Host() const;   // 127.0.0.N
  std::string Host6() const;  // fd00::N
  uint16_t Port() const { return m_Port; }  // NTCP2 (TCP) and SSU2 (UDP) port

  const std::string& Dir() const { return m_Dir; }
  const std::string& DataDir() const { return m_DataDir; }
  const std::string& LogFile() const { return m_LogFile; }
  const std::string& ConfFile() const { return m_ConfFile; }
  std::string PidFile() const;
  std::string RouterInfoFile() const;

  // Runs the test harness (tests/tools/harness.cpp: router context, network
  // database and transports only) in place of the router, with the given
  // NAME=value entries set in its environment (as SetEnvironment does). Takes
  // effect at the next Start.
  void UseHarness(std::vector<std::string> environment = {});
  bool IsHarness() const { return m_Harness; }

  // Replaces an option of the list (or adds it); an empty value is allowed.
  // Takes effect at the next Start.
  void SetOption(const std::string& name, const std::string& value);
  // The value in the list, empty when the option is not in it.
  std::string Option(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Options() const { return m_Options; }

  // Sets an environment variable of the router process (replacing one set
  // here before). Takes effect at the next Start.
  void SetEnvironment(const std::string& name, const std::string& value);
  // For a test that takes the router's free file descriptors away: in the
  // sanitizer build the undefined-behaviour runtime needs free descriptors to
  // check a vptr and to read its options, so without them it reports a sound
  // object as broken and ends the process. This preloads a library that makes
  // the runtime read its options at start and gives it a suppression of vptr
  // findings (other checks stay on). Nothing happens in other builds. Call
  // before Start.
  void AllowDescriptorExhaustion();

  // Writes the configuration file and starts the router inside the namespace.
  // False when it is already running or the process could not be started. A
  // router may be started again once it has ended; its log file grows on.
  bool Start();
  // Waits until the log file holds text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds deadline);
  // Waits until the router has started its services and entered its main loop
  // (the harness: until it has started its services).
  bool WaitUntilStarted(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string Log() const;
  bool HasLog(const std::string& text) const { return Log().find(text) != std::string::npos; }

  pid_t Pid() const;
  bool Running();
  // SIGTERM by pid, then up to deadline for it to end; true when it did.
  // Otherwise it gets SIGKILL and false is the answer. Result() holds how it ended.
  bool Stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  testutil::ProcessResult Result();

  // Index, pid, options, exit and the log's tail: for failure messages.
  std::string Describe();

 private:
  TestNamespace& m_Net;
  int m_Index;
  uint16_t m_Port;
  std::string m_Dir, m_DataDir, m_LogFile, m_ConfFile;
  std::vector<std::pair<std::string, std::string>> m_Options;
  bool m_Harness = false;
  std::vector<std::pair<std::string, std::string>> m_Environment;
  std::shared_ptr<testutil::ChildProcess> m_Process;
};

// A network namespace with only `lo`, up, holding 127.0.0.0/8 and fd00::N/128.
class TestNamespace {
 public:
  struct Setup {
    std::unique_ptr<TestNamespace> ns;
    bool unavailable = false;  // no root, or namespaces refused: skip
    bool toolMissing = false;  // no `ip`, which an install provides
    std::string message;       // why there is no namespace
  };
  // A fresh namespace named uniquely for this process; with a name given,
  // that one (a stale namespace of that name is deleted first).
  static Setup Create(const std::string& name = "");
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& Name() const { return m_Name; }
  const std::string& Dir() const { return m_Dir; }  // temporary folder of this network
  bool Removed() const { return m_Removed; }

  // Adds fd00::N to lo (127.0.0.N needs nothing: all of 127/8 is local).
  bool AddHost(int index);

  // A router with index N (1..254), its folder below Dir(); not yet started.
  TestRouter& AddRouter(int index);
  TestRouter& Router(size_t i) { return *m_Routers.at(i); }
  size_t RouterCount() const { return m_Routers.size(); }

  // `ip netns exec <name> args...`: args[0] may be a bare program name.
  std::vector<std::string> ExecArgs(const std::vector<std::string>& args) const;
  // Starts args inside the namespace; null when it could not be started.
  std::shared_ptr<testutil::ChildProcess> Start(const std::vector<std::string>& args);
  // Runs args inside the namespace to its end (killed at the deadline).
  testutil::ProcessResult Run(const std::vector<std::string>& args,
                              std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // `ip -n <name> args...` (iproute2 commands on the namespace itself).
  testutil::ProcessResult Ip(const std::vector<std::string>& args) const;
  // Runs fn on a thread that has entered the namespace; false when it could not enter.
  bool RunInside(const std::function<void()>& fn) const;

  // Kills (by pid) whatever it started that still runs, then deletes the
  // namespace; true when the namespace is gone.
  bool Remove();

  static bool Exists(const std::string& name);
  static std::string IpProgram();  // full path of `ip`, empty when missing
  // Full path of a program on the PATH or in root's folders, empty when missing.
  static std::string SystemProgram(const std::string& name);

 private:
  TestNamespace(std::string name, std::string dir);

  std::string m_Name, m_Dir;
  bool m_Removed = false;
  std::vector<bool> m_Hosts;
  std::vector<std::unique_ptr<TestRouter>> m_Routers;
  std::vector<std::shared_ptr<testutil::ChildProcess>> m_Processes;
};

// SIGTERM by pid and a wait up to deadline; true when the process ended
// within it. Otherwise its threads' stacks go to standard error (gdb, where
// installed), then SIGKILL and a wait for its end; false.
bool StopProcess(testutil::ChildProcess& p, std::chrono::milliseconds deadline);

// Fixture: a fresh namespace per test; the test is skipped, with the reason,
// when not run as root, without `ip`, or when `ip netns add` is refused (it
// never falls back to running outside a namespace). Everything is stopped and
// the namespace deleted at the end.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TestNamespace& Net() { return *m_Net; }

  std::unique_ptr<TestNamespace> m_Net;
};

}  // namespace e2e

#endif
