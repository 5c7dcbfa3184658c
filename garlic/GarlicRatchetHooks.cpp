// The ratchet side of a garlic destination as seen by an endpoint that holds
// no ratchet state: no tag is known, no new session is read, no session is
// found. The ratchet sessions give these their real bodies.

#include "base/Log.h"
#include "garlic/Garlic.h"

namespace i2p {
namespace garlic {

void GarlicDestination::SubmitECIESx25519Key(const uint8_t* /*key*/, uint64_t /*tag*/) {}

bool GarlicDestination::HandleECIESx25519TagMessage(uint8_t* /*buf*/, size_t /*len*/) { return false; }

bool GarlicDestination::HandleNewECIESx25519Session(uint8_t* /*buf*/, size_t /*len*/) { return false; }

std::shared_ptr<GarlicRoutingSession> GarlicDestination::GetECIESx25519RoutingSession(
    std::shared_ptr<const data::RoutingDestination> /*remote*/, bool /*requestNewIfNotFound*/) {
  return nullptr;
}

std::shared_ptr<I2NPMessage> GarlicDestination::WrapECIESx25519MessageForRouter(
    std::shared_ptr<I2NPMessage> /*msg*/, const uint8_t* /*routerPublicKey*/) {
  LogPrint(eLogError, "Garlic: Can't wrap for an ECIES router");
  return nullptr;
}

void GarlicDestination::SetECIESx25519LeaseSetUpdated() {}

void GarlicDestination::CleanupExpiredECIESx25519(uint64_t /*ts*/) {}

void GarlicDestination::CleanUpECIESx25519() {}

}  // namespace garlic
}  // namespace i2p
