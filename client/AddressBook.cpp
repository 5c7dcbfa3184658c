/*
 * Resolves I2P names to ident hashes or blinded keys and keeps the name index in step with its
 * storage. GetAddress first tries the text as a literal address, then the index, and at last sends
 * a lookup whose answer can serve a later call. Names enter through InsertAddress one at a time or
 * through LoadHostsFromStream as a list; both replace map entries under m_AddressBookMutex. Start
 * makes the storage, loads the index and then starts the timed work. Stop ends that work first,
 * then saves and drops the storage, which later calls take as a stopped book.
 */
#include "client/AddressBook.h"

#include <fstream>
#include <istream>

#include "base/Config.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "client/AddressBookTimer.h"
#include "data/Blinding.h"
#include "data/Identity.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

namespace {

// Cuts at the first match, so "abcd.b32.i2p" gives "abcd". The result is a view into name and must
// not outlive it; without a match it is left untouched.
bool HasB32Suffix(std::string_view name, std::string_view& before) {
  size_t pos = name.find(".b32.i2p");
  if (pos == std::string_view::npos) return false;
  before = name.substr(0, pos);
  return true;
}

// Base64 has no dot in its alphabet, so a full destination in base64 never matches here.
bool IsI2PDomain(std::string_view name) {
  return name.find(".i2p") != std::string_view::npos || name.find(".priv") != std::string_view::npos;
}

std::shared_ptr<i2p::data::IdentityEx> IdentityFromBase64(std::string_view text) {
  auto identity = std::make_shared<i2p::data::IdentityEx>();
  if (!identity->FromBase64(text)) return nullptr;
  return identity;
}

}  // namespace

// addresses.csv is "name,address" per line: a name with a comma, white space
// or a control character would split or add lines there.
bool IsStorableName(std::string_view name) {
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fall below 0x20. An empty name passes.
  for (unsigned char c : name)
    if (c == ',' || c == ' ' || c < 0x20 || c == 0x7f) return false;
  return true;
}

// The type stays invalid until a decode has succeeded. 52 base32 characters carry 260 bits, enough
// for the 256 of a hash; a text that fills fewer than 32 bytes is refused and the hash zeroed
// again, so no partial value stays behind.
Address::Address(std::string_view b32) : addressType(eAddressInvalid) {
  identHash.Fill(0);
  if (b32.length() > B32_ADDRESS_LENGTH) {
    auto key = std::make_shared<const i2p::data::BlindedPublicKey>(b32);
    if (key->IsValid()) {
      blindedPublicKey = std::move(key);
      addressType = eAddressBlindedPublicKey;
    }
  } else if (identHash.FromBase32(b32) == identHash.size()) {
    addressType = eAddressIndentHash;
  } else {
    identHash.Fill(0);
  }
}

Address::Address(const i2p::data::IdentHash& hash) : addressType(eAddressIndentHash), identHash(hash) {}

std::string Address::ToBase32() const {
  switch (addressType) {
    case eAddressIndentHash:
      return identHash.ToBase32();
    case eAddressBlindedPublicKey:
      // The constructor sets this type only together with a valid key, so the pointer it made is
      // not null here.
      return blindedPublicKey->ToB33();
    default:
      return std::string();
  }
}

// The service comes from the member because the parameter has been moved from by then. This needs
// m_Destination declared before m_Timer, and a destination that is not null.
BookTimer::BookTimer(std::shared_ptr<ClientDestination> destination)
    : m_Destination(std::move(destination)),
      m_Timer(std::make_unique<boost::asio::steady_timer>(m_Destination->GetService())) {}

// Replaces the wait that is pending, if there is one. The handler runs with the recursive mutex
// held: it may call Set again on the same thread, while a Cancel from another thread waits until
// it has returned. The pending wait holds a shared reference, so the timer must be owned by a
// shared_ptr.
void BookTimer::Set(std::chrono::steady_clock::duration after, std::function<void()> handler) {
  std::lock_guard<std::recursive_mutex> l(m_Mutex);
  if (!m_Timer) return;
  uint64_t generation = ++m_Generation;
  m_IsSet = true;
  // Moving the expiry aborts a pending wait, but one whose completion is already queued still
  // arrives without an error; the generation number tells it apart.
  m_Timer->expires_after(after);
  m_Timer->async_wait([self = shared_from_this(), generation, handler = std::move(handler)](
                          const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::recursive_mutex> l(self->m_Mutex);
    // a wait that had completed before the timer was set again is stale
    if (!self->m_Timer || generation != self->m_Generation) return;
    // Cleared before the handler runs, since the handler may set the timer again and a later
    // clearing would wipe out that new state.
    self->m_IsSet = false;
    handler();
  });
}

