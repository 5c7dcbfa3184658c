#ifndef TESTS_E2E_RESEED_SETUP_H
#define TESTS_E2E_RESEED_SETUP_H

// What the reseed tests of the loopback network need: router records of
// routers that do not run (written by ritool for network 77), signed
// bundles of them (make_su3.py), the test signer's certificate in a
// router's certificates folder, and the Python HTTPS server and proxies of
// tests/netdb/py run inside the network namespace.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "e2e/TestNetwork.h"

namespace e2e {

// tests/netdb/certs: the test CA, the loopback server's and the signer's
// certificates and keys.
std::string ReseedCertsDir();

// A program from PATH (then root's folders, TestNamespace::SystemProgram); empty when missing.
std::string FindProgram(const std::string& name);

struct TestRecord {
  std::string hash;  // identity hash, I2P base64
  std::string path;  // dir/routerInfo-<hash>.dat
};

// n records for network 77, each of a router with fresh keys at
// 127.0.0.(firstHost + i), NTCP2 port 14000 + firstHost + i, where nothing
// runs. False, with the reason, when ritool fails.
bool MakeRecords(const std::string& dir, int n, int firstHost, std::vector<TestRecord>& records,
                 std::string& error);

// make_su3.py --out out args... records; false, with the reason, on failure.
bool MakeBundle(const std::string& out, const std::vector<std::string>& args,
                const std::vector<TestRecord>& records, std::string& error);

// Copies a certificate of ReseedCertsDir() into the router's
// certificates/reseed/ folder, which the router reads its signers from.
bool InstallReseedCertificate(const TestRouter& router, const std::string& name);

// The file a router keeps a record under: DataDir()/netDb/r<c>/routerInfo-<hash>.dat.
std::string NetDbFile(const TestRouter& router, const std::string& hash);

std::string ReadWholeFile(const std::string& path);
// Writes content to path, making its folders first.
void WriteWholeFile(const std::string& path, const std::string& content);
// n bytes of a generator seeded with seed: the same content on every run.
std::string RandomBytes(size_t n, uint32_t seed);
// Routers whose exploratory tunnels have no hops, so that nothing is built
// through another router.
void ZeroHopExploration(const std::vector<TestRouter*>& routers);

// reseed_servers.py in the namespace, on a port of 127.0.0.1 there.
class ReseedServer {
 public:
  // mode and its arguments; false, with the reason, when it does not listen.
  bool Start(TestNamespace& net, const std::vector<std::string>& args, std::string& error);
  uint16_t Port() const { return m_Port; }
  std::string Output();
  // How many lines of its output hold text.
  size_t Count(const std::string& text);
  // Count once at least n lines hold text or the deadline has passed: the
  // server's output reaches us through a pipe, possibly after the router has
  // already logged the answer it got.
  size_t WaitForCount(const std::string& text, size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  std::shared_ptr<testutil::ChildProcess> m_Process;
  uint16_t m_Port = 0;
};

// An HTTPS server with the named certificate of ReseedCertsDir() (its key
// beside it) and the routes (path, spec pairs), for lifetime seconds.
bool StartHttpsServer(TestNamespace& net, ReseedServer& server, const std::string& cert,
                      const std::vector<std::string>& routes, std::string& error, int lifetime = 120);

// A TCP port of 127.0.0.1 in the namespace with no listener.
uint16_t UnusedPort(TestNamespace& net);

}  // namespace e2e

#endif
