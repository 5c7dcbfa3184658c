// Finnish: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace finnish {

// Supplies the Finnish Locale: a language name, a flag, two text tables and a plural rule, joined
// into one shared object by GetLocale(). Fixed texts sit in strings under their English wording,
// and counted time units sit in plurals with two forms each. The constants are filled during
// static initialization and are only read afterwards. GetLocale() therefore has to be called once
// that has finished, not from a static initializer in another source file, whose order against
// this one C++ leaves open.
const std::string language = "finnish";
// Finnish is written left to right, so this stays false. It reaches the Locale as the second
// constructor argument, between the language name and the tables.
const bool rtl = false;

// Each row pairs the English text, which is the key, with its Finnish text. A key has to match the
// wording used by the calling code to the letter: "Unknown" and "unknown" are separate rows, and
// "%dms" has no space although its translation does. Placeholders must keep their number, type and
// order. The row for a host already in the addressbook has four %s, first the host and then three
// that form the link, so the Finnish text has the same four. HTML tags and "&update=true" are
// copied unchanged, while the link text becomes "Jatka".
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Välityspalvelimen virhe"},
    {"Proxy info", "Välityspalvelimen tiedote"},
    {"Proxy error: Host not found", "Välityspalvelimen virhe: isäntää ei löydy"},
    {"Remote host not found in router's addressbook", "Etäisäntää ei löydy reitittimen osoitekirjasta"},
    {"You may try to find this host on jump services below",
     "Voit yrittää etsiä isäntää alla olevista hyppypalveluista"},
    {"Invalid request", "Virheellinen pyyntö"},
    {"Proxy unable to parse your request", "Välityspalvelin ei pysty jäsentämään pyyntöäsi"},
    {"Invalid request URI", "Virheellinen pyynnön URI"},
    {"Can't detect destination host from request", "Kohdeisäntää ei voi päätellä pyynnöstä"},
    {"Outproxy failure", "Ulosmenovälityspalvelimen virhe"},
    {"Bad outproxy settings", "Virheelliset ulosmenovälityspalvelimen asetukset"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Isäntä %s ei ole I2P-verkossa, mutta ulosmenovälityspalvelin ei ole käytössä"},
    {"Host is down", "Isäntä ei vastaa"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Yhteyttä pyydettyyn isäntään ei voi muodostaa, se voi olla poissa käytöstä. Yritä myöhemmin uudelleen."},
    {"CONNECT error", "CONNECT-virhe"},
    {"Failed to connect", "Yhdistäminen epäonnistui"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Osoiteavustinta ei tueta"},
    {"Addresshelper update", "Osoiteavustin: päivitys"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Isäntä %s on <font color=red>jo reitittimen osoitekirjassa</font>. Päivitä tietue napsauttamalla tästä: <a href=\"%s%s%s&update=true\">Jatka</a>."},
    {"Addresshelper adding", "Osoiteavustin: lisäys"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Isäntä %s lisättiin reitittimen osoitekirjaan avustimesta. Jatka napsauttamalla tästä: <a href=\"%s\">Jatka</a>."},
    {"Addresshelper forced update rejected", "Osoiteavustin: pakotettu päivitys hylätty"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Isäntä %s on <font color=red>jo reitittimen osoitekirjassa</font>. <b>Varo: tämän URL-osoitteen lähde voi olla haitallinen!</b> Päivitä tietue napsauttamalla tästä: <a href=\"%s%s%s&update=true\">Jatka</a>."},
    {"Addresshelper request", "Osoiteavustin: pyyntö"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Lisää isäntä <b>%s</b> reitittimen osoitekirjaan napsauttamalla tästä: <a href=\"%s%s%s\">Jatka</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Tuntematon ulosmenovälityspalvelimen URL"},
    {"Cannot resolve upstream proxy", "Ylävirran välityspalvelimen nimeä ei voi selvittää"},
    {"Cannot connect to upstream HTTP proxy", "Ylävirran HTTP-välityspalvelimeen ei saada yhteyttä"},
    {"Cannot connect", "Yhteyttä ei saada"},
    {"HTTP out proxy not implemented", "HTTP-ulosmenovälityspalvelinta ei ole toteutettu"},
    {"Cannot connect to upstream SOCKS proxy", "Ylävirran SOCKS-välityspalvelimeen ei saada yhteyttä"},
    {"Hostname is too long", "Isäntänimi on liian pitkä"},
    {"SOCKS proxy error", "SOCKS-välityspalvelimen virhe"},
    {"Failed to send request to upstream", "Pyynnön lähettäminen ylävirtaan epäonnistui"},

    // Console: page frame, menu and error line
    {"ERROR", "VIRHE"},
    {"Unknown page", "Tuntematon sivu"},
    {"Main page", "Pääsivu"},
    {"Router commands", "Reitittimen komennot"},
    {"Local Destinations", "Paikalliset kohteet"},
    {"LeaseSets", "LeaseSetit"},
    {"Tunnels", "Tunnelit"},
    {"Transit Tunnels", "Kauttakulkutunnelit"},
    {"Transports", "Kuljetukset"},
    {"I2P tunnels", "I2P-tunnelit"},
    {"SAM sessions", "SAM-istunnot"},

    // Console: main page
    {"Uptime", "Käynnissäoloaika"},
    {"Network status", "Verkon tila"},
    {"Network status v6", "Verkon tila v6"},
    {"Stopping in", "Sammutukseen jäljellä"},
    {"Family", "Perhe"},
    {"Tunnel creation success rate", "Tunnelien luonnin onnistumisaste"},
    {"Total tunnel creation success rate", "Tunnelien luonnin kokonaisonnistumisaste"},
    {"Received", "Vastaanotettu"},
    {"Sent", "Lähetetty"},
    {"Transit", "Kauttakulku"},
    {"Data path", "Datan polku"},
    {"Hidden content. Press on text to see.", "Piilotettu sisältö. Näytä napsauttamalla tekstiä."},
    {"Router Ident", "Reitittimen tunniste"},
    {"Router Family", "Reitittimen perhe"},
    {"Router Caps", "Reitittimen ominaisuudet"},
    {"Version", "Versio"},
    {"Our external address", "Ulkoinen osoitteemme"},
    {"Unknown", "Tuntematon"},
    {"supported", "tuettu"},
    {"Routers", "Reitittimet"},
    {"Floodfills", "Floodfillit"},
    {"Client Tunnels", "Asiakastunnelit"},
    {"Services", "Palvelut"},
    {"Enabled", "Käytössä"},
    {"Disabled", "Pois käytöstä"},
    {"Proxy", "Välityspalvelin"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Palomuurin takana"},
    {"Mesh", "Mesh-verkko"},
    {"Testing", "Testataan"},
    {"Clock skew", "Kellon poikkeama"},
    {"Offline", "Ei yhteyttä"},
    {"Symmetric NAT", "Symmetrinen NAT"},
    {"Full cone NAT", "Full cone -NAT"},
    {"No Descriptors", "Ei kuvaajia"},

    // Console: commands and their results
    {"Invalid token", "Virheellinen tunniste"},
    {"StreamID can't be null", "StreamID ei voi olla nolla"},
    {"Destination not found", "Kohdetta ei löydy"},
    {"Stream closed", "Virta suljettu"},
    {"Stream not found or already was closed", "Virtaa ei löydy tai se on jo suljettu"},
    {"LeaseSet expiration time updated", "LeaseSetin vanhenemisaika päivitetty"},
    {"LeaseSet is not found or already expired", "LeaseSetiä ei löydy tai se on jo vanhentunut"},
    {"Such destination is not found", "Tällaista kohdetta ei löydy"},
    {"Domain must end with .i2p", "Verkkotunnuksen on päätyttävä päätteeseen .i2p"},
    {"Domain can't end with .b32.i2p", "Verkkotunnus ei saa päättyä päätteeseen .b32.i2p"},
    {"SUCCESS", "ONNISTUI"},
    {"Register at reg.i2p", "Rekisteröi palvelussa reg.i2p"},
    {"Description", "Kuvaus"},
    {"A bit information about service on domain", "Hieman tietoa verkkotunnuksen palvelusta"},
    {"Submit", "Lähetä"},
    {"Unknown command", "Tuntematon komento"},
    {"Command accepted", "Komento hyväksytty"},
    {"Back to commands list", "Takaisin komentoluetteloon"},
    {"Return to destination page", "Takaisin kohteen sivulle"},
    {"You will be redirected in %d seconds", "Sinut ohjataan eteenpäin %d sekunnin kuluttua"},
    {"Run peer test", "Suorita vertaistesti"},
    {"Reload tunnels configuration", "Lataa tunnelien asetukset uudelleen"},
    {"Decline transit tunnels", "Hylkää kauttakulkutunnelit"},
    {"Accept transit tunnels", "Hyväksy kauttakulkutunnelit"},
    {"Cancel graceful shutdown", "Peru hallittu sammutus"},
    {"Start graceful shutdown", "Aloita hallittu sammutus"},
    {"Force shutdown", "Sammuta heti"},
    {"Reload external CSS styles", "Lataa ulkoiset CSS-tyylit uudelleen"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Huom:</b> täällä tehdyt toimet eivät ole pysyviä eivätkä muuta asetustiedostojasi."},
    {"Logging level", "Lokitaso"},
    {"Transit tunnels limit", "Kauttakulkutunnelien enimmäismäärä"},
    {"Change", "Muuta"},
    {"Change language", "Vaihda kieli"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Paikallinen kohde"},
    {"Streams", "Virrat"},
    {"Close stream", "Sulje virta"},
    {"Encrypted B33 address", "Salattu B33-osoite"},
    {"Address registration line", "Osoitteen rekisteröintirivi"},
    {"Domain", "Verkkotunnus"},
    {"Generate", "Luo"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Huom:</b> tuloksena saatavaa merkkijonoa voi käyttää vain toisen tason verkkotunnusten (example.i2p) rekisteröintiin. Käytä aliverkkotunnusten rekisteröintiin norvad-toolsia."},
    {"Address", "Osoite"},
    {"Type", "Tyyppi"},
    {"EncType", "Salaustyyppi"},
    {"Expire LeaseSet", "Vanhenna LeaseSet"},
    {"Inbound tunnels", "Saapuvat tunnelit"},
    {"Outbound tunnels", "Lähtevät tunnelit"},
    {"Tags", "Tagit"},
    {"Incoming", "Saapuvat"},
    {"Outgoing", "Lähtevät"},
    {"Destination", "Kohde"},
    {"Amount", "Määrä"},
    {"Incoming Tags", "Saapuvat tagit"},
    {"Tags sessions", "Tagi-istunnot"},
    {"Status", "Tila"},
    {"I2CP is not enabled", "I2CP ei ole käytössä"},
    {"I2CP session not found", "I2CP-istuntoa ei löydy"},
    {"%dms", "%d ms"},
    {"exploratory", "tutkiva"},
    {"building", "rakenteilla"},
    {"failed", "epäonnistunut"},
    {"established", "muodostettu"},
    {"expiring", "vanhenemassa"},
    {"unknown", "tuntematon"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Jonon koko"},
    {"no transit tunnels currently built", "kauttakulkutunneleita ei ole tällä hetkellä rakennettu"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM ei ole käytössä"},
    {"no sessions currently running", "istuntoja ei ole tällä hetkellä käynnissä"},
    {"SAM session not found", "SAM-istuntoa ei löydy"},
    {"SAM Session", "SAM-istunto"},
    {"Server Tunnels", "Palvelintunnelit"},
    {"Client Forwards", "Asiakasedelleenohjaukset"},
    {"Server Forwards", "Palvelinedelleenohjaukset"},

    // Console: lease sets page
    {"Invalid", "Virheellinen"},
    {"Store type", "Tallennustyyppi"},
    {"Expires", "Vanhenee"},
    {"Non Expired Leases", "Voimassa olevat vuokraukset"},
    {"Gateway", "Yhdyskäytävä"},
    {"TunnelID", "Tunnelin tunniste"},
    {"EndDate", "Päättymispäivä"},
    {"floodfill mode is disabled", "floodfill-tila ei ole käytössä"},
};

// Texts whose wording depends on a number, keyed by the English plural. The form for one comes
// first and the form for other counts second: 1 gives "1 päivä", while 5 gives "5 päivää", because
// Finnish puts the noun in the partitive singular after such numbers. Both forms keep %d, so the
// number is printed in the singular too. The redirect text with %d stays in strings instead, since
// its genitive "sekunnin" fits 1 as well as 10.
const Locale::Plurals plurals{
    {"%d days", {"%d päivä", "%d päivää"}},
    {"%d hours", {"%d tunti", "%d tuntia"}},
    {"%d minutes", {"%d minuutti", "%d minuuttia"}},
    {"%d seconds", {"%d sekunti", "%d sekuntia"}},
};

// Hands the choice of form to the shared rule, so no number logic is repeated here. The rule and
// the rows of plurals depend on each other: the rows hold two forms, singular first, and a rule
// with a third outcome would find no text for it. Change the two together. The function has
// external linkage and the French and German files define one with the same signature, so the
// enclosing namespace is what keeps the linker from seeing duplicates.
int plural(int n) { return rules::OneOther(n); }

// Makes a new Locale on each call; nothing is cached here, so two calls return two separate
// objects with equal contents. The caller shares ownership through the returned pointer, and the
// object goes away with its last owner. The pointer is to const, so holders can't alter the texts
// through it. It isn't null: if memory runs out, make_shared throws std::bad_alloc instead of
// returning an empty pointer.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments are matched by position, so their order must follow the Locale constructor. Mind
  // the last two, whose names differ by one letter: plurals is the table of forms, plural is the
  // function that chooses among them, passed uncalled so that it can be applied later to each
  // number. The tables are const named objects and can't be moved from, so they stay intact for
  // the next call, and they live until the program ends.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace finnish
}  // namespace i18n
}  // namespace i2p
