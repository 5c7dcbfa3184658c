/*
 * Plans our own tunnels as a doubly linked chain of hops and does the cryptography of their build
 * records. A TunnelConfig constructor links the hops, then settles the last hop's target before
 * any record is written, because flags and keys depend on it. In a build each real hop seals its
 * request into its slot of a shared record array and derives its keys from the Noise state left
 * behind. That state stays in the hop, so the same objects must open the reply.
 */
#include "tunnel/TunnelConfig.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/HKDF.h"
#include "crypto/Random.h"
#include "crypto/X25519.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"

namespace i2p {
namespace tunnel {

namespace {

// A hop's tunnel IDs are never 0: that value means "none" to the hops.
uint32_t NewTunnelID() {
  uint32_t id = i2p::crypto::RandUInt32();
  return id ? id : 1;
}

uint8_t* RecordAt(uint8_t* records, int index) {
  return records + index * SHORT_TUNNEL_BUILD_RECORD_SIZE;
}

}  // namespace

// The index keeps nonces distinct where a hop uses one reply key on several records of a message.
// Record 5 gives four zero bytes, 05, then seven more zeros.
void BuildRecordNonce(int index, uint8_t* nonce) {
  std::memset(nonce, 0, i2p::crypto::AEAD_NONCE_SIZE);
  nonce[4] = static_cast<uint8_t>(index);
}

TunnelHopConfig::TunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> r)
    : ident(std::move(r)), tunnelID(NewTunnelID()) {}

// Clearing isEndpoint matters twice: the request goes without the endpoint flag, and DeriveKeys
// takes the branch that makes no garlic key.
void TunnelHopConfig::SetNextIdent(const i2p::data::IdentHash& ident) {
  nextIdent = ident;
  isEndpoint = false;
  nextTunnelID = NewTunnelID();
}

void TunnelHopConfig::SetReplyHop(uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent) {
  nextIdent = replyIdent;
  nextTunnelID = replyTunnelID;
  isEndpoint = true;
}

// Both sides of the link must agree on the neighbour's tunnelID. The neighbour needs an ident, so
// a fake hop cannot be linked this way.
void TunnelHopConfig::SetNext(TunnelHopConfig* n) {
  next = n;
  if (!n) return;
  n->prev = this;
  n->isGateway = false;
  isEndpoint = false;
  nextIdent = n->ident->GetIdentHash();
  nextTunnelID = n->tunnelID;
}

uint64_t TunnelHopConfig::GetGarlicKey(uint8_t*) const { return 0; }

ShortECIESTunnelHopConfig::ShortECIESTunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> r)
    : TunnelHopConfig(std::move(r)), NoiseSymmetricState() {}

void ShortECIESTunnelHopConfig::CreateBuildRequestRecord(uint8_t* records, uint32_t replyMsgID) {
  uint8_t clearText[SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE] = {};
  htobe32buf(clearText + SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET, tunnelID);
  htobe32buf(clearText + SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET, nextTunnelID);
  std::memcpy(clearText + SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET, nextIdent, 32);
  uint8_t flag = 0;
  // No hop carries both flags: the outbound constructor clears isGateway on the first hop, the
  // inbound one isEndpoint on the last. A middle hop sends 0.
  if (isGateway) flag |= TUNNEL_BUILD_RECORD_GATEWAY_FLAG;
  if (isEndpoint) flag |= TUNNEL_BUILD_RECORD_ENDPOINT_FLAG;
  clearText[SHORT_REQUEST_RECORD_FLAG_OFFSET] = flag;
  // more flags and the layer encryption type stay 0
  htobe32buf(clearText + SHORT_REQUEST_RECORD_REQUEST_TIME_OFFSET, i2p::util::GetMinutesSinceEpoch());
  htobe32buf(clearText + SHORT_REQUEST_RECORD_REQUEST_EXPIRATION_OFFSET, SHORT_REQUEST_RECORD_EXPIRATION);
  htobe32buf(clearText + SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET, replyMsgID);
  // an empty options mapping: its two size bytes are zero like the rest

  uint8_t* record = RecordAt(records, recordIndex);
  if (ident) {
    EncryptECIES(clearText, sizeof(clearText), record + BUILD_REQUEST_RECORD_ENCRYPTED_OFFSET);
    DeriveKeys();
    std::memcpy(record, ident->GetIdentHash(), BUILD_REQUEST_RECORD_TO_PEER_SIZE);
  }
}

