// The SAM bridge of a running router, driven by the independent SAM
// scenarios (tests/protocols/py) and by an npm SAM client library: sessions
// answer once their zero-hop destinations are ready, with keys an
// independent reader reads; a refused SESSION CREATE ends only its own
// connection's session; two sessions on the same keys share their
// destination until the last goes; MASTER sub-sessions; DEST GENERATE;
// NAMING LOOKUP of the router's own names; and no private key in the
// router's debug log.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

const std::string kScenarios = std::string(VANTRO_SOURCE_DIR) + "/tests/protocols/py/sam_scenarios.py";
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

class SAMNetwork : public e2e::NetworkTest {
 protected:
  // A scenario of sam_scenarios.py in the namespace: its one answer line.
  std::string Scenario(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 180s) {
    std::vector<std::string> cmd = {"python3", kScenarios};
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

TEST_F(SAMNetwork, SessionsNamesAndKeysThroughTheBridge) {
  auto& r = Net().AddRouter(2);
  const std::string host = r.Host(), port = "7656";
  r.SetOption("sam.enabled", "true");
  r.SetOption("sam.address", host);
  r.SetOption("sam.port", port);
  r.SetOption("addressbook.enabled", "true");
  std::filesystem::create_directories(r.DataDir());
  auto site = testutil::RunPythonScript("protocols/py/sam_scenarios.py", {"hosts " + r.DataDir() + "/hosts.txt"}, true);
  ASSERT_PY_OK(site);
  ASSERT_EQ(site.lines.size(), 1u);
  const std::string siteB64 = Words(site.lines[0]).at(1);
  ASSERT_TRUE(r.Start()) << r.Describe();
  ASSERT_TRUE(r.WaitUntilStarted()) << r.Describe();
  ASSERT_TRUE(r.WaitForLog("Clients: Starting SAM bridge at " + host + ":[7656|0]", 20s)) << r.Describe();
  ASSERT_TRUE(r.WaitForLog("Addressbook: 1 addresses processed", 30s)) << r.Describe();

  // keys of every signing type, checked by the independent key reader
  EXPECT_EQ(Scenario({"dest", host, port}), "OK 18") << r.Describe();
  if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped);

  // a transient session answers, once ready, with keys of type 0
  auto created = Words(Scenario({"create", host, port, "-"}));
  ASSERT_EQ(created.size(), 3u) << r.Describe();
  EXPECT_EQ(created[1], "0");
  std::vector<std::string> secrets = {created[2]};
  auto ed25519 = Words(Scenario({"create", host, port, "EdDSA_SHA512_Ed25519"}));
  ASSERT_EQ(ed25519.size(), 3u) << r.Describe();
  EXPECT_EQ(ed25519[1], "7");
  secrets.push_back(ed25519[2]);

  EXPECT_EQ(Scenario({"master", host, port}), "OK") << r.Describe();
  EXPECT_EQ(Words(Scenario({"naming", host, port, siteB64})).at(0), "OK") << r.Describe();

  // the sessions story; the second session on the shared keys stays open
  // while the router's log is read
  auto sessions = Net().Start({"python3", kScenarios, "sessions", host, port, "120"});
  ASSERT_TRUE(sessions);
  std::string told;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        auto out = sessions->Result().out;
        return !(told = LineStarting(out, "OK ")).empty() || !LineStarting(out, "ERROR").empty() ||
               !sessions->Running();
      },
      240s));
  ASSERT_FALSE(told.empty()) << sessions->Result().out << sessions->Result().err << r.Describe();
  auto shared = Words(told);
  ASSERT_EQ(shared.size(), 4u);
  const std::string stopping = "Destination: Stopping destination " + shared[1];
  // the first session on the shared keys went more than a clean-up ago
  EXPECT_FALSE(r.HasLog(stopping)) << "the shared destination stopped with the first of its sessions";
  sessions->Signal(SIGTERM);
  EXPECT_TRUE(sessions->Wait(20s));
  EXPECT_TRUE(r.WaitForLog(stopping, 30s)) << r.Describe();
  secrets.push_back(shared[2]);
  secrets.push_back(shared[3]);

  // an independent client library
  std::string node = e2e::FindProgram("node");
  bool library = !node.empty() && std::filesystem::exists(kNodeClient + "/node_modules/@diva.exchange/i2p-sam");
  if (library) {
    auto lib = Net().Run({node, kNodeClient + "/sam_library.mjs", host, port, "7655", "site.i2p"}, 240s);
    auto dest = Words(LineStarting(lib.out, "DEST "));
    ASSERT_EQ(dest.size(), 4u) << lib.out << lib.err << r.Describe();
    auto checked = Words(Scenario({"check", dest[2], dest[3]}));
    ASSERT_EQ(checked.size(), 3u) << dest[2];
    EXPECT_EQ(checked[2], dest[1] + ".b32.i2p");
    EXPECT_EQ(LineStarting(lib.out, "LOOKUP "), "LOOKUP site.i2p " + siteB64) << lib.out << lib.err;
    auto session = Words(LineStarting(lib.out, "SESSION "));
    ASSERT_EQ(session.size(), 3u) << lib.out << lib.err << r.Describe();
    EXPECT_EQ(Words(Scenario({"check", session[1], session[2]})).at(0), "OK");
    secrets.push_back(dest[3]);
    secrets.push_back(session[2]);
  }

  ASSERT_TRUE(r.Stop(20s)) << r.Describe();
  const std::string log = r.Log();
  EXPECT_NE(log.find("SAM: Session create: "), std::string::npos);
  for (const auto& key : secrets) ExpectNoPieceOf(key, log);
  if (!library) ORACLE_UNAVAILABLE("node or its SAM client library is missing (scripts/install-deps.sh installs them)");
}

}  // namespace
