/*
 * Gives a client destination its encryption keys, its start and stop, and the signed lease sets it
 * offers. The constructor turns the parameters into a map of keys by crypto type, which then
 * serves decryption, public key lookup and the building of lease sets. Starting brings up the base
 * before the streaming endpoints, and stopping takes the endpoints down before the base. Inbound
 * tunnels become a lease set of the current type, and a refreshed offline signature has it
 * rebuilt. The runnable variant puts its own service thread around the same start and stop.
 */
#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "base/Timestamp.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

namespace {

constexpr int LEASESET_TYPE_LEASESET1 = 1;

// The inbound nickname wins over the outbound one. Null parameters, or two empty nicknames, give
// the fixed name.
std::string RunnableName(const util::Mapping* params) {
  if (params) {
    std::string nickname(params->operator[]("inbound.nickname"));
    if (nickname.empty()) nickname = std::string(params->operator[]("outbound.nickname"));
    if (!nickname.empty()) return nickname;
  }
  return "Destination";
}

}  // namespace

ClientDestination::ClientDestination(boost::asio::io_context& service, const data::PrivateKeys& keys, bool isPublic,
                                     const util::Mapping* params)
    : LeaseSetDestination(service, isPublic, params), m_Keys(keys) {
  // A type 1 lease set has no place for an offline signature block, so keys that carry one move to
  // the default type.
  if (m_Keys.IsOfflineSignature() && GetLeaseSetType() == LEASESET_TYPE_LEASESET1)
    SetLeaseSetType(DEFAULT_LEASESET_TYPE);
  // Needs m_Keys in place for the identity, and may itself move the lease set type away from type
  // 1.
  CreateEncryptionKeys(params, IsPublic());
  if (IsPublic()) LogPrint(eLogInfo, "Destination: Local address ", GetIdentHash().ToBase32(), " created");
  m_Streaming = ReadStreamingSettings(params);
  // Authorization keys matter to an encrypted lease set with DH or PSK. Otherwise m_AuthKeys keeps
  // its initial value.
  if (GetLeaseSetType() == LEASESET_TYPE_ENCRYPTED &&
      (GetAuthType() == data::ENCRYPTED_LEASESET_AUTH_TYPE_DH || GetAuthType() == data::ENCRYPTED_LEASESET_AUTH_TYPE_PSK))
    m_AuthKeys = ReadAuthKeys(params, GetAuthType());
}

ClientDestination::~ClientDestination() = default;

void ClientDestination::CreateEncryptionKeys(const util::Mapping* params, bool isPublic) {
  auto choice = ReadCryptoTypes(params, GetIdentity()->GetCryptoKeyType());
  m_PreferredCryptoType = choice.preferred;
  for (auto type : choice.types) {
    auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(type);
    // A public destination looks its keys up by its ident hash, while a private one generates new
    // ones at each construction.
    if (isPublic)
      LoadOrCreateTemporaryKeys(GetIdentHash(), *key);
    else
      key->GenerateKeys();
    // The decryptor works with the private key, so it is made once the key is filled in. Decrypt
    // refuses a key without one.
    key->CreateDecryptor();
    // A type 1 lease set is built from the ElGamal key, type 0, alone. One other type in the list
    // is enough to change the lease set type, and the test is then false for the rest of the loop.
    if (type && GetLeaseSetType() == LEASESET_TYPE_LEASESET1) SetLeaseSetType(DEFAULT_LEASESET_TYPE);
    m_EncryptionKeys.emplace(type, key);
  }
}

// The default streaming endpoint doubles as the started flag, so a second call does nothing until
// Stop has cleared it.
void ClientDestination::Start() {
  if (m_StreamingDestination) return;
  LeaseSetDestination::Start();
  // Created here because shared_from_this needs a shared pointer that already owns the
  // destination, which does not exist yet during construction.
  m_StreamingDestination = std::make_shared<stream::StreamingDestination>(
      std::static_pointer_cast<ClientDestination>(shared_from_this()));
  m_StreamingDestination->Start();
  // Endpoints registered by port before the start were not started then, so they are started now.
  for (auto& [port, endpoint] : m_StreamingDestinationsByPorts) endpoint->Start();
}

