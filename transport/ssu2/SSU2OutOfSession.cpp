/*
 * Sends and answers datagrams sealed under the peer's intro key, with no handshake before them,
 * for peer tests and hole punches. Both sessions keep a copy of the data they send, so that a
 * timer can build a fresh packet from it for each resend until an answer arrives or the resend
 * limit is reached. A peer test moves forward by message number and ends itself after message 6 or
 * 7. A hole punch lasts until the peer's first message, then turns into an ordinary incoming
 * session.
 */
#include "transport/ssu2/SSU2OutOfSession.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2RelayBlocks.h"
#include "transport/ssu2/SSU2RelayHost.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_SEALED_OVERHEAD = SSU2_HEADER_SIZE + SSU2_SHORT_HEADER_EXTENSION_SIZE + 16;  // 48
constexpr size_t SSU2_PEER_TEST_ADDRESS_RESERVE = 7;  // the DateTime block before it
constexpr uint8_t SSU2_PEER_TEST_VERSION = 2;

}  // namespace

// ---------------------------------------------------------------- peer test

SSU2PeerTestSession::SSU2PeerTestSession(SSU2SessionHost& server, uint64_t sourceConnID, uint64_t destConnID)
    : SSU2Session(server), m_PeerTestResendTimer(server.GetService()) {
  // A caller may pass 0 for the ID it does not have; it becomes the complement of the other, so
  // the two IDs of a test can be derived from one value.
  SetSourceConnID(sourceConnID ? sourceConnID : ~destConnID);
  SetDestConnID(destConnID ? destConnID : ~sourceConnID);
  SetState(eSSU2SessionStatePeerTest);
  SetTerminationTimeout(SSU2_PEER_TEST_TERMINATION_TIMEOUT);
}

SSU2PeerTestSession::~SSU2PeerTestSession() = default;

void SSU2PeerTestSession::Connect() { LogPrint(eLogError, "SSU2: Can't connect peer test session"); }

bool SSU2PeerTestSession::ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) {
  (void)connID, (void)buf, (void)len;
  LogPrint(eLogError, "SSU2: Can't handle incoming message in peer test session");
  return false;
}

void SSU2PeerTestSession::SendPeerTest(uint8_t msg, const uint8_t* data, size_t len,
                                       std::shared_ptr<const i2p::data::RouterInfo::Address> addr, bool delayed) {
  // Without an address there is no intro key to seal with, so nothing is stored or scheduled.
  if (!addr) return;
  SetAddress(std::move(addr));
  SendPeerTest(msg, data, len, delayed);
}

void SSU2PeerTestSession::SendPeerTest(uint8_t msg, const uint8_t* data, size_t len, bool delayed) {
  // A copy is needed because the resend timer reads the data after the caller's buffer is gone.
  m_SignedData.assign(data, data + len);
  if (!delayed) SendPeerTestPacket(msg);
  // Only messages 5 and 6 are repeated. When delayed is set, their first packet goes out at the
  // first expiry of the timer.
  if (msg == 5 || msg == 6) ScheduleResend(msg);
}

void SSU2PeerTestSession::SendPeerTestPacket(uint8_t msg) {
  auto addr = GetAddress();
  if (!addr) return;
  Header header;
  FillLongHeader(header, eSSU2PeerTest);
  header.buf[13] = SSU2_PEER_TEST_VERSION;
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
  htole64buf(headerX, GetSourceConnID());
  std::memset(headerX + 8, 0, 8);  // no token
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  // Leaves 16 bytes of the buffer free after the payload, so the blocks fill at most 1484 bytes.
  const size_t room = std::min(GetMaxPayloadSize(), sizeof(payload) - 16);
  size_t size = CreateDateTimeBlock(payload, room);
  // Messages 6 and 7 tell the receiver how its endpoint looks from here; the receiving side keeps
  // it in HandleAddress.
  if (msg == 6 || msg == 7)
    size += CreateAddressBlock(payload + size, room - SSU2_PEER_TEST_ADDRESS_RESERVE, GetRemoteEndpoint());
  // The signed data is passed on as it was received or given, since any change would break its
  // signature.
  size += i2p::transport::CreatePeerTestBlock(payload + size, room - size, msg, eSSU2PeerTestCodeAccept, nullptr,
                                              m_SignedData.data(), m_SignedData.size());
  size += CreatePaddingBlock(payload + size, room - size);
  SendWithIntroKey(header, headerX, payload, size, sizeof(payload), addr->i);
  UpdateNumSentBytes(size + SSU2_SEALED_OVERHEAD);
}

