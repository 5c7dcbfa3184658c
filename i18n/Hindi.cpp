// Hindi: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace hindi {

// Holds the Hindi texts, their plural forms and the function that selects a form, and packs them
// into a Locale on request. A console or proxy message reaches this data through the current
// Locale: tr searches the text table for the English wording, while ntr searches the plural table
// for the English plural and asks the plural function which form to use. If the text takes
// arguments, printf rules then fill in the result. The constants are set up in the order they are
// written and GetLocale reads them all, so it must run after that setup, as it does when a
// language is selected at run time.
const std::string language = "hindi";
// Devanagari runs left to right, so GetRTL answers false for this language. The flag is separate
// from the texts: changing it would alter the reported direction and leave each string as it is.
const bool rtl = false;

// The entries are grouped by page for the reader, but the map sorts them by key, so their order
// here has no effect on lookup. Each English text may appear once, since a map keeps a single
// entry per key, and pages that share a word share its translation. "Unknown" and "unknown" differ
// in case and so need an entry each, although both give the same Hindi word. When an English text
// changes at its caller, its key here must change with it, or the lookup misses and the page shows
// English.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "प्रॉक्सी त्रुटि"},
    {"Proxy info", "प्रॉक्सी सूचना"},
    {"Proxy error: Host not found", "प्रॉक्सी त्रुटि: होस्ट नहीं मिला"},
    {"Remote host not found in router's addressbook", "दूरस्थ होस्ट राउटर की पता पुस्तिका में नहीं मिला"},
    {"You may try to find this host on jump services below",
     "आप नीचे दी गई जंप सेवाओं में इस होस्ट को खोजने का प्रयास कर सकते हैं"},
    {"Invalid request", "अमान्य अनुरोध"},
    {"Proxy unable to parse your request", "प्रॉक्सी आपके अनुरोध को पार्स नहीं कर सका"},
    {"Invalid request URI", "अमान्य अनुरोध URI"},
    {"Can't detect destination host from request", "अनुरोध से गंतव्य होस्ट का पता नहीं चल सका"},
    {"Outproxy failure", "आउटप्रॉक्सी विफलता"},
    {"Bad outproxy settings", "आउटप्रॉक्सी की सेटिंग्स गलत हैं"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "होस्ट %s I2P नेटवर्क के भीतर नहीं है, लेकिन आउटप्रॉक्सी सक्षम नहीं है"},
    {"Host is down", "होस्ट बंद है"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "अनुरोधित होस्ट से कनेक्शन नहीं बन सका, हो सकता है वह बंद हो। कृपया बाद में पुनः प्रयास करें।"},
    {"CONNECT error", "CONNECT त्रुटि"},
    {"Failed to connect", "कनेक्ट करने में विफल"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "पता सहायक समर्थित नहीं है"},
    {"Addresshelper update", "पता सहायक: अद्यतन"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "होस्ट %s <font color=red>पहले से राउटर की पता पुस्तिका में है</font>। रिकॉर्ड अद्यतन करने के लिए यहाँ क्लिक करें: <a href=\"%s%s%s&update=true\">जारी रखें</a>।"},
    {"Addresshelper adding", "पता सहायक: जोड़ना"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "होस्ट %s को सहायक से राउटर की पता पुस्तिका में जोड़ दिया गया। आगे बढ़ने के लिए यहाँ क्लिक करें: <a href=\"%s\">जारी रखें</a>।"},
    {"Addresshelper forced update rejected", "पता सहायक: बलपूर्वक अद्यतन अस्वीकृत"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "होस्ट %s <font color=red>पहले से राउटर की पता पुस्तिका में है</font>। <b>सावधान: इस URL का स्रोत हानिकारक हो सकता है!</b> रिकॉर्ड अद्यतन करने के लिए यहाँ क्लिक करें: <a href=\"%s%s%s&update=true\">जारी रखें</a>।"},
    {"Addresshelper request", "पता सहायक: अनुरोध"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "होस्ट <b>%s</b> को राउटर की पता पुस्तिका में जोड़ने के लिए यहाँ क्लिक करें: <a href=\"%s%s%s\">जारी रखें</a>।"},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "अज्ञात आउटप्रॉक्सी URL"},
    {"Cannot resolve upstream proxy", "अपस्ट्रीम प्रॉक्सी का पता हल नहीं हो सका"},
    {"Cannot connect to upstream HTTP proxy", "अपस्ट्रीम HTTP प्रॉक्सी से कनेक्ट नहीं हो सका"},
    {"Cannot connect", "कनेक्ट नहीं हो सका"},
    {"HTTP out proxy not implemented", "HTTP आउटप्रॉक्सी लागू नहीं है"},
    {"Cannot connect to upstream SOCKS proxy", "अपस्ट्रीम SOCKS प्रॉक्सी से कनेक्ट नहीं हो सका"},
    {"Hostname is too long", "होस्ट का नाम बहुत लंबा है"},
    {"SOCKS proxy error", "SOCKS प्रॉक्सी त्रुटि"},
    {"Failed to send request to upstream", "अपस्ट्रीम को अनुरोध भेजने में विफल"},

    // Console: page frame, menu and error line
    {"ERROR", "त्रुटि"},
    {"Unknown page", "अज्ञात पृष्ठ"},
    {"Main page", "मुख्य पृष्ठ"},
    {"Router commands", "राउटर कमांड"},
    {"Local Destinations", "स्थानीय गंतव्य"},
    {"LeaseSets", "लीज़सेट"},
    {"Tunnels", "टनल"},
    {"Transit Tunnels", "ट्रांज़िट टनल"},
    {"Transports", "ट्रांसपोर्ट"},
    {"I2P tunnels", "I2P टनल"},
    {"SAM sessions", "SAM सत्र"},

    // Console: main page
    {"Uptime", "चालू रहने का समय"},
    {"Network status", "नेटवर्क स्थिति"},
    {"Network status v6", "नेटवर्क स्थिति v6"},
    {"Stopping in", "बंद होने में शेष समय"},
    {"Family", "परिवार"},
    {"Tunnel creation success rate", "टनल निर्माण सफलता दर"},
    {"Total tunnel creation success rate", "कुल टनल निर्माण सफलता दर"},
    {"Received", "प्राप्त"},
    {"Sent", "भेजा गया"},
    {"Transit", "ट्रांज़िट"},
    {"Data path", "डेटा पथ"},
    {"Hidden content. Press on text to see.", "छिपी हुई सामग्री। देखने के लिए पाठ पर क्लिक करें।"},
    {"Router Ident", "राउटर पहचान"},
    {"Router Family", "राउटर परिवार"},
    {"Router Caps", "राउटर क्षमताएँ"},
    {"Version", "संस्करण"},
    {"Our external address", "हमारा बाहरी पता"},
    {"Unknown", "अज्ञात"},
    {"supported", "समर्थित"},
    {"Routers", "राउटर"},
    {"Floodfills", "फ्लडफिल"},
    {"Client Tunnels", "क्लाइंट टनल"},
    {"Services", "सेवाएँ"},
    {"Enabled", "सक्षम"},
    {"Disabled", "अक्षम"},
    {"Proxy", "प्रॉक्सी"},

    // Console: network status words
    {"OK", "ठीक"},
    {"Firewalled", "फ़ायरवॉल के पीछे"},
    {"Mesh", "मेश"},
    {"Testing", "परीक्षण जारी"},
    {"Clock skew", "घड़ी का अंतर"},
    {"Offline", "ऑफ़लाइन"},
    {"Symmetric NAT", "सममित NAT"},
    {"Full cone NAT", "फुल कोन NAT"},
    {"No Descriptors", "कोई डिस्क्रिप्टर नहीं"},

    // Console: commands and their results
    {"Invalid token", "अमान्य टोकन"},
    {"StreamID can't be null", "StreamID शून्य नहीं हो सकता"},
    {"Destination not found", "गंतव्य नहीं मिला"},
    {"Stream closed", "स्ट्रीम बंद की गई"},
    {"Stream not found or already was closed", "स्ट्रीम नहीं मिली या पहले ही बंद हो चुकी है"},
    {"LeaseSet expiration time updated", "लीज़सेट की समाप्ति का समय अद्यतन किया गया"},
    {"LeaseSet is not found or already expired", "लीज़सेट नहीं मिला या पहले ही समाप्त हो चुका है"},
    {"Such destination is not found", "ऐसा गंतव्य नहीं मिला"},
    {"Domain must end with .i2p", "डोमेन का अंत .i2p से होना चाहिए"},
    {"Domain can't end with .b32.i2p", "डोमेन का अंत .b32.i2p से नहीं हो सकता"},
    {"SUCCESS", "सफल"},
    {"Register at reg.i2p", "reg.i2p पर पंजीकरण करें"},
    {"Description", "विवरण"},
    {"A bit information about service on domain", "डोमेन पर चल रही सेवा के बारे में थोड़ी जानकारी"},
    {"Submit", "भेजें"},
    {"Unknown command", "अज्ञात कमांड"},
    {"Command accepted", "कमांड स्वीकार की गई"},
    {"Back to commands list", "कमांड सूची पर वापस जाएँ"},
    {"Return to destination page", "गंतव्य पृष्ठ पर वापस जाएँ"},
    {"You will be redirected in %d seconds", "आपको %d सेकंड में आगे भेजा जाएगा"},
    {"Run peer test", "पीयर परीक्षण चलाएँ"},
    {"Reload tunnels configuration", "टनल कॉन्फ़िगरेशन फिर से लोड करें"},
    {"Decline transit tunnels", "ट्रांज़िट टनल अस्वीकार करें"},
    {"Accept transit tunnels", "ट्रांज़िट टनल स्वीकार करें"},
    {"Cancel graceful shutdown", "क्रमिक शटडाउन रद्द करें"},
    {"Start graceful shutdown", "क्रमिक शटडाउन शुरू करें"},
    {"Force shutdown", "तुरंत शटडाउन"},
    {"Reload external CSS styles", "बाहरी CSS शैलियाँ फिर से लोड करें"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>ध्यान दें:</b> यहाँ किए गए कार्य स्थायी नहीं हैं और आपकी कॉन्फ़िगरेशन फ़ाइलों को नहीं बदलते।"},
    {"Logging level", "लॉग स्तर"},
    {"Transit tunnels limit", "ट्रांज़िट टनल की सीमा"},
    {"Change", "बदलें"},
    {"Change language", "भाषा बदलें"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "स्थानीय गंतव्य"},
    {"Streams", "स्ट्रीम"},
    {"Close stream", "स्ट्रीम बंद करें"},
    {"Encrypted B33 address", "एन्क्रिप्टेड B33 पता"},
    {"Address registration line", "पता पंजीकरण पंक्ति"},
    {"Domain", "डोमेन"},
    {"Generate", "बनाएँ"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>ध्यान दें:</b> परिणामी स्ट्रिंग का उपयोग केवल दूसरे स्तर के डोमेन (example.i2p) पंजीकृत करने के लिए किया जा सकता है। उपडोमेन पंजीकृत करने के लिए कृपया norvad-tools का उपयोग करें।"},
    {"Address", "पता"},
    {"Type", "प्रकार"},
    {"EncType", "एन्क्रिप्शन प्रकार"},
    {"Expire LeaseSet", "लीज़सेट समाप्त करें"},
    {"Inbound tunnels", "आने वाले टनल"},
    {"Outbound tunnels", "जाने वाले टनल"},
    {"Tags", "टैग"},
    {"Incoming", "आने वाले"},
    {"Outgoing", "जाने वाले"},
    {"Destination", "गंतव्य"},
    {"Amount", "संख्या"},
    {"Incoming Tags", "आने वाले टैग"},
    {"Tags sessions", "टैग सत्र"},
    {"Status", "स्थिति"},
    {"I2CP is not enabled", "I2CP सक्षम नहीं है"},
    {"I2CP session not found", "I2CP सत्र नहीं मिला"},
    {"%dms", "%d मि.से."},
    {"exploratory", "अन्वेषी"},
    {"building", "बन रहा है"},
    {"failed", "विफल"},
    {"established", "स्थापित"},
    {"expiring", "समाप्त हो रहा है"},
    {"unknown", "अज्ञात"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "कतार का आकार"},
    {"no transit tunnels currently built", "अभी कोई ट्रांज़िट टनल नहीं बना है"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM अक्षम है"},
    {"no sessions currently running", "अभी कोई सत्र नहीं चल रहा है"},
    {"SAM session not found", "SAM सत्र नहीं मिला"},
    {"SAM Session", "SAM सत्र"},
    {"Server Tunnels", "सर्वर टनल"},
    {"Client Forwards", "क्लाइंट फ़ॉरवर्ड"},
    {"Server Forwards", "सर्वर फ़ॉरवर्ड"},

    // Console: lease sets page
    {"Invalid", "अमान्य"},
    {"Store type", "भंडारण प्रकार"},
    {"Expires", "समाप्ति"},
    {"Non Expired Leases", "वैध लीज़"},
    {"Gateway", "गेटवे"},
    {"TunnelID", "टनल ID"},
    {"EndDate", "समाप्ति तिथि"},
    {"floodfill mode is disabled", "फ्लडफिल मोड अक्षम है"},
};

// The key is the English plural, and the English singular is used only when Hindi has no form to
// give. Index 0 is the singular and index 1 the plural. Only the hours differ between the two, but
// the other phrases still need both entries, since index 1 in a one-entry list would give English.
// With index 1, ntr("%d hour", "%d hours", 5, 5) prints 5 and the second form of the hour: 14
// bytes in UTF-8, one for the digit, one for the space and three for each of four code points.
// Format measures bytes, so its buffer fits.
const Locale::Plurals plurals{
    {"%d days", {"%d दिन", "%d दिन"}},
    {"%d hours", {"%d घंटा", "%d घंटे"}},
    {"%d minutes", {"%d मिनट", "%d मिनट"}},
    {"%d seconds", {"%d सेकंड", "%d सेकंड"}},
};

// Two forms per phrase are enough for this rule, in contrast to languages whose lists are longer.
// The count passed here only selects the form; the number that is printed comes from the arguments
// after it, which is why ntr callers usually write the count twice. A rule that yields more forms
// would need longer lists above, because GetPlural answers with English for an index past the end.
int plural(int n) { return rules::OneOther(n); }

// Builds a new Locale on each call and keeps no cached copy, so two calls give two independent
// objects with equal content. The caller shares ownership through the returned pointer, and the
// object is freed when its last holder lets go. The constants of this namespace are only read, so
// repeated calls do not affect each other.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments follow the constructor's order, with the table plurals before the function
  // plural, which is converted to the Locale's Rule. Language is what GetLanguage returns later; a
  // selection goes by the key in the languages table, so the two should stay equal.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace hindi
}  // namespace i18n
}  // namespace i2p
