// The tunnels manager of a real router, reached over NTCP2 by the Python test
// peer: TunnelData for a tunnel the router does not have is warned about,
// malformed TunnelData and TunnelGateway messages are dropped, and the router
// goes on and takes the next session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string BE32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string Message(int type, const std::string& payload) {
  return "{\"type\": " + std::to_string(type) + ", \"payload\": \"" + HexOf(payload) + "\"}";
}

class TunnelNetwork : public e2e::NetworkTest {
 protected:
  // One session of the test peer to r that sends messages (a JSON list) and
  // reads on for a moment; the peer's output.
  testutil::ProcessResult Connect(e2e::TestRouter& r, const std::string& messages) {
    std::vector<std::string> args{"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/transport/py/ntcp2_peer.py",
                                  "connect", "--host", r.Host(), "--port", std::to_string(r.Port()), "--netid",
                                  "77", "--peer-ri", r.RouterInfoFile(), "--timeout", "20", "--wait", "5",
                                  "--linger", "1"};
    if (!messages.empty()) {
      args.push_back("--messages");
      args.push_back(messages);
    }
    return Net().Run(args, 60s);
  }
};

}  // namespace

TEST_F(TunnelNetwork, UnknownAndMalformedTunnelMessagesAreDropped) {
  auto& bob = Net().AddRouter(2);
  bob.SetOption("ssu2.enabled", "false");
  ASSERT_TRUE(bob.Start()) << bob.Describe();
  ASSERT_TRUE(bob.WaitUntilStarted()) << bob.Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(bob.RouterInfoFile()); }, 20s)) << bob.Describe();

  std::string unknown = BE32(0x00C0FFEE) + std::string(1024, '\x5A');
  std::string shortData(100, '\x01');
  std::string stubGateway("\x00\x00\x01", 3);
  // A gateway message whose length field runs far past its end.
  std::string overlong = BE32(0x00BEEF00) + std::string("\xFF\xFF", 2) + std::string(10, '\x02');
  std::string messages = "[" + Message(18, unknown) + ", " + Message(18, shortData) + ", " +
                         Message(19, stubGateway) + ", " + Message(19, overlong) + "]";
  auto first = Connect(bob, messages);
  if (first.out.find("\"established\"") == std::string::npos && first.err.find("cryptography") != std::string::npos)
    ORACLE_UNAVAILABLE("python3 cannot run the test peer: " << first.err);
  ASSERT_NE(first.out.find("\"established\""), std::string::npos) << first.out << first.err << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: Tunnel not found, tunnelID=12648430 previousTunnelID=", 20s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: TunnelData payload of 100 bytes instead of 1028, dropped", 5s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: TunnelGateway payload of 3 bytes is too short, dropped", 5s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: Tunnel not found, tunnelID=12513024 previousTunnelID=", 5s))
      << bob.Describe();

  // Still there, and open to the next session.
  EXPECT_TRUE(bob.Running()) << bob.Describe();
  auto second = Connect(bob, "");
  EXPECT_NE(second.out.find("\"established\""), std::string::npos) << second.out << second.err << bob.Describe();
  EXPECT_TRUE(bob.Running()) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("Runtime exception")) << bob.Describe();
  EXPECT_TRUE(bob.Stop()) << bob.Describe();
}
