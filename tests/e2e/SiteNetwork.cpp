/*
 * Builds and drives a small overlay web site: a Python origin behind one router's server tunnels,
 * and a second router whose HTTP proxy reaches it. SetUp only creates the routers and fills in
 * their options; StartSiteNetwork then launches everything in dependency order, since each step
 * needs ports or keys produced by the one before. Tests send traffic with CurlThroughProxy or
 * RawExchange, and OriginRequests recovers what arrived by parsing the origin's standard output.
 */
#include "e2e/SiteNetwork.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/ReseedSetup.h"

namespace e2e {

namespace {

using namespace std::chrono_literals;

const char* const kZeroHops = "inbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n";

// The prefix carries its own trailing dot: "httpproxy." gives "httpproxy.inbound.length".
void ZeroHops(TestRouter& r, const std::string& prefix) {
  for (auto dir : {"inbound", "outbound"}) {
    r.SetOption(prefix + dir + ".length", "0");
    r.SetOption(prefix + dir + ".quantity", "2");
  }
}

// port is where the origin listens on loopback, inPort the port seen in the overlay. The blank
// line at the end lets sections be concatenated.
std::string ServerSection(const std::string& name, const std::string& keys, uint16_t port, uint16_t inPort) {
  return "[" + name + "]\ntype=server\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nkeys=" + keys +
         "\ninport=" + std::to_string(inPort) + "\n" + kZeroHops + "\n";
}

// "LISTEN <name> <port>" lines of the origin's output.
std::map<std::string, uint16_t> OriginPorts(const std::string& out) {
  std::map<std::string, uint16_t> ports;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, name;
    unsigned port = 0;
    // Lines that don't parse as tag, name and number, such as the READY line, are passed over.
    if (words >> tag >> name >> port && tag == "LISTEN") ports[name] = static_cast<uint16_t>(port);
  }
  return ports;
}

// The JSON string the origin writes a head as: its own escapes only.
std::string UnquoteJson(const std::string& s) {
  std::string out;
  // Starts after the opening quote and stops before the closing one. Writing i + 1 < size() rather
  // than i < size() - 1 keeps an empty string from wrapping around.
  for (size_t i = 1; i + 1 < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));  // latin-1 only
        i += 4;
        break;
      default: out += e;
    }
  }
  return out;
}

}  // namespace

void SiteNetworkTest::SetUp() {
  CurlNetworkTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
  // checked here before routers are added.
  if (IsSkipped() || HasFatalFailure()) return;
  auto routers = AddZeroHopNTCP2Routers(2, 4, 1);
  m_Floodfill = routers[0];
  m_Site = routers[1];
  m_Browser = routers[2];
  for (auto* r : routers) ZeroHops(*r, "shareddest.");
  m_Browser->SetOption("addressbook.enabled", "true");
  m_Browser->SetOption("httpproxy.enabled", "true");
  m_Browser->SetOption("httpproxy.address", m_Browser->Host());
  m_Browser->SetOption("httpproxy.port", std::to_string(kProxyPort));
  ZeroHops(*m_Browser, "httpproxy.");
}

std::string SiteNetworkTest::ProxyURL() const { return "http://" + m_Browser->Host() + ":" + std::to_string(kProxyPort); }

void SiteNetworkTest::StartSiteNetwork() {
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords({m_Floodfill, m_Site, m_Browser}));

  // Port 0 lets the system pick free ports, which the origin reports in its LISTEN lines. Python's
  // -u keeps that output from sitting in a buffer while we wait for it.
  m_Origin = Net().Start({"python3", "-u", std::string(VANTRO_SOURCE_DIR) + "/tests/e2e/py/site_origin.py", "--port",
                          "site=0", "--port", "site8080=0", "--port", "other=0", "--lifetime", "600"});
  ASSERT_TRUE(m_Origin);
  // This also ends when the origin dies early; the port count below then fails and shows its
  // output.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return m_Origin->Result().out.find("READY") != std::string::npos || !m_Origin->Running(); }, 30s));
  auto ports = OriginPorts(m_Origin->Result().out);
  ASSERT_EQ(ports.size(), 3u) << OriginOutput();

  // Has to be on disk before A starts. The first two sections share site.dat, so they are one
  // destination told apart by inport alone.
  e2e::WriteWholeFile(m_Site->DataDir() + "/tunnels.conf", ServerSection("site", "site.dat", ports["site"], 80) +
                                                               ServerSection("site8080", "site.dat", ports["site8080"], 8080) +
                                                               ServerSection("other", "other.dat", ports["other"], 80));
  for (auto* r : {m_Floodfill, m_Site}) ASSERT_TRUE(r->Start()) << r->Describe();
  // The script below reads both key files from A's data folder, so the tunnels must exist first.
  ASSERT_TRUE(m_Site->WaitForLog("Clients: 3 I2P server tunnels created", 30s)) << m_Site->Describe();
  const std::string keys = "destination " + m_Site->DataDir();
  auto read = testutil::RunPythonScript("e2e/py/record_name.py", {keys + "/site.dat", keys + "/other.dat"}, true);
  ASSERT_PY_OK(read);
  ASSERT_EQ(read.lines.size(), 2u);
  std::string names[2][2];  // b32, base64
  for (int i = 0; i < 2; i++) {
    std::istringstream in(read.lines[i]);
    in >> names[i][0] >> names[i][1];
    // A 32-byte hash is 256 bits, which takes 52 base32 characters at 5 bits each.
    ASSERT_EQ(names[i][0].size(), 52u) << read.lines[i];
  }
  m_SiteB32 = names[0][0] + ".b32.i2p";
  m_OtherB32 = names[1][0] + ".b32.i2p";

  // Written before B starts, and only for site.dat; the other destination gets no host name here
  // and is addressed by its b32 name.
  e2e::WriteWholeFile(m_Browser->DataDir() + "/hosts.txt", "site.i2p=" + names[0][1] + "\n");
  ASSERT_TRUE(m_Browser->Start()) << m_Browser->Describe();
  ASSERT_TRUE(m_Browser->WaitForLog("Clients: Starting HTTP Proxy at " + m_Browser->Host() + ":" +
                                        std::to_string(kProxyPort),
                                    30s))
      << m_Browser->Describe();
  for (const auto& b32 : {names[0][0], names[1][0]})
    ASSERT_TRUE(m_Site->WaitForLog("Destination: Publishing LeaseSet confirmed for " + b32, 120s)) << m_Site->Describe();
  ASSERT_TRUE(m_Browser->WaitForLog("Addressbook: 1 addresses processed", 30s)) << m_Browser->Describe();
}

