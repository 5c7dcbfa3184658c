// Swedish. Its tables are not written yet: every text shows in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace swedish {

const std::string language = "swedish";
const bool rtl = false;
const Locale::Strings strings{};
const Locale::Plurals plurals{};

int plural(int n) { return rules::OneOther(n); }

std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace swedish
}  // namespace i18n
}  // namespace i2p
