#include "i18n/I18N.h"
#include "i18n/Languages.h"

namespace i2p {
namespace i18n {

// Display names are the languages' own, as UTF-8; some carry characters that
// are easy to lose: the Armenian name starts with a Latin "h", the Hebrew one
// ends with a left-to-right mark (U+200E), the Ukrainian one has combining
// acute accents (U+0301) and the Uzbek one a modifier letter turned comma
// (U+02BB), not an apostrophe.
const std::map<std::string, langData> languages{
    {"afrikaans", {"Afrikaans", "af", afrikaans::GetLocale}},
    {"armenian", {"hայերէն", "hy", armenian::GetLocale}},
    {"chinese", {"简体字", "zh-CN", chinese::GetLocale}},
    {"czech", {"čeština", "cs", czech::GetLocale}},
    {"english", {"English", "en", english::GetLocale}},
    {"esperanto", {"Esperanto", "eo", esperanto::GetLocale}},
    {"filipino", {"Wikang Filipino", "fil", filipino::GetLocale}},
    {"finnish", {"Suomi", "fi", finnish::GetLocale}},
    {"french", {"Français", "fr", french::GetLocale}},
    {"german", {"Deutsch", "de", german::GetLocale}},
    {"hebrew", {"עִבְרִית\u200E", "he", hebrew::GetLocale}},
    {"hindi", {"हिन्दी", "hi", hindi::GetLocale}},
    {"italian", {"Italiano", "it", italian::GetLocale}},
    {"persian", {"فارسی", "fa", persian::GetLocale}},
    {"polish", {"Polski", "pl", polish::GetLocale}},
    {"portuguese", {"Português", "pt", portuguese::GetLocale}},
    {"russian", {"Русский язык", "ru", russian::GetLocale}},
    {"spanish", {"Español", "es", spanish::GetLocale}},
    {"swedish", {"Svenska", "sv", swedish::GetLocale}},
    {"turkish", {"Türk dili", "tr", turkish::GetLocale}},
    {"turkmen", {"Türkmen dili", "tk", turkmen::GetLocale}},
    {"ukrainian", {"Украї\u0301нська мо\u0301ва", "uk", ukrainian::GetLocale}},
    {"uzbek", {"O\u02BBzbek", "uz", uzbek::GetLocale}},
};

}  // namespace i18n
}  // namespace i2p
