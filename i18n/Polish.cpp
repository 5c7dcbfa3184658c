// Polish: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace polish {

// Provides Polish translations together with a three-way plural choice, and wraps both in a Locale
// when asked. GetLocale, which the "polish" row of the languages table points to, combines the
// constants with a pointer to plural. For a counted phrase the work is shared: plural sorts the
// count into one of three groups, and the group number is the position of the form inside a row of
// plurals. The rule and the table must therefore be changed together. The tables are const, so
// Locales built at different times start from equal data.
const std::string language = "polish";
// Polish uses the Latin script, left to right. The flag is passed to the Locale beside the texts,
// as a property of the whole language and not of single strings. const alone would keep the name
// local to this file; the earlier extern declaration in Languages.h is what lets other files refer
// to polish::rtl.
const bool rtl = false;

// Nouns are declined inside the sentences, so a term cannot be replaced by a plain search:
// LeaseSet appears as "LeaseSety" in the menu, "LeaseSetu" in command results and "LeaseSet" after
// "Wygaś". The left side must keep the exact English text, including the unusual grammar of the
// note about config files, or it stops matching. Two entries here contain %d, the redirect message
// and "%dms"; they have a single translation each and so take no part in the plural choice.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Błąd proxy"},
    {"Proxy info", "Informacja proxy"},
    {"Proxy error: Host not found", "Błąd proxy: nie znaleziono hosta"},
    {"Remote host not found in router's addressbook", "Nie znaleziono zdalnego hosta w książce adresowej routera"},
    {"You may try to find this host on jump services below",
     "Możesz spróbować znaleźć ten host w poniższych usługach skoku"},
    {"Invalid request", "Nieprawidłowe żądanie"},
    {"Proxy unable to parse your request", "Proxy nie może przetworzyć twojego żądania"},
    {"Invalid request URI", "Nieprawidłowy URI żądania"},
    {"Can't detect destination host from request", "Nie można ustalić hosta docelowego z żądania"},
    {"Outproxy failure", "Błąd outproxy"},
    {"Bad outproxy settings", "Nieprawidłowe ustawienia outproxy"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Host %s nie należy do sieci I2P, a outproxy nie jest włączone"},
    {"Host is down", "Host jest niedostępny"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Nie można nawiązać połączenia z żądanym hostem, być może jest niedostępny. Spróbuj ponownie później."},
    {"CONNECT error", "Błąd CONNECT"},
    {"Failed to connect", "Nie udało się połączyć"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Pomocnik adresów nie jest obsługiwany"},
    {"Addresshelper update", "Pomocnik adresów: aktualizacja"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Host %s <font color=red>jest już w książce adresowej routera</font>. Kliknij tutaj, aby zaktualizować wpis: <a href=\"%s%s%s&update=true\">Kontynuuj</a>."},
    {"Addresshelper adding", "Pomocnik adresów: dodawanie"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Host %s został dodany do książki adresowej routera przez pomocnika. Kliknij tutaj, aby przejść dalej: <a href=\"%s\">Kontynuuj</a>."},
    {"Addresshelper forced update rejected", "Pomocnik adresów: wymuszona aktualizacja odrzucona"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Host %s <font color=red>jest już w książce adresowej routera</font>. <b>Uwaga: źródło tego adresu URL może być szkodliwe!</b> Kliknij tutaj, aby zaktualizować wpis: <a href=\"%s%s%s&update=true\">Kontynuuj</a>."},
    {"Addresshelper request", "Pomocnik adresów: żądanie"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Aby dodać host <b>%s</b> do książki adresowej routera, kliknij tutaj: <a href=\"%s%s%s\">Kontynuuj</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Nieznany URL outproxy"},
    {"Cannot resolve upstream proxy", "Nie można rozwiązać nadrzędnego proxy"},
    {"Cannot connect to upstream HTTP proxy", "Nie można połączyć się z nadrzędnym proxy HTTP"},
    {"Cannot connect", "Nie można połączyć"},
    {"HTTP out proxy not implemented", "Outproxy HTTP nie jest zaimplementowane"},
    {"Cannot connect to upstream SOCKS proxy", "Nie można połączyć się z nadrzędnym proxy SOCKS"},
    {"Hostname is too long", "Nazwa hosta jest za długa"},
    {"SOCKS proxy error", "Błąd proxy SOCKS"},
    {"Failed to send request to upstream", "Nie udało się wysłać żądania do nadrzędnego proxy"},

    // Console: page frame, menu and error line
    {"ERROR", "BŁĄD"},
    {"Unknown page", "Nieznana strona"},
    {"Main page", "Strona główna"},
    {"Router commands", "Polecenia routera"},
    {"Local Destinations", "Lokalne miejsca docelowe"},
    {"LeaseSets", "LeaseSety"},
    {"Tunnels", "Tunele"},
    {"Transit Tunnels", "Tunele tranzytowe"},
    {"Transports", "Transporty"},
    {"I2P tunnels", "Tunele I2P"},
    {"SAM sessions", "Sesje SAM"},

    // Console: main page
    {"Uptime", "Czas działania"},
    {"Network status", "Stan sieci"},
    {"Network status v6", "Stan sieci v6"},
    {"Stopping in", "Zatrzymanie za"},
    {"Family", "Rodzina"},
    {"Tunnel creation success rate", "Skuteczność tworzenia tuneli"},
    {"Total tunnel creation success rate", "Całkowita skuteczność tworzenia tuneli"},
    {"Received", "Odebrano"},
    {"Sent", "Wysłano"},
    {"Transit", "Tranzyt"},
    {"Data path", "Ścieżka danych"},
    {"Hidden content. Press on text to see.", "Ukryta treść. Kliknij tekst, aby zobaczyć."},
    {"Router Ident", "Identyfikator routera"},
    {"Router Family", "Rodzina routera"},
    {"Router Caps", "Możliwości routera"},
    {"Version", "Wersja"},
    {"Our external address", "Nasz adres zewnętrzny"},
    {"Unknown", "Nieznany"},
    {"supported", "obsługiwany"},
    {"Routers", "Routery"},
    {"Floodfills", "Floodfille"},
    {"Client Tunnels", "Tunele klienckie"},
    {"Services", "Usługi"},
    {"Enabled", "Włączone"},
    {"Disabled", "Wyłączone"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Za zaporą"},
    {"Mesh", "Sieć kratowa"},
    {"Testing", "Testowanie"},
    {"Clock skew", "Rozbieżność zegara"},
    {"Offline", "Poza siecią"},
    {"Symmetric NAT", "Symetryczny NAT"},
    {"Full cone NAT", "NAT pełnego stożka"},
    {"No Descriptors", "Brak deskryptorów"},

    // Console: commands and their results
    {"Invalid token", "Nieprawidłowy token"},
    {"StreamID can't be null", "StreamID nie może być zerowy"},
    {"Destination not found", "Nie znaleziono miejsca docelowego"},
    {"Stream closed", "Strumień zamknięty"},
    {"Stream not found or already was closed", "Nie znaleziono strumienia lub został już zamknięty"},
    {"LeaseSet expiration time updated", "Zaktualizowano czas wygaśnięcia LeaseSetu"},
    {"LeaseSet is not found or already expired", "Nie znaleziono LeaseSetu lub już wygasł"},
    {"Such destination is not found", "Nie znaleziono takiego miejsca docelowego"},
    {"Domain must end with .i2p", "Domena musi kończyć się na .i2p"},
    {"Domain can't end with .b32.i2p", "Domena nie może kończyć się na .b32.i2p"},
    {"SUCCESS", "SUKCES"},
    {"Register at reg.i2p", "Zarejestruj w reg.i2p"},
    {"Description", "Opis"},
    {"A bit information about service on domain", "Kilka informacji o usłudze w domenie"},
    {"Submit", "Wyślij"},
    {"Unknown command", "Nieznane polecenie"},
    {"Command accepted", "Polecenie przyjęte"},
    {"Back to commands list", "Powrót do listy poleceń"},
    {"Return to destination page", "Powrót do strony miejsca docelowego"},
    {"You will be redirected in %d seconds", "Nastąpi przekierowanie za %d sekund"},
    {"Run peer test", "Uruchom test węzłów"},
    {"Reload tunnels configuration", "Przeładuj konfigurację tuneli"},
    {"Decline transit tunnels", "Odrzucaj tunele tranzytowe"},
    {"Accept transit tunnels", "Przyjmuj tunele tranzytowe"},
    {"Cancel graceful shutdown", "Anuluj łagodne zamykanie"},
    {"Start graceful shutdown", "Rozpocznij łagodne zamykanie"},
    {"Force shutdown", "Natychmiastowe zamknięcie"},
    {"Reload external CSS styles", "Przeładuj zewnętrzne style CSS"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Uwaga:</b> działania wykonane tutaj nie są trwałe i nie zmieniają twoich plików konfiguracyjnych."},
    {"Logging level", "Poziom logowania"},
    {"Transit tunnels limit", "Limit tuneli tranzytowych"},
    {"Change", "Zmień"},
    {"Change language", "Zmień język"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Lokalne miejsce docelowe"},
    {"Streams", "Strumienie"},
    {"Close stream", "Zamknij strumień"},
    {"Encrypted B33 address", "Zaszyfrowany adres B33"},
    {"Address registration line", "Wiersz rejestracji adresu"},
    {"Domain", "Domena"},
    {"Generate", "Wygeneruj"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Uwaga:</b> otrzymany ciąg nadaje się tylko do rejestracji domen drugiego poziomu (example.i2p). Do rejestracji subdomen użyj norvad-tools."},
    {"Address", "Adres"},
    {"Type", "Typ"},
    {"EncType", "Typ szyfrowania"},
    {"Expire LeaseSet", "Wygaś LeaseSet"},
    {"Inbound tunnels", "Tunele przychodzące"},
    {"Outbound tunnels", "Tunele wychodzące"},
    {"Tags", "Tagi"},
    {"Incoming", "Przychodzące"},
    {"Outgoing", "Wychodzące"},
    {"Destination", "Miejsce docelowe"},
    {"Amount", "Liczba"},
    {"Incoming Tags", "Tagi przychodzące"},
    {"Tags sessions", "Sesje tagów"},
    {"Status", "Stan"},
    {"I2CP is not enabled", "I2CP nie jest włączone"},
    {"I2CP session not found", "Nie znaleziono sesji I2CP"},
    {"%dms", "%d ms"},
    {"exploratory", "eksploracyjny"},
    {"building", "w budowie"},
    {"failed", "nieudany"},
    {"established", "zestawiony"},
    {"expiring", "wygasa"},
    {"unknown", "nieznany"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Rozmiar kolejki"},
    {"no transit tunnels currently built", "obecnie nie ma zbudowanych tuneli tranzytowych"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM wyłączony"},
    {"no sessions currently running", "obecnie nie działają żadne sesje"},
    {"SAM session not found", "Nie znaleziono sesji SAM"},
    {"SAM Session", "Sesja SAM"},
    {"Server Tunnels", "Tunele serwerowe"},
    {"Client Forwards", "Przekierowania klienckie"},
    {"Server Forwards", "Przekierowania serwerowe"},

    // Console: lease sets page
    {"Invalid", "Nieprawidłowy"},
    {"Store type", "Typ przechowywania"},
    {"Expires", "Wygasa"},
    {"Non Expired Leases", "Niewygasłe dzierżawy"},
    {"Gateway", "Brama"},
    {"TunnelID", "ID tunelu"},
    {"EndDate", "Data końcowa"},
    {"floodfill mode is disabled", "tryb floodfill jest wyłączony"},
};

// The order in a row is the form for 1, then for 2 to 4 and the like, then for the rest, so "%d
// hours" gives "1 godzinę", "3 godziny" and "5 godzin". The singulars godzinę, minutę and sekundę
// are in the accusative, the case that "za" takes in "Zatrzymanie za", the text for "Stopping in".
// The days row repeats "%d dni" because the word is the same in the last two groups; the third
// entry is still needed, since plural can return 2.
const Locale::Plurals plurals{
    {"%d days", {"%d dzień", "%d dni", "%d dni"}},
    {"%d hours", {"%d godzinę", "%d godziny", "%d godzin"}},
    {"%d minutes", {"%d minutę", "%d minuty", "%d minut"}},
    {"%d seconds", {"%d sekundę", "%d sekundy", "%d sekund"}},
};

// Traced for hours: 1 gives index 0, "1 godzinę"; 22 ends in 2 and lies outside the teens, so it
// gives 1, "22 godziny"; 12 and 112 both have n % 100 equal to 12, so they give 2, as in "12
// godzin". 21 also gives 2, "21 godzin", because the singular needs n to be exactly 1. The East
// Slavic rule would return 0 for 21, so the two cannot be exchanged. Zero falls to index 2, "0
// godzin".
int plural(int n) { return rules::OneFewManyPolish(n); }

// The returned shared_ptr is the first owner of a new Locale, which lives until the last copy of
// that pointer is gone; no reference is kept here. The signature must match the other modules'
// because the languages table stores their functions in the same field of langData. Initializers
// of globals in other files should not call it, as strings and plurals may not be constructed at
// that time; taking its address, as the table does, reads neither of them.
std::shared_ptr<const Locale> GetLocale() {
  // plural without parentheses passes a pointer to polish::plural; a call in its place would hand
  // over one index instead of the rule. Making the object a const Locale gives the declared return
  // type directly, and holders cannot alter it through the pointer. The arguments are const
  // lvalues, so building one Locale leaves the tables intact for the next. An exception from the
  // allocation or the constructor passes on to the caller, and no half-built object is returned.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace polish
}  // namespace i18n
}  // namespace i2p