// Fills the record behind the hash prefix: 32 bytes of ephemeral key, 154 of ciphertext and 16 of
// tag, so 16 + 202 = 218. The hop repeats the same mixes, so their order must not change.
void ShortECIESTunnelHopConfig::EncryptECIES(const uint8_t* clearText, size_t len, uint8_t* encrypted) {
  const uint8_t* hopKey = ident->GetEncryptionPublicKey();
  i2p::crypto::InitNoiseNState(*this, hopKey);
  auto ephemeral = i2p::transport::transports.GetNextX25519KeysPair();
  std::memcpy(encrypted, ephemeral->GetPublicKey(), 32);
  MixHash(encrypted, 32);
  uint8_t sharedSecret[32];
  uint8_t* sealed = encrypted + 32;
  // Either failure leaves a record the hop cannot read: the build times out.
  if (!ephemeral->Agree(hopKey, sharedSecret)) {
    LogPrint(eLogWarning, "Tunnel: Plaintext AEAD encryption failed");
    return;
  }
  MixKey(sharedSecret);
  if (!Encrypt(clearText, sealed, len)) LogPrint(eLogWarning, "Tunnel: Plaintext AEAD encryption failed");
  // h now covers the sealed record: the reply's associated data
  MixHash(sealed, len + i2p::crypto::AEAD_TAG_SIZE);
}

// Overwrites m_CK step by step, so it runs once per record, after EncryptECIES has left the
// starting chaining key there. A hop that is no endpoint takes the chaining key behind the layer
// step as its IV key; an endpoint's chain goes on, so its IV key gets a step of its own.
void ShortECIESTunnelHopConfig::DeriveKeys() {
  // Each step replaces the chaining key with the next and puts a key behind it.
  i2p::crypto::HKDF(m_CK, nullptr, 0, "SMTunnelReplyKey", m_CK);
  std::memcpy(replyKey, m_CK + 32, 32);
  i2p::crypto::HKDF(m_CK, nullptr, 0, "SMTunnelLayerKey", m_CK);
  std::memcpy(layerKey, m_CK + 32, 32);
  if (isEndpoint) {
    i2p::crypto::HKDF(m_CK, nullptr, 0, "TunnelLayerIVKey", m_CK);
    std::memcpy(ivKey, m_CK + 32, 32);
    // leaves the garlic tag in ck and the garlic key in k
    i2p::crypto::HKDF(m_CK, nullptr, 0, "RGarlicKeyAndTag", m_CK);
  } else
    std::memcpy(ivKey, m_CK, 32);
}

// Opens the record in place, with the request's final hash as associated data, so a reply to
// another request fails. Later hops' layers must already be off;
// Tunnel::DecryptBuildResponseRecords sees to that by going from last to first.
bool ShortECIESTunnelHopConfig::DecryptBuildResponseRecord(uint8_t* records) const {
  uint8_t* record = RecordAt(records, recordIndex);
  uint8_t nonce[i2p::crypto::AEAD_NONCE_SIZE];
  BuildRecordNonce(recordIndex, nonce);
  if (!i2p::crypto::AEADChaCha20Poly1305(record, SHORT_RESPONSE_RECORD_CLEAR_TEXT_SIZE, m_H, 32, replyKey,
                                         nonce, record, SHORT_RESPONSE_RECORD_CLEAR_TEXT_SIZE, false)) {
    LogPrint(eLogWarning, "Tunnel: Response AEAD decryption failed");
    return false;
  }
  return true;
}

// Meaningful only once DecryptBuildResponseRecord has succeeded. With recordIndex 2 the code lies
// at 2 * 218 + 201 = 637.
uint8_t ShortECIESTunnelHopConfig::GetRetCode(const uint8_t* records) const {
  return records[recordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE + SHORT_RESPONSE_RECORD_RET_OFFSET];
}

// Combines this hop's reply key with the nonce of the record at index, not of its own. The layer
// covers the tag too, so it must come off before that record's AEAD check.
void ShortECIESTunnelHopConfig::DecryptRecord(uint8_t* records, int index) const {
  uint8_t* record = RecordAt(records, index);
  uint8_t nonce[i2p::crypto::AEAD_NONCE_SIZE];
  BuildRecordNonce(index, nonce);
  i2p::crypto::ChaCha20(record, SHORT_TUNNEL_BUILD_RECORD_SIZE, replyKey, nonce, record);
}

// Holds only for an endpoint after DeriveKeys; in another hop the same bytes belong to the IV and
// layer keys.
uint64_t ShortECIESTunnelHopConfig::GetGarlicKey(uint8_t* key) const {
  std::memcpy(key, m_CK + 32, 32);
  uint64_t tag;
  std::memcpy(&tag, m_CK, sizeof(tag));  // the tag bytes as they lie in memory
  return tag;
}

// Ignores the message ID, since Tunnel::CreateBuildRequest gives the reply's ID to the last real
// hop. Random bytes stand where ciphertext and tag would be: 218 - 48 = 170.
void ShortPhonyTunnelHopConfig::CreateBuildRequestRecord(uint8_t* records, uint32_t) {
  uint8_t* record = RecordAt(records, recordIndex);
  std::memcpy(record, i2p::context.GetIdentHash(), BUILD_REQUEST_RECORD_TO_PEER_SIZE);
  auto ephemeral = i2p::transport::transports.GetNextX25519KeysPair();
  std::memcpy(record + BUILD_REQUEST_RECORD_ENCRYPTED_OFFSET, ephemeral->GetPublicKey(), 32);
  i2p::crypto::RandBytes(record + BUILD_REQUEST_RECORD_CLEAR_TEXT_OFFSET,
                         SHORT_TUNNEL_BUILD_RECORD_SIZE - BUILD_REQUEST_RECORD_CLEAR_TEXT_OFFSET);
}

