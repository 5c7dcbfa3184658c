// Apart from the rest of the establisher, so that what links the handshake
// alone (the fuzz target) does not pull in the transports manager.

#include "crypto/X25519.h"
#include "transport/NTCP2Establisher.h"
#include "transport/Transports.h"

namespace i2p {
namespace transport {

void NTCP2Establisher::CreateEphemeralKey() { m_EphemeralKeys = transports.GetNextX25519KeysPair(); }

}  // namespace transport
}  // namespace i2p
