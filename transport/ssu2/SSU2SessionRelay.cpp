// Relay and hole punching: Alice asks Bob to introduce her to a firewalled
// Charlie, Bob passes the request on, Charlie answers through Bob and punches
// a hole towards Alice, and Alice starts her handshake on whichever of the
// two answers comes first.

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPBuilders.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2OutOfSession.h"
#include "transport/ssu2/SSU2RelayBlocks.h"
#include "transport/ssu2/SSU2RelayHost.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

// Used twice: OpenSealedPacket refuses anything shorter, and ProcessHolePunch subtracts it from
// the packet length to get the payload length. The 16 is the AEAD tag.
constexpr size_t SSU2_SEALED_PACKET_OVERHEAD = SSU2_HEADER_SIZE + SSU2_SHORT_HEADER_EXTENSION_SIZE + 16;
// Flag 1, nonce 4, relay tag 4, time 4, version 1 and the endpoint size 1 make 15 bytes.
constexpr size_t SSU2_RELAY_REQUEST_ENDPOINT_OFFSET = 15;  // flag .. asz
// The 3-byte block header plus the 15 fixed bytes, because the room in Introduce counts from the
// start of the payload, not of the body.
constexpr size_t SSU2_RELAY_REQUEST_ENDPOINT_RESERVE = 18;
// Flag 1, code 1, nonce 4, time 4, version 1 and the endpoint size 1 make 12 bytes.
constexpr size_t SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET = 12;
constexpr size_t SSU2_RELAY_INTRO_ROUTERINFO_RESERVE = 32;

uint32_t Seconds() { return static_cast<uint32_t>(i2p::util::GetMillisecondsSinceEpoch() / 1000); }

}  // namespace

// ---------------------------------------------------------------- sending

uint32_t SSU2Session::SendBlocks(const uint8_t* payload, size_t len, uint8_t flags, bool keep) {
  const uint32_t packetNum = SendData(payload, len, flags);
  if (!packetNum && !keep) return 0;
  // A kept packet goes into m_SentPackets, where Resend finds it and sends it again under a new
  // number until it is acknowledged.
  if (keep && len <= SSU2_MAX_PACKET_SIZE) {
    auto packet = m_Server.GetSentPacketsPool().AcquireShared();
    // The plain payload is kept, not the sealed packet: every resend has another packet number, so
    // header and nonce change and it must be encrypted anew.
    std::memcpy(packet->payload, payload, len);
    packet->payloadSize = len;
    packet->sendTime = i2p::util::GetMillisecondsSinceEpoch();
    // Lowers the bound of the earliest due time if needed; otherwise IsResendDue could answer no
    // while this packet is already due.
    NoteSentPacket(packet->sendTime);
    m_SentPackets.emplace(packetNum, packet);
  }
  return packetNum;
}

// ---------------------------------------------------------------- Alice

void SSU2Session::WaitForIntroduction() {
  // ConnectAfterIntroduction acts in this state alone, and HandleRelayResponse takes it as the
  // sign that a response came inside a hole punch.
  SetState(eSSU2SessionStateIntroduced);
  ScheduleConnectTimer();
}

