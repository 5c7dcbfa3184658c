// The loopback test network itself: what the namespace holds and lets
// through, routers started in it, and how everything started there is stopped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives "", which callers cannot tell from an empty one.
std::string ReadNetworkFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty lines are dropped, so "a\n\nb\n" gives two entries and the size can be compared with the
// number of records a tool printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

// The error_code overload returns false on a failed lookup instead of throwing, so this can be
// polled inside WaitUntil.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A socket address for a numeric IPv4 or IPv6 host.
struct Endpoint {
  // Zeroed and large enough for either family; len is the size of the form in use, which bind and
  // connect need.
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Stays AF_UNSPEC until the host has been parsed, which is how TcpRoundTrip recognises a bad
  // address.
  int family = AF_UNSPEC;
};

Endpoint MakeEndpoint(const std::string& host, uint16_t port) {
  Endpoint e;
  // A numeric IPv4 address has no colon and an IPv6 one always does. Names are not resolved:
  // "localhost" takes the IPv4 branch, fails in inet_pton and comes back with len 0.
  if (host.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return e;
    e.len = sizeof(sockaddr_in);
    e.family = AF_INET;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return e;
    e.len = sizeof(sockaddr_in6);
    e.family = AF_INET6;
  }
  return e;
}

// Closes its descriptor at the end of the scope, so the early returns below leak nothing. The -1
// of a failed socket or accept may be stored and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : m_Fd(fd) {}
  ~Fd() {
    if (m_Fd >= 0) close(m_Fd);
  }
  int get() const { return m_Fd; }

 private:
  int m_Fd;
};

// Listens on host, connects to it and passes one byte; "" when that works,
// else what failed.
std::string TcpRoundTrip(const std::string& host) {
  // Port 0 lets the kernel pick a free port. getsockname below writes the chosen one back into
  // e.addr, and connect then uses that same address.
  Endpoint e = MakeEndpoint(host, 0);
  if (e.family == AF_UNSPEC) return "bad address " + host;
  Fd server(socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(server.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) != 0)
    return "bind " + host + ": " + strerror(errno);
  if (listen(server.get(), 1) != 0) return std::string("listen: ") + strerror(errno);
  socklen_t len = e.len;
  getsockname(server.get(), reinterpret_cast<sockaddr*>(&e.addr), &len);
  Fd client(socket(e.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) != 0)
    return "connect " + host + ": " + strerror(errno);
  // One thread can play both ends: the kernel completes the connection into the listen backlog, so
  // connect returns before accept is called.
  Fd accepted(accept(server.get(), nullptr, nullptr));
  if (accepted.get() < 0) return std::string("accept: ") + strerror(errno);
  char c = 'x';
  if (send(client.get(), &c, 1, 0) != 1) return std::string("send: ") + strerror(errno);
  // Cleared so that the byte left over from sending cannot pass for a received one.
  c = 0;
  if (recv(accepted.get(), &c, 1, 0) != 1 || c != 'x') return "nothing received on " + host;
  return "";
}

