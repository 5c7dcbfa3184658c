/*
 * Drives two linked destinations and their loopback sockets from the test thread, which turns the
 * shared I/O service until a condition holds. A tap on the link inflates the packets that pass and
 * stores them with their side under a mutex, for Carried to filter. LocalServer stands apart, with
 * a service and thread of its own for blocking work. Because the test thread is also the one that
 * runs the service, a blocking call on it holds up both destinations.
 */
#include "TunnelLinkTestHelpers.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstring>

#include "ClientTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"

namespace i2p {
namespace stream {

void StreamTestAccess::QueueUnsent(size_t bytes) {
  std::vector<uint8_t> data(bytes, 'q');
  // The bytes go straight into the send buffer, past Send, so this call itself sends nothing.
  m.m_SendBuffer.Add(std::make_shared<SendBuffer>(data.data(), data.size(), nullptr));
}

}  // namespace stream
}  // namespace i2p

namespace clienttest {

using boost::asio::ip::tcp;

void ReadStream(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<StreamSink> sink) {
  // The callback holds the buffer, which must outlive this call; the next round makes a new one.
  auto buf = std::make_shared<std::array<uint8_t, 16384> >();
  s->AsyncReceive(
      boost::asio::buffer(*buf),
      [s, sink, buf](const boost::system::error_code& ecode, size_t n) {
        sink->data.append(reinterpret_cast<const char*>(buf->data()), n);
        // Bytes that arrive along with an error are kept and the reading goes on; an error with no
        // bytes sets done.
        if (ecode && !n) {
          sink->done = true;
          return;
        }
        ReadStream(s, sink);
      },
      60);
}

std::unique_ptr<i2p::stream::Packet> ParsePacket(const std::vector<uint8_t>& bytes) {
  auto p = std::make_unique<i2p::stream::Packet>();
  // Longer input is cut to the size of the packet's buffer.
  p->len = std::min(bytes.size(), sizeof(p->buf));
  memcpy(p->buf, bytes.data(), p->len);
  return p;
}

namespace {

void SetReadDeadline(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

std::string ReadUntil(tcp::socket& s, const std::string& text, int seconds) {
  SetReadDeadline(s, seconds);
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Empty text is tested apart because find("") matches at once and would end the loop before the
  // first read. What comes back may run past text by whatever the last read brought.
  while ((text.empty() || got.find(text) == std::string::npos) && std::chrono::steady_clock::now() < end) {
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec) break;
  }
  return got;
}

std::string ReadUntilEnd(tcp::socket& s, int seconds) {
  return ReadUntil(s, "", seconds);
}

LocalServer::LocalServer(Serve serve) : m_Acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  m_Port = m_Acceptor.local_endpoint().port();
  // A blocking accept would never look at m_Stop; this way the loop checks it about every 5 ms
  // while no one connects. A serve under way still has to return before the destructor's join
  // does.
  m_Acceptor.non_blocking(true);
  m_Thread = std::thread([this, serve] {
    while (!m_Stop) {
      tcp::socket s(m_Io);
      boost::system::error_code ec;
      m_Acceptor.accept(s, ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) break;
      m_Accepted++;
      s.non_blocking(false);
      serve(s);
    }
  });
}

LocalServer::~LocalServer() {
  m_Stop = true;
  m_Thread.join();
}

void TunnelLinkTest::SetUp() {
  UseOptions();
  m_Link = std::make_unique<streamtest::StreamingLink>(m_Io, m_Io, 7);
  m_Link->SetTap([this](int side, const i2p::I2NPMessage& msg) {
    const uint8_t* payload = msg.GetPayload();
    // The payload starts with a four-byte big-endian length, and the compressed data follows it:
    // 00 00 00 40 means 64 bytes from payload + 4. The packet is then cut from the maximum size to
    // what was inflated.
    uint32_t len = bufbe32toh(payload);
    std::vector<uint8_t> packet(i2p::stream::MAX_PACKET_SIZE);
    i2p::data::GzipInflator inflator;
    packet.resize(inflator.Inflate(payload + 4, len, packet.data(), packet.size()));
    std::lock_guard<std::mutex> l(m_CarriedMutex);
    m_Carried.emplace_back(side, std::move(packet));
  });
  m_Link->Start();
  m_Owner = std::make_shared<RecordingService>(m_Link->Side(0));
}

void TunnelLinkTest::TearDown() {
  // The handlers go first and the service runs on for 50 ms, so what they posted is handled while
  // both sides are still up.
  if (m_Owner) m_Owner->ClearHandlers();
  RunFor(50);
  m_Owner.reset();
  m_Link->Stop();
  m_Io.restart();
  m_Io.poll();
  for (int side = 0; side < 2; side++) m_Link->Side(side)->SetPostsClosed(true);
  // A poll that runs out of work leaves the context stopped, and the next one would do nothing
  // without this restart.
  m_Io.restart();
  m_Io.poll();
  m_Link.reset();
}

void TunnelLinkTest::RunFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The deadline lies a second past the wanted time, so the condition ends the run: RunFor(50)
  // ends after about 50 ms, with a limit of 1050.
  Run([end] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
}

std::string TunnelLinkTest::RunUntilRead(tcp::socket& s, size_t n) {
  std::string got;
  Run([&] {
    boost::system::error_code ec;
    std::array<char, 4096> b;
    // Reading just when bytes are there keeps the call from blocking the thread that runs the
    // service. The result can hold more than n bytes, or fewer after the deadline.
    if (s.available(ec)) got.append(b.data(), s.read_some(boost::asio::buffer(b), ec));
    return got.size() >= n;
  });
  return got;
}

std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket> > TunnelLinkTest::SocketPair() {
  tcp::acceptor acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto peer = std::make_shared<tcp::socket>(m_PeerIo);
  // The system completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  peer->connect(acceptor.local_endpoint());
  auto local = std::make_shared<tcp::socket>(m_Io);
  acceptor.accept(*local);
  return {local, peer};
}

std::shared_ptr<i2p::stream::Stream> TunnelLinkTest::NewStream(int side, uint16_t port) {
  auto local = m_Link->Side(side), remote = m_Link->Side(1 - side);
  auto ls = local->FindLeaseSet(remote->GetIdentHash());
  return ls ? local->CreateStream(ls, port) : nullptr;
}

std::pair<std::shared_ptr<i2p::stream::Stream>, std::shared_ptr<i2p::stream::Stream> > TunnelLinkTest::OpenStreams() {
  std::shared_ptr<i2p::stream::Stream> accepted;
  m_Link->Side(1)->AcceptOnce([&accepted](std::shared_ptr<i2p::stream::Stream> s) { accepted = s; });
  auto s = NewStream();
  uint8_t hello = 'h';
  s->Send(&hello, 1);
  Run([&] { return accepted && s->IsOpen() && s->IsEstablished(); });
  if (accepted) {
    uint8_t b;
    // Takes the greeting byte off the accepted stream, so that the test's own data is the first it
    // reads there.
    Run([&] { return accepted->ReadSome(&b, 1) == 1; });
  }
  return {s, accepted};
}

std::vector<std::vector<uint8_t> > TunnelLinkTest::Carried(int side) {
  std::lock_guard<std::mutex> l(m_CarriedMutex);
  std::vector<std::vector<uint8_t> > packets;
  for (const auto& [s, p] : m_Carried)
    if (s == side) packets.push_back(p);
  return packets;
}

}  // namespace clienttest