// Runs on Alice's session with Bob; the argument is her still unconnected session to Charlie.
// False means that no request went out and nothing was registered.
bool SSU2Session::Introduce(std::shared_ptr<SSU2Session> session, uint32_t relayTag) {
  if (!session || !relayTag) return false;
  auto charlie = session->GetRemoteIdentity();
  auto bob = GetRemoteIdentity();
  auto local = session->FindLocalAddress();
  if (!local || local->host.is_unspecified() || !local->port) {
    LogPrint(eLogWarning, "SSU2: Can't find local address to introduce");
    return false;
  }
  if (!charlie || !bob) return false;
  uint32_t nonce;
  i2p::crypto::RandBytes(&nonce, sizeof(nonce));
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  // The smaller of the session's payload limit and the stack buffer, so neither is exceeded by the
  // blocks written below.
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  uint8_t* body = payload + SSU2_BLOCK_HEADER_SIZE;
  body[0] = 0;
  htobe32buf(body + 1, nonce);
  htobe32buf(body + 5, relayTag);
  htobe32buf(body + 9, Seconds());
  body[13] = GetVersion();
  const size_t asz = CreateEndpoint(body + SSU2_RELAY_REQUEST_ENDPOINT_OFFSET,
                                    room - SSU2_RELAY_REQUEST_ENDPOINT_RESERVE,
                                    Endpoint(local->host, static_cast<uint16_t>(local->port)));
  if (!asz) return false;
  body[14] = static_cast<uint8_t>(asz);
  const size_t sigLen = m_Server.GetPrivateKeys().GetSignatureLen();
  const size_t bodyLen = SSU2_RELAY_REQUEST_ENDPOINT_OFFSET + asz + sigLen;
  // Must come before Sign, which writes sigLen bytes behind the endpoint. With a 6-byte endpoint
  // and a 64-byte signature the body is 15 + 6 + 64 = 85 bytes and the block 88.
  if (SSU2_BLOCK_HEADER_SIZE + bodyLen > room) return false;
  SignedData s;
  // Covers nonce to endpoint, without the flag in body[0]. Charlie rebuilds the same data in
  // HandleRelayIntro from both hashes and these bytes, so a change of layout here has to be made
  // there too.
  FillRelayRequestSignedData(s, bob->GetIdentHash(), charlie->GetIdentHash(), body + 1, 14 + asz);
  s.Sign(m_Server.GetPrivateKeys(), body + SSU2_RELAY_REQUEST_ENDPOINT_OFFSET + asz);
  payload[0] = eSSU2BlkRelayRequest;
  htobe16buf(payload + 1, static_cast<uint16_t>(bodyLen));
  size_t size = SSU2_BLOCK_HEADER_SIZE + bodyLen;
  size += CreatePaddingBlock(payload + size, room - size);
  // Registered before sending, on the session with Bob, since his RelayResponse arrives there and
  // is matched by nonce alone.
  m_RelaySessions.emplace(nonce, std::make_pair(session, i2p::util::GetSecondsSinceEpoch()));
  // Both sides derive the connection IDs from the nonce. The hole punch is expected to name ~c as
  // its source, which HandleRelayResponse compares, so the IDs must be set before the server files
  // the session under them.
  const uint64_t c = NonceConnID(nonce);
  session->SetSourceConnID(c);
  session->SetDestConnID(~c);
  m_Server.AddSession(session);
  SendBlocks(payload, size, 0, true);
  return true;
}

// Reached from the hole punch and from the relayed response. The first caller moves the state on,
// so the second returns at the check and no second handshake starts.
void SSU2Session::ConnectAfterIntroduction() {
  if (GetState() != eSSU2SessionStateIntroduced) return;
  SetState(eSSU2SessionStateTokenReceived);
  auto self = shared_from_this();
  if (m_Server.AddPendingOutgoingSession(self)) {
    // Drops the entry under the nonce's connection ID, which served only to receive the hole
    // punch; the session is now listed as a pending outgoing one.
    m_Server.RemoveSession(GetConnID());
    if (auto ident = GetRemoteIdentity()) {
      if (auto router = m_Server.FindRouter(ident->GetIdentHash())) m_Server.SetLastEndpoint(router, m_RemoteEndpoint);
      LogPrint(eLogDebug, "SSU2: Connecting after introduction to ", ident->GetIdentHash().ToBase64());
    }
    Connect();
  } else {
    LogPrint(eLogError, "SSU2: Session ", GetConnID(), " is already pending");
    if (auto relay = m_Server.GetRelayHost()) relay->RequestRemoveSession(GetConnID());
  }
}

bool SSU2Session::OpenSealedPacket(uint8_t* buf, size_t len, uint8_t type, const char* name, uint8_t* payload) {
  const uint8_t* introKey = m_Server.GetIntroKey();
  // Unmasking the header reads mask material from the end of the packet, so this much must be
  // there before the type can even be looked at.
  if (len < SSU2_HEADER_MASK_SOURCE_SIZE) {
    LogPrint(eLogWarning, "SSU2: ", name, " message too short ", len);
    return false;
  }
  Header header = UnmaskedHeader(buf, len, introKey, introKey);
  if (header.GetType() != type) {
    LogPrint(eLogWarning, "SSU2: Unexpected message type ", static_cast<int>(header.GetType()), " instead ",
             static_cast<int>(type));
    return false;
  }
  // A separate check from the one above: with less than this the caller's subtraction of the
  // overhead would wrap around to a huge payload length.
  if (len < SSU2_SEALED_PACKET_OVERHEAD) {
    LogPrint(eLogWarning, "SSU2: ", name, " message too short ", len);
    return false;
  }
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
  const bool open = OpenWithIntroKey(header, buf, len, introKey, headerX, payload);
  m_DestConnID = bufle64toh(headerX);
  if (!open) LogPrint(eLogWarning, "SSU2: ", name, " AEAD verification failed ");
  return open;
}

