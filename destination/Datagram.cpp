/*
 * Sends and receives repliable and raw datagrams for a client destination. Outgoing data is laid
 * out by the session's version, packed into one gzip member and handed to the session of the
 * remote. Incoming members are inflated, repliable ones are checked against the sender's session
 * key or signature, and the payload goes to a receiver chosen by port. Building shares a signature
 * buffer and deflator under one mutex; sessions and each kind of receiver have their own. The
 * receiving side shares its buffer, inflator and last options without a lock, so incoming messages
 * must be handled one at a time.
 */
#include "destination/Datagram.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/Signature.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "garlic/GarlicClock.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace i2p {
namespace datagram {

namespace {

// The range runs from plain X25519 through its hybrids with ML-KEM.
bool IsX25519Type(uint16_t type) {
  return type >= crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET && type <= crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024;
}

// The members of the options mapping at buf: 2 + its size field, or 0 when
// not even the size field is there.
size_t DeclaredOptionsLen(const uint8_t* buf, size_t len) { return len < 2 ? 0 : 2 + bufbe16toh(buf); }

// The receiving session is offered to receivers for the length of one call.
class ReceivingScope {
 public:
  // Binds to the caller's slot by reference, so the destructor clears it on each way out, early
  // returns and exceptions included.
  ReceivingScope(garlic::ECIESX25519AEADRatchetSession*& slot, garlic::ECIESX25519AEADRatchetSession* session)
      : m_Slot(slot) {
    m_Slot = session;
  }
  ~ReceivingScope() { m_Slot = nullptr; }

 private:
  garlic::ECIESX25519AEADRatchetSession*& m_Slot;
};

}  // namespace

// Tells whether the remote end of a ratchet session is the owner of a lease set, by comparing the
// lease set's encryption key with the session's static key. Other key types give false.
bool IsStaticKeyOf(const data::LeaseSet& ls, const garlic::ECIESX25519AEADRatchetSession& session) {
  // Only an X25519 encryptor writes its key for a null block.
  if (!IsX25519Type(ls.GetEncryptionType())) return false;
  uint8_t key[32] = {};
  ls.Encrypt(nullptr, key);
  return !std::memcmp(key, session.GetRemoteStaticKey(), 32);
}

DatagramDestination::DatagramDestination(std::shared_ptr<client::ClientDestination> owner, bool gzip,
                                         DatagramVersion version)
    : m_Owner(std::move(owner)),
      m_Gzip(gzip),
      m_Version(version),
      m_Inflated(MAX_DATAGRAM_SIZE + 1),
      m_I2NPMsgsPool(std::make_shared<util::MemoryPoolMt<MessageBuffer> >()) {
  // The identity is serialised once, because each version 1 and 2 datagram begins with it.
  auto identity = m_Owner->GetIdentity();
  m_From.resize(identity->GetFullLen());
  identity->ToBuffer(m_From.data(), m_From.size());
  // The buffer is sized once and reused for each signature, which is why building is serialised.
  m_Signature.resize(m_Owner->GetPrivateKeys().GetSignatureLen());
  // Made just for gzip mode; CreateDataMessage tests the same flag before it uses the deflator.
  if (m_Gzip) m_Deflator = std::make_unique<data::GzipDeflator>();
}

DatagramDestination::~DatagramDestination() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  m_Sessions.clear();
}

void DatagramDestination::SendDatagramTo(const uint8_t* payload, size_t len, const data::IdentHash& ident,
                                         uint16_t fromPort, uint16_t toPort) {
  // Gets or creates the session, so the first datagram to a remote also starts one. The flush
  // afterwards sends at once, while callers of SendDatagram can queue several and flush once.
  auto session = ObtainSession(ident);
  SendDatagram(session, payload, len, fromPort, toPort, nullptr);
  FlushSendQueue(session);
}

void DatagramDestination::SendRawDatagramTo(const uint8_t* payload, size_t len, const data::IdentHash& ident,
                                            uint16_t fromPort, uint16_t toPort) {
  auto session = ObtainSession(ident);
  SendRawDatagram(session, payload, len, fromPort, toPort);
  FlushSendQueue(session);
}

