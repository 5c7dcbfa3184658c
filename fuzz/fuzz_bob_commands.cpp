// What local applications send the BOB command channel: arbitrary bytes
// through one session's line reader and dispatch, over a loopback
// connection, with stand-ins for the router (one destination that builds no
// tunnels, on a service of its own; tunnels and proxies that do nothing;
// names only as ".b32.i2p" addresses). Every line the client reads is the
// greeting, a reply or a data line, whole; no line brings more than one
// reply; nothing escapes the service loop. A connection the channel ends
// (a number operand that is none, "zap", "quit", a line too long) is
// designed, not a failure.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "FuzzCommon.h"
#include "base/Mapping.h"
#include "client/AddressBook.h"
#include "client/I2PService.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/bob/BOBCommandChannel.h"
#include "protocols/bob/BOBCommandSession.h"

using namespace i2p::client;
using boost::asio::ip::tcp;

namespace {

class Idle : public I2PService {
 public:
  using I2PService::I2PService;
  void Start() override {}
  void Stop() override {}
};

boost::asio::io_context& DestinationService() {
  static boost::asio::io_context io;
  return io;
}

std::shared_ptr<ClientDestination> TheDestination() {
  static std::shared_ptr<ClientDestination> dest = [] {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    return std::make_shared<ClientDestination>(DestinationService(), keys, true, &params);
  }();
  return dest;
}

class StandIns : public BOBEnvironment {
 public:
  std::shared_ptr<ClientDestination> CreateDestination(const i2p::data::PrivateKeys&,
                                                       const i2p::util::Mapping&) override {
    return TheDestination();
  }
  void DeleteDestination(const std::shared_ptr<ClientDestination>&) override {}
  void StopDestination(const std::shared_ptr<ClientDestination>&) override {}
  std::shared_ptr<ClientDestination> GetSharedLocalDestination() override { return TheDestination(); }
  std::shared_ptr<const Address> ResolveName(const std::string& name) override {
    const std::string suffix = ".b32.i2p";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix)) return nullptr;
    auto address = std::make_shared<Address>(name.substr(0, name.size() - suffix.size()));
    return address->IsValid() ? address : nullptr;
  }
  std::shared_ptr<const i2p::data::LeaseSet> FindLocalLeaseSet(const i2p::data::IdentHash&) override {
    return nullptr;
  }
  std::shared_ptr<I2PService> MakeInboundTunnel(const tcp::endpoint&, std::shared_ptr<ClientDestination> d) override {
    return std::make_shared<Idle>(std::move(d));
  }
  std::shared_ptr<I2PService> MakeOutboundTunnel(const std::string& host, uint16_t, std::shared_ptr<ClientDestination> d,
                                                 bool) override {
    boost::asio::ip::make_address(host);  // throws as the real one does
    return std::make_shared<Idle>(std::move(d));
  }
  std::shared_ptr<I2PService> MakeSocksProxy(const SocksProxySettings&, std::shared_ptr<ClientDestination> d) override {
    return std::make_shared<Idle>(std::move(d));
  }
  std::shared_ptr<I2PService> MakeHttpProxy(const HttpProxySettings&, std::shared_ptr<ClientDestination> d) override {
    return std::make_shared<Idle>(std::move(d));
  }
};

// Runs what is ready on both services; how many handlers ran.
size_t Poll(boost::asio::io_context& channel) {
  size_t ran = 0;
  for (auto* io : {&channel, &DestinationService()}) {
    io->restart();
    try {
      ran += io->poll();
    } catch (...) {
      FUZZ_CHECK(!"an exception escaped the service loop");
    }
  }
  return ran;
}

bool IsReplyOrData(const std::string& line) {
  return line == "OK" || line.rfind("OK ", 0) == 0 || line.rfind("ERROR ", 0) == 0 || line.rfind("DATA ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto environment = std::make_shared<StandIns>();
  BOBCommandChannel channel("127.0.0.1", 0, environment);
  auto& io = channel.GetService();
  boost::asio::io_context clientIo;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(clientIo), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  std::weak_ptr<BOBCommandSession> weak;
  {
    auto session = std::make_shared<BOBCommandSession>(channel, std::move(server));
    weak = session;
    session->SendVersion();
  }
  client.non_blocking(true);

  size_t sent = 0;
  bool shut = false;
  std::string got;
  for (int round = 0; round < 200000; round++) {
    size_t ran = Poll(io);
    boost::system::error_code ec;
    if (sent < size) {
      size_t n = client.write_some(boost::asio::buffer(data + sent, size - sent), ec);
      if (!ec)
        sent += n;
      else if (ec != boost::asio::error::would_block)
        sent = size;  // the channel has ended the connection
    } else if (!shut) {
      client.shutdown(tcp::socket::shutdown_send, ec);
      shut = true;
    }
    char buf[65536];
    ec.clear();
    size_t n = client.read_some(boost::asio::buffer(buf), ec);
    if (!ec) got.append(buf, n);
    if (shut && weak.expired() && !ran && ec && ec != boost::asio::error::would_block) break;
  }
  FUZZ_CHECK(weak.expired());

  size_t lineFeeds = 0;
  for (size_t i = 0; i < size; i++) lineFeeds += data[i] == '\n';
  FUZZ_CHECK(got.rfind("BOB 00.00.10\nOK\n", 0) == 0);
  FUZZ_CHECK(got.back() == '\n');
  size_t replies = 0, start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = got.substr(start, end - start);
    if (start == 0) continue;  // the greeting's first line
    FUZZ_CHECK(IsReplyOrData(line));
    if (line.rfind("DATA ", 0) != 0) replies++;
  }
  FUZZ_CHECK(replies <= lineFeeds + 1);
  return 0;
}
