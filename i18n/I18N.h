#ifndef I18N_I18N_H
#define I18N_I18N_H

// Translations of the web console's texts and of the HTTP proxy's own pages.
//
// The English text of a message is its own key: a caller always writes the
// English text and gets back the current language's text for it, or the
// English text when that language has none.
//
//   s << tr("Uptime");                      // a plain text: a view, no copy
//   s << tr("You will be redirected in %d seconds", seconds);
//                                           // a format: translated, then
//                                           // filled by printf rules
//   s << ntr("%d day", "%d days", days, days);
//                                           // a counted phrase: the count
//                                           // picks the form, the arguments
//                                           // after it fill it
//
// One language is current for the whole process. The daemon selects it from
// `http.lang` at the end of its initialisation; the console may switch it
// while the router runs. Before any selection every text is English.
//
// Selecting a language also sets the process-wide LC_NUMERIC category (the
// decimal separator of printf's and strtod's floating-point conversions). Text
// written for machines must therefore not format or parse floating-point
// numbers with the C library's locale-dependent functions; C++ streams (which
// follow the C++ global locale, left classic) and std::to_chars are not
// affected.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace i2p {
namespace i18n {

// One language: its key, its direction, its texts and its plural forms.
// Never changed after construction; shared as a pointer to const, so any
// number of threads read it without a lock.
class Locale {
 public:
  // English text -> its translation. Both sides refer to text that lives for
  // the whole process (the language modules' literals), so a view handed out
  // stays valid after this object is gone.
  using Strings = std::map<std::string_view, std::string_view>;
  // English plural form of a counted phrase ("%d days") -> the language's
  // forms of it, indexed by the plural rule.
  using Plurals = std::map<std::string, std::vector<std::string>>;
  // Count -> index of the plural form.
  using Rule = std::function<int(int)>;

  Locale(const std::string& language, bool rtl, const Strings& strings, const Plurals& plurals, Rule rule);

  // The translation of text, or text itself (the same pointer and length).
  std::string_view GetString(std::string_view text) const;
  // The form of a counted phrase for the count n, looked up by the English
  // plural form; a phrase this language lacks gives the English singular for
  // n == 1 and the English plural otherwise.
  std::string GetPlural(const std::string& singular, const std::string& plural, int n) const;
  // The language key ("english", "russian", ...).
  std::string GetLanguage() const;
  bool GetRTL() const;

 private:
  const std::string m_Language;
  const bool m_RTL;
  const Strings m_Strings;
  const Plurals m_Plurals;
  const Rule m_Plural;
};

// One row of the languages table.
struct langData {
  std::string DisplayName;  // the language's name for itself, UTF-8
  std::string ShortCode;    // the tag for a page's lang attribute ("en", "zh-CN")
  std::function<std::shared_ptr<const Locale>()> LocaleFactory;  // a new Locale of the language
};

// The 23 languages by key ("afrikaans" ... "uzbek"), in byte order of the
// key, which is the order of the console's language selector. Complete before
// main runs and never changed.
extern const std::map<std::string, langData> languages;

// Makes lang the current language (exact, case-sensitive key); any other
// name, the empty one included, makes English current. Then sets LC_NUMERIC
// to the key, or to "english" for an unknown name; a name the C library does
// not know leaves the category as it was. Never fails.
void SetLanguage(const std::string& lang);

// The current language's text for text, or text itself.
std::string_view translate(std::string_view text);
// The current language's form of a counted phrase for the count n.
std::string translate(const std::string& singular, const std::string& plural, int n);

// printf into a new string: measured first, then written into the string's
// own buffer. Empty when the C library reports an error.
std::string Format(const char* format, ...);

// Where SetLanguage sends the LC_NUMERIC name: nullptr (the default) is the C
// library's setlocale. For tests, which must not change the process's locale
// under other tests; returns the setter it replaces.
using NumericLocaleSetter = void (*)(const char* name);
NumericLocaleSetter SetNumericLocaleSetter(NumericLocaleSetter setter);

namespace detail {
// Arguments go through C varargs: only what printf can take.
template <typename T>
constexpr bool kPrintfArgument = std::is_arithmetic_v<std::decay_t<T>> || std::is_pointer_v<std::decay_t<T>> ||
                                 std::is_enum_v<std::decay_t<T>> || std::is_null_pointer_v<std::decay_t<T>>;
}  // namespace detail

}  // namespace i18n
}  // namespace i2p

// The current language's text for a text without arguments (a literal or a
// string object). The view refers either to text that lives for the whole
// process or to the caller's own text: a caller that passes a string object
// keeps it alive while it uses the result.
inline std::string_view tr(std::string_view text) { return i2p::i18n::translate(text); }

// The current language's text for a printf format, filled with args
// (integers and C strings). A text no language knows is filled from its
// English form.
template <typename... Args>
  requires(sizeof...(Args) > 0)
std::string tr(std::string_view format, Args&&... args) {
  static_assert((i2p::i18n::detail::kPrintfArgument<Args> && ...), "tr: arguments must be printf's (numbers, C strings)");
  const std::string f(i2p::i18n::translate(format));
  return i2p::i18n::Format(f.c_str(), std::forward<Args>(args)...);
}

// The current language's form of a counted phrase for the count n, filled
// with args by printf rules. The count that picks the form and the values that
// are printed are separate: ntr("%d day", "%d days", days, days).
template <typename... Args>
std::string ntr(const std::string& singular, const std::string& plural, int n, Args&&... args) {
  static_assert((i2p::i18n::detail::kPrintfArgument<Args> && ...), "ntr: arguments must be printf's (numbers, C strings)");
  const std::string f = i2p::i18n::translate(singular, plural, n);
  return i2p::i18n::Format(f.c_str(), std::forward<Args>(args)...);
}

#endif