bool SSU2Session::ProcessHolePunch(uint8_t* buf, size_t len) {
  LogPrint(eLogDebug, "SSU2: HolePunch");
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  if (!OpenSealedPacket(buf, len, eSSU2HolePunch, "HolePunch", payload)) return false;
  // Has to precede ConnectAfterIntroduction: the RelayResponse block inside is recognised by the
  // Introduced state, and its token should be stored before the handshake begins.
  HandlePayload(payload, len - SSU2_SEALED_PACKET_OVERHEAD);
  m_IsDataReceived = false;  // nothing is acknowledged on this session yet
  ConnectAfterIntroduction();
  return true;
}

// ---------------------------------------------------------------- Bob

size_t SSU2Session::CreateRelayIntroBlock(uint8_t* buf, size_t room, const uint8_t* request, size_t len) {
  // Called on Alice's session, so the remote identity is hers. Zero means no identity, an empty
  // request or too little room, and nothing has been written then.
  auto alice = GetRemoteIdentity();
  if (!alice || !len) return 0;
  // flag, Alice's hash, the request from its byte 1: nothing from beyond
  // the request's own end
  const size_t size = len + 32;
  if (room < size + SSU2_BLOCK_HEADER_SIZE || size > 0xFFFF) return 0;
  buf[0] = eSSU2BlkRelayIntro;
  htobe16buf(buf + 1, static_cast<uint16_t>(size));
  buf[3] = 0;
  std::memcpy(buf + 4, alice->GetIdentHash(), 32);
  // Byte 1 of the request, the nonce, lands at body offset 33, and the endpoint size at 46, where
  // HandleRelayIntro reads them. An 85-byte request gives a 117-byte body and a 120-byte block.
  std::memcpy(buf + 36, request + 1, len - 1);
  return size + SSU2_BLOCK_HEADER_SIZE;
}

void SSU2Session::HandleRelayRequest(const uint8_t* buf, size_t len) {
  auto relay = m_Server.GetRelayHost();
  auto aliceIdent = GetRemoteIdentity();
  // Nine bytes hold flag, nonce and tag, all that Bob reads himself. The signature is left for
  // Charlie to verify in HandleRelayIntro.
  if (len < 9 || !relay || !aliceIdent) return;
  const uint32_t nonce = bufbe32toh(buf + 1);
  const uint32_t tag = bufbe32toh(buf + 5);
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  auto charlie = relay->FindRelaySession(tag);
  if (!charlie) {
    LogPrint(eLogWarning, "SSU2: RelayRequest session with relay tag ", tag, " not found");
    // The refusal travels back to Alice on this same session. No endpoint or token belongs to it,
    // so 0 and false are mere fillers.
    size_t size = CreateAckBlock(payload, room);
    size += CreateRelayResponseBlock(payload + size, room - size, eSSU2RelayResponseCodeBobRelayTagNotFound, nonce,
                                     0, false);
    size += CreatePaddingBlock(payload + size, room - size);
    SendBlocks(payload, size, 0, GetRemoteVersion() >= SSU2_MIN_VERSION_FOR_RELAY_RESEND);
    return;
  }
  // Stored on Charlie's session, because his response arrives there and must find the way back to
  // Alice. A nonce already in use keeps its first entry, and a repeated request causes no second
  // intro.
  if (!charlie->m_RelaySessions.emplace(nonce, std::make_pair(shared_from_this(), i2p::util::GetSecondsSinceEpoch()))
           .second) {
    LogPrint(eLogInfo, "SSU2: Relay request nonce ", nonce, " already exists. Ignore");
    return;
  }
  auto alice = relay->FindRouterToForward(aliceIdent->GetIdentHash());
  // Not fatal: the intro still goes out, as Charlie may know Alice's record from elsewhere.
  if (!alice) LogPrint(eLogWarning, "SSU2: RelayRequest Alice's router info not found");
  size_t size = 0;
  if (alice) {
    const size_t riRoom = room > len + SSU2_RELAY_INTRO_ROUTERINFO_RESERVE ? room - len - SSU2_RELAY_INTRO_ROUTERINFO_RESERVE : 0;
    size = CreateRouterInfoBlock(payload, riRoom, alice);
    if (!size) {
      // The record does not fit beside the intro, so it goes separately as a DatabaseStore. It may
      // arrive after the intro, which is why HandleRelayIntro tries a second time.
      std::list<std::shared_ptr<I2NPMessage> > msgs{CreateDatabaseStoreMsg(alice)};
      charlie->SendI2NPMessages(msgs);
    }
  }
  const size_t intro = CreateRelayIntroBlock(payload + size, room - size, buf, len);
  if (!intro) return;
  size += intro;
  size += CreatePaddingBlock(payload + size, room - size);
  // Kept for resending whatever the peer's version, unlike the responses.
  charlie->SendBlocks(payload, size, 0, true);
}

