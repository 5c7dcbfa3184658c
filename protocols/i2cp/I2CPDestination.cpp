/*
 * Carries messages between an application's I2CP session and the tunnels and garlic sessions of
 * its destination. An outgoing payload becomes a Data message, is garlic-wrapped for the remote's
 * lease set and handed to an outbound tunnel, and the outcome goes back to the session under the
 * caller's nonce. Lease sets make a round trip: the leases of the inbound tunnels go out to the
 * session, a timer runs, and installing the answer ends the round. The key map is ordered by type,
 * so its last entry is the highest type and the preferred one. Stopping lets go of the session, so
 * code that may run later checks m_Owner first.
 */
#include "protocols/i2cp/I2CPDestination.h"

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/DestinationNetDb.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

namespace {

constexpr int I2CP_ROUTING_PATH_RTT = 10000;  // ms, what a new path starts with

// A message of the pool that goes back to it when its last holder lets go,
// whether the destination is still there or not.
std::shared_ptr<I2NPMessage> AcquireMessage(const std::shared_ptr<I2CPMessagePool>& pool) {
  // The deleter holds its own reference to the pool, so the pool cannot go before the message
  // does.
  return std::shared_ptr<I2NPMessage>(pool->AcquireMt(),
                                      [pool](I2NPMessageBuffer<I2NP_MAX_MESSAGE_SIZE>* m) { pool->ReleaseMt(m); });
}

}  // namespace

I2CPDestination::I2CPDestination(boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
                                 std::shared_ptr<const data::IdentityEx> identity, bool isPublic, bool isSameThread,
                                 const util::Mapping& params)
    : LeaseSetDestination(service, isPublic, &params),
      m_Owner(std::move(owner)),
      m_Identity(std::move(identity)),
      m_IsSameThread(isSameThread),
      m_LeaseSetCreationTimer(service),
      m_ReadinessCheckTimer(service),
      m_I2NPMsgsPool(std::make_shared<I2CPMessagePool>()) {}

I2CPDestination::~I2CPDestination() = default;

// Needs the object to be owned by a shared_ptr already, so it cannot be used in the constructor or
// the destructor.
std::shared_ptr<I2CPDestination> I2CPDestination::GetSharedFromThis() {
  return std::static_pointer_cast<I2CPDestination>(shared_from_this());
}

void I2CPDestination::Start() { LeaseSetDestination::Start(); }

void I2CPDestination::Stop() { StopDestination(); }

// Not virtual, so that RunnableI2CPDestination can run it after ending its thread. A timer handler
// that was already queued when its timer is cancelled still runs without an abort code.
void I2CPDestination::StopDestination() {
  m_LeaseSetCreationTimer.cancel();
  m_ReadinessCheckTimer.cancel();
  LeaseSetDestination::Stop();
  // The session is held strongly until here; handlers that run later find null and skip it.
  m_Owner = nullptr;
}

bool I2CPDestination::Reconfigure(const util::Mapping& params) { return LeaseSetDestination::Reconfigure(params); }

// On the destination's thread f has finished when this returns; from another thread it runs later.
// Callers therefore copy buffers into the closure instead of capturing pointers.
void I2CPDestination::RunOnDestinationThread(std::function<void()> f) {
  if (GetService().get_executor().running_in_this_thread())
    f();
  else
    Post(std::move(f));
}

// Keys

bool I2CPDestination::IsSameKey(uint16_t type, const uint8_t* key) const {
  auto it = m_EncryptionKeys.find(type);
  if (it == m_EncryptionKeys.end()) return false;
  const auto& priv = it->second->priv;
  // The sizes are compared first, so memcmp reads no further than the key length of this type.
  return priv.size() == crypto::GetCryptoPrivateKeyLen(type) && !std::memcmp(priv.data(), key, priv.size());
}

void I2CPDestination::StoreKey(std::shared_ptr<crypto::LocalEncryptionKey> key) {
  // Each type has one key, and a new one replaces the old. The index is still readable here:
  // std::move only casts, and the pointer is emptied inside the assignment.
  m_EncryptionKeys[key->keyType] = std::move(key);
}

