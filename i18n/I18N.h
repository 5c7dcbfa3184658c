#ifndef I18N_I18N_H
#define I18N_I18N_H

// Translations of the web console's texts.

#include <string>

namespace i2p {
namespace i18n {

// A translation table, as the console holds it; opaque outside the
// translations.
class Locale;

// Selects a translation by language name; an unknown name selects English.
void SetLanguage(const std::string& lang);
const std::string& GetLanguage();

}  // namespace i18n
}  // namespace i2p

// The text in the selected language.
std::string tr(const std::string& text);

#endif
