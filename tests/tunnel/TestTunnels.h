#ifndef TESTS_TUNNEL_TEST_TUNNELS_H
#define TESTS_TUNNEL_TEST_TUNNELS_H

// A tunnels manager whose lookups and periodic tasks are counted, with its
// pass handling open to the test, and tunnels that write down what the
// manager does with them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/Tunnel.h"
#include "tunnel/TunnelBase.h"

namespace tunneltest {

class TestTunnels : public i2p::tunnel::Tunnels {
 public:
  // The thread calls the overrides below: stop it while they still exist.
  ~TestTunnels() override { Stop(); }

  using Tunnels::GetTransitSide;
  using Tunnels::HandleTunnelMessages;
  using Tunnels::RunPeriodicWork;

  std::shared_ptr<i2p::tunnel::TunnelBase> GetTunnel(uint32_t tunnelID) override {
    lookups++;
    return Tunnels::GetTunnel(tunnelID);
  }
  void ManageTunnels(uint64_t) override { manageTunnels++; }
  void ManageTunnelPools(uint64_t) override { managePools++; }
  void CleanupMessagePools() override {
    cleanups++;
    Tunnels::CleanupMessagePools();
  }

  std::atomic<int> lookups{0}, manageTunnels{0}, managePools{0}, cleanups{0};
};

// Events of all recording tunnels, in the order they happened.
class EventLog {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::string> m_Events;
};

class RecordingTunnel : public i2p::tunnel::TunnelBase {
 public:
  RecordingTunnel(const std::string& name, uint32_t tunnelID, EventLog& log)
      : TunnelBase(tunnelID, 0, i2p::data::IdentHash()), m_Name(name), m_Log(log) {}

  // "<name>:data"
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&& msg) override;
  // "<name>:gateway"; the enclosed message is kept
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage> msg) override;
  // "<name>:flush"
  void FlushTunnelDataMsgs() override;
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage>, std::shared_ptr<i2p::I2NPMessage>) override {}

  std::function<void()> onData, onFlush;
  std::vector<std::shared_ptr<i2p::I2NPMessage> > gatewayMessages;

 private:
  std::string m_Name;
  EventLog& m_Log;
};

// A TunnelData (payload of 1028 bytes) or TunnelGateway message for a
// tunnel ID; the gateway one encloses inner.
std::shared_ptr<i2p::I2NPMessage> TunnelDataFor(uint32_t tunnelID);
std::shared_ptr<i2p::I2NPMessage> TunnelGatewayFor(uint32_t tunnelID, std::shared_ptr<i2p::I2NPMessage> inner);

}  // namespace tunneltest

#endif
