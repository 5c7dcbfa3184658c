#ifndef DATA_ROUTER_INFO_H
#define DATA_ROUTER_INFO_H

// The signed record of one router: identity, publication time, transport
// addresses and text properties. A record keeps the verified bytes it was
// read from so that it can be forwarded and saved unchanged.
//
// Layout (big-endian): identity | published (8) | address count (1) |
// address blocks | peer count (1) + 32 per peer | properties (2 + n) |
// signature. An address block is cost (1) | date (8) | style (1 + l) |
// options (2 + n); options and properties are items "key=value;" whose key
// and value carry a length byte each.
//
// Threads: a record is replaced while other threads read it, so nothing a
// reader can reach is changed in place. The bytes, the address array and the
// summary of bit sets and flags are each built aside and published by one
// atomic store; a reader keeps the buffer or array it took for as long as it
// uses it, and reads the summary in one load, so it sees either the old
// record or the new one. The identity belongs to whoever builds the record.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/AtomicSharedPtr.h"
#include "data/Identity.h"
#include "data/RoutingDestination.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

class RouterProfile;  // peer history, kept by the network database

constexpr size_t MAX_RI_BUFFER_SIZE = 3072;  // largest record accepted

inline constexpr char ROUTER_INFO_PROPERTY_VERSION[] = "router.version";
inline constexpr char ROUTER_INFO_PROPERTY_NETID[] = "netId";
inline constexpr char ROUTER_INFO_PROPERTY_FAMILY[] = "family";
inline constexpr char ROUTER_INFO_PROPERTY_FAMILY_SIG[] = "family.sig";

class RouterInfo : public RoutingDestination {
 public:
  // Address slots; slot k serves transport bit 1 << k.
  enum SupportedTransportsIdx {
    eNTCP2V4Idx = 0,
    eNTCP2V6Idx,
    eSSU2V4Idx,
    eSSU2V6Idx,
    eNTCP2V6MeshIdx,
    eNumTransports
  };
  enum SupportedTransports : uint8_t {
    eNTCP2V4 = 0x01,
    eNTCP2V6 = 0x02,
    eSSU2V4 = 0x04,
    eSSU2V6 = 0x08,
    eNTCP2V6Mesh = 0x10,
    eAllTransports = 0xFF
  };
  using CompatibleTransports = uint8_t;

  enum Caps : uint8_t {
    eFloodfill = 0x01,
    eHighBandwidth = 0x02,
    eExtraBandwidth = 0x04,
    eReachable = 0x08,
    eHidden = 0x10,
    eUnreachable = 0x20
  };
  enum AddressCaps : uint8_t {
    eV4 = 0x01,
    eV6 = 0x02,
    eSSUTesting = 0x04,
    eSSUIntroducer = 0x08
  };
  enum TransportStyle : uint8_t { eTransportUnknown = 0, eTransportNTCP2, eTransportSSU2 };
  enum Congestion { eLowCongestion = 0, eMediumCongestion, eHighCongestion, eRejectAll };

  struct Introducer {
    Introducer() : iTag(0), iExp(0) { iH.Fill(0); }
    IdentHash iH;   // the introducer's ident hash
    uint32_t iTag;  // relay tag; 0 means void
    uint32_t iExp;  // seconds since the epoch
  };

  struct SSUExt {
    int mtu = 0;  // 0: not given
    std::vector<Introducer> introducers;
  };

  struct Address {
    Address() {
      s.Fill(0);
      i.Fill(0);
    }
    Address(const Address&) = delete;
    Address& operator=(const Address&) = delete;

    // Largest first and the bytes together: a store keeps two of these for
    // each of its tens of thousands of records.
    boost::asio::ip::address host;  // unspecified IPv4 when none
    Tag<32> s;                      // static key
    Tag<32> i;                      // SSU2 introduction key; NTCP2: IV in the first 16 bytes
    uint64_t date = 0;
    std::unique_ptr<SSUExt> ssu;  // exactly for SSU2
    int port = 0;
    TransportStyle transportStyle = eTransportUnknown;
    uint8_t v = 2;     // protocol version: 2, or 3 to 5 post-quantum
    uint8_t caps = 0;  // AddressCaps
    bool published = false;

