#include "common/RouterArgs.h"

#include <algorithm>
#include <utility>

namespace testutil {

namespace {

bool Names(const std::vector<std::string>& args, const std::string& option) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a == option || a.rfind(option + "=", 0) == 0;
  });
}

}  // namespace

void AddIsolationArgs(std::vector<std::string>& args) {
  // Each option with the words that give it: a switch takes its value after
  // "=", an empty string value must be a word of its own.
  const std::vector<std::pair<std::string, std::vector<std::string>>> isolation = {
      {"--nettime.enabled", {"--nettime.enabled=false"}},
      {"--reseed.urls", {"--reseed.urls", ""}},
      {"--reseed.yggurls", {"--reseed.yggurls", ""}},
      {"--netid", {"--netid=" + std::to_string(kTestNetId)}},
      // no router under test asks the public subscriptions
      {"--addressbook.defaulturl", {"--addressbook.defaulturl", ""}},
      {"--addressbook.subscriptions", {"--addressbook.subscriptions", ""}},
  };
  std::vector<std::string> added;
  for (const auto& [option, words] : isolation)
    if (!Names(args, option)) added.insert(added.end(), words.begin(), words.end());
  // In front, so that a test's last word stays last (a missing value, say).
  args.insert(args.begin(), added.begin(), added.end());
}

}  // namespace testutil
