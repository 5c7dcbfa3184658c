// The first datagram of an incoming session, and the exchange that gives
// Alice a token when she holds none: TokenRequest and Retry. Both packets are
// sealed with Bob's intro key, are never kept and never resent.

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

// Sorts the first datagram of an incoming session by type, and carries out the exchange that gets
// Alice a token. SendTokenRequest files the session as pending for its endpoint and asks with a
// zero token; on Bob's side ProcessTokenRequest opens the packet and answers through SendRetry;
// back at Alice, ProcessRetry stores the token and goes straight on to SendSessionRequest. Both
// packets pass through SendWithIntroKey and OpenWithIntroKey, which must agree on the associated
// data (clear header plus clear extension) and on the nonce taken from the packet number.
constexpr size_t SSU2_SHORT_HEADERS_SIZE = SSU2_HEADER_SIZE + SSU2_SHORT_HEADER_EXTENSION_SIZE;
constexpr size_t SSU2_MIN_TOKEN_REQUEST_SIZE = SSU2_SHORT_HEADERS_SIZE + 16;
constexpr size_t SSU2_MIN_RETRY_SIZE = SSU2_SHORT_HEADERS_SIZE + 16;
constexpr size_t SSU2_TOKEN_REQUEST_PADDING_ROOM = 18;
// The 56 bytes are shared by all blocks of a Retry: 49 for address and termination together, which
// leaves 7 for the date and time. The 16-byte tag is not counted here and has to be added to the
// buffer.
constexpr size_t SSU2_RETRY_BLOCKS_ROOM = 56;
constexpr size_t SSU2_RETRY_ADDRESS_ROOM = 49;

}  // namespace

void SSU2Session::FillLongHeader(Header& header, uint8_t type) const {
  header.SetConnID(m_DestConnID);
  // The packet number is random because it becomes the AEAD nonce, and the intro key is the same
  // for every such packet: a counter starting anew with each session would repeat nonces under one
  // key.
  i2p::crypto::RandBytes(header.buf + 8, 4);
  header.SetType(type);
  header.buf[13] = GetVersion();
  header.buf[14] = static_cast<uint8_t>(m_Server.GetNetID());
  header.buf[15] = 0;
}

// Encrypts the payload in place, so room must cover size plus the 16-byte tag. If encryption fails
// nothing is sent and the caller is not told.
void SSU2Session::SendWithIntroKey(Header& header, uint8_t* headerX, uint8_t* payload, size_t size, size_t room,
                                   const uint8_t* introKey) {
  // The copy is taken before anything is masked: the receiver authenticates the clear bytes, and
  // both header and headerX are overwritten below.
  uint8_t ad[SSU2_SHORT_HEADERS_SIZE];  // the clear header and extension
  std::memcpy(ad, header.buf, SSU2_HEADER_SIZE);
  std::memcpy(ad + SSU2_HEADER_SIZE, headerX, SSU2_SHORT_HEADER_EXTENSION_SIZE);
  uint8_t nonce[12];
  CreateNonce(header.GetPacketNum(), nonce);
  if (!m_Server.AEADChaCha20Poly1305Encrypt(payload, size, ad, sizeof(ad), introKey, nonce, payload, room)) return;
  size += 16;
  // Header masking in SSU2 samples the end of the packet, so it can only be done once the payload
  // is encrypted and size includes the tag.
  MaskHeader(header, introKey, introKey, payload + size);
  EncryptHeaderExtension(headerX, SSU2_SHORT_HEADER_EXTENSION_SIZE, introKey);
  m_Server.Send(header.buf, SSU2_HEADER_SIZE, headerX, SSU2_SHORT_HEADER_EXTENSION_SIZE, payload, size,
                m_RemoteEndpoint);
}

// Expects the header already unmasked and len to cover both headers and the 16-byte tag; with a
// smaller len the unsigned subtraction would wrap, so callers check the minimum first. headerX is
// filled even when the result is false.
bool SSU2Session::OpenWithIntroKey(const Header& header, const uint8_t* buf, size_t len, const uint8_t* introKey,
                                   uint8_t* headerX, uint8_t* payload) {
  uint8_t ad[SSU2_SHORT_HEADERS_SIZE];
  std::memcpy(ad, header.buf, SSU2_HEADER_SIZE);
  m_Server.ChaCha20(buf + SSU2_HEADER_SIZE, SSU2_SHORT_HEADER_EXTENSION_SIZE, introKey, SSU2_ZERO_NONCE,
                    ad + SSU2_HEADER_SIZE);
  std::memcpy(headerX, ad + SSU2_HEADER_SIZE, SSU2_SHORT_HEADER_EXTENSION_SIZE);
  uint8_t nonce[12];
  CreateNonce(header.GetPacketNum(), nonce);
  return m_Server.AEADChaCha20Poly1305Decrypt(buf + SSU2_SHORT_HEADERS_SIZE, len - SSU2_SHORT_HEADERS_SIZE - 16, ad,
                                              sizeof(ad), introKey, nonce, payload, SSU2_MAX_PACKET_SIZE);
}

