#ifndef TESTS_E2E_CURL_NETWORK_H
#define TESTS_E2E_CURL_NETWORK_H

// Harness-network tests that fetch through the routers' client tunnels with
// curl run in the namespace. Without curl they cannot check anything: they
// skip with the reason, and fail where oracles are required (as in CI).
//
// The site fixture (SetUpSite): a floodfill (router 1), router A (2) whose
// server sections front the Python origin of tests/e2e/py/site_origin.py
// ("site" on overlay ports 80 and 8080, the second to a listener of its own
// that answers as "site8080", "other" with keys of its own on 80,
// and with SiteOptions::udpEcho a "udpserver" section "echo" on port 5000
// in front of a UDP echo), all on zero-hop tunnels, and router B (3), which
// has the address book on and "site.i2p", "other.i2p" and "echo.i2p" in its
// hosts.txt. The test sets B's front ends (proxies) and starts it
// (StartSiteClient).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PyRunner.h"
#include "common/Loopback.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/ReseedSetup.h"

namespace e2e {

// The two names of a destination: its b32 address without ".b32.i2p" and
// its base64 form, as a hosts list has it.
struct DestinationNames {
  std::string b32, base64;
};

// Zero-hop tunnels, two each way, for sections of tunnels.conf.
inline const char* ZeroHopSection() {
  return "inbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n";
}

// The same for a front end's destination options under prefix (such as
// "socksproxy." or "httpproxy.").
inline void ZeroHopOptions(TestRouter& r, const std::string& prefix) {
  for (auto dir : {"inbound", "outbound"}) {
    r.SetOption(prefix + dir + ".length", "0");
    r.SetOption(prefix + dir + ".quantity", "2");
  }
}

constexpr uint16_t kSiteUdpEchoPort = 7000;  // the UDP echo behind the site's "echo"
constexpr uint16_t kSiteUdpPort = 5000;      // the echo's overlay port

struct SiteOptions {
  bool udpEcho = false;  // the "echo" udpserver section and its UDP echo
  // Called for the floodfill, A and B, in that order, before their records
  // are first made: options of the routers' own (transports, consoles).
  std::function<void(TestRouter&)> eachRouter;
};

class CurlNetworkTest : public HarnessNetworkTest {
 protected:
  void SetUp() override {
    HarnessNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_Curl = FindProgram("curl");
    if (m_Curl.empty()) ORACLE_UNAVAILABLE("curl is not installed (scripts/install-deps.sh installs it)");
  }

  // curl in the namespace; its exit status (-1 when it did not end by itself).
  int Curl(const std::vector<std::string>& args, std::string* out = nullptr,
           std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", std::to_string(deadline.count() / 1000)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Net().Run(cmd, deadline + std::chrono::seconds(10));
    if (out) *out = r.out;
    return r.exited ? r.status : -1;
  }
  std::shared_ptr<testutil::ChildProcess> StartCurl(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", "300"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return Net().Start(cmd);
  }
  // Fetches path through the client tunnel on port into a file; true when
  // it holds exactly what the web server has.
  bool Fetch(uint16_t port, const std::string& path, const std::string& expected,
             std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    const std::string out = Net().Dir() + "/fetched" + std::to_string(m_Fetches++);
    if (Curl({"-o", out, "http://127.0.0.1:" + std::to_string(port) + path}, nullptr, deadline) != 0) return false;
    return ReadWholeFile(out) == expected;
  }

  // The site fixture up to B's start (see the top of this file).
  // hostOptions: further options of router A, from its first start on.
  void SetUpSite(const SiteOptions& options = {},
                 const std::vector<std::pair<std::string, std::string> >& hostOptions = {}) {
    using namespace std::chrono_literals;
    auto routers = AddZeroHopNTCP2Routers(1, 3, 1);
    m_SiteHost = routers[1];
    m_SiteClient = routers[2];
    for (const auto& [name, value] : hostOptions) m_SiteHost->SetOption(name, value);
    if (options.eachRouter)
      for (auto* r : routers) options.eachRouter(*r);
    m_SiteRouters = routers;
    for (const char* prefix : {"shareddest."}) {
      ZeroHopOptions(*m_SiteHost, prefix);
      ZeroHopOptions(*m_SiteClient, prefix);
    }
    ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));

