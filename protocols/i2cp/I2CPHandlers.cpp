// The handlers of the messages an application sends, one per type, and the
// senders of what they answer. Every handler runs on the server's thread,
// one message at a time, and reads no byte beyond the payload it is given:
// a payload too short for the fixed fields a handler reads is logged and
// dropped (CreateSession and ReconfigureSession answer status 3).

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Config.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "data/LeaseSet2.h"
#include "i2np/I2NPProtocol.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/i2cp/I2CPSession.h"
#include "router/RouterContext.h"
#include "version.h"

namespace i2p {
namespace client {

namespace {

// The longest application body a Data message of the largest class holds:
// its own 4-byte length comes in front of it.
constexpr size_t I2CP_MAX_DATA_BODY = I2NP_MAX_MESSAGE_SIZE - I2NP_HEADER_RESERVE - I2NP_HEADER_SIZE - 4;

// Only logs; the caller still has to answer, where an answer is due, and return.
void LogShort(const char* what, size_t len) {
  LogPrint(eLogError, "I2CP: ", what, " message is too short ", len);
}

}  // namespace

// The payload is the identity, a 2-byte options size, the options, an 8-byte date and a signature
// over all of that. The fields are checked in this order because the place of one depends on the
// length of those before it. Nothing is created until the signature holds; a failure before that
// answers Invalid, while a valid request that cannot be granted answers Refused.
void I2CPSession::CreateSessionMessageHandler(const uint8_t* buf, size_t len) {
  auto current = m_Destination.load();
  // Not redrawn once the connection has its destination: the server's table holds the session
  // under the id it had when inserted.
  if (!current) DrawSessionID();
  auto identity = std::make_shared<data::IdentityEx>();
  size_t identityLen = identity->FromBuffer(buf, len);
  if (!identityLen) {
    LogPrint(eLogError, "I2CP: Create session malformed identity");
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  // A second request with this connection's own identity ends here too, as its session is already
  // in the table.
  if (m_Owner.FindSessionByIdentHash(identity->GetIdentHash())) {
    LogPrint(eLogError, "I2CP: Create session duplicate address ", identity->GetIdentHash().ToBase32());
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  size_t offset = identityLen;
  if (len - offset < 2) {
    LogShort("CreateSession", len);
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  uint16_t optionsSize = bufbe16toh(buf + offset);
  offset += 2;
  if (optionsSize > len - offset) {
    LogPrint(eLogError, "I2CP: Options size ", optionsSize, "exceeds message size");
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  util::Mapping params;
  params.FromBuffer(optionsSize, buf + offset, len - offset);
  offset += optionsSize;
  if (params[I2CP_PARAM_MESSAGE_RELIABILITY] == "none") m_IsSendAccepted = false;
  // This may step past the end, so the check below tests offset > len first. With only 5 bytes
  // left after the options, offset becomes len + 3 and len - offset alone would wrap to a huge
  // number.
  offset += 8;  // date, not checked
  size_t signatureLen = identity->GetSignatureLen();
  if (offset > len || len - offset < signatureLen) {
    LogShort("CreateSession", len);
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  // The signed part runs from the first byte to offset, which now stands on the signature; the key
  // is the one in the identity just read.
  if (!identity->Verify(buf, offset, buf + offset)) {
    LogPrint(eLogError, "I2CP: Create session signature verification failed");
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
    return;
  }
  // Reached by a correctly signed request with another identity on a connection that already has a
  // session: the running destination is left as it is.
  if (current) {
    LogPrint(eLogError, "I2CP: Session already exists");
    SendSessionStatusMessage(eI2CPSessionStatusRefused);
    return;
  }
  auto dest = m_Owner.MakeDestination(shared_from_this(), identity, params);
  // Stored before the insertion because FindSessionByIdentHash recognises a session by its
  // destination; in the table without one, it would not be found as a duplicate. A failed
  // insertion takes it back, and the destination is started only after a successful one.
  m_Destination.store(dest);
  if (!m_Owner.InsertSession(shared_from_this())) {
    LogPrint(eLogError, "I2CP: Session already exists");
    m_Destination.store(nullptr);
    SendSessionStatusMessage(eI2CPSessionStatusRefused);
    return;
  }
  LogPrint(eLogDebug, "I2CP: Session ", GetSessionID(), " created");
  dest->Start();
  SendSessionStatusMessage(eI2CPSessionStatusCreated);
}

// The payload is the session id followed by the same fields as in CreateSession. The signature
// must come from the identity the session was created with, and it covers everything between the
// id and itself.
void I2CPSession::ReconfigureSessionMessageHandler(const uint8_t* buf, size_t len) {
  auto dest = m_Destination.load();
  auto refuse = [this] { SendSessionStatusMessage(eI2CPSessionStatusInvalid); };
  if (len < 3) {
    LogPrint(eLogError, "I2CP: Short message");
    return refuse();
  }
  if (bufbe16toh(buf) != m_SessionID) {
    LogPrint(eLogError, "I2CP: Session mismatch");
    return refuse();
  }
  if (!dest) return refuse();
  data::IdentityEx identity;
  size_t identityLen = identity.FromBuffer(buf + 2, len - 2);
  if (!identityLen) {
    LogPrint(eLogError, "I2CP: Malfromed destination");
    return refuse();
  }
  // Without this comparison, a request signed by some other identity would pass the signature
  // check below, which uses the key in the message.
  if (identity.GetIdentHash() != dest->GetIdentity()->GetIdentHash()) {
    LogPrint(eLogError, "I2CP: Destination mismatch");
    return refuse();
  }
  size_t offset = 2 + identityLen;
  size_t signatureLen = identity.GetSignatureLen();
  // The size is read only if its two bytes are there. For an identity of 391 bytes, 100 bytes of
  // options and a signature of 64, the message needs 2 + 391 + 2 + 100 + 8 + 64 = 567 bytes.
  uint16_t optionsSize = len - offset >= 2 ? bufbe16toh(buf + offset) : 0;
  if (len - offset < 2 || offset + 2 + optionsSize + 8 + signatureLen > len) {
    LogPrint(eLogError, "I2CP: Mapping size mismatch");
    return refuse();
  }
  offset += 2;
  util::Mapping params;
  params.FromBuffer(optionsSize, buf + offset, len - offset);
  // the date is skipped; the signature is the payload's last bytes
  if (!identity.Verify(buf + 2, len - 2 - signatureLen, buf + len - signatureLen)) {
    LogPrint(eLogError, "I2CP: Invalid reconfigure message signature");
    return refuse();
  }
  // The destination is changed on its own thread and the result comes back to the server's thread,
  // where the status is sent. The captured pointers keep session and destination alive across both
  // hops, and params is a copy because the local one is gone by then.
  dest->RunOnDestinationThread([s = shared_from_this(), dest, params] {
    bool ok = dest->Reconfigure(params);
    s->OnServerThread([s, ok] { s->HandleReconfigured(ok); });
  });
}

// Second half of ReconfigureSessionMessageHandler: the application hears of the update only after
// the destination has tried it.
void I2CPSession::HandleReconfigured(bool ok) {
  if (ok) {
    LogPrint(eLogInfo, "I2CP: Reconfigured destination");
    SendSessionStatusMessage(eI2CPSessionStatusUpdated);
  } else {
    LogPrint(eLogWarning, "I2CP: Failed to reconfigure destination");
    SendSessionStatusMessage(eI2CPSessionStatusInvalid);
  }
}

// The status leaves before the connection closes: the termination waits
// for the writes, and nothing more is read meanwhile.
void I2CPSession::DestroySessionMessageHandler(const uint8_t*, size_t) {
  SendSessionStatusMessage(eI2CPSessionStatusDestroyed);
  LogPrint(eLogDebug, "I2CP: Session ", GetSessionID(), " destroyed");
  CloseAfterSending();
}

// Needs at least 2 bytes, which the callers check first. Null means either a foreign session id,
// which is logged, or no destination yet, which is not; the callers drop the message in both
// cases.
std::shared_ptr<I2CPSessionDestination> I2CPSession::DestinationFor(const uint8_t* buf) {
  uint16_t sessionID = bufbe16toh(buf);
  if (sessionID != m_SessionID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", sessionID);
    return nullptr;
  }
  return m_Destination.load();
}

void I2CPSession::CreateLeaseSetMessageHandler(const uint8_t* buf, size_t len) {
  if (len < I2CP_CREATE_LEASESET_KEYS_SIZE) {
    LogPrint(eLogError, "I2CP: CreateLeaseSetMessage is too short ", len);
    return;
  }
  auto dest = DestinationFor(buf);
  if (!dest) return;
  // The 278 bytes are 2 of session id, 20 of signing key and 256 of ElGamal key, so the last
  // starts at 22. It is set before the lease set that depends on it is handed over.
  dest->SetEncryptionPrivateKey(crypto::CRYPTO_KEY_TYPE_ELGAMAL, buf + 22);
  dest->LeaseSetCreated(buf + I2CP_CREATE_LEASESET_KEYS_SIZE, len - I2CP_CREATE_LEASESET_KEYS_SIZE);
}

// The payload is the session id, a store type byte, the LeaseSet2 record, a key count and the
// private keys. The record carries no length in front of it, so it has to be parsed to find where
// the keys begin.
void I2CPSession::CreateLeaseSet2MessageHandler(const uint8_t* buf, size_t len) {
  if (len < 3) {
    LogShort("CreateLeaseSet2", len);
    return;
  }
  auto dest = DestinationFor(buf);
  if (!dest) return;
  uint8_t storeType = buf[2];
  // Used to check the record and measure it; what goes to the destination at the end is the
  // received bytes.
  data::LeaseSet2 ls(storeType, buf + 3, len - 3, true, nullptr,
                     crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  if (!ls.IsValid()) {
    LogPrint(eLogError, "I2CP: Invalid LeaseSet2 of type ", static_cast<int>(storeType));
    return;
  }
  size_t recordLen = ls.GetBufferLen();
  size_t offset = 3 + recordLen;
  // The count byte must exist: after a record of 500 bytes it lies at 503, so len has to be at
  // least 504.
  if (offset >= len) {
    LogPrint(eLogError, "I2CP: No private keys after the LeaseSet2");
    return;
  }
  int numKeys = buf[offset++];
  // A key is a 2-byte type, a 2-byte length and the key bytes. One that is cut short ends the
  // handler before LeaseSet2Created, so the record is not handed over without its full set of
  // keys.
  for (int i = 0; i < numKeys; i++) {
    if (len - offset < 4) {
      LogPrint(eLogError, "I2CP: Private key ", i, " is cut short");
      return;
    }
    uint16_t keyType = bufbe16toh(buf + offset), keyLen = bufbe16toh(buf + offset + 2);
    offset += 4;
    // The setters below get no length, so a key shorter than its type requires is refused here. A
    // longer one passes, and offset then moves by the stated length.
    if (len - offset < keyLen || keyLen < crypto::GetCryptoPrivateKeyLen(keyType)) {
      LogPrint(eLogError, "I2CP: Private key of type ", keyType, " is cut short");
      return;
    }
    if (keyType < crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)
      dest->SetEncryptionPrivateKey(keyType, buf + offset);
    else
      dest->SetECIESx25519EncryptionPrivateKey(keyType, buf + offset);
    offset += keyLen;
  }
  // Comes last, when the destination has received the private keys for the record.
  dest->LeaseSet2Created(storeType, buf + 3, recordLen);
}

// The payload is the session id, the remote's identity, a 4-byte size, the data and a 4-byte
// nonce. Until the nonce is known to lie within the message, errors are only logged; from then on
// a failure is answered with a status carrying it.
void I2CPSession::SendMessageMessageHandler(const uint8_t* buf, size_t len) {
  if (len < 2) {
    LogShort("SendMessage", len);
    return;
  }
  auto dest = DestinationFor(buf);
  if (!dest) return;
  const uint8_t* identity = buf + 2;
  size_t identityLen = data::GetIdentityBufferLen(identity, len - 2);
  if (!identityLen) {
    LogPrint(eLogError, "I2CP: Invalid identity");
    return;
  }
  // The three tests below go in an order that keeps their subtractions from wrapping. With an
  // identity of 391 bytes offset is 393, and 100 bytes of data need a message of at least 393 + 4
  // + 100 + 4 = 501 bytes.
  size_t offset = 2 + identityLen;
  // the size field, the payload and the nonce must all lie within the message
  if (len - offset < 4 || bufbe32toh(buf + offset) > len - offset - 4 ||
      len - offset - 4 - bufbe32toh(buf + offset) < 4) {
    LogPrint(eLogError, "I2CP: Cannot send message, too big");
    return;
  }
  size_t payloadLen = bufbe32toh(buf + offset);
  const uint8_t* payload = buf + offset + 4;
  uint32_t nonce = bufbe32toh(payload + payloadLen);
  if (payloadLen > I2CP_MAX_DATA_BODY) {
    LogPrint(eLogError, "I2CP: Message of ", payloadLen, " bytes does not fit a Data message");
    SendMessageStatusMessage(nonce, eI2CPMessageStatusGuaranteedFailure);
    return;
  }
  // Checked before the accepted status goes out, so a message refused for want of readiness is not
  // first reported as accepted.
  if (!dest->IsReady()) {
    LogPrint(eLogInfo, "I2CP: Destination is not ready");
    SendMessageStatusMessage(nonce, eI2CPMessageStatusNoLocalTunnels);
    return;
  }
  // False once the application has asked for message reliability "none"; the failure statuses
  // above are sent regardless.
  if (m_IsSendAccepted) SendMessageStatusMessage(nonce, eI2CPMessageStatusAccepted);
  // An identity begins with 256 bytes of encryption key and 128 of signing key, so the last 32 of
  // the latter start at 256 + 128 - 32 = 352.
  data::Tag<32> key(identity + I2CP_ROUTING_SESSION_KEY_OFFSET);
  DeliverMessage(dest, payload, payloadLen, key, RemoteHash(identity, identityLen), nonce);
}

// An application mostly sends to one remote after another: the hash of the
// last one's identity is kept.
const data::IdentHash& I2CPSession::RemoteHash(const uint8_t* identity, size_t len) {
  // The sizes are compared first, so that memcmp does not read past the end of a shorter kept
  // identity.
  if (m_LastRemote.size() != len || std::memcmp(m_LastRemote.data(), identity, len)) {
    m_LastRemote.assign(identity, identity + len);
    SHA256(identity, len, m_LastRemoteHash);
  }
  // The reference is to the member, which the next different remote overwrites; DeliverMessage
  // therefore captures the hash by value when it hands the work to another thread.
  return m_LastRemoteHash;
}

// Through the cached garlic session when there is a usable one, else (or
// when it did not send) by the remote's hash; on the destination's thread,
// with a copy of the payload when that is another thread. The routing-session
// cache is shared with the destination's thread, and so is the garlic
// session it holds: both are used there alone.
void I2CPSession::DeliverMessage(const std::shared_ptr<I2CPSessionDestination>& dest, const uint8_t* payload,
                                 size_t len, const data::Tag<32>& key, const data::IdentHash& ident, uint32_t nonce) {
  // a single-thread server's destinations run on this thread
  if (m_Owner.IsSingleThread()) {
    // Runs to its end before the handler returns, so the payload can be used where it lies in the
    // reader's bytes.
    SendThrough(*dest, payload, len, key, ident, nonce);
    return;
  }
  // The payload pointer is good only until the frame handler returns, hence the copied bytes; self
  // and dest stay alive until the task has run.
  dest->RunOnDestinationThread([self = shared_from_this(), dest, key, ident, nonce,
                                copy = std::vector<uint8_t>(payload, payload + len)] {
    self->SendThrough(*dest, copy.data(), copy.size(), key, ident, nonce);
  });
}

void I2CPSession::SendThrough(I2CPSessionDestination& dest, const uint8_t* payload, size_t len,
                              const data::Tag<32>& key, const data::IdentHash& ident, uint32_t nonce) {
  auto cached = FindRoutingSession(key);
  // A cached session that could not send is not an error yet: the same payload and nonce go out by
  // hash instead.
  if (cached && dest.SendMsg(payload, len, cached, nonce)) return;
  dest.SendMsgTo(payload, len, ident, nonce);
}

void I2CPSession::SendMessageExpiresMessageHandler(const uint8_t* buf, size_t len) {
  if (len < I2CP_SEND_MESSAGE_EXPIRES_TRAILER) {
    LogShort("SendMessageExpires", len);
    return;
  }
  // With the 8 trailing bytes cut off, what remains is laid out as a SendMessage, the nonce last:
  // 509 bytes are handled as 501. The flags and the expiration are not read.
  SendMessageMessageHandler(buf, len - I2CP_SEND_MESSAGE_EXPIRES_TRAILER);
}

void I2CPSession::GetBandwidthLimitsMessageHandler(const uint8_t*, size_t) {
  uint32_t inbound = 0, outbound = 0;
  i2p::config::GetOption("i2cp.inboundlimit", inbound);
  i2p::config::GetOption("i2cp.outboundlimit", outbound);
  // An option left at 0 stands for the router's own bandwidth limit, separately for each
  // direction.
  if (!inbound) inbound = static_cast<uint32_t>(i2p::context.GetBandwidthLimit());
  if (!outbound) outbound = static_cast<uint32_t>(i2p::context.GetBandwidthLimit());
  auto payload = MakeBandwidthLimits(inbound, outbound);
  SendI2CPMessage(I2CP_SET_BANDWIDTH_LIMITS_MESSAGE, payload.data(), payload.size());
}

void I2CPSession::GetDateMessageHandler(const uint8_t*, size_t) {
  auto payload = MakeSetDate(i2p::util::GetMillisecondsSinceEpoch(), I2P_VERSION);
  SendI2CPMessage(I2CP_SET_DATE_MESSAGE, payload.data(), payload.size());
}

// A found destination is answered with its whole identity, a missing one with the 32-byte hash
// that was asked for; the application tells the two apart by the length.
void I2CPSession::SendDestReply(const data::IdentHash& ident, std::shared_ptr<data::LeaseSet> ls) {
  if (!ls) {
    SendI2CPMessage(I2CP_DEST_REPLY_MESSAGE, ident, I2CP_DEST_LOOKUP_SIZE);
    return;
  }
  auto identity = ls->GetIdentity();
  std::vector<uint8_t> buf(identity->GetFullLen());
  identity->ToBuffer(buf.data(), buf.size());
  SendI2CPMessage(I2CP_DEST_REPLY_MESSAGE, buf.data(), buf.size());
}

void I2CPSession::DestLookupMessageHandler(const uint8_t* buf, size_t len) {
  if (len < I2CP_DEST_LOOKUP_SIZE) {
    LogShort("DestLookup", len);
    return;
  }
  data::IdentHash ident(buf);
  auto dest = m_Destination.load();
  // A lookup may come before CreateSession; with no destination to search through, it is answered
  // as not found at once.
  if (!dest) {
    SendDestReply(ident, nullptr);
    return;
  }
  // A lease set already at hand is answered directly; otherwise the reply waits for the request,
  // whose callback holds the session alive and gets null when nothing was found.
  if (auto ls = dest->FindLeaseSet(ident)) {
    SendDestReply(ident, ls);
    return;
  }
  dest->RequestDestination(ident, [s = shared_from_this(), ident](std::shared_ptr<data::LeaseSet> ls) {
    s->SendDestReply(ident, ls);
  });
}

// The header is the session id at 0, the request id at 2, a time-out at 6, which is not used, and
// the request type at 10. Type 0 is followed by a hash, type 1 by a host name. Once the session id
// is accepted, failures to resolve are answered with the request id so that the application can
// match them.
void I2CPSession::HostLookupMessageHandler(const uint8_t* buf, size_t len) {
  if (len < I2CP_HOST_LOOKUP_HEADER_SIZE) {
    LogShort("HostLookup", len);
    return;
  }
  uint16_t sessionID = bufbe16toh(buf);
  // 0xFFFF is let through as well: an application may look up hosts before it has a session.
  if (sessionID != m_SessionID && sessionID != I2CP_NO_SESSION_ID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", sessionID);
    return;
  }
  uint32_t requestID = bufbe32toh(buf + 2);
  uint8_t requestType = buf[10];
  data::IdentHash ident;
  if (requestType == 0) {
    if (len < I2CP_HOST_LOOKUP_HEADER_SIZE + 32) {
      LogShort("HostLookup", len);
      return;
    }
    ident = data::IdentHash(buf + I2CP_HOST_LOOKUP_HEADER_SIZE);
  } else if (requestType == 1) {
    std::string name(util::Mapping::ExtractString(buf + I2CP_HOST_LOOKUP_HEADER_SIZE, len - I2CP_HOST_LOOKUP_HEADER_SIZE));
    auto address = m_Owner.ResolveName(name);
    // An address that is known but does not come down to an identity hash counts as not found,
    // since the lookup below works by hash alone.
    if (!address || !address->IsIdentHash()) {
      LogPrint(eLogError, "I2CP: Address ", name, " not found");
      SendHostReplyMessage(requestID, nullptr);
      return;
    }
    ident = address->identHash;
  } else {
    LogPrint(eLogError, "I2CP: Request type ", static_cast<int>(requestType), " is not supported");
    SendHostReplyMessage(requestID, nullptr);
    return;
  }
  // Shared by the immediate and the delayed answers; a null lease set becomes a not-found reply.
  auto reply = [s = shared_from_this(), requestID](std::shared_ptr<data::LeaseSet> ls) {
    s->SendHostReplyMessage(requestID, ls ? ls->GetIdentity() : nullptr);
  };
  if (auto dest = m_Destination.load()) {
    if (auto ls = dest->FindLeaseSet(ident))
      reply(ls);
    else
      dest->RequestDestination(ident, reply);
    return;
  }
  // Without a destination of its own, the connection searches through the shared local one; if
  // there is none either, the answer is not found.
  auto shared = m_Owner.GetSharedLocalDestination();
  if (!shared) {
    SendHostReplyMessage(requestID, nullptr);
    return;
  }
  if (auto ls = shared->FindLeaseSet(ident))
    reply(ls);
  else
    shared->RequestDestination(ident, reply);
}

}  // namespace client
}  // namespace i2p
