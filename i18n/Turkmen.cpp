// Turkmen. The lease-set expiry texts, the total tunnel creation success rate,
// the address helper's pages, the redirect notice, "No Descriptors", "Full
// cone NAT", "Reload tunnels configuration" and "floodfill mode is disabled"
// are not translated: they show in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace turkmen {

// Provides the Turkmen texts as constants and wraps them in a Locale when GetLocale() is called.
// Fixed texts are looked up by their English wording, while counted time units go through a second
// table and the function plural(). Unlike Spanish and Swedish, the two forms of a unit are equal
// here, so the number changes only the digits and not the noun. The constants must have been built
// before GetLocale() runs, which holds once main() has begun but not during the initialization of
// globals in other source files.
const std::string language = "turkmen";
// Turkmen is written here in the Latin alphabet, from left to right, so the flag is false.
const bool rtl = false;

// Turkmen word order and suffixes decide where the fixed parts of a text go. In the outproxy
// message the host name moves to the front, "%s hosty I2P ...", which works because that text has
// a single placeholder; with several, their order would have to stay. Names such as .b32.i2p,
// CONNECT and StreamID are kept unchanged, with suffixes set after a hyphen where needed, as in
// "reg.i2p-de". Letters such as ý, ň and ş take two bytes each in UTF-8, so the file must be saved
// in that encoding and byte length is not character count.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Proksi ýalňyşlygy"},
    {"Proxy info", "Proksi maglumaty"},
    {"Proxy error: Host not found", "Proksi ýalňyşlygy: host tapylmady"},
    {"Remote host not found in router's addressbook", "Uzakdaky host routeriň salgy kitabynda tapylmady"},
    {"You may try to find this host on jump services below",
     "Bu hosty aşakdaky böküş hyzmatlarynyň üsti bilen tapmaga synanyşyp bilersiňiz"},
    {"Invalid request", "Nädogry haýyş"},
    {"Proxy unable to parse your request", "Proksi siziň haýyşyňyzy derňäp bilmedi"},
    {"Invalid request URI", "Haýyşyň URI-si nädogry"},
    {"Can't detect destination host from request", "Haýyşdan barmaly hosty kesgitläp bolmady"},
    {"Outproxy failure", "Daşarky proksiniň näsazlygy"},
    {"Bad outproxy settings", "Daşarky proksiniň sazlamalary nädogry"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "%s hosty I2P ulgamynyň içinde däl, emma daşarky proksi açylmadyk"},
    {"Host is down", "Host işlemeýär"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Soralan host bilen baglanyşyk gurup bolmady, ol işlemeýän bolmagy mümkin. Soňrak gaýtadan synanyşyň."},
    {"CONNECT error", "CONNECT ýalňyşlygy"},
    {"Failed to connect", "Birikip bolmady"},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Daşarky proksiniň näbelli URL-i"},
    {"Cannot resolve upstream proxy", "Ýokarky proksiniň salgysyny kesgitläp bolmady"},
    {"Cannot connect to upstream HTTP proxy", "Ýokarky HTTP proksä birikip bolmady"},
    {"Cannot connect", "Birikip bolmaýar"},
    {"HTTP out proxy not implemented", "HTTP daşarky proksi durmuşa geçirilmedik"},
    {"Cannot connect to upstream SOCKS proxy", "Ýokarky SOCKS proksä birikip bolmady"},
    {"Hostname is too long", "Hostuň ady gaty uzyn"},
    {"SOCKS proxy error", "SOCKS proksi ýalňyşlygy"},
    {"Failed to send request to upstream", "Haýyşy ýokarky proksä iberip bolmady"},

    // Console: page frame, menu and error line
    {"ERROR", "ÝALŇYŞLYK"},
    {"Unknown page", "Näbelli sahypa"},
    {"Main page", "Baş sahypa"},
    {"Router commands", "Router buýruklary"},
    {"Local Destinations", "Ýerli barmaly ýerler"},
    {"LeaseSets", "LeaseSetler"},
    {"Tunnels", "Tuneller"},
    {"Transit Tunnels", "Tranzit tuneller"},
    {"Transports", "Transportlar"},
    {"I2P tunnels", "I2P tuneller"},
    {"SAM sessions", "SAM sessiýalary"},

    // Console: main page
    {"Uptime", "Iş wagty"},
    {"Network status", "Ulgamyň ýagdaýy"},
    {"Network status v6", "Ulgamyň ýagdaýy v6"},
    {"Stopping in", "Öçmegine galan wagt"},
    {"Family", "Maşgala"},
    {"Tunnel creation success rate", "Tunel döretmegiň üstünlik derejesi"},
    {"Received", "Kabul edildi"},
    {"Sent", "Iberildi"},
    {"Transit", "Tranzit"},
    {"Data path", "Maglumat ýoly"},
    {"Hidden content. Press on text to see.", "Gizlin mazmun. Görmek üçin tekste basyň."},
    {"Router Ident", "Routeriň kimligi"},
    {"Router Family", "Routeriň maşgalasy"},
    {"Router Caps", "Routeriň mümkinçilikleri"},
    {"Version", "Wersiýa"},
    {"Our external address", "Biziň daşarky salgymyz"},
    {"Unknown", "Näbelli"},
    {"supported", "goldanylýar"},
    {"Routers", "Routerler"},
    {"Floodfills", "Floodfillar"},
    {"Client Tunnels", "Müşderi tunelleri"},
    {"Services", "Hyzmatlar"},
    {"Enabled", "Açyk"},
    {"Disabled", "Öçük"},
    {"Proxy", "Proksi"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Brandmaueriň aňyrsynda"},
    {"Mesh", "Mesh ulgamy"},
    {"Testing", "Barlanýar"},
    {"Clock skew", "Sagat tapawudy"},
    {"Offline", "Ulgamdan daşda"},
    {"Symmetric NAT", "Simmetrik NAT"},

    // Console: commands and their results
    {"Invalid token", "Nädogry token"},
    {"StreamID can't be null", "StreamID nol bolup bilmez"},
    {"Destination not found", "Barmaly ýer tapylmady"},
    {"Stream closed", "Akym ýapyldy"},
    {"Stream not found or already was closed", "Akym tapylmady ýa-da eýýäm ýapyldy"},
    {"Such destination is not found", "Beýle barmaly ýer tapylmady"},
    {"Domain must end with .i2p", "Domen .i2p bilen gutarmaly"},
    {"Domain can't end with .b32.i2p", "Domen .b32.i2p bilen gutaryp bilmez"},
    {"SUCCESS", "ÜSTÜNLIKLI"},
    {"Register at reg.i2p", "reg.i2p-de hasaba almak"},
    {"Description", "Düşündiriş"},
    {"A bit information about service on domain", "Domendäki hyzmat barada birneme maglumat"},
    {"Submit", "Ibermek"},
    {"Unknown command", "Näbelli buýruk"},
    {"Command accepted", "Buýruk kabul edildi"},
    {"Back to commands list", "Buýruklaryň sanawyna dolan"},
    {"Return to destination page", "Barmaly ýeriň sahypasyna dolan"},
    {"Run peer test", "Deň-duşlar synagyny başla"},
    {"Decline transit tunnels", "Tranzit tunellerinden ýüz öwür"},
    {"Accept transit tunnels", "Tranzit tunellerini kabul et"},
    {"Cancel graceful shutdown", "Ýuwaş-ýuwaşdan öçürmegi ýatyr"},
    {"Start graceful shutdown", "Ýuwaş-ýuwaşdan öçürmegi başla"},
    {"Force shutdown", "Derrew öçür"},
    {"Reload external CSS styles", "Daşarky CSS stillerini täzeden ýükle"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Bellik:</b> bu ýerde edilen hereketler saklanmaýar we sazlama faýllaryňyzy üýtgetmeýär."},
    {"Logging level", "Žurnal derejesi"},
    {"Transit tunnels limit", "Tranzit tunelleriniň çägi"},
    {"Change", "Üýtget"},
    {"Change language", "Dili üýtget"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Ýerli barmaly ýer"},
    {"Streams", "Akymlar"},
    {"Close stream", "Akymy ýap"},
    {"Encrypted B33 address", "Şifrlenen B33 salgysy"},
    {"Address registration line", "Salgyny hasaba alyş setiri"},
    {"Domain", "Domen"},
    {"Generate", "Döret"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Bellik:</b> alnan setiri diňe ikinji derejeli domenleri (example.i2p) hasaba almak üçin ulanyp bolýar. Subdomenleri hasaba almak üçin norvad-tools ulanyň."},
    {"Address", "Salgy"},
    {"Type", "Görnüşi"},
    {"EncType", "Şifrleme görnüşi"},
    {"Inbound tunnels", "Girýän tuneller"},
    {"Outbound tunnels", "Çykýan tuneller"},
    {"Tags", "Bellikler"},
    {"Incoming", "Girýän"},
    {"Outgoing", "Çykýan"},
    {"Destination", "Barmaly ýer"},
    {"Amount", "Mukdary"},
    {"Incoming Tags", "Girýän bellikler"},
    {"Tags sessions", "Bellik sessiýalary"},
    {"Status", "Ýagdaýy"},
    {"I2CP is not enabled", "I2CP açylmadyk"},
    {"I2CP session not found", "I2CP sessiýasy tapylmady"},
    {"%dms", "%d ms"},
    {"exploratory", "barlag"},
    {"building", "gurulýar"},
    {"failed", "şowsuz"},
    {"established", "guruldy"},
    {"expiring", "möhleti gutarýar"},
    {"unknown", "näbelli"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Nobatyň ululygy"},
    {"no transit tunnels currently built", "häzirki wagtda gurlan tranzit tunel ýok"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM öçürilen"},
    {"no sessions currently running", "häzirki wagtda işleýän sessiýa ýok"},
    {"SAM session not found", "SAM sessiýasy tapylmady"},
    {"SAM Session", "SAM sessiýasy"},
    {"Server Tunnels", "Serwer tunelleri"},
    {"Client Forwards", "Müşderi ugrukdyrmalary"},
    {"Server Forwards", "Serwer ugrukdyrmalary"},

    // Console: lease sets page
    {"Invalid", "Nädogry"},
    {"Store type", "Saklaýyş görnüşi"},
    {"Expires", "Möhleti gutarýar"},
    {"Non Expired Leases", "Möhleti gutarmadyk kärendeler"},
    {"Gateway", "Derweze"},
    {"TunnelID", "Tunel ID"},
    {"EndDate", "Gutarýan senesi"},
};

// A Turkmen noun stays in the singular after a number, so both forms are the same: 1 gives "1 gün"
// and 5 gives "5 gün". The second form is still needed, because plural() uses the same two-way
// rule as Spanish and Swedish and may select either place. Dropping the repeated form would leave
// that choice without a text.
const Locale::Plurals plurals{
    {"%d days", {"%d gün", "%d gün"}},
    {"%d hours", {"%d sagat", "%d sagat"}},
    {"%d minutes", {"%d minut", "%d minut"}},
    {"%d seconds", {"%d sekunt", "%d sekunt"}},
};

// Either outcome of the rule leads to the same text, so only its range matters here, not which of
// the two it picks. Replacing it with a rule that has more outcomes would require more forms in
// plurals, even if they were all alike.
int plural(int n) { return rules::OneOther(n); }

// Returns a separate, read-only Locale for each call; the caller shares ownership and nothing is
// cached here. Changing a text above therefore needs a rebuild of the program, as no table is read
// from disk in this function.
std::shared_ptr<const Locale> GetLocale() {
  // Arguments are matched by position, with the table plurals before the function plural. If the
  // allocation fails, make_shared throws and no half-built Locale reaches the caller.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace turkmen
}  // namespace i18n
}  // namespace i2p