void I2CPDestination::SetEncryptionPrivateKey(uint16_t type, const uint8_t* key) {
  // The key is copied at once, since the closure may run after the caller's buffer is gone. The
  // caller must supply as many bytes as the type's private key length.
  std::vector<uint8_t> priv(key, key + crypto::GetCryptoPrivateKeyLen(type));
  RunOnDestinationThread([s = GetSharedFromThis(), type, priv] {
    // Handing over the same key again keeps the stored decryptor.
    if (s->IsSameKey(type, priv.data())) return;
    auto k = std::make_shared<crypto::LocalEncryptionKey>(type);
    std::memcpy(k->priv.data(), priv.data(), k->priv.size());
    // no public half: the application's lease set carries it
    if (!k->priv.empty()) k->CreateDecryptor();
    // A type without private key bytes is stored too, with no decryptor made here; Decrypt checks
    // for that.
    s->StoreKey(std::move(k));
  });
}

void I2CPDestination::SetECIESx25519EncryptionPrivateKey(uint16_t type, const uint8_t* key) {
  size_t len = crypto::GetCryptoPrivateKeyLen(type);
  if (len != 32) {
    // an X25519 decryptor would read 32 bytes of a key the type does not have
    LogPrint(eLogError, "I2CP: Unknown crypto key type ", type);
    return;
  }
  std::vector<uint8_t> priv(key, key + len);
  RunOnDestinationThread([s = GetSharedFromThis(), type, priv] {
    if (s->IsSameKey(type, priv.data())) return;
    auto k = std::make_shared<crypto::LocalEncryptionKey>(type);
    std::memcpy(k->priv.data(), priv.data(), k->priv.size());
    auto decryptor = std::make_shared<crypto::ECIESX25519AEADRatchetDecryptor>(k->priv.data(), true);
    // Unlike SetEncryptionPrivateKey, this fills in the public half, taken from the decryptor, so
    // GetEncryptionPublicKey can return it.
    std::memcpy(k->pub.data(), decryptor->GetPubicKey(), k->pub.size());
    k->decryptor = decryptor;
    s->StoreKey(std::move(k));
  });
}

// Takes the key of the preferred type, or the highest type held when that one is missing. With
// keys of types 0 and 4, a preference of 0 uses key 0 and a preference of 5 uses key 4. An empty
// map gives false.
bool I2CPDestination::Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const {
  std::shared_ptr<crypto::LocalEncryptionKey> key;
  if (!m_EncryptionKeys.empty()) {
    const auto& highest = *m_EncryptionKeys.rbegin();
    if (highest.first == preferredCrypto) {
      key = highest.second;
    } else {
      auto it = m_EncryptionKeys.find(preferredCrypto);
      key = it != m_EncryptionKeys.end() ? it->second : highest.second;
    }
  }
  if (!key || !key->decryptor) {
    LogPrint(eLogError, "I2CP: Decryptor is not set");
    return false;
  }
  return key->decryptor->Decrypt(encrypted, data);
}

bool I2CPDestination::SupportsEncryptionType(uint16_t keyType) const { return m_EncryptionKeys.count(keyType) > 0; }

// The pointer leads into the stored key, so it must not be used after a key of that type is
// replaced. Null means the type is not held.
const uint8_t* I2CPDestination::GetEncryptionPublicKey(uint16_t keyType) const {
  auto it = m_EncryptionKeys.find(keyType);
  return it != m_EncryptionKeys.end() ? it->second->pub.data() : nullptr;
}

uint16_t I2CPDestination::GetPreferredCryptoType() const {
  // 0 is returned for an empty map as well as for a highest key of type 0.
  return m_EncryptionKeys.empty() ? 0 : m_EncryptionKeys.rbegin()->first;
}

uint16_t I2CPDestination::GetRatchetsHighestCryptoType() const {
  auto highest = GetPreferredCryptoType();
  return highest >= crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET ? highest : 0;
}

// Lease sets

void I2CPDestination::CreateNewLeaseSet(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) {
  Post([s = GetSharedFromThis(), tunnels] { s->PostCreateNewLeaseSet(tunnels); });
}

