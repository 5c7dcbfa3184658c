// The first two messages of the Noise handshake: SessionRequest (Alice to
// Bob) and SessionCreated (Bob to Alice), with the ML-KEM frames of versions
// 3 and 4. Both are built in place in the kept handshake packet, so that a
// resend sends the same bytes.
//
// The transcript: the clear header with the first 16 bytes of its extension,
// then the ephemeral key, then the agreement; from version 3 on the Noise
// names of ML-KEM start it and Bob's router hash follows them.

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/HKDF.h"
#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_LONG_HEADERS_SIZE = SSU2_HEADER_SIZE + SSU2_LONG_HEADER_EXTENSION_SIZE;  // 64
// A SessionCreated with empty contents is 64 bytes of headers plus the 16-byte AEAD tag, so 80.
// The 90 for a SessionRequest leaves 90 - 64 - 16 = 10 bytes of blocks at least.
constexpr size_t SSU2_MIN_SESSION_REQUEST_SIZE = 90;
// The same 10 bytes of blocks with a second AEAD frame: 64 for the headers, 16 for the tag of the
// key frame, 16 for the tag of the blocks, 10 for the blocks, 106 in sum. The key length itself is
// added where the check is made.
constexpr size_t SSU2_MIN_PQ_SESSION_REQUEST_OVERHEAD = 106;  // beside the encapsulation key
constexpr size_t SSU2_MIN_SESSION_CREATED_SIZE = 80;
constexpr size_t SSU2_SESSION_REQUEST_MAX_PADDING = 32;
constexpr size_t SSU2_SESSION_CREATED_MAX_PADDING = 64;
// These two size stack buffers in both directions, and equal the ML-KEM-768 lengths. ML-KEM-1024,
// with 1568 bytes for key and ciphertext, would overrun them, so a version that uses a larger
// parameter set has to raise both first.
constexpr size_t SSU2_MAX_MLKEM_KEY_LEN = 1184;
constexpr size_t SSU2_MAX_MLKEM_CT_LEN = 1088;
constexpr uint8_t SSU2_RELAY_TAG_REQUEST_BLOCK = 15;
constexpr uint8_t SSU2_RELAY_TAG_BLOCK = 16;
constexpr uint8_t SSU2_NEW_TOKEN_BLOCK = 17;

// Type version + 2 is the ML-KEM of a post-quantum version.
uint16_t MLKEMType(int version) { return static_cast<uint16_t>(version + 2); }

// Needs the header and extension in clear. A sender calls it before MaskHeader and
// EncryptHeaderExtension, a receiver passes its unmasked copies; otherwise the two hashes differ
// and the next AEAD check fails. The ephemeral key behind the 16 bytes is hashed by the caller in
// a separate step.
void MixHeaders(i2p::crypto::NoiseSymmetricState& state, const SSU2Header& header, const uint8_t* headerX) {
  state.MixHash({{header.buf, SSU2_HEADER_SIZE}, {headerX, SSU2_SHORT_HEADER_EXTENSION_SIZE}});
}

}  // namespace

// Falls back to 2 for whatever it can't take and reports whether the wish was met: 4 with too
// small an m_MaxPayloadSize sets 2 and returns false, 2 sets 2 and returns true. The payload size
// therefore has to be known before the call.
bool SSU2Session::SetVersion(int version) {
  int v = 2;
  if (version == 3 || (version == 4 && m_MaxPayloadSize >= SSU2_MIN_PAYLOAD_SIZE_FOR_VERSION_4)) v = version;
  TransportSession::SetVersion(static_cast<uint8_t>(v));
  return v == version;
}

// Derives from the chaining key as it stands now, so the moment of the call matters: both sides
// must ask for the SessionCreated key after SessionRequest is complete and before the next MixKey.
// m_NoiseState must exist.
void SSU2Session::HeaderKey(const char* info, uint8_t* key) const {
  i2p::crypto::HKDF(m_NoiseState->m_CK, nullptr, 0, info, key, 32);
}

// Both sides pass Bob's static key and Bob's router hash, Alice from his address and identity, Bob
// from his own. The version must be settled before, as it selects the initial state; routerHash is
// ignored for version 2.
void SSU2Session::InitNoiseState(const uint8_t* rs, const uint8_t* routerHash) {
  if (!m_NoiseState) m_NoiseState = std::make_unique<i2p::crypto::NoiseSymmetricState>();
  const int version = GetVersion();
  if (version > 2) {
    i2p::crypto::InitNoiseXKStateMLKEM1(*m_NoiseState, MLKEMType(version), rs);
    m_NoiseState->MixHash(routerHash, 32);
  } else
    i2p::crypto::InitNoiseXKState1(*m_NoiseState, rs);
}