// Final: once the timer object is gone, Set does nothing and GetDestination gives empty.
void BookTimer::Cancel() {
  std::shared_ptr<ClientDestination> destination;
  {
    std::lock_guard<std::recursive_mutex> l(m_Mutex);
    if (m_Timer) m_Timer->cancel();
    m_Timer.reset();
    m_IsSet = false;
    destination = std::move(m_Destination);
  }
  // The destination may go with this reference; never under the timer's mutex.
  destination.reset();
}

bool BookTimer::IsCancelled() {
  std::lock_guard<std::recursive_mutex> l(m_Mutex);
  return !m_Timer;
}

std::shared_ptr<ClientDestination> BookTimer::GetDestination() {
  std::lock_guard<std::recursive_mutex> l(m_Mutex);
  return m_Destination;
}

// The epoch value, a default time_point, means that no wait is pending.
std::chrono::steady_clock::time_point BookTimer::GetExpiry() {
  std::lock_guard<std::recursive_mutex> l(m_Mutex);
  return m_Timer && m_IsSet ? m_Timer->expiry() : std::chrono::steady_clock::time_point();
}

AddressBook::AddressBook(Clock now) : m_Now(now ? std::move(now) : Clock(i2p::util::GetMonotonicSeconds)) {}

AddressBook::~AddressBook() { Stop(); }

void AddressBook::SetSharedDestinationSource(SharedDestinationSource source) {
  m_SharedDestination = std::move(source);
}

void AddressBook::SetLocalDestinationFinder(LocalDestinationFinder finder) { m_LocalDestinations = std::move(finder); }

std::shared_ptr<ClientDestination> AddressBook::GetSharedDestination() const {
  return m_SharedDestination ? m_SharedDestination() : nullptr;
}

// Gives out a shared reference, so a caller can finish with the storage even if Stop drops it
// meanwhile.
std::shared_ptr<AddressBookStorage> AddressBook::GetStorage() {
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  return m_Storage;
}

void AddressBook::Start() {
  bool enabled = true;
  i2p::config::GetOption("addressbook.enabled", enabled);
  m_IsEnabled = enabled;
  if (!enabled) return;
  std::shared_ptr<AddressBookStorage> storage;
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    if (!m_Storage) m_Storage = std::make_shared<AddressBookFilesystemStorage>();
    storage = m_Storage;
  }
  // The order matters: LoadHosts reads the storage that Init prepares, and it may reset the etags,
  // which has to happen before the subscriptions start.
  storage->Init();
  LoadHosts();
  StartSubscriptions();
  StartLookups();
  ScheduleCacheUpdate();
}

// The running download is waited for before the save, so names it still adds reach the saved
// index. No mutex is held during the wait, because LoadHostsFromStream needs the address-book
// mutex to finish.
void AddressBook::Stop() {
  StopLookups();
  StopSubscriptions();
  StopCacheTimer();
  WaitForDownload();
  // A resolver holds its destination; the book lets go of them with its files.
  m_Resolvers.clear();
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    if (m_Storage) {
      m_Storage->Save(m_Addresses);
      m_Storage.reset();
    }
  }
  std::lock_guard<std::mutex> l(m_SubscriptionsMutex);
  m_DefaultSubscription.reset();
  m_Subscriptions.clear();
}

void AddressBook::SharedDestinationReplaced() {
  // Runs right after the new destination was made, before it has tunnels.
  auto destination = GetSharedDestination();
  // No storage means the book is disabled, not started or already stopped, so there is nothing to
  // move.
  if (!destination || !GetStorage()) return;
  StopLookups();
  StartLookups();
  // The old timer has to go first: ScheduleCacheUpdate returns at once while one exists.
  StopCacheTimer();
  ScheduleCacheUpdate();
  MoveSubscriptionTimer(destination);
}

void AddressBook::StartResolvers() { LoadLocal(); }

void AddressBook::LoadHosts() {
  int num;
  std::shared_ptr<AddressBookStorage> storage;
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    if (!m_Storage) return;
    storage = m_Storage;
    num = m_Storage->Load(m_Addresses);
  }
  if (num > 0) {
    m_IsLoaded = true;
    return;
  }
  // No index yet: take the hosts list once; every subscription is then
  // fetched in full.
  std::ifstream f(i2p::fs::DataDirPath("hosts.txt"), std::ifstream::in);
  if (f.is_open()) {
    // Takes m_AddressBookMutex itself. That mutex is not recursive, so the lock above had to end
    // before this call.
    LoadHostsFromStream(f, false);
    m_IsLoaded = true;
  }
  // With an old etag a server could answer that its list is unchanged, and the names lost with the
  // index would not come back.
  storage->ResetEtags();
}

