#ifndef DATA_LOCAL_LEASE_SET_H
#define DATA_LOCAL_LEASE_SET_H

// A destination's own lease sets, built from its inbound tunnels: the type-1
// record, which its owner signs through GetSignature(), and the standard
// LeaseSet2, signed here. Both can also hold a complete record made elsewhere.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <vector>

#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// Own leases last this long after their tunnel was built.
constexpr uint32_t LOCAL_LEASE_LIFETIME = 600;  // seconds

// What a lease needs of an inbound tunnel: its gateway, the tunnel ID there
// and when the tunnel was built. The tunnel classes are not known here; a
// list of them is turned into these by MakeInboundTunnelInfos.
struct InboundTunnelInfo {
  IdentHash gateway;      // the tunnel's next ident hash
  uint32_t tunnelID = 0;  // its next tunnel ID
  uint32_t creationTime = 0;  // seconds of network time
};

// A container of (smart) pointers to tunnels that give GetNextIdentHash(),
// GetNextTunnelID() and GetCreationTime().
template <typename T>
concept InboundTunnelList = requires(const T& tunnels) {
  std::begin(tunnels) != std::end(tunnels);
  IdentHash((*std::begin(tunnels))->GetNextIdentHash());
  static_cast<uint32_t>((*std::begin(tunnels))->GetNextTunnelID());
  static_cast<uint32_t>((*std::begin(tunnels))->GetCreationTime());
};

// In list order; null entries are left out.
template <InboundTunnelList Tunnels>
std::vector<InboundTunnelInfo> MakeInboundTunnelInfos(const Tunnels& tunnels) {
  std::vector<InboundTunnelInfo> infos;
  for (const auto& tunnel : tunnels) {
    if (!tunnel) continue;
    InboundTunnelInfo info;
    info.gateway = tunnel->GetNextIdentHash();
    info.tunnelID = tunnel->GetNextTunnelID();
    info.creationTime = tunnel->GetCreationTime();
    infos.push_back(info);
  }
  return infos;
}

class LocalLeaseSet {
 public:
  // The unsigned type-1 record: encryptionPublicKey is 256 bytes; at most 16
  // tunnels are used and those that have ended are skipped.
  LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* encryptionPublicKey,
                const std::vector<InboundTunnelInfo>& tunnels);
  template <InboundTunnelList Tunnels>
  LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* encryptionPublicKey,
                const Tunnels& tunnels)
      : LocalLeaseSet(std::move(identity), encryptionPublicKey, MakeInboundTunnelInfos(tunnels)) {}
  // A copy of a complete record made elsewhere; empty when buf is null.
  LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf, size_t len);
  virtual ~LocalLeaseSet();
  LocalLeaseSet(const LocalLeaseSet&) = delete;
  LocalLeaseSet& operator=(const LocalLeaseSet&) = delete;

  virtual const uint8_t* GetBuffer() const { return m_Buffer.get(); }
  virtual size_t GetBufferLen() const { return m_BufferLen; }
  virtual uint8_t GetStoreType() const { return NETDB_STORE_TYPE_LEASESET; }
  virtual const IdentHash& GetStoreHash() const { return m_Identity->GetIdentHash(); }
  virtual std::shared_ptr<const LocalLeaseSet> GetInnerLeaseSet() const { return nullptr; }

  size_t GetSignatureLen() const { return m_Identity->GetSignatureLen(); }
  // The last GetSignatureLen() bytes of the record, where the owner writes
  // its signature over the bytes before them; null when the record is
  // shorter than a signature.
  uint8_t* GetSignature();
  const uint8_t* GetLeases() const { return m_Leases; }

  bool IsExpired() const;
  uint64_t GetExpirationTime() const { return m_ExpirationTime; }  // ms
  void SetExpirationTime(uint64_t expirationTime) { m_ExpirationTime = expirationTime; }
  std::shared_ptr<const IdentityEx> GetIdentity() const { return m_Identity; }
  const IdentHash& GetIdentHash() const { return m_Identity->GetIdentHash(); }

  // The same record bytes: a destination asks whether the network database
  // holds its current record.
  bool operator==(const LeaseSet& other) const;

 protected:
  // For records that keep their bytes themselves.
  explicit LocalLeaseSet(std::shared_ptr<const IdentityEx> identity);

 private:
  uint64_t m_ExpirationTime;  // ms
  std::shared_ptr<const IdentityEx> m_Identity;
  std::unique_ptr<uint8_t[]> m_Buffer;
  size_t m_BufferLen;
  uint8_t* m_Leases;  // inside m_Buffer
};

class LocalLeaseSet2 : public LocalLeaseSet {
 public:
  // Builds and signs a standard record (the transient key signs when keys
  // has offline keys). publishedTimestamp: seconds. At most 16 tunnels are
  // used; those that end by publishedTimestamp are skipped.
  LocalLeaseSet2(uint8_t storeType, const PrivateKeys& keys,
                 const std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>& encryptionKeys,
                 const std::vector<InboundTunnelInfo>& tunnels, bool isPublic,
                 uint64_t publishedTimestamp, bool isPublishedEncrypted = false);
  template <InboundTunnelList Tunnels>
  LocalLeaseSet2(uint8_t storeType, const PrivateKeys& keys,
                 const std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>& encryptionKeys,
                 const Tunnels& tunnels, bool isPublic, uint64_t publishedTimestamp,
                 bool isPublishedEncrypted = false)
      : LocalLeaseSet2(storeType, keys, encryptionKeys, MakeInboundTunnelInfos(tunnels), isPublic,
                       publishedTimestamp, isPublishedEncrypted) {}
  // A copy of a complete record made elsewhere, held after its store type.
  LocalLeaseSet2(uint8_t storeType, std::shared_ptr<const IdentityEx> identity, const uint8_t* buf,
                 size_t len);
  ~LocalLeaseSet2() override;

  const uint8_t* GetBuffer() const override { return m_Buffer.get() + 1; }
  size_t GetBufferLen() const override { return m_BufferLen; }
  uint8_t GetStoreType() const override { return m_Buffer[0]; }

 private:
  std::unique_ptr<uint8_t[]> m_Buffer;  // store type, then the record
  size_t m_BufferLen;                   // of the record alone
};

}  // namespace data
}  // namespace i2p

#endif
