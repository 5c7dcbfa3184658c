// Esperanto: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace esperanto {

// Maps the English interface texts to Esperanto and hands them out as a Locale. A text takes one
// of two paths: a phrase with a single wording belongs to strings, while an amount of days, hours,
// minutes or seconds belongs to plurals, where plural decides between singular and plural. The
// name, the flag and the tables are const at namespace scope and so have internal linkage, which
// leaves GetLocale as the way for other files to get at them. plural and GetLocale have external
// linkage, and the esperanto namespace keeps them apart from the functions of the same names for
// other languages.
const std::string language = "esperanto";
// False because Esperanto uses Latin letters, some with accents, and runs from left to right. The
// accents have no bearing on this; a language such as Arabic or Hebrew would need true. The value
// goes into the same Locale as the texts it applies to, so direction and texts cannot get out of
// step.
const bool rtl = false;

// The accented letters lie outside ASCII, so the file has to stay in UTF-8 for the texts to come
// out as UTF-8. Sizes are then bytes and not letters: "Ŝanĝi" has five letters but takes seven
// bytes, which matters to code that cuts or pads a text. The English half of a pair is a key
// rather than wording to polish; correcting its grammar here alone would leave the caller's text
// without a match. Text around a conversion may change, as where "%dms" gains a space, but the %d
// must stay because a number is passed for it.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Prokurila eraro"},
    {"Proxy info", "Prokurila informo"},
    {"Proxy error: Host not found", "Prokurila eraro: gastiganto ne trovita"},
    {"Remote host not found in router's addressbook",
     "La fora gastiganto ne troviĝas en la adresaro de la enkursigilo"},
    {"You may try to find this host on jump services below",
     "Vi povas provi trovi ĉi tiun gastiganton per la saltservoj sube"},
    {"Invalid request", "Nevalida peto"},
    {"Proxy unable to parse your request", "La prokurilo ne povas analizi vian peton"},
    {"Invalid request URI", "Nevalida URI de peto"},
    {"Can't detect destination host from request", "Ne eblas eltrovi la celan gastiganton el la peto"},
    {"Outproxy failure", "Fiasko de la elira prokurilo"},
    {"Bad outproxy settings", "Malĝustaj agordoj de la elira prokurilo"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "La gastiganto %s ne estas en la reto I2P, sed la elira prokurilo ne estas ŝaltita"},
    {"Host is down", "La gastiganto ne respondas"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Ne eblas konektiĝi al la petita gastiganto, eble ĝi ne funkcias. Bonvolu reprovi poste."},
    {"CONNECT error", "Eraro de CONNECT"},
    {"Failed to connect", "Konekto malsukcesis"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "La adreshelpilo ne estas subtenata"},
    {"Addresshelper update", "Adreshelpilo: ĝisdatigo"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "La gastiganto %s <font color=red>jam estas en la adresaro de la enkursigilo</font>. Alklaku ĉi tie por ĝisdatigi la rikordon: <a href=\"%s%s%s&update=true\">Daŭrigi</a>."},
    {"Addresshelper adding", "Adreshelpilo: aldono"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "La gastiganto %s estis aldonita al la adresaro de la enkursigilo per la helpilo. Alklaku ĉi tie por daŭrigi: <a href=\"%s\">Daŭrigi</a>."},
    {"Addresshelper forced update rejected", "Adreshelpilo: devigita ĝisdatigo rifuzita"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "La gastiganto %s <font color=red>jam estas en la adresaro de la enkursigilo</font>. <b>Atentu: la fonto de ĉi tiu URL povas esti malica!</b> Alklaku ĉi tie por ĝisdatigi la rikordon: <a href=\"%s%s%s&update=true\">Daŭrigi</a>."},
    {"Addresshelper request", "Adreshelpilo: peto"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Por aldoni la gastiganton <b>%s</b> al la adresaro de la enkursigilo, alklaku ĉi tie: <a href=\"%s%s%s\">Daŭrigi</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Nekonata URL de la elira prokurilo"},
    {"Cannot resolve upstream proxy", "Ne eblas trovi la adreson de la supra prokurilo"},
    {"Cannot connect to upstream HTTP proxy", "Ne eblas konektiĝi al la supra HTTP-prokurilo"},
    {"Cannot connect", "Ne eblas konektiĝi"},
    {"HTTP out proxy not implemented", "Elira HTTP-prokurilo ne estas realigita"},
    {"Cannot connect to upstream SOCKS proxy", "Ne eblas konektiĝi al la supra SOCKS-prokurilo"},
    {"Hostname is too long", "La nomo de la gastiganto estas tro longa"},
    {"SOCKS proxy error", "Eraro de la SOCKS-prokurilo"},
    {"Failed to send request to upstream", "Malsukcesis sendi la peton al la supra prokurilo"},

    // Console: page frame, menu and error line
    {"ERROR", "ERARO"},
    {"Unknown page", "Nekonata paĝo"},
    {"Main page", "Ĉefpaĝo"},
    {"Router commands", "Komandoj de la enkursigilo"},
    {"Local Destinations", "Lokaj celoj"},
    {"LeaseSets", "LeaseSet-oj"},
    {"Tunnels", "Tuneloj"},
    {"Transit Tunnels", "Transitaj tuneloj"},
    {"Transports", "Transportoj"},
    {"I2P tunnels", "I2P-tuneloj"},
    {"SAM sessions", "SAM-seancoj"},

    // Console: main page
    {"Uptime", "Funkciada daŭro"},
    {"Network status", "Reta stato"},
    {"Network status v6", "Reta stato v6"},
    {"Stopping in", "Haltos post"},
    {"Family", "Familio"},
    {"Tunnel creation success rate", "Sukcesprocento de tunelkreado"},
    {"Total tunnel creation success rate", "Tuta sukcesprocento de tunelkreado"},
    {"Received", "Ricevita"},
    {"Sent", "Sendita"},
    {"Transit", "Transito"},
    {"Data path", "Datuma vojo"},
    {"Hidden content. Press on text to see.", "Kaŝita enhavo. Alklaku la tekston por vidi."},
    {"Router Ident", "Identigilo de la enkursigilo"},
    {"Router Family", "Familio de la enkursigilo"},
    {"Router Caps", "Kapabloj de la enkursigilo"},
    {"Version", "Versio"},
    {"Our external address", "Nia ekstera adreso"},
    {"Unknown", "Nekonata"},
    {"supported", "subtenata"},
    {"Routers", "Enkursigiloj"},
    {"Floodfills", "Floodfill-oj"},
    {"Client Tunnels", "Klientaj tuneloj"},
    {"Services", "Servoj"},
    {"Enabled", "Ŝaltita"},
    {"Disabled", "Malŝaltita"},
    {"Proxy", "Prokurilo"},

    // Console: network status words
    {"OK", "Bone"},
    {"Firewalled", "Malantaŭ fajroŝirmilo"},
    {"Mesh", "Maŝa reto"},
    {"Testing", "Testado"},
    {"Clock skew", "Horloĝa devio"},
    {"Offline", "Nekonektita"},
    {"Symmetric NAT", "Simetria NAT"},
    {"Full cone NAT", "Plenkonusa NAT"},
    {"No Descriptors", "Neniuj priskribiloj"},

    // Console: commands and their results
    {"Invalid token", "Nevalida ĵetono"},
    {"StreamID can't be null", "StreamID ne povas esti nulo"},
    {"Destination not found", "Celo ne trovita"},
    {"Stream closed", "Fluo fermita"},
    {"Stream not found or already was closed", "Fluo ne trovita aŭ jam fermita"},
    {"LeaseSet expiration time updated", "Eksvalidiĝa tempo de la LeaseSet ĝisdatigita"},
    {"LeaseSet is not found or already expired", "La LeaseSet ne troviĝis aŭ jam eksvalidiĝis"},
    {"Such destination is not found", "Tia celo ne troviĝis"},
    {"Domain must end with .i2p", "La domajno devas finiĝi per .i2p"},
    {"Domain can't end with .b32.i2p", "La domajno ne povas finiĝi per .b32.i2p"},
    {"SUCCESS", "SUKCESO"},
    {"Register at reg.i2p", "Registriĝi ĉe reg.i2p"},
    {"Description", "Priskribo"},
    {"A bit information about service on domain", "Iom da informo pri la servo ĉe la domajno"},
    {"Submit", "Sendi"},
    {"Unknown command", "Nekonata komando"},
    {"Command accepted", "Komando akceptita"},
    {"Back to commands list", "Reen al la listo de komandoj"},
    {"Return to destination page", "Reen al la paĝo de la celo"},
    {"You will be redirected in %d seconds", "Vi estos alidirektita post %d sekundoj"},
    {"Run peer test", "Lanĉi samtavolan teston"},
    {"Reload tunnels configuration", "Reŝargi la agordojn de tuneloj"},
    {"Decline transit tunnels", "Rifuzi transitajn tunelojn"},
    {"Accept transit tunnels", "Akcepti transitajn tunelojn"},
    {"Cancel graceful shutdown", "Nuligi mildan haltigon"},
    {"Start graceful shutdown", "Komenci mildan haltigon"},
    {"Force shutdown", "Tuja haltigo"},
    {"Reload external CSS styles", "Reŝargi eksterajn CSS-stilojn"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Notu:</b> agoj faritaj ĉi tie ne estas daŭraj kaj ne ŝanĝas viajn agordodosierojn."},
    {"Logging level", "Protokola nivelo"},
    {"Transit tunnels limit", "Limo de transitaj tuneloj"},
    {"Change", "Ŝanĝi"},
    {"Change language", "Ŝanĝi lingvon"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Loka celo"},
    {"Streams", "Fluoj"},
    {"Close stream", "Fermi fluon"},
    {"Encrypted B33 address", "Ĉifrita B33-adreso"},
    {"Address registration line", "Linio por registri la adreson"},
    {"Domain", "Domajno"},
    {"Generate", "Generi"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Notu:</b> la rezulta ĉeno taŭgas nur por registri duanivelajn domajnojn (example.i2p). Por registri subdomajnojn uzu norvad-tools."},
    {"Address", "Adreso"},
    {"Type", "Tipo"},
    {"EncType", "Ĉifra tipo"},
    {"Expire LeaseSet", "Eksvalidigi la LeaseSet"},
    {"Inbound tunnels", "Enirantaj tuneloj"},
    {"Outbound tunnels", "Elirantaj tuneloj"},
    {"Tags", "Etikedoj"},
    {"Incoming", "Enirantaj"},
    {"Outgoing", "Elirantaj"},
    {"Destination", "Celo"},
    {"Amount", "Kvanto"},
    {"Incoming Tags", "Enirantaj etikedoj"},
    {"Tags sessions", "Etikedaj seancoj"},
    {"Status", "Stato"},
    {"I2CP is not enabled", "I2CP ne estas ŝaltita"},
    {"I2CP session not found", "I2CP-seanco ne trovita"},
    {"%dms", "%d ms"},
    {"exploratory", "esplora"},
    {"building", "konstruata"},
    {"failed", "malsukcesa"},
    {"established", "starigita"},
    {"expiring", "eksvalidiĝanta"},
    {"unknown", "nekonata"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Longo de la vico"},
    {"no transit tunnels currently built", "nuntempe neniu transita tunelo estas konstruita"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM estas malŝaltita"},
    {"no sessions currently running", "nuntempe neniu seanco funkcias"},
    {"SAM session not found", "SAM-seanco ne trovita"},
    {"SAM Session", "SAM-seanco"},
    {"Server Tunnels", "Servilaj tuneloj"},
    {"Client Forwards", "Klientaj plusendoj"},
    {"Server Forwards", "Servilaj plusendoj"},

    // Console: lease sets page
    {"Invalid", "Nevalida"},
    {"Store type", "Tipo de konservado"},
    {"Expires", "Eksvalidiĝas"},
    {"Non Expired Leases", "Validaj luoj"},
    {"Gateway", "Kluzo"},
    {"TunnelID", "Identigilo de tunelo"},
    {"EndDate", "Findato"},
    {"floodfill mode is disabled", "floodfill-reĝimo estas malŝaltita"},
};

// Two forms are enough because Esperanto marks the plural with a final j: 1 gives "1 horo" and 2
// gives "2 horoj". The singular comes first to match the position that plural returns; with the
// two swapped, one hour would read "1 horoj". The nouns carry no accusative n, so they can follow
// "Haltos post" as they stand. "You will be redirected in %d seconds" is a key of its own in
// strings with one wording, so a change to the forms of "%d seconds" does not reach it.
const Locale::Plurals plurals{
    {"%d days", {"%d tago", "%d tagoj"}},
    {"%d hours", {"%d horo", "%d horoj"}},
    {"%d minutes", {"%d minuto", "%d minutoj"}},
    {"%d seconds", {"%d sekundo", "%d sekundoj"}},
};

// Uses the rule for languages that set 1 apart from the other numbers, the same one that English
// uses. With position 0 for the singular and 1 for the plural, one day reads "1 tago" and 21 days
// read "21 tagoj". A number that merely ends in 1 is not singular in Esperanto, so a rule that
// looks at the last digit would not fit. The lists in plurals have two forms, so a rule that can
// return 2 would point past their end.
int plural(int n) { return rules::OneOther(n); }

// Returns shared ownership of the new object: the Locale lives until the last copy of the pointer
// is gone, so a caller that holds its own copy can go on reading texts after another has dropped
// its own. The const in the pointer's type stops a holder from changing, through it, what others
// read. The arguments have to follow the constructor's order: name, direction, fixed phrases,
// counted phrases, rule. If the allocation or the constructor throws, the exception reaches the
// caller and no half-built object is left behind.
std::shared_ptr<const Locale> GetLocale() {
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace esperanto
}  // namespace i18n
}  // namespace i2p
