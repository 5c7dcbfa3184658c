/*
 * Remembers how each peer has behaved and judges from that whether to use it. Profiles live in a
 * table in memory, backed by one INI file per peer. GetRouterProfile brings a profile into the
 * table, while an update for a peer that is not there waits in a queue until
 * FlushPostponedRouterProfileUpdates applies it. PersistProfiles writes changed profiles and drops
 * idle ones, SaveProfiles empties the table into files, and DeleteObsoleteProfiles removes expired
 * profiles from both places.
 */
#include "netdb/Profiling.h"

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <list>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Base.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/RouterInfo.h"
#include "netdb/NetDb.h"

namespace i2p {
namespace data {

namespace {

using ProfileUpdate = std::function<void(std::shared_ptr<RouterProfile>)>;

// Locks: the table mutex guards only the table and the postponed mutex only
// the queue. Neither is ever held while a file is read or written or while an
// update function runs, and the two are never held together.
//
// Both live in function-local statics: they are first used after the network
// database (whose pool hands out the profiles) is constructed, so they are
// destroyed before it and give their profiles back to a live pool.
struct ProfilesTable {
  std::mutex mutex;
  std::unordered_map<IdentHash, std::shared_ptr<RouterProfile>> profiles;
};

// Updates for peers not in the table, in order of arrival, so that a peer's updates are later
// applied in the order they were made.
struct PostponedUpdates {
  std::mutex mutex;
  std::list<std::pair<IdentHash, ProfileUpdate>> updates;
};

ProfilesTable& Profiles() {
  static ProfilesTable table;
  return table;
}

PostponedUpdates& Postponed() {
  static PostponedUpdates queue;
  return queue;
}

i2p::fs::HashedStorage g_ProfilesStorage("peerProfiles", "p", "profile-", "txt");

// Used by IsBad only; its own small lock keeps the engine's state whole when
// several threads choose peers.
std::mutex g_ProfilesRngMutex;
std::mt19937 g_ProfilesRng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000));

std::atomic<TunnelSuccessRateGetter> g_TunnelSuccessRateGetter{nullptr};

// The older files' local-time text; false when it does not parse.
bool ParseLocalTime(const std::string& text, uint64_t& ts) {
  // The classic locale makes the month names English whatever the system's settings, as in
  // "2020-Jan-05 10:20:30".
  std::tm tm{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%Y-%b-%d %H:%M:%S");
  if (in.fail()) return false;
  // Leaves it to mktime to work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  ts = static_cast<uint64_t>(t);
  return true;
}

// A missing key gives def; a value that does not convert throws.
template <typename T>
T ReadValue(const boost::property_tree::ptree& pt, const char* key, T def) {
  auto child = pt.get_child_optional(key);
  return child ? child->get_value<T>() : def;
}

// Written as a sum, so a last update in the future counts as not expired. The subtraction in Load
// treats that case the other way.
bool IsExpired(uint64_t lastUpdateTime, uint64_t ts) {
  return ts >= lastUpdateTime + PEER_PROFILE_EXPIRATION_TIMEOUT;
}

}  // namespace

// The last update starts at the current time so that a new profile does not count as expired. Zero
// in the other times means the event has not happened.
RouterProfile::RouterProfile()
    : m_IsUpdated(false),
      m_LastDeclineTime(0),
      m_LastUnreachableTime(0),
      m_LastUpdateTime(i2p::util::GetSecondsSinceEpoch()),
      m_LastAccessTime(0),
      m_LastPersistTime(0),
      m_NumTunnelsAgreed(0),
      m_NumTunnelsDeclined(0),
      m_NumTunnelsNonReplied(0),
      m_NumTimesTaken(0),
      m_NumTimesRejected(0),
      m_HasConnected(false),
      m_IsDuplicated(false) {}

RouterProfile::RouterProfile(const RouterProfile& other) { *this = other; }

// Written out because atomics and the mutex cannot be copied by default. Fields are read one after
// another, so a profile that changes meanwhile may be copied half old and half new.
RouterProfile& RouterProfile::operator=(const RouterProfile& other) {
  if (this == &other) return *this;
  m_IsUpdated = other.m_IsUpdated.load();
  m_LastDeclineTime = other.m_LastDeclineTime.load();
  m_LastUnreachableTime = other.m_LastUnreachableTime.load();
  m_LastUpdateTime = other.m_LastUpdateTime.load();
  m_LastAccessTime = other.m_LastAccessTime.load();
  m_LastPersistTime = other.m_LastPersistTime.load();
  m_NumTunnelsAgreed = other.m_NumTunnelsAgreed.load();
  m_NumTunnelsDeclined = other.m_NumTunnelsDeclined.load();
  m_NumTunnelsNonReplied = other.m_NumTunnelsNonReplied.load();
  m_NumTimesTaken = other.m_NumTimesTaken.load();
  m_NumTimesRejected = other.m_NumTimesRejected.load();
  m_HasConnected = other.m_HasConnected.load();
  m_IsDuplicated = other.m_IsDuplicated.load();
  // The getter and the setter each take one profile's lock in turn, so the two endpoint locks are
  // never held together.
  SetLastEndpoint(other.GetLastEndpoint());
  return *this;
}

// The updated flag is what PersistProfiles looks for, so a change that skips this call does not
// get the profile written by itself.
void RouterProfile::UpdateTime() {
  m_LastUpdateTime = i2p::util::GetSecondsSinceEpoch();
  m_IsUpdated = true;
}

// The last decline time and the last endpoint are not written, so they do not survive a restart.
// The unreachable time and the duplicated mark are written only when set, and Load reads their
// absence as zero and false.
void RouterProfile::Save(const IdentHash& identHash) {
  boost::property_tree::ptree participation;
  participation.put(PEER_PROFILE_PARTICIPATION_AGREED, m_NumTunnelsAgreed.load());
  participation.put(PEER_PROFILE_PARTICIPATION_DECLINED, m_NumTunnelsDeclined.load());
  participation.put(PEER_PROFILE_PARTICIPATION_NON_REPLIED, m_NumTunnelsNonReplied.load());
  boost::property_tree::ptree usage;
  usage.put(PEER_PROFILE_USAGE_TAKEN, m_NumTimesTaken.load());
  usage.put(PEER_PROFILE_USAGE_REJECTED, m_NumTimesRejected.load());
  usage.put(PEER_PROFILE_USAGE_CONNECTED, m_HasConnected.load());
  if (m_IsDuplicated) usage.put(PEER_PROFILE_USAGE_DUPLICATED, true);

  boost::property_tree::ptree pt;
  pt.put(PEER_PROFILE_LAST_UPDATE_TIMESTAMP, m_LastUpdateTime.load());
  if (uint64_t unreachable = m_LastUnreachableTime)
    pt.put(PEER_PROFILE_LAST_UNREACHABLE_TIME, unreachable);
  pt.put_child(PEER_PROFILE_SECTION_PARTICIPATION, participation);
  pt.put_child(PEER_PROFILE_SECTION_USAGE, usage);

  std::string path = g_ProfilesStorage.Path(identHash.ToBase64());
  try {
    boost::property_tree::write_ini(path, pt);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Profiling: ", ex.what());
  }
}

// Without a file, or with one that cannot be parsed, the object keeps the values it had, which for
// a new profile are the constructor's.
void RouterProfile::Load(const IdentHash& identHash) {
  m_IsUpdated = false;
  std::string ident = identHash.ToBase64();
  std::string path = g_ProfilesStorage.Path(ident);
  if (!i2p::fs::Exists(path)) {
    LogPrint(eLogWarning, "Profiling: No profile yet for ", ident);
    return;
  }
  boost::property_tree::ptree pt;
  try {
    boost::property_tree::read_ini(path, pt);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Profiling: ", ex.what());
    return;
  }
  try {
    m_LastUpdateTime = ReadValue<uint64_t>(pt, PEER_PROFILE_LAST_UPDATE_TIMESTAMP, 0);
    // Older files have only the text form of the time. When that is missing or unreadable too, the
    // time stays zero and the profile counts as expired just below.
    if (!m_LastUpdateTime) {
      uint64_t ts;
      auto text = pt.get_optional<std::string>(PEER_PROFILE_LAST_UPDATE_TIME);
      if (text && ParseLocalTime(*text, ts)) m_LastUpdateTime = ts;
    }
    // Unsigned on purpose: a last update in the future counts as old too.
    if (i2p::util::GetSecondsSinceEpoch() - m_LastUpdateTime >= PEER_PROFILE_EXPIRATION_TIMEOUT) {
      *this = RouterProfile();
      // The profile now has zero counters and the current time as its last update, so a peer that
      // returns after a long absence starts anew.
      return;
    }
    m_LastUnreachableTime = ReadValue<uint64_t>(pt, PEER_PROFILE_LAST_UNREACHABLE_TIME, 0);
    if (auto participation = pt.get_child_optional(PEER_PROFILE_SECTION_PARTICIPATION)) {
      m_NumTunnelsAgreed =
          ReadValue<uint32_t>(*participation, PEER_PROFILE_PARTICIPATION_AGREED, 0);
      m_NumTunnelsDeclined =
          ReadValue<uint32_t>(*participation, PEER_PROFILE_PARTICIPATION_DECLINED, 0);
      m_NumTunnelsNonReplied =
          ReadValue<float>(*participation, PEER_PROFILE_PARTICIPATION_NON_REPLIED, 0);
    } else {
      LogPrint(eLogWarning, "Profiling: Missing section ", PEER_PROFILE_SECTION_PARTICIPATION,
               " in profile for ", ident);
    }
    if (auto usage = pt.get_child_optional(PEER_PROFILE_SECTION_USAGE)) {
      m_NumTimesTaken = ReadValue<uint32_t>(*usage, PEER_PROFILE_USAGE_TAKEN, 0);
      m_NumTimesRejected = ReadValue<uint32_t>(*usage, PEER_PROFILE_USAGE_REJECTED, 0);
      m_HasConnected = ReadValue<bool>(*usage, PEER_PROFILE_USAGE_CONNECTED, false);
      m_IsDuplicated = ReadValue<bool>(*usage, PEER_PROFILE_USAGE_DUPLICATED, false);
    } else {
      LogPrint(eLogWarning, "Profiling: Missing section ", PEER_PROFILE_SECTION_USAGE,
               " in profile for ", ident);
    }
  } catch (std::exception& ex) {
    // Values read before the bad one stay in place, and the later ones keep what they had.
    LogPrint(eLogError, "Profiling: Can't read profile ", ident, " :", ex.what());
  }
}

// Zero means the peer agreed, any other code that it declined. A single agreement wipes the
// decline time, so the peer stops counting as recently declined at once.
void RouterProfile::TunnelBuildResponse(uint8_t ret) {
  if (ret) {
    m_NumTunnelsDeclined++;
    m_LastDeclineTime = i2p::util::GetSecondsSinceEpoch();
  } else {
    m_NumTunnelsAgreed++;
    m_LastDeclineTime = 0;
  }
  UpdateTime();
}

void RouterProfile::TunnelNonReplied(int numHops) {
  if (!numHops) return;
  // Nobody knows which hop failed to answer, so the blame is split evenly: with four hops each
  // gets 0.25. The check above keeps zero hops from dividing by zero.
  float share = numHops == 1 ? 1.0f : 1.0f / numHops;
  // fetch_add returns the old value, so the share is added once more to get the new total.
  float nonReplied = m_NumTunnelsNonReplied.fetch_add(share) + share;
  // Silence counts as a decline once it outweighs the answers and exceeds 3. With four-hop tunnels
  // and no answers at all, that takes 13 silent builds, 13 * 0.25 = 3.25.
  if (nonReplied > m_NumTunnelsAgreed + m_NumTunnelsDeclined && nonReplied > 3.0f)
    m_LastDeclineTime = i2p::util::GetSecondsSinceEpoch();
  UpdateTime();
}

// Passing false clears the mark, and this too counts as a change to be saved.
void RouterProfile::Unreachable(bool unreachable) {
  m_LastUnreachableTime = unreachable ? i2p::util::GetSecondsSinceEpoch() : 0;
  UpdateTime();
}

void RouterProfile::Connected() {
  m_HasConnected = true;
  UpdateTime();
}

// Unlike the decline and unreachable times, this mark has no time limit after which it lapses.
void RouterProfile::Duplicated() { m_IsDuplicated = true; }

// A decline counts from one interval before its time to one interval after, both ends included.
// The earlier side covers a clock that was set back, and sums are used because unsigned
// differences could wrap. Outside that span the time is cleared, so this query can change the
// profile.
bool RouterProfile::IsDeclinedRecently(uint64_t ts) {
  uint64_t declined = m_LastDeclineTime;
  if (!declined) return false;
  if (ts > declined + PEER_PROFILE_DECLINED_RECENTLY_INTERVAL ||
      ts + PEER_PROFILE_DECLINED_RECENTLY_INTERVAL < declined) {
    m_LastDeclineTime = 0;
    return false;
  }
  return true;
}

// Works like IsDeclinedRecently with its own interval, including the clearing of a mark that has
// run out.
bool RouterProfile::IsUnreachable() {
  uint64_t unreachable = m_LastUnreachableTime;
  if (!unreachable) return false;
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  if (ts > unreachable + PEER_PROFILE_UNREACHABLE_INTERVAL ||
      ts + PEER_PROFILE_UNREACHABLE_INTERVAL < unreachable) {
    m_LastUnreachableTime = 0;
    return false;
  }
  return true;
}

// Firm grounds come first: unreachable, duplicated or recently declined. After that the answer is
// drawn at random, weighted by the peer's history, so repeated calls may differ and a poor peer
// still gets a chance at times.
bool RouterProfile::IsBad() {
  if (IsUnreachable() || m_IsDuplicated) return true;
  if (IsDeclinedRecently(i2p::util::GetSecondsSinceEpoch())) return true;
  auto getter = g_TunnelSuccessRateGetter.load();
  double rate = getter ? getter() : 100.0;
  uint32_t agreed = m_NumTunnelsAgreed, declined = m_NumTunnelsDeclined;
  bool isBad;
  {
    std::lock_guard<std::mutex> l(g_ProfilesRngMutex);
    // Applies to peers that have neither agreed nor declined. With a success rate of 30, the draws
    // 31 to 99 refuse the peer, which is 69 calls in 100. Without a getter the rate is 100, which
    // no draw exceeds.
    uint32_t r = g_ProfilesRng() % 100;
    if (rate < r && !agreed && !declined) return true;
    uint32_t total = agreed + declined;
    if (total) {
      // The draw is from 0 to total - 1. With 1 agreed and 3 declined, the draws 2 and 3 refuse
      // the peer, so half the calls do. A single decline never refuses, since no draw is then
      // above agreed.
      isBad = agreed < g_ProfilesRng() % total;
    } else {
      auto nonReplied = static_cast<uint32_t>(m_NumTunnelsNonReplied.load());
      // The fraction has been cut off, so less than 2 unanswered never refuses: 0 skips the draw
      // and 1 can only draw 0. With 4, three draws in four refuse.
      isBad = nonReplied ? (g_ProfilesRng() % nonReplied) != 0 : false;
    }
  }
  // Only the weighted draws are counted; the early returns above leave both counters alone. The
  // update time stays as it was, so merely being considered does not put off a profile's expiry.
  if (isBad)
    m_NumTimesRejected++;
  else
    m_NumTimesTaken++;
  return isBad;
}

bool RouterProfile::HasLastEndpoint(bool v4) const {
  // Works on one copy, so the address and the port belong together even if another thread sets a
  // new endpoint meanwhile.
  auto ep = GetLastEndpoint();
  if (ep.address().is_unspecified() || !ep.port()) return false;
  return v4 ? ep.address().is_v4() : ep.address().is_v6();
}

boost::asio::ip::udp::endpoint RouterProfile::GetLastEndpoint() const {
  std::lock_guard<std::mutex> l(m_LastEndpointMutex);
  return m_LastEndpoint;
}

void RouterProfile::SetLastEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  std::lock_guard<std::mutex> l(m_LastEndpointMutex);
  m_LastEndpoint = ep;
}

