// NTCP2 between real routers of the loopback test network: sessions come up
// on both sides, a foreign network id is refused, a listener out of file
// descriptors rests until the next round, and a bad proxy URL stops the start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NTCP2Network : public e2e::NetworkTest {
 protected:
  // NTCP2 only: every session between the routers is one of ours.
  e2e::TestRouter& AddNTCP2Router(int index) {
    auto& r = Net().AddRouter(index);
    r.SetOption("ssu2.enabled", "false");
    return r;
  }

  // Starts r and waits for its record file.
  void StartAndWaitForRecord(e2e::TestRouter& r) {
    ASSERT_TRUE(r.Start()) << r.Describe();
    ASSERT_TRUE(r.WaitUntilStarted()) << r.Describe();
    ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(r.RouterInfoFile()); }, 10s)) << r.Describe();
  }

  // Puts the record of from into to's netDb folder, so that to knows it at start.
  void GiveRecord(const e2e::TestRouter& from, e2e::TestRouter& to) {
    auto res = testutil::RunPythonScript("e2e/py/record_name.py", {from.RouterInfoFile()});
    ASSERT_PY_OK(res);
    ASSERT_EQ(res.lines.size(), 1u);
    fs::path target = fs::path(to.DataDir()) / "netDb" / res.lines[0];
    fs::create_directories(target.parent_path());
    fs::copy_file(from.RouterInfoFile(), target, fs::copy_options::overwrite_existing);
  }
};

// Alice is the router that was given the other's record; Bob learns Alice
// from her SessionConfirmed. Both log every step, and Bob finds her
// connection coming from her published host (sockets bind to address4).
void ExpectEstablished(e2e::TestRouter& alice, e2e::TestRouter& bob) {
  EXPECT_TRUE(alice.WaitForLog("NTCP2: SessionConfirmed sent", 40s)) << alice.Describe();
  EXPECT_TRUE(bob.WaitForLog("NTCP2: SessionConfirmed received", 10s)) << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("NTCP2: Connected from " + alice.Host() + ":", 1s)) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("Host mismatch")) << bob.Describe();
  EXPECT_TRUE(alice.HasLog("NTCP2: Start listening v4 TCP port " + std::to_string(alice.Port())));
}

TEST_F(NTCP2Network, TwoRoutersEstablishWithEachVersion) {
  // "" is the default (post-quantum) version
  for (const std::string version : {"", "2"}) {
    SCOPED_TRACE("ntcp2.version=" + version);
    const int base = version.empty() ? 2 : 12;
    auto& bob = AddNTCP2Router(base);
    auto& alice = AddNTCP2Router(base + 1);
    bob.SetOption("floodfill", "true");
    if (!version.empty())
      for (auto* r : {&alice, &bob}) r->SetOption("ntcp2.version", version);
    StartAndWaitForRecord(bob);
    GiveRecord(bob, alice);
    ASSERT_TRUE(alice.Start()) << alice.Describe();
    ExpectEstablished(alice, bob);
    EXPECT_TRUE(alice.Stop());
    EXPECT_TRUE(bob.Stop());
  }
}

TEST_F(NTCP2Network, ThreeRoutersEstablish) {
  auto& bob = AddNTCP2Router(2);
  bob.SetOption("floodfill", "true");
  StartAndWaitForRecord(bob);
  auto& alice = AddNTCP2Router(3);
  auto& carol = AddNTCP2Router(4);
  for (auto* r : {&alice, &carol}) {
    GiveRecord(bob, *r);
    ASSERT_TRUE(r->Start()) << r->Describe();
  }
  ExpectEstablished(alice, bob);
  ExpectEstablished(carol, bob);
  for (auto* r : {&alice, &carol, &bob}) EXPECT_TRUE(r->Stop());
}

// A peer of network 78 is refused by a router of network 77 (the test peer
// only speaks from 127.0.0.1, so the router is number 1).
TEST_F(NTCP2Network, ForeignNetworkIdIsRefused) {
  auto& bob = AddNTCP2Router(1);
  StartAndWaitForRecord(bob);
  auto res = Net().Run({"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/transport/py/ntcp2_peer.py",
                        "connect", "--host", "127.0.0.1", "--port", std::to_string(bob.Port()), "--netid",
                        "78", "--peer-ri", bob.RouterInfoFile(), "--timeout", "3", "--wait", "1"},
                       20s);
  if (res.out.find("\"error\"") == std::string::npos && res.err.find("cryptography") != std::string::npos)
    ORACLE_UNAVAILABLE("python3 cannot run the test peer: " << res.err);
  EXPECT_TRUE(bob.WaitForLog("NTCP2: SessionRequest networkID 78 mismatch. Expected 77", 5s))
      << bob.Describe() << "\npeer: " << res.out << res.err;
  EXPECT_TRUE(bob.Stop());
}

