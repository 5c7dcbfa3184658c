// English: the language every caller writes, so it translates nothing; every
// other language falls back to it.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace english {

const std::string language = "english";
const bool rtl = false;
const Locale::Strings strings{};
const Locale::Plurals plurals{};

int plural(int n) { return rules::OneOther(n); }

std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace english
}  // namespace i18n
}  // namespace i2p
