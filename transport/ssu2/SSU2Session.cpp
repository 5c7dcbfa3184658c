/*
 * Carries a session from construction through connecting to establishment and its end; packet
 * building and parsing are called from here but defined elsewhere. Connect starts the timer and
 * sends either a token request or a SessionRequest, Established drops the handshake state and
 * flushes the queue, and Terminate releases what is left. These steps are steered by one atomic
 * state, which is set before the work that depends on it. The session must already be owned by a
 * shared_ptr when the timer, Done, Established or Terminate is used, since they call
 * shared_from_this.
 */
#include "transport/ssu2/SSU2Session.h"

#include "crypto/Random.h"

#include <algorithm>
#include <sstream>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_IPV4_HEADER_SIZE = 20;
constexpr size_t SSU2_IPV6_HEADER_SIZE = 40;
// UDP header, SSU2 header and AEAD tag
constexpr size_t SSU2_PACKET_OVERHEAD = 8 + SSU2_HEADER_SIZE + 16;

}  // namespace

SSU2Session::SSU2Session(SSU2SessionHost& server, std::shared_ptr<const i2p::data::RouterInfo> in_RemoteRouter,
                         std::shared_ptr<const i2p::data::RouterInfo::Address> addr)
    : TransportSession(in_RemoteRouter, SSU2_CONNECTING_TERMINATION_TIMEOUT),
      m_Server(server),
      m_Address(addr),
      m_IncompleteMessages(server.GetIncompleteMessagesPool(), server.GetFragmentsPool()),
      m_ConnectTimer(server.GetService()) {
  // An incoming session stops here with zero connection IDs and the default payload size, to be
  // filled in later.
  if (!in_RemoteRouter || !addr) return;
  m_RemoteEndpoint = Endpoint(addr->host, static_cast<uint16_t>(addr->port));
  SetRemoteRouterParams(*in_RemoteRouter);
  i2p::crypto::RandBytes(&m_DestConnID, sizeof(m_DestConnID));
  i2p::crypto::RandBytes(&m_SourceConnID, sizeof(m_SourceConnID));
  AdjustMaxPayloadSize();
}

// Defined here because the header only forward-declares the Noise and ML-KEM types, and unique_ptr
// needs them complete to destroy them.
SSU2Session::~SSU2Session() = default;

void SSU2Session::SetRemoteRouterParams(const i2p::data::RouterInfo& router) {
  m_RemoteTransports = router.GetCompatibleTransports(false);
  // Rebuilt from zero, so that a later record without peer testing clears bits set by an earlier
  // one.
  m_RemotePeerTestTransports = 0;
  if (router.IsSSU2PeerTesting(true)) m_RemotePeerTestTransports |= i2p::data::RouterInfo::eSSU2V4;
  if (router.IsSSU2PeerTesting(false)) m_RemotePeerTestTransports |= i2p::data::RouterInfo::eSSU2V6;
  m_RemoteVersion = router.GetVersion();
}

uint8_t SSU2Session::GetTransportType() const {
  // Before an endpoint is set this reports IPv4, because a default asio endpoint holds 0.0.0.0.
  return m_RemoteEndpoint.address().is_v4() ? i2p::data::RouterInfo::eSSU2V4 : i2p::data::RouterInfo::eSSU2V6;
}

std::string SSU2Session::Describe() const {
  std::ostringstream s;
  s << m_RemoteEndpoint;
  if (auto ident = GetRemoteIdentity())
    s << " (" << i2p::data::GetIdentHashAbbreviation(ident->GetIdentHash()) << ")";
  return s.str();
}

// ---------------------------------------------------------------- connecting

void SSU2Session::Connect() {
  auto state = GetState();
  // Any other state means an attempt is already under way, waiting or over, and a second one would
  // disturb it.
  if (state != eSSU2SessionStateUnknown && state != eSSU2SessionStateTokenReceived) return;
  LogPrint(eLogDebug, "SSU2: Connecting to ", Describe());
  ScheduleConnectTimer();
  auto token = m_Server.FindOutgoingToken(m_RemoteEndpoint);
  if (!token) {
    SetState(eSSU2SessionStateUnknown);
    SendTokenRequest();
  } else if (!SendSessionRequest(token))
    Terminate();
}

