// Ukrainian. Its tables are not written yet: every text shows in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace ukrainian {

const std::string language = "ukrainian";
const bool rtl = false;
const Locale::Strings strings{};
const Locale::Plurals plurals{};

int plural(int n) { return rules::OneFewManyEastSlavic(n); }

std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace ukrainian
}  // namespace i18n
}  // namespace i2p
