// Proxy exchanges of reseed downloads, and the resolving and connecting
// steps they share with direct downloads.

#include "netdb/ReseedProxy.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "base/HTTP.h"
#include "base/Log.h"

namespace i2p {
namespace data {
namespace reseed {

namespace {

constexpr size_t HTTP_CONNECT_MAX_REPLY = 8192;
constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_CMD_CONNECT = 1;
constexpr uint8_t SOCKS5_ATYP_IPV4 = 1;
constexpr uint8_t SOCKS5_ATYP_NAME = 3;
constexpr uint8_t SOCKS5_ATYP_IPV6 = 4;
constexpr size_t SOCKS5_MAX_NAME = 255;

ErrorCode SystemError(int code) { return ErrorCode(code, boost::system::system_category()); }

ErrorCode Socks5ReplyError(uint8_t code) {
  switch (code) {
    case 1: return SystemError(EACCES);
    case 2: return SystemError(EPERM);
    case 3: return SystemError(ENETUNREACH);
    case 4: return SystemError(EHOSTUNREACH);
    case 5: return SystemError(ECONNREFUSED);
    case 6: return SystemError(ETIMEDOUT);
    case 7: return SystemError(EOPNOTSUPP);
    case 8: return SystemError(ENOPROTOOPT);
    default: return SystemError(ECONNABORTED);
  }
}

ErrorCode Socks5Exchange(tcp::socket& s, const std::string& host, uint16_t port,
                         std::chrono::milliseconds timeout) {
  const uint8_t greeting[] = {SOCKS5_VERSION, 1, 0};  // one method: no authentication
  if (auto ec = WriteFor(s, boost::asio::buffer(greeting), timeout)) return ec;
  uint8_t choice[2];
  if (auto ec = ReadFor(s, choice, sizeof(choice), timeout)) return ec;
  if (choice[1] != 0) return SystemError(EINVAL);
  if (host.size() > SOCKS5_MAX_NAME) return SystemError(ENAMETOOLONG);
  std::vector<uint8_t> request = {SOCKS5_VERSION, SOCKS5_CMD_CONNECT, 0, SOCKS5_ATYP_NAME,
                                  static_cast<uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(port >> 8);
  request.push_back(port & 0xFF);
  if (auto ec = WriteFor(s, boost::asio::buffer(request), timeout)) return ec;
  uint8_t reply[258];
  if (auto ec = ReadFor(s, reply, 5, timeout)) return ec;
  if (reply[1] != 0) return Socks5ReplyError(reply[1]);
  size_t remaining = 0;  // of the bound address, after the 5 bytes read
  switch (reply[3]) {
    case SOCKS5_ATYP_IPV4: remaining = 3; break;
    case SOCKS5_ATYP_NAME: remaining = reply[4]; break;
    case SOCKS5_ATYP_IPV6: remaining = 15; break;
    default: break;
  }
  if (!remaining) return SystemError(EFAULT);
  if (ReadFor(s, reply, remaining + 2, timeout)) return SystemError(ECONNABORTED);
  return ErrorCode();
}

}  // namespace

ErrorCode ResolveFor(boost::asio::io_context& io, const std::string& host, uint16_t port,
                     tcp::resolver::results_type& results, std::chrono::milliseconds timeout) {
  tcp::resolver resolver(io);
  ErrorCode result;
  bool inTime = RunFor(
      io, timeout,
      [&](auto done) {
        resolver.async_resolve(host, std::to_string(port),
                               [&result, &results, done](const ErrorCode& ec,
                                                         tcp::resolver::results_type r) {
                                 result = ec;
                                 results = std::move(r);
                                 done();
                               });
      },
      [&]() { resolver.cancel(); });
  return inTime ? result : ErrorCode(boost::asio::error::timed_out);
}

ErrorCode ConnectFor(tcp::socket& s, const tcp::endpoint& endpoint,
                     std::chrono::milliseconds timeout) {
  ErrorCode result;
  bool inTime = RunFor(
      GetIOContext(s), timeout,
      [&](auto done) {
        s.async_connect(endpoint, [&result, done](const ErrorCode& ec) {
          result = ec;
          done();
        });
      },
      [&]() { CloseStream(s); });
  if (!inTime) result = boost::asio::error::timed_out;
  if (result) CloseStream(s);
  return result;
}

bool HTTPConnect(tcp::socket& s, const std::string& host, uint16_t port,
                 const std::string& authorization, std::chrono::milliseconds timeout) {
  i2p::http::HTTPReq req;
  req.method = "CONNECT";
  req.version = "HTTP/1.1";
  req.uri = host + ":" + std::to_string(port);
  if (!authorization.empty()) req.AddHeader("Proxy-Authorization", authorization);
  std::string request = req.to_string();
  if (auto ec = WriteFor(s, boost::asio::buffer(request), timeout)) {
    LogPrint(eLogError, "Reseed: HTTP CONNECT write error: ", ec.message());
    return false;
  }
  boost::asio::streambuf reply(HTTP_CONNECT_MAX_REPLY);
  if (auto ec = ReadUntilFor(s, reply, std::string(i2p::http::HTTP_EOH), timeout)) {
    LogPrint(eLogError, "Reseed: HTTP CONNECT read error: ", ec.message());
    return false;
  }
  std::string text(boost::asio::buffers_begin(reply.data()), boost::asio::buffers_end(reply.data()));
  i2p::http::HTTPRes res;
  if (res.parse(text) <= 0) {
    LogPrint(eLogError, "Reseed: HTTP CONNECT malformed reply");
    return false;
  }
  if (res.code != 200) {
    LogPrint(eLogError, "Reseed: HTTP CONNECT got bad status: ", res.code);
    return false;
  }
  return true;
}

bool Socks5Connect(tcp::socket& s, const std::string& host, uint16_t port,
                   std::chrono::milliseconds timeout) {
  if (auto ec = Socks5Exchange(s, host, port, timeout)) {
    LogPrint(eLogError, "Reseed: SOCKS handshake failed: ", ec.message());
    return false;
  }
  return true;
}

}  // namespace reseed
}  // namespace data
}  // namespace i2p
