// The tunnel connection between loopback sockets and streams of two
// destinations joined in process: the first packet, back-pressure from the
// stream's send buffer, the long stream read, and the ends of a server-side
// connection that cannot reach its local service.

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "TunnelLinkTestHelpers.h"
#include "client/I2PTunnelConnection.h"
#include "client/I2PTunnelConnectionHTTP.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "destination/StreamingPacket.h"

namespace {

using boost::asio::ip::tcp;
using clienttest::TunnelLinkTest;
using i2p::client::I2PTunnelConnection;
using i2p::stream::StreamTestAccess;

// Writes down what goes to the stream; forwards it only when asked.
class TappedConnection : public I2PTunnelConnection {
 public:
  using I2PTunnelConnection::HandleStreamReceive;
  using I2PTunnelConnection::I2PTunnelConnection;
  // One entry per write, in order, holding its length; dropped writes are entered too.
  std::vector<size_t> toStream;
  bool forward = true;

 protected:
  // With forward off the bytes are noted and dropped, so they never reach the stream and its send
  // buffer keeps the fill that the test gave it.
  void WriteToStream(const uint8_t* buf, size_t len) override {
    toStream.push_back(len);
    if (forward) I2PTunnelConnection::WriteToStream(buf, len);
  }
};

size_t Sum(const std::vector<size_t>& v) {
  size_t s = 0;
  for (auto n : v) s += n;
  return s;
}

// The read size is the room left below 65536, capped at 8192. A fill of 57344 leaves exactly 8192,
// 57345 leaves 8191 and 60000 leaves 5536. From 65536 upwards the answer is 0, and 100000 shows
// that the subtraction must not wrap around.
TEST(TunnelConnectionReadSize, FollowsTheStreamsSendBufferFill) {
  const std::vector<std::pair<size_t, size_t> > table = {
      {0, 8192}, {57344, 8192}, {57345, 8191}, {60000, 5536}, {65535, 1}, {65536, 0}, {100000, 0}};
  for (auto [fill, size] : table) EXPECT_EQ(i2p::client::I2PTunnelSocketReadSize(fill), size) << fill;
}

TEST_F(TunnelLinkTest, FirstPacketCarriesAtMost906WaitingBytesAndTheRestFollows) {
  auto sink = std::make_shared<clienttest::StreamSink>();
  // Accepting is armed before the connection exists, so the incoming stream finds a reader.
  Side(1)->AcceptOnce([sink](std::shared_ptr<i2p::stream::Stream> s) { clienttest::ReadStream(s, sink); });
  auto [local, peer] = SocketPair();
  std::string sent(2000, '\0');
  // Because 7 is odd, the pattern repeats only after 256 bytes. A piece lost or moved by any other
  // distance than a multiple of 256 changes the comparison below.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  boost::asio::write(*peer, boost::asio::buffer(sent));
  // All 2000 bytes must be waiting in the local socket before I2PConnect, or the first packet
  // could carry fewer than 906. The binding is captured as &local = local because C++17 lambdas
  // cannot capture structured bindings directly.
  ASSERT_TRUE(Run([&, &local = local] { return local->available() == sent.size(); }));

  auto connection = std::make_shared<I2PTunnelConnection>(m_Owner, local, NewStream());
  m_Owner->AddHandler(connection);
  connection->I2PConnect();
  ASSERT_TRUE(Run([&] { return sink->data.size() >= sent.size(); }));
  EXPECT_EQ(sink->data, sent);

  auto packets = Carried(0);
  ASSERT_FALSE(packets.empty());
  auto first = clienttest::ParsePacket(packets[0]);
  ASSERT_TRUE(first->IsSYN());
  // The payload is what follows the packet's header. Of the 2000 bytes, 906 go with the SYN and
  // the other 1094 arrive later, as the full comparison above shows.
  EXPECT_EQ(first->GetLength() - first->GetPayloadOffset(), 906u);
}

// The peer writes nothing before the connect, so the stream must open without waiting for client
// data; a client whose protocol lets the server speak first depends on this.
TEST_F(TunnelLinkTest, AClientThatSendsNothingOpensTheStreamWithAnEmptyFirstPacket) {
  std::shared_ptr<i2p::stream::Stream> accepted;
  Side(1)->AcceptOnce([&](std::shared_ptr<i2p::stream::Stream> s) { accepted = s; });
  auto [local, peer] = SocketPair();
  auto connection = std::make_shared<I2PTunnelConnection>(m_Owner, local, NewStream());
  m_Owner->AddHandler(connection);
  connection->I2PConnect();
  ASSERT_TRUE(Run([&] { return accepted != nullptr; }));
  auto packets = Carried(0);
  ASSERT_FALSE(packets.empty());
  auto first = clienttest::ParsePacket(packets[0]);
  // Length equal to payload offset means that the packet ends where its payload would begin.
  EXPECT_EQ(first->GetLength(), first->GetPayloadOffset());
  // and the stream answers through to the socket
  accepted->Send(reinterpret_cast<const uint8_t*>("pong"), 4);
  EXPECT_EQ(RunUntilRead(*peer, 4), "pong");
}

// A server-side connection to a local service that writes what the test
// tells it; the stream's send buffer is filled by hand and never sent.
class BackPressureTest : public TunnelLinkTest {
 protected:
  // Returns a connection whose local side is joined to service and whose stream already holds
  // queued unsent bytes. The acceptor lives only for this call; the accepted socket does not need
  // it afterwards.
  std::shared_ptr<TappedConnection> ConnectWithQueued(size_t queued, std::shared_ptr<tcp::socket>& service) {
    tcp::acceptor acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    m_Stream = NewStream();
    // The buffer is filled before Connect, since the pumps size their reads by this fill as soon
    // as they start.
    StreamTestAccess(*m_Stream).QueueUnsent(queued);
    auto connection = std::make_shared<TappedConnection>(m_Owner, m_Stream, acceptor.local_endpoint());
    // Forwarding would add to the send buffer and shift the limit under test with every read.
    connection->forward = false;
    m_Owner->AddHandler(connection);
    connection->Connect();
    service = std::make_shared<tcp::socket>(m_Io);
    bool accepted = false;
    acceptor.async_accept(*service, [&](const boost::system::error_code& ec) { accepted = !ec; });
    Run([&] { return accepted; });
    RunFor(20);  // the connect completion, then the pumps start
    return connection;
  }
  std::shared_ptr<i2p::stream::Stream> m_Stream;
};

// At 5536 bytes a read, 20000 bytes take at least four reads: three full ones make 16608 and leave
// 3392.
TEST_F(BackPressureTest, With60000BytesQueuedReadsTakeAtMost5536) {
  std::shared_ptr<tcp::socket> service;
  auto connection = ConnectWithQueued(60000, service);
  ASSERT_TRUE(service->is_open());
  std::string data(20000, 'd');
  boost::asio::write(*service, boost::asio::buffer(data));
  ASSERT_TRUE(Run([&] { return Sum(connection->toStream) == data.size(); }));
  for (auto n : connection->toStream) EXPECT_LE(n, 5536u);
  // Still the starting fill, which confirms that each read was measured against the same 60000
  // bytes.
  EXPECT_EQ(m_Stream->GetSendBufferSize(), 60000u);
}

// A fill of 65536 leaves no room, so the 3000 bytes must stay in the socket's receive buffer,
// where the sending service feels the back-pressure.
TEST_F(BackPressureTest, With65536BytesQueuedNothingIsRead) {
  std::shared_ptr<tcp::socket> service;
  auto connection = ConnectWithQueued(65536, service);
  std::string data(3000, 'd');
  boost::asio::write(*service, boost::asio::buffer(data));
  // Nothing happening cannot be waited for, so the loop runs for a fixed time and the state is
  // checked afterwards.
  RunFor(300);
  EXPECT_TRUE(connection->toStream.empty());
  EXPECT_EQ(connection->GetSocket()->available(), data.size());
}

// The handler is called directly with timed_out, which stands in for the long wait. The two halves
// differ only in whether the stream is open.
TEST_F(TunnelLinkTest, AStreamReadTimeOutReArmsOnlyOnAnOpenStream) {
  testutil::LogCapture log;
  auto [s, accepted] = OpenStreams();
  ASSERT_TRUE(accepted);
  auto [local, peer] = SocketPair();
  auto connection = std::make_shared<TappedConnection>(m_Owner, local, s);
  m_Owner->AddHandler(connection);
  // the 3600-s wait ends on an open stream: the read is armed again
  connection->HandleStreamReceive(boost::asio::error::timed_out, 0);
  EXPECT_TRUE(log.WaitFor("I2PTunnel: Stream read error: "));
  // Data sent after the time-out reaches the local peer only if a new stream read was armed.
  accepted->Send(reinterpret_cast<const uint8_t*>("later"), 5);
  EXPECT_EQ(RunUntilRead(*peer, 5), "later");
  EXPECT_EQ(m_Owner->GetNumHandlers(), 1u);

  // on a stream that is no longer open it ends the connection
  auto [local2, peer2] = SocketPair();
  // A stream fresh from NewStream has not been opened, so the same error now takes the closing
  // path.
  auto closing = NewStream();
  auto ended = std::make_shared<TappedConnection>(m_Owner, local2, closing);
  m_Owner->AddHandler(ended);
  ended->HandleStreamReceive(boost::asio::error::timed_out, 0);
  EXPECT_FALSE(ended->GetStream());
  EXPECT_EQ(closing->GetStatus(), i2p::stream::eStreamStatusTerminated);
  EXPECT_EQ(clienttest::ReadUntilEnd(*peer2, 5), "");
  // The one handler left is the first connection; the ended one has removed itself from the owner.
  EXPECT_EQ(m_Owner->GetNumHandlers(), 1u);
}

TEST_F(TunnelLinkTest, EitherEndClosesBothSides) {
  auto [s, accepted] = OpenStreams();
  ASSERT_TRUE(accepted);
  auto [local, peer] = SocketPair();
  auto connection = std::make_shared<I2PTunnelConnection>(m_Owner, local, s);
  m_Owner->AddHandler(connection);
  connection->I2PConnect();
  RunFor(50);
  // the local client goes: the stream closes, no half-close
  peer->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(Run([&, &s = s] { return !s->IsOpen(); }));
  ASSERT_TRUE(Run([&] { return m_Owner->GetNumHandlers() == 0; }));
  EXPECT_EQ(clienttest::ReadUntilEnd(*peer, 5), "");
}

TEST_F(TunnelLinkTest, ARefusedLocalServiceLogsTheConnectErrorAndClosesTheStream) {
  testutil::LogCapture log;
  // The port is picked as a free one, so no service listens there and the connect is refused.
  uint16_t port = testutil::FreeLoopbackPort();
  auto stream = NewStream();
  auto connection = std::make_shared<I2PTunnelConnection>(
      m_Owner, stream, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  m_Owner->AddHandler(connection);
  connection->Connect();
  // The owner dropping its handler marks the end of the clean-up, so the log and the stream are
  // checked after it.
  ASSERT_TRUE(Run([&] { return m_Owner->GetNumHandlers() == 0; }));
  EXPECT_TRUE(log.Contains("I2PTunnel: Connect error to 127.0.0.1:" + std::to_string(port) + " : "));
  EXPECT_EQ(stream->GetStatus(), i2p::stream::eStreamStatusTerminated);
  // The connection has let go of its stream; the status above can still be read because the test
  // holds its own pointer.
  EXPECT_FALSE(connection->GetStream());
}

TEST_F(TunnelLinkTest, AFailedTLSHandshakeLogsAndClosesTheStream) {
  testutil::LogCapture log;
  // The service answers in plain HTTP where the client expects a TLS record, so the handshake
  // fails on the first bytes.
  clienttest::LocalServer server([](tcp::socket& s) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.0 400 Bad Request\r\n\r\n")), ec);
    s.close(ec);
  });
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
  // Certificate checks are off, which leaves the plain-text answer as the only cause for the
  // failure.
  ctx->set_verify_mode(boost::asio::ssl::verify_none);
  auto stream = NewStream();
  auto connection = std::make_shared<I2PTunnelConnection>(
      m_Owner, stream, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()), ctx);
  ASSERT_TRUE(connection->GetSSL());
  m_Owner->AddHandler(connection);
  connection->Connect();
  ASSERT_TRUE(Run([&] { return m_Owner->GetNumHandlers() == 0; }));
  EXPECT_TRUE(log.Contains("I2PTunnel: Handshake error: "));
  EXPECT_EQ(stream->GetStatus(), i2p::stream::eStreamStatusTerminated);
}

