// SAM streams between two sessions of one bridge whose destinations are the
// sides of an in-process link: STREAM CONNECT with its first bytes, STREAM
// ACCEPT with the peer's address line, SILENT, the refusals, the accept
// queue and its age rule, STREAM FORWARD to a local server, a remote that
// writes and closes at once, the relay's flow control towards the stream,
// its long receive, and a closed session that lives on while its
// destination's streams do.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <thread>

#include "SAMLinkTestHelpers.h"
#include "TunnelLinkTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "protocols/sam/SAMBridge.h"

namespace {

using namespace samtest;
using i2p::client::SAMSocketTestAccess;

// The factor 131 is odd, so an aligned run of 256 bytes takes on every byte value, and i >> 9
// shifts the values each 512 bytes so that a block displaced by that much does not match. With
// seed 1, byte 0 is 7, byte 1 is 138 and byte 512 is 8.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

const std::string kOk = "STREAM STATUS RESULT=OK";

class SAMStreamTest : public SAMLinkTest {
 protected:
  void SetUp() override {
    SAMLinkTest::SetUp();
    m_Alice = AddSession("alice", i2p::client::eSAMSessionTypeStream, 0);
    m_Bob = AddSession("bob", i2p::client::eSAMSessionTypeStream, 1);
  }
  void TearDown() override {
    // The clock offset outlives a test, so it is undone here, even when the test that moved it
    // stopped half-way.
    i2p::util::SetTimeOffset(0);
    // the sessions hold the link's destinations: they go before the link
    m_Alice.reset();
    m_Bob.reset();
    SAMLinkTest::TearDown();
  }
  // A connection that waits in STREAM ACCEPT for bob.
  std::unique_ptr<SamClient> Accepting(const std::string& extra = "") {
    auto c = Greeted();
    // Waiting for the reply means the accept is in place, or queued, before the caller goes on to
    // connect.
    EXPECT_EQ(c->Command("STREAM ACCEPT ID=bob" + extra).value_or("(none)"), kOk);
    return c;
  }
  bool BobAccepts() {
    bool accepting = false;
    OnSide(1, [&] { accepting = Side(1)->IsAcceptingStreams(); });
    return accepting;
  }
  // alice's connection to bob, with first bytes after the line.
  std::unique_ptr<SamClient> ConnectToBob(const std::string& first = "", const std::string& eol = "\n",
                                          const std::string& extra = "") {
    auto c = Greeted();
    // Line and first bytes go out in one send, so the bridge may receive them together. The reply
    // is left for the caller to read, as a SILENT connect has none.
    c->Send("STREAM CONNECT ID=alice DESTINATION=" + Base64(1) + extra + eol + first);
    return c;
  }
  size_t QueueSize() {
    size_t n = 0;
    // The connection whose accept is active is not in the queue: after three accepts this gives 2.
    OnBridge([&] { n = m_Bob->GetAcceptQueue().size(); });
    return n;
  }

  std::shared_ptr<i2p::client::SAMSession> m_Alice, m_Bob;
};

TEST_F(SAMStreamTest, ConnectCarriesItsFirstBytesAndTheAcceptorReadsThePeerFirst) {
  for (std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size());
    auto acceptor = Accepting();
    auto c = ConnectToBob("first bytes", eol);
    EXPECT_EQ(c->ReadLine().value_or("(none)"), kOk);
    // The address line is the connecting side's destination, and it comes before any byte of the
    // stream.
    EXPECT_EQ(acceptor->ReadLine().value_or("(none)"), Base64(0));
    EXPECT_EQ(acceptor->Read(11), "first bytes");
    c->Send("more");
    EXPECT_EQ(acceptor->Read(4), "more");
    acceptor->Send("back");
    EXPECT_EQ(c->Read(4), "back");
    // the application ends its side: the other sees the end
    c->Close();
    // An empty string means the end came with nothing before it; "(none)" would mean no end was
    // seen.
    EXPECT_EQ(acceptor->ReadToEnd().value_or("(none)"), "");
  }
}