// ---------------------------------------------------------------- Charlie

size_t SSU2Session::CreateRelayResponseBlock(uint8_t* buf, size_t room, uint8_t code, uint32_t nonce,
                                             uint64_t token, bool v4) {
  // Shared by Bob, who refuses unknown tags, and Charlie, who accepts or refuses. Returns the
  // block size with its header, or 0 if the block can't be completed; the caller must then send
  // nothing from the buffer.
  auto peer = GetRemoteIdentity();
  if (room < SSU2_BLOCK_HEADER_SIZE + SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET) return 0;
  uint8_t* body = buf + SSU2_BLOCK_HEADER_SIZE;
  buf[0] = eSSU2BlkRelayResponse;
  body[0] = 0;
  body[1] = code;
  htobe32buf(body + 2, nonce);
  htobe32buf(body + 6, Seconds());
  body[10] = SSU2_RELAY_RESPONSE_VERSION;
  size_t csz = 0;
  // Only an acceptance names an endpoint. A refusal has csz 0, so with a 64-byte signature its
  // body is 12 + 64 = 76 bytes.
  if (code == eSSU2RelayResponseCodeAccept) {
    auto local = m_Server.GetLocalAddress(v4);
    if (!local) {
      LogPrint(eLogError, "SSU2: Can't find local address for RelayResponse");
      return 0;
    }
    csz = CreateEndpoint(body + SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET,
                         room - SSU2_BLOCK_HEADER_SIZE - SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET,
                         Endpoint(local->host, static_cast<uint16_t>(local->port)));
    if (!csz) {
      LogPrint(eLogError, "SSU2: Can't create local endpoint for RelayResponse");
      return 0;
    }
  }
  body[11] = static_cast<uint8_t>(csz);
  const size_t sigLen = m_Server.GetPrivateKeys().GetSignatureLen();
  // Fifteen is the block header plus the 12 fixed bytes. This leaves the token out, which has its
  // own check further down.
  if (room < csz + sigLen + 15) {
    LogPrint(eLogError, "SSU2: Buffer for RelayResponse signature is too small ", room);
    return 0;
  }
  // Bob's own codes carry his own hash; Charlie's that of his peer, Bob
  const bool bobsCode = code && code < SSU2_FIRST_CHARLIE_CODE;
  if (!bobsCode && !peer) return 0;
  const i2p::data::IdentHash& bob = bobsCode ? m_Server.GetIdentHash() : peer->GetIdentHash();
  SignedData s;
  // Signs nonce to endpoint, leaving out flag and code. HandleRelayResponse verifies over the same
  // range.
  FillRelayResponseSignedData(s, bob, body + 2, 10 + csz);
  s.Sign(m_Server.GetPrivateKeys(), body + SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET + csz);
  size_t size = SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET + csz + sigLen;
  if (code == eSSU2RelayResponseCodeAccept) {
    // Eleven is the 3-byte block header plus the 8-byte token. For a 6-byte endpoint and a 64-byte
    // signature, size is 82, so 93 bytes are needed.
    if (room < size + 11) {
      LogPrint(eLogError, "SSU2: Buffer for RelayResponse token is too small ", room);
      return 0;
    }
    // Placed behind the signature as the last 8 bytes, where HandleRelayResponse looks for it.
    // Copied without byte swapping on both sides, as the value is opaque to Alice.
    std::memcpy(body + size, &token, 8);
    size += 8;
  }
  htobe16buf(buf + 1, static_cast<uint16_t>(size));
  return size + SSU2_BLOCK_HEADER_SIZE;
}