void SSU2PeerTestSession::ScheduleResend(uint8_t msg) {
  // m_NumResends belongs to the session and is not reset between messages, so all of them draw on
  // one limit.
  if (m_NumResends >= SSU2_PEER_TEST_MAX_NUM_RESENDS) return;
  m_PeerTestResendTimer.expires_after(std::chrono::milliseconds(
      SSU2_PEER_TEST_RESEND_INTERVAL + GetServer().GetRng()() % SSU2_PEER_TEST_RESEND_VARIANCE));
  // The handler holds only a weak pointer, so a waiting timer does not keep an ended session
  // alive.
  std::weak_ptr<SSU2Session> weak = shared_from_this();
  m_PeerTestResendTimer.async_wait([weak, msg](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto s = std::static_pointer_cast<SSU2PeerTestSession>(weak.lock());
    // Cancelling cannot recall a handler that is already queued, so the progress of the test is
    // checked again here.
    if (!s || s->m_MsgNumReceived >= msg) return;
    s->SendPeerTestPacket(msg);
    s->m_NumResends++;
    s->ScheduleResend(msg);
  });
}

bool SSU2PeerTestSession::ProcessPeerTest(uint8_t* buf, size_t len) {
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  if (!OpenSealedPacket(buf, len, eSSU2PeerTest, "PeerTest", payload)) return false;
  HandlePayload(payload, len - SSU2_SEALED_OVERHEAD);
  SetIsDataReceived(false);  // nothing here is acknowledged
  return true;
}

void SSU2PeerTestSession::HandleAddress(const uint8_t* buf, size_t len) {
  // On failure m_OurEndpoint keeps its earlier value; HandlePeerTest7 takes a port of 0 as no
  // address known. The sender puts this block before the peer test block, so the endpoint is there
  // when that one is handled.
  if (!ExtractEndpoint(buf, len, m_OurEndpoint))
    LogPrint(eLogWarning, "SSU2: Can't handle address block from peer test message");
}

void SSU2PeerTestSession::HandlePeerTest(const uint8_t* buf, size_t len) {
  // The nonce takes bytes 4 to 7, so shorter blocks cannot be read.
  if (len < 8) return;
  const uint8_t msg = buf[0];
  // Message numbers may only rise, which drops repeats and late arrivals alike.
  if (msg <= m_MsgNumReceived) {
    LogPrint(eLogDebug, "SSU2: PeerTest msg num ", static_cast<int>(msg), " received after ",
             static_cast<int>(m_MsgNumReceived), ". Ignored");
    return;
  }
  const uint32_t nonce = bufbe32toh(buf + 4);
  switch (msg) {
    case 5:
      // The source connection ID has to match the one derived from the nonce, which ties the
      // message to this test.
      if (NonceConnID(nonce) != GetSourceConnID()) {
        LogPrint(eLogWarning, "SSU2: Peer test 5 nonce mismatch ", nonce, " connID=", GetSourceConnID());
        return;
      }
      m_PeerTestResendTimer.cancel();
      if (auto relay = GetServer().GetRelayHost())
        if (relay->IsForcedFirewalled(GetRemoteEndpoint().address().is_v4())) return;
      HandlePeerTest5(buf + 3, len - 3, nonce);
      break;
    case 6:
      m_PeerTestResendTimer.cancel();
      if (GetAddress())
        SendPeerTest(7, buf + 3, len - 3, false);
      else
        LogPrint(eLogWarning, "SSU2: Unknown address for peer test 6");
      EndPeerTest();
      break;
    case 7:
      m_PeerTestResendTimer.cancel();
      HandlePeerTest7();
      EndPeerTest();
      break;
    default:
      LogPrint(eLogWarning, "SSU2: PeerTest unexpected msg num ", static_cast<int>(msg));
      return;
  }
  // Set last because HandlePeerTest7 needs the number of the message that came before the present
  // one. Paths that return early leave it unchanged.
  m_MsgNumReceived = msg;
}

void SSU2PeerTestSession::HandlePeerTest5(const uint8_t* data, size_t len, uint32_t nonce) {
  (void)nonce;
  auto relay = GetServer().GetRelayHost();
  if (!relay) return;
  // Our own traffic there (a session live, pending or just ended, or any
  // datagram lately) may have opened a stateful firewall for this message.
  m_IsConnectedRecently = relay->IsInTouchWith(GetRemoteEndpoint());
  // The contact result has already been stored in the session, and the caller still records
  // message 5 as received.
  if (!GetAddress()) return;  // message 4 is still to come
  // A message from an endpoint we had no contact with got through unasked, so we are reachable.
  // After earlier contact it proves nothing, and a firewalled status set during this test is at
  // most taken back to unknown.
  if (!m_IsConnectedRecently)
    SetRouterStatus(SSU2_ROUTER_STATUS_OK);
  else if (m_IsStatusChanged && GetRouterStatus() == SSU2_ROUTER_STATUS_FIREWALLED)
    SetRouterStatus(SSU2_ROUTER_STATUS_UNKNOWN);
  SendPeerTest(6, data, len, false);
}