TEST_F(SAMStreamTest, SilentConnectionsGetNeitherReplyNorAddressLine) {
  auto acceptor = Greeted();
  // No reply tells when this accept has taken hold, so the line is just sent and the destination
  // is polled instead.
  acceptor->Send("STREAM ACCEPT ID=bob SILENT=true\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return BobAccepts(); }, 10s));
  auto c = ConnectToBob("silent", "\n", " SILENT=true");
  // Had an address line been written, its first six characters would be read here instead.
  EXPECT_EQ(acceptor->Read(6), "silent");
  acceptor->Send("answer");
  EXPECT_EQ(c->Read(6), "answer");
}

TEST_F(SAMStreamTest, ABigTransferBothWaysAtOnceArrivesWhole) {
  auto acceptor = Accepting();
  auto c = ConnectToBob();
  ASSERT_EQ(c->ReadLine().value_or("(none)"), kOk);
  ASSERT_EQ(acceptor->ReadLine().value_or("(none)"), Base64(0));
  const auto there = Pattern(768 * 1024, 1), back = Pattern(768 * 1024, 2);
  // Sending has its own threads because both directions must be drained while they fill; a side
  // that sent everything before reading could block against its peer.
  std::thread a([&] { c->Send(there); });
  std::thread b([&] { acceptor->Send(back); });
  std::string gotThere, gotBack;
  std::thread r([&] { gotBack = c->Read(back.size(), 120s); });
  gotThere = acceptor->Read(there.size(), 120s);
  r.join();
  a.join();
  b.join();
  EXPECT_TRUE(gotThere == there) << gotThere.size();
  EXPECT_TRUE(gotBack == back) << gotBack.size();
}

TEST_F(SAMStreamTest, RefusedConnects) {
  // 52 base32 characters carry the 32 bytes of a hash, so the name is well formed and the refusal
  // comes from the failed lookup, not from the key.
  const std::string unknownB32 = std::string(52, 'a') + ".b32.i2p";
  struct Case {
    std::string line, reply;
  };
  const std::vector<Case> cases = {
      {"STREAM CONNECT ID=alice DESTINATION=" + Base64(0),
       "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"Can't connect to myself\""},
      {"STREAM CONNECT ID=alice DESTINATION=nosuch.i2p", "STREAM STATUS RESULT=INVALID_KEY"},
      {"STREAM CONNECT ID=alice DESTINATION=notbase64", "STREAM STATUS RESULT=INVALID_KEY"},
      {"STREAM CONNECT ID=alice DESTINATION=" + unknownB32,
       "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"LeaseSet not found\""},
      {"STREAM CONNECT ID=nosuch DESTINATION=" + Base64(1), "STREAM STATUS RESULT=INVALID_ID"},
      {"STREAM ACCEPT ID=nosuch", "STREAM STATUS RESULT=INVALID_ID"},
      {"STREAM FORWARD ID=nosuch PORT=1", "STREAM STATUS RESULT=INVALID_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto client = Greeted();
    EXPECT_EQ(client->Command(c.line, 60s).value_or("(none)"), c.reply);
    // A refusal ends the connection, so each row needs a client of its own.
    EXPECT_TRUE(client->Closed());
  }
  // silent: closed without a reply
  auto silent = Greeted();
  silent->Send("STREAM CONNECT ID=nosuch SILENT=true DESTINATION=" + Base64(1) + "\n");
  EXPECT_TRUE(silent->Closed());
  // a connection that accepts already cannot connect, and its accepting ends
  auto acceptor = Accepting();
  EXPECT_EQ(acceptor->Command("STREAM CONNECT ID=alice DESTINATION=" + Base64(1)).value_or("(none)"),
            "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Socket already in use\"");
  EXPECT_TRUE(acceptor->Closed());
  // The client may see the close before bob's destination has stopped accepting, hence the wait.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !BobAccepts(); }, 10s));
}

TEST_F(SAMStreamTest, TheAcceptQueueHoldsFiftyAndRefusesTheNext) {
  // This one takes the active accept, so the fifty that follow land in the queue and the refused
  // one is the 52nd connection.
  auto first = Accepting();
  std::vector<std::unique_ptr<SamClient> > queued;
  for (int i = 0; i < 50; i++) {
    // however slowly they come, none of them is old enough to go
    OnBridge([&] {
      // The second member is the time of queueing in seconds, which the age rule compares with the
      // clock.
      for (auto& entry : m_Bob->GetAcceptQueue()) entry.second = i2p::util::GetSecondsSinceEpoch();
    });
    queued.push_back(Accepting());
  }
  EXPECT_EQ(QueueSize(), 50u);
  auto refused = Greeted();
  EXPECT_EQ(refused->Command("STREAM ACCEPT ID=bob").value_or("(none)"),
            "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"Already accepting\"");
  EXPECT_TRUE(refused->Closed());
  EXPECT_EQ(QueueSize(), 50u);
}

TEST_F(SAMStreamTest, EntriesWaitingThreeSecondsAreClosedByTheNextAccept) {
  auto first = Accepting();
  auto second = Accepting(), third = Accepting();
  EXPECT_EQ(QueueSize(), 2u);
  // Moving the clock ages second and third by at least three seconds at once. They are closed when
  // the fourth accept arrives, which is then the one entry left.
  i2p::util::SetTimeOffset(3);
  auto fourth = Accepting();
  EXPECT_TRUE(second->Closed());
  EXPECT_TRUE(third->Closed());
  EXPECT_EQ(QueueSize(), 1u);
  // the one that waits without a queue is not touched by the rule
  auto c = ConnectToBob("to first");
  EXPECT_EQ(first->ReadLine().value_or("(none)"), Base64(0));
  EXPECT_EQ(first->Read(8), "to first");
}

TEST_F(SAMStreamTest, AnAcceptedStreamPromotesOneWaitingConnection) {
  auto first = Accepting();
  auto second = GreetedClient(), third = GreetedClient();
  ASSERT_EQ(second.client->Command("STREAM ACCEPT ID=bob").value_or("(none)"), kOk);
  ASSERT_EQ(third.client->Command("STREAM ACCEPT ID=bob").value_or("(none)"), kOk);
  auto c1 = ConnectToBob("one");
  EXPECT_EQ(first->ReadLine().value_or("(none)"), Base64(0));
  EXPECT_EQ(first->Read(3), "one");
  // Both start with the opposite of what is expected, so a call that set nothing would fail the
  // test.
  bool secondAccepts = false, thirdAccepts = true;
  OnBridge([&] {
    secondAccepts = SAMSocketTestAccess(*second.socket).IsAccepting();
    thirdAccepts = SAMSocketTestAccess(*third.socket).IsAccepting();
  });
  EXPECT_TRUE(secondAccepts);
  EXPECT_FALSE(thirdAccepts);
  // second was queued before third and moves up first; third stays queued until c2 uses up
  // second's accept.
  EXPECT_EQ(QueueSize(), 1u);
  auto c2 = ConnectToBob("two");
  EXPECT_EQ(second.client->ReadLine().value_or("(none)"), Base64(0));
  EXPECT_EQ(second.client->Read(3), "two");
  auto c3 = ConnectToBob("three");
  EXPECT_EQ(third.client->ReadLine().value_or("(none)"), Base64(0));
  EXPECT_EQ(third.client->Read(5), "three");
  EXPECT_EQ(QueueSize(), 0u);
}

TEST_F(SAMStreamTest, ForwardOpensAConnectionPerStream) {
  Listener server;
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string options;
    bool silent;
  };
  // The rows cover a given HOST, a left-out one, which still reaches the local server, and SILENT,
  // which here drops just the address line.
  for (const auto& f : std::vector<Case>{{"HOST=127.0.0.1", false}, {"", false}, {"SILENT=true", true}}) {
    SCOPED_TRACE(f.options);
    auto forward = Greeted();
    // the reply comes even when silent
    ASSERT_EQ(forward->Command("STREAM FORWARD ID=bob PORT=" + port + " " + f.options).value_or("(none)"), kOk);
    ASSERT_TRUE(testutil::WaitUntil([&] { return BobAccepts(); }, 10s));
    // Two streams over one command show that a forward, unlike an accept, is not used up by the
    // first.
    for (int i = 0; i < 2; i++) {
      auto c = ConnectToBob("hello" + std::to_string(i));
      ASSERT_EQ(c->ReadLine().value_or("(none)"), kOk);
      auto in = server.Accept();
      ASSERT_TRUE(in);
      if (!f.silent) EXPECT_EQ(in->ReadLine().value_or("(none)"), Base64(0));
      EXPECT_EQ(in->Read(6), "hello" + std::to_string(i));
      in->Send("back");
      EXPECT_EQ(c->Read(4), "back");
    }
    forward->Close();
    // The next row's forward would be refused as "Already accepting" while this one still holds
    // bob.
    ASSERT_TRUE(testutil::WaitUntil([&] { return !BobAccepts(); }, 10s));
  }
}

TEST_F(SAMStreamTest, ClosingTheForwardConnectionStopsAcceptingWhileForwardedStreamsGoOn) {
  Listener server;
  auto forward = Greeted();
  ASSERT_EQ(forward->Command("STREAM FORWARD ID=bob PORT=" + std::to_string(server.Port())).value_or("(none)"), kOk);
  auto c = ConnectToBob("before");
  ASSERT_EQ(c->ReadLine().value_or("(none)"), kOk);
  auto in = server.Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ReadLine().value_or("(none)"), Base64(0));
  EXPECT_EQ(in->Read(6), "before");
  forward->Close();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !BobAccepts(); }, 10s));
  // Both directions are tried after the close, as the forwarded stream has its own connection and
  // does not hang on the one that gave the command.
  c->Send("after");
  EXPECT_EQ(in->Read(5), "after");
  in->Send("still");
  EXPECT_EQ(c->Read(5), "still");
}

