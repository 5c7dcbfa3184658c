// Armenian. The lease-set expiry texts, the total tunnel creation success
// rate, the address helper's pages, the redirect notice, "No Descriptors",
// "Reload tunnels configuration", "floodfill mode is disabled" and the
// registration service's label are not translated: they show in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace armenian {

// The same word as the namespace, in lower-case English letters; it goes to Locale as the first
// argument. Like the tables below it is an object at namespace scope, initialised in the order
// written here. GetLocale reads all of them, so it must not be called from a static initialiser in
// another file: the language leaves open which of the two files is initialised first.
const std::string language = "armenian";
// Armenian is written from left to right. The direction goes to Locale apart from the texts, so
// the entries below carry no markup for it.
const bool rtl = false;

// The English text on the left is the lookup key and has to match the calling code to the letter,
// odd grammar included, as in "any action done here are not persistent": with a corrected key the
// entry would no longer be found and English would show. "Unknown" and "unknown" are separate keys
// for the same reason. Two entries have a placeholder, "Host %s is not inside I2P network" and
// "%dms". The first moves its %s to the front of the sentence, which works because there is only
// one; neither may lose it.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Պրոքսիի սխալ"},
    {"Proxy info", "Պրոքսիի տեղեկություն"},
    {"Proxy error: Host not found", "Պրոքսիի սխալ. հոսթը չի գտնվել"},
    {"Remote host not found in router's addressbook", "Հեռավոր հոսթը չի գտնվել երթուղիչի հասցեագրքում"},
    {"You may try to find this host on jump services below",
     "Կարող եք փորձել գտնել այս հոսթը ստորև նշված ցատկի ծառայություններում"},
    {"Invalid request", "Անվավեր հարցում"},
    {"Proxy unable to parse your request", "Պրոքսին չի կարողանում վերլուծել ձեր հարցումը"},
    {"Invalid request URI", "Հարցման անվավեր URI"},
    {"Can't detect destination host from request", "Հնարավոր չէ հարցումից որոշել նպատակային հոսթը"},
    {"Outproxy failure", "Ելքային պրոքսիի խափանում"},
    {"Bad outproxy settings", "Ելքային պրոքսիի սխալ կարգավորումներ"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "%s հոսթը I2P ցանցում չէ, իսկ ելքային պրոքսին միացված չէ"},
    {"Host is down", "Հոսթը հասանելի չէ"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Հնարավոր չէ կապ հաստատել հարցված հոսթի հետ, միգուցե այն հասանելի չէ։ Խնդրում ենք փորձել ավելի ուշ։"},
    {"CONNECT error", "CONNECT-ի սխալ"},
    {"Failed to connect", "Չհաջողվեց միանալ"},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Ելքային պրոքսիի անհայտ URL"},
    {"Cannot resolve upstream proxy", "Հնարավոր չէ որոշել վերին պրոքսիի հասցեն"},
    {"Cannot connect to upstream HTTP proxy", "Հնարավոր չէ միանալ վերին HTTP պրոքսիին"},
    {"Cannot connect", "Հնարավոր չէ միանալ"},
    {"HTTP out proxy not implemented", "HTTP ելքային պրոքսին իրականացված չէ"},
    {"Cannot connect to upstream SOCKS proxy", "Հնարավոր չէ միանալ վերին SOCKS պրոքսիին"},
    {"Hostname is too long", "Հոսթի անունը չափազանց երկար է"},
    {"SOCKS proxy error", "SOCKS պրոքսիի սխալ"},
    {"Failed to send request to upstream", "Չհաջողվեց հարցումն ուղարկել վերին պրոքսիին"},

    // Console: page frame, menu and error line
    {"ERROR", "ՍԽԱԼ"},
    {"Unknown page", "Անհայտ էջ"},
    {"Main page", "Գլխավոր էջ"},
    {"Router commands", "Երթուղիչի հրամաններ"},
    {"Local Destinations", "Տեղային նպատակակետեր"},
    {"LeaseSets", "LeaseSet-ներ"},
    {"Tunnels", "Թունելներ"},
    {"Transit Tunnels", "Տարանցիկ թունելներ"},
    {"Transports", "Տրանսպորտներ"},
    {"I2P tunnels", "I2P թունելներ"},
    {"SAM sessions", "SAM նիստեր"},

    // Console: main page
    {"Uptime", "Աշխատաժամանակ"},
    {"Network status", "Ցանցի կարգավիճակ"},
    {"Network status v6", "Ցանցի կարգավիճակ v6"},
    {"Stopping in", "Մինչև անջատումը"},
    {"Family", "Ընտանիք"},
    {"Tunnel creation success rate", "Թունելների ստեղծման հաջողության մակարդակ"},
    {"Received", "Ստացված"},
    {"Sent", "Ուղարկված"},
    {"Transit", "Տարանցում"},
    {"Data path", "Տվյալների ուղի"},
    {"Hidden content. Press on text to see.", "Թաքնված բովանդակություն։ Սեղմեք տեքստի վրա՝ տեսնելու համար։"},
    {"Router Ident", "Երթուղիչի նույնացուցիչ"},
    {"Router Family", "Երթուղիչի ընտանիք"},
    {"Router Caps", "Երթուղիչի հնարավորություններ"},
    {"Version", "Տարբերակ"},
    {"Our external address", "Մեր արտաքին հասցեն"},
    {"Unknown", "Անհայտ"},
    {"supported", "աջակցվում է"},
    {"Routers", "Երթուղիչներ"},
    {"Floodfills", "Floodfill-ներ"},
    {"Client Tunnels", "Հաճախորդի թունելներ"},
    {"Services", "Ծառայություններ"},
    {"Enabled", "Միացված"},
    {"Disabled", "Անջատված"},
    {"Proxy", "Պրոքսի"},

    // Console: network status words
    {"OK", "Լավ"},
    {"Firewalled", "Firewall-ի հետևում"},
    {"Mesh", "Ցանցային mesh"},
    {"Testing", "Ստուգվում է"},
    {"Clock skew", "Ժամացույցի շեղում"},
    {"Offline", "Անցանց"},
    {"Symmetric NAT", "Սիմետրիկ NAT"},
    {"Full cone NAT", "Full cone NAT"},

    // Console: commands and their results
    {"Invalid token", "Անվավեր թոքեն"},
    {"StreamID can't be null", "StreamID-ն չի կարող զրո լինել"},
    {"Destination not found", "Նպատակակետը չի գտնվել"},
    {"Stream closed", "Հոսքը փակված է"},
    {"Stream not found or already was closed", "Հոսքը չի գտնվել կամ արդեն փակված է"},
    {"Such destination is not found", "Այդպիսի նպատակակետ չի գտնվել"},
    {"Domain must end with .i2p", "Դոմենը պետք է ավարտվի .i2p-ով"},
    {"Domain can't end with .b32.i2p", "Դոմենը չի կարող ավարտվել .b32.i2p-ով"},
    {"SUCCESS", "ՀԱՋՈՂՎԵՑ"},
    {"Description", "Նկարագրություն"},
    {"A bit information about service on domain", "Մի փոքր տեղեկություն դոմենի ծառայության մասին"},
    {"Submit", "Ուղարկել"},
    {"Unknown command", "Անհայտ հրաման"},
    {"Command accepted", "Հրամանն ընդունված է"},
    {"Back to commands list", "Վերադառնալ հրամանների ցանկին"},
    {"Return to destination page", "Վերադառնալ նպատակակետի էջ"},
    {"Run peer test", "Սկսել հասակակիցների ստուգումը"},
    {"Decline transit tunnels", "Մերժել տարանցիկ թունելները"},
    {"Accept transit tunnels", "Ընդունել տարանցիկ թունելները"},
    {"Cancel graceful shutdown", "Չեղարկել սահուն անջատումը"},
    {"Start graceful shutdown", "Սկսել սահուն անջատումը"},
    {"Force shutdown", "Անհապաղ անջատում"},
    {"Reload external CSS styles", "Վերաբեռնել արտաքին CSS ոճերը"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Նշում.</b> այստեղ կատարված գործողությունները մշտական չեն և չեն փոխում ձեր կարգավորման ֆայլերը։"},
    {"Logging level", "Մատյանավորման մակարդակ"},
    {"Transit tunnels limit", "Տարանցիկ թունելների սահմանաչափ"},
    {"Change", "Փոխել"},
    {"Change language", "Փոխել լեզուն"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Տեղային նպատակակետ"},
    {"Streams", "Հոսքեր"},
    {"Close stream", "Փակել հոսքը"},
    {"Encrypted B33 address", "Գաղտնագրված B33 հասցե"},
    {"Address registration line", "Հասցեի գրանցման տող"},
    {"Domain", "Դոմեն"},
    {"Generate", "Ստեղծել"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Նշում.</b> ստացված տողը կարելի է օգտագործել միայն երկրորդ մակարդակի դոմեններ (example.i2p) գրանցելու համար։ Ենթադոմեններ գրանցելու համար օգտագործեք norvad-tools-ը։"},
    {"Address", "Հասցե"},
    {"Type", "Տեսակ"},
    {"EncType", "Գաղտնագրման տեսակ"},
    {"Inbound tunnels", "Մուտքային թունելներ"},
    {"Outbound tunnels", "Ելքային թունելներ"},
    {"Tags", "Պիտակներ"},
    {"Incoming", "Մուտքային"},
    {"Outgoing", "Ելքային"},
    {"Destination", "Նպատակակետ"},
    {"Amount", "Քանակ"},
    {"Incoming Tags", "Մուտքային պիտակներ"},
    {"Tags sessions", "Պիտակների նիստեր"},
    {"Status", "Կարգավիճակ"},
    {"I2CP is not enabled", "I2CP-ն միացված չէ"},
    {"I2CP session not found", "I2CP նիստը չի գտնվել"},
    {"%dms", "%d մվ"},
    {"exploratory", "հետազոտական"},
    {"building", "կառուցվում է"},
    {"failed", "ձախողված"},
    {"established", "հաստատված"},
    {"expiring", "ժամկետն ավարտվում է"},
    {"unknown", "անհայտ"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Հերթի չափ"},
    {"no transit tunnels currently built", "այս պահին կառուցված տարանցիկ թունելներ չկան"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM-ն անջատված է"},
    {"no sessions currently running", "այս պահին աշխատող նիստեր չկան"},
    {"SAM session not found", "SAM նիստը չի գտնվել"},
    {"SAM Session", "SAM նիստ"},
    {"Server Tunnels", "Սերվերային թունելներ"},
    {"Client Forwards", "Հաճախորդի վերահասցեավորումներ"},
    {"Server Forwards", "Սերվերի վերահասցեավորումներ"},

    // Console: lease sets page
    {"Invalid", "Անվավեր"},
    {"Store type", "Պահպանման տեսակ"},
    {"Expires", "Ժամկետը լրանում է"},
    {"Non Expired Leases", "Չլրացած վարձակալություններ"},
    {"Gateway", "Դարպաս"},
    {"TunnelID", "Թունելի ID"},
    {"EndDate", "Ավարտի ամսաթիվ"},
};

// The English plural text is the key, and the Armenian forms follow in the order in which the rule
// numbers them. An Armenian noun stays singular after a numeral, so both forms are alike: 1 gives
// "1 օր" and 5 gives "5 օր". The second is needed all the same, because the rule can choose it;
// with one form only, the counts that fall under "other" would have no text. Each form keeps its
// %d, where the count goes.
const Locale::Plurals plurals{
    {"%d days", {"%d օր", "%d օր"}},
    {"%d hours", {"%d ժամ", "%d ժամ"}},
    {"%d minutes", {"%d րոպե", "%d րոպե"}},
    {"%d seconds", {"%d վայրկյան", "%d վայրկյան"}},
};

// Chooses between the two forms listed for each entry in plurals. As these are alike here, it
// makes no visible difference on which side a count such as 0 falls. It would matter once an entry
// had two different forms, as the Afrikaans table has with "dag" and "dae".
int plural(int n) { return rules::OneOther(n); }

// Each call builds a new Locale, and nothing is cached here: a caller who wants a single object
// has to keep the returned pointer and pass it on. The object is freed when its last holder lets
// go.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments go in a fixed order: name, direction, texts, plural forms, rule. The function
  // plural is handed over, not called, so the rule runs only when there is a count to judge. Table
  // and rule have to be changed together, as the rule chooses among the forms that the table
  // lists. The objects passed are const, so they can't be moved from and a later call finds them
  // whole.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace armenian
}  // namespace i18n
}  // namespace i2p
