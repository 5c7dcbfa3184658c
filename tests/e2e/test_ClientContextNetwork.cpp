// The client side of a running router: the shared local destination runs on
// a thread of its own, a SIGHUP gives it a new one, the address book imports
// hosts.txt once and keeps its index across the SIGHUP, and the router stops
// the client side in order.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

// The thread ids of pid named name.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::set<std::string> Threads(pid_t pid, const std::string& name) {
  std::set<std::string> ids;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return ids;
  while (auto* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

size_t Occurrences(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) n++;
  return n;
}

class ClientContextNetwork : public e2e::NetworkTest {};

TEST_F(ClientContextNetwork, SharedDestinationThreadIsReplacedOnSighupAndStopsInOrder) {
  auto& r = Net().AddRouter(2);
  r.SetOption("addressbook.enabled", "true");
  // the names of 100 real routers, written by an independent hosts-list writer
  std::filesystem::create_directories(r.DataDir());
  const std::string hosts = r.DataDir() + "/hosts.txt";
  auto made = testutil::RunPythonScript(
      "client/py/hosts.py", {"write " + testutil::FixturesDir() + "/routerinfos " + hosts}, true);
  ASSERT_PY_OK(made);
  const std::string expected = ReadFile(hosts + ".expected");
  const std::string index = r.DataDir() + "/addressbook/addresses.csv";
  ASSERT_TRUE(r.Start()) << r.Describe();
  ASSERT_TRUE(r.WaitUntilStarted()) << r.Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ReadFile(index) == expected; }, 20s)) << r.Describe();
  std::set<std::string> first;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (first = Threads(r.Pid(), "SharedDest")).size() == 1; }, 20s))
      << r.Describe();

  ASSERT_EQ(kill(r.Pid(), SIGHUP), 0);
  ASSERT_TRUE(r.WaitForLog("Clients: Reloading configuration", 20s)) << r.Describe();
  std::set<std::string> second;
  // the old one ends once the reload has dropped it
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return (second = Threads(r.Pid(), "SharedDest")).size() == 1 && second != first; }, 20s))
      << r.Describe();
  EXPECT_EQ(ReadFile(index), expected);

  ASSERT_TRUE(r.Stop(20s)) << r.Describe();
  // saved again at the stop, unchanged
  EXPECT_EQ(ReadFile(index), expected);
  auto log = r.Log();
  EXPECT_NE(log.find("Addressbook: 100 addresses processed"), std::string::npos);
  // imported once: the reload leaves the book alone
  EXPECT_EQ(Occurrences(log, "Addressbook: Resetting eTags"), 1u) << r.Describe();
  size_t at = 0;
  for (const char* line : {"Daemon: Stopping Client", "Clients: Stopping AddressBook", "Clients: Stopping Destinations",
                           "Clients: Stopping Destinations - Clear", "Clients: Stopping SharedLocalDestination",
                           "Daemon: Stopping Router context"}) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << r.Describe();
    at = found;
  }
}

}  // namespace