void SSU2Session::ScheduleConnectTimer() {
  // A cancelled wait completes with an error code, which HandleConnectTimer ignores, so restarting
  // the timer doesn't end the session.
  m_ConnectTimer.cancel();
  m_ConnectTimer.expires_after(std::chrono::seconds(SSU2_CONNECT_TIMEOUT));
  m_ConnectTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleConnectTimer(ecode); });
}

void SSU2Session::HandleConnectTimer(const boost::system::error_code& ecode) {
  if (ecode || GetState() == eSSU2SessionStateTerminated) return;
  if (GetState() == eSSU2SessionStateIntroduced)
    LogPrint(eLogWarning, "SSU2: Session was not introduced after ", SSU2_CONNECT_TIMEOUT, " seconds");
  else
    LogPrint(eLogWarning, "SSU2: Session with ", m_RemoteEndpoint, " was not established after ",
             SSU2_CONNECT_TIMEOUT, " seconds");
  Terminate();
}

// ---------------------------------------------------------------- payload size

std::shared_ptr<const i2p::data::RouterInfo::Address> SSU2Session::FindLocalAddress() const {
  // The peer's chosen address decides the family; the endpoint is consulted only for sessions
  // without one, and an unspecified endpoint yields null.
  if (m_Address) return m_Server.GetLocalAddress(m_Address->IsV4());
  const auto& address = m_RemoteEndpoint.address();
  if (address.is_unspecified()) return nullptr;
  return m_Server.GetLocalAddress(address.is_v4());
}

// Takes the smallest of our MTU, maxMtu and the peer's published MTU. If no local SSU address is
// found, the earlier payload size stays.
void SSU2Session::AdjustMaxPayloadSize(size_t maxMtu) {
  auto local = FindLocalAddress();
  if (!local || !local->ssu) return;
  // the family the address was found for: an own address may serve both
  const bool v4 = m_Address ? m_Address->IsV4() : m_RemoteEndpoint.address().is_v4();
  size_t mtu = local->ssu->mtu > 0 ? static_cast<size_t>(local->ssu->mtu) : SSU2_MAX_PACKET_SIZE;
  mtu = std::min(mtu, maxMtu);
  if (m_Address && m_Address->ssu && m_Address->ssu->mtu > 0) {
    const size_t peer = static_cast<size_t>(m_Address->ssu->mtu);
    // mtu is 0 here only when maxMtu was 0; the peer's value then counts alone instead of being
    // lost to the minimum.
    mtu = mtu ? std::min(mtu, peer) : peer;
  }
  if (!mtu) return;
  mtu = std::clamp(mtu, SSU2_MIN_PACKET_SIZE, SSU2_MAX_PACKET_SIZE);
  // The SSU2 header is 16 bytes, so the overhead is 8 + 16 + 16 = 40. An MTU of 1400 leaves 1400 -
  // 20 - 40 = 1340 bytes over IPv4 and 1320 over IPv6.
  m_MaxPayloadSize = mtu - (v4 ? SSU2_IPV4_HEADER_SIZE : SSU2_IPV6_HEADER_SIZE) - SSU2_PACKET_OVERHEAD;
  LogPrint(eLogDebug, "SSU2: Session MTU=", mtu, ", max payload size=", m_MaxPayloadSize);
}

// ---------------------------------------------------------------- handshake packets

void SSU2Session::ResendHandshakePacket() {
  if (m_SentHandshakePacket)
    m_Server.Send(m_SentHandshakePacket->header.buf, SSU2_HEADER_SIZE, m_SentHandshakePacket->headerX,
                  SSU2_LONG_HEADER_EXTENSION_SIZE, m_SentHandshakePacket->payload,
                  m_SentHandshakePacket->payloadSize, m_RemoteEndpoint);
  // The state check matters because on Bob's side this member holds a fragment received from
  // Alice, which must not be sent back.
  if (m_SessionConfirmedFragment && GetState() == eSSU2SessionStateSessionConfirmedSent)
    m_Server.Send(m_SessionConfirmedFragment->header.buf, SSU2_HEADER_SIZE, m_SessionConfirmedFragment->payload,
                  m_SessionConfirmedFragment->payloadSize, m_RemoteEndpoint);
}

void SSU2Session::EncryptHeaderExtension(uint8_t* buf, size_t len, const uint8_t* key) {
  m_Server.ChaCha20(buf, len, key, SSU2_ZERO_NONCE, buf);
}

// ---------------------------------------------------------------- establishment and ending

