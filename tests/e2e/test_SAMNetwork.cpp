// The SAM bridges of running routers, driven by the independent SAM
// scenarios (tests/protocols/py) and by an npm SAM client library: sessions
// answer once their zero-hop destinations are ready, with keys an
// independent reader reads; a refused SESSION CREATE ends only its own
// connection's session; two sessions on the same keys share their
// destination until the last goes; MASTER sub-sessions; DEST GENERATE;
// NAMING LOOKUP of the router's own names; streams and datagrams between
// sessions on two routers, by the scenarios and by the client library (a
// floodfill beside them holds their lease sets); and no private key in the
// routers' debug logs.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

const std::string kSAMScenarios = std::string(VANTRO_SOURCE_DIR) + "/tests/protocols/py/sam_scenarios.py";
const std::string kNodeClient = std::string(VANTRO_SOURCE_DIR) + "/tests/protocols/node";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The first line of text that starts with prefix, empty when none.
std::string LineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// base64 text with the closing '=' a length not divisible by four lacks
std::string Padded(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return text;
}

class SAMNetwork : public e2e::HarnessNetworkTest {
 protected:
  // A scenario of sam_scenarios.py started in the namespace.
  std::shared_ptr<testutil::ChildProcess> Start(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"python3", kSAMScenarios};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto p = Net().Start(cmd);
    EXPECT_TRUE(p);
    return p;
  }
  // Its answer line, once it has ended (or, with toEnd false, once the line
  // is there); an ERROR line when it has none.
  std::string Answer(const std::shared_ptr<testutil::ChildProcess>& p, bool toEnd = true) {
    if (!p) return "ERROR not started";
    std::string line;
    testutil::WaitUntil(
        [&] {
          auto out = p->Result().out;
          if (out.rfind("SKIP", 0) == 0) m_Skipped = out;
          if (!toEnd && out.find('\n') != std::string::npos) line = out.substr(0, out.find('\n'));
          return !line.empty() || !p->Running();
        },
        240s);
    auto r = p->Result();
    if (line.empty() && !r.out.empty()) line = r.out.substr(0, r.out.find('\n'));
    return line.empty() ? "ERROR no answer: " + r.err : line;
  }
  // A scenario of sam_scenarios.py in the namespace, run to its end: its answer line.
  std::string Scenario(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 180s) {
    std::vector<std::string> cmd = {"python3", kSAMScenarios};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Net().Run(cmd, deadline);
    if (r.out.rfind("SKIP", 0) == 0) m_Skipped = r.out;
    return r.out.empty() ? "ERROR no answer: " + r.err : r.out.substr(0, r.out.find('\n'));
  }
  // No piece of the private part (the last 120 characters) of key is in text.
  static void ExpectNoPieceOf(const std::string& key, const std::string& text) {
    ASSERT_GT(key.size(), 600u);
    for (size_t at = key.size() - 120; at + 24 <= key.size(); at += 24)
      EXPECT_EQ(text.find(key.substr(at, 24)), std::string::npos) << "a piece of a private key is in the log";
  }

  std::string m_Skipped;
};

