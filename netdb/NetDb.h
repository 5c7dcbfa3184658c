#ifndef NETDB_NETDB_H
#define NETDB_NETDB_H

// The network database of router records and lease sets.

#include <atomic>
#include <cstddef>

namespace i2p {
namespace data {

class NetDb {
 public:
  void Start();
  void Stop();

  size_t GetNumRouters() const { return 0; }
  size_t GetNumFloodfills() const { return 0; }
  size_t GetNumLeaseSets() const { return 0; }

 private:
  std::atomic<bool> m_IsRunning{false};
};

extern NetDb netdb;

}  // namespace data
}  // namespace i2p

#endif
