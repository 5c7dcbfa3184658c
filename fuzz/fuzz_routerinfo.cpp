#include <cstdint>
#include <sstream>

#include "FuzzCommon.h"
#include "data/LocalRouterInfo.h"
#include "data/RouterInfo.h"

namespace {

using i2p::data::LocalRouterInfo;
using i2p::data::RouterInfo;

// Random bytes never carry a valid signature, so the reader is also driven
// the way files of the store are read: without the check.
class Unverified : public LocalRouterInfo {
 public:
  bool Read(const uint8_t* data, size_t size) {
    UpdateBuffer(data, size);
    return ReadFromBuffer(false);
  }
};

void CheckSlots(const RouterInfo& ri) {
  auto addresses = ri.GetAddresses();
  FUZZ_CHECK(addresses);
  uint8_t supported = ri.GetCompatibleTransports(false);
  for (int k = 0; k < RouterInfo::eNumTransports; k++) {
    const auto& a = (*addresses)[k];
    if (!a) continue;
    FUZZ_CHECK(supported & (1 << k));  // a stored address serves its slot's bit
    FUZZ_CHECK(a->IsNTCP2() || a->IsSSU2());
    FUZZ_CHECK(a->IsSSU2() == (a->ssu != nullptr));
    if (a->ssu) FUZZ_CHECK(a->ssu->introducers.size() <= 10);
  }
  if (!ri.IsUnreachable()) FUZZ_CHECK(ri.HasValidAddresses() && ri.GetVersion() > 0);
}

void Query(RouterInfo& ri, const RouterInfo& other) {
  ri.IsEligibleFloodfill();
  ri.IsHighCongestion(true);
  ri.IsNAT2NATOnly(other);
  ri.IsSameSubnet(other);
  ri.IsReachableFrom(other);
  ri.IsSSU2PeerTesting(true);
  ri.IsSSU2Introducer(false);
  ri.GetSSU2Address(true);
  ri.UpdateIntroducers(ri.GetTimestamp() / 1000 + 3600);
  CheckSlots(ri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RouterInfo verified(data, size);
  FUZZ_CHECK(verified.GetBufferLen() <= i2p::data::MAX_RI_BUFFER_SIZE);
  if (size > i2p::data::MAX_RI_BUFFER_SIZE) FUZZ_CHECK(verified.IsUnreachable());
  CheckSlots(verified);

  if (size > i2p::data::MAX_RI_BUFFER_SIZE) return 0;
  Unverified ri;
  ri.Read(data, size);
  Query(ri, verified);
  verified.Update(data, size);  // the same bytes; only a real signature passes
  verified.IsNewer(data, size);
  CheckSlots(verified);

  // whatever was read, the writer copes with it
  std::stringstream s;
  ri.WriteToStream(s);
  FUZZ_CHECK(s.str().empty() || s.str().size() >= 12);
  ri.UpdateCapsProperty();
  return 0;
}
