#include "netdb/RouterTable.h"

namespace i2p {
namespace data {

void RouterTable::Reindex() const {
  m_Positions.clear();  // keeps its capacity: a rebuild after one change allocates nothing
  m_Positions.reserve(m_Map.size());
  for (const auto& entry : m_Map) m_Positions.push_back(&entry.second);
  m_Stale = false;
}

}  // namespace data
}  // namespace i2p
