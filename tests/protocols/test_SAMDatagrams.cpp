// SAM datagrams between two sessions of one bridge whose destinations are
// the sides of an in-process link: DATAGRAM SEND and RAW SEND over a
// control connection (payloads in later segments, several commands in one,
// CRLF line ends), the received lines of each datagram version and of raw
// sessions, the bridge's UDP port with its ports and its sender check, UDP
// forwarding of what a session receives, and a receive error on the UDP
// port that does not end its reception.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "SAMLinkTestHelpers.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMBridge.h"

namespace i2p {
namespace client {

class SAMBridgeTestAccess {
 public:
  explicit SAMBridgeTestAccess(SAMBridge& b) : m(b) {}
  // Errors from the network reach the UDP socket's receive even though it
  // is not connected (Linux reports them so only when asked).
  void ReportErrors() {
    int on = 1;
    setsockopt(m.m_DatagramSocket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  }

 private:
  SAMBridge& m;
};

}  // namespace client
}  // namespace i2p

namespace {

using namespace samtest;
using i2p::client::eSAMSessionTypeDatagram;
using i2p::client::eSAMSessionTypeRaw;
using i2p::client::eSAMSessionTypeStream;

// A UDP socket of the test on a loopback address of its choice.
class Udp {
 public:
  explicit Udp(const char* address = "127.0.0.1") {
    m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_Port = ntohs(a.sin_port);
  }
  ~Udp() { Close(); }
  void Close() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
  }
  uint16_t Port() const { return m_Port; }
  void SendTo(const std::string& data, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(m_Fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::optional<std::string> Receive(std::chrono::milliseconds deadline = 20s) {
    pollfd p{m_Fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    std::string buf(65536, '\0');
    auto n = recv(m_Fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

class SAMDatagramTest : public SAMLinkTest {
 protected:
  // The sessions hold the link's destinations: they go before the link.
  void TearDown() override {
    m_AliceControl.reset();
    m_BobControl.reset();
    m_Alice.reset();
    m_Bob.reset();
    SAMLinkTest::TearDown();
  }
  // alice on side 0 and bob on side 1, of the given type and version, each
  // with its control connection; bob's forwards to forward when given.
  void Sessions(i2p::client::SAMSessionType type, int version, uint16_t forward = 0) {
    m_Alice = AddSession("alice", type, 0, version);
    m_Bob = AddSession("bob", type, 1, version);
    if (forward)
      m_Bob->SetUDPForward(std::make_shared<boost::asio::ip::udp::endpoint>(
          boost::asio::ip::make_address("127.0.0.1"), forward));
    m_AliceControl = ControlOf(m_Alice);
    m_BobControl = ControlOf(m_Bob, forward);
  }
  std::string Send(size_t size, const std::string& command = "DATAGRAM SEND") {
    return command + " DESTINATION=" + Base64(1) + " SIZE=" + std::to_string(size) + "\n";
  }
  std::string Received(const std::string& source, size_t size, int from = 0, int to = 0) {
    return "DATAGRAM RECEIVED DESTINATION=" + source + " SIZE=" + std::to_string(size) +
           " FROM_PORT=" + std::to_string(from) + " TO_PORT=" + std::to_string(to);
  }
  uint16_t UdpPort() const { return m_Bridge->GetUDPEndpoint().port(); }

  std::shared_ptr<i2p::client::SAMSession> m_Alice, m_Bob;
  std::unique_ptr<SamClient> m_AliceControl, m_BobControl;
};

class SAMDatagramVersionTest : public SAMDatagramTest, public ::testing::WithParamInterface<int> {};

// Version 3 is taken only from a ratchets session, which the in-process link
// does not make: its 44-character source is seen across two routers
// (tests/e2e/test_SAMNetwork.cpp, the datagram scenario).
INSTANTIATE_TEST_SUITE_P(Versions, SAMDatagramVersionTest, ::testing::Values(1, 2, 0),
                         [](const auto& info) { return info.param ? "V" + std::to_string(info.param) : "Raw"; });

TEST_P(SAMDatagramVersionTest, SendAndReceiveOverTheControlConnections) {
  const int version = GetParam();
  const bool raw = version == 0;
  Sessions(raw ? eSAMSessionTypeRaw : eSAMSessionTypeDatagram, raw ? 1 : version);
  const std::string source = Base64(0);
  auto expectReceived = [&](const std::string& payload) {
    EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"),
              raw ? "RAW RECEIVED SIZE=" + std::to_string(payload.size()) : Received(source, payload.size()));
    EXPECT_EQ(m_BobControl->Read(payload.size()), payload);
  };
  // the payload in a second segment
  m_AliceControl->Send(Send(5));
  std::this_thread::sleep_for(200ms);
  m_AliceControl->Send("hello");
  expectReceived("hello");
  // two commands in one segment, the second with a CRLF line end; RAW SEND
  // sends what the session's type says
  auto second = Send(3, "RAW SEND");
  second.insert(second.size() - 1, "\r");
  m_AliceControl->Send(Send(3) + "abc" + second + "def");
  expectReceived("abc");
  expectReceived("def");
  // and the connection still takes commands
  EXPECT_EQ(m_AliceControl->Command("PING after").value_or("(none)"), "PONG after");
}

TEST_F(SAMDatagramTest, DatagramSendOnAStreamSessionHasNoDatagramDestination) {
  testutil::LogCapture log;
  auto carol = AddSession("carol", eSAMSessionTypeStream, 1);
  auto control = ControlOf(carol);
  control->Send("DATAGRAM SEND DESTINATION=" + Base64(0) + " SIZE=2\nhi");
  EXPECT_TRUE(log.WaitFor("SAM: Missing datagram destination for session carol"));
  EXPECT_EQ(control->Command("PING on").value_or("(none)"), "PONG on");
}

TEST_F(SAMDatagramTest, TheUdpPortSendsForTheSessionsOfItsSenderWithTheirPorts) {
  testutil::LogCapture log;
  Sessions(eSAMSessionTypeDatagram, 2);
  const std::string source = Base64(0);
  Udp app, stranger("127.0.0.2");
  app.SendTo("3.0 alice " + Base64(1) + "\nplain", UdpPort());
  EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"), Received(source, 5));
  EXPECT_EQ(m_BobControl->Read(5), "plain");
  app.SendTo("3.0 alice " + Base64(1) + " FROM_PORT=10 TO_PORT=20\nports", UdpPort());
  EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"), Received(source, 5, 10, 20));
  EXPECT_EQ(m_BobControl->Read(5), "ports");
  // a session the bridge does not know, then one from another address
  app.SendTo("3.0 nosuch " + Base64(1) + "\nlost", UdpPort());
  stranger.SendTo("3.0 alice " + Base64(1) + "\nforged", UdpPort());
  app.SendTo("3.0 alice " + Base64(1) + "\nnext", UdpPort());
  EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"), Received(source, 4));
  EXPECT_EQ(m_BobControl->Read(4), "next");
  EXPECT_TRUE(log.Contains("SAM: Session nosuch not found"));
  EXPECT_TRUE(log.Contains("SAM: Datagram from 127.0.0.2 for session alice dropped"));
  for (const auto& bad : {"no line feed", "3.0\nx", "3.0 alice\nx"}) app.SendTo(bad, UdpPort());
  app.SendTo("3.0 alice " + Base64(1) + "\nlast", UdpPort());
  EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"), Received(source, 4));
  EXPECT_EQ(m_BobControl->Read(4), "last");
  EXPECT_TRUE(log.Contains("SAM: Invalid datagram"));
  EXPECT_TRUE(log.Contains("SAM: Missing sessionID"));
  EXPECT_TRUE(log.Contains("SAM: Missing destination key"));
}

TEST_F(SAMDatagramTest, ALargeDatagramDoesNotFitTheControlConnection) {
  testutil::LogCapture log;
  Sessions(eSAMSessionTypeDatagram, 2);
  Udp app;
  app.SendTo("3.0 alice " + Base64(1) + "\n" + std::string(16000, 'L'), UdpPort());
  EXPECT_TRUE(log.WaitFor("SAM: Received datagram size 16000 exceeds buffer", 20s));
  app.SendTo("3.0 alice " + Base64(1) + "\nsmall", UdpPort());
  EXPECT_EQ(m_BobControl->ReadLine().value_or("(none)"), Received(Base64(0), 5));
}

class SAMDatagramForwardTest : public SAMDatagramTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Types, SAMDatagramForwardTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Raw" : "Repliable"; });

TEST_P(SAMDatagramForwardTest, ASessionWithHostAndPortReceivesByUdp) {
  const bool raw = GetParam();
  Udp target;
  Sessions(raw ? eSAMSessionTypeRaw : eSAMSessionTypeDatagram, 2, target.Port());
  const std::string prefix = raw ? "" : Base64(0) + "\n";
  m_AliceControl->Send(Send(5) + "udp-1");
  EXPECT_EQ(target.Receive().value_or("(none)"), prefix + "udp-1");
  // what does not fit a control connection fits a UDP datagram
  Udp app;
  const std::string big(16000, 'B');
  app.SendTo("3.0 alice " + Base64(1) + "\n" + big, UdpPort());
  EXPECT_EQ(target.Receive().value_or("(none)"), prefix + big);
  EXPECT_TRUE(m_BobControl->Quiet(300ms));
}

TEST_F(SAMDatagramTest, UdpReceptionGoesOnAfterForwardsToAClosedPortAndAReceiveError) {
  uint16_t closed;
  {
    Udp gone;
    closed = gone.Port();
  }
  Sessions(eSAMSessionTypeDatagram, 2, closed);
  OnBridge([&] { i2p::client::SAMBridgeTestAccess(*m_Bridge).ReportErrors(); });
  testutil::LogCapture log;
  Udp app;
  // what bob receives goes to the closed port; the refusal comes back to
  // the bridge's UDP socket as an error of its pending receive
  app.SendTo("3.0 alice " + Base64(1) + "\nlost", UdpPort());
  ASSERT_TRUE(log.WaitFor("SAM: Datagram receive error: ", 20s));
  Udp target;
  OnBridge([&] {
    m_Bob->SetUDPForward(
        std::make_shared<boost::asio::ip::udp::endpoint>(boost::asio::ip::make_address("127.0.0.1"), target.Port()));
  });
  app.SendTo("3.0 alice " + Base64(1) + "\nagain", UdpPort());
  EXPECT_EQ(target.Receive().value_or("(none)"), Base64(0) + "\nagain");
}

}  // namespace