// Every outcome but a malformed block, a repeated nonce or a response that can't be built is
// answered through Bob; only an acceptance also sends a hole punch to Alice.
void SSU2Session::HandleRelayIntro(const uint8_t* buf, size_t len, int attempts) {
  auto relay = m_Server.GetRelayHost();
  auto bob = GetRemoteIdentity();
  if (len < SSU2_RELAY_INTRO_MIN_SIZE || !relay || !bob) return;
  const i2p::data::IdentHash aliceHash(buf + 1);
  auto alice = m_Server.FindRouter(aliceHash);
  uint8_t code = eSSU2RelayResponseCodeAccept;
  Endpoint ep;
  std::shared_ptr<const i2p::data::RouterInfo::Address> aliceAddress;
  if (!alice) {
    if (!attempts) {
      // the record may be on its way in a DatabaseStore
      std::vector<uint8_t> copy(buf, buf + len);
      // The handler runs after the current one has returned, when the caller's buffer may be gone,
      // hence the copy. The attempt count of 1 prevents a third try.
      boost::asio::post(m_Server.GetService(), [s = shared_from_this(), copy = std::move(copy)] {
        LogPrint(eLogDebug, "SSU2: RelayIntro attempt ", 1);
        s->HandleRelayIntro(copy.data(), copy.size(), 1);
      });
      return;
    }
    LogPrint(eLogWarning, "SSU2: RelayIntro unknown router to introduce");
    code = eSSU2RelayResponseCodeCharlieAliceIsUnknown;
  } else {
    // Offset 46 is flag 1, Alice's hash 32, then nonce, tag, time and version, 13 bytes together.
    const size_t asz = buf[46];
    const size_t sigLen = alice->GetIdentity()->GetSignatureLen();
    if (len < SSU2_RELAY_INTRO_MIN_SIZE + asz + sigLen) {
      LogPrint(eLogWarning, "SSU2: Malformed RelayIntro len=", len);
      return;
    }
    SignedData s;
    // Our own hash stands in Charlie's place, so a request signed for another Charlie, or through
    // another Bob, fails to verify.
    FillRelayRequestSignedData(s, bob->GetIdentHash(), m_Server.GetIdentHash(), buf + 33, 14 + asz);
    if (!s.Verify(alice->GetIdentity(), buf + SSU2_RELAY_INTRO_MIN_SIZE + asz)) {
      LogPrint(eLogWarning, "SSU2: RelayIntro signature verification failed");
      code = eSSU2RelayResponseCodeCharlieSignatureFailure;
    } else if (!ExtractEndpoint(buf + SSU2_RELAY_INTRO_MIN_SIZE, asz, ep)) {
      LogPrint(eLogWarning, "SSU2: RelayIntro can't extract endpoint");
      code = eSSU2RelayResponseCodeCharlieAliceIsUnknown;
    } else if (ep.address().is_unspecified() || !ep.port()) {
      LogPrint(eLogWarning, "SSU2: RelayIntro invalid endpoint");
      code = eSSU2RelayResponseCodeCharlieAliceIsUnknown;
    } else if (!relay->IsSupported(ep.address())) {
      LogPrint(eLogWarning, "SSU2: RelayIntro unsupported address");
      code = eSSU2RelayResponseCodeCharlieUnsupportedAddress;
    } else if (!(aliceAddress = alice->GetSSU2Address(ep.address().is_v4()))) {
      LogPrint(eLogWarning, "SSU2: RelayIntro address for endpoint not found");
      code = eSSU2RelayResponseCodeCharlieAliceIsUnknown;
    }
  }
  const uint32_t nonce = bufbe32toh(buf + 33);
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  // a token only for an endpoint that is going to use it
  const uint64_t token = code == eSSU2RelayResponseCodeAccept ? m_Server.GetIncomingToken(ep) : 0;
  size_t size = CreateRelayResponseBlock(payload, room, code, nonce, token, ep.address().is_v4());
  if (!size) return;
  if (code == eSSU2RelayResponseCodeAccept) {
    auto holePunch = std::make_shared<SSU2HolePunchSession>(m_Server, nonce, ep, aliceAddress);
    // The session is keyed by the nonce, so a repeated intro fails here and neither a second hole
    // punch nor a second response is sent.
    if (!m_Server.AddSession(holePunch)) {
      LogPrint(eLogInfo, "SSU2: Relay intro nonce ", nonce, " already exists. Ignore");
      return;
    }
    // Sent before padding is appended, so the hole punch gets the bare response block. The same
    // signed bytes then go to Bob, and Alice can use whichever arrives.
    holePunch->SendHolePunch(payload, size);
  }
  size += CreatePaddingBlock(payload + size, room - size);
  SendBlocks(payload, size, 0, GetRemoteVersion() >= SSU2_MIN_VERSION_FOR_RELAY_RESEND);
}

// ---------------------------------------------------------------- Bob and Alice

