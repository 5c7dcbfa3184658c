// A browser's bytes as the HTTP proxy reads them: arbitrary bytes in
// arbitrary chunks (their sizes drawn from the first byte) through a
// connection's HandleRequest, on a proxy whose stream requests are written
// down through its service's stream seam and answered with no stream. Until
// the request is handled the head must still be open; once it is, the proxy
// has either answered with one of its pages or asked for a stream carrying
// a cleaned head with a relative target.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/HTTP.h"
#include "base/Mapping.h"
#include "client/AddressBook.h"
#include "client/ServiceSources.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "proxy/HTTPProxy.h"
#include "proxy/HTTPProxyRequest.h"
#include "tests/proxy/HTTPProxyTestAccess.h"

namespace {

using i2p::proxy::HTTPReqHandlerTestAccess;

class Names : public i2p::client::NameResolver {
 public:
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override {
    if (name == "site.i2p" || name == "www.site.i2p") return site;
    return i2p::client::ResolveLiteralAddress(name);
  }
  std::shared_ptr<const i2p::client::Address> site;
};

struct Harness {
  Harness() {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    destination = std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
    names.site = std::make_shared<const i2p::client::Address>(destination->GetIdentHash());
    proxy = std::make_shared<i2p::proxy::HTTPProxy>("fuzz", "127.0.0.1", 0, "", true, false, destination);
    proxy->SetSources({&names, nullptr});
    i2p::client::StreamSource source;
    source.createStream = [this](i2p::client::StreamRequestComplete complete, const i2p::data::IdentHash&,
                                 uint16_t) {
      streamRequests++;
      complete(nullptr);
    };
    source.createBlindedStream = [this](i2p::client::StreamRequestComplete complete,
                                        std::shared_ptr<const i2p::data::BlindedPublicKey>, uint16_t) {
      streamRequests++;
      complete(nullptr);
    };
    proxy->SetStreamSource(source);
  }
  // The write of a page fails on the socket that was never connected and
  // ends the connection.
  void Drain() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> destination;
  Names names;
  std::shared_ptr<i2p::proxy::HTTPProxy> proxy;
  int streamRequests = 0;
};

Harness& Get() {
  static Harness* harness = new Harness();
  return *harness;
}

// What went into the stream for an ordinary request: a cleaned head with a
// relative target.
void CheckForwarded(const std::string& sent) {
  i2p::http::HTTPReq req;
  int len = req.parse(sent);
  FUZZ_CHECK(len > 0);
  FUZZ_CHECK(!req.uri.empty() && req.uri[0] == '/');
  for (const char* gone : {"Via", "From", "Forwarded", "DNT", "Accept-Language", "X-Forwarded-For", "Proxy-Connection",
                           "Proxy-Authorization"})
    FUZZ_CHECK(req.GetNumHeaders(gone) == 0);
  auto ua = req.GetHeader("User-Agent");
  FUZZ_CHECK(req.GetNumHeaders("User-Agent") == 0 || ua == i2p::proxy::HTTP_PROXY_USER_AGENT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  auto& h = Get();
  uint32_t rng = data[0] * 2654435761u + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(h.io);
  auto handler = std::make_shared<i2p::proxy::HTTPReqHandler>(h.proxy, socket);
  const int requestsBefore = h.streamRequests;
  std::string fed;
  bool handled = false;
  while (!rest.empty() && !handled) {
    rng = rng * 1103515245u + 12345u;
    size_t n = std::min<size_t>(rest.size(), 1 + (rng >> 16) % 9000);
    fed.append(rest.substr(0, n));
    handled = HTTPReqHandlerTestAccess::Feed(*handler, rest.substr(0, n));
    rest.remove_prefix(n);
    if (!handled) {
      // still waiting: the head is open and within its bound
      size_t scanned = 0;
      FUZZ_CHECK(fed.size() < i2p::proxy::HTTP_PROXY_MAX_HEAD_SIZE);
      FUZZ_CHECK(i2p::proxy::FindHeadEnd(fed, scanned) == i2p::proxy::HeadState::eIncomplete);
    }
  }
  if (handled) {
    // every way out answers the browser: a stream request answered with no
    // stream gives a page too
    const std::string& reply = HTTPReqHandlerTestAccess::Reply(*handler);
    FUZZ_CHECK(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0) == 0);
    FUZZ_CHECK(reply.size() >= 9 && reply.compare(reply.size() - 9, 9, "</html>\r\n") == 0);
    FUZZ_CHECK(h.streamRequests - requestsBefore <= 1);
    const std::string& sent = HTTPReqHandlerTestAccess::SendBuffer(*handler);
    // a CONNECT's first data are the browser's own bytes after its head
    if (h.streamRequests > requestsBefore && fed.rfind("CONNECT ", 0) != 0) CheckForwarded(sent);
  }
  handler.reset();
  h.Drain();
  return 0;
}