void ClientDestination::Stop() {
  LogPrint(eLogDebug, "Destination: Stopping destination ", GetIdentHash().ToBase32(), ".b32.i2p");
  LogPrint(eLogDebug, "Destination: -> Stopping Streaming Destination");
  if (m_StreamingDestination) m_StreamingDestination->Stop();
  m_StreamingDestination = nullptr;
  LogPrint(eLogDebug, "Destination: -> Stopping Streaming Destination by ports");
  for (auto& [port, endpoint] : m_StreamingDestinationsByPorts) endpoint->Stop();
  m_StreamingDestinationsByPorts.clear();
  // The cached endpoint is a strong reference too. Left set, it would keep a stopped endpoint
  // alive and go on receiving payloads for its port.
  m_LastStreamingDestination = nullptr;
  m_LastPort = 0;
  if (m_DatagramDestination.load()) {
    LogPrint(eLogDebug, "Destination: -> Stopping Datagram Destination");
    // The datagram endpoint holds its owner strongly, so letting go of it here breaks the cycle
    // between the two.
    m_DatagramDestination.store(nullptr);
  }
  LeaseSetDestination::Stop();
  LogPrint(eLogDebug, "Destination: -> Stopping done");
}

bool ClientDestination::Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const {
  auto key = ChooseDecryptionKey(m_EncryptionKeys, preferredCrypto);
  if (!key || !key->decryptor) {
    LogPrint(eLogError, "Destinations: Decryptor is not set");
    return false;
  }
  return key->decryptor->Decrypt(encrypted, data);
}

bool ClientDestination::SupportsEncryptionType(uint16_t keyType) const { return m_EncryptionKeys.count(keyType) > 0; }

// The pointer leads into the key held by the map. SetPrivateKeys replaces those keys, so it must
// not be kept across that call. An absent type gives null.
const uint8_t* ClientDestination::GetEncryptionPublicKey(uint16_t keyType) const {
  auto it = m_EncryptionKeys.find(keyType);
  return it != m_EncryptionKeys.end() ? it->second->pub.data() : nullptr;
}

uint16_t ClientDestination::GetRatchetsHighestCryptoType() const {
  if (m_EncryptionKeys.empty()) return 0;
  // The map is ordered by type, so its last entry is the highest. ElGamal and X25519 keys together
  // give the X25519 type, ElGamal alone gives 0.
  auto highest = m_EncryptionKeys.rbegin()->first;
  return highest >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET ? highest : 0;
}

std::shared_ptr<datagram::DatagramDestination> ClientDestination::CreateDatagramDestination(
    bool gzip, datagram::DatagramVersion version) {
  // Makes the check and the creation one step, so concurrent callers get the same endpoint. The
  // gzip and version arguments count for the call that creates it; later calls return it
  // unchanged.
  std::lock_guard<std::mutex> l(m_DatagramCreateMutex);
  auto endpoint = m_DatagramDestination.load();
  if (!endpoint) {
    // A tag count that is already set is kept; the datagram default fills in for zero.
    if (!GetNumRatchetInboundTags()) SetNumRatchetInboundTags(datagram::DATAGRAM_NUM_RATCHET_INBOUND_TAGS);
    endpoint = std::make_shared<datagram::DatagramDestination>(
        std::static_pointer_cast<ClientDestination>(shared_from_this()), gzip, version);
    m_DatagramDestination.store(endpoint);
  }
  return endpoint;
}

void ClientDestination::CleanupDestination() {
  if (auto endpoint = m_DatagramDestination.load()) endpoint->CleanUp();
}

void ClientDestination::CreateNewLeaseSet(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) {
  if (GetLeaseSetType() == LEASESET_TYPE_LEASESET1)
    CreateLeaseSet1(tunnels);
  else
    CreateLeaseSet2(tunnels);
}

void ClientDestination::CreateLeaseSet1(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) {
  auto it = m_EncryptionKeys.find(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL);
  if (it == m_EncryptionKeys.end()) {
    LogPrint(eLogError, "Destinations: Wrong encryption key type for LeaseSet type 1");
    // Drops the previous lease set instead of leaving it in use.
    SetLeaseSet(nullptr);
    return;
  }
  auto leaseSet = std::make_shared<data::LocalLeaseSet>(GetIdentity(), it->second->pub.data(), tunnels);
  // The signature sits at the end of the buffer and covers what comes before it: with 500 bytes
  // and a 64-byte signature, the first 436 are signed.
  m_Keys.Sign(leaseSet->GetBuffer(), static_cast<int>(leaseSet->GetBufferLen() - leaseSet->GetSignatureLen()),
              leaseSet->GetSignature());
  SetLeaseSet(leaseSet);
}

// Keeps publish times strictly rising even when the clock stands still or goes back. With the last
// one at 100 and the clock at 100 the result is 101, and a further call in that second gives 102.
uint64_t ClientDestination::NextPublishedTimestamp() {
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  if (m_LastPublishedTimestamp >= ts) {
    LogPrint(eLogDebug, "Destination: LeaseSet update at the same second");
    ts = m_LastPublishedTimestamp + 1;
  }
  m_LastPublishedTimestamp = ts;
  return ts;
}

