#ifndef CONSOLE_I2P_CONTROL_ROUTER_H
#define CONSOLE_I2P_CONTROL_ROUTER_H

// What the control interface's methods read of the router and may do to it,
// as one interface: the service is handed the one that reads the running
// router (MakeRunningRouter), tests and the fuzz target a double. Every call
// comes from the control thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace i2p {
namespace client {

// The figures that "RouterInfo" reports, read at one moment.
struct RouterFigures {
  uint64_t uptimeSeconds = 0;
  std::string version;
  bool sharedDestinationReady = false;
  int knownPeers = 0, activePeers = 0, floodfills = 0, leaseSets = 0;
  double inbound1s = 0, inbound15s = 0, outbound1s = 0, outbound15s = 0, transit15s = 0;
  int status = 0, statusV6 = 0, error = 0, errorV6 = 0;
  bool testing = false, testingV6 = false;
  int transitTunnels = 0, inboundTunnels = 0, outboundTunnels = 0;
  int successRate = 0, totalSuccessRate = 0;
  int tunnelQueue = 0, tbmQueue = 0;
  double received = 0, sent = 0, transitSent = 0;
};

struct ControlTunnel {
  std::string name, address;  // address: the b32 address of its destination
  int port = -1;              // overlay-side port of a TCP server tunnel, else -1
};

struct ControlTunnels {
  std::vector<ControlTunnel> clients;  // TCP then UDP
  std::vector<ControlTunnel> servers;  // TCP (with port) then UDP
};

struct ControlSamSocket {
  int type = 0;
  std::string peer;  // address:port
};

struct ControlSamSession {
  std::string id, name, address;
  std::vector<ControlSamSocket> sockets;
};

class I2PControlRouter {
 public:
  virtual ~I2PControlRouter() = default;

  virtual RouterFigures ReadFigures() const = 0;

  virtual int GetBandwidthLimit() const = 0;  // kB/s
  // Also sets the router's bandwidth class.
  virtual void SetBandwidthLimit(int kbps) = 0;

  virtual void DeclineTransitTunnels() = 0;
  // Seconds until the last current transit tunnel expires; 0 with none.
  virtual int SecondsUntilTransitEnds() const = 0;
  // Returns when the reseed has ended.
  virtual void Reseed() = 0;
  // Ends the daemon's main loop: the router stops.
  virtual void StopRouter() = 0;

  virtual ControlTunnels ReadTunnels() const = 0;
  // The b32 address of the proxy's destination; empty when there is no proxy.
  virtual std::optional<std::string> HttpProxyAddress() const = 0;
  virtual std::optional<std::string> SocksProxyAddress() const = 0;
  // Empty when there is no SAM bridge. Throws when a socket's remote
  // endpoint cannot be read.
  virtual std::optional<std::vector<ControlSamSession>> ReadSamSessions() const = 0;
  virtual bool HasBob() const = 0;
  virtual bool HasI2cp() const = 0;
};

// The interface over the running router's subsystems and the control the
// daemon hands in.
std::unique_ptr<I2PControlRouter> MakeRunningRouter();

class SAMBridge;
// A bridge's sessions and their connections, through the copies the bridge
// takes under its locks (from any thread). Throws when a connection's remote
// endpoint cannot be read.
std::vector<ControlSamSession> ReadSamSessions(const SAMBridge& bridge);

}  // namespace client
}  // namespace i2p

#endif