TEST_F(SAMNetwork, SessionsNamesKeysStreamsAndDatagramsThroughTheBridges) {
  // router 1 the floodfill, 2 and 3 with bridges
  auto routers = AddZeroHopNTCP2Routers(1, 3, 1);
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));
  auto &r = *routers[1], &r3 = *routers[2];
  const std::string host = r.Host(), host3 = r3.Host(), port = "7656";
  for (auto* b : {&r, &r3}) {
    b->SetOption("sam.enabled", "true");
    b->SetOption("sam.address", b->Host());
    b->SetOption("sam.port", port);
  }
  r.SetOption("addressbook.enabled", "true");
  std::filesystem::create_directories(r.DataDir());
  auto site = testutil::RunPythonScript("protocols/py/sam_scenarios.py", {"hosts " + r.DataDir() + "/hosts.txt"}, true);
  ASSERT_PY_OK(site);
  ASSERT_EQ(site.lines.size(), 1u);
  const std::string siteB64 = Words(site.lines[0]).at(1);
  for (auto* x : routers) ASSERT_TRUE(x->Start()) << x->Describe();
  for (auto* x : routers) ASSERT_TRUE(x->WaitUntilStarted()) << x->Describe();
  ASSERT_TRUE(r.WaitForLog("Clients: Starting SAM bridge at " + host + ":[7656|0]", 20s)) << r.Describe();
  ASSERT_TRUE(r3.WaitForLog("Clients: Starting SAM bridge at " + host3 + ":[7656|0]", 20s)) << r3.Describe();
  ASSERT_TRUE(r.WaitForLog("Addressbook: 1 addresses processed", 30s)) << r.Describe();

  // The scenarios use names of their own and run at once: each session
  // waits seconds for its tunnels.
  auto dest = Start({"dest", host, port});
  auto created = Start({"create", host, port, "-"});
  auto ed25519 = Start({"create", host, port, "EdDSA_SHA512_Ed25519"});
  auto master = Start({"master", host, port});
  auto naming = Start({"naming", host, port, siteB64});
  // the second session on the shared keys stays open while the router's
  // log is read
  auto sessions = Start({"sessions", host, port, "120"});
  // streams and datagrams from router 2's bridge to router 3's
  auto streams = Start({"streams", host, port, host3, port});
  auto datagrams = Start({"datagrams", host, port, "7655", host3, port, "7655"});
  std::string node = e2e::FindProgram("node");
  bool library = !node.empty() && std::filesystem::exists(kNodeClient + "/node_modules/@diva.exchange/i2p-sam");
  std::shared_ptr<testutil::ChildProcess> lib, libStreams;
  if (library) {
    lib = Net().Start({node, kNodeClient + "/sam_library.mjs", host, port, "7655", "site.i2p"});
    const auto udp = testutil::FreeLoopbackPorts(2, true);
    ASSERT_EQ(udp.size(), 2u);
    libStreams = Net().Start({node, kNodeClient + "/sam_streams.mjs", host3, port, "7655", host, port, "7655",
                              std::to_string(udp[0]), std::to_string(udp[1]),
                              std::to_string(testutil::FreeLoopbackPort())});
  }

  // keys of every signing type, checked by the independent key reader
  EXPECT_EQ(Answer(dest), "OK 18") << r.Describe();
  if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped);
  // a transient session answers, once ready, with keys of type 0, or of the
  // type asked for
  std::vector<std::string> secrets;
  for (auto [process, type] : {std::make_pair(created, "0"), std::make_pair(ed25519, "7")}) {
    auto words = Words(Answer(process));
    ASSERT_TRUE(words.size() == 3 && words[0] == "OK") << r.Describe();
    EXPECT_EQ(words[1], type);
    secrets.push_back(words[2]);
  }
  EXPECT_EQ(Answer(master), "OK") << r.Describe();
  EXPECT_EQ(Words(Answer(naming)).at(0), "OK") << r.Describe();

  const std::string sharedLine = Answer(sessions, false);
  auto shared = Words(sharedLine);
  ASSERT_TRUE(shared.size() == 4 && shared[0] == "OK") << sharedLine << r.Describe();
  const std::string stopping = "Destination: Stopping destination " + shared[1];
  // the first session on the shared keys went more than a clean-up ago
  EXPECT_FALSE(r.HasLog(stopping)) << "the shared destination stopped with the first of its sessions";
  sessions->Signal(SIGTERM);
  EXPECT_TRUE(sessions->Wait(20s));
  EXPECT_TRUE(r.WaitForLog(stopping, 30s)) << r.Describe();
  secrets.push_back(shared[2]);
  secrets.push_back(shared[3]);

  EXPECT_EQ(Answer(streams), "OK") << r.Describe() << r3.Describe();
  EXPECT_EQ(Answer(datagrams), "OK") << r.Describe() << r3.Describe();
  // what the datagram scenario left in the logs: the refused UDP senders of
  // router 2, the datagram too large for router 3's control connection, and
  // the stream session without datagrams
  EXPECT_TRUE(r.HasLog("SAM: Session nosuch not found"));
  EXPECT_TRUE(r.HasLog("SAM: Datagram from 127.0.0.5 for session txDATAGRAM3 dropped"));
  EXPECT_TRUE(r.HasLog("SAM: Missing datagram destination for session nodgram"));
  EXPECT_TRUE(r3.HasLog("SAM: Received datagram size 16300 exceeds buffer"));

  // the independent client library
  if (libStreams) {
    ASSERT_TRUE(libStreams->Wait(240s));
    auto out = libStreams->Result().out;
    auto stream = Words(LineStarting(out, "STREAM "));
    ASSERT_EQ(stream.size(), 3u) << out << libStreams->Result().err << r.Describe() << r3.Describe();
    // the forwarded connection began with the connecting session's address
    EXPECT_EQ(stream[1], Padded(stream[2]));
    auto datagram = Words(LineStarting(out, "DATAGRAM "));
    ASSERT_EQ(datagram.size(), 4u) << out << libStreams->Result().err;
    EXPECT_EQ(datagram[1], "datagram_from_node");
    EXPECT_EQ(datagram[2], Padded(datagram[3]));
  }
  if (lib) {
    ASSERT_TRUE(lib->Wait(240s));
    auto out = lib->Result().out;
    // the library splits each KEY=VALUE at every '=', so its values lose
    // their closing padding
    auto made = Words(LineStarting(out, "DEST "));
    ASSERT_EQ(made.size(), 4u) << out << lib->Result().err << r.Describe();
    auto checked = Words(Scenario({"check", Padded(made[2]), Padded(made[3])}));
    ASSERT_EQ(checked.size(), 3u) << made[2];
    EXPECT_EQ(checked[2], made[1]);
    auto looked = Words(LineStarting(out, "LOOKUP "));
    ASSERT_EQ(looked.size(), 3u) << out;
    EXPECT_EQ(Padded(looked[2]), siteB64);
    auto session = Words(LineStarting(out, "SESSION "));
    ASSERT_EQ(session.size(), 3u) << out << lib->Result().err << r.Describe();
    EXPECT_EQ(Words(Scenario({"check", Padded(session[1]), Padded(session[2])})).at(0), "OK");
    secrets.push_back(made[3]);
    secrets.push_back(session[2]);
  }

  ASSERT_TRUE(r.Stop(20s)) << r.Describe();
  ASSERT_TRUE(r3.Stop(20s)) << r3.Describe();
  const std::string log = r.Log() + r3.Log();
  EXPECT_NE(log.find("SAM: Session create: "), std::string::npos);
  for (const auto& key : secrets) ExpectNoPieceOf(key, log);
  if (!library) ORACLE_UNAVAILABLE("node or its SAM client library is missing (scripts/install-deps.sh installs them)");
}

}  // namespace