void ClientDestination::CreateLeaseSet2(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) {
  if (m_EncryptionKeys.empty()) {
    LogPrint(eLogError, "Destinations: No encryption keys");
    return;
  }
  auto keys = OrderLeaseSetKeys(m_EncryptionKeys, m_PreferredCryptoType);
  bool encrypted = IsEncryptedLeaseSet();
  auto inner = std::make_shared<data::LocalLeaseSet2>(data::NETDB_STORE_TYPE_STANDARD_LEASESET2, m_Keys, keys,
                                                      tunnels, IsPublic(), NextPublishedTimestamp(), encrypted);
  // The encrypted form wraps the finished inner lease set, so both kinds share the same keys,
  // tunnels and timestamp.
  if (encrypted)
    SetLeaseSet(std::make_shared<data::LocalEncryptedLeaseSet2>(inner, m_Keys, GetAuthType(), m_AuthKeys));
  else
    SetLeaseSet(inner);
}

void ClientDestination::SetPrivateKeys(const data::PrivateKeys& keys) {
  if (m_StreamingDestination) m_StreamingDestination->Stop();
  // Streams, sessions and tunnels made under the old identity go before m_Keys changes.
  CleanUp();
  if (auto pool = GetClientTunnelPool()) pool->DetachTunnels();
  m_Keys = keys;
  // The crypto types stay and their key material is new. The pointer is replaced, not the key
  // behind it, so a holder of the old key still has a valid object.
  for (auto& [type, key] : m_EncryptionKeys) {
    auto fresh = std::make_shared<i2p::crypto::LocalEncryptionKey>(type);
    fresh->GenerateKeys();
    fresh->CreateDecryptor();
    key = fresh;
  }
  if (m_StreamingDestination) m_StreamingDestination->Start();
}

void ClientDestination::UpdateOfflineSignature(const data::PrivateKeys& keys) {
  if (!keys.IsOfflineSignature()) return;
  auto self = std::static_pointer_cast<ClientDestination>(shared_from_this());
  // The change is posted so that m_Keys is altered by the destination's own service. The closure
  // holds the destination and a copy of the keys, as the caller's may be gone by then.
  Post([self, keys]() { self->RefreshOfflineSignature(keys); });
}

namespace {

// The offline block starts with a 32-bit big-endian expiry time. A block under four bytes gives 0,
// which loses against a real expiry.
uint32_t OfflineExpiry(const data::PrivateKeys& keys) {
  const auto& block = keys.GetOfflineSignature();
  return block.size() >= 4 ? bufbe32toh(block.data()) : 0;
}

}  // namespace

void ClientDestination::RefreshOfflineSignature(const data::PrivateKeys& keys) {
  // Accepts a different block for the same identity unless it expires earlier: against a current
  // expiry of 1000, 1000 passes and 999 does not.
  if (!m_Keys.IsOfflineSignature() || keys.GetPublic()->GetIdentHash() != GetIdentHash() ||
      keys.GetOfflineSignature() == m_Keys.GetOfflineSignature() || OfflineExpiry(keys) < OfflineExpiry(m_Keys))
    return;
  LogPrint(eLogInfo, "Destination: Refreshing offline signature for ", GetIdentHash().ToBase32(),
           ", transient expires ", OfflineExpiry(keys));
  m_Keys.UpdateOfflineSignature(keys);
  // The lease set carries the offline block, so remotes see the new one after a rebuild.
  UpdateLeaseSet();
}

// The service base must be constructed before ClientDestination, which is handed its io service.
RunnableClientDestination::RunnableClientDestination(const data::PrivateKeys& keys, bool isPublic,
                                                     const util::Mapping* params)
    : RunnableService(RunnableName(params)), ClientDestination(GetIOService(), keys, isPublic, params) {
  SetName(RunnableName(params));
}

RunnableClientDestination::~RunnableClientDestination() {
  if (IsRunning()) Stop();
}

void RunnableClientDestination::Start() {
  if (IsRunning()) return;
  // An earlier Stop closed posting, so it is reopened before anything can be posted by the start.
  SetPostsClosed(false);
  // The endpoints are set up before the thread runs, so no handler meets a half-started
  // destination.
  ClientDestination::Start();
  StartIOService();
}

// The thread ends first, so that stopping does not race its handlers; what
// stopping leaves ready (cancelled timers, what other threads posted) then runs
// here, which lets go of the references those handlers hold. Posting closes
// before that last run, so no handler is left behind it.
void RunnableClientDestination::Stop() {
  if (!IsRunning()) return;
  StopIOService();
  ClientDestination::Stop();
  SetPostsClosed(true);
  // A stopped io context returns from poll at once until it is restarted. Poll then runs what is
  // ready without waiting for more.
  GetIOService().restart();
  GetIOService().poll();
}

}  // namespace client
}  // namespace i2p
