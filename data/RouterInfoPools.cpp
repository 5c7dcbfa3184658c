// The pools behind the records read from the network. The store holds
// thousands of records, so their buffers, addresses and address arrays are
// recycled rather than allocated one by one.
//
// The pools are never destroyed: records held by other process-wide objects
// may still give their parts back while the process exits.

#include "base/MemoryPool.h"
#include "data/RouterInfo.h"

namespace i2p {
namespace data {

namespace {

template <typename T>
i2p::util::MemoryPoolMt<T>& Pool() {
  static auto* pool = new i2p::util::MemoryPoolMt<T>();
  return *pool;
}

}  // namespace

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer() {
  return Pool<RouterInfo::Buffer>().AcquireSharedMt();
}

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const uint8_t* buf, size_t len) {
  return Pool<RouterInfo::Buffer>().AcquireSharedMt(buf, len);
}

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const RouterInfo::Buffer& other) {
  return Pool<RouterInfo::Buffer>().AcquireSharedMt(other);
}

std::shared_ptr<RouterInfo::Address> NewRouterInfoAddress() {
  return Pool<RouterInfo::Address>().AcquireSharedMt();
}

std::shared_ptr<RouterInfo::Addresses> NewRouterInfoAddresses() {
  return Pool<RouterInfo::Addresses>().AcquireSharedMt();
}

void CleanUpRouterInfoPools() {
  Pool<RouterInfo::Buffer>().CleanUpMt();
  Pool<RouterInfo::Address>().CleanUpMt();
  Pool<RouterInfo::Addresses>().CleanUpMt();
}

}  // namespace data
}  // namespace i2p
