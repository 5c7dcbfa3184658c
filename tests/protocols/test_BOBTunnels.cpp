// A BOB nickname's tunnels carrying a local client to a local service: "cli"
// listens on side 0 of two destinations joined in process, "srv" forwards
// the streams of side 1 to a local server. The address line, the bytes
// behind it, the peer's destination ahead of the payload (or not, quiet),
// and what closes a local client's connection without a byte.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "BOBTestHelpers.h"
#include "TunnelLinkTestHelpers.h"
#include "common/LogCapture.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/bob/BOBTunnels.h"

namespace {

using namespace bobtest;
using boost::asio::ip::tcp;

std::string TunnelP(uint16_t port) { return std::to_string(port); }

class BOBTunnelTest : public BOBTest {
 protected:
  // What the local service read of each connection, up to "hello".
  std::vector<std::string> Served() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Served;
  }
  std::mutex m_Mutex;
  std::vector<std::string> m_Served;
  clienttest::LocalServer m_Origin{[this](tcp::socket& s) {
    auto got = clienttest::ReadUntil(s, "hello");
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Served.push_back(got);
    }
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(std::string("world")), ec);
  }};

  // A client of cli's listener: what it sends, all it reads until the end.
  std::string Exchange(uint16_t port, const std::string& send) {
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    boost::asio::write(s, boost::asio::buffer(send));
    return clienttest::ReadUntilEnd(s);
  }
};

TEST_F(BOBTunnelTest, ALocalClientReachesTheLocalServiceBehindTheOtherNickname) {
  StartChannel(true);
  testutil::LogCapture log;
  const uint16_t in = FreePort();
  const std::string channel = "127.0.0.1 " + TunnelP(Port());
  ExpectPlays({"> setnick srv", "< OK Nickname set to srv", "> setkeys " + SideKeys(1),
               "< OK " + Side(1)->GetIdentity()->ToBase64(), "> outhost 127.0.0.1", "< OK outhost set",
               "> outport " + TunnelP(m_Origin.Port()), "< OK outbound port set", "> start", "< OK Tunnel starting",
               "connect c2 " + channel, "< BOB 00.00.10", "< OK", "> setnick cli", "< OK Nickname set to cli",
               "> setkeys " + SideKeys(0), "< OK " + Side(0)->GetIdentity()->ToBase64(), "> inport " + TunnelP(in),
               "< OK inbound port set", "> start", "< OK Tunnel starting"});

  // the line and the request in one write; the line ended by CR LF
  EXPECT_EQ(Exchange(in, SideB32(1) + ".b32.i2p\r\nhello"), "world");
  // by a name the address book knows, with a line feed alone
  m_Env->AddName("srv.i2p", Side(1)->GetIdentHash());
  EXPECT_EQ(Exchange(in, "srv.i2p\nhello"), "world");
  auto served = Served();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0], Side(0)->GetIdentity()->ToBase64() + "\nhello");
  EXPECT_EQ(served[1], served[0]);

  // failures close the client's connection without a byte
  EXPECT_EQ(Exchange(in, std::string(1024, 'x')), "");
  EXPECT_TRUE(log.Contains("BOB: Missing inbound address")) << Joined(log);
  EXPECT_EQ(Exchange(in, "nosuch.i2p\nhello"), "");
  EXPECT_TRUE(log.Contains("BOB: Address nosuch.i2p not found")) << Joined(log);
  EXPECT_EQ(Served().size(), 2u);

  // stopped and started again, quiet now: fresh tunnels on the same destination
  ExpectPlays({"> getnick srv", "< OK Nickname set to srv", "> stop", "< OK Tunnel stopping", "> quiet",
               "< OK Quiet set", "> outhost 127.0.0.1", "< OK outhost set", "> outport " + TunnelP(m_Origin.Port()),
               "< OK outbound port set", "> start", "< OK Tunnel starting"});
  EXPECT_EQ(Exchange(in, SideB32(1) + ".b32.i2p\nhello"), "world");
  served = Served();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[2], "hello");
  EXPECT_EQ(m_Env->GetRecord().options.size(), 2u);  // srv's destination was not made again
}

// A stopped outbound tunnel that something still held goes away after its
// successor took the destination's streams: they stay the successor's.
TEST_F(BOBTunnelTest, AStoppedOutboundTunnelDestroyedLateLeavesItsSuccessorTheStreams) {
  StartChannel(true);
  const uint16_t in = FreePort();
  ExpectPlays({"> setnick cli", "< OK Nickname set to cli", "> setkeys " + SideKeys(0),
               "< OK " + Side(0)->GetIdentity()->ToBase64(), "> inport " + TunnelP(in), "< OK inbound port set", "> start",
               "< OK Tunnel starting"});
  using i2p::client::BOBI2POutboundTunnel;
  auto first = std::make_shared<BOBI2POutboundTunnel>("127.0.0.1", m_Origin.Port(), Side(1), true);
  first->Start();
  first->Stop();
  auto second = std::make_shared<BOBI2POutboundTunnel>("127.0.0.1", m_Origin.Port(), Side(1), true);
  second->Start();
  first.reset();
  EXPECT_EQ(Exchange(in, SideB32(1) + ".b32.i2p\nhello"), "world");
  second->Stop();
}

}  // namespace
