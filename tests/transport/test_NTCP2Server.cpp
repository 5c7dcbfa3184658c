// The NTCP2 server's tables and listener: one handshake per source address,
// reserved ranges refused, a duplicate incoming session replacing the old
// one and a duplicate outgoing one dropped. Loopback only.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <vector>

#include "support/NTCP2SessionTestHelpers.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterContext.h"
#include "transport/NTCP2Server.h"
#include "transport/Transports.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using i2p::transport::NTCP2Server;
using i2p::transport::NTCP2Session;

uint16_t FreePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A started server listening on 127.0.0.1 and ::1 at a port of its own; the
// own record gets its usual port back at the end.
class ListeningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_CheckReserved = i2p::transport::transports.IsCheckReserved();
    port = FreePort();
    i2p::context.PublishNTCP2Address(port, true, true, true, false, 2);
    server.SetLocalAddress(boost::asio::ip::make_address("127.0.0.1"));
    server.SetLocalAddress(boost::asio::ip::make_address("::1"));
  }
  void TearDown() override {
    server.Stop();
    i2p::transport::transports.SetCheckReserved(m_CheckReserved);
    i2p::context.PublishNTCP2Address(23456, true, true, true, false, 2);
  }
  // A connection from 127.0.0.1 that stays open.
  std::unique_ptr<tcp::socket> Connect() {
    auto s = std::make_unique<tcp::socket>(m_Io);
    s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  NTCP2Server server;
  uint16_t port = 0;

 private:
  boost::asio::io_context m_Io;
  bool m_CheckReserved = false;
};