void DatagramDestination::FlushSendQueue(std::shared_ptr<DatagramSession> session) {
  if (session) session->FlushSendQueue();
}

void DatagramDestination::SendDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len,
                                       uint16_t fromPort, uint16_t toPort, const util::Mapping* options) {
  if (!session) return;
  // Guards m_Signature and the deflator, which the sessions of this destination share.
  std::lock_guard<std::mutex> l(m_BuildMutex);
  BuildDatagram(session, payload, len, fromPort, toPort, options);
}

// Collects pointers to the parts in wire order and lets CreateDataMessage join them. Nothing is
// copied before that, so the buffers pointed to must stay alive and unchanged until it returns.
void DatagramDestination::BuildDatagram(const std::shared_ptr<DatagramSession>& session, const uint8_t* payload,
                                        size_t len, uint16_t fromPort, uint16_t toPort,
                                        const util::Mapping* options) {
  Pieces pieces;
  auto add = [&pieces](const uint8_t* p, size_t n) {
    // An empty payload adds no piece.
    if (n) pieces.emplace_back(p, n);
  };
  std::shared_ptr<I2NPMessage> msg;
  auto version = session->GetVersion();
  switch (version) {
    case eDatagramV1: {
      // For a DSA-SHA1 identity the signature covers the SHA-256 hash of the payload, for other
      // types the payload itself. HandleDatagram makes the same distinction.
      if (m_Owner->GetIdentity()->GetSigningKeyType() == crypto::SIGNING_KEY_TYPE_DSA_SHA1) {
        uint8_t hash[32];
        SHA256(payload, len, hash);
        m_Owner->Sign(hash, sizeof(hash), m_Signature.data());
      } else
        m_Owner->Sign(payload, static_cast<int>(len), m_Signature.data());
      // Version 1 puts the signature before the payload, so a receiver finds both from the
      // identity alone.
      add(m_From.data(), m_From.size());
      add(m_Signature.data(), m_Signature.size());
      add(payload, len);
      // The message checksum is left out for a ratchet session.
      msg = CreateDataMessage(pieces, fromPort, toPort, client::PROTOCOL_TYPE_DATAGRAM, !session->IsRatchets());
      break;
    }
    case eDatagramV2: {
      static const uint8_t flags[2] = {0x00, eDatagramV2};
      // The signature covers our ident hash, the flags and the payload. A payload of 100 bytes
      // gives 134 bytes to sign, of which the 32 of the hash are not sent; the receiver works them
      // out from the identity.
      std::vector<uint8_t> signedData(32 + 2 + len);
      std::memcpy(signedData.data(), m_Owner->GetIdentHash().data(), 32);
      std::memcpy(signedData.data() + 32, flags, 2);
      if (len) std::memcpy(signedData.data() + 34, payload, len);
      m_Owner->Sign(signedData.data(), static_cast<int>(signedData.size()), m_Signature.data());
      add(m_From.data(), m_From.size());
      add(flags, 2);
      add(payload, len);
      // Version 2 puts the signature last, so the receiver counts back from the end to find it.
      add(m_Signature.data(), m_Signature.size());
      msg = CreateDataMessage(pieces, fromPort, toPort, client::PROTOCOL_TYPE_DATAGRAM2, false);
      break;
    }
    case eDatagramV3: {
      // Pieces points at flags and opts, which live in this block, so the message has to be built
      // before the block ends.
      uint8_t flags[2] = {0x00, eDatagramV3};
      uint8_t opts[MAX_DATAGRAM3_OPTIONS_SIZE];
      size_t optsLen = 0;
      if (options) {
        optsLen = options->ToBuffer(opts, sizeof(opts));
        flags[1] |= DATAGRAM_FLAG_OPTIONS;
      }
      // Version 3 carries a hash in place of the full identity, and no signature. The receiver
      // relies on the ratchet session to prove the sender.
      add(m_Owner->GetIdentHash().data(), 32);
      add(flags, 2);
      add(opts, optsLen);
      add(payload, len);
      msg = CreateDataMessage(pieces, fromPort, toPort, client::PROTOCOL_TYPE_DATAGRAM3, false);
      break;
    }
    default:
      LogPrint(eLogError, "Datagram: datagram type ", static_cast<uint32_t>(version), " is not supported");
      return;
  }
  // There is no message when the datagram did not fit, and it is then dropped.
  if (msg) session->SendMsg(msg);
}

