// Czech: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace czech {

// Holds the Czech interface texts as data and packs them into one read-only Locale. Phrases with a
// single wording are keyed by their English text in strings, while phrases whose noun changes with
// a number are in plurals. plural turns a number into the position of a form, so it and plurals
// describe the same grammar and have to be changed together. GetLocale is where the parts meet: it
// passes the language name, the direction flag, both tables and the function to Locale's
// constructor. The tables are const, so nothing here changes between calls.
const std::string language = "czech";
// Czech is written from left to right, so the flag is false. Its value is a compile-time constant
// and does not depend on start-up order. GetLocale passes it as the second argument, and a bool
// converts silently to other arithmetic types, so its position needs care if the constructor's
// parameters change.
const bool rtl = false;

// A key has to match the caller's English character for character, case included: "Unknown" and
// "unknown" are separate entries, and so are "Local Destination" and "Local Destinations". The
// Czech text must keep the conversions of its key in number, type and order. In the texts about a
// host already in the addressbook, the first %s is the host and the next three join into the link,
// so a swap would put the host name into the link. The bold, font and link tags are part of the
// page and have to stay balanced.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Chyba proxy"},
    {"Proxy info", "Informace proxy"},
    {"Proxy error: Host not found", "Chyba proxy: hostitel nenalezen"},
    {"Remote host not found in router's addressbook", "Vzdálený hostitel nebyl nalezen v adresáři routeru"},
    {"You may try to find this host on jump services below",
     "Můžete zkusit najít tohoto hostitele pomocí jump služeb níže"},
    {"Invalid request", "Neplatný požadavek"},
    {"Proxy unable to parse your request", "Proxy nedokáže zpracovat váš požadavek"},
    {"Invalid request URI", "Neplatné URI požadavku"},
    {"Can't detect destination host from request", "Z požadavku nelze zjistit cílového hostitele"},
    {"Outproxy failure", "Chyba outproxy"},
    {"Bad outproxy settings", "Chybné nastavení outproxy"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Hostitel %s není uvnitř sítě I2P, ale outproxy není zapnuta"},
    {"Host is down", "Hostitel je nedostupný"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "K požadovanému hostiteli nelze navázat spojení, možná je nedostupný. Zkuste to prosím později."},
    {"CONNECT error", "Chyba CONNECT"},
    {"Failed to connect", "Nepodařilo se připojit"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Pomocník adres není podporován"},
    {"Addresshelper update", "Pomocník adres: aktualizace"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Hostitel %s <font color=red>už je v adresáři routeru</font>. Klikněte sem pro aktualizaci záznamu: <a href=\"%s%s%s&update=true\">Pokračovat</a>."},
    {"Addresshelper adding", "Pomocník adres: přidání"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Hostitel %s byl přidán do adresáře routeru z pomocníka. Klikněte sem pro pokračování: <a href=\"%s\">Pokračovat</a>."},
    {"Addresshelper forced update rejected", "Pomocník adres: vynucená aktualizace odmítnuta"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Hostitel %s <font color=red>už je v adresáři routeru</font>. <b>Pozor: zdroj této URL může být škodlivý!</b> Klikněte sem pro aktualizaci záznamu: <a href=\"%s%s%s&update=true\">Pokračovat</a>."},
    {"Addresshelper request", "Pomocník adres: žádost"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Pro přidání hostitele <b>%s</b> do adresáře routeru klikněte sem: <a href=\"%s%s%s\">Pokračovat</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Neznámá URL outproxy"},
    {"Cannot resolve upstream proxy", "Nelze přeložit adresu nadřazené proxy"},
    {"Cannot connect to upstream HTTP proxy", "Nelze se připojit k nadřazené HTTP proxy"},
    {"Cannot connect", "Nelze se připojit"},
    {"HTTP out proxy not implemented", "HTTP outproxy není implementována"},
    {"Cannot connect to upstream SOCKS proxy", "Nelze se připojit k nadřazené SOCKS proxy"},
    {"Hostname is too long", "Název hostitele je příliš dlouhý"},
    {"SOCKS proxy error", "Chyba SOCKS proxy"},
    {"Failed to send request to upstream", "Nepodařilo se odeslat požadavek nadřazené proxy"},

    // Console: page frame, menu and error line
    {"ERROR", "CHYBA"},
    {"Unknown page", "Neznámá stránka"},
    {"Main page", "Hlavní stránka"},
    {"Router commands", "Příkazy routeru"},
    {"Local Destinations", "Místní destinace"},
    {"LeaseSets", "LeaseSety"},
    {"Tunnels", "Tunely"},
    {"Transit Tunnels", "Tranzitní tunely"},
    {"Transports", "Transporty"},
    {"I2P tunnels", "I2P tunely"},
    {"SAM sessions", "SAM relace"},

    // Console: main page
    {"Uptime", "Doba běhu"},
    {"Network status", "Stav sítě"},
    {"Network status v6", "Stav sítě v6"},
    {"Stopping in", "Zastavení za"},
    {"Family", "Rodina"},
    {"Tunnel creation success rate", "Úspěšnost vytváření tunelů"},
    {"Total tunnel creation success rate", "Celková úspěšnost vytváření tunelů"},
    {"Received", "Přijato"},
    {"Sent", "Odesláno"},
    {"Transit", "Tranzit"},
    {"Data path", "Cesta k datům"},
    {"Hidden content. Press on text to see.", "Skrytý obsah. Klikněte na text pro zobrazení."},
    {"Router Ident", "Identita routeru"},
    {"Router Family", "Rodina routeru"},
    {"Router Caps", "Schopnosti routeru"},
    {"Version", "Verze"},
    {"Our external address", "Naše vnější adresa"},
    {"Unknown", "Neznámý"},
    {"supported", "podporováno"},
    {"Routers", "Routery"},
    {"Floodfills", "Floodfilly"},
    {"Client Tunnels", "Klientské tunely"},
    {"Services", "Služby"},
    {"Enabled", "Zapnuto"},
    {"Disabled", "Vypnuto"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Za firewallem"},
    {"Mesh", "Mesh síť"},
    {"Testing", "Testuje se"},
    {"Clock skew", "Odchylka hodin"},
    {"Offline", "Offline"},
    {"Symmetric NAT", "Symetrický NAT"},
    {"Full cone NAT", "Full cone NAT"},
    {"No Descriptors", "Žádné deskriptory"},

    // Console: commands and their results
    {"Invalid token", "Neplatný token"},
    {"StreamID can't be null", "StreamID nemůže být nulové"},
    {"Destination not found", "Destinace nenalezena"},
    {"Stream closed", "Proud uzavřen"},
    {"Stream not found or already was closed", "Proud nenalezen nebo už byl uzavřen"},
    {"LeaseSet expiration time updated", "Čas vypršení LeaseSetu aktualizován"},
    {"LeaseSet is not found or already expired", "LeaseSet nenalezen nebo už vypršel"},
    {"Such destination is not found", "Taková destinace nebyla nalezena"},
    {"Domain must end with .i2p", "Doména musí končit na .i2p"},
    {"Domain can't end with .b32.i2p", "Doména nesmí končit na .b32.i2p"},
    {"SUCCESS", "ÚSPĚCH"},
    {"Register at reg.i2p", "Registrovat na reg.i2p"},
    {"Description", "Popis"},
    {"A bit information about service on domain", "Pár informací o službě na doméně"},
    {"Submit", "Odeslat"},
    {"Unknown command", "Neznámý příkaz"},
    {"Command accepted", "Příkaz přijat"},
    {"Back to commands list", "Zpět na seznam příkazů"},
    {"Return to destination page", "Zpět na stránku destinace"},
    {"You will be redirected in %d seconds", "Budete přesměrováni za %d sekund"},
    {"Run peer test", "Spustit test peerů"},
    {"Reload tunnels configuration", "Znovu načíst konfiguraci tunelů"},
    {"Decline transit tunnels", "Odmítat tranzitní tunely"},
    {"Accept transit tunnels", "Přijímat tranzitní tunely"},
    {"Cancel graceful shutdown", "Zrušit postupné vypnutí"},
    {"Start graceful shutdown", "Zahájit postupné vypnutí"},
    {"Force shutdown", "Okamžité vypnutí"},
    {"Reload external CSS styles", "Znovu načíst externí styly CSS"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Poznámka:</b> akce provedené zde nejsou trvalé a nemění vaše konfigurační soubory."},
    {"Logging level", "Úroveň logování"},
    {"Transit tunnels limit", "Limit tranzitních tunelů"},
    {"Change", "Změnit"},
    {"Change language", "Změnit jazyk"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Místní destinace"},
    {"Streams", "Proudy"},
    {"Close stream", "Uzavřít proud"},
    {"Encrypted B33 address", "Šifrovaná adresa B33"},
    {"Address registration line", "Řádek registrace adresy"},
    {"Domain", "Doména"},
    {"Generate", "Vygenerovat"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Poznámka:</b> výsledný řetězec lze použít jen k registraci domén druhého řádu (example.i2p). K registraci subdomén použijte norvad-tools."},
    {"Address", "Adresa"},
    {"Type", "Typ"},
    {"EncType", "Typ šifrování"},
    {"Expire LeaseSet", "Nechat LeaseSet vypršet"},
    {"Inbound tunnels", "Příchozí tunely"},
    {"Outbound tunnels", "Odchozí tunely"},
    {"Tags", "Tagy"},
    {"Incoming", "Příchozí"},
    {"Outgoing", "Odchozí"},
    {"Destination", "Destinace"},
    {"Amount", "Počet"},
    {"Incoming Tags", "Příchozí tagy"},
    {"Tags sessions", "Relace tagů"},
    {"Status", "Stav"},
    {"I2CP is not enabled", "I2CP není zapnuto"},
    {"I2CP session not found", "Relace I2CP nenalezena"},
    {"%dms", "%d ms"},
    {"exploratory", "průzkumný"},
    {"building", "sestavuje se"},
    {"failed", "selhal"},
    {"established", "sestaven"},
    {"expiring", "vyprší"},
    {"unknown", "neznámý"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Velikost fronty"},
    {"no transit tunnels currently built", "momentálně nejsou sestaveny žádné tranzitní tunely"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM je vypnuto"},
    {"no sessions currently running", "momentálně neběží žádné relace"},
    {"SAM session not found", "Relace SAM nenalezena"},
    {"SAM Session", "Relace SAM"},
    {"Server Tunnels", "Serverové tunely"},
    {"Client Forwards", "Klientská přesměrování"},
    {"Server Forwards", "Serverová přesměrování"},

    // Console: lease sets page
    {"Invalid", "Neplatný"},
    {"Store type", "Typ úložiště"},
    {"Expires", "Vyprší"},
    {"Non Expired Leases", "Nevypršené leasy"},
    {"Gateway", "Brána"},
    {"TunnelID", "ID tunelu"},
    {"EndDate", "Datum konce"},
    {"floodfill mode is disabled", "režim floodfill je vypnutý"},
};

// The forms stand in the order one, few, other: the first is for 1, the second for 2 to 4, the
// third for 0 and for 5 and up. With "%d days", 1 gives "1 den", 3 gives "3 dny" and 22 gives "22
// dní". Each list needs all three, since position 2 would lie past the end of a shorter one. The
// nouns are in the accusative, "hodinu" and not "hodina", which reads correctly after a
// preposition such as the one in "Zastavení za".
const Locale::Plurals plurals{
    {"%d days", {"%d den", "%d dny", "%d dní"}},
    {"%d hours", {"%d hodinu", "%d hodiny", "%d hodin"}},
    {"%d minutes", {"%d minutu", "%d minuty", "%d minut"}},
    {"%d seconds", {"%d sekundu", "%d sekundy", "%d sekund"}},
};

// Gives the position, counted from 0, of the form that fits n. The result has meaning only as an
// index into the lists in plurals: 1 has to lead to position 0, 4 to position 1 and 5 to position
// 2. The two-way rule that English uses would not do here, because it would leave the third form
// unreachable and turn five days into "5 dny".
int plural(int n) { return rules::OneFewOtherCzech(n); }

// Builds a new Locale on each call, so two calls give two separate objects. The arguments go by
// position, and two of them differ by one letter: plurals is the table, plural the function. The
// data passed is const, so nothing can be moved out of the tables and a later call finds them
// complete. make_shared does not return null; it throws when memory runs out. The tables must be
// initialized first, so the call does not belong in another file's static initializer, where the
// order is not fixed.
std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace czech
}  // namespace i18n
}  // namespace i2p
