// Filipino: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace filipino {

// Supplies the Filipino texts and bundles them with a number rule into a read-only Locale. The
// long table pairs English phrases with Filipino ones; the short one covers amounts of time, and
// plural picks a form in it. A Filipino noun does not change after a number, so that choice has no
// visible effect, yet both table and rule are filled in because GetLocale passes them to the
// constructor. The objects are set up from top to bottom, and GetLocale then only reads them. The
// name "filipino" is a lowercase English identifier and has no entry in the table of texts.
const std::string language = "filipino";
// Filipino uses Latin letters and reads from left to right. The flag covers the language as a
// whole, not single texts: the host names, links and English terms such as "tunnel" that remain in
// the translations run the same way, so they need no separate treatment. Being a constant, it has
// its value before any code of the program runs.
const bool rtl = false;

// Technical words such as "tunnel", "router" and "LeaseSet" stay in English and take Filipino
// markers around them, as in "Mga tunnel" for the plural; a new entry reads consistently if it
// does the same. Word order may change as long as the conversions keep theirs. In the text that
// begins "Naidagdag ang host na %s" the verb moves to the front, yet the host is still the first
// %s and the link the second. Conversions are matched to values by position, so a swap would still
// compile but show the host where the link belongs.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Error ng proxy"},
    {"Proxy info", "Impormasyon ng proxy"},
    {"Proxy error: Host not found", "Error ng proxy: Hindi nahanap ang host"},
    {"Remote host not found in router's addressbook", "Hindi nahanap ang remote host sa addressbook ng router"},
    {"You may try to find this host on jump services below",
     "Maaari mong subukang hanapin ang host na ito sa mga jump service sa ibaba"},
    {"Invalid request", "Di-wastong kahilingan"},
    {"Proxy unable to parse your request", "Hindi ma-parse ng proxy ang iyong kahilingan"},
    {"Invalid request URI", "Di-wastong URI ng kahilingan"},
    {"Can't detect destination host from request", "Hindi matukoy ang destination host mula sa kahilingan"},
    {"Outproxy failure", "Pagkabigo ng outproxy"},
    {"Bad outproxy settings", "Maling mga setting ng outproxy"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Ang host na %s ay wala sa loob ng I2P network, pero hindi naka-enable ang outproxy"},
    {"Host is down", "Hindi gumagana ang host"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Hindi makagawa ng koneksyon sa hiniling na host, maaaring hindi ito gumagana. Pakisubukang muli mamaya."},
    {"CONNECT error", "Error sa CONNECT"},
    {"Failed to connect", "Nabigong kumonekta"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Hindi suportado ang addresshelper"},
    {"Addresshelper update", "Addresshelper: pag-update"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Ang host na %s ay <font color=red>nasa addressbook na ng router</font>. Mag-click dito para i-update ang record: <a href=\"%s%s%s&update=true\">Magpatuloy</a>."},
    {"Addresshelper adding", "Addresshelper: pagdaragdag"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Naidagdag ang host na %s sa addressbook ng router mula sa helper. Mag-click dito para magpatuloy: <a href=\"%s\">Magpatuloy</a>."},
    {"Addresshelper forced update rejected", "Addresshelper: tinanggihan ang sapilitang pag-update"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Ang host na %s ay <font color=red>nasa addressbook na ng router</font>. <b>Mag-ingat: maaaring mapanganib ang pinagmulan ng URL na ito!</b> Mag-click dito para i-update ang record: <a href=\"%s%s%s&update=true\">Magpatuloy</a>."},
    {"Addresshelper request", "Addresshelper: kahilingan"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Para idagdag ang host na <b>%s</b> sa addressbook ng router, mag-click dito: <a href=\"%s%s%s\">Magpatuloy</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Hindi kilalang URL ng outproxy"},
    {"Cannot resolve upstream proxy", "Hindi ma-resolve ang upstream proxy"},
    {"Cannot connect to upstream HTTP proxy", "Hindi makakonekta sa upstream HTTP proxy"},
    {"Cannot connect", "Hindi makakonekta"},
    {"HTTP out proxy not implemented", "Hindi pa naipapatupad ang HTTP out proxy"},
    {"Cannot connect to upstream SOCKS proxy", "Hindi makakonekta sa upstream SOCKS proxy"},
    {"Hostname is too long", "Masyadong mahaba ang hostname"},
    {"SOCKS proxy error", "Error ng SOCKS proxy"},
    {"Failed to send request to upstream", "Nabigong ipadala ang kahilingan sa upstream"},

    // Console: page frame, menu and error line
    {"ERROR", "ERROR"},
    {"Unknown page", "Hindi kilalang pahina"},
    {"Main page", "Pangunahing pahina"},
    {"Router commands", "Mga utos ng router"},
    {"Local Destinations", "Mga lokal na destinasyon"},
    {"LeaseSets", "Mga LeaseSet"},
    {"Tunnels", "Mga tunnel"},
    {"Transit Tunnels", "Mga transit tunnel"},
    {"Transports", "Mga transport"},
    {"I2P tunnels", "Mga I2P tunnel"},
    {"SAM sessions", "Mga SAM session"},

    // Console: main page
    {"Uptime", "Tagal ng pagtakbo"},
    {"Network status", "Katayuan ng network"},
    {"Network status v6", "Katayuan ng network v6"},
    {"Stopping in", "Hihinto sa loob ng"},
    {"Family", "Pamilya"},
    {"Tunnel creation success rate", "Antas ng tagumpay sa paggawa ng tunnel"},
    {"Total tunnel creation success rate", "Kabuuang antas ng tagumpay sa paggawa ng tunnel"},
    {"Received", "Natanggap"},
    {"Sent", "Naipadala"},
    {"Transit", "Transit"},
    {"Data path", "Path ng data"},
    {"Hidden content. Press on text to see.", "Nakatagong nilalaman. Pindutin ang teksto para makita."},
    {"Router Ident", "Pagkakakilanlan ng router"},
    {"Router Family", "Pamilya ng router"},
    {"Router Caps", "Mga kakayahan ng router"},
    {"Version", "Bersyon"},
    {"Our external address", "Ang aming panlabas na address"},
    {"Unknown", "Hindi alam"},
    {"supported", "suportado"},
    {"Routers", "Mga router"},
    {"Floodfills", "Mga floodfill"},
    {"Client Tunnels", "Mga client tunnel"},
    {"Services", "Mga serbisyo"},
    {"Enabled", "Naka-enable"},
    {"Disabled", "Naka-disable"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Nasa likod ng firewall"},
    {"Mesh", "Mesh"},
    {"Testing", "Sinusubok"},
    {"Clock skew", "Hindi tugmang orasan"},
    {"Offline", "Offline"},
    {"Symmetric NAT", "Symmetric NAT"},
    {"Full cone NAT", "Full cone NAT"},
    {"No Descriptors", "Walang mga descriptor"},

    // Console: commands and their results
    {"Invalid token", "Di-wastong token"},
    {"StreamID can't be null", "Hindi maaaring null ang StreamID"},
    {"Destination not found", "Hindi nahanap ang destinasyon"},
    {"Stream closed", "Isinara ang stream"},
    {"Stream not found or already was closed", "Hindi nahanap ang stream o naisara na ito"},
    {"LeaseSet expiration time updated", "Na-update ang oras ng pag-expire ng LeaseSet"},
    {"LeaseSet is not found or already expired", "Hindi nahanap ang LeaseSet o nag-expire na ito"},
    {"Such destination is not found", "Walang nahanap na ganoong destinasyon"},
    {"Domain must end with .i2p", "Dapat magtapos sa .i2p ang domain"},
    {"Domain can't end with .b32.i2p", "Hindi maaaring magtapos sa .b32.i2p ang domain"},
    {"SUCCESS", "TAGUMPAY"},
    {"Register at reg.i2p", "Magrehistro sa reg.i2p"},
    {"Description", "Paglalarawan"},
    {"A bit information about service on domain", "Kaunting impormasyon tungkol sa serbisyo sa domain"},
    {"Submit", "Ipadala"},
    {"Unknown command", "Hindi kilalang utos"},
    {"Command accepted", "Tinanggap ang utos"},
    {"Back to commands list", "Bumalik sa listahan ng mga utos"},
    {"Return to destination page", "Bumalik sa pahina ng destinasyon"},
    {"You will be redirected in %d seconds", "Ire-redirect ka sa loob ng %d segundo"},
    {"Run peer test", "Patakbuhin ang peer test"},
    {"Reload tunnels configuration", "I-reload ang configuration ng mga tunnel"},
    {"Decline transit tunnels", "Tanggihan ang mga transit tunnel"},
    {"Accept transit tunnels", "Tanggapin ang mga transit tunnel"},
    {"Cancel graceful shutdown", "Kanselahin ang maayos na pag-shutdown"},
    {"Start graceful shutdown", "Simulan ang maayos na pag-shutdown"},
    {"Force shutdown", "Sapilitang pag-shutdown"},
    {"Reload external CSS styles", "I-reload ang mga panlabas na CSS style"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Paalala:</b> ang mga aksyong ginawa rito ay hindi permanente at hindi binabago ang iyong mga config file."},
    {"Logging level", "Antas ng pag-log"},
    {"Transit tunnels limit", "Limitasyon ng mga transit tunnel"},
    {"Change", "Baguhin"},
    {"Change language", "Palitan ang wika"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Lokal na destinasyon"},
    {"Streams", "Mga stream"},
    {"Close stream", "Isara ang stream"},
    {"Encrypted B33 address", "Naka-encrypt na B33 address"},
    {"Address registration line", "Linya ng pagrehistro ng address"},
    {"Domain", "Domain"},
    {"Generate", "Bumuo"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Paalala:</b> ang nabuong string ay magagamit lamang sa pagrehistro ng mga 2LD domain (example.i2p). Para sa pagrehistro ng mga subdomain, gamitin ang norvad-tools."},
    {"Address", "Address"},
    {"Type", "Uri"},
    {"EncType", "Uri ng encryption"},
    {"Expire LeaseSet", "I-expire ang LeaseSet"},
    {"Inbound tunnels", "Mga papasok na tunnel"},
    {"Outbound tunnels", "Mga palabas na tunnel"},
    {"Tags", "Mga tag"},
    {"Incoming", "Papasok"},
    {"Outgoing", "Palabas"},
    {"Destination", "Destinasyon"},
    {"Amount", "Bilang"},
    {"Incoming Tags", "Mga papasok na tag"},
    {"Tags sessions", "Mga session ng tag"},
    {"Status", "Katayuan"},
    {"I2CP is not enabled", "Hindi naka-enable ang I2CP"},
    {"I2CP session not found", "Hindi nahanap ang I2CP session"},
    {"%dms", "%d ms"},
    {"exploratory", "eksploratoryo"},
    {"building", "binubuo"},
    {"failed", "nabigo"},
    {"established", "naitatag"},
    {"expiring", "mag-e-expire"},
    {"unknown", "hindi alam"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Laki ng pila"},
    {"no transit tunnels currently built", "walang transit tunnel na nabuo sa ngayon"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "Naka-disable ang SAM"},
    {"no sessions currently running", "walang session na tumatakbo sa ngayon"},
    {"SAM session not found", "Hindi nahanap ang SAM session"},
    {"SAM Session", "SAM session"},
    {"Server Tunnels", "Mga server tunnel"},
    {"Client Forwards", "Mga client forward"},
    {"Server Forwards", "Mga server forward"},

    // Console: lease sets page
    {"Invalid", "Di-wasto"},
    {"Store type", "Uri ng imbakan"},
    {"Expires", "Mag-e-expire"},
    {"Non Expired Leases", "Mga lease na hindi pa expired"},
    {"Gateway", "Gateway"},
    {"TunnelID", "ID ng tunnel"},
    {"EndDate", "Petsa ng pagtatapos"},
    {"floodfill mode is disabled", "naka-disable ang floodfill mode"},
};

// Both forms of a key are alike because a Filipino noun stays the same after a number and goes
// without the plural marker "mga": 1 gives "1 araw" and 5 gives "5 araw". The second copy still
// matters, since the rule tells two groups of numbers apart and a list with one form would have
// nothing at position 1. The two have to be edited together, or the wording would start to depend
// on the number. "segundo" also occurs in strings, in the text about being redirected, so a new
// word for seconds has to go there as well.
const Locale::Plurals plurals{
    {"%d days", {"%d araw", "%d araw"}},
    {"%d hours", {"%d oras", "%d oras"}},
    {"%d minutes", {"%d minuto", "%d minuto"}},
    {"%d seconds", {"%d segundo", "%d segundo"}},
};

// Puts 0 in the same group as 1 and sets the larger numbers apart, unlike the rule used for
// English and Esperanto, which singles out 1. So 0 and 1 belong to the first form in plurals, and
// 2 and up to the second. With the present table the result cannot be seen: zero days and two days
// both use "%d araw". It would show as soon as the two forms differed, and the first would then
// have to suit 0 as well as 1.
int plural(int n) { return rules::ZeroOneOther(n); }

// Needs language, strings and plurals to be initialized, which holds for a call made once main is
// running. Each call allocates another object and passes it the same five parts, so it suits
// fetching a Locale once and holding on to it, not calling again for each text. plural is passed
// by name, without parentheses, because the constructor takes the rule itself and not its result
// for one number. Other languages define a function with this same name and signature, so the
// enclosing namespace is what selects Filipino; without it the definitions would clash at link
// time.
std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace filipino
}  // namespace i18n
}  // namespace i2p