namespace {

// The storage is reached through a weak reference: a run that was already
// queued when the book stopped finds nothing to do.
void ScheduleCacheCleanUp(std::weak_ptr<BookTimer> timer, std::weak_ptr<AddressBookStorage> storage) {
  auto t = timer.lock();
  if (!t) return;
  // Each run sets the next one, so the 76 seconds count from the end of the previous clean-up.
  // After Cancel, Set does nothing and the chain ends.
  t->Set(std::chrono::seconds(ADDRESS_CACHE_UPDATE_INTERVAL), [timer, storage] {
    if (auto s = storage.lock()) s->CleanUpCache();
    ScheduleCacheCleanUp(timer, storage);
  });
}

}  // namespace

void AddressBook::ScheduleCacheUpdate() {
  auto destination = GetSharedDestination();
  if (!destination) return;
  std::shared_ptr<BookTimer> timer;
  std::weak_ptr<AddressBookStorage> storage;
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    if (m_CacheTimer) return;
    m_CacheTimer = timer = std::make_shared<BookTimer>(destination);
    storage = m_Storage;
  }
  // If StopCacheTimer comes between the lock and this call, the timer is already cancelled and
  // nothing gets scheduled.
  ScheduleCacheCleanUp(timer, storage);
}

void AddressBook::StopCacheTimer() {
  std::shared_ptr<BookTimer> cache;
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    cache = std::move(m_CacheTimer);
  }
  // Outside the lock, because Cancel may wait for a clean-up in progress and may release the last
  // reference to the destination.
  if (cache) cache->Cancel();
}

std::shared_ptr<const Address> ResolveLiteralAddress(std::string_view address, bool* isLiteral) {
  if (isLiteral) *isLiteral = true;
  std::string_view b32;
  // Tested before IsI2PDomain, which would match ".b32.i2p" names too. An empty result with
  // isLiteral true means a malformed address, not an unknown name.
  if (HasB32Suffix(address, b32)) {
    auto addr = std::make_shared<const Address>(b32);
    return addr->IsValid() ? addr : nullptr;
  }
  if (!IsI2PDomain(address)) {
    auto identity = IdentityFromBase64(address);
    if (!identity) return nullptr;
    return std::make_shared<const Address>(identity->GetIdentHash());
  }
  if (isLiteral) *isLiteral = false;
  return nullptr;
}

std::shared_ptr<const Address> AddressBook::GetAddress(std::string_view address) {
  bool literal;
  auto addr = ResolveLiteralAddress(address, &literal);
  // A malformed literal ends here with empty and causes no lookup. Literals resolve even when the
  // book is disabled.
  if (literal) return addr;
  if (!m_IsEnabled) return nullptr;
  std::string name(address);
  addr = FindAddress(name);
  // The result of this call stays empty; the name resolves once an answer has put it in the index.
  if (!addr) LookupAddress(name);
  return addr;
}

std::shared_ptr<const Address> AddressBook::FindAddress(const std::string& address) {
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  auto it = m_Addresses.find(address);
  if (it == m_Addresses.end()) return nullptr;
  return it->second;
}

// True only when the name is stored with an ident hash and the address, in either form, gives that
// same hash. A name stored with a blinded key gives false.
bool AddressBook::RecordExists(const std::string& name, const std::string& address) {
  auto addr = FindAddress(name);
  if (!addr || !addr->IsIdentHash()) return false;
  std::string_view b32;
  if (HasB32Suffix(address, b32)) {
    i2p::data::IdentHash hash;
    hash.Fill(0);
    return hash.FromBase32(b32) > 0 && hash == addr->identHash;
  }
  auto identity = IdentityFromBase64(address);
  return identity && identity->GetIdentHash() == addr->identHash;
}

// Replaces an existing entry without a condition. The change is in memory until the next Save, by
// Stop or by an imported list. A b32 address brings no full identity, so nothing is added to the
// storage for it.
void AddressBook::InsertAddress(const std::string& name, const std::string& address) {
  if (!IsStorableName(name)) {
    LogPrint(eLogError, "Addressbook: Malformed domain: ", name);
    return;
  }
  std::string_view b32;
  if (HasB32Suffix(address, b32)) {
    auto addr = std::make_shared<const Address>(b32);
    // A text that names no full hash would resolve to a half-made one.
    if (!addr->IsValid()) {
      LogPrint(eLogError, "Addressbook: Malformed address ", address);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_AddressBookMutex);
      m_Addresses[name] = std::move(addr);
    }
    LogPrint(eLogInfo, "Addressbook: Added ", name, " -> ", address);
    return;
  }
  auto identity = IdentityFromBase64(address);
  if (!identity) {
    LogPrint(eLogError, "Addressbook: Malformed address ", address);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    if (m_Storage) m_Storage->AddAddress(identity);
    m_Addresses[name] = std::make_shared<const Address>(identity->GetIdentHash());
  }
  LogPrint(eLogInfo, "Addressbook: Added ", name, " -> ", ToAddress(identity));
}

