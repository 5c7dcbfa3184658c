#ifndef NETDB_NETDB_H
#define NETDB_NETDB_H

// The network database of router records and lease sets.

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/MemoryPool.h"
#include "netdb/Profiling.h"

namespace i2p {
namespace data {

class NetDb {
 public:
  void Start();
  void Stop();

  size_t GetNumRouters() const { return 0; }
  size_t GetNumFloodfills() const { return 0; }
  size_t GetNumLeaseSets() const { return 0; }

  // A fresh profile that goes back to the pool when its last holder lets go.
  std::shared_ptr<RouterProfile> NewRouterProfile() {
    return m_RouterProfilesPool.AcquireSharedMt();
  }

 private:
  i2p::util::MemoryPoolMt<RouterProfile> m_RouterProfilesPool;
  std::atomic<bool> m_IsRunning{false};
};

extern NetDb netdb;

}  // namespace data
}  // namespace i2p

#endif
