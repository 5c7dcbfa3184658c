#ifndef TESTS_TOOLS_HARNESS_LOOKUP_H
#define TESTS_TOOLS_HARNESS_LOOKUP_H

// Lookups that a test asks the harness to make once it runs: nothing in a
// router that only runs its database and transports would look up a chosen
// key on its own within the time of a test.
//
// VANTRO_HARNESS_LOOKUP holds base64 identity hashes separated by commas.
// Each one is handed to the network database as a direct lookup, and the
// outcome is logged as "HarnessLookup: <hash> found" or
// "HarnessLookup: <hash> not found". An entry that is not a 32-byte hash is
// logged and skipped.

#include <string>
#include <vector>

#include "data/Tag.h"

namespace harness {

inline constexpr const char* kLookupVariable = "VANTRO_HARNESS_LOOKUP";

// The hashes of a list as the variable holds it; bad entries are logged.
std::vector<i2p::data::IdentHash> ParseLookupList(const std::string& list);

// Starts the lookups the variable names; nothing when it is unset or empty.
void StartLookups();

}  // namespace harness

#endif
