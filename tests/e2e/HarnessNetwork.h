#ifndef TESTS_E2E_HARNESS_NETWORK_H
#define TESTS_E2E_HARNESS_NETWORK_H

// Harness routers of the loopback test network (context, network database
// and one transport: NTCP2, or SSU2 alone) and the lists of the messages they
// exchange in their traffic mode (tests/tools/HarnessTraffic.h).
//
// The router that was given the other's record (Alice) opens the session and
// sends first; the other (Bob) learns her from the handshake and answers
// once her first message has arrived, over the same session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"

namespace e2e {

// One line of a harness's tunnel list (tools/HarnessTunnels.h).
struct ListedTunnel {
  std::string direction, owner;
  uint32_t id = 0;
  int state = 0;
  std::vector<std::string> hops;
};

// The first group of the first match of pattern in text; empty when none.
inline std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

inline std::vector<ListedTunnel> ReadTunnelList(const std::string& path) {
  std::vector<ListedTunnel> list;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    ListedTunnel t;
    in >> t.direction >> t.id >> t.state >> t.owner;
    std::string hop;
    while (in >> hop) t.hops.push_back(hop);
    list.push_back(std::move(t));
  }
  return list;
}

class HarnessNetworkTest : public NetworkTest {
 protected:
  TestRouter& AddHarness(int index) {
    auto& r = Net().AddRouter(index);
    r.UseHarness();
    r.SetOption("ssu2.enabled", "false");  // every session is NTCP2
    return r;
  }
  TestRouter& AddSSU2Harness(int index) {
    auto& r = Net().AddRouter(index);
    r.UseHarness();
    r.SetOption("ntcp2.enabled", "false");  // every session is SSU2
    return r;
  }

  // The router's clock runs seconds ahead (behind when negative): a
  // preloaded library of our own shifts the wall clock of its process.
  static void ShiftClock(TestRouter& r, double seconds) {
    r.SetEnvironment("LD_PRELOAD", VANTRO_CLOCKSHIFT);
    r.SetEnvironment("VANTRO_CLOCK_OFFSET", std::to_string(seconds));
    // the sanitizer runtime wants to come first in the list of libraries
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    r.SetEnvironment("ASAN_OPTIONS", asan);
  }

  // Routers first to last over NTCP2 only; the first numFloodfills of them floodfills.
  std::vector<TestRouter*> AddNTCP2Routers(int first, int last, int numFloodfills) {
    std::vector<TestRouter*> routers;
    for (int i = first; i <= last; i++) {
      auto& r = Net().AddRouter(i);
      r.SetOption("ssu2.enabled", "false");
      if (i < first + numFloodfills) r.SetOption("floodfill", "true");
      routers.push_back(&r);
    }
    return routers;
  }

  // The same, with exploratory tunnels of no hops: client tunnels of no hops
  // then need nothing built through another router.
  std::vector<TestRouter*> AddZeroHopNTCP2Routers(int first, int last, int numFloodfills) {
    auto routers = AddNTCP2Routers(first, last, numFloodfills);
    ZeroHopExploration(routers);
    return routers;
  }

