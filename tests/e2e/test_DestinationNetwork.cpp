// Client destinations on harness routers over NTCP2 with two floodfills: a
// public destination fills its pool, stores its lease set at the closest
// floodfill (which floods it to the other), has it confirmed and verified,
// and a destination on another router finds it through a floodfill; an
// encrypted lease set with pre-shared-key authorisation is found by its b33
// address by the authorised client only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first capture of pattern in text, or empty.
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

std::string ReadFileHex(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// I2P base64 to lower-case base32, as addresses spell a hash.
std::string Base64ToBase32(const std::string& b64) {
  static const std::string alphabet64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
  std::vector<uint8_t> bytes;
  int bits = 0, value = 0;
  for (char c : b64) {
    auto pos = alphabet64.find(c);
    if (pos == std::string::npos) break;
    value = (value << 6) | static_cast<int>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((value >> bits) & 0xFF));
    }
  }
  static const char* alphabet32 = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  bits = 0;
  value = 0;
  for (uint8_t b : bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet32[(value >> bits) & 31];
    }
  }
  if (bits > 0) out += alphabet32[(value << (5 - bits)) & 31];
  return out;
}

// The pre-shared key of the encrypted destination's client: 32 bytes of 7.
const std::string kPsk = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

class DestinationNetwork : public e2e::HarnessNetworkTest {
 protected:
  // Routers 2 to 5 (2 and 3 floodfills), the publishing harness 6 and the
  // looking-up harness 7, all with each other's records.
  void SetUpNetwork() {
    m_Routers = AddNTCP2Routers(2, 5, 2);
    m_Publisher = &AddHarness(6);
    m_Seeker = &AddHarness(7);
    for (auto* h : {m_Publisher, m_Seeker}) {
      h->SetEnvironment("VANTRO_HARNESS_TUNNELS", h->Dir() + "/tunnels.txt");
      m_Routers.push_back(h);
    }
    ASSERT_NO_FATAL_FAILURE(ExchangeRecords(m_Routers));
  }

  static void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream f(path, std::ios::trunc);
    for (const auto& l : lines) f << l << '\n';
  }

  std::string PublicKeys() const { return m_Publisher->Dir() + "/public.keys"; }

  // Established three-hop tunnels of a client pool of the publisher (the
  // public destination's; the encrypted one has one-hop tunnels).
  int CountPoolTunnels(const std::string& direction) const {
    int n = 0;
    for (const auto& t : e2e::ReadTunnelList(m_Publisher->Dir() + "/tunnels.txt"))
      if (t.direction == direction && t.owner == "other" && (t.state == 3 || t.state == 4) && t.hops.size() == 3) n++;
    return n;
  }

  std::vector<e2e::TestRouter*> m_Routers;
  e2e::TestRouter *m_Publisher = nullptr, *m_Seeker = nullptr;
};

}  // namespace

