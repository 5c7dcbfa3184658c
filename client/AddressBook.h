#ifndef CLIENT_ADDRESS_BOOK_H
#define CLIENT_ADDRESS_BOOK_H

// The address book: human-readable ".i2p" and ".priv" names mapped to the
// ident hash of a destination or to a blinded public key ("b33" address).
//
// The name index lives in memory and in addressbook/addresses.csv; the full
// identities of named destinations are files of their own, read from disk only
// when asked for and then cached. A hosts list (hosts.txt in the data folder)
// is imported once, while the index is missing or empty; subscriptions feed
// later lists through LoadHostsFromStream.
//
// Threads: proxies, SAM, BOB, I2CP and the console resolve names while imports
// and lookup answers change the index, so every access to the name map takes
// the address-book mutex and readers get shared, never-changed entries. The
// storage's identity cache has a mutex of its own, always taken after the
// address-book mutex, never before it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/FS.h"
#include "data/Tag.h"

namespace i2p {
namespace data {
class IdentityEx;
class BlindedPublicKey;
}  // namespace data

namespace client {

class ClientDestination;

constexpr int ADDRESS_CACHE_UPDATE_INTERVAL = 76;      // seconds between cache clean-ups
constexpr int ADDRESS_CACHE_EXPIRATION_TIMEOUT = 710;  // seconds an unused identity stays cached
constexpr size_t B32_ADDRESS_LENGTH = 52;              // base32 characters of an ident hash

// The 52-character base32 form of the hash followed by ".b32.i2p".
inline std::string GetB32Address(const i2p::data::IdentHash& ident) {
  return ident.ToBase32() + ".b32.i2p";
}

// One address: an ident hash, a blinded public key, or nothing usable.
struct Address {
  enum AddressType { eAddressIndentHash, eAddressBlindedPublicKey, eAddressInvalid };

  // Longer than 52 characters: a b33 blinded key, of blinded type when the key
  // is valid. Otherwise base32 of an ident hash, which must fill all 32 bytes:
  // a shorter text would leave the rest of the hash undefined.
  explicit Address(std::string_view b32);
  explicit Address(const i2p::data::IdentHash& hash);

  bool IsValid() const { return addressType != eAddressInvalid; }
  bool IsIdentHash() const { return addressType == eAddressIndentHash; }
  // The 52-character base32 hash, the b33 text, or empty when invalid.
  std::string ToBase32() const;

  AddressType addressType;
  i2p::data::IdentHash identHash;
  std::shared_ptr<const i2p::data::BlindedPublicKey> blindedPublicKey;
};

// Name to address, ordered byte by byte as addresses.csv is written.
using AddressMap = std::map<std::string, std::shared_ptr<const Address>>;

class AddressBookStorage {
 public:
  virtual ~AddressBookStorage() = default;
  virtual std::shared_ptr<const i2p::data::IdentityEx> GetAddress(const i2p::data::IdentHash& ident) = 0;
  virtual void AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) = 0;
  virtual void RemoveAddress(const i2p::data::IdentHash& ident) = 0;
  virtual void CleanUpCache() = 0;

  virtual bool Init() = 0;
  virtual int Load(AddressMap& addresses) = 0;
  virtual int LoadLocal(AddressMap& addresses) = 0;
  virtual int Save(const AddressMap& addresses) = 0;

  virtual void SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                        const std::string& lastModified) = 0;
  virtual bool GetEtag(const i2p::data::IdentHash& subscription, std::string& etag,
                       std::string& lastModified) = 0;
  virtual void ResetEtags() = 0;
};

// The folder "addressbook" of the data folder: b<c>/<b32>.b32 identity files,
// addresses.csv, local.csv and etags/<b32>.txt; plus the optional hosts-list
// export named by addressbook.hostsfile.
class AddressBookFilesystemStorage : public AddressBookStorage {
 public:
  using Clock = std::function<uint64_t()>;  // monotonic seconds

  // Reads persist.addressbook and addressbook.hostsfile.
  explicit AddressBookFilesystemStorage(Clock now = nullptr);