TEST_F(SAMStreamTest, ForwardRefusals) {
  auto acceptor = Accepting();
  const std::vector<std::pair<std::string, std::string> > cases = {
      {"STREAM FORWARD ID=bob PORT=80", "Already accepting"},
      {"STREAM FORWARD PORT=80", "Missing ID"},
  };
  for (const auto& [line, message] : cases) {
    auto c = Greeted();
    EXPECT_EQ(c->Command(line).value_or("(none)"), "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"" + message + "\"");
    EXPECT_TRUE(c->Closed());
  }
  // bob must be free first, or the rows below could meet "Already accepting" instead of their own
  // errors.
  acceptor->Close();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !BobAccepts(); }, 10s));
  const std::vector<std::pair<std::string, std::string> > ports = {
      {"PORT=abc", "Port must be numeric"},
      {"PORT=70000", "Invalid port"},
      {"HOST=127.0.0.1", "PORT is missing"},
      {"PORT=80 HOST=nohost", "Invalid IP Address in HOST"},
  };
  for (const auto& [options, message] : ports) {
    SCOPED_TRACE(options);
    auto c = Greeted();
    // SILENT=true does not suppress these error replies. A port has to be numeric and fit 16 bits,
    // and HOST has to be an address rather than a name.
    EXPECT_EQ(c->Command("STREAM FORWARD ID=bob SILENT=true " + options).value_or("(none)"),
              "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"" + message + "\"");
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_FALSE(BobAccepts());
}

