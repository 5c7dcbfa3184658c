#ifndef NETDB_PROFILING_H
#define NETDB_PROFILING_H

// Peer profiles: what this router remembers of how each other router behaved
// (tunnel build replies, reachability, sessions, duplicated identities, the
// last UDP endpoint). One process-wide table keyed by identity hash, backed by
// one small INI file per router in the data folder's "peerProfiles".
//
// Threads: tunnel builds, the transports and the network database record
// events from their own threads. Only GetRouterProfile reads a file; the
// calls that network threads make for routers whose profile is not loaded
// (UpdateRouterProfile, IsRouterBanned, IsRouterDuplicated) never do: updates
// are queued and applied by the background task of
// FlushPostponedRouterProfileUpdates, which loads the profile there.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "data/Tag.h"

namespace i2p {
namespace data {

// INI keys and sections of a profile file.
inline constexpr char PEER_PROFILE_SECTION_PARTICIPATION[] = "participation";
inline constexpr char PEER_PROFILE_SECTION_USAGE[] = "usage";
inline constexpr char PEER_PROFILE_PARTICIPATION_AGREED[] = "agreed";
inline constexpr char PEER_PROFILE_PARTICIPATION_DECLINED[] = "declined";
inline constexpr char PEER_PROFILE_PARTICIPATION_NON_REPLIED[] = "nonreplied";
inline constexpr char PEER_PROFILE_USAGE_TAKEN[] = "taken";
inline constexpr char PEER_PROFILE_USAGE_REJECTED[] = "rejected";
inline constexpr char PEER_PROFILE_USAGE_CONNECTED[] = "connected";
inline constexpr char PEER_PROFILE_USAGE_DUPLICATED[] = "duplicated";
inline constexpr char PEER_PROFILE_LAST_UPDATE_TIMESTAMP[] = "lastupdatetimestamp";
inline constexpr char PEER_PROFILE_LAST_UNREACHABLE_TIME[] = "lastunreachabletime";
// Older files: local time as "%Y-%b-%d %H:%M:%S"; read only.
inline constexpr char PEER_PROFILE_LAST_UPDATE_TIME[] = "lastupdatetime";

// Seconds.
constexpr uint64_t PEER_PROFILE_EXPIRATION_TIMEOUT = 36 * 60 * 60;
constexpr uint64_t PEER_PROFILE_DECLINED_RECENTLY_INTERVAL = 330;
constexpr uint64_t PEER_PROFILE_UNREACHABLE_INTERVAL = 480;
constexpr uint64_t PEER_PROFILE_PERSIST_INTERVAL = 1320;  // re-save and idle unload

// Times are network-time seconds since the epoch; 0 is "never". Every field
// is written on its own by whichever thread records an event, so each one is
// atomic and no order between fields is kept.
class RouterProfile {
 public:
  RouterProfile();  // all zero, last update now
  RouterProfile(const RouterProfile& other);
  RouterProfile& operator=(const RouterProfile& other);

  void Load(const IdentHash& ident);
  void Save(const IdentHash& ident);

  // Tunnel peer selection: whether to skip the router now. Partly random;
  // counts the router as taken or rejected when the random checks decide.
  bool IsBad();
  // A mark older than its interval, either side of now, is cleared here.
  bool IsUnreachable();
  bool IsDeclinedRecently(uint64_t ts);
  bool IsReal() const {
    return m_HasConnected || m_NumTunnelsAgreed > 0 || m_NumTunnelsDeclined > 0;
  }
  bool IsUseful() const { return IsReal() || m_NumTunnelsNonReplied >= 3.0f; }
  bool IsDuplicated() const { return m_IsDuplicated; }

  // Events.
  void TunnelBuildResponse(uint8_t ret);  // 0 accepted, anything else declined
  void TunnelNonReplied(int numHops);     // a build through numHops hops timed out
  void Unreachable(bool unreachable);
  void Connected();
  void Duplicated();  // not an update: neither time nor updated flag change

  // v4: whether the last endpoint is a usable IPv4 (true) or IPv6 (false) one.
  bool HasLastEndpoint(bool v4) const;
  boost::asio::ip::udp::endpoint GetLastEndpoint() const;
  void SetLastEndpoint(const boost::asio::ip::udp::endpoint& ep);

  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }
  uint64_t GetLastUpdateTime() const { return m_LastUpdateTime; }
  uint64_t GetLastAccessTime() const { return m_LastAccessTime; }
  void SetLastAccessTime(uint64_t ts) { m_LastAccessTime = ts; }
  uint64_t GetLastPersistTime() const { return m_LastPersistTime; }
  void SetLastPersistTime(uint64_t ts) { m_LastPersistTime = ts; }

 private:
  void UpdateTime();

  std::atomic<bool> m_IsUpdated;
  std::atomic<uint64_t> m_LastDeclineTime;
  std::atomic<uint64_t> m_LastUnreachableTime;
  std::atomic<uint64_t> m_LastUpdateTime;
  std::atomic<uint64_t> m_LastAccessTime;
  std::atomic<uint64_t> m_LastPersistTime;
  std::atomic<uint32_t> m_NumTunnelsAgreed;
  std::atomic<uint32_t> m_NumTunnelsDeclined;
  std::atomic<float> m_NumTunnelsNonReplied;
  std::atomic<uint32_t> m_NumTimesTaken;
  std::atomic<uint32_t> m_NumTimesRejected;
  std::atomic<bool> m_HasConnected;
  std::atomic<bool> m_IsDuplicated;
  mutable std::mutex m_LastEndpointMutex;  // guards m_LastEndpoint only
  boost::asio::ip::udp::endpoint m_LastEndpoint;
};

// Never null: the loaded profile, else one read from its file, else a fresh
// one. May read the file on the calling thread.
std::shared_ptr<RouterProfile> GetRouterProfile(const IdentHash& ident);
// From the table alone; a router whose profile is not loaded is neither.
bool IsRouterBanned(const IdentHash& ident);
bool IsRouterDuplicated(const IdentHash& ident);
// Applies update now when the profile is loaded (true); otherwise queues it
// for the next flush (false). Never reads a file.
bool UpdateRouterProfile(const IdentHash& ident,
                         std::function<void(std::shared_ptr<RouterProfile>)> update);

// Places the storage in the data folder and creates its folders.
void InitProfilesStorage();
// Background tasks; an invalid future when there is nothing to do.
std::future<void> PersistProfiles();
std::future<void> DeleteObsoleteProfiles();
std::future<void> FlushPostponedRouterProfileUpdates();
// Final save at stop; empties the table.
void SaveProfiles();

// The tunnels' build success rate in percent, for IsBad. The router's wiring
// installs the tunnel manager's; without one the rate counts as 100.
using TunnelSuccessRateGetter = double (*)();
void SetTunnelSuccessRateGetter(TunnelSuccessRateGetter getter);
// Restarts the random source of IsBad, for reproducible runs.
void SeedProfilesRng(uint32_t seed);

}  // namespace data
}  // namespace i2p

#endif