// ---------------------------------------------------------------- SessionRequest

bool SSU2Session::SendSessionRequest(uint64_t token) {
  if (!m_Address || !GetRemoteIdentity()) return false;
  // The result is ignored on purpose of the fallback: if the address's version can't be used, the
  // request goes out as version 2. It has to precede the ML-KEM choice and the frame size, which
  // depend on it.
  if (m_Server.GetVersion() > 2) SetVersion(m_Address->v);
  const int version = GetVersion();
  m_EphemeralKeys = m_Server.GetNextX25519KeysPair();
  if (!m_EphemeralKeys) return false;
  m_SentHandshakePacket = std::make_unique<HandshakePacket>();
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  m_SentHandshakePacket->sendTime = ts;
  Header& header = m_SentHandshakePacket->header;
  uint8_t* headerX = m_SentHandshakePacket->headerX;
  uint8_t* payload = m_SentHandshakePacket->payload;
  FillLongHeader(header, eSSU2SessionRequest);
  htole64buf(headerX, m_SourceConnID);
  // Copied as eight opaque bytes without a byte order change, and read back the same way by
  // ProcessSessionRequest, unlike the connection ID, which is little-endian on the wire.
  std::memcpy(headerX + 8, &token, 8);
  std::memcpy(headerX + 16, m_EphemeralKeys->GetPublicKey(), 32);
  size_t frame = 0;  // the ML-KEM frame before the blocks
  if (version > 2) {
    m_PQKeys = i2p::crypto::CreateMLKEMKeys(MLKEMType(version));
    if (!m_PQKeys) return false;
    m_PQKeys->GenerateKeys();
    // Space for the encrypted key and its 16-byte tag. The blocks are written behind it, and size
    // counts from the start of payload, frame included.
    frame = m_PQKeys->GetKeyLen() + 16;
  }
  size_t size = frame + CreateDateTimeBlock(payload + frame, m_MaxPayloadSize);
  const bool v4 = m_RemoteEndpoint.address().is_v4();
  // Asks for a relay tag only if we are firewalled for this address family and the peer can
  // introduce. With enough introducers already, the random low bit still lets about half of the
  // requests ask. The block has no body, hence 3 bytes.
  if (m_Server.IsFirewalled(m_Address->IsV4()) && m_Address->IsIntroducer() &&
      (!m_Server.IsMaxNumIntroducers(v4) || (m_Server.GetRng()() & 1))) {
    payload[size] = SSU2_RELAY_TAG_REQUEST_BLOCK;
    htobe16buf(payload + size + 1, 0);
    size += 3;
  }
  // Must come before the padding: the sizes are unsigned, and the subtraction in the next call
  // would wrap to a huge room if size plus the reserve exceeded the maximum.
  if (m_MaxPayloadSize < size + SSU2_HANDSHAKE_RESERVED) {
    LogPrint(eLogError, "SSU2: SessionRequest max payload size is too small ", m_MaxPayloadSize);
    return false;
  }
  size += CreatePaddingBlock(payload + size, std::min(m_MaxPayloadSize - size - SSU2_HANDSHAKE_RESERVED,
                                                      SSU2_SESSION_REQUEST_MAX_PADDING));
  // From here the order of MixHash, MixKey and Encrypt must mirror ProcessSessionRequest step by
  // step, since each AEAD frame depends on what was mixed before it.
  InitNoiseState(m_Address->s, GetRemoteIdentity()->GetIdentHash());
  MixHeaders(*m_NoiseState, header, headerX);
  m_NoiseState->MixHash(headerX + 16, 32);
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys->Agree(m_Address->s, sharedSecret)) {
    LogPrint(eLogWarning, "SSU2: SessionRequest can't agree with the static key of ", m_RemoteEndpoint);
    return false;
  }
  m_NoiseState->MixKey(sharedSecret);
  if (version > 2) {
    uint8_t encapsKey[SSU2_MAX_MLKEM_KEY_LEN];
    m_PQKeys->GetPublicKey(encapsKey);
    if (!m_NoiseState->Encrypt(encapsKey, payload, m_PQKeys->GetKeyLen())) {
      LogPrint(eLogWarning, "SSU2: SessionRequest ML-KEM encap_key frame AEAD encryption failed ");
      return false;
    }
    // Ciphertext and tag go into the hash, not the plain key, and before the blocks are encrypted:
    // Noise authenticates the current hash with each frame.
    m_NoiseState->MixHash(payload, frame);
  }
  if (!m_NoiseState->Encrypt(payload + frame, payload + frame, size - frame)) {
    LogPrint(eLogWarning, "SSU2: SessionRequest payload encryption failed ");
    return false;
  }
  size += 16;
  const uint8_t* introKey = m_Address->i;
  // Runs after encryption because MaskHeader is given the end of the finished ciphertext, and
  // after MixHeaders because the header is changed in place. SessionRequest uses Bob's intro key
  // for both masks, as no shared secret exists before he reads it.
  MaskHeader(header, introKey, introKey, payload + size);
  EncryptHeaderExtension(headerX, SSU2_LONG_HEADER_EXTENSION_SIZE, introKey);
  // Not needed for this message but for the next: SessionCreated continues from this hash.
  m_NoiseState->MixHash(payload + frame, size - frame);
  m_SentHandshakePacket->payloadSize = size;
  // A session arriving here with a token from its peer skips the registration. Any other one that
  // can't be registered as pending gives up before anything is sent or the state changes.
  if (GetState() != eSSU2SessionStateTokenReceived && !m_Server.AddPendingOutgoingSession(shared_from_this())) {
    LogPrint(eLogWarning, "SSU2: SessionRequest request to ", m_RemoteEndpoint, " already pending");
    return false;
  }
  m_SessionRequestToken = token;
  SetState(eSSU2SessionStateSessionRequestSent);
  // Holds the start time for now. ProcessSessionCreated replaces it with the time elapsed: sent at
  // 1000 and answered at 1080 gives 80 ms.
  SetHandshakeInterval(static_cast<int64_t>(ts));
  m_Server.Send(header.buf, SSU2_HEADER_SIZE, headerX, SSU2_LONG_HEADER_EXTENSION_SIZE, payload, size,
                m_RemoteEndpoint);
  return true;
}

