#ifndef TESTS_PROXY_SOCKS_TEST_HELPERS_H
#define TESTS_PROXY_SOCKS_TEST_HELPERS_H

// What the SOCKS proxy tests share: the proxy on side 0 of two destinations
// joined in process (tests/client/TunnelLinkTestHelpers.h), names it
// resolves to side 1, which echoes every stream, and blocking local clients
// of the proxy written to byte by byte as a SOCKS client would.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TunnelLinkTestHelpers.h"
#include "client/AddressBook.h"
#include "client/ServiceSources.h"
#include "proxy/SOCKS.h"

namespace sockstest {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v);
Bytes Cat(Bytes a, const std::string& s);
Bytes Cat(Bytes a, const Bytes& b);
// A version 5 request (CONNECT unless cmd says otherwise) for a name.
Bytes Request5(const std::string& name, uint16_t port, int cmd = 1);
// The same for an IPv4 address.
Bytes Request5(uint32_t ip, uint16_t port, int cmd = 1);
std::string Hex(const std::string& bytes);
inline std::string Hex(const Bytes& b) { return Hex(std::string(b.begin(), b.end())); }
inline std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Names the test gives out, and each name asked for, in order.
class TestNames : public i2p::client::NameResolver {
 public:
  void Add(const std::string& name, const i2p::data::IdentHash& ident);
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override;
  std::vector<std::string> Asked();

 private:
  std::mutex m_Mutex;
  std::map<std::string, i2p::data::IdentHash> m_Names;
  std::vector<std::string> m_Asked;
};

// A free TCP port on 127.0.0.1 whose UDP port and the next are free too,
// as the proxy's UDP associations need them; 0 when none was found.
uint16_t PortWithFreeUdpPorts();

// Every stream that reaches the destination gets its bytes back.
void EchoStreams(const std::shared_ptr<i2p::client::ClientDestination>& dest);

class SOCKSLinkTest : public clienttest::TunnelLinkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The proxy on side 0, on 127.0.0.1 and port (0: any), started.
  std::shared_ptr<i2p::proxy::SOCKSServer> StartProxy(uint16_t port = 0, bool upstream = false,
                                                      const std::string& upstreamAddress = "",
                                                      uint16_t upstreamPort = 0);
  void StopProxy();
  // A blocking client of the proxy.
  std::shared_ptr<boost::asio::ip::tcp::socket> Dial();
  void Send(boost::asio::ip::tcp::socket& s, const Bytes& bytes);
  // Runs the service until n bytes came (or the deadline): what came.
  std::string Read(boost::asio::ip::tcp::socket& s, size_t n, int deadlineMs = 20000);
  // Runs the service until the proxy has closed s; true when it did. What
  // came meanwhile goes to extra.
  bool Ended(boost::asio::ip::tcp::socket& s, std::string* extra = nullptr, int deadlineMs = 20000);
  // The greeting without authentication and its answer.
  void NoAuth(boost::asio::ip::tcp::socket& s);

  TestNames m_Names;
  std::shared_ptr<i2p::proxy::SOCKSServer> m_Proxy;
};

}  // namespace sockstest

#endif
