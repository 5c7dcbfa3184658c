#ifndef TESTS_PROXY_HTTP_PROXY_TEST_ACCESS_H
#define TESTS_PROXY_HTTP_PROXY_TEST_ACCESS_H

// Reaches inside a connection of the HTTP proxy: bytes handed to it as a
// socket read would hand them, and the page it answered with.

#include <string>
#include <string_view>

#include "proxy/HTTPProxy.h"

namespace i2p {
namespace proxy {

class HTTPReqHandlerTestAccess {
 public:
  // What the read completion does with bytes: true once the request has
  // been answered or handed on.
  static bool Feed(HTTPReqHandler& h, std::string_view bytes) {
    h.m_RecvBuf.append(bytes);
    bool handled = h.HandleRequest();
    if (handled) h.m_RecvBuf.clear();
    return handled;
  }
  // The page being written, empty when none.
  static const std::string& Reply(const HTTPReqHandler& h) { return h.m_Reply; }
  // The first data for the stream.
  static const std::string& SendBuffer(const HTTPReqHandler& h) { return h.m_SendBuf; }
};

}  // namespace proxy
}  // namespace i2p

#endif