void SSU2Session::HandleRelayResponse(const uint8_t* buf, size_t len) {
  if (len < 6) return;
  const uint32_t nonce = bufbe32toh(buf + 2);
  // Three cases share this method: Alice reading a hole punch, Bob passing an answer on, and Alice
  // reading the answer Bob passed on. The state separates the first, the stored session the other
  // two.
  if (GetState() == eSSU2SessionStateIntroduced) {
    // inside Charlie's HolePunch
    if (~NonceConnID(nonce) != m_DestConnID)
      LogPrint(eLogWarning, "SSU2: Relay response nonce mismatch ", nonce, " connID=", m_DestConnID);
    if (len >= 8) {
      uint64_t token;
      std::memcpy(&token, buf + len - 8, 8);
      m_Server.UpdateOutgoingToken(m_RemoteEndpoint, token,
                                   static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + SSU2_TOKEN_EXPIRATION_TIMEOUT));
    }
    return;
  }
  auto it = m_RelaySessions.find(nonce);
  if (it == m_RelaySessions.end()) {
    LogPrint(eLogDebug, "SSU2: RelayResponse unknown nonce ", nonce);
    return;
  }
  auto session = it->second.first;
  // The pointer is copied first because erasing destroys the pair. With the entry gone, a resent
  // response ends above as an unknown nonce.
  m_RelaySessions.erase(it);
  if (!session) return;
  // Bob stored Alice's running session under the nonce, while Alice stored one that has yet to
  // connect, so this tells the two roles apart.
  if (session->IsEstablished()) {
    // Bob: back to Alice as it came
    uint8_t payload[SSU2_MAX_PACKET_SIZE];
    const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
    if (len + SSU2_BLOCK_HEADER_SIZE > room) return;
    payload[0] = eSSU2BlkRelayResponse;
    htobe16buf(payload + 1, static_cast<uint16_t>(len));
    // Copied byte for byte, since Charlie's signature covers these bytes and Alice verifies it
    // with his key.
    std::memcpy(payload + SSU2_BLOCK_HEADER_SIZE, buf, len);
    size_t size = len + SSU2_BLOCK_HEADER_SIZE;
    size += CreatePaddingBlock(payload + size, room - size);
    session->SendBlocks(payload, size, 0, GetRemoteVersion() >= SSU2_MIN_VERSION_FOR_RELAY_RESEND);
    return;
  }
  // Alice: the answer about her pending session to Charlie
  const uint8_t code = buf[1];
  if (code != eSSU2RelayResponseCodeAccept) {
    LogPrint(eLogInfo, "SSU2: RelayResponse status code=", static_cast<int>(code), " nonce=", nonce);
    session->Done();
    return;
  }
  auto charlie = session->GetRemoteIdentity();
  auto bob = GetRemoteIdentity();
  // A block too short to hold the size byte gets 0 here and is then rejected by the length check
  // below, without reading past its end.
  const size_t csz = len >= SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET ? buf[11] : 0;
  if (!charlie || !bob || len < SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET + csz + charlie->GetSignatureLen()) {
    LogPrint(eLogWarning, "SSU2: Malformed RelayResponse len=", len);
    session->Done();
    return;
  }
  SignedData s;
  FillRelayResponseSignedData(s, bob->GetIdentHash(), buf + 2, 10 + csz);
  if (!s.Verify(charlie, buf + SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET + csz)) {
    LogPrint(eLogWarning, "SSU2: RelayResponse signature verification failed");
    session->Done();
    return;
  }
  if (session->GetState() != eSSU2SessionStateIntroduced) return;  // the hole punch came first
  Endpoint ep;
  // Unlike the failures above, this leaves the pending session alone, so a later hole punch can
  // still start it.
  if (!ExtractEndpoint(buf + SSU2_RELAY_RESPONSE_ENDPOINT_OFFSET, csz, ep)) {
    LogPrint(eLogWarning, "SSU2: RelayResponse can't extract endpoint");
    return;
  }
  // Endpoint and token must be in place before ConnectAfterIntroduction, which records this
  // endpoint as the router's last one and starts the handshake.
  session->SetRemoteEndpoint(ep);
  uint64_t token;
  std::memcpy(&token, buf + len - 8, 8);
  m_Server.UpdateOutgoingToken(ep, token,
                               static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + SSU2_TOKEN_EXPIRATION_TIMEOUT));
  session->ConnectAfterIntroduction();
}

}  // namespace transport
}  // namespace i2p
