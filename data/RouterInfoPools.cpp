// The pools behind the records read from the network. The store holds
// thousands of records, so their buffers, addresses and address arrays are
// recycled rather than allocated one by one.
//
// The pools are never destroyed: records held by other process-wide objects
// may still give their parts back while the process exits.

#include <utility>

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

// The object and its counts in one block of its pool, which the shared
// pointer reaches without keeping a pointer to it.
template <typename T, typename... TArgs>
std::shared_ptr<T> PooledRecordPart(TArgs&&... args) {
  return i2p::util::MemoryPoolMt<T>::template AcquireSharedFrom<Pool<T>>(
      std::forward<TArgs>(args)...);
}

}  // namespace

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer() {
  return PooledRecordPart<RouterInfo::Buffer>();
}

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const uint8_t* buf, size_t len) {
  return PooledRecordPart<RouterInfo::Buffer>(buf, len);
}

std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const RouterInfo::Buffer& other) {
  return PooledRecordPart<RouterInfo::Buffer>(other);
}

std::shared_ptr<RouterInfo::Address> NewRouterInfoAddress() {
  return PooledRecordPart<RouterInfo::Address>();
}

std::shared_ptr<RouterInfo::Addresses> NewRouterInfoAddresses() {
  return PooledRecordPart<RouterInfo::Addresses>();
}

void CleanUpRouterInfoPools() {
  Pool<RouterInfo::Buffer>().CleanUpMt();
  Pool<RouterInfo::Address>().CleanUpMt();
  Pool<RouterInfo::Addresses>().CleanUpMt();
}

}  // namespace data
}  // namespace i2p
