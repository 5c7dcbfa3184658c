#ifndef PROTOCOLS_BOB_BOB_DESTINATION_H
#define PROTOCOLS_BOB_BOB_DESTINATION_H

// What stands behind a started BOB nickname: its local destination, the
// settings it was started with and up to two tunnels on that destination
// (BOBTunnels.h). Shared by the channel's nickname registry and the
// sessions that hold it as their current nickname; all of them use it on
// the channel's thread. Destroyed when the last lets go: the local
// destination is then removed from the router.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace i2p {
namespace data {
class PrivateKeys;
}
namespace client {

class BOBEnvironment;
class ClientDestination;
class I2PService;

class BOBDestination {
 public:
  BOBDestination(std::shared_ptr<BOBEnvironment> environment, std::shared_ptr<ClientDestination> localDestination,
                 const std::string& nickname, const std::string& inhost, const std::string& outhost, uint16_t inport,
                 uint16_t outport, bool quiet);
  ~BOBDestination();
  BOBDestination(const BOBDestination&) = delete;
  BOBDestination& operator=(const BOBDestination&) = delete;

  // Starts the tunnels there are; running from then on.
  void Start();
  // The tunnels stop and go; the local destination runs on.
  void StopTunnels();
  // The local destination stops too (once).
  void Stop();

  // Each at most once while one exists. An empty host listens on 127.0.0.1
  // only. Throws when the listener cannot be bound.
  void CreateInboundTunnel(uint16_t port, const std::string& host);
  // Throws when host is not an IP address.
  void CreateOutboundTunnel(const std::string& host, uint16_t port, bool quiet);

  const std::string& GetNickname() const { return m_Nickname; }
  const std::string& GetInHost() const { return m_InHost; }
  const std::string& GetOutHost() const { return m_OutHost; }
  uint16_t GetInPort() const { return m_InPort; }
  uint16_t GetOutPort() const { return m_OutPort; }
  bool GetQuiet() const { return m_Quiet; }
  // Also read by lookups and pings on a destination's thread.
  bool IsRunning() const { return m_IsRunning; }
  const data::PrivateKeys& GetKeys() const;
  std::shared_ptr<ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  std::shared_ptr<I2PService> GetInboundTunnel() const { return m_InboundTunnel; }
  std::shared_ptr<I2PService> GetOutboundTunnel() const { return m_OutboundTunnel; }

 private:
  std::shared_ptr<BOBEnvironment> m_Environment;
  const std::shared_ptr<ClientDestination> m_LocalDestination;
  // Services hold themselves while their timers and handlers run, so the
  // tunnels are shared, and stopped before they are let go.
  std::shared_ptr<I2PService> m_OutboundTunnel, m_InboundTunnel;
  std::string m_Nickname, m_InHost, m_OutHost;
  uint16_t m_InPort, m_OutPort;
  bool m_Quiet;
  std::atomic<bool> m_IsRunning{false};
  bool m_IsLocalStopped = false;
};

}  // namespace client
}  // namespace i2p

#endif