// May read a file on the calling thread when the peer is not in the table. A peer without a file
// gets a profile with the constructor's values.
std::shared_ptr<RouterProfile> GetRouterProfile(const IdentHash& identHash) {
  auto& table = Profiles();
  {
    std::lock_guard<std::mutex> l(table.mutex);
    auto it = table.profiles.find(identHash);
    if (it != table.profiles.end()) {
      // Reading counts as use: PersistProfiles drops an entry only when both its last access and
      // its last update are old.
      it->second->SetLastAccessTime(i2p::util::GetSecondsSinceEpoch());
      return it->second;
    }
  }
  auto profile = netdb.NewRouterProfile();
  profile->Load(identHash);  // outside the lock: reads the file
  std::lock_guard<std::mutex> l(table.mutex);
  table.profiles.emplace(identHash, profile);  // an entry made meanwhile stays
  return profile;
}

// Looks in the table only and never reads a file, so a peer whose profile is not loaded counts as
// not banned.
bool IsRouterBanned(const IdentHash& identHash) {
  std::shared_ptr<RouterProfile> profile;
  {
    auto& table = Profiles();
    std::lock_guard<std::mutex> l(table.mutex);
    auto it = table.profiles.find(identHash);
    if (it == table.profiles.end()) return false;
    profile = it->second;
  }
  return profile->IsUnreachable();
}

