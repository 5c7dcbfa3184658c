#ifndef BENCH_BENCH_ORIGIN_H
#define BENCH_BENCH_ORIGIN_H

// The local origin the fetch benchmarks reach through their tunnels and
// proxies.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchorigin {

using boost::asio::ip::tcp;

constexpr size_t BULK = 32 * 1000 * 1000;  // bytes per fetch

// The origin: a first byte 'B' asks for BULK bytes, a 'G' begins an HTTP
// GET (answered with BULK bytes for "/bulk", else one), any other is
// echoed; each connection on a thread of its own.
class Origin {
 public:
  Origin() : m_Acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    m_Thread = std::thread([this] { Loop(); });
  }
  ~Origin() {
    m_Stop = true;
    boost::system::error_code ec;
    tcp::socket poke(m_Io);
    poke.connect(m_Acceptor.local_endpoint(), ec);
    m_Thread.join();
    for (auto& t : m_Workers) t.join();
  }
  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }

 private:
  void Loop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(m_Io);
      boost::system::error_code ec;
      m_Acceptor.accept(*s, ec);
      if (ec || m_Stop) return;
      m_Workers.emplace_back([s] {
        boost::system::error_code e;
        char first;
        if (boost::asio::read(*s, boost::asio::buffer(&first, 1), e) != 1) return;
        size_t size = BULK;
        if (first == 'G') {
          std::string head(1, first);
          char c;
          while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(*s, boost::asio::buffer(&c, 1), e) == 1)
            head += c;
          size = head.find(" /bulk ") != std::string::npos ? BULK : 1;
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
          boost::asio::write(*s, boost::asio::buffer(reply), e);
        } else if (first != 'B') {
          boost::asio::write(*s, boost::asio::buffer(&first, 1), e);
          return;
        }
        std::string chunk(65536, 'v');
        for (size_t sent = 0; sent < size && !e; sent += chunk.size())
          boost::asio::write(*s, boost::asio::buffer(chunk.data(), std::min(chunk.size(), size - sent)), e);
      });
    }
  }

  boost::asio::io_context m_Io;
  tcp::acceptor m_Acceptor;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
  std::vector<std::thread> m_Workers;
};

}  // namespace benchorigin

#endif
