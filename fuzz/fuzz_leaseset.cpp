#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "base/Timestamp.h"
#include "data/LeaseSet.h"
#include "data/LeaseSet2.h"

using namespace i2p::data;

namespace {

// The seed records were made for 2026-01-01 00:00:00 UTC; running at that
// time keeps their clock windows open, so mutations reach past them.
const bool g_Clock = [] {
  int64_t seedTime = 1767225600 + 5;
  i2p::util::SetTimeOffset(seedTime - static_cast<int64_t>(i2p::util::GetLocalSecondsSinceEpoch()));
  return true;
}();

const uint8_t kStoreTypes[4] = {NETDB_STORE_TYPE_STANDARD_LEASESET2, NETDB_STORE_TYPE_META_LEASESET2,
                                NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, NETDB_STORE_TYPE_LEASESET};

// Queries that every record must answer without reading outside itself.
void Query(const LeaseSet& ls, const uint8_t* data, size_t size, bool encrypt) {
  ls.GetNonExpiredLeases(true);
  ls.GetNonExpiredLeases(false);
  ls.HasExpiredLeases();
  ls.IsExpired();
  ls.ExpiresSoon();
  ls.ExtractExpirationTimestamp(data, size);
  ls.IsNewer(data, size);
  if (ls.IsValid()) FUZZ_CHECK(ls.GetBufferLen() <= size);
  for (const auto& lease : ls.GetNonExpiredLeases(true)) FUZZ_CHECK(lease->endDate != 0);
  if (encrypt) {
    uint8_t plain[222] = {0}, encrypted[514];
    ls.Encrypt(plain, encrypted);
  }
}

}  // namespace

// The first byte chooses how the rest is read: bit 0 leases stored, bit 1
// signatures checked, bits 2-3 the LeaseSet2 store type, bits 4-6 the
// preferred crypto type, bit 7 encrypt to the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize < 1) return 0;
  uint8_t mode = input[0];
  // an exactly sized copy, so that a read past the record shows
  std::vector<uint8_t> record(input + 1, input + inputSize);
  const uint8_t* data = record.data();
  size_t size = record.size();
  bool storeLeases = mode & 0x01, verify = mode & 0x02, encrypt = mode & 0x80;
  uint8_t storeType = kStoreTypes[(mode >> 2) & 0x03];
  uint16_t preferred = (mode >> 4) & 0x07;

  // type 1
  LeaseSet ls(data, size, storeLeases);
  Query(ls, data, size, encrypt);
  uint64_t expires = 0;
  bool storable = LeaseSetBufferValidate(data, size, expires);
  if (ls.IsValid()) {
    // what the reader accepts, the store-time check accepts, and the latest
    // accepted lease is no later than the latest lease
    FUZZ_CHECK(storable);
    FUZZ_CHECK(ls.GetExpirationTime() <= expires + LEASE_ENDDATE_THRESHOLD);
    FUZZ_CHECK(ls.GetNonExpiredLeases(true).size() <= static_cast<size_t>(MAX_NUM_LEASES));
    FUZZ_CHECK(!ls.IsNewer(data, size));
  }
  LeaseSet unchecked(storeLeases);
  unchecked.SetIsValid(true);
  unchecked.Update(data, size, nullptr, verify);
  Query(unchecked, data, size, encrypt);
  if (!storeLeases) {
    unchecked.PopulateLeases();
    Query(unchecked, data, size, encrypt);
  }

  // LeaseSet2 of the chosen store type
  LeaseSet2 ls2(storeType, data, size, storeLeases, nullptr, preferred);
  Query(ls2, data, size, encrypt);
  uint64_t expiration = 0;
  uint32_t published = ls2.ExtractPublishedTimestamp(data, size, expiration);
  if (ls2.IsValid()) {
    FUZZ_CHECK(published == ls2.GetPublishedTimestamp());
    FUZZ_CHECK(!ls2.IsNewer(data, size));
    if (!storeLeases && storeType == NETDB_STORE_TYPE_STANDARD_LEASESET2)
      FUZZ_CHECK(ls2.IsEmpty() && ls2.IsIncompatibleCrypto());
  }
  LeaseSet2 updated(storeType);
  updated.Update(data, size, nullptr, verify);
  Query(updated, data, size, encrypt);
  if (updated.IsValid()) {
    // a second reading of the same bytes agrees with the first
    std::vector<uint8_t> held(updated.GetBuffer(), updated.GetBuffer() + updated.GetBufferLen());
    updated.Update(held.data(), held.size(), nullptr, verify);
    FUZZ_CHECK(updated.IsValid() && updated.GetBufferLen() == held.size());
  }
  return 0;
}