bool IsRouterDuplicated(const IdentHash& identHash) {
  auto& table = Profiles();
  std::lock_guard<std::mutex> l(table.mutex);
  auto it = table.profiles.find(identHash);
  return it != table.profiles.end() && it->second->IsDuplicated();
}

// Returns true when the update has run, or was empty, and false when it was queued. A loaded
// profile is updated on the calling thread after the table's lock is released, so the update
// function may itself use the functions here.
bool UpdateRouterProfile(const IdentHash& identHash, ProfileUpdate update) {
  if (!update) return true;
  std::shared_ptr<RouterProfile> profile;
  {
    auto& table = Profiles();
    std::lock_guard<std::mutex> l(table.mutex);
    auto it = table.profiles.find(identHash);
    if (it != table.profiles.end()) profile = it->second;
  }
  if (profile) {
    update(profile);
    return true;
  }
  auto& queue = Postponed();
  std::lock_guard<std::mutex> l(queue.mutex);
  queue.updates.emplace_back(identHash, std::move(update));
  return false;
}

void InitProfilesStorage() {
  // Has to be done before profiles are loaded or saved, since it sets where their files lie. Paths
  // are made from the peer's Base64 hash, hence the 64 characters of that alphabet.
  g_ProfilesStorage.SetPlace(i2p::fs::GetDataDir());
  g_ProfilesStorage.Init(i2p::data::GetBase64SubstitutionTable(), 64);
}