void DatagramDestination::SendRawDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload,
                                          size_t len, uint16_t fromPort, uint16_t toPort) {
  if (!session) return;
  std::shared_ptr<I2NPMessage> msg;
  {
    // Held for the building, which uses the shared deflator. The finished message belongs to this
    // call, so it is sent after the lock is released.
    std::lock_guard<std::mutex> l(m_BuildMutex);
    Pieces pieces;
    if (len) pieces.emplace_back(payload, len);
    msg = CreateDataMessage(pieces, fromPort, toPort, client::PROTOCOL_TYPE_RAW, !session->IsRatchets());
  }
  if (msg) session->SendMsg(msg);
}

std::shared_ptr<I2NPMessage> DatagramDestination::CreateDataMessage(const Pieces& pieces, uint16_t fromPort,
                                                                    uint16_t toPort, uint8_t protocolType,
                                                                    bool checksum) {
  auto pool = m_I2NPMsgsPool;
  // The deleter holds the pool, so a message still in flight when the endpoint is destroyed has a
  // pool to return to.
  std::shared_ptr<I2NPMessage> msg(pool->AcquireMt(), [pool](MessageBuffer* m) { pool->ReleaseMt(m); });
  uint8_t* payload = msg->GetPayload();
  // What is left after the current end, less the length field: with a capacity of 1000 and an end
  // of 16 that is 980 bytes for the member.
  size_t room = msg->capacity - msg->end - client::DATA_LENGTH_SIZE;
  uint8_t* member = payload + client::DATA_LENGTH_SIZE;
  size_t size = m_Gzip ? m_Deflator->Deflate(pieces, member, room) : data::GzipNoCompression(pieces, member, room);
  // Size 0 means no member was written. The message goes back to the pool through its deleter.
  if (!size) return nullptr;
  htobe32buf(payload, static_cast<uint32_t>(size));
  // Ports and protocol overwrite header fields the packing has already filled, so they come after
  // it. The gzip checksum covers the uncompressed data, not the header, and stays valid.
  htobe16buf(member + client::GZIP_SOURCE_PORT_OFFSET, fromPort);
  htobe16buf(member + client::GZIP_DESTINATION_PORT_OFFSET, toPort);
  member[client::GZIP_PROTOCOL_OFFSET] = protocolType;
  // The end moves first, so that the message header is filled in for the final size.
  msg->end += size + client::DATA_LENGTH_SIZE;
  msg->FillI2NPMessageHeader(eI2NPData, 0, checksum);
  return msg;
}

std::shared_ptr<DatagramSession> DatagramDestination::ObtainSession(const data::IdentHash& ident) {
  // Held from the search to the insertion, so two callers cannot create two sessions for one
  // remote. The session is configured and started before others can find it.
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(ident);
  if (it != m_Sessions.end()) return it->second;
  auto session = std::make_shared<DatagramSession>(m_Owner, ident);
  session->SetVersion(m_Version);
  session->Start();
  m_Sessions.emplace(ident, session);
  return session;
}

// Unlike ObtainSession this creates nothing, so a datagram that is not yet checked can look for a
// session without leaving one behind.
std::shared_ptr<DatagramSession> DatagramDestination::FindSession(const data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(ident);
  return it != m_Sessions.end() ? it->second : nullptr;
}

size_t DatagramDestination::GetNumSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.size();
}

// Gives null for a remote without a session and does not create one.
std::shared_ptr<DatagramSession::Info> DatagramDestination::GetInfoForRemote(const data::IdentHash& remote) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (const auto& [ident, session] : m_Sessions)
    if (ident == remote) return session->GetSessionInfo();
  return nullptr;
}

