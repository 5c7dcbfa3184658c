// Streams against an independent reading of the protocol
// (tests/destination/py/streaming_peer.py). The peer speaks Data-message
// payloads over a loopback socket in place of garlic and tunnels; its lease
// set sits in our cache. It pings us, opens a stream to us and takes the one
// we open to it; a megabyte goes each way on both, through its
// acknowledgements and NACKs and ours (each side throws some data packets
// away unread), and each stream ends with a close from both sides. The peer
// checks our pong, the signatures of our first and close packets and the
// layout of every packet, and reports the SHA-256 of what each stream
// carried.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "StreamingTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "common/Hex.h"
#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "data/LeaseSet.h"

using namespace streamtest;
using i2p::stream::Packet;
using i2p::stream::Stream;
namespace flag = i2p::stream;
using boost::asio::ip::tcp;

namespace {

constexpr size_t STREAM_SIZE = 1024 * 1024;
constexpr double OUR_LOSS = 0.03;   // of the peer's data packets, before we read them
constexpr const char* PEER_LOSS = "0.03";
constexpr int PEER_TIMEOUT_S = 150;

std::string Sha256Hex(const std::string& s) {
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
  return testutil::ToHex(digest, sizeof(digest));
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The packet inside one gzip member, or an empty packet (len 0).
void Inflate(const uint8_t* member, size_t len, Packet& p) {
  i2p::data::GzipInflator inflator;
  p.offset = 0;
  p.len = inflator.Inflate(member, len, p.buf, i2p::stream::MAX_PACKET_SIZE);
}

bool IsData(const Packet& p) {
  return p.GetSeqn() > 0 && p.len > p.GetPayloadOffset() &&
         !(p.GetFlags() & (flag::PACKET_FLAG_SYNCHRONIZE | flag::PACKET_FLAG_CLOSE | flag::PACKET_FLAG_RESET));
}

bool IsAckWithNacks(const Packet& p) { return p.IsWellFormed() && p.GetSeqn() == 0 && p.GetNACKCount() > 0; }

// Our side of the socket: the Data messages our destination sends go out as
// their payloads, and the peer's payloads reach the destination as if garlic
// had brought them (no ratchet session: the signatures must do).
class PeerSocket {
 public:
  PeerSocket(boost::asio::io_context& io, std::shared_ptr<LinkDestination> dest, uint32_t seed)
      : m_Socket(io), m_Dest(std::move(dest)), m_Rng(seed) {}

  bool Connect(uint16_t port) {
    boost::system::error_code ec;
    m_Socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (ec) return false;
    ReadLength();
    return true;
  }
  void Send(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) {
    for (const auto& block : msgs) {
      if (!block.data || block.data->GetTypeID() != i2p::eI2NPData || !m_Socket.is_open()) continue;
      const uint8_t* payload = block.data->GetPayload();
      Packet p;
      Inflate(payload + 4, bufbe32toh(payload), p);
      if (IsAckWithNacks(p)) nacksSent++;
      m_Out.emplace_back(payload, payload + block.data->GetPayloadLength());
      if (m_Out.size() == 1) WriteNext();
    }
  }
  void Close() {
    boost::system::error_code ec;
    m_Socket.close(ec);
  }

  int nacksSent = 0, nacksReceived = 0, dropped = 0;

 private:
  void ReadLength() {
    boost::asio::async_read(m_Socket, boost::asio::buffer(m_Length),
                            [this](const boost::system::error_code& ec, size_t) {
                              uint32_t len = bufbe32toh(m_Length);
                              if (ec || len < 18 || len > 65536) return;  // the peer is done
                              m_Frame.resize(4 + len);
                              memcpy(m_Frame.data(), m_Length, 4);
                              ReadBody();
                            });
  }
  void ReadBody() {
    boost::asio::async_read(m_Socket, boost::asio::buffer(m_Frame.data() + 4, m_Frame.size() - 4),
                            [this](const boost::system::error_code& ec, size_t) {
                              if (ec) return;
                              Deliver();
                              ReadLength();
                            });
  }
  void Deliver() {
    Packet p;
    Inflate(m_Frame.data() + 4, m_Frame.size() - 4, p);
    if (IsAckWithNacks(p)) nacksReceived++;
    if (p.IsWellFormed() && IsData(p) && std::uniform_real_distribution<double>(0, 1)(m_Rng) < OUR_LOSS) {
      dropped++;
      return;
    }
    m_Dest->HandleDataMessage(m_Frame.data(), m_Frame.size(), nullptr);
  }
  void WriteNext() {
    boost::asio::async_write(m_Socket, boost::asio::buffer(m_Out.front()),
                             [this](const boost::system::error_code& ec, size_t) {
                               if (ec) {
                                 m_Out.clear();  // the peer has gone; what is left has nowhere to go
                                 return;
                               }
                               m_Out.pop_front();
                               if (!m_Out.empty()) WriteNext();
                             });
  }

  tcp::socket m_Socket;
  std::shared_ptr<LinkDestination> m_Dest;
  std::mt19937 m_Rng;
  uint8_t m_Length[4];
  std::vector<uint8_t> m_Frame;
  std::deque<std::vector<uint8_t> > m_Out;
};

class StreamingSecondReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desttest::InitDestinationTests();
    m_Dir = testutil::MakeTempDir("streaming-peer");
    auto params = desttest::Params({{"i2cp.leaseSetEncType", "4"}});
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
    m_Dest = std::make_shared<LinkDestination>(m_Io, keys, &params, false);
    m_Socket = std::make_unique<PeerSocket>(m_Io, m_Dest, 17);
  }
  void TearDown() override {
    if (m_Socket) m_Socket->Close();
    m_Dest->Stop();
    desttest::Drain(m_Io);
    m_Socket.reset();
    m_Dest.reset();
    desttest::Drain(m_Io);
    testutil::RemoveTree(m_Dir);
  }
  // Its lease set as a DatabaseStore would bring it.
  std::shared_ptr<i2p::data::LeaseSet> CachePeerLeaseSet() {
    auto b64 = ReadText(m_Dir + "/peer/dest.b64");
    i2p::data::IdentityEx identity;
    if (!identity.FromBase64(b64.substr(0, b64.find_first_of("\r\n")))) return nullptr;
    auto ls = ReadText(m_Dir + "/peer/leaseset.bin");
    desttest::Bytes store(identity.GetIdentHash().data(), identity.GetIdentHash().data() + 32);
    store.push_back(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2);
    store.resize(37, 0);  // reply token 0
    store.insert(store.end(), ls.begin(), ls.end());
    m_Dest->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
    return m_Dest->FindLeaseSet(identity.GetIdentHash());
  }
  // Reads s to its end and sends data on it; closes once it has read a
  // whole stream's worth, as the peer expects.
  void Serve(std::shared_ptr<Stream> s, std::shared_ptr<Sink> sink, const std::string& data) {
    sink->expected = STREAM_SIZE;
    sink->onComplete = [s]() { s->Close(); };
    ReadAll(s, sink, 60);
    s->AsyncSend(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
  }

  boost::asio::io_context m_Io;
  std::string m_Dir;
  std::shared_ptr<LinkDestination> m_Dest;
  std::unique_ptr<PeerSocket> m_Socket;
};

TEST_F(StreamingSecondReadingTest, PeerExchangesAMegabyteEachWayOnTwoStreams) {
  {
    std::ofstream f(m_Dir + "/ours.b64");
    f << m_Dest->GetIdentity()->ToBase64() << "\n";
  }
  testutil::ChildProcess peer;
  ASSERT_TRUE(peer.Start({"/usr/bin/env", "python3", testutil::SourceDir() + "/tests/destination/py/streaming_peer.py",
                          "--workdir", m_Dir + "/peer", "--remote-dest", m_Dir + "/ours.b64", "--connect-bytes",
                          std::to_string(STREAM_SIZE), "--drop", PEER_LOSS, "--seed", "5", "--timeout",
                          std::to_string(PEER_TIMEOUT_S)}));
  testutil::WaitUntil([&] { return testutil::ListeningPort(peer.Result().out) || !peer.Running(); },
                      std::chrono::seconds(30));
  uint16_t port = testutil::ListeningPort(peer.Result().out);
  if (!port) {
    auto err = peer.Result().err;
    if (err.find("No module named") != std::string::npos || err.find("python3") != std::string::npos)
      ORACLE_UNAVAILABLE("streaming_peer.py cannot run: " << err);
    FAIL() << "the peer announced no port: " << peer.Result().out << err;
  }

  StartWithTunnels(*m_Dest, [this](const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) {
    if (m_Socket) m_Socket->Send(msgs);
  });
  auto peerLeaseSet = CachePeerLeaseSet();
  ASSERT_TRUE(peerLeaseSet) << "the peer's lease set was not taken into our cache";

  auto toUs = RandomData(STREAM_SIZE, 21), toPeer = RandomData(STREAM_SIZE, 22);
  auto atUs = std::make_shared<Sink>(), atUsFromOurs = std::make_shared<Sink>();
  std::shared_ptr<Stream> theirs;
  m_Dest->AcceptStreams([&](std::shared_ptr<Stream> s) {
    if (!s || theirs) return;
    theirs = s;
    Serve(s, atUs, toUs);
  });
  int pongs = 0;
  m_Dest->GetStreamingDestination()->SetPongHandler([&](const i2p::data::IdentHash*) { pongs++; });
  ASSERT_TRUE(m_Socket->Connect(port));
  // The peer answers a ping only when it is signed by us.
  m_Dest->SendPing(peerLeaseSet->GetIdentHash());
  auto ours = m_Dest->CreateStream(peerLeaseSet);
  ASSERT_TRUE(ours);
  Serve(ours, atUsFromOurs, toPeer);

  bool ended = desttest::RunUntil(m_Io, [&] { return !peer.Running(); }, (PEER_TIMEOUT_S + 20) * 1000);
  // What the peer's last packets (its closes) bring.
  desttest::RunUntil(m_Io, [&] { return atUs->done && atUsFromOurs->done; }, 5000);
  ASSERT_TRUE(ended) << "the peer is still running";
  auto result = peer.Result();
  ASSERT_TRUE(result.exited && result.status == 0) << result.err << "\n" << result.out;

  // The peer's report: per stream what it sent and what it received.
  std::set<std::string> lines;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) lines.insert(line);
  EXPECT_TRUE(lines.count("PONG ok")) << result.out;
  EXPECT_TRUE(lines.count("DONE")) << result.out;
  ASSERT_TRUE(theirs) << "the peer's stream never reached our acceptor";
  std::string n = std::to_string(STREAM_SIZE);
  EXPECT_EQ(atUs->data.size(), STREAM_SIZE);
  EXPECT_EQ(atUsFromOurs->data.size(), STREAM_SIZE);
  // Stream A is the peer's, stream B ours.
  EXPECT_TRUE(lines.count("A sent " + n + " " + Sha256Hex(atUs->data))) << result.out;
  EXPECT_TRUE(lines.count("A recv " + n + " " + Sha256Hex(toUs))) << result.out;
  EXPECT_TRUE(lines.count("B sent " + n + " " + Sha256Hex(atUsFromOurs->data))) << result.out;
  EXPECT_TRUE(lines.count("B recv " + n + " " + Sha256Hex(toPeer))) << result.out;
  // Both ends of both streams saw the close.
  EXPECT_EQ(theirs->GetStatus(), i2p::stream::eStreamStatusTerminated);
  EXPECT_EQ(ours->GetStatus(), i2p::stream::eStreamStatusTerminated);
  EXPECT_EQ(pongs, 1);
  // The losses made both sides NACK and resend.
  EXPECT_GT(m_Socket->dropped, 0);
  EXPECT_GT(m_Socket->nacksSent, 0);
  EXPECT_GT(m_Socket->nacksReceived, 0);
}

}  // namespace
