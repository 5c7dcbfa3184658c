/*
 * Stands in for a real transport session without any socket. Messages handed over are moved to
 * m_Sent under a mutex, while the flags and counters are atomics, so a test can look at them while
 * another thread uses the session. A new session is not established until SetEstablished says so,
 * and Done ends that state again.
 */
#ifndef TESTS_TRANSPORT_TEST_SESSION_H
#define TESTS_TRANSPORT_TEST_SESSION_H

// An in-process session for the manager's tests: it records what is sent
// through it and lets the test decide when it is established.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "i2np/I2NPProtocol.h"
#include "transport/TransportSession.h"

namespace i2p {
namespace transport {
namespace test {

class TestSession : public TransportSession, public std::enable_shared_from_this<TestSession> {
 public:
  TestSession(std::shared_ptr<const i2p::data::RouterInfo> router, uint8_t transport,
              boost::asio::ip::address remote, int timeout = 30)
      : TransportSession(std::move(router), timeout), m_Transport(transport), m_Remote(remote) {}

  void Done() override {
    // The count is also the closed mark: once it is above 0, SendI2NPMessages keeps nothing more.
    m_DoneCalls++;
    m_Established = false;
  }
  void SendLocalRouterInfo(bool update) override {
    // An outgoing session counts updates only; an incoming one counts both kinds of call.
    if (!update && IsOutgoing()) return;
    m_LocalRouterInfoSent++;
  }
  void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    if (m_DoneCalls > 0) {
      // The caller's list is emptied here as well, so it looks the same to the caller whether the
      // messages were kept or dropped.
      msgs.clear();
      return;
    }
    // Splicing moves the messages in order without copying them and leaves msgs empty.
    m_Sent.splice(m_Sent.end(), msgs);
  }
  bool IsEstablished() const override { return m_Established; }
  uint8_t GetTransportType() const override { return m_Transport; }
  boost::asio::ip::address GetRemoteAddress() const override { return m_Remote; }

  void SetEstablished(bool established) { m_Established = established; }
  size_t NumSent() const {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Sent.size();
  }
  std::list<std::shared_ptr<I2NPMessage> > Sent() const {
    std::lock_guard<std::mutex> l(m_Mutex);
    // Returns a copy of the list, which later sends do not change; the messages themselves are
    // shared with m_Sent.
    return m_Sent;
  }
  int DoneCalls() const { return m_DoneCalls; }
  int LocalRouterInfoSent() const { return m_LocalRouterInfoSent; }

  using TransportSession::UpdateBandwidth;

 private:
  const uint8_t m_Transport;
  const boost::asio::ip::address m_Remote;
  std::atomic<bool> m_Established{false};
  std::atomic<int> m_DoneCalls{0}, m_LocalRouterInfoSent{0};
  mutable std::mutex m_Mutex;
  std::list<std::shared_ptr<I2NPMessage> > m_Sent;
};

}  // namespace test
}  // namespace transport
}  // namespace i2p

#endif