void SSU2PeerTestSession::HandlePeerTest7() {
  auto relay = GetServer().GetRelayHost();
  // If message 5 got through earlier, or no address block gave our endpoint, there is nothing to
  // conclude about the NAT.
  if (!relay || m_MsgNumReceived >= 5 || !m_OurEndpoint.port()) return;
  const bool v4 = m_OurEndpoint.address().is_v4();
  if (relay->GetRouterStatus(v4) != SSU2_ROUTER_STATUS_FIREWALLED) return;
  auto& server = GetServer();
  // If the peer sees another port than the one we use, the NAT maps ports per destination. A
  // matching port clears that one error and leaves any other in place.
  if (m_OurEndpoint.port() != server.GetPort(v4))
    server.SetRouterError(v4, SSU2_ERROR_SYMMETRIC_NAT);
  else if (server.GetRouterError(v4) == SSU2_ERROR_SYMMETRIC_NAT)
    server.SetRouterError(v4, SSU2_ERROR_NONE);
}

void SSU2PeerTestSession::EndPeerTest() {
  GetServer().AddConnectedRecently(GetRemoteEndpoint(), i2p::util::GetSecondsSinceEpoch());
  if (auto relay = GetServer().GetRelayHost()) relay->RequestRemoveSession(GetConnID());
}

// ---------------------------------------------------------------- hole punch

SSU2HolePunchSession::SSU2HolePunchSession(SSU2SessionHost& server, uint32_t nonce, const Endpoint& remoteEndpoint,
                                           std::shared_ptr<const i2p::data::RouterInfo::Address> addr)
    : SSU2Session(server), m_HolePunchResendTimer(server.GetService()) {
  // Both connection IDs come from the relay nonce and are complements of each other, so a side
  // that knows the nonce can work out both.
  const uint64_t c = NonceConnID(nonce);
  SetSourceConnID(~c);
  SetDestConnID(c);
  SetState(eSSU2SessionStateHolePunch);
  SetRemoteEndpoint(remoteEndpoint);
  SetAddress(addr);
  if (addr && server.GetVersion() > 2) SSU2Session::SetVersion(addr->v);
  AdjustMaxPayloadSize();
  SetTerminationTimeout(SSU2_HOLE_PUNCH_TERMINATION_TIMEOUT);
}

SSU2HolePunchSession::~SSU2HolePunchSession() = default;

void SSU2HolePunchSession::SendHolePunch(const uint8_t* relayResponseBlock, size_t len) {
  // Kept because each resend builds its packet anew, with a current DateTime block.
  m_RelayResponseBlock.assign(relayResponseBlock, relayResponseBlock + len);
  SendHolePunch();
  ScheduleResend();
}

void SSU2HolePunchSession::SendHolePunch() {
  auto addr = GetAddress();
  if (!addr) return;
  LogPrint(eLogDebug, "SSU2: Sending HolePunch to ", GetRemoteEndpoint());
  Header header;
  FillLongHeader(header, eSSU2HolePunch);
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
  htole64buf(headerX, GetSourceConnID());
  i2p::crypto::RandBytes(headerX + 8, 8);  // no token here
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(GetMaxPayloadSize(), sizeof(payload) - 16);
  size_t size = CreateDateTimeBlock(payload, room);
  size += CreateAddressBlock(payload + size, room - size, GetRemoteEndpoint());
  // If the relay response does not fit, the packet still goes out without it, as the datagram
  // itself is what opens the path.
  if (size + m_RelayResponseBlock.size() <= room) {
    std::memcpy(payload + size, m_RelayResponseBlock.data(), m_RelayResponseBlock.size());
    size += m_RelayResponseBlock.size();
  }
  size += CreatePaddingBlock(payload + size, room - size);
  SendWithIntroKey(header, headerX, payload, size, sizeof(payload), addr->i);
  UpdateNumSentBytes(size + SSU2_SEALED_OVERHEAD);
}

void SSU2HolePunchSession::ScheduleResend() {
  if (m_NumResends >= SSU2_HOLE_PUNCH_MAX_NUM_RESENDS) return;
  m_HolePunchResendTimer.expires_after(std::chrono::milliseconds(
      SSU2_HOLE_PUNCH_RESEND_INTERVAL + GetServer().GetRng()() % SSU2_HOLE_PUNCH_RESEND_VARIANCE));
  std::weak_ptr<SSU2Session> weak = shared_from_this();
  m_HolePunchResendTimer.async_wait([weak](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    auto s = std::static_pointer_cast<SSU2HolePunchSession>(weak.lock());
    // A handler already queued when the timer is cancelled stops here, because
    // ProcessFirstIncomingMessage has changed the state by then.
    if (!s || s->GetState() != eSSU2SessionStateHolePunch) return;
    s->SendHolePunch();
    s->m_NumResends++;
    s->ScheduleResend();
  });
}

bool SSU2HolePunchSession::ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) {
  m_HolePunchResendTimer.cancel();
  // Alice's SessionRequest: from here on an ordinary incoming session, which
  // files itself again once it accepts the request
  GetServer().RemoveSession(connID);
  SetState(eSSU2SessionStateUnknown);
  // The qualified call runs the base class handling; an unqualified one would come back to this
  // override.
  return SSU2Session::ProcessFirstIncomingMessage(connID, buf, len);
}

}  // namespace transport
}  // namespace i2p
