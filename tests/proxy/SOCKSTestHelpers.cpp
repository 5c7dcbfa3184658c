/*
 * Builds SOCKS messages as raw bytes and carries them through a proxy between two joined
 * destinations. A test dials the proxy on side 0, sends a greeting and a request, and the name
 * table leads the stream to side 1, where Echo returns its bytes. Read and Ended poll the client
 * socket inside Run, since the proxy needs the service running to answer. One proxy exists at a
 * time: StartProxy stops the one before, and TearDown stops the last before the base fixture goes
 * down.
 */
#include "SOCKSTestHelpers.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

#include "destination/Destination.h"
#include "destination/Stream.h"

namespace sockstest {

using boost::asio::ip::tcp;

// Taking ints lets callers write expressions such as port >> 8 in braces, which a list of uint8_t
// would reject as narrowing. The cast keeps the low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes Cat(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Address type 3 puts a length byte before the name, so a name may have at most 255 bytes.
// "site.i2p" and port 80 give 5 1 0 3 8, the eight letters, then 0 80.
Bytes Request5(const std::string& name, uint16_t port, int cmd) {
  return Cat(Cat(B({5, cmd, 0, 3, int(name.size())}), name), B({port >> 8, port & 0xff}));
}

// Address type 1 is four bytes, highest first: 0x7f000001 with port 8080 gives 5 1 0 1, 127 0 0 1,
// 31 144.
Bytes Request5(uint32_t ip, uint16_t port, int cmd) {
  return B({5, cmd, 0, 1, int(ip >> 24), int((ip >> 16) & 0xff), int((ip >> 8) & 0xff), int(ip & 0xff), port >> 8,
            port & 0xff});
}

std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  // unsigned char matters: a negative char would be widened and print as ffffffxx, too long for b.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof(b), "%02x ", c);
    s += b;
  }
  return s;
}

void TestNames::Add(const std::string& name, const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Names[name] = ident;
}

std::shared_ptr<const i2p::client::Address> TestNames::ResolveName(const std::string& name) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Noted before the lookup, so Asked also lists names that resolve to nothing.
  m_Asked.push_back(name);
  auto it = m_Names.find(name);
  if (it == m_Names.end()) return nullptr;
  return std::make_shared<const i2p::client::Address>(it->second);
}

std::vector<std::string> TestNames::Asked() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Asked;
}

uint16_t PortWithFreeUdpPorts() {
  using boost::asio::ip::udp;
  boost::asio::io_context io;
  for (int tries = 0; tries < 50; tries++) {
    // The acceptor holds the TCP port while both UDP ports are tried. All three sockets close on
    // return, leaving the ports for the proxy to bind.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = a.local_endpoint().port();
    // The next port would wrap to 0, which binds anywhere and so proves nothing.
    if (port == 0xFFFF) continue;
    boost::system::error_code e1, e2;
    udp::socket u1(io), u2(io);
    u1.open(udp::v4());
    u2.open(udp::v4());
    u1.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), e1);
    u2.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port + 1), e2);
    if (!e1 && !e2) return port;
  }
  return 0;
}

namespace {

// Each completion starts the next receive; the handler's copies of s and buf keep both alive until
// then.
void Echo(std::shared_ptr<i2p::stream::Stream> s) {
  auto buf = std::make_shared<std::array<uint8_t, 16384> >();
  s->AsyncReceive(
      boost::asio::buffer(*buf),
      [s, buf](const boost::system::error_code& ec, size_t n) {
        if (n) s->Send(buf->data(), n);
        // Bytes that arrive together with an error are still echoed; the stream closes once an
        // error comes with none.
        if (ec && !n) {
          s->Close();
          return;
        }
        Echo(s);
      },
      60);
}

}  // namespace

void EchoStreams(const std::shared_ptr<i2p::client::ClientDestination>& dest) {
  dest->AcceptStreams([](std::shared_ptr<i2p::stream::Stream> s) {
    if (s) Echo(s);
  });
}

void SOCKSLinkTest::SetUp() {
  TunnelLinkTest::SetUp();
  m_Names.Add("site.i2p", Side(1)->GetIdentHash());
  EchoStreams(Side(1));
}

void SOCKSLinkTest::TearDown() {
  StopProxy();
  TunnelLinkTest::TearDown();
}

void SOCKSLinkTest::StopProxy() {
  // Lets TearDown follow a test that has stopped the proxy itself.
  if (!m_Proxy) return;
  // on the destination's thread, where the listener closes at once
  boost::asio::post(m_Io, [p = m_Proxy] { p->Stop(); });
  RunFor(50);
  m_Proxy.reset();
}

std::shared_ptr<i2p::proxy::SOCKSServer> SOCKSLinkTest::StartProxy(uint16_t port, bool upstream,
                                                                   const std::string& upstreamAddress,
                                                                   uint16_t upstreamPort) {
  // Frees the port first, so a test can restart the proxy on the same one.
  StopProxy();
  m_Proxy = std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", port, upstream, upstreamAddress,
                                                      upstreamPort, Side(0));
  m_Proxy->SetSources({&m_Names, nullptr});
  m_Proxy->Start();
  RunFor(20);
  return m_Proxy;
}

std::shared_ptr<tcp::socket> SOCKSLinkTest::Dial() {
  auto s = std::make_shared<tcp::socket>(m_PeerIo);
  s->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), m_Proxy->GetLocalEndpoint().port()));
  // Without this, small writes could be held back and merged, and a request sent in pieces would
  // not arrive in pieces.
  s->set_option(tcp::no_delay(true));
  return s;
}

void SOCKSLinkTest::Send(tcp::socket& s, const Bytes& bytes) {
  boost::system::error_code ec;
  // An error is dropped because the proxy may already have closed; Read or Ended then shows the
  // outcome.
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
}

std::string SOCKSLinkTest::Read(tcp::socket& s, size_t n, int deadlineMs) {
  std::string got;
  Run(
      [&] {
        boost::system::error_code ec;
        std::array<char, 4096> b;
        size_t avail = s.available(ec);
        // Reads only what waits, so the call never blocks the run, and no more than is missing up
        // to n, so later bytes stay in the socket for the next Read.
        if (avail) got.append(b.data(), s.read_some(boost::asio::buffer(b.data(), std::min(b.size(), n - got.size())), ec));
        return got.size() >= n || ec;
      },
      deadlineMs);
  return got;
}

bool SOCKSLinkTest::Ended(tcp::socket& s, std::string* extra, int deadlineMs) {
  bool ended = false;
  Run(
      [&] {
        boost::system::error_code ec;
        std::array<char, 4096> b;
        s.non_blocking(true);
        size_t n = s.read_some(boost::asio::buffer(b), ec);
        s.non_blocking(false);
        if (extra) extra->append(b.data(), n);
        // would_block means open but quiet. End of file or a reset counts as ended.
        if (ec && ec != boost::asio::error::would_block) ended = true;
        return ended;
      },
      deadlineMs);
  return ended;
}

void SOCKSLinkTest::NoAuth(tcp::socket& s) {
  // Version 5, one method offered, method 0. The answer 5 0 picks it, and s is ready for a
  // request.
  Send(s, B({5, 1, 0}));
  EXPECT_EQ(Hex(Read(s, 2)), Hex(B({5, 0})));
}

}  // namespace sockstest
