#ifndef FUZZ_FUZZ_GARLIC_H
#define FUZZ_FUZZ_GARLIC_H

// A garlic endpoint for the garlic fuzz targets: a fixed identity, tunnels
// and transports that take what they are given and keep nothing, and checks
// on every message that a clove delivers.

#include <memory>

#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"

namespace fuzzgarlic {

class Endpoint : public i2p::garlic::GarlicDestination {
 public:
  Endpoint();
  ~Endpoint() override;

  bool Decrypt(const uint8_t*, uint8_t*, uint16_t) const override { return false; }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override;
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return nullptr; }
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override;
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len,
                              uint32_t msgID,
                              i2p::garlic::ECIESX25519AEADRatchetSession* from) override;

  // The ElGamal/AES readers, which only a derived endpoint reaches.
  void AESBlock(uint8_t* buf, size_t len, bool fromTunnel);
  void GarlicPayload(uint8_t* buf, size_t len, bool fromTunnel);

  // An inbound tunnel of the endpoint's pool that a message came out of.
  std::shared_ptr<i2p::I2NPTunnelView> InboundTunnel() const;
};

}  // namespace fuzzgarlic

#endif
