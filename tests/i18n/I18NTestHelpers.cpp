/*
 * Builds small locales out of literals and records the names given to the numeric-locale setter
 * while a guard is alive. The guard's constructor saves the current language, swaps in the
 * recorder and then empties the list; the destructor puts both back. Names are appended and copied
 * out under one mutex, so NumericNames can be called while other threads switch languages. The
 * list is global, so a second guard made while the first is alive would empty it.
 */
#include "I18NTestHelpers.h"

#include <mutex>

#include "client/ClientContext.h"
#include "i18n/PluralRules.h"

namespace i18ntest {

namespace {

std::mutex g_NamesMutex;
std::vector<std::string> g_Names;

void RecordNumericName(const char* name) {
  std::lock_guard<std::mutex> l(g_NamesMutex);
  g_Names.emplace_back(name);
}

const i2p::i18n::Locale::Strings kGermanStrings{
    {"Uptime", "Betriebszeit"},
    {"You will be redirected in %d seconds", "Weiterleitung in %d Sekunden"},
    {"%s of %s", "%s von %s"},
};

}  // namespace

std::shared_ptr<const i2p::i18n::Locale> GermanTestLocale() {
  const i2p::i18n::Locale::Plurals plurals{
      {"%d days", {"%d Tag", "%d Tage"}},
      {"%d hours", {"%d Stunde", "%d Stunden"}},
  };
  return std::make_shared<const i2p::i18n::Locale>("german", false, kGermanStrings, plurals,
                                                   i2p::i18n::rules::OneOther);
}

std::shared_ptr<const i2p::i18n::Locale> RussianTestLocale() {
  const i2p::i18n::Locale::Plurals plurals{{"%d days", {"%d день", "%d дня", "%d дней"}}};
  return std::make_shared<const i2p::i18n::Locale>("russian", false, i2p::i18n::Locale::Strings{{"Uptime", "В сети"}},
                                                   plurals, i2p::i18n::rules::OneFewManyEastSlavic);
}

LanguageGuard::LanguageGuard()
    : m_Saved(i2p::client::context.GetLanguage()),
      m_SavedSetter(i2p::i18n::SetNumericLocaleSetter(RecordNumericName)) {
  std::lock_guard<std::mutex> l(g_NamesMutex);
  g_Names.clear();
}

LanguageGuard::~LanguageGuard() {
  i2p::client::context.SetLanguage(m_Saved);
  i2p::i18n::SetNumericLocaleSetter(m_SavedSetter);
}

std::vector<std::string> LanguageGuard::NumericNames() const {
  std::lock_guard<std::mutex> l(g_NamesMutex);
  return g_Names;
}

}  // namespace i18ntest