TEST_F(ListeningServer, OneHandshakePerSourceAddress) {
  testutil::LogCapture log;
  i2p::transport::transports.SetCheckReserved(false);
  server.Start();
  ASSERT_TRUE(log.WaitFor("NTCP2: Start listening v4 TCP port " + std::to_string(port), 2s));
  EXPECT_TRUE(log.WaitFor("NTCP2: Start listening v6 TCP port " + std::to_string(port), 2s));
  auto first = Connect();
  ASSERT_TRUE(log.WaitFor("NTCP2: Connected from 127.0.0.1:", 2s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.GetNumPendingIncoming() == 1; }, 2s));
  auto second = Connect();
  EXPECT_TRUE(log.WaitFor("NTCP2: Incoming session from 127.0.0.1 is already pending", 2s));
  // the listener goes on with the same session object
  log.Clear();
  auto third = Connect();
  EXPECT_TRUE(log.WaitFor("NTCP2: Incoming session from 127.0.0.1 is already pending", 2s));
  EXPECT_EQ(server.GetNumPendingIncoming(), 1u);
  // the refused connections are closed: a read ends at once
  boost::system::error_code ec;
  uint8_t b;
  second->read_some(boost::asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

TEST_F(ListeningServer, ReservedRangeIsRefusedWhileChecked) {
  testutil::LogCapture log;
  i2p::transport::transports.SetCheckReserved(true);
  server.Start();
  ASSERT_TRUE(log.WaitFor("NTCP2: Start listening v4 TCP port " + std::to_string(port), 2s));
  auto s = Connect();
  EXPECT_TRUE(log.WaitFor("NTCP2: Incoming connection from invalid or banned IP 127.0.0.1", 2s));
  EXPECT_EQ(server.GetNumPendingIncoming(), 0u);
}

TEST(NTCP2ServerConnect, UnspecifiedAddressIsNotConnected) {
  testutil::LogCapture log;
  NTCP2Server server;
  server.Connect(std::shared_ptr<NTCP2Session>());
  EXPECT_TRUE(log.WaitFor("NTCP2: Can't connect to unspecified address", 1s));
  server.Connect(std::make_shared<NTCP2Session>(server));
  EXPECT_TRUE(log.WaitFor("NTCP2: Can't connect to unspecified address", 1s));
  EXPECT_TRUE(server.GetNTCP2Sessions().empty());
}

std::shared_ptr<const i2p::data::RouterInfo> Remote() {
  auto router = ntcp2session::MakeTestRouter(false, 7);
  ntcp2session::RecordOptions o;
  o.port = 9;
  auto record = ntcp2session::MakeRecord(router, o);
  // a loopback host is dropped from the record while reserved ranges are checked
  const bool checked = i2p::transport::transports.IsCheckReserved();
  i2p::transport::transports.SetCheckReserved(false);
  auto ri = std::make_shared<i2p::data::RouterInfo>(record.data(), record.size());
  i2p::transport::transports.SetCheckReserved(checked);
  return ri;
}

TEST(NTCP2ServerTable, DuplicateIncomingReplacesDuplicateOutgoingIsDropped) {
  testutil::LogCapture log;
  NTCP2Server server;
  auto remote = Remote();
  ASSERT_TRUE(remote->GetNTCP2V4Address());
  auto addr = remote->GetNTCP2V4Address();
  auto make = [&] { return std::make_shared<NTCP2Session>(server, remote, addr); };
  const auto& hash = remote->GetIdentHash();

  auto first = make();
  ASSERT_TRUE(server.AddNTCP2Session(first, false));
  auto outgoing = make();
  EXPECT_FALSE(server.AddNTCP2Session(outgoing, false));
  EXPECT_TRUE(log.Contains("NTCP2: Session with " + hash.ToBase64() + " already exists. Dropped"));
  EXPECT_TRUE(outgoing->IsTerminated());
  EXPECT_FALSE(first->IsTerminated());
  EXPECT_EQ(server.GetNTCP2Sessions().at(hash), first);

  auto incoming = make();
  EXPECT_TRUE(server.AddNTCP2Session(incoming, true));
  EXPECT_TRUE(log.Contains("NTCP2: Session with " + hash.ToBase64() + " already exists. Replaced"));
  EXPECT_EQ(server.GetNTCP2Sessions().at(hash), incoming);
  // the old one ends after what its caller does next on this thread
  EXPECT_FALSE(first->IsTerminated());
  server.GetService().poll();
  EXPECT_TRUE(first->IsTerminated());

  // the old session's removal leaves the newcomer's entry alone
  server.RemoveNTCP2Session(first);
  EXPECT_EQ(server.GetNTCP2Sessions().count(hash), 1u);
  server.RemoveNTCP2Session(incoming);
  EXPECT_TRUE(server.GetNTCP2Sessions().empty());

  auto anonymous = std::make_shared<NTCP2Session>(server);
  EXPECT_FALSE(server.AddNTCP2Session(anonymous, true));
  EXPECT_TRUE(log.Contains("NTCP2: Unknown identity for "));
  EXPECT_FALSE(server.AddNTCP2Session(nullptr, false));
}

// What the server passes on to the transports of its sessions' ends.
class ReportingServer : public NTCP2Server {
 public:
  void PeerDisconnected(std::shared_ptr<NTCP2Session> session) override { ended.push_back(session); }
  std::vector<std::shared_ptr<NTCP2Session> > ended;
};

// The transports count an attempt's end as its failure: an attempt refused
// because another session to that router is registered ends unreported, and
// the registered one still reports its own end.
TEST(NTCP2ServerTable, ARefusedDuplicateOutgoingSessionEndsWithoutAReport) {
  testutil::LogCapture log;
  ReportingServer server;
  auto remote = Remote();
  auto addr = remote->GetNTCP2V4Address();
  ASSERT_TRUE(addr);
  auto registered = std::make_shared<NTCP2Session>(server, remote, addr);
  ASSERT_TRUE(server.AddNTCP2Session(registered, false));
  auto refused = std::make_shared<NTCP2Session>(server, remote, addr);
  EXPECT_FALSE(server.AddNTCP2Session(refused, false));
  EXPECT_TRUE(refused->IsTerminated());
  EXPECT_TRUE(log.Contains("already exists. Dropped"));
  EXPECT_TRUE(server.ended.empty());

  registered->Terminate();
  ASSERT_EQ(server.ended.size(), 1u);
  EXPECT_EQ(server.ended.front(), registered);
  EXPECT_TRUE(server.GetNTCP2Sessions().empty());
}

// What is handed to an ended session never goes out: its senders hear so at
// once (a tunnel build fails and is made again) rather than by a time-out,
// the only sign a build request gave when it went to a session that a
// replacing one had ended.
TEST(NTCP2ServerTable, AnEndedSessionDropsWhatItIsGiven) {
  NTCP2Server server;
  auto remote = Remote();
  auto addr = remote->GetNTCP2V4Address();
  ASSERT_TRUE(addr);
  auto session = std::make_shared<NTCP2Session>(server, remote, addr);
  session->Terminate();
  ASSERT_TRUE(session->IsTerminated());
  int dropped = 0;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (int i = 0; i < 2; i++) {
    auto msg = i2p::NewI2NPShortMessage();
    msg->dropCallback = [&dropped] { dropped++; };
    msgs.push_back(msg);
  }
  msgs.push_back(nullptr);
  session->SendI2NPMessages(msgs);
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(msgs.empty());
  server.GetService().poll();
  EXPECT_EQ(dropped, 2);  // once each
}

}  // namespace
