#ifndef I18N_LANGUAGES_H
#define I18N_LANGUAGES_H

// The language modules, one file each: constant data plus the plural rule.
// Every module is a namespace named by its language key, holding
//   language    the key;
//   rtl         whether the language is written right to left;
//   strings     English text -> translation (literals that live for the process);
//   plurals     English plural form -> the language's forms, in the rule's order;
//   plural(n)   the index of the form for the count n;
//   GetLocale() a new Locale built from the above.
// The languages table (I18N.h) points to each GetLocale. Adding a language is
// adding a module, a line here and a row in the table.

#include <memory>
#include <string>

#include "i18n/I18N.h"

#define VANTRO_I18N_LANGUAGE(key)                   \
  namespace key {                                   \
  extern const std::string language;                \
  extern const bool rtl;                            \
  extern const Locale::Strings strings;             \
  extern const Locale::Plurals plurals;             \
  int plural(int n);                                \
  std::shared_ptr<const Locale> GetLocale();        \
  }

namespace i2p {
namespace i18n {

VANTRO_I18N_LANGUAGE(afrikaans)
VANTRO_I18N_LANGUAGE(armenian)
VANTRO_I18N_LANGUAGE(chinese)
VANTRO_I18N_LANGUAGE(czech)
VANTRO_I18N_LANGUAGE(english)
VANTRO_I18N_LANGUAGE(esperanto)
VANTRO_I18N_LANGUAGE(filipino)
VANTRO_I18N_LANGUAGE(finnish)
VANTRO_I18N_LANGUAGE(french)
VANTRO_I18N_LANGUAGE(german)
VANTRO_I18N_LANGUAGE(hebrew)
VANTRO_I18N_LANGUAGE(hindi)
VANTRO_I18N_LANGUAGE(italian)
VANTRO_I18N_LANGUAGE(persian)
VANTRO_I18N_LANGUAGE(polish)
VANTRO_I18N_LANGUAGE(portuguese)
VANTRO_I18N_LANGUAGE(russian)
VANTRO_I18N_LANGUAGE(spanish)
VANTRO_I18N_LANGUAGE(swedish)
VANTRO_I18N_LANGUAGE(turkish)
VANTRO_I18N_LANGUAGE(turkmen)
VANTRO_I18N_LANGUAGE(ukrainian)
VANTRO_I18N_LANGUAGE(uzbek)

}  // namespace i18n
}  // namespace i2p

#undef VANTRO_I18N_LANGUAGE

#endif