void DatagramDestination::CleanUp() {
  // GetNumSessions takes the sessions mutex itself, so it must be called before the lock below;
  // std::mutex cannot be locked twice by one thread.
  if (!GetNumSessions()) return;
  LogPrint(eLogDebug, "DatagramDestination: clean up sessions");
  uint64_t now = garlic::GetGarlicMilliseconds();
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    // The limit itself counts as expired: a session last active at 1000 with a limit of, say, 500
    // goes at 1500 but not at 1499.
    if (now >= it->second->LastActivity() + DATAGRAM_SESSION_MAX_IDLE_TIME) {
      LogPrint(eLogInfo, "DatagramDestination: expiring idle session with ", it->first.ToBase32());
      // Stopped before it is erased, because a caller may still hold the session and keep it
      // alive.
      it->second->Stop();
      it = m_Sessions.erase(it);
    } else
      ++it;
  }
}

void DatagramDestination::HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                                                   size_t len, uint8_t protocolType,
                                                   garlic::ECIESX25519AEADRatchetSession* from) {
  ReceivingScope scope(m_ReceivingSession, from);
  // One byte more than a datagram may hold: a member that fills it was
  // longer than the buffer and would otherwise arrive cut.
  size_t size = m_Inflator.Inflate(buf, len, m_Inflated.data(), m_Inflated.size());
  // A size of 0 is treated as a failure, and a size above the maximum means the spare byte was
  // used.
  if (!size || size > MAX_DATAGRAM_SIZE) {
    LogPrint(eLogWarning, "Datagram: decompression failed");
    return;
  }
  // Receivers get pointers into this buffer, which the next message overwrites. One that needs the
  // data longer has to copy it.
  const uint8_t* data = m_Inflated.data();
  switch (protocolType) {
    case client::PROTOCOL_TYPE_DATAGRAM:
      HandleDatagram(fromPort, toPort, data, size, from);
      break;
    case client::PROTOCOL_TYPE_RAW:
      HandleRawDatagram(fromPort, toPort, data, size, from);
      break;
    case client::PROTOCOL_TYPE_DATAGRAM2:
      HandleDatagram2(fromPort, toPort, data, size, from);
      break;
    case client::PROTOCOL_TYPE_DATAGRAM3:
      HandleDatagram3(fromPort, toPort, data, size, from);
      break;
    default:
      LogPrint(eLogInfo, "Datagram: unknown protocol type ", static_cast<int>(protocolType));
  }
}

// Has three outcomes. False means the session's key contradicts the sender's lease set, and the
// datagram must be dropped. True with authenticated set means the key matches and stands in for
// the signature. True without it, for want of a session or lease set, means the caller must verify
// the signature. A lease set that was found is handed back for the session.
bool DatagramDestination::CheckLeaseSetKey(const data::IdentityEx& identity,
                                           garlic::ECIESX25519AEADRatchetSession* from, const char* what,
                                           std::shared_ptr<const data::LeaseSet>& ls, bool& authenticated) {
  authenticated = false;
  if (!from) return true;
  ls = m_Owner->FindLeaseSet(identity.GetIdentHash());
  if (!ls) return true;
  if (!IsStaticKeyOf(*ls, *from)) {
    LogPrint(eLogError, what, identity.GetIdentHash().ToBase32());
    return false;
  }
  authenticated = true;
  return true;
}

void DatagramDestination::HandleDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                         garlic::ECIESX25519AEADRatchetSession* from) {
  data::IdentityEx identity;
  size_t identityLen = identity.FromBuffer(buf, len);
  if (!identityLen) return;
  size_t signatureLen = identity.GetSignatureLen();
  // Checked before the pointers are formed, so payloadLen cannot wrap. With an identity of 391
  // bytes and a signature of 64, 455 bytes is the least, with an empty payload.
  if (len < identityLen + signatureLen) return;
  const uint8_t* signature = buf + identityLen;
  const uint8_t* payload = signature + signatureLen;
  size_t payloadLen = len - identityLen - signatureLen;
  std::shared_ptr<const data::LeaseSet> ls;
  bool authenticated;
  if (!CheckLeaseSetKey(identity, from, "Datagram: Remote LeaseSet static key mismatch for datagram from ", ls,
                        authenticated))
    return;
  // A match with the session's static key has already tied the sender to this identity, so the
  // signature is verified just when that proof is absent.
  if (!authenticated) {
    bool verified;
    if (identity.GetSigningKeyType() == crypto::SIGNING_KEY_TYPE_DSA_SHA1) {
      uint8_t hash[32];
      SHA256(payload, payloadLen, hash);
      verified = identity.Verify(hash, sizeof(hash), signature);
    } else
      verified = identity.Verify(payload, payloadLen, signature);
    if (!verified) {
      LogPrint(eLogWarning, "Datagram signature verification failed");
      return;
    }
  }
  // Comes after the checks, so a rejected datagram neither creates a session nor prolongs one.
  auto session = ObtainSession(identity.GetIdentHash());
  if (ls) session->SetRemoteLeaseSet(ls);
  session->Ack();
  Deliver(identity, fromPort, toPort, payload, payloadLen, nullptr, "DatagramDestination: no receiver for port ");
}