TunnelConfig::TunnelConfig(const TunnelPeers& peers, uint8_t farEndTransports)
    : m_FarEndTransports(farEndTransports) {
  CreatePeers(peers);
  if (!m_LastHop) {
    LogPrint(eLogError, "Tunnel: Can't create inbound tunnel config with no peers");
    return;
  }
  m_LastHop->SetNextIdent(i2p::context.GetIdentHash());
}

TunnelConfig::TunnelConfig(const TunnelPeers& peers, uint32_t replyTunnelID,
                           const i2p::data::IdentHash& replyIdent, uint8_t farEndTransports)
    : m_FarEndTransports(farEndTransports) {
  CreatePeers(peers);
  if (!m_LastHop) {
    LogPrint(eLogError, "Tunnel: Can't create outbound tunnel config with no peers");
    return;
  }
  // IsInbound reads this flag, so clearing it also marks the whole configuration as outbound.
  m_FirstHop->isGateway = false;  // we are
  m_LastHop->SetReplyHop(replyTunnelID, replyIdent);
}

TunnelConfig::~TunnelConfig() {
  TunnelHopConfig* hop = m_FirstHop;
  while (hop) {
    TunnelHopConfig* next = hop->next;
    delete hop;
    hop = next;
  }
}

// Null peers are skipped: A, null, B becomes A to B. The chain owns its hops until the destructor.
void TunnelConfig::CreatePeers(const TunnelPeers& peers) {
  for (const auto& peer : peers) {
    if (!peer) continue;
    auto* hop = new ShortECIESTunnelHopConfig(peer);
    if (m_LastHop)
      m_LastHop->SetNext(hop);
    else
      m_FirstHop = hop;
    m_LastHop = hop;
  }
}

// Inbound, this is the ID the last hop forwards to us under. While a fake hop is linked its
// nextTunnelID of 0 would be returned, so ask before CreatePhonyHop or after DeletePhonyHop.
uint32_t TunnelConfig::GetTunnelID() const {
  if (!m_FirstHop) return 0;
  return IsInbound() ? m_LastHop->nextTunnelID : m_FirstHop->tunnelID;
}

uint32_t TunnelConfig::GetNextTunnelID() const { return m_FirstHop ? m_FirstHop->tunnelID : 0; }

const i2p::data::IdentHash& TunnelConfig::GetNextIdentHash() const {
  static const i2p::data::IdentHash none{};
  return m_FirstHop && m_FirstHop->ident ? m_FirstHop->ident->GetIdentHash() : none;
}

const i2p::data::IdentHash& TunnelConfig::GetLastIdentHash() const {
  static const i2p::data::IdentHash none{};
  return m_LastHop && m_LastHop->ident ? m_LastHop->ident->GetIdentHash() : none;
}

// Counts a linked fake hop too: four real hops and a fake one make 5, so
// Tunnel::CreateBuildRequest sends 8 records, not 4.
int TunnelConfig::GetNumHops() const {
  int num = 0;
  for (auto* hop = m_FirstHop; hop; hop = hop->next) num++;
  return num;
}

TunnelPeers TunnelConfig::GetPeers() const {
  TunnelPeers peers;
  for (auto* hop = m_FirstHop; hop; hop = hop->next)
    if (hop->ident) peers.push_back(hop->ident);
  return peers;
}

void TunnelConfig::CreatePhonyHop() {
  if (!m_LastHop || !m_LastHop->ident) return;
  // Only linked: the last real hop keeps forwarding where it did.
  auto* hop = new ShortPhonyTunnelHopConfig();
  hop->prev = m_LastHop;
  m_LastHop->next = hop;
  m_LastHop = hop;
}

void TunnelConfig::DeletePhonyHop() {
  if (!m_LastHop || m_LastHop->ident) return;
  TunnelHopConfig* hop = m_LastHop;
  // Unlink first, so that neither m_LastHop nor the previous hop points at freed memory.
  m_LastHop = hop->prev;
  if (m_LastHop)
    m_LastHop->next = nullptr;
  else
    m_FirstHop = nullptr;
  delete hop;
}

// The base chain stays empty, so GetNumHops gives 0 and GetFirstHop null. The ident is kept as a
// member because the getters return references to it.
ZeroHopsTunnelConfig::ZeroHopsTunnelConfig() : m_OwnIdent(i2p::context.GetIdentHash()) {
  m_TunnelID = i2p::crypto::RandUInt32();
}

const i2p::data::IdentHash& ZeroHopsTunnelConfig::GetNextIdentHash() const { return m_OwnIdent; }

const i2p::data::IdentHash& ZeroHopsTunnelConfig::GetLastIdentHash() const { return m_OwnIdent; }

}  // namespace tunnel
}  // namespace i2p
