/*
 * Prepares and serves the material that reseed tests feed to routers. MakeRecords runs ritool to
 * write router records, MakeBundle passes their paths to make_su3.py, and StartHttpsServer
 * launches a ReseedServer inside the test namespace with certificates from the same folder that
 * InstallReseedCertificate copies from. Steps that run a program return false and fill an error
 * string, so a test can stop with the reason. The remaining helpers handle files, repeatable
 * bytes, tunnel options and free ports.
 */
#include "e2e/ReseedSetup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/Loopback.h"
#include "common/TestPaths.h"
#include "common/Wait.h"

namespace e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReseedCertsDir() { return testutil::SourceDir() + "/tests/netdb/certs"; }

namespace {

std::string PyDir() { return testutil::SourceDir() + "/tests/netdb/py"; }

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Text of whitespace alone ends here, since substr would throw when given npos as its start.
  // Otherwise " ab\n" has b = 1 and last = 2, so two characters are kept.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool Ran(const testutil::ProcessResult& r) { return r.exited && r.status == 0; }

}  // namespace

std::string FindProgram(const std::string& name) { return TestNamespace::SystemProgram(name); }

bool MakeRecords(const std::string& dir, int n, int firstHost, std::vector<TestRecord>& records,
                 std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int i = 0; i < n; i++) {
    const int host = firstHost + i;
    const std::string tmp = dir + "/record" + std::to_string(host) + ".tmp";
    auto r = testutil::RunProcess({VANTRO_RITOOL, "write", "--out=" + tmp, "--netid=77",
                                   "--ntcp2=127.0.0." + std::to_string(host) + ":" +
                                       std::to_string(14000 + host)},
                                  20s);
    std::string hash = Trim(r.out);
    if (!Ran(r) || hash.empty()) {
      error = "ritool write failed: " + r.err;
      return false;
    }
    // Bundles name each entry after its file.
    TestRecord rec{hash, dir + "/routerInfo-" + hash + ".dat"};
    fs::rename(tmp, rec.path, ec);
    if (ec) {
      error = "cannot rename " + tmp + ": " + ec.message();
      return false;
    }
    // Records are appended, so entries already in the vector stay, and after a failure it still
    // holds those finished before it.
    records.push_back(rec);
  }
  return true;
}

bool MakeBundle(const std::string& out, const std::vector<std::string>& args,
                const std::vector<TestRecord>& records, std::string& error) {
  std::string python = FindProgram("python3");
  if (python.empty()) {
    error = "python3 not found";
    return false;
  }
  std::vector<std::string> cmd = {python, PyDir() + "/make_su3.py", "--out", out};
  cmd.insert(cmd.end(), args.begin(), args.end());
  for (const auto& r : records) cmd.push_back(r.path);
  auto r = testutil::RunProcess(cmd, 30s);
  if (!Ran(r)) {
    error = "make_su3.py failed: " + r.err;
    return false;
  }
  return true;
}

bool InstallReseedCertificate(const TestRouter& router, const std::string& name) {
  fs::path folder = fs::path(router.DataDir()) / "certificates" / "reseed";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // Overwriting lets a test install the same name again without an error.
  fs::copy_file(ReseedCertsDir() + "/" + name, folder / name, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

std::string NetDbFile(const TestRouter& router, const std::string& hash) {
  // The subfolder comes from the first character of the hash: "Abc" gives
  // netDb/rA/routerInfo-Abc.dat.
  return router.DataDir() + "/netDb/r" + hash.substr(0, 1) + "/routerInfo-" + hash + ".dat";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, just as an empty file does.
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  // The C++ standard fixes the output sequence of mt19937, and each byte is the low 8 bits of one
  // draw, with no distribution whose results could differ between libraries.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void ZeroHopExploration(const std::vector<TestRouter*>& routers) {
  for (auto* r : routers)
    for (auto dir : {"inbound", "outbound"}) r->SetOption(std::string("exploratory.") + dir + ".length", "0");
}

bool ReseedServer::Start(TestNamespace& net, const std::vector<std::string>& args, std::string& error) {
  // It ends by itself at the end of its lifetime (a later --lifetime in
  // args wins), and the namespace kills it when the test ends first.
  std::vector<std::string> cmd = {"python3", PyDir() + "/reseed_servers.py", "--lifetime", "120"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  m_Process = net.Start(cmd);
  if (!m_Process) {
    error = "cannot start reseed_servers.py in the namespace";
    return false;
  }
  // Also stops waiting once the process has ended, so a failed start need not use up the 20
  // seconds. The port read next decides the outcome, with 0 meaning no listener.
  testutil::WaitUntil([&] { return testutil::ListeningPort(Output()) || !m_Process->Running(); }, 20s);
  m_Port = testutil::ListeningPort(Output());
  if (!m_Port) {
    error = "reseed_servers.py did not listen: " + Output() + m_Process->Result().err;
    return false;
  }
  return true;
}

std::string ReseedServer::Output() { return m_Process ? m_Process->Result().out : ""; }

size_t ReseedServer::Count(const std::string& text) {
  std::istringstream in(Output());
  size_t n = 0;
  // A line counts once however often it holds text.
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) n++;
  return n;
}

size_t ReseedServer::WaitForCount(const std::string& text, size_t n,
                                  std::chrono::milliseconds deadline) {
  testutil::WaitUntil([&] { return Count(text) >= n; }, deadline);
  // Counted afresh, so the result can exceed n, or fall short of it after the deadline.
  return Count(text);
}

bool StartHttpsServer(TestNamespace& net, ReseedServer& server, const std::string& cert,
                      const std::vector<std::string>& routes, std::string& error, int lifetime) {
  std::vector<std::string> args = {"https", "--cert", ReseedCertsDir() + "/" + cert + ".crt", "--key",
                                   ReseedCertsDir() + "/" + cert + ".key", "--lifetime", std::to_string(lifetime)};
  // Takes the strings two at a time; a last one without a partner is left out.
  for (size_t i = 0; i + 1 < routes.size(); i += 2)
    args.insert(args.end(), {"--route", routes[i], routes[i + 1]});
  return server.Start(net, args, error);
}

uint16_t UnusedPort(TestNamespace& net) {
  uint16_t port = 0;
  // Bound inside the namespace because its ports are separate from the host's.
  net.RunInside([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    // Closing releases the port, so nothing reserves it afterwards. The result stays 0 if a socket
    // call failed.
    close(fd);
  });
  return port;
}

}  // namespace e2e
