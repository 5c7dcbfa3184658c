/*
 * Builds the table of factories through which the client context creates its proxies and protocol
 * servers. Each factory unpacks one settings struct into constructor arguments and returns a new
 * object, so nothing is created until a factory is called. The functions capture nothing, which
 * leaves the table free to be copied or kept for any length of time.
 */
#include "daemon/FrontEnds.h"

#include "client/ClientContext.h"
#include "protocols/BOB.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/sam/SAMBridge.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"

namespace i2p {
namespace util {

i2p::client::ClientFrontEnds MakeClientFrontEnds() {
  using namespace i2p::client;
  ClientFrontEnds f;
  f.httpProxy = [](const HttpProxySettings& s, ClientFrontEnds::Destination dest) {
    auto proxy = std::make_shared<i2p::proxy::HTTPProxy>(s.name, s.address, s.port, s.outproxy, s.addressHelper,
                                                         s.sendUserAgent, std::move(dest));
    // Set before the proxy is returned, so no caller sees it without an address book. The pointer
    // leads into the global client context.
    proxy->SetAddressBook(&context.GetAddressBook());
    return proxy;
  };
  f.socksProxy = [](const SocksProxySettings& s, ClientFrontEnds::Destination dest) {
    return std::make_shared<i2p::proxy::SOCKSServer>(s.name, s.address, s.port, s.outproxyEnabled,
                                                     s.outproxyAddress, s.outproxyPort, std::move(dest));
  };
  f.samBridge = [](const SamSettings& s) {
    return std::make_unique<SAMBridge>(s.address, s.port, s.portUDP, s.singleThread);
  };
  f.bobCommandChannel = [](const BobSettings& s) { return std::make_unique<BOBCommandChannel>(s.address, s.port); };
  f.i2cpServer = [](const I2cpSettings& s) { return std::make_unique<I2CPServer>(s.address, s.port, s.singleThread); };
  return f;
}

}  // namespace util
}  // namespace i2p
