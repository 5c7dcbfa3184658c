/*
 * Reads go through one atomically swapped pointer to an installed source, and fall back to the
 * base timestamp helper while that pointer is null.
 */
#include "garlic/GarlicClock.h"

#include <memory>
#include <utility>

#include "base/AtomicSharedPtr.h"
#include "base/Timestamp.h"

namespace i2p {
namespace garlic {

namespace {

using Source = std::function<uint64_t()>;

i2p::util::AtomicSharedPtr<const Source>& SourceSlot() {
  static i2p::util::AtomicSharedPtr<const Source> slot;
  return slot;
}

}  // namespace

uint64_t GetGarlicMilliseconds() {
  // The local pointer keeps the source alive through the call, even if SetGarlicClock replaces it
  // meanwhile.
  auto source = SourceSlot().load();
  if (source) return (*source)();
  return i2p::util::GetMillisecondsSinceEpoch();
}

uint64_t GetGarlicSeconds() { return GetGarlicMilliseconds() / 1000; }

void SetGarlicClock(std::function<uint64_t()> source) {
  if (source)
    SourceSlot().store(std::make_shared<const Source>(std::move(source)));
  else
    SourceSlot().store(nullptr);
}

}  // namespace garlic
}  // namespace i2p