TEST_F(TunnelLinkTest, ABindAddressThatIsNotLocalIsLoggedAndTheConnectionGoesOn) {
  testutil::LogCapture log;
  clienttest::LocalServer server([](tcp::socket& s) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(std::string("hi")), ec);
  });
  auto [s, accepted] = OpenStreams();
  ASSERT_TRUE(accepted);
  auto sink = std::make_shared<clienttest::StreamSink>();
  clienttest::ReadStream(accepted, sink);
  auto connection = std::make_shared<I2PTunnelConnection>(
      m_Owner, s, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()));
  m_Owner->AddHandler(connection);
  // The address comes from a range reserved for documentation, so the host should not own it and
  // the bind fails. That failure is only logged: the connect continues, and the service's "hi"
  // still crosses to the remote stream.
  connection->Connect(boost::asio::ip::make_address("192.0.2.1"));
  ASSERT_TRUE(Run([&] { return sink->data.size() >= 2; }));
  EXPECT_EQ(sink->data, "hi");
  EXPECT_TRUE(log.Contains("I2PTunnel: Can't bind to 192.0.2.1: "));
}

TEST_F(TunnelLinkTest, TheHTTPProxysConnectionClosesAfterTheResponseSplitAcrossPackets) {
  auto [s, accepted] = OpenStreams();
  ASSERT_TRUE(accepted);
  auto [local, peer] = SocketPair();
  auto connection = std::make_shared<i2p::client::I2PClientTunnelConnectionHTTP>(m_Owner, local, s);
  m_Owner->AddHandler(connection);
  // The request is 18 bytes: 14 for the request line and two line ends of 2 each.
  connection->I2PConnect(reinterpret_cast<const uint8_t*>("GET / HTTP/1.1\r\n\r\n"), 18);
  // The cut falls inside the name "Connection", so the header can be recognised only if the
  // unfinished line is kept until the second part arrives.
  const std::string part1 = "HTTP/1.1 200 OK\r\nConn", part2 = "ection: keep-alive\r\n\r\nbody";
  accepted->Send(reinterpret_cast<const uint8_t*>(part1.data()), part1.size());
  RunFor(100);
  accepted->Send(reinterpret_cast<const uint8_t*>(part2.data()), part2.size());
  accepted->Close();
  // The keep-alive value is replaced by close and a Proxy-Connection line is added. The 67 bytes
  // are 17 for the status line, 19 and 25 for the two headers, 2 for the empty line and 4 for the
  // body.
  EXPECT_EQ(RunUntilRead(*peer, 67), "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\nbody");
}

