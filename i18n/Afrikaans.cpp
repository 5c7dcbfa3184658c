// Afrikaans. Only the menu's main entries, the main page's status lines and
// a few labels are translated; everything else shows in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace afrikaans {

const std::string language = "afrikaans";
const bool rtl = false;

const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Instaanbedienerfout"},

    // Console: page frame, menu and error line
    {"Main page", "Hoofblad"},
    {"Tunnels", "Tonnels"},
    {"I2P tunnels", "I2P-tonnels"},
    {"SAM sessions", "SAM-sessies"},

    // Console: main page
    {"Uptime", "Looptyd"},
    {"Network status", "Netwerkstatus"},
    {"Network status v6", "Netwerkstatus v6"},
    {"Family", "Familie"},
    {"Received", "Ontvang"},
    {"Sent", "Gestuur"},
    {"Hidden content. Press on text to see.", "Versteekte inhoud. Klik op die teks om dit te sien."},
    {"Router Ident", "Router-identiteit"},
    {"Router Family", "Router-familie"},
    {"Unknown", "Onbekend"},
    {"Enabled", "Geaktiveer"},
    {"Disabled", "Gedeaktiveer"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Agter 'n brandmuur"},
    {"Testing", "Word getoets"},
    {"Offline", "Vanlyn"},

    // Console: commands and their results
    {"Description", "Beskrywing"},
    {"Submit", "Dien in"},
    {"Change", "Verander"},
    {"Change language", "Verander taal"},

    // Console: local destination pages and tunnel lines
    {"failed", "misluk"},
    {"unknown", "onbekend"},
};

const Locale::Plurals plurals{
    {"%d days", {"%d dag", "%d dae"}},
    {"%d hours", {"%d uur", "%d uur"}},
    {"%d minutes", {"%d minuut", "%d minute"}},
    {"%d seconds", {"%d sekonde", "%d sekondes"}},
};

int plural(int n) { return rules::OneOther(n); }

std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace afrikaans
}  // namespace i18n
}  // namespace i2p