    m_Origin = Net().Start(
        {"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/e2e/py/site_origin.py", "--also", "site8080"});
    ASSERT_TRUE(m_Origin);
    testutil::WaitUntil([&] { return AlsoPort(m_Origin->Result().out) || !m_Origin->Running(); }, 60s);
    m_OriginPort = testutil::ListeningPort(m_Origin->Result().out);
    const uint16_t port8080 = AlsoPort(m_Origin->Result().out);
    ASSERT_NE(m_OriginPort, 0) << m_Origin->Result().err;
    ASSERT_NE(port8080, 0) << m_Origin->Result().err;
    std::string sections = SiteServerSection("site", "site", 80, m_OriginPort) +
                           SiteServerSection("site8080", "site", 8080, port8080) +
                           SiteServerSection("other", "other", 80, m_OriginPort);
    int tunnels = 3;
    if (options.udpEcho) {
      m_UdpEcho = Net().Start({"python3", "-u", std::string(VANTRO_SOURCE_DIR) + "/tests/e2e/py/udp_echo.py",
                               std::to_string(kSiteUdpEchoPort)});
      ASSERT_TRUE(m_UdpEcho);
      ASSERT_TRUE(testutil::WaitUntil(
          [&] { return m_UdpEcho->Result().out.find("ECHO READY") != std::string::npos || !m_UdpEcho->Running(); },
          60s));
      ASSERT_TRUE(m_UdpEcho->Running()) << m_UdpEcho->Result().err;
      sections += "[echo]\ntype=udpserver\nhost=127.0.0.1\nport=" + std::to_string(kSiteUdpEchoPort) +
                  "\ninport=" + std::to_string(kSiteUdpPort) + "\nkeys=echo.dat\n" + ZeroHopSection() + "\n";
    }
    WriteWholeFile(m_SiteHost->DataDir() + "/tunnels.conf", sections);

    // One run of A alone makes the keys, so that B's hosts list can name them.
    ASSERT_TRUE(m_SiteHost->Start()) << m_SiteHost->Describe();
    ASSERT_TRUE(m_SiteHost->WaitForLog("Clients: 3 I2P server tunnels created", 30s)) << m_SiteHost->Describe();
    if (options.udpEcho)
      ASSERT_TRUE(m_SiteHost->WaitForLog("Clients: I2P Server Forward created for UDP Endpoint", 30s))
          << m_SiteHost->Describe();
    ASSERT_TRUE(m_SiteHost->Stop(20s)) << m_SiteHost->Describe();
    std::filesystem::remove(m_SiteHost->LogFile());
    const std::string keys = "destination " + m_SiteHost->DataDir();
    std::vector<std::string> files = {keys + "/site.dat", keys + "/other.dat"};
    if (options.udpEcho) files.push_back(keys + "/echo.dat");
    auto read = testutil::RunPythonScript("e2e/py/record_name.py", files, true);
    ASSERT_PY_OK(read);
    ASSERT_EQ(read.lines.size(), files.size());
    std::vector<DestinationNames> names;
    for (const auto& line : read.lines) {
      std::istringstream in(line);
      DestinationNames n;
      in >> n.b32 >> n.base64;
      ASSERT_EQ(n.b32.size(), 52u) << line;
      names.push_back(n);
    }
    m_Site = names[0];
    m_Other = names[1];
    std::string hosts = "site.i2p=" + m_Site.base64 + "\nother.i2p=" + m_Other.base64 + "\n";
    if (options.udpEcho) {
      m_Echo = names[2];
      hosts += "echo.i2p=" + m_Echo.base64 + "\n";
    }
    WriteWholeFile(m_SiteClient->DataDir() + "/hosts.txt", hosts);
    m_SiteClient->SetOption("addressbook.enabled", "true");
    m_SiteClient->SetOption("addressbook.subscriptions", "");
    m_SiteClient->SetOption("addressbook.defaulturl", "");

