#ifndef BENCH_BENCH_ORIGIN_H
#define BENCH_BENCH_ORIGIN_H

// The local origin the fetch benchmarks reach through their tunnels and
// proxies: a first byte 'B' asks for BULK bytes, any other is echoed; each
// connection on a thread of its own.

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
        if (first != 'B') {
          boost::asio::write(*s, boost::asio::buffer(&first, 1), e);
          return;
        }
        std::string chunk(65536, 'v');
        for (size_t sent = 0; sent < BULK && !e; sent += chunk.size())
          boost::asio::write(*s, boost::asio::buffer(chunk.data(), std::min(chunk.size(), BULK - sent)), e);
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