void DatagramDestination::HandleDatagram2(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                          garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATAGRAM2_MIN_SIZE) {
    LogPrint(eLogWarning, "Datagram: datagram2 is too short ", len);
    return;
  }
  data::IdentityEx identity;
  size_t identityLen = identity.FromBuffer(buf, len);
  if (!identityLen) return;
  size_t signatureLen = identity.GetSignatureLen();
  // Uses the signature length of the identity's own key; an offline signature may change that
  // length below, and the size is checked again there.
  if (len < identityLen + signatureLen) return;
  std::shared_ptr<const data::LeaseSet> ls;
  bool authenticated;
  if (!CheckLeaseSetKey(identity, from, "Datagram: Remote LeaseSet static key mismatch for datagram2 from ", ls,
                        authenticated))
    return;
  size_t offset = identityLen;
  // The second of the two flag bytes holds the version and the flag bits that are read here.
  uint8_t flags = buf[offset + 1];
  offset += 2;
  bool hasOptions = flags & DATAGRAM_FLAG_OPTIONS;
  // Moves offset past the options, which come between the flags and an offline signature block.
  if (!ReadOptions(hasOptions, buf, len, offset, "datagram2")) return;
  std::shared_ptr<crypto::Verifier> transient;
  if (flags & DATAGRAM_FLAG_OFFLINE_SIGNATURE) {
    // The block names a transient key, signed by the identity, that signs the datagram in its
    // place. The payload is taken to start at offset once the block has been read.
    transient = data::ProcessOfflineSignature(&identity, buf, len, offset);
    if (!transient) {
      LogPrint(eLogWarning, "Datagram: datagram2 offline signature failed");
      return;
    }
    // The transient key may be of another type, so its own signature length counts from here on.
    signatureLen = transient->GetSignatureLen();
  }
  // Options, the offline block and a new signature length may have used up more than the first
  // check allowed for. Past this point payloadLen cannot wrap.
  if (offset + signatureLen > len) {
    LogPrint(eLogWarning, "Datagram: datagram2 is too short ", len, " expected ", offset + signatureLen);
    return;
  }
  const uint8_t* payload = buf + offset;
  size_t payloadLen = len - offset - signatureLen;
  // The signature is found from the end. In 500 bytes with an identity of 391, no options and a
  // signature of 64, it starts at 436, the payload has 43 bytes, and 77 bytes are verified: 32 of
  // hash, 2 of flags and the payload.
  const uint8_t* signature = buf + len - signatureLen;
  if (!authenticated) {
    // The sender's hash, which is not sent, then flags up to the signature.
    std::vector<uint8_t> signedData(32 + (signature - (buf + identityLen)));
    std::memcpy(signedData.data(), identity.GetIdentHash().data(), 32);
    std::memcpy(signedData.data() + 32, buf + identityLen, signedData.size() - 32);
    // With an offline signature the transient key verifies, otherwise the identity's own.
    bool verified = transient ? transient->Verify(signedData.data(), signedData.size(), signature)
                              : identity.Verify(signedData.data(), signedData.size(), signature);
    if (!verified) {
      LogPrint(eLogWarning, "Datagram: datagram2 signature verification failed");
      return;
    }
  }
  auto session = ObtainSession(identity.GetIdentHash());
  // Replies through this session then go out as version 2, the kind this sender has just used.
  session->SetVersion(eDatagramV2);
  if (ls) session->SetRemoteLeaseSet(ls);
  session->Ack();
  // The options pointer leads to a member that the next datagram with options replaces, so a
  // receiver must not keep it.
  Deliver(identity, fromPort, toPort, payload, payloadLen, hasOptions ? &m_LastOptions : nullptr,
          "DatagramDestination: no receiver for port ");
}

