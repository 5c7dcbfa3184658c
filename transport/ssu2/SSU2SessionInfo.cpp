// What a session does with the blocks that tell it about the network: the
// peer's clock (DateTime), our address as the peer sees it (Address) and a
// router record that arrives inside the session (RouterInfo).

#include <cstdlib>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr int64_t SSU2_CLOCK_SKEW = 60;        // seconds
// From 16 to 60 seconds an offset is a sample but not yet a skew; exactly 15 still counts as a
// clock that looks right.
constexpr int64_t SSU2_CLOCK_THRESHOLD = 15;   // seconds; more is a sample

}  // namespace

// The offset is our time minus the peer's, so it is positive when our clock runs ahead. The
// session state decides its use: a requesting peer's clock can only mark a termination reason,
// while a reply to our own handshake may correct our clock.
void SSU2Session::HandleDateTime(const uint8_t* buf, size_t len) {
  if (len < 4) return;
  const int64_t offset = static_cast<int64_t>(i2p::util::GetSecondsSinceEpoch()) - bufbe32toh(buf);
  switch (GetState()) {
    case eSSU2SessionStateSessionRequestReceived:
    case eSSU2SessionStateTokenRequestReceived:
      if (std::llabs(offset) > SSU2_CLOCK_SKEW) m_TerminationReason = eSSU2TerminationReasonClockSkew;
      return;
    // Replies to us count only while a peer test of this address family runs; outside a test they
    // are dropped.
    case eSSU2SessionStateTokenReceived:
    case eSSU2SessionStateSessionCreatedReceived:
      if (!m_Server.IsTesting(m_RemoteEndpoint.address().is_v4())) return;
      break;
    default:
      return;
  }
  // Peers may not move our clock in this mode, so a large skew is only logged and put in the
  // router's error code.
  if (!m_Server.IsSyncClockFromPeers()) {
    if (std::llabs(offset) > SSU2_CLOCK_SKEW) {
      LogPrint(eLogError, "SSU2: Clock skew detected ", offset, ". Check your clock");
      m_Server.SetRouterError(true, SSU2_ERROR_CLOCK_SKEW);
    }
    return;
  }
  if (std::llabs(offset) <= SSU2_CLOCK_THRESHOLD)
    m_Server.AdjustTimeOffset(0, nullptr);
  else {
    LogPrint(eLogWarning, "SSU2: Time offset ", offset, " from ", m_RemoteEndpoint);
    // The sign flips because the host wants the seconds to add to our clock: with ours at 1000 and
    // the peer's at 970 the offset is 30 and the sample is -30.
    m_Server.AdjustTimeOffset(-offset, GetRemoteIdentity());
  }
}

void SSU2Session::HandleAddress(const uint8_t* buf, size_t len) {
  Endpoint ep;
  if (!ExtractEndpoint(buf, len, ep)) return;
  LogPrint(eLogInfo, "SSU2: Our external address is ", ep);
  if (m_Server.IsInReservedRange(ep.address())) return;
  m_Server.UpdateAddress(ep.address());
  const bool v4 = ep.address().is_v4();
  const uint16_t ownPort = m_Server.GetPort(v4);
  // Seeing our listening port from outside shows that no NAT rewrote it, so an earlier NAT error
  // of this family is cleared. Other errors, such as clock skew, stay.
  if (ep.port() == ownPort) {
    const int error = m_Server.GetRouterError(v4);
    if (error == SSU2_ERROR_SYMMETRIC_NAT || error == SSU2_ERROR_FULL_CONE_NAT)
      m_Server.SetRouterError(v4, SSU2_ERROR_NONE);
  } else {
    LogPrint(eLogInfo, "SSU2: Our port ", ep.port(), " received from ", m_RemoteEndpoint, " is different from ",
             ownPort);
    // A rewritten port, say 41000 seen for a socket on 9000, raises the error only during a test;
    // otherwise it is just logged.
    if (m_Server.IsTesting(v4)) m_Server.SetRouterError(v4, SSU2_ERROR_SYMMETRIC_NAT);
  }
}

void SSU2Session::HandleRouterInfo(const uint8_t* buf, size_t len) {
  if (len < 2) return;
  std::shared_ptr<const i2p::data::RouterInfo> ri;
  // Two bytes precede the record. A compressed one is unpacked first, and if that fails ri stays
  // null and the block is dropped.
  if (buf[0] & SSU2_ROUTERINFO_FLAG_GZIP) {
    if (auto extracted = ExtractRouterInfo(buf, len))
      ri = m_Server.AddRouterInfo(extracted->GetBuffer(), extracted->GetBufferLen());
  } else
    ri = m_Server.AddRouterInfo(buf + 2, len - 2);
  if (!ri) return;
  auto ident = GetRemoteIdentity();
  // Peers also pass on records of other routers; only the peer's own may replace this session's
  // identity and address.
  if (ident && ident->GetIdentHash() == ri->GetIdentHash()) {
    SetRemoteIdentity(ri->GetRouterIdentity());
    auto address = m_RemoteEndpoint.address().is_v6() ? ri->GetSSU2V6Address() : ri->GetSSU2V4Address();
    if (address) {
      m_Address = address;
      // an introducer that stopped offering introductions gives no tag
      if (IsOutgoing() && m_RelayTag && !address->IsIntroducer()) m_RelayTag = 0;
    }
  }
  m_Server.UpdatePeerParams(ri);
}

}  // namespace transport
}  // namespace i2p