// True means the datagram was dealt with, even if the answer was only a Retry; false means it was
// dropped without an answer from here.
bool SSU2Session::ProcessSessionRequest(Header& header, uint8_t* buf, size_t len) {
  if (len < SSU2_MIN_SESSION_REQUEST_SIZE) {
    LogPrint(eLogWarning, "SSU2: SessionRequest message too short ", len);
    return false;
  }
  const uint8_t requested = header.buf[13];
  if (requested < SSU2_MIN_VERSION || requested > SSU2_MAX_VERSION) {
    LogPrint(eLogWarning, "SSU2: SessionRequest protocol version ", static_cast<int>(requested),
             " is not supported");
    return false;
  }
  // Read before the version is settled, so that even a refusal names Alice's
  // connection.
  const uint8_t* introKey = m_Server.GetIntroKey();
  // Decrypted into a local copy, so buf keeps the bytes as received.
  uint8_t headerX[SSU2_LONG_HEADER_EXTENSION_SIZE];
  m_Server.ChaCha20(buf + SSU2_HEADER_SIZE, sizeof(headerX), introKey, SSU2_ZERO_NONCE, headerX);
  m_DestConnID = bufle64toh(headerX);
  // Reached for example by version 4 when our payload size is too small for it. The reason is set
  // before SendRetry, and the request is not processed further.
  if (m_Server.GetVersion() > 2 && !SetVersion(requested)) {
    m_TerminationReason = eSSU2TerminationReasonIncompatibleVersion;
    SendRetry();
    return true;
  }
  const int version = GetVersion();
  const size_t keyLen = version > 2 ? i2p::crypto::GetMLKEMPublicKeyLen(MLKEMType(version)) : 0;
  // Compares by addition, so a short len can't wrap. With an 800-byte key the minimum is 906
  // bytes.
  if (version > 2 && len < keyLen + SSU2_MIN_PQ_SESSION_REQUEST_OVERHEAD) {
    LogPrint(eLogWarning, "SSU2: SessionRequest version ", version, " message too short ", len);
    return false;
  }
  uint64_t token;
  std::memcpy(&token, headerX + 8, 8);
  // Zero stands for no token. The check precedes the key agreement and ML-KEM work, so a sender
  // that has not shown the token belonging to its endpoint costs us only a Retry.
  if (!token || token != m_Server.GetIncomingToken(m_RemoteEndpoint)) {
    LogPrint(eLogDebug, "SSU2: SessionRequest token mismatch. Retry");
    SendRetry();
    return true;
  }
  auto& staticKeys = m_Server.GetStaticKeys();
  InitNoiseState(staticKeys.GetPublicKey(), m_Server.GetIdentHash());
  MixHeaders(*m_NoiseState, header, headerX);
  const uint8_t* X = headerX + 16;
  m_NoiseState->MixHash(X, 32);
  uint8_t sharedSecret[32];
  if (!staticKeys.Agree(X, sharedSecret)) {
    LogPrint(eLogWarning, "SSU2: SessionRequest with an unusable ephemeral key from ", m_RemoteEndpoint);
    return false;
  }
  m_NoiseState->MixKey(sharedSecret);
  size_t offset = SSU2_LONG_HEADERS_SIZE;
  if (version > 2) {
    uint8_t encapsKey[SSU2_MAX_MLKEM_KEY_LEN];
    if (!m_NoiseState->Decrypt(buf + offset, encapsKey, keyLen)) {
      LogPrint(eLogWarning, "SSU2: SessionRequest ML-KEM ciphertext section AEAD decryption failed");
      return false;
    }
    m_NoiseState->MixHash(buf + offset, keyLen + 16);
    // On Bob's side this object receives only Alice's encapsulation key. SendSessionCreated later
    // uses it to encapsulate a secret to her.
    m_PQKeys = i2p::crypto::CreateMLKEMKeys(MLKEMType(version));
    if (!m_PQKeys) return false;
    m_PQKeys->SetPublicKey(encapsKey);
    offset += keyLen + 16;
  }
  if (len < offset + 16) {
    LogPrint(eLogWarning, "SSU2: SessionRequest message is too short ", len);
    return false;
  }
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t payloadLen = len - offset - 16;
  if (!m_NoiseState->Decrypt(buf + offset, payload, payloadLen)) {
    LogPrint(eLogWarning, "SSU2: SessionRequest AEAD verification failed ");
    return false;
  }
  // Has to be done before SendSessionCreated, which derives its header key and continues the
  // transcript from this state.
  m_NoiseState->MixHash(buf + offset, len - offset);
  SetState(eSSU2SessionStateSessionRequestReceived);
  HandlePayload(payload, payloadLen);
  // Handling the blocks may set a termination reason; then Alice gets a Retry and the session is
  // not added.
  if (m_TerminationReason) {
    SendRetry();
    return true;
  }
  if (!m_Server.AddSession(shared_from_this())) return false;
  m_PeerHandshakeHeader.emplace();
  // Taken from buf rather than from header, because ProcessData compares this field with the raw
  // start of a datagram to recognize a resent handshake message.
  std::memcpy(m_PeerHandshakeHeader->data(), buf, SSU2_HEADER_SIZE);
  SendSessionCreated(X);
  return true;
}