// The caller has already unmasked connID. It is written over the masked bytes of the copied
// header, because the whole clear header is associated data later on.
bool SSU2Session::ProcessFirstIncomingMessage(uint64_t connID, uint8_t* buf, size_t len) {
  m_SourceConnID = connID;
  Header header;
  std::memcpy(header.buf, buf, SSU2_HEADER_SIZE);
  header.SetConnID(connID);
  // Only the second eight bytes are still masked; the type that the switch needs is among them.
  MaskHeaderWord2(header, m_Server.GetIntroKey(), buf + len);
  switch (header.GetType()) {
    case eSSU2SessionRequest:
      return ProcessSessionRequest(header, buf, len);
    case eSSU2TokenRequest:
      return ProcessTokenRequest(header, buf, len);
    case eSSU2PeerTest: {
      if (len < SSU2_SHORT_HEADERS_SIZE) {
        LogPrint(eLogWarning, "SSU2: PeerTest message too short ", len);
        return true;
      }
      uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
      // Only the extension is decrypted, to name the other connection ID in the log; the payload
      // is left unread.
      m_Server.ChaCha20(buf + SSU2_HEADER_SIZE, sizeof(headerX), m_Server.GetIntroKey(), SSU2_ZERO_NONCE, headerX);
      LogPrint(eLogWarning, "SSU2: Unexpected PeerTest message SourceConnID=", connID,
               " DestConnID=", bufle64toh(headerX));
      return true;
    }
    case eSSU2HolePunch:
      LogPrint(eLogDebug, "SSU2: Late HolePunch for ", connID);
      return true;
    default:
      LogPrint(eLogWarning, "SSU2: Unexpected message type ", static_cast<int>(header.GetType()), " from ",
               m_RemoteEndpoint, " of ", len, " bytes");
      return false;
  }
}

// ---------------------------------------------------------------- TokenRequest

void SSU2Session::SendTokenRequest() {
  if (!m_Address) return;
  // Has to come before FillLongHeader, which writes GetVersion() into byte 13.
  if (m_Server.GetVersion() > 2) SetVersion(m_Address->v);
  // The pending table has one place per remote endpoint. If another attempt already holds it, this
  // session ends itself instead of sending a second request there.
  if (!m_Server.AddPendingOutgoingSession(shared_from_this())) {
    LogPrint(eLogWarning, "SSU2: TokenRequest request to ", m_RemoteEndpoint, " already pending");
    Terminate();
    return;
  }
  Header header;
  FillLongHeader(header, eSSU2TokenRequest);
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
  htole64buf(headerX, m_SourceConnID);
  std::memset(headerX + 8, 0, 8);  // no token
  // The last 16 bytes are for the tag that SendWithIntroKey appends in place.
  uint8_t payload[SSU2_DATETIME_BLOCK_SIZE + SSU2_TOKEN_REQUEST_PADDING_ROOM + 16];
  size_t size = CreateDateTimeBlock(payload, sizeof(payload));
  size += CreatePaddingBlock(payload + size, SSU2_TOKEN_REQUEST_PADDING_ROOM);
  SendWithIntroKey(header, headerX, payload, size, sizeof(payload), m_Address->i);
}

bool SSU2Session::ProcessTokenRequest(Header& header, uint8_t* buf, size_t len) {
  // This also guards the subtractions below. With SSU2's 32-byte long header the minimum is 32 +
  // 16 = 48, so a 60-byte packet carries 12 bytes of blocks.
  if (len < SSU2_MIN_TOKEN_REQUEST_SIZE) {
    LogPrint(eLogWarning, "SSU2: Incorrect TokenRequest len ", len);
    return false;
  }
  const uint8_t version = header.buf[13];
  if (version < SSU2_MIN_VERSION || version > SSU2_MAX_VERSION) {
    LogPrint(eLogWarning, "SSU2: TokenRequest protocol version ", static_cast<int>(version), " is not supported");
    return false;
  }
  if (m_Server.GetVersion() > 2) SetVersion(version);
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE], payload[SSU2_MAX_PACKET_SIZE];
  const bool open = OpenWithIntroKey(header, buf, len, m_Server.GetIntroKey(), headerX, payload);
  m_DestConnID = bufle64toh(headerX);
  if (!open) {
    LogPrint(eLogWarning, "SSU2: TokenRequest AEAD verification failed ");
    return false;
  }
  SetState(eSSU2SessionStateTokenRequestReceived);
  // The blocks are handled before the answer is built, since SendRetry looks at
  // m_TerminationReason to choose between a token and a refusal.
  HandlePayload(payload, len - SSU2_MIN_TOKEN_REQUEST_SIZE);
  SendRetry();
  return true;
}