void I2CPDestination::PostCreateNewLeaseSet(std::vector<std::shared_ptr<tunnel::InboundTunnel> > tunnels) {
  // The flag stays set from the request until InstallLeaseSet; a call in between is dropped, not
  // queued.
  if (m_IsCreatingLeaseSet) {
    LogPrint(eLogInfo, "I2CP: LeaseSet is being created");
    return;
  }
  // A newer call replaces a waiting retry, which would carry the older list of tunnels.
  m_ReadinessCheckTimer.cancel();
  auto pool = GetClientTunnelPool();
  if (!pool || pool->GetOutboundTunnels().empty()) {
    // Without an outbound tunnel the same tunnels are tried again after the interval, from the
    // top, so the flag is checked afresh.
    m_ReadinessCheckTimer.expires_after(std::chrono::seconds(I2CP_DESTINATION_READINESS_CHECK_INTERVAL));
    m_ReadinessCheckTimer.async_wait([s = GetSharedFromThis(), tunnels](const boost::system::error_code& ecode) {
      if (ecode != boost::asio::error::operation_aborted) s->PostCreateNewLeaseSet(tunnels);
    });
    return;
  }
  // the router's own leases for these tunnels, in a record used for nothing else
  uint8_t noKey[data::LEASESET_ENCRYPTION_KEY_LEN] = {};
  data::LocalLeaseSet ls(m_Identity, noKey, tunnels);
  // Kept for InstallLeaseSet, which sets it on the record the application sends back.
  m_LeaseSetExpirationTime = ls.GetExpirationTime();
  const uint8_t* leases = ls.GetLeases();
  // The number of leases is the byte right before the first lease, hence the null check before
  // stepping back.
  size_t numLeases = leases ? leases[-1] : 0;
  if (!m_Owner || !numLeases) {
    LogPrint(eLogError, "I2CP: Can't request LeaseSet");
    return;
  }
  uint16_t sessionID = m_Owner->GetSessionID();
  // Left before the flag is set, as are the other early returns, so a later call can still make
  // the request.
  if (sessionID == I2CP_NO_SESSION_ID) return;
  m_IsCreatingLeaseSet = true;
  // Two bytes of session ID in big-endian order, one byte of count, then the leases from offset 3.
  // Two leases make 3 + 2 * LEASE_SIZE bytes.
  std::vector<uint8_t> payload(3 + numLeases * data::LEASE_SIZE);
  htobe16buf(payload.data(), sessionID);
  payload[2] = static_cast<uint8_t>(numLeases);
  std::memcpy(payload.data() + 3, leases, numLeases * data::LEASE_SIZE);
  m_Owner->SendI2CPMessage(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE, payload.data(), payload.size());
  m_LeaseSetCreationTimer.expires_after(std::chrono::seconds(I2CP_LEASESET_CREATION_TIMEOUT));
  // An application that does not answer in time loses its session. Installing a lease set or
  // stopping cancels the wait, which ends it with operation_aborted.
  m_LeaseSetCreationTimer.async_wait([s = GetSharedFromThis()](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    LogPrint(eLogInfo, "I2CP: LeaseSet creation timeout expired. Terminate");
    if (s->m_Owner) s->m_Owner->Stop();
  });
}

// Both kinds of created lease set end here, on the destination's thread, which owns the flag and
// the expiration time.
void I2CPDestination::InstallLeaseSet(std::shared_ptr<data::LocalLeaseSet> ls) {
  m_IsCreatingLeaseSet = false;
  m_LeaseSetCreationTimer.cancel();
  // Must come before SetLeaseSet, which takes the pointer away.
  ls->SetExpirationTime(m_LeaseSetExpirationTime);
  SetLeaseSet(std::move(ls));
}

void I2CPDestination::LeaseSetCreated(const uint8_t* buf, size_t len) {
  RunOnDestinationThread([s = GetSharedFromThis(), record = std::vector<uint8_t>(buf, buf + len)] {
    // the application's bytes as they are: it signed them
    s->InstallLeaseSet(std::make_shared<data::LocalLeaseSet>(s->m_Identity, record.data(), record.size()));
  });
}

