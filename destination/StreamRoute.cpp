// The route of a stream: the choice of the remote lease and of the outbound
// tunnel before a transmission, lease and tunnel changes, the lookups of the
// remote lease set, and the path restart after unanswered resends.

#include <algorithm>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "destination/Stream.h"
#include "destination/StreamRoute.h"
#include "destination/StreamWindow.h"
#include "destination/StreamingDestination.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace stream {

// UpdateCurrentRemoteLease leaves the window alone while a planned change is under way. Clearing
// the flag first makes a lease chosen right after this count as a new path.
void Stream::CancelRemoteLeaseChange() {
  m_RemoteLeaseChangeTime = 0;
  m_IsRemoteLeaseChangeInProgress = false;
}

// Looks up the remote's lease set again. With withCompletion set, a lookup that finds nothing
// closes the stream, provided it is still open by then.
void Stream::RequestRemoteLeaseSet(bool withCompletion) {
  auto owner = m_LocalDestination->GetOwner();
  if (!owner || !m_RemoteIdentity) return;
  client::RequestComplete complete;
  if (withCompletion) {
    // A weak pointer, so that a pending lookup does not keep a finished stream alive.
    std::weak_ptr<Stream> weak = shared_from_this();
    complete = [weak](std::shared_ptr<data::LeaseSet> ls) {
      auto s = weak.lock();
      if (s && !ls && s->m_Status == eStreamStatusOpen) {
        s->m_Status = eStreamStatusClosed;
        s->AsyncClose();
      }
    };
  }
  LookUpRemoteLeaseSet(std::move(complete));
}

// A lease set published encrypted is filed under its blinded key, never
// under the identity's hash: the stream asks for it that way while it knows
// the remote's lease set, or knew it before it had to let it go.
void Stream::LookUpRemoteLeaseSet(client::RequestComplete complete) {
  auto owner = m_LocalDestination->GetOwner();
  if (!owner || !m_RemoteIdentity) return;
  // With no lease set at hand, the answer is the one ForgetRemoteLeaseSet noted.
  bool encrypted = m_RemoteLeaseSet ? m_RemoteLeaseSet->IsPublishedEncrypted() : m_IsRemotePublishedEncrypted;
  if (encrypted)
    owner->RequestDestinationWithEncryptedLeaseSet(std::make_shared<data::BlindedPublicKey>(m_RemoteIdentity),
                                                   std::move(complete));
  else
    owner->RequestDestination(m_RemoteIdentity->GetIdentHash(), std::move(complete));
}

void Stream::ForgetRemoteLeaseSet() {
  // Read before the pointer is dropped. If there is none, the earlier answer stays.
  if (m_RemoteLeaseSet) m_IsRemotePublishedEncrypted = m_RemoteLeaseSet->IsPublishedEncrypted();
  m_RemoteLeaseSet = nullptr;
}