void AddressBook::InsertFullAddress(std::shared_ptr<const i2p::data::IdentityEx> address) {
  if (auto storage = GetStorage()) storage->AddAddress(std::move(address));
}

// Goes through GetAddress, so an unknown name also starts a lookup. Blinded addresses give empty,
// as identities are stored by ident hash.
std::shared_ptr<const i2p::data::IdentityEx> AddressBook::GetFullAddress(const std::string& name) {
  auto addr = GetAddress(name);
  if (!addr || !addr->IsIdentHash()) return nullptr;
  auto storage = GetStorage();
  return storage ? storage->GetAddress(addr->identHash) : nullptr;
}

std::string AddressBook::ToAddress(std::shared_ptr<const i2p::data::IdentityEx> ident) {
  return GetB32Address(ident->GetIdentHash());
}

bool AddressBook::LoadHostsFromStream(std::istream& f, bool is_update) {
  // Held for the whole list: resolving threads wait and never see it half applied.
  std::lock_guard<std::mutex> l(m_AddressBookMutex);
  int numAddresses = 0;
  bool incomplete = false;
  for (std::string s; std::getline(f, s);) {
    if (s.empty() || s[0] == '#') continue;
    // Splits at the first '=', so base64 padding stays with the address: "a.i2p=AAAA==" gives
    // "a.i2p" and "AAAA==".
    size_t pos = s.find('=');
    if (pos == std::string::npos) {
      // cut off in the middle of its last line
      if (f.eof()) incomplete = true;
      continue;
    }
    std::string name = s.substr(0, pos);
    std::string addr = s.substr(pos + 1);
    size_t comment = addr.find('#');
    if (comment != std::string::npos) addr.resize(comment);

    // GetAddress decodes such names before it looks in the index, so an entry for one would never
    // be reached.
    if (name.find(".b32.i2p") != std::string::npos) {
      LogPrint(eLogError, "Addressbook: Skipped adding of b32 address: ", name);
      continue;
    }
    if (!IsI2PDomain(name) || !IsStorableName(name)) {
      LogPrint(eLogError, "Addressbook: Malformed domain: ", name);
      continue;
    }
    auto ident = IdentityFromBase64(addr);
    if (!ident) {
      LogPrint(eLogError, "Addressbook: Malformed address ", addr, " for ", name);
      // A bad address on a last line without a newline counts as a cut-off list; the same line
      // with a newline is just skipped.
      if (f.eof()) incomplete = true;
      continue;
    }
    // Counts usable lines, including names already known, so a list without news still leads to a
    // save below.
    numAddresses++;
    const auto& hash = ident->GetIdentHash();
    // A new name is added. A known one is replaced only if it holds an ident hash, the new hash
    // differs and the new identity's signing key type is not 0.
    auto it = m_Addresses.find(name);
    if (it == m_Addresses.end()) {
      m_Addresses.emplace(name, std::make_shared<const Address>(hash));
      if (m_Storage) m_Storage->AddAddress(ident);
      if (is_update) LogPrint(eLogInfo, "Addressbook: Added new host: ", name);
    } else if (it->second->IsIdentHash() && it->second->identHash != hash &&
               ident->GetSigningKeyType() != 0) {
      // Readers may hold the old entry: it is replaced, never changed.
      i2p::data::IdentHash old = it->second->identHash;
      it->second = std::make_shared<const Address>(hash);
      if (m_Storage) {
        m_Storage->AddAddress(ident);
        m_Storage->RemoveAddress(old);
      }
      LogPrint(eLogInfo, "Addressbook: Updated host: ", name);
    }
  }
  LogPrint(eLogInfo, "Addressbook: ", numAddresses, " addresses processed");
  // A list without one usable line neither rewrites the index nor marks the book as loaded. A
  // cut-off list keeps and saves its usable lines, but does not mark it either.
  if (numAddresses > 0) {
    if (!incomplete) m_IsLoaded = true;
    if (m_Storage) m_Storage->Save(m_Addresses);
  }
  return !incomplete;
}

bool AddressBook::GetEtag(const i2p::data::IdentHash& subscription, std::string& etag,
                          std::string& lastModified) {
  auto storage = GetStorage();
  return storage && storage->GetEtag(subscription, etag, lastModified);
}

void AddressBook::SaveEtag(const i2p::data::IdentHash& subscription, const std::string& etag,
                           const std::string& lastModified) {
  if (auto storage = GetStorage()) storage->SaveEtag(subscription, etag, lastModified);
}

}  // namespace client
}  // namespace i2p