TEST_F(SAMStreamTest, ARemoteThatWritesAndClosesAtOnceIsReadToTheEnd) {
  auto acceptor = Accepting();
  const auto data = Pattern(300 * 1000, 3);
  OnSide(0, [&] {
    // The stream is made on the destination itself, past the SAM commands, so that sending and
    // closing follow each other in one call with nothing read in between.
    auto stream = Side(0)->CreateStream(Side(0)->FindLeaseSet(Side(1)->GetIdentHash()), 0);
    ASSERT_TRUE(stream);
    stream->Send(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    stream->AsyncClose();
  });
  EXPECT_EQ(acceptor->ReadLine().value_or("(none)"), Base64(0));
  auto rest = acceptor->ReadToEnd(60s);
  ASSERT_TRUE(rest) << "the connection did not end";
  EXPECT_EQ(rest->size(), data.size());
  EXPECT_TRUE(*rest == data);
}

// A stream from alice to bob that can send nothing more: its window is
// full of packets the link drops; its send buffer holds exactly fill bytes.
class SAMRelayTest : public SAMStreamTest {
 protected:
  void TearDown() override {
    // The relay's connection and stream use the bridge and the link, so they are released before
    // the base class takes those down.
    m_App.reset();
    m_Connection.reset();
    m_Stream.reset();
    SAMStreamTest::TearDown();
  }
  // Brings the stream to a known state: one byte sets it up, the link then drops everything, 40000
  // bytes overfill the window, and filler raises what is left to exactly fill. A failed ASSERT in
  // here returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StallWith(size_t fill) {
    m_Sink = std::make_shared<clienttest::StreamSink>();
    OnSide(1, [&] { Side(1)->AcceptOnce([sink = m_Sink](auto s) { clienttest::ReadStream(s, sink); }); });
    OnSide(0, [&] {
      m_Stream = Side(0)->CreateStream(Side(0)->FindLeaseSet(Side(1)->GetIdentHash()), 0);
      m_Stream->Send(reinterpret_cast<const uint8_t*>("a"), 1);
    });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Received().size() == 1; }, 10s));
    m_Link->SetFaults({1.0});
    m_Sent = Pattern(40000, 5);
    OnSide(0, [&] { m_Stream->Send(reinterpret_cast<const uint8_t*>(m_Sent.data()), m_Sent.size()); });
    // the stream sends what its window takes, paced: until that is done
    size_t left = 0, before = 0;
    // Five equal readings 100 ms apart count as settled. A change sets the count back to 0, so the
    // half second has to pass without movement.
    for (int steady = 0; steady < 5;) {
      before = left;
      std::this_thread::sleep_for(100ms);
      OnSide(0, [&] { left = m_Stream->GetSendBufferSize(); });
      steady = left == before ? steady + 1 : 0;
    }
    ASSERT_GT(left, 0u);
    // Otherwise fill - left would wrap, as both are unsigned.
    ASSERT_LE(left, fill);
    // With fill 60000 and, say, 25000 left, 35000 filler bytes are queued; the tests expect them
    // as that many q characters.
    m_Queued = fill - left;
    OnSide(0, [&] { i2p::stream::StreamTestAccess(*m_Stream).QueueUnsent(m_Queued); });
    // alice's end of the stream, relayed to a connection of the test
    m_Connection = std::make_shared<i2p::client::SAMSocket>(
        *m_Bridge, i2p::client::SAMSocket::Socket(m_Bridge->GetService()));
    Listener app;
    boost::system::error_code ec;
    m_Connection->GetSocket().connect({boost::asio::ip::make_address("127.0.0.1"), app.Port()}, ec);
    ASSERT_FALSE(ec);
    m_App = app.Accept();
    ASSERT_TRUE(m_App);
    m_Connection->SetSocketType(i2p::client::eSAMSocketTypeStream);
    m_Bridge->AddSocket(m_Connection);
  }
  void StartRelay() {
    OnBridge([&] { SAMSocketTestAccess(*m_Connection).StartForwarded(m_Stream, "alice", true); });
  }
  std::string Received() {
    std::string got;
    OnSide(1, [&] { got = m_Sink->data; });
    return got;
  }
  // Counts bytes that have reached the bridge's end of the socket but that the relay has not read,
  // the mark of a read held back.
  size_t Unread() {
    size_t n = 0;
    OnBridge([&] { n = m_Connection->GetSocket().available(); });
    return n;
  }
  size_t Buffered() {
    size_t n = 0;
    OnSide(0, [&] { n = m_Stream->GetSendBufferSize(); });
    return n;
  }

  std::shared_ptr<clienttest::StreamSink> m_Sink;
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  std::shared_ptr<i2p::client::SAMSocket> m_Connection;
  std::unique_ptr<SamClient> m_App;
  std::string m_Sent;
  size_t m_Queued = 0;
};