// ---------------------------------------------------------------- Retry

void SSU2Session::SendRetry() {
  Header header;
  FillLongHeader(header, eSSU2Retry);
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE];
  htole64buf(headerX, m_SourceConnID);
  // a refusal carries no token
  const uint64_t token = m_TerminationReason ? 0 : m_Server.GetIncomingToken(m_RemoteEndpoint);
  // The token is copied as raw bytes, without a byte order conversion, just as ProcessRetry reads
  // it. GetIncomingToken hands out the same token for an endpoint until it nears expiry, so
  // repeated requests get equal tokens.
  std::memcpy(headerX + 8, &token, 8);
  uint8_t payload[SSU2_RETRY_BLOCKS_ROOM + 16];
  size_t size = CreateDateTimeBlock(payload, sizeof(payload));
  const size_t address = CreateAddressBlock(payload + size, SSU2_RETRY_ADDRESS_ROOM, m_RemoteEndpoint);
  size += address;
  // Address and termination share the 49 bytes: an IPv4 address block takes 9 and leaves 40 for
  // the termination block. Padding is then bounded by what remains of the 56.
  if (m_TerminationReason) size += CreateTerminationBlock(payload + size, SSU2_RETRY_ADDRESS_ROOM - address);
  size += CreatePaddingBlock(payload + size, SSU2_RETRY_BLOCKS_ROOM - size);
  SendWithIntroKey(header, headerX, payload, size, sizeof(payload), m_Server.GetIntroKey());
}

bool SSU2Session::ProcessRetry(uint8_t* buf, size_t len) {
  if (!m_Address) return false;
  const uint8_t* introKey = m_Address->i;
  Header header = UnmaskedHeader(buf, len, introKey, introKey);
  if (header.GetType() != eSSU2Retry) {
    LogPrint(eLogWarning, "SSU2: Unexpected message type ", static_cast<int>(header.GetType()), " instead ",
             static_cast<int>(eSSU2Retry));
    return false;
  }
  if (len < SSU2_MIN_RETRY_SIZE) {
    LogPrint(eLogWarning, "SSU2: Retry message too short ", len);
    return false;
  }
  // Anyone who can send from Bob's endpoint may know his intro key: a Retry
  // that does not name this attempt must neither end it nor steer it.
  if (header.GetConnID() != m_SourceConnID) {
    LogPrint(eLogWarning, "SSU2: Retry for connection ", header.GetConnID(), " is not for ", m_SourceConnID);
    return false;
  }
  uint8_t headerX[SSU2_SHORT_HEADER_EXTENSION_SIZE], payload[SSU2_MAX_PACKET_SIZE];
  if (!OpenWithIntroKey(header, buf, len, introKey, headerX, payload)) {
    LogPrint(eLogWarning, "SSU2: Retry AEAD verification failed");
    return false;
  }
  uint64_t token;
  std::memcpy(&token, headerX + 8, 8);
  // A second Retry with the token just used answers a resent SessionRequest:
  // starting over would take a new key that Bob, already past SessionRequest,
  // never reads.
  if (token && token == m_SessionRequestToken && GetState() == eSSU2SessionStateSessionRequestSent) {
    LogPrint(eLogDebug, "SSU2: Repeated Retry from ", m_RemoteEndpoint, " ignored");
    return true;
  }
  // Kept per endpoint, so that FindOutgoingToken can supply it to a later attempt. A zero token is
  // a refusal and must not replace one already stored.
  if (token) {
    const auto expiry = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + SSU2_TOKEN_EXPIRATION_TIMEOUT);
    m_Server.UpdateOutgoingToken(m_RemoteEndpoint, token, expiry);
  }
  SetState(eSSU2SessionStateTokenReceived);
  // The payload is handled even when the token is zero, because a refusal brings its termination
  // block there.
  HandlePayload(payload, len - SSU2_MIN_RETRY_SIZE);
  if (!token) {
    LogPrint(eLogWarning, "SSU2: Retry token is zero");
    return false;
  }
  return SendSessionRequest(token);
}

}  // namespace transport
}  // namespace i2p