int SiteNetworkTest::CurlThroughProxy(const std::vector<std::string>& args, std::string* out,
                                      std::chrono::milliseconds deadline) {
  std::vector<std::string> all = {"-x", ProxyURL()};
  all.insert(all.end(), args.begin(), args.end());
  return Curl(all, out, deadline);
}

std::string SiteNetworkTest::RawExchange(const std::vector<std::string>& writes, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds deadline) {
  using boost::asio::ip::tcp;
  std::string got;
  const std::string host = m_Browser->Host();
  // The proxy listens on the namespace's own loopback, so the socket must be opened on a thread
  // inside it. RunInside joins that thread, so the captured locals outlive it.
  bool entered = Net().RunInside([&] {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address(host), kProxyPort), ec);
    // Leaves the lambda only: a refused connection shows up as an empty result, while entered
    // stays true.
    if (ec) return;
    // Without this, Nagle's algorithm could hold back a small piece and merge it with the next
    // one.
    s.set_option(tcp::no_delay(true), ec);
    for (const auto& piece : writes) {
      boost::asio::write(s, boost::asio::buffer(piece), ec);
      // A failed write stops the sending but not the reading, so an answer the proxy gave early is
      // still collected.
      if (ec) break;
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    timeval tv{1, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
      // On an error n is 0 and nothing is appended. The proxy closing the connection arrives as an
      // error too, and ends the loop.
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) break;
    }
  });
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(entered);
  return got;
}

// Parses the whole output again on each call, so results are cumulative and a test that wants only
// new requests must remember the earlier count.
std::vector<OriginRequest> SiteNetworkTest::OriginRequests() {
  std::vector<OriginRequest> requests;
  if (!m_Origin) return requests;
  std::istringstream in(m_Origin->Result().out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("REQUEST ", 0) != 0) continue;
    // REQUEST <name> "<head>" <length> <sha256>
    auto open = line.find(" \"");
    // Searched from the end because the head may itself contain an escaped quote followed by a
    // space.
    auto close = line.rfind("\" ");
    if (open == std::string::npos || close == std::string::npos || close <= open) continue;
    OriginRequest r;
    // For REQUEST site "GET" 0 ab, open is 12 and close is 17: the port is the 4 characters from
    // 8, the quoted head the 5 from 13, and the length starts at 19.
    r.port = line.substr(8, open - 8);
    r.head = UnquoteJson(line.substr(open + 1, close - open));
    std::istringstream rest(line.substr(close + 2));
    rest >> r.bodyLength >> r.bodySha256;
    requests.push_back(r);
  }
  return requests;
}

std::vector<OriginRequest> SiteNetworkTest::WaitForOriginRequests(size_t n, std::chrono::milliseconds deadline) {
  // The outcome of the wait is dropped, so the result may hold fewer than n requests, or more;
  // callers must check its size.
  testutil::WaitUntil([&] { return OriginRequests().size() >= n; }, deadline);
  return OriginRequests();
}

std::string SiteNetworkTest::OriginOutput() {
  return m_Origin ? m_Origin->Result().out + m_Origin->Result().err : "";
}

std::string SiteNetworkTest::HeaderOf(const std::string& head, const std::string& name) {
  auto lower = [](std::string s) {
    // Taking unsigned char matters: std::tolower is undefined for negative values, which raw
    // header bytes could give.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // With the colon included, a search for "Host" cannot match a longer name such as "Hostname:".
  const std::string wanted = lower(name) + ":";
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lower(line.substr(0, wanted.size())) != wanted) continue;
    auto value = line.substr(wanted.size());
    // An empty or all-space value makes the search return npos; clamping it to the size yields ""
    // where substr would throw.
    return value.substr(std::min(value.find_first_not_of(' '), value.size()));
  }
  return "";
}

}  // namespace e2e