// errno of connecting a socket of type to host:port; 0 when it connected.
int ConnectError(const std::string& host, uint16_t port, int type) {
  Endpoint e = MakeEndpoint(host, port);
  Fd s(socket(e.family, type | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  // On a datagram socket, connect sends no packet and only looks up a route, so the error tells
  // whether there is one. errno is copied into the return value before s is destroyed and closed.
  return connect(s.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) == 0 ? 0 : errno;
}

// The inode of a network namespace; 0 when it cannot be read.
ino_t NamespaceInode(const std::string& path) {
  struct stat st {};
  // stat follows the link in /proc/<pid>/ns/net and also works on a file under /run/netns, so two
  // paths with the same inode name the same namespace.
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The signals a process ignores, from /proc.
uint64_t IgnoredSignals(pid_t pid) {
  std::istringstream in(ReadNetworkFile("/proc/" + std::to_string(pid) + "/status"));
  // The 7 characters of "SigIgn:" are skipped and the rest is read as a hexadecimal mask, in which
  // signal n is bit n - 1. A process that is gone gives 0, as if it ignored nothing.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

class TestNetwork : public e2e::NetworkTest {};

TEST_F(TestNetwork, NamespaceHoldsOnlyLoopback) {
  auto& net = Net();
  auto links = net.Ip({"-o", "link", "show"});
  ASSERT_TRUE(links.exited && links.status == 0) << links.err;
  auto lines = Lines(links.out);
  // With -o, ip prints one line per link, so one line means one interface.
  ASSERT_EQ(lines.size(), 1u) << links.out;
  EXPECT_NE(lines[0].find(": lo: <LOOPBACK,UP"), std::string::npos) << lines[0];
  for (const char* family : {"-4", "-6"}) {
    auto routes = net.Ip({family, "route", "show", "default"});
    EXPECT_TRUE(routes.exited && routes.status == 0) << routes.err;
    EXPECT_EQ(routes.out, "") << family;
  }
  // a program started through the namespace sees the same
  auto inside = net.Run({e2e::TestNamespace::IpProgram(), "-o", "link", "show"});
  EXPECT_EQ(inside.out, links.out) << inside.err;

  ASSERT_TRUE(net.AddHost(2));
  // Hosts 2 and 3 are added and 4 is not; the checks inside rely on fd00::4 being absent.
  ASSERT_TRUE(net.AddHost(3));
  // held by this test process on the machine's own loopback
  Endpoint outside = MakeEndpoint("127.0.0.1", 0);
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&outside.addr), outside.len), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  socklen_t len = outside.len;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&outside.addr), &len);
  const uint16_t outsidePort = ntohs(reinterpret_cast<sockaddr_in*>(&outside.addr)->sin_port);
  // Shows that the listener can be reached from here, so the refusal inside comes from the
  // namespace and not from a dead listener.
  ASSERT_EQ(ConnectError("127.0.0.1", outsidePort, SOCK_STREAM), 0);

  ASSERT_TRUE(net.RunInside([&] {
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1", "fd00::2", "fd00::3"}) {
      EXPECT_EQ(TcpRoundTrip(host), "") << host;
    }
    EXPECT_NE(TcpRoundTrip("fd00::4"), "") << "an address that was not added";
    // the namespace's loopback is its own: the listener outside is not there
    EXPECT_EQ(ConnectError("127.0.0.1", outsidePort, SOCK_STREAM), ECONNREFUSED);
    // and nothing has a route out (documentation ranges, so no harm either way)
    EXPECT_EQ(ConnectError("192.0.2.1", 9, SOCK_DGRAM), ENETUNREACH);
    EXPECT_EQ(ConnectError("2001:db8::1", 9, SOCK_DGRAM), ENETUNREACH);
  }));
}

TEST_F(TestNetwork, NamespaceLeftByACrashedRunIsReplaced) {
  // The pid keeps test processes running at the same time from sharing a name.
  const std::string name = "vantro-e2e-stale-" + std::to_string(getpid());
  const std::string ip = e2e::TestNamespace::IpProgram();
  auto cleanup = [&] { testutil::RunProcess({ip, "netns", "del", name}); };
  auto add = testutil::RunProcess({ip, "netns", "add", name});
  ASSERT_TRUE(add.exited && add.status == 0) << add.err;
  // a mark that a fresh namespace does not have
  auto mark = testutil::RunProcess({ip, "-n", name, "addr", "add", "fd00::99/128", "dev", "lo"});
  // Nothing owns the namespace until Create succeeds, and a failed ASSERT leaves the test at once,
  // so cleanup has to come before it.
  if (!(mark.exited && mark.status == 0)) cleanup();
  ASSERT_TRUE(mark.exited && mark.status == 0) << mark.err;

  {
    auto s = e2e::TestNamespace::Create(name);
    if (!s.ns) cleanup();
    ASSERT_TRUE(s.ns) << s.message;
    EXPECT_EQ(s.ns->Name(), name);
    auto addrs = s.ns->Ip({"-6", "addr", "show", "dev", "lo"});
    // The missing mark proves that the namespace was made anew rather than reused; ::1 shows that
    // its loopback was brought up.
    EXPECT_EQ(addrs.out.find("fd00::99"), std::string::npos) << addrs.out;
    EXPECT_NE(addrs.out.find("::1/128"), std::string::npos) << addrs.out;
  }
  EXPECT_FALSE(e2e::TestNamespace::Exists(name));
}

