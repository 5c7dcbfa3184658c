#ifndef PROTOCOLS_I2CP_I2CP_DESTINATION_H
#define PROTOCOLS_I2CP_I2CP_DESTINATION_H

// The destination of an I2CP session, whose private keys stay with the
// application: it never signs. When its lease set is due it sends the
// application the leases of its inbound tunnels (RequestVariableLeaseSet)
// and publishes the lease set the application signs and hands back with
// its decryption keys. Every Data body it receives goes to the application
// as it came (MessagePayload), every body the application sends goes out
// as it was made, and it answers a remote's new ratchet session itself
// when the application has not done so within a second.
//
// Threads. Everything runs on the destination's service: the I2CP server's
// (same-thread, the default) or the thread of a RunnableI2CPDestination.
// The key map, the lease-set flags and the expiration time belong to that
// thread: what the session hands over from the server's thread is posted
// there. Messages come from a pool of its own, which outlives the
// destination as long as a message does.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/MemoryPool.h"
#include "base/RunnableService.h"
#include "crypto/CryptoKey.h"
#include "destination/Destination.h"
#include "i2np/I2NPProtocol.h"
#include "protocols/i2cp/I2CPSession.h"

namespace i2p {
namespace data {
struct Lease;
}
namespace tunnel {
class OutboundTunnel;
}

namespace client {

constexpr int I2CP_LEASESET_CREATION_TIMEOUT = 10;              // seconds
constexpr int I2CP_DESTINATION_READINESS_CHECK_INTERVAL = 5;    // seconds
constexpr int I2CP_RATCHETS_RESPONSE_TIMEOUT = 1000;            // milliseconds

using I2CPMessagePool = util::MemoryPoolMt<I2NPMessageBuffer<I2NP_MAX_MESSAGE_SIZE> >;

class I2CPDestination : public LeaseSetDestination, public I2CPSessionDestination {
 public:
  I2CPDestination(boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
                  std::shared_ptr<const data::IdentityEx> identity, bool isPublic, bool isSameThread,
                  const util::Mapping& params);
  ~I2CPDestination() override;

  void Start() override;
  void Stop() override;
  bool Reconfigure(const util::Mapping& params) override;

  // I2CPSessionDestination
  bool IsReady() const override { return LeaseSetDestination::IsReady(); }
  void RunOnDestinationThread(std::function<void()> f) override;
  void SetEncryptionPrivateKey(uint16_t type, const uint8_t* key) override;
  void SetECIESx25519EncryptionPrivateKey(uint16_t type, const uint8_t* key) override;
  void LeaseSetCreated(const uint8_t* buf, size_t len) override;
  void LeaseSet2Created(uint8_t storeType, const uint8_t* buf, size_t len) override;
  void SendMsgTo(const uint8_t* payload, size_t len, const data::IdentHash& ident, uint32_t nonce) override;
  bool SendMsg(const uint8_t* payload, size_t len, std::shared_ptr<garlic::GarlicRoutingSession> session,
               uint32_t nonce) override;
  std::shared_ptr<data::LeaseSet> FindLeaseSet(const data::IdentHash& ident) override {
    return LeaseSetDestination::FindLeaseSet(ident);
  }
  bool RequestDestination(const data::IdentHash& ident, RequestComplete complete) override {
    return LeaseSetDestination::RequestDestination(ident, std::move(complete));
  }
  std::shared_ptr<LeaseSetDestination> GetLeaseSetDestination() override { return shared_from_this(); }

  // The sending steps: the message garlic-wrapped to the lease set's
  // destination, or through the tunnel to the lease.
  bool SendMsg(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<const data::LeaseSet> remote);
  bool SendMsg(std::shared_ptr<const I2NPMessage> garlic, std::shared_ptr<tunnel::OutboundTunnel> tunnel,
               std::shared_ptr<const data::Lease> lease);
  std::shared_ptr<I2CPDestination> GetSharedFromThis();

  // LocalDestination and GarlicDestination
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const override;
  std::shared_ptr<const data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool SupportsEncryptionType(uint16_t keyType) const override;
  const uint8_t* GetEncryptionPublicKey(uint16_t keyType) const override;
  uint16_t GetRatchetsHighestCryptoType() const override;
  void ScheduleSessionResponseTimer(std::shared_ptr<garlic::ECIESX25519AEADRatchetSession> session) override;
  uint16_t GetPreferredCryptoType() const override;

 protected:
  void CleanupDestination() override;
  void HandleDataMessage(const uint8_t* buf, size_t len, garlic::ECIESX25519AEADRatchetSession* from) override;
  void CreateNewLeaseSet(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) override;
  void StopDestination();

 private:
  void PostCreateNewLeaseSet(std::vector<std::shared_ptr<tunnel::InboundTunnel> > tunnels);
  void InstallLeaseSet(std::shared_ptr<data::LocalLeaseSet> ls);
  void StoreKey(std::shared_ptr<crypto::LocalEncryptionKey> key);
  bool IsSameKey(uint16_t type, const uint8_t* key) const;
  std::shared_ptr<I2NPMessage> CreateDataMessage(const uint8_t* payload, size_t len);
  void SendMsgToLeaseSet(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<const data::LeaseSet> remote,
                         uint32_t nonce);
  std::shared_ptr<const data::Lease> ChooseLease(const data::LeaseSet& remote, bool withThreshold);

  std::shared_ptr<I2CPSession> m_Owner;
  std::shared_ptr<const data::IdentityEx> m_Identity;
  std::map<uint16_t, std::shared_ptr<crypto::LocalEncryptionKey> > m_EncryptionKeys;
  uint64_t m_LeaseSetExpirationTime = 0;  // ms
  bool m_IsCreatingLeaseSet = false;
  bool m_IsSameThread;
  boost::asio::steady_timer m_LeaseSetCreationTimer, m_ReadinessCheckTimer;
  std::shared_ptr<I2CPMessagePool> m_I2NPMsgsPool;
};

// One that runs a thread of its own, also named "I2CP".
class RunnableI2CPDestination : private util::RunnableService, public I2CPDestination {
 public:
  RunnableI2CPDestination(std::shared_ptr<I2CPSession> owner, std::shared_ptr<const data::IdentityEx> identity,
                          bool isPublic, const util::Mapping& params);
  ~RunnableI2CPDestination() override;

  void Start() override;
  void Stop() override;
};

}  // namespace client
}  // namespace i2p

#endif