// Chooses the lease that packets go to, first renewing an expired or absent lease set from the
// owner. A true expired means the current lease is ending, and a new tunnel at the same gateway is
// then preferred.
void Stream::UpdateCurrentRemoteLease(bool expired) {
  bool isLeaseChanged = true;
  auto owner = m_LocalDestination->GetOwner();
  if (!m_RemoteLeaseSet || m_RemoteLeaseSet->IsExpired()) {
    auto remoteLeaseSet = (owner && m_RemoteIdentity) ? owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash()) : nullptr;
    if (remoteLeaseSet) {
      m_RemoteLeaseSet = remoteLeaseSet;
      // Identity and verifier are replaced together with the lease set, so that all three match.
      m_RemoteIdentity = m_RemoteLeaseSet->GetIdentity();
      m_TransientVerifier = m_RemoteLeaseSet->GetTransientVerifier();
    } else {
      LogPrint(eLogWarning, "Streaming: LeaseSet ",
               m_RemoteIdentity ? m_RemoteIdentity->GetIdentHash().ToBase32() : std::string(),
               m_RemoteLeaseSet ? " expired" : " not found");
      // An incoming stream without a lease set has nowhere to send its replies and is closed. An
      // outgoing one starts a lookup instead.
      if (m_IsIncoming) {
        m_Status = eStreamStatusClosed;
        AsyncClose();
        return;
      }
      bool encrypted = m_RemoteLeaseSet && m_RemoteLeaseSet->IsPublishedEncrypted();
      RequestRemoteLeaseSet(true);
      // An encrypted lease set stays in place during its lookup. A plain one is let go, so the
      // next PrepareRoute searches the owner's store again.
      if (encrypted) return;
      ForgetRemoteLeaseSet();
    }
  }
  if (m_RemoteLeaseSet) {
    if (!m_RoutingSession && owner) m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, true);
    auto leases = m_RemoteLeaseSet->GetNonExpiredLeases(false);
    // Starts a lookup and meanwhile falls back to the second, more lenient list. Only if that is
    // empty too is the lease set given up.
    if (leases.empty()) {
      expired = false;
      LookUpRemoteLeaseSet(nullptr);
      leases = m_RemoteLeaseSet->GetNonExpiredLeases(true);
    }
    if (leases.empty()) {
      LogPrint(eLogWarning, "Streaming: All remote leases are expired");
      ForgetRemoteLeaseSet();
      m_CurrentRemoteLease = nullptr;
    } else {
      bool updated = false;
      // The same gateway with another tunnel ID is the remote's replacement for the ending tunnel,
      // so the route changes as little as possible.
      if (expired && m_CurrentRemoteLease) {
        for (const auto& it : leases)
          if (it->tunnelGateway == m_CurrentRemoteLease->tunnelGateway &&
              it->tunnelID != m_CurrentRemoteLease->tunnelID) {
            m_CurrentRemoteLease = it;
            updated = true;
            break;
          }
      }
      if (!updated) {
        // A random pick spreads streams over the leases. If it hits the current one, the next is
        // taken: index 2 of 3 becomes 0. With a single lease nothing changes and the window is
        // kept.
        uint32_t i = m_LocalDestination->GetRandom() % leases.size();
        if (m_CurrentRemoteLease && leases[i]->tunnelID == m_CurrentRemoteLease->tunnelID) {
          if (leases.size() > 1)
            i = (i + 1) % leases.size();
          else
            isLeaseChanged = false;
        }
        m_CurrentRemoteLease = leases[i];
      }
    }
  } else {
    LogPrint(eLogWarning, "Streaming: Remote LeaseSet not found");
    m_CurrentRemoteLease = nullptr;
  }
  // During a planned change the reset waits until PrepareRoute completes the switch.
  if (isLeaseChanged && !m_IsRemoteLeaseChangeInProgress) {
    LogPrint(eLogDebug, "Streaming: RemoteLease changed, set initial window size");
    ResetWindowSize();
  }
}

// The pool is given the current tunnel so that it can move on from it. Without a pool the current
// one stays.
void Stream::SelectOutboundTunnel() {
  auto owner = m_LocalDestination->GetOwner();
  auto pool = owner ? owner->GetClientTunnelPool() : nullptr;
  if (!pool) return;
  m_CurrentOutboundTunnel = pool->GetNextOutboundTunnel(m_CurrentOutboundTunnel, garlic::GARLIC_ANY_TRANSPORTS);
}