TEST_F(SAMRelayTest, AFullSendBufferStartsNoReadUntilASendCompletes) {
  ASSERT_NO_FATAL_FAILURE(StallWith(65536));
  const auto data = Pattern(3000, 6);
  m_App->Send(data);
  // All the data must be waiting before the relay starts, so that an idle relay is due to the full
  // buffer and not to an empty socket.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Unread() == data.size(); }, 10s));
  StartRelay();
  bool receiving = true;
  OnBridge([&] { receiving = SAMSocketTestAccess(*m_Connection).IsReceiving(); });
  EXPECT_FALSE(receiving);
  EXPECT_EQ(Unread(), data.size());
  EXPECT_EQ(Buffered(), 65536u);
  // a send of the relay's own that completes restarts the reading
  OnBridge([&] { SAMSocketTestAccess(*m_Connection).SendToStream("x"); });
  m_Link->SetFaults({});
  // The order proves the hold-back: x entered the stream while data was still in the socket, so it
  // comes first although it was sent later.
  const auto expected = "a" + m_Sent + std::string(m_Queued, 'q') + "x" + data;
  ASSERT_TRUE(testutil::WaitUntil([&] { return Received().size() >= expected.size(); }, 60s)) << Received().size();
  EXPECT_TRUE(Received() == expected);
}