    bool IsNTCP2() const { return transportStyle == eTransportNTCP2; }
    bool IsSSU2() const { return transportStyle == eTransportSSU2; }
    bool IsPublishedNTCP2() const { return IsNTCP2() && published; }
    bool IsV4() const { return (caps & eV4) || (host.is_v4() && !host.is_unspecified()); }
    bool IsV6() const { return (caps & eV6) || (host.is_v6() && !host.is_unspecified()); }
    bool IsPeerTesting() const { return caps & eSSUTesting; }
    bool IsIntroducer() const { return caps & eSSUIntroducer; }
    bool UsesIntroducer() const { return ssu && !ssu->introducers.empty(); }
    bool IsReachableSSU() const { return ssu && (published || UsesIntroducer()); }
    // The same /24 (IPv4) or the same first 7 bytes (IPv6).
    bool IsSameSubnet(const Address& other) const;
    // Voids introducers that are incomplete or expired at ts (seconds) and
    // empties the list when none keeps a tag; true when some are left.
    bool CheckIntroducers(uint64_t ts);
  };

  using Addresses = std::array<std::shared_ptr<Address>, eNumTransports>;

  // The record's bytes: a fixed array and the used length.
  class Buffer : public std::array<uint8_t, MAX_RI_BUFFER_SIZE> {
   public:
    Buffer() : m_BufferLen(0) {}
    Buffer(const uint8_t* buf, size_t len);  // copies at most MAX_RI_BUFFER_SIZE bytes
    Buffer(const Buffer& other) : Buffer(other.data(), other.m_BufferLen) {}
    Buffer& operator=(const Buffer& other);

    size_t GetBufferLen() const { return m_BufferLen; }
    void SetBufferLen(size_t len) { m_BufferLen = len < size() ? len : size(); }

   private:
    size_t m_BufferLen;
  };

  // From received bytes, verified. Records longer than MAX_RI_BUFFER_SIZE
  // are refused and marked unreachable.
  RouterInfo(const uint8_t* buf, size_t len);
  RouterInfo(std::shared_ptr<Buffer>&& buf, size_t len);
  // From a file of the store, not verified.
  explicit RouterInfo(const std::string& fullPath);
  RouterInfo();  // empty, for the own record
  ~RouterInfo() override;
  RouterInfo(const RouterInfo&) = delete;
  RouterInfo& operator=(const RouterInfo&) = delete;

