// Proxy exchanges of reseed downloads, and the resolving and connecting
// steps they share with direct downloads.

#include "netdb/ReseedProxy.h"

#include <cerrno>

#include "base/HTTP.h"
#include "base/Log.h"
#include "base/ProxyCodec.h"

namespace i2p {
namespace data {
namespace reseed {

namespace {

// The exchange's steps, each with the time limit of one read or write.
ErrorCode RunSocks5(tcp::socket& s, i2p::util::Socks5Exchange& exchange,
                    std::chrono::milliseconds timeout) {
  using Kind = i2p::util::Socks5Exchange::Step::Kind;
  // The exchange decides what comes next and owns the buffers; this loop only moves the bytes and
  // reports each result back, errors included. As every step has a fresh limit, the whole exchange
  // may take longer than timeout.
  for (auto step = exchange.Next(); step.kind != Kind::eDone; step = exchange.Next())
    exchange.Completed(step.kind == Kind::eWrite
                           ? WriteFor(s, boost::asio::buffer(step.data, step.size), timeout)
                           : ReadFor(s, step.data, step.size, timeout));
  // Asking again after the last step yields the final step once more, which carries the outcome.
  return exchange.Next().error;
}

// The reply head within one time limit, however the proxy spreads it over
// its writes.
i2p::util::HTTPConnectResult ReadHTTPConnectReply(tcp::socket& s, std::chrono::milliseconds timeout) {
  i2p::util::HTTPConnectReplyReader reader;
  // The reader chooses the size of each read, and this buffer bounds it. Bytes after the reply
  // head belong to the tunnel: any taken here would be missing from the TLS handshake, which reads
  // from the socket itself.
  char piece[i2p::http::HTTP_EOH.size()];
  // The deadline is fixed once, before the first read. With 30 s, a proxy that sends a byte every
  // 10 s is cut off after 30 s instead of gaining time with each byte.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reader.IsDone()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    size_t n = 0;
    ErrorCode ec = left.count() > 0 ? ReadSomeFor(s, piece, reader.NextReadSize(), n, left)
                                    : ErrorCode(boost::asio::error::timed_out);
    // A connection closed in the middle of the head ends here too, and the part already read is
    // discarded.
    if (ec) return i2p::util::HTTPConnectReadError(ec);
    reader.Add(piece, n);
  }
  return reader.GetResult();
}

}  // namespace

// The results are meaningful only when no error is returned. The handler's references to locals
// stay valid because RunFor returns only after the service has no work left, even when the lookup
// was cancelled.
ErrorCode ResolveFor(boost::asio::io_context& io, const std::string& host, uint16_t port,
                     tcp::resolver::results_type& results, std::chrono::milliseconds timeout) {
  tcp::resolver resolver(io);
  ErrorCode result;
  ErrorCode limit = RunFor(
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
  return limit ? limit : result;
}

ErrorCode ConnectFor(tcp::socket& s, const tcp::endpoint& endpoint,
                     std::chrono::milliseconds timeout) {
  ErrorCode result;
  ErrorCode limit = RunFor(
      GetIOContext(s), timeout,
      [&](auto done) {
        s.async_connect(endpoint, [&result, done](const ErrorCode& ec) {
          result = ec;
          done();
        });
      },
      [&]() { CloseStream(s); });
  // A passed limit wins even over a connection that succeeded at the last moment, since the socket
  // has been closed by then.
  if (limit) result = limit;
  // Connecting reuses a socket that is still open, with its address family. Closing it lets the
  // caller try an address of the other family next.
  if (result) CloseStream(s);
  return result;
}

// On success the reply head has been consumed and the socket is ready for the TLS handshake with
// the reseed host.
bool HTTPConnect(tcp::socket& s, const std::string& host, uint16_t port,
                 const std::string& authorization, std::chrono::milliseconds timeout) {
  std::string request = i2p::util::CreateHTTPConnectRequest(host, port, authorization);
  if (auto ec = WriteFor(s, boost::asio::buffer(request), timeout)) {
    LogPrint(eLogError, "Reseed: HTTP CONNECT write error: ", ec.message());
    return false;
  }
  auto result = ReadHTTPConnectReply(s, timeout);
  // Only eSucceeded returns true; the other outcomes are logged and share the return below.
  switch (result.outcome) {
    case i2p::util::HTTPConnectOutcome::eSucceeded:
      return true;
    case i2p::util::HTTPConnectOutcome::eReadError:
      LogPrint(eLogError, "Reseed: HTTP CONNECT read error: ", result.error.message());
      break;
    case i2p::util::HTTPConnectOutcome::eMalformed:
      LogPrint(eLogError, "Reseed: HTTP CONNECT malformed reply");
      break;
    case i2p::util::HTTPConnectOutcome::eRefused:
      LogPrint(eLogError, "Reseed: HTTP CONNECT got bad status: ", result.code);
      break;
  }
  return false;
}

bool Socks5Connect(tcp::socket& s, const std::string& host, uint16_t port,
                   std::chrono::milliseconds timeout) {
  // SOCKS5 stores the length of a host name in one byte, so a name of 256 characters cannot be
  // sent; ENAMETOOLONG is the error supplied for that case.
  auto exchange = i2p::util::Socks5Exchange::FromGreeting(
      i2p::util::CreateSocks5Request(i2p::util::SOCKS5_COMMAND_CONNECT, host, port),
      i2p::util::ProxyError(ENAMETOOLONG));
  if (auto ec = RunSocks5(s, exchange, timeout)) {
    LogPrint(eLogError, "Reseed: SOCKS handshake failed: ", ec.message());
    return false;
  }
  return true;
}

}  // namespace reseed
}  // namespace data
}  // namespace i2p
