#include "i18n/I18N.h"

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>

#include "client/ClientContext.h"
#include "i18n/Languages.h"

namespace i2p {
namespace i18n {

namespace {

std::atomic<NumericLocaleSetter> g_NumericLocaleSetter{nullptr};

void SetNumericLocale(const char* name) {
  if (auto setter = g_NumericLocaleSetter.load()) {
    setter(name);
    return;
  }
  // A name the C library does not know leaves the category as it was.
  (void)std::setlocale(LC_NUMERIC, name);
}

// English's choice, for a phrase a language lacks.
const std::string& EnglishForm(const std::string& singular, const std::string& plural, int n) {
  return n == 1 ? singular : plural;
}

}  // namespace

Locale::Locale(const std::string& language, bool rtl, const Strings& strings, const Plurals& plurals, Rule rule)
    : m_Language(language), m_RTL(rtl), m_Strings(strings), m_Plurals(plurals), m_Plural(std::move(rule)) {}

std::string_view Locale::GetString(std::string_view text) const {
  auto it = m_Strings.find(text);
  return it != m_Strings.end() ? it->second : text;
}

std::string Locale::GetPlural(const std::string& singular, const std::string& plural, int n) const {
  auto it = m_Plurals.find(plural);
  if (it == m_Plurals.end()) return EnglishForm(singular, plural, n);
  const auto& forms = it->second;
  const int i = m_Plural ? m_Plural(n) : 0;
  // A table with fewer forms than its rule yields is a fault of the table;
  // English is shown rather than reading past the list.
  if (i < 0 || static_cast<size_t>(i) >= forms.size()) return EnglishForm(singular, plural, n);
  return forms[static_cast<size_t>(i)];
}

std::string Locale::GetLanguage() const { return m_Language; }

bool Locale::GetRTL() const { return m_RTL; }

void SetLanguage(const std::string& lang) {
  auto it = languages.find(lang);
  const bool known = it != languages.end();
  i2p::client::context.SetLanguage(known ? it->second.LocaleFactory() : english::GetLocale());
  SetNumericLocale(known ? lang.c_str() : english::language.c_str());
}

// Before the first selection there is no locale: every text is English.
std::string_view translate(std::string_view text) {
  auto locale = i2p::client::context.GetLanguage();
  return locale ? locale->GetString(text) : text;
}

std::string translate(const std::string& singular, const std::string& plural, int n) {
  auto locale = i2p::client::context.GetLanguage();
  return locale ? locale->GetPlural(singular, plural, n) : EnglishForm(singular, plural, n);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int len = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (len > 0) {
    out.resize(static_cast<size_t>(len));
    // the terminating NUL lands on the string's own terminator
    if (std::vsnprintf(out.data(), out.size() + 1, format, again) != len) out.clear();
  }
  va_end(again);
  return out;
}

NumericLocaleSetter SetNumericLocaleSetter(NumericLocaleSetter setter) { return g_NumericLocaleSetter.exchange(setter); }

}  // namespace i18n
}  // namespace i2p