TEST_F(TunnelLinkTest, AHeaderWithoutEndStopsAtTheLimitInBothDirectionsOfTheServerSide) {
  for (bool fromRemote : {true, false}) {
    SCOPED_TRACE(fromRemote ? "request from the stream" : "response from the local server");
    testutil::LogCapture log;
    // With its name this line is 9008 bytes long, past the limit of 8192 even without the line
    // before it.
    const std::string endless = "X-Long: " + std::string(9000, 'x');
    clienttest::LocalServer server([&](tcp::socket& sock) {
      boost::system::error_code ec;
      if (!fromRemote) boost::asio::write(sock, boost::asio::buffer("HTTP/1.1 200 OK\n" + endless), ec);
      // Reading on keeps the service's socket open, so the connection is ended by the header limit
      // and not by the local side going away.
      clienttest::ReadUntilEnd(sock, 10);
    });
    auto [s, accepted] = OpenStreams();
    ASSERT_TRUE(accepted);
    auto connection = std::make_shared<i2p::client::I2PServerTunnelConnectionHTTP>(
        m_Owner, s, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.Port()), "h", "");
    m_Owner->AddHandler(connection);
    connection->Connect();
    if (fromRemote) {
      // lines that end in a bare line feed, and no empty one
      std::string header = "GET / HTTP/1.1\n" + endless;
      accepted->Send(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    }
    ASSERT_TRUE(Run([&] { return m_Owner->GetNumHandlers() == 0; }));
    EXPECT_TRUE(log.Contains("I2PTunnel: HTTP header exceeds max size 8192"));
    // The remote end must see the close too, not just the local handler going.
    ASSERT_TRUE(Run([&, &accepted = accepted] { return !accepted->IsOpen(); }));
  }
}

}  // namespace