// The options (when present) into last options, and the fields read so far
// within the datagram; the size field counts, not what of it could be read.
bool DatagramDestination::ReadOptions(bool hasOptions, const uint8_t* buf, size_t len, size_t& offset,
                                      const char* kind) {
  if (hasOptions) {
    // Starts from an empty mapping, so entries of an earlier datagram cannot show up in this one.
    m_LastOptions = util::Mapping();
    if (!m_LastOptions.FromBuffer(buf + offset, len - offset)) {
      LogPrint(eLogWarning, "Datagram: ", kind, " can't read options");
      return false;
    }
    // A size field of 10 moves offset by 12, its own two bytes included.
    offset += DeclaredOptionsLen(buf + offset, len - offset);
  }
  // The declared size may reach past the end of the datagram. Stopping here keeps the callers'
  // subtraction of offset from len from wrapping.
  if (offset > len) {
    LogPrint(eLogWarning, "Datagram: ", kind, " is too short ", len, " expected ", offset);
    return false;
  }
  return true;
}

void DatagramDestination::HandleDatagram3(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                          garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATAGRAM3_HEADER_SIZE) {
    LogPrint(eLogWarning, "Datagram: datagram3 is too short ", len);
    return;
  }
  // Version 3 has no signature, so without a ratchet session nothing could prove who sent it.
  if (!from) {
    LogPrint(eLogInfo, "Datagram: datagram3 received from non-ratchets session");
    return;
  }
  data::IdentHash ident(buf);
  auto session = FindSession(ident);
  // The lease set the session already holds is preferred, and the owner is asked when there is
  // none. Without either there is no key to compare, and the datagram is dropped.
  std::shared_ptr<const data::LeaseSet> ls = session ? session->GetRemoteLeaseSet() : nullptr;
  if (!ls) ls = m_Owner->FindLeaseSet(ident);
  if (!ls) {
    LogPrint(eLogError, "Datagram: No remote LeaseSet for ", ident.ToBase32());
    return;
  }
  // This is the sole check of the sender: the hash in the datagram is a claim until the session's
  // static key matches that lease set.
  if (!IsStaticKeyOf(*ls, *from)) {
    LogPrint(eLogError, "Datagram: Remote LeaseSet static key mismatch for datagram3 from ", ident.ToBase32());
    return;
  }
  // A session is created after the key check. The version is set on a new one, while an existing
  // session keeps the version it has.
  if (!session) {
    session = ObtainSession(ident);
    session->SetVersion(eDatagramV3);
  }
  session->SetRemoteLeaseSet(ls);
  // Options are parsed just when there is a receiver to take them.
  if (auto receiver = FindReceiver(toPort)) {
    size_t offset = DATAGRAM3_HEADER_SIZE;
    // The flag bits are in the last byte of the header, right before the options.
    bool hasOptions = buf[DATAGRAM3_HEADER_SIZE - 1] & DATAGRAM_FLAG_OPTIONS;
    if (!ReadOptions(hasOptions, buf, len, offset, "datagram3")) return;
    receiver(*ls->GetIdentity(), fromPort, toPort, buf + offset, len - offset, hasOptions ? &m_LastOptions : nullptr);
  } else
    LogPrint(eLogWarning, "Datagram: no receiver for port ", toPort);
  // Also reached when the port has no receiver, so the sender's session is acknowledged either
  // way.
  session->Ack();
}

void DatagramDestination::HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                            garlic::ECIESX25519AEADRatchetSession* from) {
  // The receiver gets ports and data but no identity, as nothing in a raw datagram tells who sent
  // it.
  if (auto receiver = FindRawReceiver(toPort))
    receiver(fromPort, toPort, buf, len);
  else
    LogPrint(eLogWarning, "DatagramDestination: no receiver for raw datagram");
  // A raw datagram names no sender, but the ratchet session it came over
  // knows the remote that opened it, and that remote wraps nothing more in
  // it until it has our reply: the session to it sends the reply.
  if (from && from->IsResponseRequired())
    if (const auto* remote = from->GetDestinationPtr()) ObtainSession(*remote)->Ack();
}

