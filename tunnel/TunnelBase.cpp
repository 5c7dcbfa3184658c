/*
 * Fixes a tunnel's IDs and next router for its lifetime and stamps its creation time, which
 * SetCreationTime may change later.
 */
#include "tunnel/TunnelBase.h"

#include "base/Timestamp.h"

namespace i2p {
namespace tunnel {

TunnelBase::TunnelBase(uint32_t tunnelID, uint32_t nextTunnelID,
                       const i2p::data::IdentHash& nextIdent)
    : m_TunnelID(tunnelID),
      m_NextTunnelID(nextTunnelID),
      m_NextIdent(nextIdent),
      m_CreationTime(static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch())) {}

}  // namespace tunnel
}  // namespace i2p
