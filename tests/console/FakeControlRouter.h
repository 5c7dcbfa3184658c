/*
 * Stands in for a router behind the I2PControlRouter interface. The test owns a
 * ControlRouterState, sets its fields and passes it to FakeControlRouter, whose getters read those
 * fields and whose commands change them. Since both sides work on the same object, a test can
 * alter an answer between calls and see a command's effect at once.
 */
#ifndef TESTS_CONSOLE_FAKE_CONTROL_ROUTER_H
#define TESTS_CONSOLE_FAKE_CONTROL_ROUTER_H

// A router for the control interface's methods: figures and services as a
// test sets them, and a record of what the methods did to it.

#include <atomic>
#include <stdexcept>

#include "console/I2PControlRouter.h"

namespace testutil {

struct ControlRouterState {
  i2p::client::RouterFigures figures;
  int bandwidthLimit = 128;
  int transitSeconds = 0;
  bool acceptsTransit = true;
  int reseeds = 0;
  // Atomic, so one thread can watch it while another calls StopRouter; the other fields have no
  // such protection.
  std::atomic<int> stops{0};
  i2p::client::ControlTunnels tunnels;
  std::optional<std::string> httpProxy, socksProxy;
  // No value and an empty list are different answers, and both reach the caller unchanged.
  std::optional<std::vector<i2p::client::ControlSamSession>> sam;
  bool samSocketGone = false;  // reading a socket's peer fails
  bool bob = false, i2cp = false;
};

class FakeControlRouter : public i2p::client::I2PControlRouter {
 public:
  explicit FakeControlRouter(ControlRouterState& state) : m_State(state) {}

  i2p::client::RouterFigures ReadFigures() const override { return m_State.figures; }
  int GetBandwidthLimit() const override { return m_State.bandwidthLimit; }
  // Read back by GetBandwidthLimit: the limit starts at 128 and is 256 after a call with 256.
  void SetBandwidthLimit(int kbps) override { m_State.bandwidthLimit = kbps; }
  // One way: no method here sets the flag back to true, so a test does that in the state itself.
  void DeclineTransitTunnels() override { m_State.acceptsTransit = false; }
  int SecondsUntilTransitEnds() const override { return m_State.transitSeconds; }
  void Reseed() override { m_State.reseeds++; }
  void StopRouter() override { m_State.stops++; }
  i2p::client::ControlTunnels ReadTunnels() const override { return m_State.tunnels; }
  std::optional<std::string> HttpProxyAddress() const override { return m_State.httpProxy; }
  std::optional<std::string> SocksProxyAddress() const override { return m_State.socksProxy; }
  std::optional<std::vector<i2p::client::ControlSamSession>> ReadSamSessions() const override {
    // Comes before sam is looked at, so the flag wins whatever sessions are set.
    if (m_State.samSocketGone) throw std::runtime_error("remote_endpoint: Transport endpoint is not connected");
    return m_State.sam;
  }
  bool HasBob() const override { return m_State.bob; }
  bool HasI2cp() const override { return m_State.i2cp; }

 private:
  // A reference, not a copy, so the state must outlive this object.
  ControlRouterState& m_State;
};

}  // namespace testutil

#endif