  // Starts r and waits until it runs and has written its record.
  static void StartHarness(TestRouter& r) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(r.Start()) << r.Describe();
    ASSERT_TRUE(r.WaitForLog("Harness: Running", 20s)) << r.Describe();
    ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(r.RouterInfoFile()); }, 10s))
        << r.Describe();
  }

  // Where each record file goes in a router's netDb folder
  // (r<c>/routerInfo-<hash>.dat), read in one run of the record reader;
  // empty when they cannot all be read.
  static std::vector<std::string> RecordNames(const std::vector<std::string>& files, std::string* error = nullptr) {
    auto res = testutil::RunPythonScript("e2e/py/record_name.py", files);
    if (!res.ok || res.lines.size() != files.size()) {
      if (error) *error = res.error;
      return {};
    }
    return res.lines;
  }
  // The router hash in base64 of a record name.
  static std::string HashOfRecordName(const std::string& name) {
    const auto at = name.find("routerInfo-"), dot = name.rfind(".dat");
    return at == std::string::npos || dot == std::string::npos ? "" : name.substr(at + 11, dot - at - 11);
  }
  // r's router hash in base64, from its record; empty when it cannot be read.
  static std::string IdentHash(const TestRouter& r) {
    const auto names = RecordNames({r.RouterInfoFile()});
    return names.empty() ? "" : HashOfRecordName(names[0]);
  }
  static void CopyRecord(const TestRouter& from, const std::string& name, TestRouter& to) {
    auto target = std::filesystem::path(to.DataDir()) / "netDb" / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(from.RouterInfoFile(), target, std::filesystem::copy_options::overwrite_existing);
  }

  // Puts the record of from into to's netDb folder, so that to knows it at start.
  static void GiveRecord(const TestRouter& from, TestRouter& to) {
    auto res = testutil::RunPythonScript("e2e/py/record_name.py", {from.RouterInfoFile()});
    ASSERT_PY_OK(res);
    ASSERT_EQ(res.lines.size(), 1u);
    CopyRecord(from, res.lines[0], to);
  }

  // Starts every router once for its keys and record, stops them, drops
  // their logs and gives each the records of all the others; with hashes,
  // their router hashes in base64 in the same order.
  static void ExchangeRecords(const std::vector<TestRouter*>& routers, std::vector<std::string>* hashes = nullptr) {
    using namespace std::chrono_literals;
    for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
    // Started whole: the first record a new router writes lacks what its
    // options add (the floodfill mark, the bandwidth), and a router stopped
    // before its signal handlers are in place ends at once.
    for (auto* r : routers) ASSERT_TRUE(r->WaitUntilStarted(60s)) << r->Describe();
    for (auto* r : routers)
      ASSERT_TRUE(testutil::WaitUntil(
          [&] {
            std::error_code ec;
            return std::filesystem::file_size(r->RouterInfoFile(), ec) > 0 && !ec;
          },
          30s))
          << r->Describe();
    for (auto* r : routers) ASSERT_TRUE(r->Stop()) << r->Describe();
    for (auto* r : routers) std::filesystem::remove(r->LogFile());
    std::vector<std::string> files;
    for (const auto* r : routers) files.push_back(r->RouterInfoFile());
    std::string error;
    const auto names = RecordNames(files, &error);
    ASSERT_EQ(names.size(), routers.size()) << "the record reader could not read every record: " << error;
    for (size_t from = 0; from < routers.size(); from++)
      for (size_t to = 0; to < routers.size(); to++)
        if (from != to) CopyRecord(*routers[from], names[from], *routers[to]);
    if (hashes)
      for (const auto& name : names) hashes->push_back(HashOfRecordName(name));
  }

  // The lossy UDP relay of the test tools (tests/transport/py/ssu2_relay.py)
  // at relayHost and bob's port, in front of bob, who publishes its address
  // (PublishRelay before he starts) and has written his record; the relay's
  // own arguments follow. True once it listens; relay is what started.
  bool StartRelay(const TestRouter& bob, const std::string& relayHost, const std::vector<std::string>& extra,
                  std::shared_ptr<testutil::ChildProcess>& relay) {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"python3",
                                     std::string(VANTRO_SOURCE_DIR) + "/tests/transport/py/ssu2_relay.py",
                                     "--listen",
                                     relayHost + ":" + std::to_string(bob.Port()),
                                     "--target",
                                     bob.Host() + ":" + std::to_string(bob.Port()),
                                     "--record",
                                     bob.RouterInfoFile(),
                                     "--netid",
                                     "77",
                                     "--lifetime",
                                     "600"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay = Net().Start(args);
    if (!relay) return false;
    testutil::WaitUntil([&] { return testutil::ListeningPort(relay->Result().out) || !relay->Running(); }, 10s);
    return testutil::ListeningPort(relay->Result().out) != 0;
  }
  // Bob publishes a relay's address and binds his own.
  static void PublishRelay(TestRouter& bob, const std::string& relayHost) { bob.SetOption("host", relayHost); }

  static std::string SentFile(const TestRouter& r) { return r.Dir() + "/sent.txt"; }
  static std::string ReceivedFile(const TestRouter& r) { return r.Dir() + "/received.txt"; }

  // r sends count messages to peer (none: it only receives); with reply it
  // waits for the peer's first message.
  static void SetTraffic(TestRouter& r, const TestRouter& peer, int count, int seed, bool reply) {
    r.SetEnvironment("VANTRO_TRAFFIC_PEER", peer.RouterInfoFile());
    r.SetEnvironment("VANTRO_TRAFFIC_COUNT", std::to_string(count));
    r.SetEnvironment("VANTRO_TRAFFIC_SEED", std::to_string(seed));
    r.SetEnvironment("VANTRO_TRAFFIC_SENT", SentFile(r));
    r.SetEnvironment("VANTRO_TRAFFIC_RECEIVED", ReceivedFile(r));
    if (reply) r.SetEnvironment("VANTRO_TRAFFIC_REPLY", "1");
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Empty when received is sent, else where they part.
  static std::string Compare(const std::vector<std::string>& sent, const std::vector<std::string>& received) {
    if (sent == received) return "";
    size_t i = 0;
    while (i < sent.size() && i < received.size() && sent[i] == received[i]) i++;
    std::string s = std::to_string(sent.size()) + " sent, " + std::to_string(received.size()) +
                    " received; first difference at message " + std::to_string(i);
    if (i < sent.size()) s += ": sent \"" + sent[i] + "\"";
    if (i < received.size()) s += ", received \"" + received[i] + "\"";
    return s;
  }

  // Empty when every sent line was received exactly once and nothing else.
  static std::string CompareOnce(std::vector<std::string> sent, std::vector<std::string> received) {
    std::map<std::string, int> count;
    for (const auto& l : sent) count[l]++;
    for (const auto& l : received) count[l]--;
    std::string s;
    int missing = 0, extra = 0;
    for (const auto& [line, n] : count) {
      if (n > 0) missing += n;
      if (n < 0) extra -= n;
      if (n && s.size() < 400) s += (n > 0 ? "\n missing \"" : "\n unexpected \"") + line + "\"";
    }
    if (!missing && !extra) return "";
    return std::to_string(sent.size()) + " sent, " + std::to_string(received.size()) + " received, " +
           std::to_string(missing) + " missing, " + std::to_string(extra) + " more than sent:" + s;
  }

  // Waits until r's sent list and its peer's received list both hold count lines.
  static bool WaitForDelivery(const TestRouter& from, const TestRouter& to, size_t count,
                              std::chrono::milliseconds deadline) {
    return testutil::WaitUntil(
        [&] { return Lines(SentFile(from)).size() >= count && Lines(ReceivedFile(to)).size() >= count; },
        deadline);
  }
};

// With the loopback SOCKS5 proxy of the test tools (tests/netdb/py/reseed_servers.py
// socks) inside the namespace.
class ProxyHarnessTest : public HarnessNetworkTest {
 protected:
  // Starts the proxy; its port, or 0.
  int StartProxy() {
    using namespace std::chrono_literals;
    m_Proxy = Net().Start({"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/netdb/py/reseed_servers.py",
                           "socks", "--lifetime", "300"});
    if (!m_Proxy) return 0;
    // python starts slowly on a loaded machine
    testutil::WaitUntil([&] { return testutil::ListeningPort(m_Proxy->Result().out) || !m_Proxy->Running(); },
                        60s);
    return testutil::ListeningPort(m_Proxy->Result().out);
  }
  std::string ProxyOutput() { return m_Proxy ? m_Proxy->Result().out + m_Proxy->Result().err : ""; }

  std::shared_ptr<testutil::ChildProcess> m_Proxy;
};

}  // namespace e2e

#endif
