#ifndef TESTS_CLIENT_UDP_TEST_HELPERS_H
#define TESTS_CLIENT_UDP_TEST_HELPERS_H

// What the UDP tunnel tests share: a datagram endpoint that writes down
// what the tunnels send in place of sending it, a client destination on the
// test's I/O service that carries it, a stopped clock, and the inner state
// of the connections.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/UDPTunnel.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

class UDPConnectionTestAccess {
 public:
  static uint64_t RTT(UDPConnection& c) { return c.m_RTT; }
  static void SetRTT(UDPConnection& c, uint64_t rtt) { c.m_RTT = rtt; }
  static uint32_t AckTimerSeqn(UDPConnection& c) { return c.m_AckTimerSeqn; }
  static size_t NumUnacked(UDPConnection& c) { return c.m_UnackedDatagrams.size(); }
  static uint32_t NextPacket(UDPConnection& c) { return c.m_NextSendPacketNum; }
  static uint32_t LastReceived(UDPConnection& c) { return c.m_LastReceivedPacketNum; }
  static bool CanSend(UDPConnection& c) { return c.m_CanSend; }
  static bool IsFirstAck(UDPConnection& c) { return c.m_IsFirstAck; }
  static uint64_t Interval(UDPConnection& c) { return c.GetRepliableInterval(); }
  static boost::asio::execution_context* AckTimerContext(UDPConnection& c) {
    return &c.m_AckTimer->get_executor().context();
  }
  // ms until the armed wait expires
  static int64_t AckTimerIn(UDPConnection& c);
  // The wait expires now, as its completion would.
  static void ExpireAckTimer(UDPConnection& c) {
    std::lock_guard<std::mutex> l(c.m_ConnectionMutex);
    c.HandleAckTimeout();
  }
};

class UDPClientTunnelTestAccess {
 public:
  static void Deliver(I2PUDPClientTunnel& t, const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                      const std::vector<uint8_t>& payload, const util::Mapping* options) {
    t.HandleRecvFromI2P(from, fromPort, toPort, payload.data(), payload.size(), options);
  }
  static void KeepAlive(I2PUDPClientTunnel& t) { t.HandleKeepAliveTimer(t.m_KeepAliveTimer); }
  static bool HasKeepAliveTimer(I2PUDPClientTunnel& t) { return t.m_KeepAliveTimer != nullptr; }
  static boost::asio::execution_context* KeepAliveTimerContext(I2PUDPClientTunnel& t) {
    return &t.m_KeepAliveTimer->get_executor().context();
  }
  static bool IsRemoteKnown(I2PUDPClientTunnel& t) {
    std::lock_guard<std::mutex> l(t.m_ConnectionMutex);
    return t.IsRemoteKnown();
  }
  static size_t NumConversations(I2PUDPClientTunnel& t) {
    std::lock_guard<std::mutex> l(t.m_SessionsMutex);
    return t.m_Sessions.size();
  }
};

class UDPServerTunnelTestAccess {
 public:
  static void Deliver(I2PUDPServerTunnel& t, const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                      const std::vector<uint8_t>& payload, const util::Mapping* options = nullptr) {
    t.HandleRecvFromI2P(from, fromPort, toPort, payload.data(), payload.size(), options);
  }
  static void DeliverRaw(I2PUDPServerTunnel& t, uint16_t fromPort, uint16_t toPort,
                         const std::vector<uint8_t>& payload) {
    t.HandleRecvFromI2PRaw(fromPort, toPort, payload.data(), payload.size());
  }
};

}  // namespace client
}  // namespace i2p

namespace udptest {

using Bytes = std::vector<uint8_t>;

struct Sent {
  bool repliable = false;
  i2p::data::IdentHash to;
  uint16_t fromPort = 0, toPort = 0;
  Bytes payload;
  bool withOptions = false;
  std::map<std::string, std::string> options;
  bool Has(const std::string& key) const { return options.count(key) > 0; }
  std::string Get(const std::string& key) const {
    auto it = options.find(key);
    return it != options.end() ? it->second : "";
  }
};

// Writes down every datagram instead of building it; sessions are real but
// never send.
class RecordingEndpoint : public i2p::datagram::DatagramDestination {
 public:
  RecordingEndpoint(std::shared_ptr<i2p::client::ClientDestination> owner, i2p::datagram::DatagramVersion version);
  void SendDatagram(std::shared_ptr<i2p::datagram::DatagramSession> session, const uint8_t* payload, size_t len,
                    uint16_t fromPort, uint16_t toPort, const i2p::util::Mapping* options) override;
  void SendRawDatagram(std::shared_ptr<i2p::datagram::DatagramSession> session, const uint8_t* payload, size_t len,
                       uint16_t fromPort, uint16_t toPort) override;
  void FlushSendQueue(std::shared_ptr<i2p::datagram::DatagramSession> session) override;

  std::vector<Sent> Take();
  int Flushes() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
  int m_Flushes = 0;
};

// Client destinations on io, not started, with an X25519 key; the recording
// endpoint is installed on demand.
std::shared_ptr<i2p::client::ClientDestination> MakeDestination(boost::asio::io_context& io);
std::shared_ptr<RecordingEndpoint> InstallEndpoint(i2p::client::ClientDestination& dest,
                                                   i2p::datagram::DatagramVersion version = i2p::datagram::eDatagramV3);

// The network-time clock stopped at a value the test moves; restored when
// the object goes.
class StoppedClock {
 public:
  StoppedClock();
  ~StoppedClock();
  uint64_t Now() const { return *m_Now; }
  void Advance(uint64_t ms) { *m_Now += ms; }

 private:
  std::shared_ptr<std::atomic<uint64_t> > m_Now;
};

// Runs what is ready on io.
void Drain(boost::asio::io_context& io);

}  // namespace udptest

#endif
