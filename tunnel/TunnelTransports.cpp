#include "tunnel/TunnelTransports.h"

#include <utility>

#include "base/AtomicSharedPtr.h"
#include "transport/Transports.h"

namespace i2p {
namespace tunnel {

namespace {

class GlobalTransports : public TunnelTransports {
 public:
  TransportSessionFuture SendMessages(const i2p::data::IdentHash& ident,
                                      I2NPMessageList&& msgs) override {
    return i2p::transport::transports.SendMessages(ident, std::move(msgs));
  }
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) override {
    i2p::transport::transports.SendMessage(ident, std::move(msg));
  }
  bool IsOnline() const override { return i2p::transport::transports.IsOnline(); }
  uint32_t GetTransitBandwidth() const override { return i2p::transport::transports.GetTransitBandwidth(); }
  void UpdateTotalTransitTransmittedBytes(uint32_t numBytes) override {
    i2p::transport::transports.UpdateTotalTransitTransmittedBytes(numBytes);
  }
  int GetLocalDelay() const override { return i2p::transport::transports.GetLocalDelay(); }
};

std::shared_ptr<TunnelTransports> Global() {
  static auto global = std::make_shared<GlobalTransports>();
  return global;
}

i2p::util::AtomicSharedPtr<TunnelTransports>& Current() {
  static i2p::util::AtomicSharedPtr<TunnelTransports> current{Global()};
  return current;
}

}  // namespace

std::shared_ptr<TunnelTransports> GetTunnelTransports() { return Current().load(); }

void SetTunnelTransports(std::shared_ptr<TunnelTransports> transports) {
  Current().store(transports ? std::move(transports) : Global());
}

}  // namespace tunnel
}  // namespace i2p
