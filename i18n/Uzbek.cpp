// Uzbek (Latin script, with U+02BB in oʻ and gʻ and U+02BC as the tutuq
// belgisi): every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace uzbek {

// Supplies the Uzbek locale: fixed texts looked up by their English wording, time units with two
// forms each, and a function that selects a form for a count. GetLocale is the way out for this
// data: it passes the constants above it and the plural function to a new Locale. Nothing is
// changed after static initialization, and no call leaves state behind for the next one. The
// tables have to be built before GetLocale runs, so an initializer in another source file is too
// early to call it.
const std::string language = "uzbek";
// The texts use the Latin script, which runs from left to right. The flag describes the script and
// not the language as such, so it would have to be looked at again if the table were ever
// rewritten in a script that runs the other way.
const bool rtl = false;

// Uzbek word order differs from English, but the placeholders still have to come in the order of
// the key: "Host %s is" becomes "%s xosti", with the host name still the first argument. The marks
// in "soʻrov" and "maʼlumot" are two different letters and neither is the ASCII apostrophe, so new
// texts have to use the same ones. In UTF-8 each takes two bytes, so "yoʻq" has four characters
// but five bytes. Some keys share a translation, such as "Address" and "Destination", both
// "Manzil", so the table works only from English to Uzbek. Suffixes like ".b32.i2p" are literal
// and stay untranslated.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Proksi xatosi"},
    {"Proxy info", "Proksi maʼlumoti"},
    {"Proxy error: Host not found", "Proksi xatosi: xost topilmadi"},
    {"Remote host not found in router's addressbook", "Masofaviy xost routerning manzillar kitobida topilmadi"},
    {"You may try to find this host on jump services below",
     "Bu xostni quyidagi sakrash xizmatlari orqali topishga urinib koʻrishingiz mumkin"},
    {"Invalid request", "Notoʻgʻri soʻrov"},
    {"Proxy unable to parse your request", "Proksi soʻrovingizni tahlil qila olmadi"},
    {"Invalid request URI", "Soʻrov URI manzili notoʻgʻri"},
    {"Can't detect destination host from request", "Soʻrovdan manzil xostini aniqlab boʻlmadi"},
    {"Outproxy failure", "Chiqish proksisi xatosi"},
    {"Bad outproxy settings", "Chiqish proksisi sozlamalari notoʻgʻri"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "%s xosti I2P tarmogʻida emas, chiqish proksisi esa yoqilmagan"},
    {"Host is down", "Xost ishlamayapti"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Soʻralgan xostga ulanib boʻlmadi, u ishlamayotgan boʻlishi mumkin. Keyinroq qayta urinib koʻring."},
    {"CONNECT error", "CONNECT xatosi"},
    {"Failed to connect", "Ulanib boʻlmadi"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Manzil yordamchisi qoʻllab-quvvatlanmaydi"},
    {"Addresshelper update", "Manzil yordamchisi: yangilash"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "%s xosti <font color=red>routerning manzillar kitobida allaqachon bor</font>. Yozuvni yangilash uchun shu yerni bosing: <a href=\"%s%s%s&update=true\">Davom etish</a>."},
    {"Addresshelper adding", "Manzil yordamchisi: qoʻshish"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "%s xosti yordamchi orqali routerning manzillar kitobiga qoʻshildi. Davom etish uchun shu yerni bosing: <a href=\"%s\">Davom etish</a>."},
    {"Addresshelper forced update rejected", "Manzil yordamchisi: majburiy yangilash rad etildi"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "%s xosti <font color=red>routerning manzillar kitobida allaqachon bor</font>. <b>Ehtiyot boʻling: bu URL manbasi zararli boʻlishi mumkin!</b> Yozuvni yangilash uchun shu yerni bosing: <a href=\"%s%s%s&update=true\">Davom etish</a>."},
    {"Addresshelper request", "Manzil yordamchisi: soʻrov"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "<b>%s</b> xostini routerning manzillar kitobiga qoʻshish uchun shu yerni bosing: <a href=\"%s%s%s\">Davom etish</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Chiqish proksisining URL manzili nomaʼlum"},
    {"Cannot resolve upstream proxy", "Yuqori proksi manzilini aniqlab boʻlmadi"},
    {"Cannot connect to upstream HTTP proxy", "Yuqori HTTP proksiga ulanib boʻlmadi"},
    {"Cannot connect", "Ulanib boʻlmadi"},
    {"HTTP out proxy not implemented", "HTTP chiqish proksisi amalga oshirilmagan"},
    {"Cannot connect to upstream SOCKS proxy", "Yuqori SOCKS proksiga ulanib boʻlmadi"},
    {"Hostname is too long", "Xost nomi juda uzun"},
    {"SOCKS proxy error", "SOCKS proksi xatosi"},
    {"Failed to send request to upstream", "Soʻrovni yuqori proksiga yuborib boʻlmadi"},

    // Console: page frame, menu and error line
    {"ERROR", "XATO"},
    {"Unknown page", "Nomaʼlum sahifa"},
    {"Main page", "Asosiy sahifa"},
    {"Router commands", "Router buyruqlari"},
    {"Local Destinations", "Mahalliy manzillar"},
    {"LeaseSets", "LeaseSetlar"},
    {"Tunnels", "Tunnellar"},
    {"Transit Tunnels", "Tranzit tunnellar"},
    {"Transports", "Transportlar"},
    {"I2P tunnels", "I2P tunnellar"},
    {"SAM sessions", "SAM seanslari"},

    // Console: main page
    {"Uptime", "Ish vaqti"},
    {"Network status", "Tarmoq holati"},
    {"Network status v6", "Tarmoq holati v6"},
    {"Stopping in", "Toʻxtashgacha"},
    {"Family", "Oila"},
    {"Tunnel creation success rate", "Tunnel yaratish muvaffaqiyati darajasi"},
    {"Total tunnel creation success rate", "Tunnel yaratishning umumiy muvaffaqiyati darajasi"},
    {"Received", "Qabul qilindi"},
    {"Sent", "Yuborildi"},
    {"Transit", "Tranzit"},
    {"Data path", "Maʼlumotlar yoʻli"},
    {"Hidden content. Press on text to see.", "Yashirin tarkib. Koʻrish uchun matnni bosing."},
    {"Router Ident", "Router identifikatori"},
    {"Router Family", "Router oilasi"},
    {"Router Caps", "Router imkoniyatlari"},
    {"Version", "Versiya"},
    {"Our external address", "Tashqi manzilimiz"},
    {"Unknown", "Nomaʼlum"},
    {"supported", "qoʻllab-quvvatlanadi"},
    {"Routers", "Routerlar"},
    {"Floodfills", "Floodfillar"},
    {"Client Tunnels", "Mijoz tunnellari"},
    {"Services", "Xizmatlar"},
    {"Enabled", "Yoqilgan"},
    {"Disabled", "Oʻchirilgan"},
    {"Proxy", "Proksi"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Faervol ortida"},
    {"Mesh", "Mesh tarmoq"},
    {"Testing", "Sinovda"},
    {"Clock skew", "Soat farqi"},
    {"Offline", "Oflayn"},
    {"Symmetric NAT", "Simmetrik NAT"},
    {"Full cone NAT", "Toʻliq konusli NAT"},
    {"No Descriptors", "Deskriptorlar yoʻq"},

    // Console: commands and their results
    {"Invalid token", "Notoʻgʻri token"},
    {"StreamID can't be null", "StreamID nol boʻlishi mumkin emas"},
    {"Destination not found", "Manzil topilmadi"},
    {"Stream closed", "Oqim yopildi"},
    {"Stream not found or already was closed", "Oqim topilmadi yoki allaqachon yopilgan"},
    {"LeaseSet expiration time updated", "LeaseSet amal qilish muddati yangilandi"},
    {"LeaseSet is not found or already expired", "LeaseSet topilmadi yoki muddati allaqachon tugagan"},
    {"Such destination is not found", "Bunday manzil topilmadi"},
    {"Domain must end with .i2p", "Domen .i2p bilan tugashi kerak"},
    {"Domain can't end with .b32.i2p", "Domen .b32.i2p bilan tugashi mumkin emas"},
    {"SUCCESS", "MUVAFFAQIYATLI"},
    {"Register at reg.i2p", "reg.i2p da roʻyxatdan oʻtkazish"},
    {"Description", "Tavsif"},
    {"A bit information about service on domain", "Domendagi xizmat haqida qisqacha maʼlumot"},
    {"Submit", "Yuborish"},
    {"Unknown command", "Nomaʼlum buyruq"},
    {"Command accepted", "Buyruq qabul qilindi"},
    {"Back to commands list", "Buyruqlar roʻyxatiga qaytish"},
    {"Return to destination page", "Manzil sahifasiga qaytish"},
    {"You will be redirected in %d seconds", "Siz %d soniyadan keyin yoʻnaltirilasiz"},
    {"Run peer test", "Tengdoshlar sinovini boshlash"},
    {"Reload tunnels configuration", "Tunnellar sozlamasini qayta yuklash"},
    {"Decline transit tunnels", "Tranzit tunnellarni rad etish"},
    {"Accept transit tunnels", "Tranzit tunnellarni qabul qilish"},
    {"Cancel graceful shutdown", "Bosqichma-bosqich oʻchirishni bekor qilish"},
    {"Start graceful shutdown", "Bosqichma-bosqich oʻchirishni boshlash"},
    {"Force shutdown", "Darhol oʻchirish"},
    {"Reload external CSS styles", "Tashqi CSS uslublarini qayta yuklash"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Eslatma:</b> bu yerda bajarilgan amallar saqlanmaydi va sozlama fayllaringizni oʻzgartirmaydi."},
    {"Logging level", "Jurnal darajasi"},
    {"Transit tunnels limit", "Tranzit tunnellar chegarasi"},
    {"Change", "Oʻzgartirish"},
    {"Change language", "Tilni oʻzgartirish"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Mahalliy manzil"},
    {"Streams", "Oqimlar"},
    {"Close stream", "Oqimni yopish"},
    {"Encrypted B33 address", "Shifrlangan B33 manzil"},
    {"Address registration line", "Manzilni roʻyxatdan oʻtkazish satri"},
    {"Domain", "Domen"},
    {"Generate", "Yaratish"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Eslatma:</b> olingan satrdan faqat ikkinchi darajali domenlarni (example.i2p) roʻyxatdan oʻtkazish uchun foydalanish mumkin. Subdomenlarni roʻyxatdan oʻtkazish uchun norvad-tools dan foydalaning."},
    {"Address", "Manzil"},
    {"Type", "Turi"},
    {"EncType", "Shifrlash turi"},
    {"Expire LeaseSet", "LeaseSet muddatini tugatish"},
    {"Inbound tunnels", "Kiruvchi tunnellar"},
    {"Outbound tunnels", "Chiquvchi tunnellar"},
    {"Tags", "Teglar"},
    {"Incoming", "Kiruvchi"},
    {"Outgoing", "Chiquvchi"},
    {"Destination", "Manzil"},
    {"Amount", "Soni"},
    {"Incoming Tags", "Kiruvchi teglar"},
    {"Tags sessions", "Teg seanslari"},
    {"Status", "Holati"},
    {"I2CP is not enabled", "I2CP yoqilmagan"},
    {"I2CP session not found", "I2CP seansi topilmadi"},
    {"%dms", "%d ms"},
    {"exploratory", "tadqiqot"},
    {"building", "qurilmoqda"},
    {"failed", "muvaffaqiyatsiz"},
    {"established", "oʻrnatilgan"},
    {"expiring", "muddati tugamoqda"},
    {"unknown", "nomaʼlum"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Navbat hajmi"},
    {"no transit tunnels currently built", "hozircha qurilgan tranzit tunnellar yoʻq"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM oʻchirilgan"},
    {"no sessions currently running", "hozircha ishlayotgan seanslar yoʻq"},
    {"SAM session not found", "SAM seansi topilmadi"},
    {"SAM Session", "SAM seansi"},
    {"Server Tunnels", "Server tunnellari"},
    {"Client Forwards", "Mijoz yoʻnaltirishlari"},
    {"Server Forwards", "Server yoʻnaltirishlari"},

    // Console: lease sets page
    {"Invalid", "Notoʻgʻri"},
    {"Store type", "Saqlash turi"},
    {"Expires", "Muddati tugaydi"},
    {"Non Expired Leases", "Muddati tugamagan ijaralar"},
    {"Gateway", "Shlyuz"},
    {"TunnelID", "Tunnel ID"},
    {"EndDate", "Tugash sanasi"},
    {"floodfill mode is disabled", "floodfill rejimi oʻchirilgan"},
};

// An Uzbek noun stays in the singular after a number, without the plural ending "-lar": 1 is "1
// kun" and 5 is "5 kun". That is why the two forms in each list are the same. The second one is
// still needed, because the plural function tells more than one case apart, and with a single
// entry its second case would have no text. The %d stays in both forms, since the number is
// printed as part of the text. A new unit needs two entries as well, even if they are equal.
const Locale::Plurals plurals{
    {"%d days", {"%d kun", "%d kun"}},
    {"%d hours", {"%d soat", "%d soat"}},
    {"%d minutes", {"%d daqiqa", "%d daqiqa"}},
    {"%d seconds", {"%d soniya", "%d soniya"}},
};

// As both forms of a unit are equal, the form chosen here cannot be seen on the page: 1 gives "1
// soat" and 7 gives "7 soat" whichever entry is taken. What has to hold is that the result fits a
// list of two, counted from 0. If a unit ever gets two different forms, the choice made by the
// shared rule starts to matter and has to be checked against the order of the list.
int plural(int n) { return rules::ZeroOneOther(n); }

// Each call allocates a separate locale and gives the caller a share in it; no copy is cached
// here. Calling it again for every text would therefore build the object again each time, so the
// pointer is worth keeping for as long as the language is in use. The return type makes the locale
// read-only for those who hold it.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments go in the order name, direction, fixed texts, counted texts, plural rule. The
  // last two belong together: the rule has to be the one from this namespace, because one made for
  // three forms could point past the end of the two-form lists above. The unqualified names are
  // found in the enclosing namespace first, which makes the same line pick the right tables in
  // each language.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace uzbek
}  // namespace i18n
}  // namespace i2p
