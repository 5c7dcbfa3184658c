#ifndef TESTS_I18N_I18N_TEST_HELPERS_H
#define TESTS_I18N_I18N_TEST_HELPERS_H

// What the translation tests share: a small German locale whose texts are
// literals (as a language module's are), and a guard that puts the current
// language and the numeric-locale seam back as a test found them, recording
// meanwhile the names SetLanguage passes to LC_NUMERIC.

#include <memory>
#include <string>
#include <vector>

#include "i18n/I18N.h"

namespace i18ntest {

// "Uptime", the redirect format and the four uptime phrases, in German;
// every view into it is a literal of this program.
std::shared_ptr<const i2p::i18n::Locale> GermanTestLocale();
// As GermanTestLocale, with the Russian plural rule and forms.
std::shared_ptr<const i2p::i18n::Locale> RussianTestLocale();

class LanguageGuard {
 public:
  LanguageGuard();
  ~LanguageGuard();
  LanguageGuard(const LanguageGuard&) = delete;
  LanguageGuard& operator=(const LanguageGuard&) = delete;

  // The names SetLanguage passed for LC_NUMERIC since the guard was made.
  std::vector<std::string> NumericNames() const;

 private:
  std::shared_ptr<const i2p::i18n::Locale> m_Saved;
  i2p::i18n::NumericLocaleSetter m_SavedSetter;
};

}  // namespace i18ntest

#endif
