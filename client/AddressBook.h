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
#include <chrono>
#include <cstdint>
#include <future>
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
namespace datagram {
class DatagramDestination;
}

namespace client {

class ClientDestination;
class AddressResolver;
class AddressBookSubscription;
class BookTimer;

constexpr int ADDRESS_CACHE_UPDATE_INTERVAL = 76;      // seconds between cache clean-ups
constexpr int ADDRESS_CACHE_EXPIRATION_TIMEOUT = 710;  // seconds an unused identity stays cached
constexpr size_t B32_ADDRESS_LENGTH = 52;              // base32 characters of an ident hash

// The 52-character base32 form of the hash followed by ".b32.i2p".
inline std::string GetB32Address(const i2p::data::IdentHash& ident) {
  return ident.ToBase32() + ".b32.i2p";
}

// Whether addresses.csv can hold the name as it is.
bool IsStorableName(std::string_view name);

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

// A ".b32.i2p" name or a full base64 destination, which need no book; an
// invalid one gives empty. isLiteral, when given, tells whether the name was
// of either kind (false: a name only a book can resolve).
std::shared_ptr<const Address> ResolveLiteralAddress(std::string_view name, bool* isLiteral = nullptr);

class AddressBook {
 public:
  // Hands out the shared local destination of the moment (empty when there is
  // none); its I/O service runs the book's timers.
  using SharedDestinationSource = std::function<std::shared_ptr<ClientDestination>()>;
  // The local destination of an ident hash, or empty.
  using LocalDestinationFinder = std::function<std::shared_ptr<ClientDestination>(const i2p::data::IdentHash&)>;
  using Clock = std::function<uint64_t()>;  // monotonic seconds

  explicit AddressBook(Clock now = nullptr);
  virtual ~AddressBook();
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  void SetSharedDestinationSource(SharedDestinationSource source);
  void SetLocalDestinationFinder(LocalDestinationFinder finder);

  void Start();
  void Stop();
  // A reload gave the context a new shared local destination: lookups, the
  // cache clean-up and the subscription checks move to it, the checks
  // keeping their due time.
  void SharedDestinationReplaced();
  // The resolvers of local.csv; once all services have started.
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
  void SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag, const std::string& lastModified);

  static std::string ToAddress(const i2p::data::IdentHash& ident) { return GetB32Address(ident); }
  static std::string ToAddress(std::shared_ptr<const i2p::data::IdentityEx> ident);

  // Name lookups by datagram (AddressResolver.cpp): asked from port 54 of
  // the shared local destination, answered on port 53 of local destinations.
  void StartLookups();
  void StopLookups();
  // Asks the owner of the name's parent domain; the answer lands in the index.
  virtual void LookupAddress(const std::string& address);
  // An answer that reached port 54; on the shared destination's thread.
  void HandleLookupResponse(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                            const uint8_t* buf, size_t len);

  // Subscriptions (AddressBookSubscription.cpp).
  void StartSubscriptions();
  void StopSubscriptions();
  // The end of every download, on its task thread.
  void DownloadComplete(bool success, const i2p::data::IdentHash& subscription, const std::string& etag,
                        const std::string& lastModified);

 private:
  friend class AddressBookTestAccess;
  friend class AddressBookSubscription;
  struct PendingLookup {
    std::string name;
    i2p::data::IdentHash to;  // the only sender whose answer counts
    uint64_t sent;            // monotonic seconds
  };
  // Lets a receiver reach the book only while its lookups run: a call in
  // progress holds the gate shared, StopLookups closes it exclusively.
  struct ReceiverGate;

  void LoadHosts();
  void LoadLocal();
  void ScheduleCacheUpdate();
  void StopCacheTimer();
  std::shared_ptr<AddressBookStorage> GetStorage();
  std::shared_ptr<ClientDestination> GetSharedDestination() const;
  void ForgetStaleLookups(uint64_t now);  // under m_LookupsMutex

  void LoadSubscriptions();
  void HandleSubscriptionsUpdateTimer();
  // Under m_SubscriptionsMutex; false when no thread could be had.
  bool StartDownload();
  void SetSubscriptionTimer(std::shared_ptr<BookTimer> timer, std::chrono::steady_clock::duration after);
  void MoveSubscriptionTimer(std::shared_ptr<ClientDestination> destination);
  void WaitForDownload();

  std::mutex m_AddressBookMutex;
  AddressMap m_Addresses;                     // guarded by m_AddressBookMutex
  std::shared_ptr<AddressBookStorage> m_Storage;  // guarded by m_AddressBookMutex
  std::atomic<bool> m_IsLoaded{false};
  std::atomic<bool> m_IsEnabled{true};
  Clock m_Now;
  SharedDestinationSource m_SharedDestination;
  LocalDestinationFinder m_LocalDestinations;
  std::shared_ptr<BookTimer> m_CacheTimer;  // guarded by m_AddressBookMutex

  // Made by StartResolvers and dropped by Stop, both on the context's thread.
  std::map<i2p::data::IdentHash, std::shared_ptr<AddressResolver>> m_Resolvers;
  std::mutex m_LookupsMutex;
  std::map<uint32_t, PendingLookup> m_Lookups;  // by nonce
  // where lookups are sent from and the gate of its receiver, set by
  // StartLookups; guarded by m_LookupsMutex
  std::weak_ptr<ClientDestination> m_LookupDestination;
  std::weak_ptr<i2p::datagram::DatagramDestination> m_LookupEndpoint;
  std::shared_ptr<ReceiverGate> m_LookupGate;

  // Subscriptions: the timer handler (shared destination's thread), the
  // download's end (task thread) and Stop meet under this mutex.
  std::mutex m_SubscriptionsMutex;
  std::vector<std::shared_ptr<AddressBookSubscription>> m_Subscriptions;
  std::shared_ptr<AddressBookSubscription> m_DefaultSubscription;
  int m_NumRetries = 0;
  bool m_IsLoadedAtDownload = false;  // of the running download
  std::future<void> m_Downloading;
  std::shared_ptr<BookTimer> m_SubscriptionTimer;
  std::atomic<bool> m_IsAborting{false};  // Stop asks a running download to end
};

}  // namespace client
}  // namespace i2p

#endif