TEST_F(TestNetwork, RoutersStartInsidePublishTheirOwnHostAndStopOnSigterm) {
  auto& net = Net();
  const ino_t nsInode = NamespaceInode("/run/netns/" + net.Name());
  ASSERT_NE(nsInode, 0u);
  // If both were the same namespace, the comparison for each router below would prove nothing.
  ASSERT_NE(nsInode, NamespaceInode("/proc/self/ns/net"));

  std::vector<e2e::TestRouter*> routers;
  for (int index : {2, 3, 4}) routers.push_back(&net.AddRouter(index));
  // an option of the test's own replaces the default
  routers[2]->SetOption("ssu2.port", "15004");
  // All are started before the first is waited for, so they come up side by side.
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : routers) {
    ASSERT_TRUE(r->WaitUntilStarted()) << r->Describe();
    EXPECT_EQ(NamespaceInode("/proc/" + std::to_string(r->Pid()) + "/ns/net"), nsInode)
        << "router " << r->Index() << " runs outside the namespace";
    EXPECT_EQ(ReadNetworkFile(r->PidFile()), std::to_string(r->Pid()) + "\n");
    ASSERT_TRUE(testutil::WaitUntil([&] { return Exists(r->RouterInfoFile()); }, 10s))
        << r->Describe();
  }

  // Nothing listens but the transports, each on its router's own address.
  std::set<std::string> allowed;
  // Built from the options rather than Port(), so the changed ssu2.port of the third router is
  // covered.
  for (auto* r : routers) {
    allowed.insert("tcp " + r->Host() + ":" + r->Option("ntcp2.port"));
    allowed.insert("udp " + r->Host() + ":" + r->Option("ssu2.port"));
  }
  // Numeric output without a header. With both -t and -u, ss puts the protocol in the first
  // column, and the local address is the fifth.
  auto sockets = net.Run({"ss", "-H", "-l", "-n", "-t", "-u"});
  ASSERT_TRUE(sockets.exited && sockets.status == 0) << sockets.err;
  for (const auto& line : Lines(sockets.out)) {
    std::istringstream in(line);
    std::string netid, state, recvq, sendq, local;
    in >> netid >> state >> recvq >> sendq >> local;
    // Works in one direction: an extra socket fails here, while a transport that does not listen
    // goes unnoticed.
    EXPECT_EQ(allowed.count(netid + " " + local), 1u) << line;
  }

  for (auto* r : routers) {
    SCOPED_TRACE(r->Host());
    EXPECT_TRUE(r->Stop(10s)) << r->Describe();
    auto result = r->Result();
    // A normal exit with status 0 means the router handled the signal itself and was not killed by
    // it.
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.status, 0) << r->Describe();
    EXPECT_TRUE(r->HasLog("/info - Daemon: Shutting down\n")) << r->Describe();
    EXPECT_FALSE(Exists(r->PidFile()));
  }
  EXPECT_TRUE(net.Remove());
  EXPECT_FALSE(e2e::TestNamespace::Exists(net.Name()));

  // The records stay in the data folders: read last, so that a machine
  // without the reader still checks the rest.
  std::vector<std::string> files;
  // Same order as routers, because line i of the script's output is compared with router i.
  for (auto* r : routers) files.push_back(r->RouterInfoFile());
  auto res = testutil::RunPythonScript("e2e/py/record_summary.py", files);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < routers.size(); i++) {
    const auto* r = routers[i];
    SCOPED_TRACE(r->Host());
    std::map<std::string, std::string> fields;
    std::istringstream in(res.lines[i]);
    // Splits each word at its first '=', so "netid=77" gives fields["netid"] = "77". A missing key
    // reads as "" and fails its comparison.
    for (std::string f; in >> f;) fields[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
    EXPECT_EQ(fields["valid"], "1") << res.lines[i];
    EXPECT_EQ(fields["netid"], "77") << res.lines[i];
    const std::string ssu2Port = i == 2 ? "15004" : std::to_string(r->Port());
    EXPECT_EQ(fields["addresses"], "NTCP2/" + r->Host() + "/" + std::to_string(r->Port()) +
                                       ",SSU2/" + r->Host() + "/" + ssu2Port)
        << res.lines[i];
  }
}

TEST_F(TestNetwork, ProcessIgnoringSigtermIsKilledAndTheNamespaceStillGoes) {
  auto& net = Net();
  // ignored signals stay ignored across exec: a single process, no shell left
  const std::vector<std::string> sleeper = {"sh", "-c", "trap '' TERM; exec sleep 60"};
  auto first = net.Start(sleeper);
  auto second = net.Start(sleeper);
  ASSERT_TRUE(first && second);
  // SIGTERM is 15, so this is bit 14, 0x4000.
  const uint64_t term = 1ull << (SIGTERM - 1);
  for (auto* p : {first.get(), second.get()}) {
    // Waits until the shell has become sleep with the signal ignored. A SIGTERM sent before the
    // trap was set would simply end the shell, and SIGKILL would never be needed.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          return ReadNetworkFile("/proc/" + std::to_string(p->Pid()) + "/comm") == "sleep\n" &&
                 (IgnoredSignals(p->Pid()) & term);
        },
        5s))
        << "sleeper not ready";
  }

  // False means the process did not go within the 300 ms and had to be killed, as the recorded
  // signal confirms.
  EXPECT_FALSE(e2e::StopProcess(*first, 300ms));
  EXPECT_FALSE(first->Running());
  EXPECT_FALSE(first->Result().exited);
  EXPECT_EQ(first->Result().signal, SIGKILL);

  // the other one is still there when the namespace goes
  ASSERT_TRUE(second->Running());
  // Removal succeeds with a process still inside, and that process has ended by the time it
  // returns.
  EXPECT_TRUE(net.Remove());
  EXPECT_FALSE(second->Running());
  EXPECT_EQ(second->Result().signal, SIGKILL);
  EXPECT_FALSE(e2e::TestNamespace::Exists(net.Name()));
  // nothing more is started once it is gone
  EXPECT_EQ(net.Start(sleeper), nullptr);
}

}  // namespace