  std::shared_ptr<const i2p::data::IdentityEx> GetAddress(const i2p::data::IdentHash& ident) override;
  void AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) override;
  void RemoveAddress(const i2p::data::IdentHash& ident) override;
  void CleanUpCache() override;

  bool Init() override;
  int Load(AddressMap& addresses) override;
  int LoadLocal(AddressMap& addresses) override;
  int Save(const AddressMap& addresses) override;

  void SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                const std::string& lastModified) override;
  bool GetEtag(const i2p::data::IdentHash& subscription, std::string& etag,
               std::string& lastModified) override;
  void ResetEtags() override;

 private:
  struct CachedIdentity {
    std::vector<uint8_t> buffer;  // the serialized identity
    uint64_t lastUse;             // monotonic seconds
  };

  int LoadFromFile(const std::string& path, AddressMap& addresses);
  void SaveHostsFile(const AddressMap& addresses);
  std::string EtagPath(const i2p::data::IdentHash& subscription) const;

  i2p::fs::HashedStorage m_Storage;
  std::string m_EtagsPath, m_IndexPath, m_LocalPath;
  bool m_IsPersist = true;
  std::string m_HostsFile;
  Clock m_Now;
  std::unordered_map<i2p::data::IdentHash, CachedIdentity> m_FullAddressCache;
  std::mutex m_FullAddressCacheMutex;
};

class AddressBook {
 public:
  // Hands out the shared local destination of the moment (empty when there is
  // none); its I/O service runs the book's timers.
  using SharedDestinationSource = std::function<std::shared_ptr<ClientDestination>()>;

  AddressBook();
  virtual ~AddressBook();

  void SetSharedDestinationSource(SharedDestinationSource source);

  void Start();
  void Stop();
  void StartResolvers();
  bool IsEnabled() const { return m_IsEnabled; }
  // Set by a filled index, the hosts.txt import or a complete hosts list.
  bool IsLoaded() const { return m_IsLoaded; }

  std::shared_ptr<const Address> GetAddress(std::string_view address);
  std::shared_ptr<const Address> FindAddress(const std::string& address);
  bool RecordExists(const std::string& name, const std::string& address);
  // A name that the HTTP proxy received with a request.
  void InsertAddress(const std::string& name, const std::string& address);
  void InsertFullAddress(std::shared_ptr<const i2p::data::IdentityEx> address);
  std::shared_ptr<const i2p::data::IdentityEx> GetFullAddress(const std::string& name);

  // A hosts list; false when it ended inside a line it could not use.
  bool LoadHostsFromStream(std::istream& f, bool is_update);
  bool GetEtag(const i2p::data::IdentHash& subscription, std::string& etag, std::string& lastModified);

  static std::string ToAddress(const i2p::data::IdentHash& ident) { return GetB32Address(ident); }
  static std::string ToAddress(std::shared_ptr<const i2p::data::IdentityEx> ident);

  // Name lookups by datagram and subscriptions are not built yet: these do
  // nothing, and a name missing from the index stays unresolved.
  void StartLookups();
  void StopLookups();
  virtual void LookupAddress(const std::string& address);
  void StartSubscriptions();
  void StopSubscriptions();

 private:
  struct CacheTimer;

  void LoadHosts();
  void ScheduleCacheUpdate();
  void StopCacheTimer();
  std::shared_ptr<AddressBookStorage> GetStorage();

  std::mutex m_AddressBookMutex;
  AddressMap m_Addresses;                     // guarded by m_AddressBookMutex
  std::shared_ptr<AddressBookStorage> m_Storage;  // guarded by m_AddressBookMutex
  std::atomic<bool> m_IsLoaded{false};
  std::atomic<bool> m_IsEnabled{true};
  SharedDestinationSource m_SharedDestination;
  std::shared_ptr<CacheTimer> m_CacheTimer;  // guarded by m_AddressBookMutex
};

}  // namespace client
}  // namespace i2p

#endif