void I2CPDestination::LeaseSet2Created(uint8_t storeType, const uint8_t* buf, size_t len) {
  RunOnDestinationThread([s = GetSharedFromThis(), storeType, record = std::vector<uint8_t>(buf, buf + len)] {
    std::shared_ptr<data::LocalLeaseSet> ls;
    // The encrypted type has a record class of its own; other store types share LocalLeaseSet2,
    // which is told the type.
    if (storeType == data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
      ls = std::make_shared<data::LocalEncryptedLeaseSet2>(s->m_Identity, record.data(), record.size());
    else
      ls = std::make_shared<data::LocalLeaseSet2>(storeType, s->m_Identity, record.data(), record.size());
    s->InstallLeaseSet(std::move(ls));
  });
}

// Receiving

void I2CPDestination::HandleDataMessage(const uint8_t* buf, size_t len, garlic::ECIESX25519AEADRatchetSession*) {
  // The body starts with a four-byte big-endian length, which is cut to what really arrived. In a
  // body of 10 bytes, a stated length of 100 forwards 6 bytes and a stated length of 5 forwards 5.
  // A body too short for the length field is dropped.
  if (len < 4) return;
  uint32_t length = bufbe32toh(buf);
  if (length > len - 4) length = static_cast<uint32_t>(len - 4);
  if (m_Owner) m_Owner->SendMessagePayloadMessage(buf + 4, length);
}

void I2CPDestination::CleanupDestination() {
  m_I2NPMsgsPool->CleanUpMt();
  // The session is given routing sessions by SendMsg, so its collection is tidied in the same
  // round as the pool.
  if (m_Owner) m_Owner->CleanupRoutingSessions();
}

// Sending

std::shared_ptr<I2NPMessage> I2CPDestination::CreateDataMessage(const uint8_t* payload, size_t len) {
  auto msg = AcquireMessage(m_I2NPMsgsPool);
  // Checked before anything is written: the length field and the payload must both fit behind the
  // current end. A payload of 5 bytes takes 9.
  if (msg->end + 4 + len > msg->capacity) {
    LogPrint(eLogError, "I2CP: Message of ", len, " bytes does not fit a Data message");
    return nullptr;
  }
  uint8_t* buf = msg->GetPayload();
  htobe32buf(buf, static_cast<uint32_t>(len));
  std::memcpy(buf + 4, payload, len);
  msg->end += 4 + len;
  // Comes last, because an I2NP header carries the size and checksum of a body that must be
  // complete by then.
  msg->FillI2NPMessageHeader(eI2NPData);
  return msg;
}

void I2CPDestination::SendMsgTo(const uint8_t* payload, size_t len, const data::IdentHash& ident, uint32_t nonce) {
  // Built before any posting or lookup, so the payload need not outlive this call; the closures
  // below hold the message instead.
  auto msg = CreateDataMessage(payload, len);
  if (!msg) {
    if (m_Owner) m_Owner->SendMessageStatusMessage(nonce, eI2CPMessageStatusGuaranteedFailure);
    return;
  }
  if (auto remote = LeaseSetDestination::FindLeaseSet(ident)) {
    // On the shared thread the message can go out directly; otherwise the routing session work is
    // posted to the destination's thread.
    if (m_IsSameThread)
      SendMsgToLeaseSet(msg, remote, nonce);
    else
      Post([s = GetSharedFromThis(), msg, remote, nonce] { s->SendMsgToLeaseSet(msg, remote, nonce); });
    return;
  }
  // The message waits in the closure until the lookup ends. A lookup without result is reported as
  // a missing lease set, not as a failed send.
  LeaseSetDestination::RequestDestination(ident, [s = GetSharedFromThis(), msg, nonce](std::shared_ptr<data::LeaseSet> ls) {
    if (ls)
      s->SendMsgToLeaseSet(msg, ls, nonce);
    else if (s->m_Owner)
      s->m_Owner->SendMessageStatusMessage(nonce, eI2CPMessageStatusNoLeaseSet);
  });
}

void I2CPDestination::SendMsgToLeaseSet(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<const data::LeaseSet> remote,
                                        uint32_t nonce) {
  // Success here means that the message was handed to a tunnel, not that the remote confirmed it.
  bool sent = SendMsg(std::move(msg), std::move(remote));
  if (m_Owner)
    m_Owner->SendMessageStatusMessage(nonce,
                                      sent ? eI2CPMessageStatusGuaranteedSuccess : eI2CPMessageStatusGuaranteedFailure);
}

std::shared_ptr<const data::Lease> I2CPDestination::ChooseLease(const data::LeaseSet& remote, bool withThreshold) {
  auto leases = remote.GetNonExpiredLeases(withThreshold);
  // Also keeps the modulo below from dividing by zero.
  if (leases.empty()) return nullptr;
  return leases[GetRng()() % leases.size()];
}

bool I2CPDestination::SendMsg(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<const data::LeaseSet> remote) {
  // A record offering no key type this destination holds was read without
  // an encryptor: a session to it would send what nobody can open.
  auto session = remote->IsIncompatibleCrypto() ? nullptr : GetRoutingSession(remote, true);
  if (!session) {
    LogPrint(eLogError, "I2CP: Failed to create remote session");
    return false;
  }
  // Wrapping may fail, but the result is looked at only near the end: the path is still settled
  // and the session still registered.
  auto garlic = session->WrapSingleMessage(msg);
  std::shared_ptr<tunnel::OutboundTunnel> tunnel;
  std::shared_ptr<const data::Lease> lease;
  if (auto path = session->GetSharedRoutingPath()) {
    // A true result gives up the shared path, and a new lease and tunnel are chosen below.
    if (session->CleanupUnconfirmedTags()) {
      session->SetSharedRoutingPath(nullptr);
    } else {
      tunnel = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(path->outboundTunnel);
      lease = path->remoteLease;
    }
  }
  // Reached with no path, with one just given up, or with one lacking its tunnel or lease; the
  // cast above gives null for a tunnel of another kind.
  if (!tunnel || !lease) {
    lease = ChooseLease(*remote, false);
    // The threshold is used only when the first choice finds no lease.
    if (!lease) lease = ChooseLease(*remote, true);
    // A tunnel left over from an incomplete path is not paired with the new lease.
    tunnel = nullptr;
    if (lease) {
      if (auto pool = GetClientTunnelPool()) {
        // Stays at any transport when the gateway's router is unknown; otherwise the tunnel is
        // picked by the transports that router is compatible with.
        uint8_t transports = garlic::GARLIC_ANY_TRANSPORTS;
        if (auto router = GetDestinationNetDb()->FindRouter(lease->tunnelGateway))
          transports = router->GetCompatibleTransports(false);
        tunnel = pool->GetNextOutboundTunnel(nullptr, transports);
      }
    }
    if (tunnel && lease) {
      auto path = std::make_shared<garlic::GarlicRoutingPath>();
      path->outboundTunnel = tunnel;
      path->remoteLease = lease;
      path->rtt = I2CP_ROUTING_PATH_RTT;
      // Later messages of this session reuse the pair, and the overload that takes a session
      // cannot send without it.
      session->SetSharedRoutingPath(path);
    } else {
      session->SetSharedRoutingPath(nullptr);
    }
  }
  if (m_Owner) {
    // The named copy must live until the tag is built, because identity points into it.
    const data::Identity standard = remote->GetIdentity()->GetStandardIdentity();
    const uint8_t* identity = standard;
    m_Owner->AddRoutingSession(data::Tag<32>(identity + I2CP_ROUTING_SESSION_KEY_OFFSET), session);
  }
  if (!garlic) return false;
  return SendMsg(garlic, tunnel, lease);
}

bool I2CPDestination::SendMsg(std::shared_ptr<const I2NPMessage> garlic, std::shared_ptr<tunnel::OutboundTunnel> tunnel,
                              std::shared_ptr<const data::Lease> lease) {
  // The block names the gateway and tunnel ID of the lease, which is where the outbound tunnel
  // delivers the message.
  if (tunnel && lease) {
    auto block = tunnel::OutboundTunnel::CreateTunnelMessageBlock(lease->tunnelGateway, lease->tunnelID);
    block.data = std::const_pointer_cast<I2NPMessage>(garlic);
    tunnel->SendTunnelDataMsgs(std::vector<tunnel::TunnelMessageBlock>{block});
    return true;
  }
  if (tunnel)
    LogPrint(eLogWarning, "I2CP: Failed to send message. All leases expired");
  else
    LogPrint(eLogWarning, "I2CP: Failed to send message. No outbound tunnels");
  return false;
}

// The short way for a session that already has a path, with no lease set lookup. The early returns
// send no status, so the nonce is still unanswered; past them the owner gets one status, whatever
// the result.
bool I2CPDestination::SendMsg(const uint8_t* payload, size_t len, std::shared_ptr<garlic::GarlicRoutingSession> session,
                              uint32_t nonce) {
  if (!session) return false;
  auto path = session->GetSharedRoutingPath();
  if (!path) return false;
  if (session->CleanupUnconfirmedTags()) {
    session->SetSharedRoutingPath(nullptr);
    return false;
  }
  auto tunnel = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(path->outboundTunnel);
  auto lease = path->remoteLease;
  auto msg = CreateDataMessage(payload, len);
  // A payload that does not fit gives no message, and the null carries through to a failure
  // status.
  auto garlic = msg ? session->WrapSingleMessage(msg) : nullptr;
  bool sent = garlic && SendMsg(garlic, tunnel, lease);
  if (m_Owner)
    m_Owner->SendMessageStatusMessage(nonce,
                                      sent ? eI2CPMessageStatusGuaranteedSuccess : eI2CPMessageStatusGuaranteedFailure);
  // Dropping the path makes the next call return early, until sending by lease set has chosen a
  // new one.
  if (!sent) session->SetSharedRoutingPath(nullptr);
  return sent;
}

// A new incoming ratchet session still owing its reply a second later gets
// it from here, with nothing else in it. The timer holds the destination
// weakly: a stopped one's pending timers must not keep it alive in its own
// service.
void I2CPDestination::ScheduleSessionResponseTimer(std::shared_ptr<garlic::ECIESX25519AEADRatchetSession> session) {
  if (!session) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(GetService());
  timer->expires_after(std::chrono::milliseconds(I2CP_RATCHETS_RESPONSE_TIMEOUT));
  std::weak_ptr<I2CPDestination> weak = GetSharedFromThis();
  // The handler holds the timer too; otherwise it would be destroyed on return and the wait
  // aborted.
  timer->async_wait([weak, session, timer](const boost::system::error_code& ecode) {
    auto s = weak.lock();
    if (ecode == boost::asio::error::operation_aborted || !s) return;
    // Nothing is due when the session has ended or a reply has already gone out within the delay.
    if (session->IsTerminated() || !session->IsResponseRequired()) return;
    const auto* remote = session->GetDestinationPtr();
    auto pool = s->GetClientTunnelPool();
    if (!remote || !pool) return;
    // Looks only among the lease sets at hand; if the remote's is not there, the response is given
    // up without a request.
    auto ls = s->LeaseSetDestination::FindLeaseSet(*remote);
    if (!ls) return;
    auto msg = session->WrapSingleMessage(nullptr);
    if (!msg) return;
    auto lease = s->ChooseLease(*ls, false);
    if (!lease) return;
    auto tunnel = pool->GetNextOutboundTunnel(nullptr, garlic::GARLIC_ANY_TRANSPORTS);
    if (!tunnel) return;
    LogPrint(eLogDebug, "I2CP: Sending ratchets session response");
    // No nonce belongs to this message, so the owner gets no status for it.
    s->SendMsg(msg, tunnel, lease);
  });
}

// RunnableI2CPDestination

RunnableI2CPDestination::RunnableI2CPDestination(std::shared_ptr<I2CPSession> owner,
                                                 std::shared_ptr<const data::IdentityEx> identity, bool isPublic,
                                                 const util::Mapping& params)
    : RunnableService("I2CP"), I2CPDestination(GetIOService(), std::move(owner), std::move(identity), isPublic, false, params) {}

RunnableI2CPDestination::~RunnableI2CPDestination() {
  // The thread has to end before the members its handlers use are destroyed. In a destructor this
  // call reaches the Stop of this class.
  if (IsRunning()) Stop();
}

void RunnableI2CPDestination::Start() {
  if (IsRunning()) return;
  // Stop leaves posting closed, so it is reopened before the base starts. The thread comes last,
  // so no handler runs beside the start.
  SetPostsClosed(false);
  I2CPDestination::Start();
  StartIOService();
}

// The thread ends first, so that stopping does not race its handlers; what
// is left ready then runs here and lets go of what it holds, with posting
// closed so that nothing lands behind it.
void RunnableI2CPDestination::Stop() {
  if (!IsRunning()) return;
  StopIOService();
  StopDestination();
  SetPostsClosed(true);
  // A stopped io_context runs no handlers until it is restarted, so without this the poll would do
  // nothing.
  GetIOService().restart();
  // Runs what is ready without waiting, including the handlers of the timers just cancelled, whose
  // closures hold references to this destination.
  GetIOService().poll();
}

}  // namespace client
}  // namespace i2p
