// Client and server tunnels between two destinations joined in process:
// a local client reaches a local server through a client tunnel on one
// side and a server tunnel on the other; the access list; the HTTP and IRC
// server tunnels' rewrites on real connections; an unknown destination
// name; keep-alive pings.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "TunnelLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "client/I2PTunnel.h"
#include "common/LogCapture.h"
#include "destination/Destination.h"
#include "destination/StreamingPacket.h"

namespace {

using boost::asio::ip::tcp;
using clienttest::LocalServer;
using i2p::client::I2PClientTunnel;
using i2p::client::I2PServerTunnel;

// Side(0) carries the client tunnels and Side(1) the server tunnels. The tunnels' work advances
// while a test is inside Run or RunFor, so steps between those calls can be arranged before any
// handler sees them.
class TunnelTest : public clienttest::TunnelLinkTest {
 protected:
  void TearDown() override {
    // on the destination's thread, where a listener closes at once
    for (auto& t : m_Tunnels) boost::asio::post(m_Io, [t] { t->Stop(); });
    // Lets the posted stops run. Only then are the references dropped, and the base takes down the
    // destinations last.
    RunFor(50);
    m_Tunnels.clear();
    TunnelLinkTest::TearDown();
  }
  template <typename T>
  std::shared_ptr<T> Started(std::shared_ptr<T> tunnel) {
    tunnel->Start();
    // Kept so that TearDown can stop it, and so that a tunnel made inside a helper such as
    // Exchange outlives the call.
    m_Tunnels.push_back(tunnel);
    // Gives the work that Start has posted a chance to run before the caller dials or inspects the
    // tunnel.
    RunFor(20);
    return tunnel;
  }
  std::shared_ptr<I2PClientTunnel> ClientTunnel(const std::string& destination = "") {
    // An empty destination stands for the b32 address of Side(1). The local port is 0, so Dial
    // asks the tunnel which one it was given.
    return Started(std::make_shared<I2PClientTunnel>(
        "client", destination.empty() ? i2p::client::GetB32Address(Side(1)->GetIdentHash()) : destination,
        "127.0.0.1", 0, Side(0)));
  }
  // A blocking local client of the tunnel.
  std::shared_ptr<tcp::socket> Dial(const std::shared_ptr<I2PClientTunnel>& tunnel) {
    auto s = std::make_shared<tcp::socket>(m_PeerIo);
    // The blocking connect returns although the service isn't running at this moment, because the
    // kernel queues the connection until the tunnel accepts it.
    s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), tunnel->GetLocalEndpoint().port()));
    return s;
  }
  void Send(tcp::socket& s, const std::string& text) { boost::asio::write(s, boost::asio::buffer(text)); }
  // Runs the service until s has ended (true) or the deadline; got collects its bytes.
  bool ReadToEnd(tcp::socket& s, std::string& got, int deadlineMs = 20000) {
    bool ended = false;
    Run(
        [&] {
          boost::system::error_code ec;
          // Zero bytes available can mean that nothing has come yet or that the peer has closed;
          // the branch below tells the two apart.
          size_t n = s.available(ec);
          if (ec) return ended = true;
          char buf[4096];
          if (!n) {
            // a closed peer reads as the end with nothing available
            s.non_blocking(true);
            // In non-blocking mode a quiet connection gives would_block, and any other error is
            // taken as the end. A blocking read here would stop the test's thread, and with it the
            // service that has to deliver the data.
            size_t r = s.read_some(boost::asio::buffer(buf), ec);
            s.non_blocking(false);
            got.append(buf, r);
            if (ec && ec != boost::asio::error::would_block) ended = true;
            return ended;
          }
          // Asks for no more than is available, at most 4096 bytes, so the read can't block.
          // Whatever is left is picked up at the next poll.
          got.append(buf, s.read_some(boost::asio::buffer(buf, std::min(n, sizeof(buf))), ec));
          return false;
        },
        deadlineMs);
    // Still false if Run gave up at the deadline; got then holds what had arrived by that time.
    return ended;
  }

  // A new local client through a new client tunnel: sends text, reads to the end.
  std::string Exchange(const std::string& text) {
    // Each call makes a tunnel of its own, with its own port.
    auto s = Dial(ClientTunnel());
    Send(*s, text);
    std::string got;
    EXPECT_TRUE(ReadToEnd(*s, got));
    return got;
  }

  std::string b32(int side) { return i2p::client::GetB32Address(Side(side)->GetIdentHash()); }

  std::vector<std::shared_ptr<i2p::client::I2PService> > m_Tunnels;
};

