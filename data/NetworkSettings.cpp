/*
 * Keeps the network id and the reserved-range switch in two independent atomics, which the setters
 * overwrite and readers load without a lock.
 */
#include "data/NetworkSettings.h"

#include <atomic>

#include "base/NetUtil.h"

namespace i2p {
namespace data {

namespace {
std::atomic<int> g_NetID{DEFAULT_NETID};
std::atomic<bool> g_CheckReserved{true};
}  // namespace

// Relaxed order is enough, since neither value publishes other data.
void SetNetID(int netID) { g_NetID.store(netID, std::memory_order_relaxed); }
int GetNetID() { return g_NetID.load(std::memory_order_relaxed); }

void SetCheckReserved(bool check) { g_CheckReserved.store(check, std::memory_order_relaxed); }
bool IsCheckReserved() { return g_CheckReserved.load(std::memory_order_relaxed); }

bool IsInReservedRange(const boost::asio::ip::address& host) {
  return IsCheckReserved() && i2p::util::net::IsInReservedRange(host);
}

}  // namespace data
}  // namespace i2p
