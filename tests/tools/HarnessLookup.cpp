/*
 * Reads identity hashes from an environment variable and asks the network database for each,
 * logging the outcome when it arrives. Bad entries are dropped during parsing, so they do not stop
 * the others.
 */
#include "tools/HarnessLookup.h"

#include <cstdlib>
#include <memory>

#include "base/Log.h"
#include "data/RouterInfo.h"
#include "netdb/NetDb.h"

namespace harness {

std::vector<i2p::data::IdentHash> ParseLookupList(const std::string& list) {
  std::vector<i2p::data::IdentHash> hashes;
  size_t pos = 0;
  // For "a,b" the second entry ends at the list's size 3, which sets pos to 4 and ends the loop.
  // Empty entries, as after a trailing comma, are skipped silently.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (entry.empty()) continue;
    i2p::data::IdentHash hash;
    // Decoding stops at 32 bytes: a longer entry is refused by the round trip.
    if (hash.FromBase64(entry) != 32 || hash.ToBase64() != entry) {
      LogPrint(eLogError, "HarnessLookup: Not an identity hash: ", entry);
      continue;
    }
    hashes.push_back(hash);
  }
  return hashes;
}

void StartLookups() {
  const char* list = std::getenv(kLookupVariable);
  if (!list || !*list) return;
  for (const auto& hash : ParseLookupList(list)) {
    // The callback keeps its own copy of this text, as it may run after the loop has moved on.
    const std::string text = hash.ToBase64();
    LogPrint(eLogInfo, "HarnessLookup: Requesting ", text);
    i2p::data::netdb.RequestDestination(
        hash,
        [text](std::shared_ptr<i2p::data::RouterInfo> r) {
          if (r)
            LogPrint(eLogInfo, "HarnessLookup: ", text, " found");
          else
            LogPrint(eLogInfo, "HarnessLookup: ", text, " not found");
        },
        true);
  }
}

}  // namespace harness