// ---------------------------------------------------------------- SessionCreated

void SSU2Session::SendSessionCreated(const uint8_t* X) {
  // Each failure below returns without sending and without moving the state to SessionCreatedSent.
  m_EphemeralKeys = m_Server.GetNextX25519KeysPair();
  if (!m_EphemeralKeys || !m_NoiseState) return;
  m_SentHandshakePacket = std::make_unique<HandshakePacket>();
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  m_SentHandshakePacket->sendTime = ts;
  uint8_t kh2[32];
  // Taken before the MixKey calls below change the chaining key. Alice can derive it only from the
  // state her SessionRequest left, before she has read Bob's ephemeral key.
  HeaderKey("SessCreateHeader", kh2);
  const int version = GetVersion();
  Header& header = m_SentHandshakePacket->header;
  uint8_t* headerX = m_SentHandshakePacket->headerX;
  uint8_t* payload = m_SentHandshakePacket->payload;
  FillLongHeader(header, eSSU2SessionCreated);
  htole64buf(headerX, m_SourceConnID);
  std::memset(headerX + 8, 0, 8);
  std::memcpy(headerX + 16, m_EphemeralKeys->GetPublicKey(), 32);
  MixHeaders(*m_NoiseState, header, headerX);
  m_NoiseState->MixHash(headerX + 16, 32);
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys->Agree(X, sharedSecret)) return;
  m_NoiseState->MixKey(sharedSecret);
  // the ML-KEM frame shares the datagram with the blocks, so it takes of
  // their room
  const size_t room = m_MaxPayloadSize - SSU2_HANDSHAKE_RESERVED;
  size_t frame = 0;
  if (version > 2 && m_PQKeys) {
    const size_t ctLen = m_PQKeys->GetCTLen();
    uint8_t ciphertext[SSU2_MAX_MLKEM_CT_LEN] = {0}, pqSecret[32] = {0};
    m_PQKeys->Encaps(ciphertext, pqSecret);
    // The ciphertext is encrypted under the X25519 agreement alone, since Alice needs it to obtain
    // the ML-KEM secret. Mixing pqSecret afterwards makes the blocks depend on both secrets.
    if (!m_NoiseState->Encrypt(ciphertext, payload, ctLen)) {
      LogPrint(eLogWarning, "SSU2: SessionCreated ML-KEM ciphertext section AEAD encryption failed");
      return;
    }
    frame = ctLen + 16;
    m_NoiseState->MixHash(payload, frame);
    m_NoiseState->MixKey(pqSecret);
  }
  size_t size = frame + CreateDateTimeBlock(payload + frame, room - frame);
  size += CreateAddressBlock(payload + size, room - size, m_RemoteEndpoint);
  // A tag of zero means none was assigned. The block takes 3 bytes of header and 4 of tag, 7 in
  // all.
  if (m_RelayTag) {
    payload[size] = SSU2_RELAY_TAG_BLOCK;
    htobe16buf(payload + size + 1, 4);
    htobe32buf(payload + size + 3, m_RelayTag);
    size += 7;
  }
  const auto newToken = m_Server.NewIncomingToken(m_RemoteEndpoint);
  payload[size] = SSU2_NEW_TOKEN_BLOCK;
  htobe16buf(payload + size + 1, 12);
  // Alice is told an expiry earlier than our own by the threshold, so she stops using the token
  // before we stop accepting it. The body is 4 bytes of time and 8 of token, 12, and with the
  // block header 15.
  htobe32buf(payload + size + 3, newToken.second - SSU2_TOKEN_EXPIRATION_THRESHOLD);
  std::memcpy(payload + size + 7, &newToken.first, 8);
  size += 15;
  // Also keeps room - size in the padding call from wrapping.
  if (size > room) {
    LogPrint(eLogError, "SSU2: SessionCreated max payload size is too small ", room);
    return;
  }
  size += CreatePaddingBlock(payload + size, std::min(room - size, SSU2_SESSION_CREATED_MAX_PADDING));
  if (!m_NoiseState->Encrypt(payload + frame, payload + frame, size - frame)) {
    LogPrint(eLogWarning, "SSU2: SessionCreated payload encryption failed ");
    return;
  }
  size += 16;
  m_NoiseState->MixHash(payload + frame, size - frame);
  // The first mask uses the intro key so that Alice can read the connection ID at once; the second
  // uses kh2, which ties the message to this handshake. IsAnswerToHandshake relies on this split.
  MaskHeader(header, m_Server.GetIntroKey(), kh2, payload + size);
  EncryptHeaderExtension(headerX, SSU2_LONG_HEADER_EXTENSION_SIZE, kh2);
  SetState(eSSU2SessionStateSessionCreatedSent);
  m_SentHandshakePacket->payloadSize = size;
  SetHandshakeInterval(static_cast<int64_t>(ts));
  m_Server.Send(header.buf, SSU2_HEADER_SIZE, headerX, SSU2_LONG_HEADER_EXTENSION_SIZE, payload, size,
                m_RemoteEndpoint);
}

