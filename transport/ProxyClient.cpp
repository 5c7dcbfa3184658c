/*
 * Builds the text of an HTTP CONNECT request for an endpoint and turns a proxy's reply head into
 * an outcome with code and status text. The two functions share no state.
 */
#include "transport/ProxyClient.h"

#include "base/HTTP.h"

namespace i2p {
namespace transport {

std::string CreateHTTPConnectRequest(const boost::asio::ip::tcp::endpoint& target,
                                     const std::string& proxyAuthorization) {
  i2p::http::HTTPReq req;
  req.method = "CONNECT";
  req.version = "HTTP/1.1";
  const auto& address = target.address();
  std::string port = std::to_string(target.port());
  // An IPv6 address contains colons itself, so brackets set the port apart, as in [::1]:80.
  if (address.is_v6())
    req.uri = "[" + address.to_string() + "]:" + port;
  else
    req.uri = address.to_string() + ":" + port;
  if (!proxyAuthorization.empty()) req.AddHeader("Proxy-Authorization", proxyAuthorization);
  return req.to_string();
}

HTTPConnectResult ParseHTTPConnectReply(std::string_view reply) {
  HTTPConnectResult result;
  i2p::http::HTTPRes res;
  // Zero counts as malformed just like a negative result; code and status are then not filled in.
  if (res.parse(reply) < 1) {
    result.outcome = HTTPConnectOutcome::eMalformed;
    return result;
  }
  result.code = res.code;
  result.status = res.status;
  // Other 2xx codes, such as 204, count as refused too.
  result.outcome = res.code == 200 ? HTTPConnectOutcome::eSucceeded : HTTPConnectOutcome::eRefused;
  return result;
}

}  // namespace transport
}  // namespace i2p