// Picks the profiles under the lock and writes them on another thread. With nothing to write the
// future is not valid, so check that before waiting on it. Otherwise its destructor waits for the
// writing to end, so dropping it at once makes the call block.
std::future<void> PersistProfiles() {
  auto ts = i2p::util::GetSecondsSinceEpoch();
  std::vector<std::pair<IdentHash, std::shared_ptr<RouterProfile>>> tmp;
  {
    auto& table = Profiles();
    std::lock_guard<std::mutex> l(table.mutex);
    for (auto it = table.profiles.begin(); it != table.profiles.end();) {
      auto& profile = it->second;
      if (profile->IsUpdated() &&
          profile->GetLastPersistTime() + PEER_PROFILE_PERSIST_INTERVAL < ts) {
        tmp.emplace_back(it->first, profile);
        // Both are set before the file is written, so a change made during the writing raises the
        // flag again and is picked up in a later round.
        profile->SetLastPersistTime(ts);
        profile->SetUpdated(false);
      }
      // Idle profiles leave the table; one queued above stays alive in tmp.
      if (!profile->IsUpdated() &&
          std::max(profile->GetLastUpdateTime(), profile->GetLastAccessTime()) +
                  PEER_PROFILE_PERSIST_INTERVAL <
              ts)
        it = table.profiles.erase(it);
      else
        ++it;
    }
  }
  if (tmp.empty()) return std::future<void>();
  return std::async(std::launch::async, [tmp = std::move(tmp)]() {
    for (auto& [ident, profile] : tmp)
      if (profile) profile->Save(ident);
  });
}

