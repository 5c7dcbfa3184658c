#ifndef NETDB_RESEED_IO_H
#define NETDB_RESEED_IO_H

// Synchronous steps with a time limit for reseed downloads: each starts one
// asynchronous operation on the request's private I/O service and runs that
// service on the calling thread until the operation ends or the limit passes.
// A late operation has its socket closed, so it ends with an error; the step
// then reports timed_out. So does one pending when the router is asked to
// stop, within a fraction of a second; the step then reports
// operation_aborted. For ReseedHTTPS.cpp and ReseedProxy.cpp only.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/StopRequest.h"

namespace i2p {
namespace data {
namespace reseed {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

template <typename Stream>
void CloseStream(Stream& s) {
  ErrorCode ignored;
  s.lowest_layer().close(ignored);
}

template <typename Stream>
boost::asio::io_context& GetIOContext(Stream& s) {
  return static_cast<boost::asio::io_context&>(
      boost::asio::query(s.get_executor(), boost::asio::execution::context));
}

// start(done) begins the operation, whose handler calls done(); cancel()
// makes a pending operation end. timed_out when the limit passed first,
// operation_aborted when the router is to stop; no error otherwise.
template <typename Start, typename Cancel>
ErrorCode RunFor(boost::asio::io_context& io, std::chrono::milliseconds timeout, Start&& start,
                 Cancel&& cancel) {
  bool finished = false, timedOut = false, abandoned = false;
  boost::asio::steady_timer timer(io, timeout);
  timer.async_wait([&](const ErrorCode& ec) {
    if (!ec && !finished) {
      timedOut = true;
      cancel();
    }
  });
  start([&]() {
    finished = true;
    timer.cancel();
  });
  io.restart();
  while (!io.stopped()) {
    io.run_for(i2p::util::STOP_POLL_INTERVAL);
    if (!finished && !abandoned && i2p::util::IsStopRequested()) {
      abandoned = true;
      timer.cancel();
      cancel();
    }
  }
  if (abandoned) return boost::asio::error::operation_aborted;
  return timedOut ? ErrorCode(boost::asio::error::timed_out) : ErrorCode();
}

template <typename Stream, typename Buffers>
ErrorCode WriteFor(Stream& s, const Buffers& buffers, std::chrono::milliseconds timeout) {
  ErrorCode result;
  ErrorCode limit = RunFor(
      GetIOContext(s), timeout,
      [&](auto done) {
        boost::asio::async_write(s, buffers, [&result, done](const ErrorCode& ec, std::size_t) {
          result = ec;
          done();
        });
      },
      [&]() { CloseStream(s); });
  return limit ? limit : result;
}

// Exactly len bytes.
template <typename Stream>
ErrorCode ReadFor(Stream& s, void* buf, std::size_t len, std::chrono::milliseconds timeout) {
  ErrorCode result;
  ErrorCode limit = RunFor(
      GetIOContext(s), timeout,
      [&](auto done) {
        boost::asio::async_read(s, boost::asio::buffer(buf, len),
                                [&result, done](const ErrorCode& ec, std::size_t) {
                                  result = ec;
                                  done();
                                });
      },
      [&]() { CloseStream(s); });
  return limit ? limit : result;
}

// What one read gives, at most len bytes, into read.
template <typename Stream>
ErrorCode ReadSomeFor(Stream& s, void* buf, std::size_t len, std::size_t& read,
                      std::chrono::milliseconds timeout) {
  ErrorCode result;
  read = 0;
  ErrorCode limit = RunFor(
      GetIOContext(s), timeout,
      [&](auto done) {
        s.async_read_some(boost::asio::buffer(buf, len),
                          [&result, &read, done](const ErrorCode& ec, std::size_t n) {
                            result = ec;
                            read = n;
                            done();
                          });
      },
      [&]() { CloseStream(s); });
  return limit ? limit : result;
}

ErrorCode ResolveFor(boost::asio::io_context& io, const std::string& host, uint16_t port,
                     tcp::resolver::results_type& results, std::chrono::milliseconds timeout);
// One connection attempt to one address; the socket is closed again when it fails.
ErrorCode ConnectFor(tcp::socket& s, const tcp::endpoint& endpoint,
                     std::chrono::milliseconds timeout);

}  // namespace reseed
}  // namespace data
}  // namespace i2p

#endif