// Tries the keys in two steps without changing the session: the intro key alone reveals the
// connection ID and a Retry, then kh2 for the second mask reveals a SessionCreated.
bool SSU2Session::IsAnswerToHandshake(const uint8_t* buf, size_t len) const {
  if (!m_Address) return false;
  const uint8_t* introKey = m_Address->i;
  // Bob protects the first word of both answers with his intro key and
  // addresses them to our source connection ID.
  Header header = UnmaskedHeader(buf, len, introKey, introKey);
  if (header.GetConnID() != m_SourceConnID) return false;
  if (header.GetType() == eSSU2Retry) return true;
  // HeaderKey dereferences m_NoiseState, and its chaining key gives the right kh2 only while
  // SessionRequest is the last message mixed in.
  if (GetState() != eSSU2SessionStateSessionRequestSent || !m_NoiseState) return false;
  uint8_t kh2[32];
  HeaderKey("SessCreateHeader", kh2);
  return UnmaskedHeader(buf, len, introKey, kh2).GetType() == eSSU2SessionCreated;
}

bool SSU2Session::ProcessSessionCreated(uint8_t* buf, size_t len) {
  if (!m_NoiseState || !m_Address) {
    LogPrint(eLogWarning, "SSU2: Unexpected SessionCreated message");
    return false;
  }
  uint8_t kh2[32];
  HeaderKey("SessCreateHeader", kh2);
  Header header = UnmaskedHeader(buf, len, m_Address->i, kh2);
  if (header.GetType() != eSSU2SessionCreated) return false;  // perhaps a Retry
  if (len < SSU2_MIN_SESSION_CREATED_SIZE) {
    LogPrint(eLogWarning, "SSU2: SessionCreated message too short ", len);
    return false;
  }
  uint8_t headerX[SSU2_LONG_HEADER_EXTENSION_SIZE];
  m_Server.ChaCha20(buf + SSU2_HEADER_SIZE, sizeof(headerX), kh2, SSU2_ZERO_NONCE, headerX);
  // a datagram that fails leaves the state as SessionRequest left it, for
  // the genuine answer that may still come
  const auto saved = *m_NoiseState;
  // Each failure after MixHeaders must leave through this. Otherwise the chaining key would stay
  // changed, and the next datagram would be unmasked with a wrong kh2.
  auto refuse = [this, &saved] {
    *m_NoiseState = saved;
    return false;
  };
  MixHeaders(*m_NoiseState, header, headerX);
  const uint8_t* Y = headerX + 16;
  m_NoiseState->MixHash(Y, 32);
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys || !m_EphemeralKeys->Agree(Y, sharedSecret)) {
    LogPrint(eLogWarning, "SSU2: SessionCreated with an unusable ephemeral key from ", m_RemoteEndpoint);
    return refuse();
  }
  m_NoiseState->MixKey(sharedSecret);
  size_t offset = SSU2_LONG_HEADERS_SIZE;
  if (GetVersion() > 2 && m_PQKeys) {
    const size_t ctLen = m_PQKeys->GetCTLen();
    // Checked before Decrypt, which reads ctLen bytes and the tag from buf.
    if (len < offset + ctLen + 16) {
      LogPrint(eLogWarning, "SSU2: SessionCreated message is too short ", len);
      return refuse();
    }
    uint8_t ciphertext[SSU2_MAX_MLKEM_CT_LEN];
    if (!m_NoiseState->Decrypt(buf + offset, ciphertext, ctLen)) {
      LogPrint(eLogWarning, "SSU2: SessionCreated ML-KEM ciphertext section AEAD decryption failed");
      return refuse();
    }
    m_NoiseState->MixHash(buf + offset, ctLen + 16);
    uint8_t pqSecret[32] = {0};
    m_PQKeys->Decaps(ciphertext, pqSecret);
    // Must follow the decryption of the ciphertext and precede that of the blocks, the order in
    // which Bob mixed it.
    m_NoiseState->MixKey(pqSecret);
    offset += ctLen + 16;
  }
  if (len < offset + 16) {
    LogPrint(eLogWarning, "SSU2: SessionCreated message is too short ", len);
    return refuse();
  }
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t payloadLen = len - offset - 16;
  if (!m_NoiseState->Decrypt(buf + offset, payload, payloadLen)) {
    LogPrint(eLogWarning, "SSU2: SessionCreated AEAD verification failed");
    if (auto ident = GetRemoteIdentity()) m_Server.SetRouterUnreachable(ident->GetIdentHash());
    return refuse();
  }
  m_NoiseState->MixHash(buf + offset, len - offset);
  // Turns the start time stored by SendSessionRequest into the duration of the exchange, so it
  // must run once per accepted answer.
  SetHandshakeInterval(static_cast<int64_t>(i2p::util::GetMillisecondsSinceEpoch()) - GetHandshakeInterval());
  SetState(eSSU2SessionStateSessionCreatedReceived);
  HandlePayload(payload, payloadLen);
  m_Server.AddSession(shared_from_this());
  SendSessionConfirmed(Y);
  // Comes after SessionConfirmed because the third message of Noise XK still mixes a key agreement
  // into the chaining key; data keys taken earlier would not match Bob's.
  KDFDataPhase(m_KeyDataSend, m_KeyDataReceive);
  return true;
}

}  // namespace transport
}  // namespace i2p