  // RoutingDestination
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_RouterIdentity; }
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  bool IsDestination() const override { return false; }

  // Only the own record keeps its properties.
  virtual void SetProperty(std::string_view key, std::string_view value);
  virtual void ClearProperties();
  // Objects of a record read from the network come from process-wide pools.
  virtual std::shared_ptr<Buffer> NewBuffer() const;
  virtual std::shared_ptr<Address> NewAddress() const;
  virtual std::shared_ptr<Addresses> NewAddresses() const;
  virtual std::shared_ptr<const IdentityEx> NewIdentity(const uint8_t* buf, size_t len) const;

  // Reading
  bool ReadFromFile(const std::string& fullPath);
  bool LoadFile(const std::string& fullPath);
  // The bytes, brought back from the file when the buffer was released.
  const uint8_t* LoadBuffer(const std::string& fullPath);

  // Replacing
  // True when buf carries a later timestamp than this record.
  bool IsNewer(const uint8_t* buf, size_t len) const;
  // Re-reads the record from buf when it is signed by this record's identity.
  bool Update(const uint8_t* buf, size_t len);
  void UpdateBuffer(const uint8_t* buf, size_t len);
  void SetRouterIdentity(std::shared_ptr<const IdentityEx> identity);
  void RefreshTimestamp();

  // Buffer access. GetBuffer and GetBufferLen read whatever buffer is in
  // place at the call: a reader on another thread than the one that replaces
  // the bytes takes GetSharedBuffer once and reads that.
  const uint8_t* GetBuffer() const {
    auto buffer = m_Buffer.load();
    return buffer ? buffer->data() : nullptr;
  }
  size_t GetBufferLen() const {
    auto buffer = m_Buffer.load();
    return buffer ? buffer->GetBufferLen() : 0;
  }
  std::shared_ptr<Buffer> GetSharedBuffer() const { return m_Buffer.load(); }
  std::shared_ptr<Buffer> CopyBuffer() const;
  void ScheduleBufferToDelete() { m_IsBufferScheduledToDelete = true; }
  void CancelBufferToDelete() { m_IsBufferScheduledToDelete = false; }
  bool IsBufferScheduledToDelete() const { return m_IsBufferScheduledToDelete; }
  void DeleteBuffer() {
    m_Buffer.store(nullptr);
    m_IsBufferScheduledToDelete = false;
  }

  // Queries
  std::shared_ptr<const IdentityEx> GetRouterIdentity() const { return m_RouterIdentity; }
  std::string GetIdentHashBase64() const {
    return m_RouterIdentity ? GetIdentHash().ToBase64() : std::string();
  }
  uint64_t GetTimestamp() const { return m_Timestamp; }
  int GetVersion() const { return m_Version; }
  uint8_t GetCaps() const { return m_Summary.load().caps; }
  char GetBandwidthCap() const { return m_Summary.load().bandwidthCap; }
  Congestion GetCongestion() const { return static_cast<Congestion>(m_Summary.load().congestion); }
  void SetCaps(uint8_t caps) {
    ModifySummary([caps](Summary& s) { s.caps = caps; });
  }
  void SetCongestion(Congestion c) {
    ModifySummary([c](Summary& s) { s.congestion = static_cast<uint8_t>(c); });
  }
  bool IsFloodfill() const { return m_Summary.load().floodfill; }
  void SetFloodfill() {
    ModifySummary([](Summary& s) { s.floodfill = true; });
  }
  void ResetFloodfill() {
    ModifySummary([](Summary& s) { s.floodfill = false; });
  }
  bool IsDeclaredFloodfill() const { return GetCaps() & eFloodfill; }
  bool IsHighBandwidth() const { return GetCaps() & eHighBandwidth; }
  bool IsHidden() const { return GetCaps() & eHidden; }
  bool IsUnreachable() const { return m_Summary.load().unreachable; }
  void SetUnreachable(bool unreachable) {
    ModifySummary([unreachable](Summary& s) { s.unreachable = unreachable; });
  }
  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }

  bool IsV4() const { return Supported() & (eNTCP2V4 | eSSU2V4); }
  bool IsV6() const { return Supported() & (eNTCP2V6 | eSSU2V6); }
  bool IsMesh() const { return Supported() & eNTCP2V6Mesh; }
  bool IsSSU2V4() const { return Supported() & eSSU2V4; }
  bool IsSSU2V6() const { return Supported() & eSSU2V6; }
  bool IsNTCP2(bool v4only = true) const {
    return Supported() & (v4only ? eNTCP2V4 : (eNTCP2V4 | eNTCP2V6));
  }
  bool HasValidAddresses() const { return Supported() != 0; }
  CompatibleTransports GetCompatibleTransports(bool incoming) const {
    auto s = m_Summary.load();
    return incoming ? s.reachable : s.supported;
  }
  CompatibleTransports GetReachableTransports() const { return m_Summary.load().reachable; }
  void SetReachableTransports(CompatibleTransports t) {
    ModifySummary([t](Summary& s) { s.reachable = t; });
  }
  void ExcludeReachableTransports(CompatibleTransports t) {
    ModifySummary([t](Summary& s) { s.reachable &= ~t; });
  }
  CompatibleTransports GetPublishedTransports() const { return m_Summary.load().published; }
  bool IsReachableFrom(const RouterInfo& other) const {
    return GetReachableTransports() & other.Supported();
  }
  bool IsReachableBy(CompatibleTransports t) const { return GetReachableTransports() & t; }
  bool IsPublishedOn(CompatibleTransports t) const { return GetPublishedTransports() & t; }
  bool IsPublished(bool ipv4) const;
  // Neither router can connect to the other directly.
  bool IsNAT2NATOnly(const RouterInfo& other) const;
  bool IsEligibleFloodfill() const;
  // mediumCongestionIsHigh: whether a medium mark counts.
  bool IsHighCongestion(bool mediumCongestionIsHigh) const;
  bool IsECIES() const;
  bool IsFamily(int32_t famid) const { return m_FamilyID != 0 && m_FamilyID == famid; }
  bool IsSameFamily(const RouterInfo& other) const { return IsFamily(other.m_FamilyID); }
  int32_t GetFamilyID() const { return m_FamilyID; }

  // Never null once the network database has installed its profile table.
  std::shared_ptr<RouterProfile> GetProfile() const;
  bool HasProfile() const { return m_Profile.load() != nullptr; }
  void DropProfile() { m_Profile.store(nullptr); }

  std::shared_ptr<const Addresses> GetAddresses() const { return m_Addresses.load(); }

  // Addresses
  void AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv, int port, uint8_t caps);
  void AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv,
                       const boost::asio::ip::address& host, int port);
  void AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey, int port, uint8_t caps);
  void AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey,
                      const boost::asio::ip::address& host, int port);
  void RemoveNTCP2Address(bool v4);
  void RemoveSSU2Address(bool v4);
  void UpdateSupportedTransports();
  void EnableV4();
  void EnableV6();
  void DisableV4();
  void DisableV6();
  void EnableMesh();
  void DisableMesh();
  // New IPv4/IPv6 caps bits of every unpublished address.
  void SetUnreachableAddressesTransportCaps(uint8_t transports);

  std::shared_ptr<Address> GetNTCP2V4Address() const;
  std::shared_ptr<Address> GetNTCP2V6Address() const;
  std::shared_ptr<Address> GetSSU2V4Address() const;
  std::shared_ptr<Address> GetSSU2V6Address() const;
  std::shared_ptr<Address> GetYggdrasilAddress() const;
  std::shared_ptr<Address> GetPublishedNTCP2V4Address() const;
  std::shared_ptr<Address> GetPublishedNTCP2V6Address() const;
  std::shared_ptr<Address> GetSSU2Address(bool v4) const;

  // Expires introducers of a stored record; ts in seconds since the epoch.
  void UpdateIntroducers(uint64_t ts);
  bool IsSSU2PeerTesting(bool v4) const;
  bool IsSSU2Introducer(bool v4) const;
  bool IsSameSubnet(const RouterInfo& other) const;

  static std::string GetTransportName(SupportedTransports tr);

  bool SaveToFile(const std::string& fullPath);
  static bool SaveToFile(const std::string& fullPath, std::shared_ptr<Buffer> buf);

 protected:
  // Reads m_Buffer; without verification for the files of the store.
  bool ReadFromBuffer(bool verifySignature);
  // The record after the identity, signature bytes included.
  bool ReadFromBuffer(const uint8_t* buf, size_t len);
  // Puts buffer in place of the current bytes, which stay valid for whoever
  // holds them.
  void SetBuffer(std::shared_ptr<Buffer> buffer);

  // A length-prefixed string: the view and the bytes consumed.
  static std::pair<std::string_view, size_t> ExtractString(const uint8_t* buf, size_t len);
  // One "key=value;" item: key, value and the bytes consumed. An empty key
  // means the item is to be skipped.
  static std::tuple<std::string_view, std::string_view, size_t> ExtractParam(const uint8_t* buf,
                                                                            size_t len);
  static uint8_t ExtractAddressCaps(std::string_view value);

 private:
  // What readers combine, in one word so that it is read and replaced whole.
  // Aligned as a word, so that every compiler reads and writes it in one
  // instruction rather than through a library call.
  struct alignas(8) Summary {
    uint8_t caps = 0;
    char bandwidthCap = 0;
    uint8_t congestion = eLowCongestion;
    uint8_t supported = 0;  // transport bits
    uint8_t reachable = 0;
    uint8_t published = 0;
    bool floodfill = false;
    bool unreachable = false;
  };
  static_assert(sizeof(Summary) == 8 && std::atomic<Summary>::is_always_lock_free);
  // Serialises the writers of the address array. It is held only while one
  // copy is made and published, so a one-byte lock serves, where a mutex
  // would add 40 bytes to each of the tens of thousands of stored records.
  class WriterLock {
   public:
    void lock() {
      while (m_Flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { m_Flag.clear(std::memory_order_release); }

   private:
    std::atomic_flag m_Flag = ATOMIC_FLAG_INIT;
  };
  struct Parse;  // a reading under way, published when it is done

  // Every scalar zero, with the given (empty) address array.
  explicit RouterInfo(std::shared_ptr<Addresses> addresses);
  uint8_t Supported() const { return m_Summary.load().supported; }
  // Applies change to a copy of the summary and publishes it unless another
  // writer came first; then it is applied again to what that one left.
  template <typename F>
  void ModifySummary(F&& change) {
    Summary current = m_Summary.load(), next;
    do {
      next = current;
      change(next);
    } while (!m_Summary.compare_exchange_weak(current, next));
  }
  // Applies change to a copy of the address array and publishes the copy, so
  // readers never see a slot being replaced. Writers are serialised.
  template <typename F>
  void ModifyAddresses(F&& change) {
    std::lock_guard<WriterLock> l(m_AddressesLock);
    auto addresses = NewAddresses();
    if (auto current = m_Addresses.load()) *addresses = *current;
    change(*addresses);
    m_Addresses.store(addresses);
  }
  std::shared_ptr<Address> GetAddress(int index) const;
  void AddTransports(uint8_t supported, uint8_t reachable) {
    ModifySummary([supported, reachable](Summary& s) {
      s.supported |= supported;
      s.reachable |= reachable;
    });
  }
  // The body parser behind both readers: fills p, publishes nothing.
  bool ParseBody(const uint8_t* buf, size_t len, Parse& p);
  // One address block at pos; supported gets the transport bits it serves.
  bool ParseAddress(const uint8_t* buf, size_t len, size_t& pos, Address& address,
                    uint8_t& supported, Summary& s);
  bool ParseProperties(const uint8_t* buf, size_t len, size_t& pos, Parse& p);
  // Puts what p read in place; the bytes too when buffer is given.
  void Publish(Parse& p, std::shared_ptr<Buffer> buffer);
  void ReadAddressOption(Address& address, std::string_view key, std::string_view value,
                         bool& isHost, bool& isIntroKey, bool& isStaticKey, bool& isV2) const;
  void ReadIntroducerOption(Address& address, std::string_view key, std::string_view value) const;
  // The transport bits an address serves; published and reachable bits too.
  static uint8_t AcceptAddress(Address& address, bool isHost, bool isIntroKey, bool isStaticKey,
                               bool isV2, Summary& s);
  static void ExtractCaps(std::string_view value, Summary& s);
  static int ReadVersion(std::string_view value);
  std::shared_ptr<Buffer> NewBufferWith(const uint8_t* buf, size_t len) const;
  // The bytes of a file in a new buffer; null (logged) when they can't be had.
  std::shared_ptr<Buffer> ReadFile(const std::string& fullPath) const;

  // Ordered so that no padding is left but the last pointer's: the one-byte
  // members take the bytes after its lock (a member without a unique address
  // lends its tail padding, as a base class does).
  std::shared_ptr<const IdentityEx> m_RouterIdentity;
  i2p::util::AtomicSharedPtr<Buffer> m_Buffer;
  i2p::util::AtomicSharedPtr<Addresses> m_Addresses;
  std::atomic<uint64_t> m_Timestamp;
  std::atomic<Summary> m_Summary;
  std::atomic<int32_t> m_FamilyID;
  std::atomic<int> m_Version;
  [[no_unique_address]] mutable i2p::util::AtomicSharedPtr<RouterProfile> m_Profile;
  std::atomic<bool> m_IsUpdated;
  std::atomic<bool> m_IsBufferScheduledToDelete;
  WriterLock m_AddressesLock;
};

// Process-wide pools behind the factories of records read from the network.
// Every object goes back to its pool when its last holder lets go.
std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer();
std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const uint8_t* buf, size_t len);
std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const RouterInfo::Buffer& other);
std::shared_ptr<RouterInfo::Address> NewRouterInfoAddress();
std::shared_ptr<RouterInfo::Addresses> NewRouterInfoAddresses();
// Gives the free objects of the three pools back to the system.
void CleanUpRouterInfoPools();

// Where GetProfile finds the shared profile of a router. The router's wiring
// installs the network database's lookup; until then GetProfile returns null.
using RouterProfileGetter = std::shared_ptr<RouterProfile> (*)(const IdentHash& ident);
void SetRouterProfileGetter(RouterProfileGetter getter);

}  // namespace data
}  // namespace i2p

#endif