TEST_F(DestinationNetwork, PublishedLeaseSetsAreFoundThroughFloodfills) {
  ASSERT_NO_FATAL_FAILURE(SetUpNetwork());
  const std::string small = " inbound.length=1 outbound.length=1 inbound.quantity=2 outbound.quantity=2";
  WriteLines(m_Publisher->Dir() + "/destinations.txt",
             {"public " + PublicKeys() + " inbound.length=3 outbound.length=3 inbound.quantity=5 outbound.quantity=5",
              "public " + m_Publisher->Dir() + "/encrypted.keys" + small +
                  " i2cp.leaseSetType=5 i2cp.leaseSetAuthType=2 i2cp.leaseSetClient.psk.1=client:" + kPsk});
  m_Publisher->SetEnvironment("VANTRO_HARNESS_DESTINATIONS", m_Publisher->Dir() + "/destinations.txt");
  for (auto* r : m_Routers)
    if (r != m_Seeker) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_TRUE(m_Publisher->WaitForLog("Harness: Running", 30s)) << m_Publisher->Describe();

  auto log = m_Publisher->Log();
  std::string b32 = Find(log, "HarnessDestinations: Started ([a-z2-7]{52})\\.b32\\.i2p");
  std::string b33 = Find(log, "HarnessDestinations: B33 ([a-z2-7]+)\\.b32\\.i2p");
  ASSERT_FALSE(b32.empty()) << m_Publisher->Describe();
  ASSERT_FALSE(b33.empty()) << m_Publisher->Describe();
  auto facts = testutil::RunPythonScript("data/py/keyfile.py", {"keyfile " + ReadFileHex(PublicKeys())});
  ASSERT_PY_OK(facts);
  ASSERT_EQ(facts.lines.size(), 1u);
  EXPECT_EQ(Base64ToBase32(Find(facts.lines[0], "hash=(\\S+)")), b32);

  // The public destination: its pool, its store, the confirmation and the verification.
  EXPECT_TRUE(m_Publisher->WaitForLog("Destination: Publishing LeaseSet confirmed for " + b32, 300s))
      << m_Publisher->Describe();
  // While the pool fills, each new tunnel changes the lease set, and a
  // verification that finds an older copy publishes again 20 s after the last store.
  EXPECT_TRUE(m_Publisher->WaitForLog("Destination: Published LeaseSet verified for " + b32, 240s))
      << m_Publisher->Describe();
  EXPECT_TRUE(testutil::WaitUntil([&] { return CountPoolTunnels("in") >= 5 && CountPoolTunnels("out") >= 5; }, 120s))
      << m_Publisher->Describe();
  EXPECT_TRUE(testutil::WaitUntil([&] { return m_Publisher->HasLog("Tunnels: Test of "); }, 60s));
  for (auto* floodfill : {m_Routers[0], m_Routers[1]})
    EXPECT_TRUE(floodfill->WaitForLog("NetDb: LeaseSet2 updated: " + b32, 60s)) << floodfill->Describe();

  // The seeker: an authorised client of the encrypted one, and a client that is not.
  WriteLines(m_Seeker->Dir() + "/destinations.txt",
             {m_Seeker->Dir() + "/client.keys" + small + " i2cp.leaseSetPrivKey=" + kPsk,
              m_Seeker->Dir() + "/other.keys" + small});
  m_Seeker->SetEnvironment("VANTRO_HARNESS_DESTINATIONS", m_Seeker->Dir() + "/destinations.txt");
  m_Seeker->SetEnvironment("VANTRO_HARNESS_DEST_LOOKUP", b32 + ".b32.i2p," + b33 + ".b32.i2p");
  ASSERT_TRUE(m_Seeker->Start()) << m_Seeker->Describe();
  ASSERT_TRUE(m_Seeker->WaitForLog("Harness: Running", 30s)) << m_Seeker->Describe();
  auto seekerLog = m_Seeker->Log();
  std::string client = Find(seekerLog, "HarnessDestinations: Started ([a-z2-7]{52})\\.b32\\.i2p");
  ASSERT_FALSE(client.empty());
  auto lines = [&](const std::string& text) {
    return testutil::WaitUntil([&] { return m_Seeker->HasLog(text); }, 300s);
  };
  EXPECT_TRUE(lines("HarnessDestinations: " + b32 + ".b32.i2p found by " + client + ".b32.i2p"))
      << m_Seeker->Describe();
  EXPECT_TRUE(lines("HarnessDestinations: " + b33 + ".b32.i2p found by " + client + ".b32.i2p"))
      << m_Seeker->Describe();
  std::string other;
  {
    std::smatch m;
    auto s = m_Seeker->Log();
    std::regex started("HarnessDestinations: Started ([a-z2-7]{52})\\.b32\\.i2p");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), started); it != std::sregex_iterator(); ++it)
      if ((*it)[1].str() != client) other = (*it)[1].str();
  }
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(lines("HarnessDestinations: " + b32 + ".b32.i2p found by " + other + ".b32.i2p"))
      << m_Seeker->Describe();
  EXPECT_TRUE(lines("HarnessDestinations: " + b33 + ".b32.i2p not found by " + other + ".b32.i2p"))
      << m_Seeker->Describe();
  bool answered = false;
  for (auto* floodfill : {m_Routers[0], m_Routers[1]}) answered = answered || floodfill->HasLog("NetDb: Requested LeaseSet ");
  EXPECT_TRUE(answered);

  for (auto* r : m_Routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_Routers) EXPECT_TRUE(r->Stop()) << r->Describe();
  // Destinations stopped cleanly: nothing left behind for the sanitizers to report.
  for (auto* h : {m_Publisher, m_Seeker}) {
    auto res = h->Result();
    EXPECT_TRUE(res.exited && res.status == 0) << h->Describe();
  }
}