// Writes on the calling thread and returns when done. Swapping the table out keeps the lock short,
// and profiles asked for afterwards go into a new, empty table.
void SaveProfiles() {
  std::unordered_map<IdentHash, std::shared_ptr<RouterProfile>> tmp;
  {
    auto& table = Profiles();
    std::lock_guard<std::mutex> l(table.mutex);
    std::swap(tmp, table.profiles);
  }
  auto ts = i2p::util::GetSecondsSinceEpoch();
  for (auto& [ident, profile] : tmp) {
    if (!profile->IsUseful()) continue;
    // An expired profile is left out only if it has no unsaved change.
    if (!profile->IsUpdated() && IsExpired(profile->GetLastUpdateTime(), ts)) continue;
    profile->Save(ident);
  }
}

// Clears the table before returning and the files on another thread. As with PersistProfiles,
// destroying the future waits for that work.
std::future<void> DeleteObsoleteProfiles() {
  {
    auto ts = i2p::util::GetSecondsSinceEpoch();
    auto& table = Profiles();
    std::lock_guard<std::mutex> l(table.mutex);
    for (auto it = table.profiles.begin(); it != table.profiles.end();) {
      if (IsExpired(it->second->GetLastUpdateTime(), ts))
        it = table.profiles.erase(it);
      else
        ++it;
    }
  }
  return std::async(std::launch::async, []() {
    std::vector<std::string> files;
    g_ProfilesStorage.Traverse(files);
    // File times are the system's, so the wall clock decides here, not
    // network time.
    auto now = std::time(nullptr);
    for (const auto& path : files) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        LogPrint(eLogWarning, "Profiling: Can't stat(): ", path);
        continue;
      }
      // Each save renews the file's time, so the age is counted from the last save and not from
      // the peer's first appearance.
      if (now - st.st_mtime >= static_cast<std::time_t>(PEER_PROFILE_EXPIRATION_TIMEOUT)) {
        LogPrint(eLogDebug, "Profiling: Removing expired peer profile: ", path);
        i2p::fs::Remove(path);
      }
    }
  });
}

// Takes the whole queue at once, so updates that arrive meanwhile wait for the next call. The
// functions run on another thread because GetRouterProfile may read files, so whatever they
// capture must still be valid there.
std::future<void> FlushPostponedRouterProfileUpdates() {
  std::list<std::pair<IdentHash, ProfileUpdate>> updates;
  {
    auto& queue = Postponed();
    std::lock_guard<std::mutex> l(queue.mutex);
    if (queue.updates.empty()) return std::future<void>();
    updates.swap(queue.updates);
  }
  return std::async(std::launch::async, [updates = std::move(updates)]() {
    for (auto& [ident, update] : updates) update(GetRouterProfile(ident));
  });
}

void SetTunnelSuccessRateGetter(TunnelSuccessRateGetter getter) {
  g_TunnelSuccessRateGetter.store(getter);
}

// A fixed seed makes the draws in IsBad repeatable as long as the calls come in the same order.
void SeedProfilesRng(uint32_t seed) {
  std::lock_guard<std::mutex> l(g_ProfilesRngMutex);
  g_ProfilesRng.seed(seed);
}

}  // namespace data
}  // namespace i2p
