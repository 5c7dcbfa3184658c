#ifndef CONSOLE_LEASE_SETS_PAGE_H
#define CONSOLE_LEASE_SETS_PAGE_H

// The page "leasesets": every lease set the network database holds, each
// parsed again from its stored bytes into a private copy, one fold per
// lease set. The database calls the page under its own mutex, so the
// rendering of an entry touches nothing but the copy.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "data/LeaseSet.h"
#include "data/Tag.h"

namespace i2p {
namespace http {

// Local date and time of ms since the epoch: "dd/mm/yyyy hh:mm:ss.mmm".
std::string ConvertTime(uint64_t ms);

// One entry of the list, numbered counter (which then grows by one).
void WriteLeaseSetEntry(std::ostream& s, const i2p::data::IdentHash& key, const i2p::data::LeaseSet& stored,
                        int& counter);
// The page from a lease-set count and the floodfill flag; visit walks the
// lease sets.
void WriteLeaseSets(std::ostream& s, size_t count, bool floodfill,
                    const std::function<void(const std::function<void(const i2p::data::IdentHash&,
                                                                      const i2p::data::LeaseSet&)>&)>& visit);
void ShowLeasesSets(std::ostream& s);

}  // namespace http
}  // namespace i2p

#endif