// What a transmission needs first: a session, a usable lease and a tunnel.
bool Stream::PrepareRoute(std::shared_ptr<const data::Lease>& previousLease) {
  // Each step needs the one before: the lease set gives the session, the session may offer a
  // proven route, and the lease's gateway guides the choice of a tunnel. On false nothing may be
  // sent.
  auto owner = m_LocalDestination->GetOwner();
  if (!owner) return false;
  if (!m_RemoteLeaseSet) {
    CancelRemoteLeaseChange();
    UpdateCurrentRemoteLease();
    if (!m_RemoteLeaseSet) {
      LogPrint(eLogError, "Streaming: Can't send packets, missing remote LeaseSet, sSID=", m_SendStreamID);
      return false;
    }
  }
  if (!m_RoutingSession || m_RoutingSession->IsTerminated() || !m_RoutingSession->IsReadyToSend()) {
    // An incoming stream that has sent no more than its first packet does not ask for a new
    // session, but uses one that exists.
    bool requestNew = !(m_IsIncoming && m_SequenceNumber <= 1);
    m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, requestNew);
    if (!m_RoutingSession) {
      LogPrint(eLogError, "Streaming: Can't obtain routing session, sSID=", m_SendStreamID);
      // Without a session the stream ends here, while the other failures leave it alive for a
      // later attempt.
      Terminate();
      return false;
    }
  }
  if (!m_CurrentOutboundTunnel) {
    // Takes over the route another stream has proven. The round-trip time comes with it, as it was
    // measured on this tunnel and lease.
    if (auto routingPath = m_RoutingSession->GetSharedRoutingPath()) {
      m_CurrentOutboundTunnel = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(routingPath->outboundTunnel);
      m_CurrentRemoteLease = routingPath->remoteLease;
      m_RTT = routingPath->rtt;
    }
  }
  // An end date of zero counts as no lease.
  if (!m_CurrentRemoteLease || !m_CurrentRemoteLease->endDate) {
    CancelRemoteLeaseChange();
    UpdateCurrentRemoteLease(true);
  }
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // A planned change is completed 9 seconds after its start time. Only now does the window start
  // over for the new lease.
  if (m_IsRemoteLeaseChangeInProgress && m_RemoteLeaseChangeTime && ts > m_RemoteLeaseChangeTime + LEASE_CHANGE_TIMEOUT) {
    LogPrint(eLogDebug, "Streaming: RemoteLease changed, set initial window size");
    CancelRemoteLeaseChange();
    m_CurrentRemoteLease = m_NextRemoteLease;
    ResetWindowSize();
  }
  // Taken before the choice below can replace it, so the caller still has the old lease while a
  // change runs.
  previousLease = m_CurrentRemoteLease;
  // A lease is replaced ahead of its end: with an end date of 600000 ms the change begins at
  // 549000.
  if (!m_IsRemoteLeaseChangeInProgress && m_CurrentRemoteLease &&
      ts + LEASE_END_THRESHOLD >= m_CurrentRemoteLease->endDate) {
    if (m_RemoteLeaseSet && !m_RemoteLeaseSet->GetNonExpiredLeases(false).empty()) {
      // Has to be set before the update, which would otherwise reset the window at once.
      m_IsRemoteLeaseChangeInProgress = true;
      UpdateCurrentRemoteLease(true);
      m_NextRemoteLease = m_CurrentRemoteLease;
    } else
      UpdateCurrentRemoteLease(true);
  }
  // A lease may be used for up to 51 seconds past its end, so one ending at 600000 ms is refused
  // from 651000 on. The shared route is cleared as well, or other streams would take up the same
  // lease.
  if (!m_CurrentRemoteLease || ts >= m_CurrentRemoteLease->endDate + LEASE_END_THRESHOLD) {
    LogPrint(eLogWarning, "Streaming: Remote lease is not available, sSID=", m_SendStreamID);
    if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
    return false;
  }
  bool freshTunnel = false;
  auto pool = owner->GetClientTunnelPool();
  if (m_CurrentOutboundTunnel && !m_CurrentOutboundTunnel->IsEstablished()) {
    if (pool) {
      // The pool also tells whether the tunnel really differs, and only then is the window reset.
      auto [tunnel, changed] = pool->GetNewOutboundTunnel(m_CurrentOutboundTunnel);
      m_CurrentOutboundTunnel = tunnel;
      freshTunnel = changed;
    } else
      m_CurrentOutboundTunnel = nullptr;
  } else if (!m_CurrentOutboundTunnel && pool) {
    // The tunnel's last hop has to reach the lease's gateway, so the choice is limited to
    // transports that router supports. If the router is not known, any will do.
    auto leaseRouter = client::GetDestinationNetDb()->FindRouter(m_CurrentRemoteLease->tunnelGateway);
    m_CurrentOutboundTunnel = pool->GetNextOutboundTunnel(
        nullptr, leaseRouter ? leaseRouter->GetCompatibleTransports(false) : garlic::GARLIC_ANY_TRANSPORTS);
    freshTunnel = true;
  }
  if (!m_CurrentOutboundTunnel) {
    LogPrint(eLogError, "Streaming: No outbound tunnels in the pool, sSID=", m_SendStreamID);
    // Clearing the lease makes the next attempt choose the route from the start.
    m_CurrentRemoteLease = nullptr;
    return false;
  }
  // Nothing measured on the old tunnel holds for the new one, so window and estimators start over.
  if (freshTunnel) {
    LogPrint(eLogDebug, "Streaming: OutboundTunnel changed, set initial window size");
    ResetWindowSize();
  }
  return true;
}