TEST_F(SAMRelayTest, AboveTheThresholdReadsTakeOnlyTheRoomLeft) {
  ASSERT_NO_FATAL_FAILURE(StallWith(60000));
  const auto data = Pattern(20000, 7);
  m_App->Send(data);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Unread() == data.size(); }, 10s));
  StartRelay();
  // reads go on until the buffer is full; each takes 65536 - 60000 bytes
  bool receiving = true;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        OnBridge([&] { receiving = SAMSocketTestAccess(*m_Connection).IsReceiving(); });
        // A pause between reads could also show receiving as false, so the full buffer is required
        // as well.
        return !receiving && Buffered() >= 65536;
      },
      10s));
  const size_t consumed = data.size() - Unread();
  EXPECT_GT(consumed, 0u);
  // From 60000 the first read may take 5536 bytes, which brings the buffer to 65536. A read of
  // another size would leave a remainder here.
  EXPECT_EQ(consumed % 5536, 0u) << consumed;
  EXPECT_EQ(Buffered(), 60000 + consumed);
  m_Link->SetFaults({});
  const auto expected = "a" + m_Sent + std::string(m_Queued, 'q') + data;
  ASSERT_TRUE(testutil::WaitUntil([&] { return Received().size() >= expected.size(); }, 60s)) << Received().size();
  EXPECT_TRUE(Received() == expected);
}

TEST_F(SAMStreamTest, AStreamReceiveThatTimesOutEndsTheRelay) {
  testutil::LogCapture log;
  // The bridge's own socket is needed besides the client, because its receive handler is called
  // directly below, as if the hour had passed.
  auto acceptor = GreetedClient();
  ASSERT_EQ(acceptor.client->Command("STREAM ACCEPT ID=bob").value_or("(none)"), kOk);
  auto c = ConnectToBob("x");
  ASSERT_EQ(c->ReadLine().value_or("(none)"), kOk);
  ASSERT_EQ(acceptor.client->ReadLine().value_or("(none)"), Base64(0));
  ASSERT_EQ(acceptor.client->Read(1), "x");
  // the wait of an hour ends without data
  OnBridge([&] { SAMSocketTestAccess(*acceptor.socket).HandleI2PReceive(boost::asio::error::timed_out, 0); });
  EXPECT_TRUE(acceptor.client->Closed());
  EXPECT_TRUE(log.Contains("SAM: Stream read error: "));
  // and the stream with it
  EXPECT_EQ(c->ReadToEnd().value_or("(none)"), "");
}

TEST_F(SAMStreamTest, AClosedSessionLivesOnWhileItsDestinationHasStreams) {
  testutil::LogCapture log;
  // a second session on alice's destination keeps it running
  auto other = AddSession("alice2", i2p::client::eSAMSessionTypeStream, 0);
  auto control = ControlOf(m_Alice);
  auto acceptor = Accepting();
  auto c = Greeted();
  // The stream runs through alice2, not alice. Both sessions share the destination of side 0, so
  // the stream still counts for alice once that session is closed.
  c->Send("STREAM CONNECT ID=alice2 DESTINATION=" + Base64(1) + "\nopen");
  ASSERT_EQ(c->ReadLine().value_or("(none)"), kOk);
  ASSERT_EQ(acceptor->ReadLine().value_or("(none)"), Base64(0));
  ASSERT_EQ(acceptor->Read(4), "open");
  control->Close();
  // The bridge no longer finds the name, but the log lines below show the session itself lasting
  // until the destination's last stream has ended.
  ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->FindSession("alice") == nullptr; }, 10s));
  EXPECT_TRUE(log.WaitFor("SAM: Session alice still has 1 streams", 15s));
  c->Send("still");
  EXPECT_EQ(acceptor->Read(5), "still");
  c->Close();
  EXPECT_EQ(acceptor->ReadToEnd().value_or("(none)"), "");
  EXPECT_TRUE(log.WaitFor("SAM: Session alice terminated", 15s));
}

}  // namespace