    for (auto* r : {routers[0], m_SiteHost}) ASSERT_TRUE(r->Start()) << r->Describe();
    ASSERT_TRUE(m_SiteHost->WaitForLog("Clients: " + std::to_string(tunnels) + " I2P server tunnels created", 30s))
        << m_SiteHost->Describe();
    std::vector<const DestinationNames*> published = {&m_Site, &m_Other};
    if (options.udpEcho) published.push_back(&m_Echo);
    for (const auto* d : published)
      ASSERT_TRUE(m_SiteHost->WaitForLog("Destination: Publishing LeaseSet confirmed for " + d->b32, 120s))
          << m_SiteHost->Describe();
  }
  // Starts B (again) and waits until it runs.
  void StartSiteClient() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(m_SiteClient->Start()) << m_SiteClient->Describe();
    ASSERT_TRUE(m_SiteClient->WaitUntilStarted(60s)) << m_SiteClient->Describe();
  }
  // The origin's request heads so far, each as it came.
  std::vector<std::string> OriginHeads() {
    std::vector<std::string> heads;
    std::istringstream in(m_Origin ? m_Origin->Result().out : "");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("HEAD \"", 0) == 0) heads.push_back(JsonString(line.substr(5)));
    return heads;
  }
  // The same once there are at least n, or at the deadline.
  std::vector<std::string> WaitForOriginHeads(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    testutil::WaitUntil([&] { return OriginHeads().size() >= n; }, deadline);
    return OriginHeads();
  }
  std::string OriginOutput() { return m_Origin ? m_Origin->Result().out + m_Origin->Result().err : ""; }
  // The value of a header in a raw head (the first of that name, any case);
  // empty when absent.
  static std::string HeaderOf(const std::string& head, const std::string& name) {
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    const std::string wanted = lower(name) + ":";
    std::istringstream in(head);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (lower(line.substr(0, wanted.size())) != wanted) continue;
      auto value = line.substr(wanted.size());
      return value.substr(std::min(value.find_first_not_of(' '), value.size()));
    }
    return "";
  }
  // A raw TCP client in the namespace: writes each piece to host:port in a
  // write of its own (pause between them), then reads until the peer closes
  // or the deadline passes.
  std::string RawExchange(const std::string& host, uint16_t port, const std::vector<std::string>& writes,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                          std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    using boost::asio::ip::tcp;
    std::string got;
    bool entered = Net().RunInside([&] {
      boost::asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::make_address(host), port), ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      for (const auto& piece : writes) {
        boost::asio::write(s, boost::asio::buffer(piece), ec);
        if (ec) break;
        if (pause.count()) std::this_thread::sleep_for(pause);
      }
      const auto end = std::chrono::steady_clock::now() + deadline;
      timeval tv{1, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[65536];
      while (std::chrono::steady_clock::now() < end) {
        size_t n = s.read_some(boost::asio::buffer(buf), ec);
        got.append(buf, n);
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) break;
      }
    });
    EXPECT_TRUE(entered);
    return got;
  }
  // The UDP echo's output.
  std::string UdpEchoOutput() { return m_UdpEcho ? m_UdpEcho->Result().out : ""; }

  std::string m_Curl;
  int m_Fetches = 0;
  std::vector<TestRouter*> m_SiteRouters;
  TestRouter* m_SiteHost = nullptr;    // A
  TestRouter* m_SiteClient = nullptr;  // B
  DestinationNames m_Site, m_Other, m_Echo;
  uint16_t m_OriginPort = 0;
  std::shared_ptr<testutil::ChildProcess> m_Origin, m_UdpEcho;

  // A JSON string's text (the escapes json.dumps writes for Latin-1 text, and
  // JSON.stringify for ASCII).
  static std::string JsonString(const std::string& json) {
    std::string out;
    for (size_t i = 1; i + 1 < json.size(); i++) {
      if (json[i] != '\\') {
        out += json[i];
        continue;
      }
      char c = json[++i];
      switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'u': out += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16)); i += 4; break;
        default: out += c;
      }
    }
    return out;
  }

 private:
  static std::string SiteServerSection(const std::string& name, const std::string& keys, uint16_t inPort,
                                       uint16_t originPort) {
    return "[" + name + "]\ntype=server\nhost=127.0.0.1\nport=" + std::to_string(originPort) + "\nkeys=" + keys +
           ".dat\ninport=" +
           std::to_string(inPort) + "\n" + ZeroHopSection() + "\n";
  }
  // The port of the origin's "ALSO site8080 <n>" line; 0 while there is none.
  static uint16_t AlsoPort(const std::string& out) {
    const std::string tag = "ALSO site8080 ";
    size_t at = out.find(tag);
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(out.substr(at + tag.size())));
  }
};

}  // namespace e2e

#endif