// Sends an acknowledgement to give the updated lease set a message to travel with. While a
// submitted one is still within its confirmation time, nothing is sent.
void Stream::SendUpdatedLeaseSet() {
  if (m_RoutingSession && !m_RoutingSession->IsTerminated()) {
    if (m_RoutingSession->IsLeaseSetNonConfirmed()) {
      if (i2p::util::GetMillisecondsSinceEpoch() > m_RoutingSession->GetLeaseSetSubmissionTime() + garlic::LEASESET_CONFIRMATION_TIMEOUT) {
        LogPrint(eLogWarning, "Streaming: LeaseSet was not confirmed in ", garlic::LEASESET_CONFIRMATION_TIMEOUT,
                 " milliseconds. Trying to resubmit");
        // The shared route has to go too, or PrepareRoute would pick the same tunnel and lease up
        // again.
        m_RoutingSession->SetSharedRoutingPath(nullptr);
        m_CurrentOutboundTunnel = nullptr;
        m_CurrentRemoteLease = nullptr;
        SendQuickAck();
      }
    } else if (m_RoutingSession->IsLeaseSetUpdated()) {
      LogPrint(eLogDebug, "Streaming: sending updated LeaseSet");
      SendQuickAck();
    }
  } else
    SendQuickAck();
}

// Forgets the route and its timings without choosing another; PrepareRoute does that at the next
// transmission.
void Stream::ResetRoutingPath() {
  m_CurrentOutboundTunnel = nullptr;
  m_CurrentRemoteLease = nullptr;
  m_RTT = INITIAL_RTT;
  m_RTO = INITIAL_RTO;
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
}

// Called by ResendPacket from the second unanswered attempt on. It starts window and estimators
// over and changes one end of the route.
void Stream::RestartPath() {
  m_RTO = INITIAL_RTO;
  m_WindowDropTargetSize = INITIAL_WINDOW_SIZE;
  m_LastWindowDropSize = 0;
  m_WindowIncCounter = 0;
  m_IsInitialPhase = true;
  m_IsFirstRttSample = true;
  m_IsWindowChanged = true;
  // With the marker at zero, the first acknowledgement past packet 0 ends the initial phase.
  m_DropWindowDelaySequenceNumber = 0;
  m_LastACKRecieveTime = 0;
  m_ACKRecieveInterval = m_AckDelay;
  // Has to follow the lines above, as the pacing time depends on the target size and the initial
  // phase.
  UpdatePacingTime();
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
  // The two ends take turns, as it is not known which one failed: attempt 2 changes the remote
  // lease, attempt 3 the outbound tunnel, attempt 4 the lease again.
  if (m_NumResendAttempts & 1) {
    SelectOutboundTunnel();
    LogPrint(eLogWarning, "Streaming: Resend #", m_NumResendAttempts,
             ", another outbound tunnel has been selected for stream with sSID=", m_SendStreamID);
  } else {
    CancelRemoteLeaseChange();
    UpdateCurrentRemoteLease();
    LogPrint(eLogWarning, "Streaming: Resend #", m_NumResendAttempts,
             ", another remote lease has been selected for stream with rSID=", m_RecvStreamID, ", sSID=",
             m_SendStreamID);
  }
}

}  // namespace stream
}  // namespace i2p
