#pragma once

#include <memory>
#include <utility>

#include "base/AtomicSharedPtr.h"

namespace i2p {
namespace util {

// One registration table of entry points that a higher layer installs for a
// lower one. Readers on any thread take a snapshot; a new registration never
// changes a table a reader already holds.
template <typename Entries>
class ServiceSlot {
 public:
  ServiceSlot() : m_Current(std::make_shared<const Entries>()) {}
  void Set(Entries entries) { m_Current.store(std::make_shared<const Entries>(std::move(entries))); }
  std::shared_ptr<const Entries> Get() const { return m_Current.load(); }

 private:
  i2p::util::AtomicSharedPtr<const Entries> m_Current;
};

}  // namespace util
}  // namespace i2p