// Answers "pong:" and what it read up to a line feed, then closes.
LocalServer::Serve Echo() {
  return [](tcp::socket& s) {
    auto line = clienttest::ReadUntil(s, "\n");
    boost::system::error_code ec;
    // The error code is taken and ignored, so a peer that has already gone doesn't make the write
    // throw inside the server.
    boost::asio::write(s, boost::asio::buffer("pong:" + line), ec);
  };
}

// What a local server read up to a marker; it answers reply and closes.
class Recorder {
 public:
  LocalServer::Serve Serve(const std::string& until, const std::string& reply = "") {
    // The function keeps a pointer to the recorder, which must therefore outlive the server. The
    // tests declare the recorder first, so it is destroyed last.
    return [this, until, reply](tcp::socket& s) {
      auto got = clienttest::ReadUntil(s, until);
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        // Stored before the reply is written and the connection closed. A test that has read its
        // connection to the end therefore finds the whole request in Seen().
        m_Seen = got;
      }
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer(reply), ec);
    };
  }
  std::string Seen() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Seen;
  }

 private:
  std::mutex m_Mutex;
  std::string m_Seen;
};

TEST_F(TunnelTest, ALocalClientReachesALocalServerThroughBothTunnels) {
  LocalServer server(Echo());
  Started(std::make_shared<I2PServerTunnel>("server", "127.0.0.1", server.Port(), Side(1)));
  auto client = ClientTunnel();
  EXPECT_STREQ(client->GetName(), "client");
  auto s = Dial(client);
  Send(*s, "ping\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  EXPECT_EQ(got, "pong:ping\n");
  // The handler may leave a little after the client has seen the end of its connection, so this is
  // waited for and not checked at once.
  ASSERT_TRUE(Run([&] { return client->GetNumHandlers() == 0; }));
}

TEST_F(TunnelTest, AnIdentityOutsideTheAccessListIsDropped) {
  testutil::LogCapture log;
  LocalServer server(Echo());
  auto tunnel = std::make_shared<I2PServerTunnel>("server", "127.0.0.1", server.Port(), Side(1));
  // The list holds only the server side's own hash, so the connecting Side(0) isn't on it.
  auto other = i2p::client::ParseAccessList(Side(1)->GetIdentHash().ToBase32());
  tunnel->SetAccessList(other);
  Started(tunnel);
  EXPECT_EQ(Exchange("ping\n"), "");
  EXPECT_TRUE(log.Contains("I2PTunnel: Address " + Side(0)->GetIdentHash().ToBase32() +
                           " is not in white list. Incoming connection dropped"));
  // The dropped stream never caused a connection to the local server: the list is checked before
  // the tunnel dials.
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(TunnelTest, AnIdentityInTheAccessListIsServed) {
  LocalServer server(Echo());
  auto tunnel = std::make_shared<I2PServerTunnel>("server", "127.0.0.1", server.Port(), Side(1));
  // The empty piece and the bad one are skipped, and the valid hash after them still counts.
  tunnel->SetAccessList(i2p::client::ParseAccessList(",bad," + Side(0)->GetIdentHash().ToBase32()));
  Started(tunnel);
  EXPECT_EQ(Exchange("ping\n"), "pong:ping\n");
}

TEST(AccessList, BadAndEmptyPiecesAreSkippedWithAWarning) {
  testutil::LogCapture log;
  i2p::data::IdentHash a, b;
  a.Fill(1);
  b.Fill(2);
  // Two valid hashes among an empty piece, a word that isn't base32, a hash cut short and a
  // trailing comma. A 32-byte hash takes 52 base32 characters, so 40 of them can't make a whole
  // one.
  auto list = i2p::client::ParseAccessList(a.ToBase32() + ",," + b.ToBase32() + ",not-base32," +
                                           a.ToBase32().substr(0, 40) + ",");
  EXPECT_EQ(list, (std::set<i2p::data::IdentHash>{a, b}));
  EXPECT_TRUE(log.Contains("I2PTunnel: Access list entry \"not-base32\" is not a base32 identity hash, skipped"));
  EXPECT_TRUE(i2p::client::ParseAccessList("x,y").empty());  // none valid: nobody is admitted
}

TEST_F(TunnelTest, TheHTTPServerTunnelRewritesRequestAndResponse) {
  Recorder recorder;
  // The response has Server and Date, which the tunnel takes out, and a lower-case server line,
  // which it leaves in. The expected result below fixes that the names are matched with their
  // case.
  LocalServer server(recorder.Serve(
      "\r\n\r\n", "HTTP/1.1 200 OK\r\nServer: test\r\nDate: now\r\nserver: kept\r\nContent-Length: 2\r\n\r\nok"));
  Started(std::make_shared<i2p::client::I2PServerTunnelHTTP>("http", "127.0.0.1", server.Port(), Side(1),
                                                            "hostoverride", 0, false, true));
  auto s = Dial(ClientTunnel());
  // The request is cut in the middle of the word Host, and the pause sends the first part on its
  // way alone. The tunnel has to put header lines together across packets to rewrite this one.
  Send(*s, "GET / HTTP/1.1\r\nHo");
  RunFor(100);
  Send(*s, "st: site.i2p\r\nX-I2P-DestHash: forged\r\nConnection: keep-alive\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nserver: kept\r\nContent-Length: 2\r\n\r\nok");
  auto request = recorder.Seen();
  // The part before the hash header is compared as a whole, which fixes the order: the request
  // line, the replaced Host, Connection turned from keep-alive into close, then the client's b32
  // address.
  EXPECT_EQ(request.substr(0, request.find("X-I2P-DestHash")),
            "GET / HTTP/1.1\r\nHost: hostoverride\r\nConnection: close\r\nX-I2P-DestB32: " + b32(0) + "\r\n");
  EXPECT_NE(request.find("X-I2P-DestHash: " + Side(0)->GetIdentHash().ToBase64() + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-I2P-DestB64: " + Side(0)->GetIdentity()->ToBase64() + "\r\n\r\n"), std::string::npos);
  // A client can't supply its own identity header: the forged value is removed, and the hash in
  // its place is taken from the stream's remote side.
  EXPECT_EQ(request.find("forged"), std::string::npos);
}

TEST_F(TunnelTest, TheHTTPServerTunnelWithoutXI2PHeadersAddsNone) {
  Recorder recorder;
  LocalServer server(recorder.Serve("\r\n\r\n"));
  // With an empty host override and the added headers switched off, the request is expected to
  // arrive byte for byte. Connection: Upgrade is kept too, where keep-alive in the test above was
  // turned into close.
  Started(std::make_shared<i2p::client::I2PServerTunnelHTTP>("http", "127.0.0.1", server.Port(), Side(1), "", 0,
                                                            false, false));
  auto s = Dial(ClientTunnel());
  Send(*s, "GET / HTTP/1.1\r\nHost: site.i2p\r\nConnection: Upgrade\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  EXPECT_EQ(recorder.Seen(), "GET / HTTP/1.1\r\nHost: site.i2p\r\nConnection: Upgrade\r\n\r\n");
}

TEST_F(TunnelTest, TheIRCServerTunnelAnnouncesTheClientAndRewritesUserSplitAcrossPackets) {
  Recorder recorder;
  LocalServer server(recorder.Serve("JOIN #c\r\n"));
  Started(std::make_shared<i2p::client::I2PServerTunnelIRC>("irc", "127.0.0.1", server.Port(), Side(1), "secret"));
  auto s = Dial(ClientTunnel());
  // The USER line is cut after its second parameter. The pause makes the rest come in a later
  // packet, so the tunnel must hold the unfinished line back until its end arrives.
  Send(*s, "NICK me\r\nUSER me 0 ");
  RunFor(200);
  Send(*s, "* :Real\r\n");
  RunFor(200);
  Send(*s, "JOIN #c\r\n");
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  // The announcing line comes before anything the client sent. In USER, the 0 has been replaced by
  // the client's b32 address and the other parameters stay; the JOIN that follows passes
  // unchanged.
  EXPECT_EQ(recorder.Seen(), "WEBIRC secret cgiirc " + b32(0) + " 127.0.0.1\nNICK me\r\nUSER me " + b32(0) +
                       " * :Real\r\nJOIN #c\r\n");
}

TEST_F(TunnelTest, AClientTunnelToAnUnknownNameClosesEachConnection) {
  testutil::LogCapture log;
  auto client = ClientTunnel("nowhere.i2p");
  // Two rounds show that one failed lookup doesn't stop the listener: the second client is also
  // accepted and then closed.
  for (int i = 0; i < 2; i++) {
    auto s = Dial(client);
    std::string got;
    EXPECT_TRUE(ReadToEnd(*s, got));
    EXPECT_EQ(got, "");
  }
  EXPECT_TRUE(log.Contains("I2PTunnel: Remote destination nowhere.i2p not found"));
  EXPECT_FALSE(client->GetAddress());
}

TEST_F(TunnelTest, KeepAlivePingsTheResolvedDestinationOnlyWhenSet) {
  auto pings = [&] {
    int n = 0;
    // IsEcho is added up as 0 or 1, so n is the number of echo packets among all those recorded so
    // far.
    for (const auto& bytes : Carried(0)) n += clienttest::ParsePacket(bytes)->IsEcho();
    return n;
  };
  Started(std::make_shared<I2PClientTunnel>("quiet", b32(1), "127.0.0.1", 0, Side(0)));
  // Longer than the one-second interval used below, so a tunnel that pinged without being told to
  // would have shown itself.
  RunFor(1500);
  EXPECT_EQ(pings(), 0);
  auto tunnel = std::make_shared<I2PClientTunnel>("ka", b32(1), "127.0.0.1", 0, Side(0));
  tunnel->SetKeepAliveInterval(1);
  Started(tunnel);
  // Two pings are needed to show that the timer is set again after the first one.
  EXPECT_TRUE(Run([&] { return pings() >= 2; }, 10000));
}

// Streams handed to the server tunnel as its acceptor would.
class AcceptingServerTunnel : public I2PServerTunnel {
 public:
  using I2PServerTunnel::HandleAccept;
  using I2PServerTunnel::I2PServerTunnel;
};

TEST_F(TunnelTest, AServerTunnelResolvesItsHostNameToAnAddressOfTheBindFamily) {
  testutil::LogCapture log;
  LocalServer server(Echo());
  auto tunnel = std::make_shared<I2PServerTunnel>("server", "localhost", server.Port(), Side(1));
  tunnel->SetLocalAddress("127.0.0.1");
  Started(tunnel);
  // The endpoint's address stays unspecified until the name has been resolved, so this waits for
  // the resolver's answer.
  ASSERT_TRUE(Run([&] { return !tunnel->GetEndpoint().address().is_unspecified(); }));
  EXPECT_EQ(tunnel->GetEndpoint().address().to_string(), "127.0.0.1");
  EXPECT_TRUE(log.Contains("I2PTunnel: Server tunnel localhost has been resolved to 127.0.0.1"));
  EXPECT_EQ(Exchange("ping\n"), "pong:ping\n");
}

TEST_F(TunnelTest, TheStreamThatStartsTheResolutionIsCarriedAndOthersMeanwhileDropped) {
  testutil::LogCapture log;
  LocalServer server(Echo());
  // Both streams are opened before the tunnel exists, so the test can hand them over itself, in a
  // known order and with no service run in between.
  auto [first, firstAccepted] = OpenStreams();
  auto [second, secondAccepted] = OpenStreams();
  ASSERT_TRUE(firstAccepted && secondAccepted);
  auto sink = std::make_shared<clienttest::StreamSink>();
  clienttest::ReadStream(first, sink);
  auto tunnel = std::make_shared<AcceptingServerTunnel>("server", "localhost", server.Port(), Side(1));
  tunnel->SetLocalAddress("127.0.0.1");
  tunnel->Start();  // its own resolution is posted, so these come first
  m_Tunnels.push_back(tunnel);
  // The first stream finds no address, starts the resolution and is kept until it completes. The
  // second comes while that is under way and is closed at once.
  tunnel->HandleAccept(firstAccepted);
  tunnel->HandleAccept(secondAccepted);
  EXPECT_TRUE(log.Contains("I2PTunnel: Address localhost can't be resolved. Incoming connection dropped"));
  EXPECT_NE(secondAccepted->GetStatus(), i2p::stream::eStreamStatusOpen);
  const uint8_t ping[] = {'p', 'i', 'n', 'g', '\n'};
  first->Send(ping, sizeof(ping));
  ASSERT_TRUE(Run([&] { return sink->done; }));
  EXPECT_EQ(sink->data, "pong:ping\n");
  // Only the first stream led to a connection to the local server.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(TunnelTest, AStreamWhoseResolutionFailsIsClosed) {
  testutil::LogCapture log;
  auto [s, accepted] = OpenStreams();
  ASSERT_TRUE(accepted);
  // The top-level name invalid is reserved and never resolves, so the failure doesn't depend on
  // the network the test runs in.
  auto tunnel = std::make_shared<AcceptingServerTunnel>("server", "nowhere.invalid", 80, Side(1));
  tunnel->Start();
  m_Tunnels.push_back(tunnel);
  RunFor(10);
  // The tunnel's own resolution from Start must have failed before the stream is handed over.
  // Otherwise the stream would meet one already under way and be dropped for that reason instead.
  ASSERT_TRUE(Run([&] { return log.Contains("I2PTunnel: Unable to resolve server tunnel address nowhere.invalid: "); }));
  tunnel->HandleAccept(accepted);
  // The reference is captured under a name of its own because a lambda can't capture a structured
  // binding directly before C++20.
  ASSERT_TRUE(Run([&, &accepted = accepted] { return accepted->GetStatus() != i2p::stream::eStreamStatusOpen; }));
  ASSERT_TRUE(Run([&, &s = s] { return !s->IsOpen(); }));
}

TEST_F(TunnelTest, AServerTunnelWithSSLReachesItsLocalServiceOverTLS) {
  boost::asio::ssl::context serverCtx(boost::asio::ssl::context::tls_server);
  const std::string certs = std::string(VANTRO_SOURCE_DIR) + "/tests/netdb/certs/";
  serverCtx.use_certificate_chain_file(certs + "server.crt");
  serverCtx.use_private_key_file(certs + "server.key", boost::asio::ssl::context::pem);
  LocalServer server([&](tcp::socket& s) {
    // The TLS stream only refers to the socket, which still belongs to the local server.
    boost::asio::ssl::stream<tcp::socket&> tls(s, serverCtx);
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    // A tunnel that spoke plain text would fail the handshake and get no answer, so the reply
    // below proves that TLS was used.
    if (ec) return;
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && tls.read_some(boost::asio::buffer(&c, 1), ec) == 1) line += c;
    boost::asio::write(tls, boost::asio::buffer("tls:" + line), ec);
    tls.shutdown(ec);
  });
  auto tunnel = std::make_shared<I2PServerTunnel>("server", "127.0.0.1", server.Port(), Side(1));
  // Set before Start. Only the connection from the tunnel to its local service uses TLS; the
  // client in Exchange still sends plain text.
  tunnel->SetSSL(true);
  EXPECT_TRUE(tunnel->IsSSL());
  Started(tunnel);
  EXPECT_EQ(Exchange("ping\n"), "tls:ping\n");
}

TEST(LoopbackAddresses, ComeFromTheFirstBytesOfTheHash) {
  i2p::data::IdentHash h;
  // Fills the hash with 1, 2, 3 and so on. The IPv4 result is 127 followed by the first three
  // bytes. The IPv6 result is fd followed by the first fifteen, so 02 03 is printed as 203 and 0e
  // 0f as e0f.
  for (size_t i = 0; i < h.size(); i++) h.data()[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(i2p::client::GetLoopbackAddressFor(h).to_string(), "127.1.2.3");
  EXPECT_EQ(i2p::client::GetLoopbackAddress6For(h).to_string(), "fd01:203:405:607:809:a0b:c0d:e0f");
}

TEST_F(TunnelTest, AStreamThatCannotBeMadeEndsTheLocalConnection) {
  testutil::LogCapture log;
  auto client = std::make_shared<I2PClientTunnel>("client", b32(1), "127.0.0.1", 0, Side(0));
  int asked = 0;
  // The source gives no readiness check and no callback for blinded keys. The request by hash is
  // answered with a null stream, as a failed lookup would be.
  client->SetStreamSource({nullptr, [&](i2p::client::StreamRequestComplete cb, const i2p::data::IdentHash& ident,
                                        uint16_t) {
                             EXPECT_EQ(ident, Side(1)->GetIdentHash());
                             asked++;
                             cb(nullptr);
                           },
                           nullptr});
  Started(client);
  auto s = Dial(client);
  std::string got;
  EXPECT_TRUE(ReadToEnd(*s, got));
  // The failure is final for this connection: the tunnel closes it without asking for a second
  // stream.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(log.Contains("I2PTunnel: Client Tunnel Issue when creating the stream, check the previous warnings "
                           "for more info."));
  EXPECT_TRUE(Run([&] { return client->GetNumHandlers() == 0; }));
}

}  // namespace