void SSU2Session::Established() {
  // Set first, so that code run from here on, including the callback below, sees IsEstablished()
  // as true.
  SetState(eSSU2SessionStateEstablished);
  m_EphemeralKeys = nullptr;
  m_NoiseState.reset();
  m_SessionConfirmedFragment.reset();
  m_SentHandshakePacket.reset();
  m_PQKeys.reset();
  m_ConnectTimer.cancel();
  SetTerminationTimeout(SSU2_TERMINATION_TIMEOUT);
  // The next resend falls between 20 minutes and just under 50 minutes from now, spread at random
  // so that sessions don't all resend together.
  m_NextRouterInfoResendTime = i2p::util::GetMillisecondsSinceEpoch() + SSU2_ROUTERINFO_RESEND_INTERVAL +
                               m_Server.GetRng()() % SSU2_ROUTERINFO_RESEND_VARIANCE;
  SendQueue();
  m_Server.PeerConnected(shared_from_this());
  LogPrint(eLogDebug, "SSU2: Session with ", Describe(), " established");
  if (m_OnEstablished) {
    // Moved out before the call, so the callback runs once and may itself set a new one without
    // that being overwritten.
    auto f = std::move(m_OnEstablished);
    m_OnEstablished = nullptr;
    f();
  }
}

void SSU2Session::RunWhenEstablished(OnEstablished f) {
  if (IsEstablished()) {
    f();
    return;
  }
  if (GetState() == eSSU2SessionStateTerminated) return;
  // Chains instead of replacing: with g stored, adding f gives a function that runs g and then f.
  if (auto previous = std::move(m_OnEstablished))
    m_OnEstablished = [previous = std::move(previous), f = std::move(f)] {
      previous();
      f();
    };
  else
    m_OnEstablished = std::move(f);
}

void SSU2Session::SendPeerTestWhenEstablished() {
  // A shared pointer here would make the session own itself through m_OnEstablished and keep it
  // alive while it waits.
  RunWhenEstablished([w = weak_from_this()] {
    if (auto s = w.lock()) s->SendPeerTest();
  });
}

void SSU2Session::RequestTermination(SSU2TerminationReason reason) {
  auto state = GetState();
  // Only these states send a Termination block; a repeated request while closing sends it again
  // with the new reason. In other states the reason is not stored and the session is just ended.
  if (state == eSSU2SessionStateEstablished || state == eSSU2SessionStateClosing) {
    m_TerminationReason = reason;
    SendTermination();
    SetState(eSSU2SessionStateClosing);
  } else
    Done();
}

void SSU2Session::Done() {
  // Posting makes Terminate run on the host's loop, never inside the caller, and the captured
  // pointer keeps the session alive until then.
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->Terminate(); });
}

void SSU2Session::Terminate() {
  // The atomic exchange lets only the first caller pass, so the clean-up and the server's
  // notifications happen once.
  if (m_State.exchange(eSSU2SessionStateTerminated) == eSSU2SessionStateTerminated) return;
  auto self = shared_from_this();  // the tables may hold the last other reference
  m_ConnectTimer.cancel();
  m_OnEstablished = nullptr;
  if (m_RelayTag) m_Server.RemoveRelay(m_RelayTag);
  m_Server.AddConnectedRecently(m_RemoteEndpoint, GetLastActivityTimestamp());
  m_SentHandshakePacket.reset();
  m_SessionConfirmedFragment.reset();
  m_PathChallenge.reset();
  m_PQKeys.reset();
  // Messages handed over by other threads but not yet taken are joined to the send queue, so that
  // the next line drops both together.
  m_IntermediateQueue.MoveTo(m_SendQueue);
  DropMessages(m_SendQueue);
  SetSendQueueSize(0);
  m_SentPackets.clear();
  m_EarlierSends.clear();
  m_IncompleteMessages.Clear();
  // Releases the references held to other sessions, which could otherwise keep each other alive.
  m_RelaySessions.clear();
  m_ReceivedI2NPMsgIDs.clear();
  m_Server.RemoveSession(m_SourceConnID);
  m_Server.PeerDisconnected(self);
  if (GetRemoteIdentity())
    LogPrint(eLogDebug, "SSU2: Session with ", Describe(), " terminated");
  else
    LogPrint(eLogDebug, "SSU2: Session with ", m_RemoteEndpoint, " terminated");
}

}  // namespace transport
}  // namespace i2p
