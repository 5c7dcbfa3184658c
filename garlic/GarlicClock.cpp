#include "garlic/GarlicClock.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/Timestamp.h"

namespace i2p {
namespace garlic {

namespace {

using Source = std::function<uint64_t()>;

std::atomic<std::shared_ptr<const Source>>& SourceSlot() {
  static std::atomic<std::shared_ptr<const Source>> slot;
  return slot;
}

}  // namespace

uint64_t GetGarlicMilliseconds() {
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