// Connects to host:port from inside the namespace and keeps the socket open
// until the test ends.
class HeldConnection {
 public:
  bool Open(e2e::TestNamespace& net, const std::string& host, uint16_t port) {
    return net.RunInside([&] {
      m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      socklen_t len = sizeof(a);
      if (connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(m_Fd);
        m_Fd = -1;
        return;
      }
      char local[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a.sin_addr, local, sizeof(local));
      m_Local = std::string(local) + ":" + std::to_string(ntohs(a.sin_port));
    }) && m_Fd >= 0;
  }
  ~HeldConnection() {
    if (m_Fd >= 0) close(m_Fd);
  }
  // host:port of our end, as the router logs the far end of this connection
  const std::string& Endpoint() const { return m_Local; }

 private:
  int m_Fd = -1;
  std::string m_Local;
};

// Sets the soft limit of open files of the process of pid (its hard limit
// stays: raising one takes a capability that a test may not have); the
// limits it had, or the error.
bool SetSoftDescriptorLimit(pid_t pid, rlim_t soft, rlimit& before, std::string& error) {
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &before) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const rlimit wanted{soft, before.rlim_max};
  if (prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// The limit of descriptors that leaves the process of pid exactly n free
// numbers (a new descriptor takes the lowest free number below the limit);
// 0 when its descriptors cannot be listed.
size_t LimitLeavingFree(pid_t pid, size_t n) {
  std::set<size_t> open;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    open.insert(std::stoul(it->path().filename().string()));
  if (ec || open.empty()) return 0;
  size_t limit = 0;
  for (size_t free = 0; free < n; limit++)
    if (!open.count(limit)) free++;
  return limit;
}

// The first connection takes the last free descriptor; the second finds none,
// so the listener logs the accept error, marks the router "No Descriptors"
// and rests. With descriptors back it still rests until the termination
// round, which first ends the first connection (idle past its handshake
// time) and then clears the mark and accepts the second.
TEST_F(NTCP2Network, AcceptingOutOfDescriptorsResumesAtTheNextRound) {
  auto& bob = AddNTCP2Router(2);
  bob.AllowDescriptorExhaustion();
  StartAndWaitForRecord(bob);
  const size_t limit = LimitLeavingFree(bob.Pid(), 1);
  ASSERT_GT(limit, 0u) << bob.Describe();
  // the router runs as the test's own user: lowering its soft limit needs no privilege
  rlimit before{};
  std::string why;
  ASSERT_TRUE(SetSoftDescriptorLimit(bob.Pid(), limit, before, why)) << why;
  HeldConnection first, second;
  ASSERT_TRUE(first.Open(Net(), bob.Host(), bob.Port()));
  ASSERT_TRUE(bob.WaitForLog("NTCP2: Connected from " + first.Endpoint(), 5s)) << bob.Describe();
  ASSERT_TRUE(second.Open(Net(), bob.Host(), bob.Port()));
  const std::string noDescriptors = "NTCP2: Accept error Too many open files";
  EXPECT_TRUE(bob.WaitForLog(noDescriptors, 5s)) << bob.Describe();
  rlimit lowered{};
  ASSERT_TRUE(SetSoftDescriptorLimit(bob.Pid(), before.rlim_cur, lowered, why)) << why;
  // the round comes 28 to 32 s after the start
  const std::string resumed = "NTCP2: Connected from " + second.Endpoint();
  ASSERT_TRUE(bob.WaitForLog(resumed, 40s)) << bob.Describe();
  const std::string log = bob.Log();
  const auto error = log.find(noDescriptors);
  const auto round = log.find("NTCP2: Session with " + first.Endpoint() + " terminated");
  EXPECT_LT(error, round) << bob.Describe();
  EXPECT_LT(round, log.find(resumed)) << bob.Describe();
  EXPECT_EQ(log.find(noDescriptors, error + 1), std::string::npos) << "the listener did not rest\n"
                                                                   << bob.Describe();
  EXPECT_TRUE(bob.Stop()) << bob.Describe();
  auto result = bob.Result();
  EXPECT_TRUE(result.exited && result.status == 0) << bob.Describe();
}

TEST_F(NTCP2Network, UnsupportedProxySchemeFailsTheStartWithoutSSU2) {
  auto& r = AddNTCP2Router(2);
  r.SetOption("ntcp2.proxy", "ftp://alice:hunter2@x");
  ASSERT_TRUE(r.Start()) << r.Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !r.Running(); }, 20s)) << r.Describe();
  EXPECT_TRUE(r.HasLog("Transports: Unsupported NTCP2 proxy URL ftp://***:***@x")) << r.Describe();
  EXPECT_TRUE(r.HasLog("Daemon: Failed to start Transports")) << r.Describe();
  EXPECT_FALSE(r.HasLog("hunter2")) << r.Describe();
  auto result = r.Result();
  EXPECT_FALSE(result.exited && result.status == 0) << r.Describe();
}

}  // namespace
