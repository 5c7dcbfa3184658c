// The address book's files: identity files, the name index, the local index,
// the subscriptions' ETags and the hosts-list export.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Config.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "data/Identity.h"

namespace stdfs = std::filesystem;

namespace i2p {
namespace client {

// Keeps full identities in a timed memory cache backed by one file per identity, and reads and
// writes the name indexes, the subscription validators and an optional hosts list as plain text.
// Init has to run before the file methods, because it fills in the paths they open. An identity
// goes through the cache first and reaches the disk only when persistence is on, while the index
// and ETag files are used either way. One mutex covers the cache together with the reading and
// writing of identity files; the index and ETag methods take no lock themselves.
AddressBookFilesystemStorage::AddressBookFilesystemStorage(Clock now)
    : m_Storage("addressbook", "b", "", "b32"),
      m_Now(now ? std::move(now) : Clock(i2p::util::GetMonotonicSeconds)) {
  i2p::config::GetOption("persist.addressbook", m_IsPersist);
  // Without persistence m_HostsFile keeps its initial value, so the option has no effect on Save.
  if (m_IsPersist) i2p::config::GetOption("addressbook.hostsfile", m_HostsFile);
}

bool AddressBookFilesystemStorage::Init() {
  m_Storage.SetPlace(i2p::fs::GetDataDir());
  m_EtagsPath = i2p::fs::StorageRootPath(m_Storage, "etags");
  m_IndexPath = i2p::fs::StorageRootPath(m_Storage, "addresses.csv");
  m_LocalPath = i2p::fs::StorageRootPath(m_Storage, "local.csv");
  if (!m_Storage.Init(i2p::data::GetBase32SubstitutionTable(), 32)) return false;
  std::error_code ec;
  // A missing ETag directory is only logged and Init still succeeds: the validators merely save
  // downloads, whereas a failed identity storage makes Init return false.
  if (!stdfs::is_directory(m_EtagsPath, ec) && !stdfs::create_directory(m_EtagsPath, ec))
    LogPrint(eLogError, "Addressbook: Can't create ", m_EtagsPath, ": ", ec.message());
  return true;
}

std::shared_ptr<const i2p::data::IdentityEx> AddressBookFilesystemStorage::GetAddress(
    const i2p::data::IdentHash& ident) {
  // Held through the file read as well, so a lookup cannot see a file that AddAddress has only
  // half written.
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  auto it = m_FullAddressCache.find(ident);
  if (it != m_FullAddressCache.end()) {
    it->second.lastUse = m_Now();
    return std::make_shared<i2p::data::IdentityEx>(it->second.buffer.data(), it->second.buffer.size());
  }
  // Checked after the cache, so identities added during this run are found even with persistence
  // off.
  if (!m_IsPersist) {
    LogPrint(eLogDebug, "Addressbook: Persistence is disabled");
    return nullptr;
  }
  std::string path = m_Storage.Path(ident.ToBase32());
  std::ifstream f(path, std::ifstream::binary);
  if (!f.is_open()) {
    LogPrint(eLogDebug, "Addressbook: Requested, but not found: ", path);
    return nullptr;
  }
  f.seekg(0, std::ios::end);
  auto size = static_cast<std::streamoff>(f.tellg());
  f.seekg(0, std::ios::beg);
  // Also catches a failed tellg, which gives -1; cast to size_t below, that would ask for an
  // enormous buffer.
  if (size < static_cast<std::streamoff>(i2p::data::DEFAULT_IDENTITY_SIZE)) {
    LogPrint(eLogError, "Addressbook: File ", path, " is too short: ", size);
    return nullptr;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(size));
  if (!f.read(reinterpret_cast<char*>(buf.data()), size)) {
    LogPrint(eLogError, "Addressbook: Couldn't read ", path);
    return nullptr;
  }
  auto identity = std::make_shared<i2p::data::IdentityEx>();
  // A file that holds no identity (the parser logs why) must not pass for one.
  if (!identity->FromBuffer(buf.data(), buf.size())) return nullptr;
  // Cached only once parsed, since a later hit rebuilds the identity from these bytes without
  // checking the result.
  m_FullAddressCache[ident] = {std::move(buf), m_Now()};
  return identity;
}

void AddressBookFilesystemStorage::AddAddress(std::shared_ptr<const i2p::data::IdentityEx> address) {
  if (!address || !address->GetFullLen()) return;
  const auto& ident = address->GetIdentHash();
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  auto it = m_FullAddressCache.find(ident);
  // An entry already cached keeps its bytes and its lastUse; its file is still written again
  // below.
  if (it == m_FullAddressCache.end()) {
    std::vector<uint8_t> buf(address->GetFullLen());
    address->ToBuffer(buf.data(), buf.size());
    it = m_FullAddressCache.emplace(ident, CachedIdentity{std::move(buf), m_Now()}).first;
  }
  if (!m_IsPersist) return;
  // Written under the cache mutex: two threads adding the same identity must
  // not interleave in one file.
  std::string path = m_Storage.Path(ident.ToBase32());
  std::ofstream f(path, std::ofstream::binary | std::ofstream::out | std::ofstream::trunc);
  if (!f.is_open()) {
    LogPrint(eLogError, "Addressbook: Can't open file ", path);
    return;
  }
  f.write(reinterpret_cast<const char*>(it->second.buffer.data()), it->second.buffer.size());
}

void AddressBookFilesystemStorage::RemoveAddress(const i2p::data::IdentHash& ident) {
  {
    std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
    m_FullAddressCache.erase(ident);
  }
  if (!m_IsPersist) return;
  // With an error code the call does not throw, and an identity that never had a file is no error.
  std::error_code ec;
  stdfs::remove(m_Storage.Path(ident.ToBase32()), ec);
}

void AddressBookFilesystemStorage::CleanUpCache() {
  uint64_t now = m_Now();
  std::lock_guard<std::mutex> l(m_FullAddressCacheMutex);
  for (auto it = m_FullAddressCache.begin(); it != m_FullAddressCache.end();) {
    // Written as a sum because now is read before the lock: if another thread has since set
    // lastUse to 102 while now is 100, now - lastUse would wrap to a huge unsigned age and drop a
    // fresh entry. An entry exactly at the timeout stays. Only memory is freed, so with
    // persistence on GetAddress can load the identity again.
    if (it->second.lastUse + ADDRESS_CACHE_EXPIRATION_TIMEOUT < now)
      it = m_FullAddressCache.erase(it);
    else
      ++it;
  }
}

int AddressBookFilesystemStorage::LoadFromFile(const std::string& path, AddressMap& addresses) {
  std::ifstream f(path, std::ifstream::in);
  // Returns -1 for a file that can't be opened, as distinct from 0 for one without entries, and
  // leaves the caller's map untouched.
  if (!f.is_open()) return -1;
  addresses.clear();
  int num = 0;
  for (std::string s; std::getline(f, s);) {
    if (s.empty()) continue;
    size_t pos = s.find(',');
    if (pos == std::string::npos) continue;
    // Splits at the first comma: "a.i2p,xyz" gives the name "a.i2p" and the address text "xyz". A
    // repeated name replaces the earlier entry, yet num counts both lines. Validity is not checked
    // here; Save skips invalid entries.
    addresses[s.substr(0, pos)] = std::make_shared<const Address>(std::string_view(s).substr(pos + 1));
    num++;
  }
  return num;
}

int AddressBookFilesystemStorage::Load(AddressMap& addresses) {
  int num = LoadFromFile(m_IndexPath, addresses);
  if (num < 0) {
    LogPrint(eLogWarning, "Addressbook: Can't open ", m_IndexPath);
    return 0;
  }
  LogPrint(eLogInfo, "Addressbook: Using index file ", m_IndexPath);
  LogPrint(eLogInfo, "Addressbook: ", num, " addresses loaded from storage");
  return num;
}

int AddressBookFilesystemStorage::LoadLocal(AddressMap& addresses) {
  int num = LoadFromFile(m_LocalPath, addresses);
  if (num < 0) return 0;
  LogPrint(eLogInfo, "Addressbook: ", num, " local addresses loaded");
  return num;
}

int AddressBookFilesystemStorage::Save(const AddressMap& addresses) {
  // Opening the index truncates it, so an empty map is turned away first and the previous index
  // survives.
  if (addresses.empty()) {
    LogPrint(eLogWarning, "Addressbook: Not saving empty addressbook");
    return 0;
  }
  int num = 0;
  {
    std::ofstream f(m_IndexPath, std::ofstream::out | std::ofstream::trunc);
    if (!f.is_open()) {
      LogPrint(eLogWarning, "Addressbook: Can't open ", m_IndexPath);
    } else {
      for (const auto& it : addresses) {
        if (!it.second->IsValid()) {
          LogPrint(eLogWarning, "Addressbook: Invalid address ", it.first);
          continue;
        }
        f << it.first << "," << it.second->ToBase32() << std::endl;
        num++;
      }
      LogPrint(eLogInfo, "Addressbook: ", num, " addresses saved");
    }
  }
  // Runs even when the index could not be opened; the return value counts index lines only.
  if (!m_HostsFile.empty()) SaveHostsFile(addresses);
  return num;
}

void AddressBookFilesystemStorage::SaveHostsFile(const AddressMap& addresses) {
  std::ofstream f(m_HostsFile, std::ofstream::out | std::ofstream::trunc);
  if (!f.is_open()) {
    LogPrint(eLogWarning, "Addressbook: Can't open ", m_HostsFile);
    return;
  }
  for (const auto& it : addresses) {
    if (!it.second->IsIdentHash()) continue;
    // The export needs the full identity, not just the hash, so names whose identity is neither
    // cached nor on disk are left out. GetAddress locks the cache mutex, which is not recursive,
    // so the caller must not hold it.
    auto identity = GetAddress(it.second->identHash);
    if (identity) f << it.first << "=" << identity->ToBase64() << std::endl;
  }
}

std::string AddressBookFilesystemStorage::EtagPath(const i2p::data::IdentHash& subscription) const {
  return m_EtagsPath + i2p::fs::dirSep + subscription.ToBase32() + ".txt";
}

void AddressBookFilesystemStorage::SaveEtag(const i2p::data::IdentHash& subscription,
                                            const std::string& etag, const std::string& lastModified) {
  std::string path = EtagPath(subscription);
  std::ofstream f(path, std::ofstream::out | std::ofstream::trunc);
  if (!f.is_open()) {
    LogPrint(eLogError, "Addressbook: Can't write ", path);
    return;
  }
  // An empty ETag still takes up its line, which keeps Last-Modified second, where GetEtag looks
  // for it.
  f << etag << std::endl << lastModified << std::endl;
}

bool AddressBookFilesystemStorage::GetEtag(const i2p::data::IdentHash& subscription, std::string& etag,
                                           std::string& lastModified) {
  std::ifstream f(EtagPath(subscription), std::ifstream::in);
  if (!f.is_open()) return false;
  std::string line;
  // The first line counts only when its line end was read.
  if (!std::getline(f, line) || f.eof()) return false;
  etag = line;
  lastModified.clear();
  // A missing second line is accepted and leaves lastModified empty.
  std::getline(f, lastModified);
  return true;
}

void AddressBookFilesystemStorage::ResetEtags() {
  LogPrint(eLogError, "Addressbook: Resetting eTags");
  std::error_code ec;
  for (stdfs::directory_iterator it(m_EtagsPath, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that one file that can't be removed does not end the loop.
    std::error_code rc;
    if (it->is_regular_file(rc)) stdfs::remove(it->path(), rc);
  }
}

}  // namespace client
}  // namespace i2p
