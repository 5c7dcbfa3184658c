// Swedish. The lease-set expiry texts and the total tunnel creation success
// rate are not translated: they show in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace swedish {

// Holds the Swedish wording for the console and the HTTP proxy's pages and packs it into a Locale
// on request. The fixed texts and the counted time units are kept apart because the latter need a
// choice by number, which plural() makes. GetLocale() joins the two tables with that function, the
// language name and the writing direction. The tables are constants filled at program start,
// before which GetLocale() has nothing valid to pass on, so initializers of globals in other
// source files must not call it.
const std::string language = "swedish";
// Swedish runs from left to right, so the right-to-left flag stays false. The flag describes the
// whole language and is not set per text.
const bool rtl = false;

// To translate one more text, add a row whose left side is the English wording, letter for letter;
// a key with even one differing character is another key and leaves the English text in place.
// Markup belongs to the value: the <b>, <font> and <a> tags must be opened and closed in the
// Swedish text as in the English, with the quotes around an href escaped as \" inside the literal.
// Rows with equal sides, such as "Status" and "Gateway", are words that are the same in both
// languages. "%dms" becomes "%d ms", so 40 reads "40 ms".
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Proxyfel"},
    {"Proxy info", "Proxyinformation"},
    {"Proxy error: Host not found", "Proxyfel: värden hittades inte"},
    {"Remote host not found in router's addressbook", "Fjärrvärden finns inte i routerns adressbok"},
    {"You may try to find this host on jump services below", "Du kan försöka hitta värden via hopptjänsterna nedan"},
    {"Invalid request", "Ogiltig begäran"},
    {"Proxy unable to parse your request", "Proxyn kan inte tolka din begäran"},
    {"Invalid request URI", "Ogiltig URI i begäran"},
    {"Can't detect destination host from request", "Kan inte avgöra målvärden utifrån begäran"},
    {"Outproxy failure", "Fel i utproxyn"},
    {"Bad outproxy settings", "Felaktiga inställningar för utproxyn"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Värden %s finns inte i I2P-nätverket, men utproxyn är inte aktiverad"},
    {"Host is down", "Värden svarar inte"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Kan inte ansluta till den begärda värden, den kanske är nere. Försök igen senare."},
    {"CONNECT error", "CONNECT-fel"},
    {"Failed to connect", "Anslutningen misslyckades"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Adresshjälparen stöds inte"},
    {"Addresshelper update", "Adresshjälpare: uppdatering"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Värden %s finns <font color=red>redan i routerns adressbok</font>. Klicka här för att uppdatera posten: <a href=\"%s%s%s&update=true\">Fortsätt</a>."},
    {"Addresshelper adding", "Adresshjälpare: tillägg"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Värden %s har lagts till i routerns adressbok från hjälparen. Klicka här för att fortsätta: <a href=\"%s\">Fortsätt</a>."},
    {"Addresshelper forced update rejected", "Adresshjälpare: tvingad uppdatering nekad"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Värden %s finns <font color=red>redan i routerns adressbok</font>. <b>Var försiktig: källan till denna URL kan vara skadlig!</b> Klicka här för att uppdatera posten: <a href=\"%s%s%s&update=true\">Fortsätt</a>."},
    {"Addresshelper request", "Adresshjälpare: begäran"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "För att lägga till värden <b>%s</b> i routerns adressbok, klicka här: <a href=\"%s%s%s\">Fortsätt</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Okänd URL för utproxyn"},
    {"Cannot resolve upstream proxy", "Kan inte slå upp den överordnade proxyn"},
    {"Cannot connect to upstream HTTP proxy", "Kan inte ansluta till den överordnade HTTP-proxyn"},
    {"Cannot connect", "Kan inte ansluta"},
    {"HTTP out proxy not implemented", "HTTP-utproxy är inte implementerad"},
    {"Cannot connect to upstream SOCKS proxy", "Kan inte ansluta till den överordnade SOCKS-proxyn"},
    {"Hostname is too long", "Värdnamnet är för långt"},
    {"SOCKS proxy error", "SOCKS-proxyfel"},
    {"Failed to send request to upstream", "Det gick inte att skicka begäran vidare"},

    // Console: page frame, menu and error line
    {"ERROR", "FEL"},
    {"Unknown page", "Okänd sida"},
    {"Main page", "Huvudsida"},
    {"Router commands", "Routerkommandon"},
    {"Local Destinations", "Lokala destinationer"},
    {"LeaseSets", "LeaseSets"},
    {"Tunnels", "Tunnlar"},
    {"Transit Tunnels", "Transittunnlar"},
    {"Transports", "Transporter"},
    {"I2P tunnels", "I2P-tunnlar"},
    {"SAM sessions", "SAM-sessioner"},

    // Console: main page
    {"Uptime", "Drifttid"},
    {"Network status", "Nätverksstatus"},
    {"Network status v6", "Nätverksstatus v6"},
    {"Stopping in", "Stoppar om"},
    {"Family", "Familj"},
    {"Tunnel creation success rate", "Andel lyckade tunnelbyggen"},
    {"Received", "Mottaget"},
    {"Sent", "Skickat"},
    {"Transit", "Transit"},
    {"Data path", "Datasökväg"},
    {"Hidden content. Press on text to see.", "Dolt innehåll. Klicka på texten för att visa."},
    {"Router Ident", "Routeridentitet"},
    {"Router Family", "Routerfamilj"},
    {"Router Caps", "Routerförmågor"},
    {"Version", "Version"},
    {"Our external address", "Vår externa adress"},
    {"Unknown", "Okänd"},
    {"supported", "stöds"},
    {"Routers", "Routrar"},
    {"Floodfills", "Floodfills"},
    {"Client Tunnels", "Klienttunnlar"},
    {"Services", "Tjänster"},
    {"Enabled", "Aktiverad"},
    {"Disabled", "Avaktiverad"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Bakom brandvägg"},
    {"Mesh", "Mesh"},
    {"Testing", "Testar"},
    {"Clock skew", "Klockavvikelse"},
    {"Offline", "Frånkopplad"},
    {"Symmetric NAT", "Symmetrisk NAT"},
    {"Full cone NAT", "Full cone-NAT"},
    {"No Descriptors", "Inga deskriptorer"},

    // Console: commands and their results
    {"Invalid token", "Ogiltig token"},
    {"StreamID can't be null", "StreamID får inte vara noll"},
    {"Destination not found", "Destinationen hittades inte"},
    {"Stream closed", "Strömmen stängd"},
    {"Stream not found or already was closed", "Strömmen hittades inte eller är redan stängd"},
    {"Such destination is not found", "Ingen sådan destination hittades"},
    {"Domain must end with .i2p", "Domänen måste sluta på .i2p"},
    {"Domain can't end with .b32.i2p", "Domänen får inte sluta på .b32.i2p"},
    {"SUCCESS", "LYCKADES"},
    {"Register at reg.i2p", "Registrera på reg.i2p"},
    {"Description", "Beskrivning"},
    {"A bit information about service on domain", "Lite information om tjänsten på domänen"},
    {"Submit", "Skicka"},
    {"Unknown command", "Okänt kommando"},
    {"Command accepted", "Kommandot accepterat"},
    {"Back to commands list", "Tillbaka till kommandolistan"},
    {"Return to destination page", "Tillbaka till destinationens sida"},
    {"You will be redirected in %d seconds", "Du omdirigeras om %d sekunder"},
    {"Run peer test", "Kör peer-test"},
    {"Reload tunnels configuration", "Läs om tunnelkonfigurationen"},
    {"Decline transit tunnels", "Neka transittunnlar"},
    {"Accept transit tunnels", "Acceptera transittunnlar"},
    {"Cancel graceful shutdown", "Avbryt kontrollerad avstängning"},
    {"Start graceful shutdown", "Starta kontrollerad avstängning"},
    {"Force shutdown", "Stäng av direkt"},
    {"Reload external CSS styles", "Läs om externa CSS-stilar"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Obs:</b> åtgärder som görs här sparas inte och ändrar inte dina konfigurationsfiler."},
    {"Logging level", "Loggnivå"},
    {"Transit tunnels limit", "Gräns för transittunnlar"},
    {"Change", "Ändra"},
    {"Change language", "Byt språk"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Lokal destination"},
    {"Streams", "Strömmar"},
    {"Close stream", "Stäng strömmen"},
    {"Encrypted B33 address", "Krypterad B33-adress"},
    {"Address registration line", "Rad för adressregistrering"},
    {"Domain", "Domän"},
    {"Generate", "Skapa"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Obs:</b> den skapade raden kan bara användas för att registrera andranivådomäner (example.i2p). Använd norvad-tools för att registrera underdomäner."},
    {"Address", "Adress"},
    {"Type", "Typ"},
    {"EncType", "Krypteringstyp"},
    {"Inbound tunnels", "Inkommande tunnlar"},
    {"Outbound tunnels", "Utgående tunnlar"},
    {"Tags", "Taggar"},
    {"Incoming", "Inkommande"},
    {"Outgoing", "Utgående"},
    {"Destination", "Destination"},
    {"Amount", "Antal"},
    {"Incoming Tags", "Inkommande taggar"},
    {"Tags sessions", "Taggsessioner"},
    {"Status", "Status"},
    {"I2CP is not enabled", "I2CP är inte aktiverat"},
    {"I2CP session not found", "I2CP-sessionen hittades inte"},
    {"%dms", "%d ms"},
    {"exploratory", "utforskande"},
    {"building", "byggs"},
    {"failed", "misslyckad"},
    {"established", "upprättad"},
    {"expiring", "löper ut"},
    {"unknown", "okänd"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Köstorlek"},
    {"no transit tunnels currently built", "inga transittunnlar är byggda just nu"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM är avaktiverat"},
    {"no sessions currently running", "inga sessioner körs just nu"},
    {"SAM session not found", "SAM-sessionen hittades inte"},
    {"SAM Session", "SAM-session"},
    {"Server Tunnels", "Servertunnlar"},
    {"Client Forwards", "Klientvidarebefordringar"},
    {"Server Forwards", "Servervidarebefordringar"},

    // Console: lease sets page
    {"Invalid", "Ogiltig"},
    {"Store type", "Lagringstyp"},
    {"Expires", "Går ut"},
    {"Non Expired Leases", "Giltiga leases"},
    {"Gateway", "Gateway"},
    {"TunnelID", "Tunnel-ID"},
    {"EndDate", "Slutdatum"},
    {"floodfill mode is disabled", "floodfill-läget är avaktiverat"},
};

// The forms are written out in full because Swedish nouns do not share one plural ending: dag
// becomes dagar and minut becomes minuter, while timme also loses its last vowel in timmar.
// Singular comes first and plural second, the order plural() relies on. So 1 hour takes "%d timme"
// and reads "1 timme", and 24 hours take "%d timmar" and read "24 timmar". Keep the %d in both
// forms, the singular too, since the number is filled into whichever form is chosen.
const Locale::Plurals plurals{
    {"%d days", {"%d dag", "%d dagar"}},
    {"%d hours", {"%d timme", "%d timmar"}},
    {"%d minutes", {"%d minut", "%d minuter"}},
    {"%d seconds", {"%d sekund", "%d sekunder"}},
};

// Swedish separates one from other counts, as in 1 minut and 2 minuter, so the shared rule fits
// and nothing is computed here. OneOther() also serves Spanish, Turkish and Turkmen; if Swedish
// ever needs a different choice, change this wrapper and not the shared rule, or the other
// languages change with it. The outcome must stay within the two forms that the rows of plurals
// offer.
int plural(int n) { return rules::OneOther(n); }

// Makes a fresh object at every call, so comparing two returned pointers does not tell whether the
// language is the same. The function has the same name and signature as its counterparts for the
// other languages, and only the enclosing namespace tells them apart. A new language started as a
// copy of this code therefore needs its own namespace name, or the linker finds two definitions of
// GetLocale() and of plural().
std::shared_ptr<const Locale> GetLocale() {
  // make_shared places the Locale and its reference count in one allocation, and throws when
  // memory runs out instead of returning null, so a caller that gets a result has a usable
  // pointer. The table of forms and the function that chooses among them travel together here;
  // passing one without adapting the other would give wrong endings.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace swedish
}  // namespace i18n
}  // namespace i2p
