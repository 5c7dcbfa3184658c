#ifndef I2NP_I2NP_DISPATCH_H
#define I2NP_I2NP_DISPATCH_H

// Routing of received I2NP messages to the component that consumes them: the
// network database, the tunnels, the router context, or the pool of the
// inbound tunnel a message came out of. The services are reached through
// the entries registered in I2NPServices.h.

#include <cstdint>
#include <functional>
#include <memory>

#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

namespace i2p {

// Runs on the caller's thread and only hands the message on.
void HandleI2NPMessage(std::shared_ptr<I2NPMessage> msg);

// Tunnel build requests a session lets through in one burst after its first.
constexpr int MAX_NUM_TUNNEL_BUILD_MSGS_PER_BURST = 5;
// Requests closer together than this belong to one burst.
constexpr uint64_t TUNNEL_BUILD_MSGS_BURST_INTERVAL = 500;  // ms
// A burst that dropped more than this many is closed by the next request.
constexpr int MAX_NUM_DROPPED_TUNNEL_BUILD_MSGS = 1000;

// One per transport session, used on that session's thread only. Tunnel data
// and gateway messages are collected and handed to the tunnels in one
// operation at Flush; build requests are throttled per burst.
class I2NPMessagesHandler {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic milliseconds

  I2NPMessagesHandler();
  explicit I2NPMessagesHandler(Clock clock);
  ~I2NPMessagesHandler();
  I2NPMessagesHandler(const I2NPMessagesHandler&) = delete;
  I2NPMessagesHandler& operator=(const I2NPMessagesHandler&) = delete;

  void PutNextMessage(std::shared_ptr<I2NPMessage>&& msg);
  void Flush();

 private:
  bool AcceptTunnelBuildMsg();

  I2NPMessageList m_TunnelMsgs, m_TunnelGatewayMsgs;
  uint64_t m_LastTunnelBuildMsgTimestamp = 0;
  int m_NumTunnelBuildMsgs = 0;
  int m_NumDroppedTunnelBuildMsgs = 0;
  Clock m_Clock;
};

}  // namespace i2p

#endif