void DatagramDestination::Deliver(const data::IdentityEx& identity, uint16_t fromPort, uint16_t toPort,
                                  const uint8_t* buf, size_t len, const util::Mapping* options,
                                  const char* noReceiver) {
  // FindReceiver returns a copy and releases its mutex, so the receiver runs unlocked and may
  // itself set or reset receivers.
  if (auto receiver = FindReceiver(toPort))
    receiver(identity, fromPort, toPort, buf, len, options);
  else
    LogPrint(eLogWarning, noReceiver, toPort);
}

namespace {

// The receivers of both kinds follow one rule: a port's own, else the
// default, which is the first one ever registered.
template <typename R>
void SetIn(std::mutex& mutex, std::unordered_map<uint16_t, R>& byPorts, R& defaultReceiver, uint16_t& defaultPort,
           const R& receiver, uint16_t port) {
  std::lock_guard<std::mutex> l(mutex);
  // Port 0 has no entry in the map and can fill the default alone.
  if (port) byPorts[port] = receiver;
  // With A registered on port 80 and then B on 90, A is the default: port 90 reaches B, and port
  // 70 reaches A. A default that is set is not replaced until it has been reset.
  if (!defaultReceiver) {
    defaultReceiver = receiver;
    defaultPort = port;
  }
}

template <typename R>
void ResetIn(std::mutex& mutex, std::unordered_map<uint16_t, R>& byPorts, R& defaultReceiver, uint16_t& defaultPort,
             uint16_t port) {
  std::lock_guard<std::mutex> l(mutex);
  if (port) byPorts.erase(port);
  // Resetting the port that supplied the default clears the default too, or the removed receiver
  // would still be called for other ports. Later receivers do not move up: after resetting 80, B
  // still serves 90, but port 70 finds none until the next registration. Resetting port 0 clears
  // the default and leaves the map as it is.
  if (!port || port == defaultPort) {
    defaultReceiver = nullptr;
    defaultPort = 0;
  }
}

template <typename R>
R FindIn(std::mutex& mutex, const std::unordered_map<uint16_t, R>& byPorts, const R& defaultReceiver,
         uint16_t port) {
  std::lock_guard<std::mutex> l(mutex);
  auto it = byPorts.find(port);
  // Returned by value, so the copy is made under the lock and stays usable after another thread
  // resets the port. It is empty when there is no default either, which callers test for.
  return it != byPorts.end() ? it->second : defaultReceiver;
}

}  // namespace

// Repliable and raw receivers are kept in separate maps with separate mutexes and defaults, so one
// port can have one of each.
void DatagramDestination::SetReceiver(const Receiver& receiver, uint16_t port) {
  SetIn(m_ReceiversMutex, m_ReceiversByPorts, m_DefaultReceiver, m_DefaultReceiverPort, receiver, port);
}

// Can be called while a receiver is running, since that one works on its own copy; it may thus
// still finish after the reset.
void DatagramDestination::ResetReceiver(uint16_t port) {
  ResetIn(m_ReceiversMutex, m_ReceiversByPorts, m_DefaultReceiver, m_DefaultReceiverPort, port);
}

void DatagramDestination::SetRawReceiver(const RawReceiver& receiver, uint16_t port) {
  SetIn(m_RawReceiversMutex, m_RawReceiversByPorts, m_DefaultRawReceiver, m_DefaultRawReceiverPort, receiver, port);
}

void DatagramDestination::ResetRawReceiver(uint16_t port) {
  ResetIn(m_RawReceiversMutex, m_RawReceiversByPorts, m_DefaultRawReceiver, m_DefaultRawReceiverPort, port);
}

Receiver DatagramDestination::FindReceiver(uint16_t port) {
  return FindIn(m_ReceiversMutex, m_ReceiversByPorts, m_DefaultReceiver, port);
}

// Looks among raw receivers alone; a repliable receiver on the same port is not a fallback.
RawReceiver DatagramDestination::FindRawReceiver(uint16_t port) {
  return FindIn(m_RawReceiversMutex, m_RawReceiversByPorts, m_DefaultRawReceiver, port);
}

}  // namespace datagram
}  // namespace i2p
