// Hebrew, written right to left. The network status words "OK", "Firewalled"
// and "Testing", "ERROR", the tunnel state words, a few technical labels and
// the outproxy's errors are not translated: they show in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace hebrew {

// Holds the data of the Hebrew language and the factory that turns it into a Locale. GetLocale
// hands the key, the direction flag, both tables and the plural function to the Locale
// constructor, which keeps its own copies. Afterwards a plain text or printf format is found in
// the first table by its exact English wording. A counted phrase is found in the second by its
// English plural, and the plural function then picks one of its forms. Whatever a table lacks
// comes out in English, so an entry can be left out without breaking a page.
const std::string language = "hebrew";
// Locale::GetRTL reports this flag, and no text is reversed because of it. The literals below are
// stored in reading order: in the translation of "Host %s is not inside I2P network, but outproxy
// is not enabled" the %s follows the first word in memory, whichever side an editor draws it on.
// Judge the order of conversions by their place in the string, not by their place on the screen.
const bool rtl = true;

// Lookup compares whole keys byte by byte, so case, punctuation and tags count: "Unknown" is found
// here, while "unknown" has no entry and is shown as it stands. A translation that tr fills must
// keep the conversions of its key in number, type and order, because printf takes the arguments by
// position. The "already in router's addressbook" texts take four strings, the host first and then
// three that form the link; moving the host behind the link would put a piece of the address where
// the name belongs.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "שגיאת פרוקסי"},
    {"Proxy info", "מידע מהפרוקסי"},
    {"Proxy error: Host not found", "שגיאת פרוקסי: המארח לא נמצא"},
    {"Remote host not found in router's addressbook", "המארח המרוחק לא נמצא בספר הכתובות של הנתב"},
    {"You may try to find this host on jump services below", "אפשר לנסות למצוא את המארח הזה בשירותי הקפיצה שלמטה"},
    {"Invalid request", "בקשה לא תקינה"},
    {"Proxy unable to parse your request", "הפרוקסי לא הצליח לפענח את הבקשה שלך"},
    {"Invalid request URI", "URI הבקשה אינו תקין"},
    {"Can't detect destination host from request", "לא ניתן לזהות את מארח היעד מתוך הבקשה"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "המארח %s אינו בתוך רשת I2P, אבל הפרוקסי היוצא אינו מופעל"},
    {"Host is down", "המארח אינו זמין"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "לא ניתן ליצור חיבור למארח המבוקש, ייתכן שהוא אינו זמין. נא לנסות שוב מאוחר יותר."},
    {"CONNECT error", "שגיאת CONNECT"},
    {"Failed to connect", "החיבור נכשל"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "מסייע הכתובות אינו נתמך"},
    {"Addresshelper update", "מסייע הכתובות: עדכון"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "המארח %s <font color=red>כבר נמצא בספר הכתובות של הנתב</font>. לחצו כאן כדי לעדכן את הרשומה: <a href=\"%s%s%s&update=true\">המשך</a>."},
    {"Addresshelper adding", "מסייע הכתובות: הוספה"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "המארח %s נוסף לספר הכתובות של הנתב דרך המסייע. לחצו כאן כדי להמשיך: <a href=\"%s\">המשך</a>."},
    {"Addresshelper forced update rejected", "מסייע הכתובות: עדכון כפוי נדחה"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "המארח %s <font color=red>כבר נמצא בספר הכתובות של הנתב</font>. <b>זהירות: מקור הכתובת הזו עלול להיות זדוני!</b> לחצו כאן כדי לעדכן את הרשומה: <a href=\"%s%s%s&update=true\">המשך</a>."},
    {"Addresshelper request", "מסייע הכתובות: בקשה"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "כדי להוסיף את המארח <b>%s</b> לספר הכתובות של הנתב, לחצו כאן: <a href=\"%s%s%s\">המשך</a>."},

    // HTTP proxy: outproxy error pages
    {"Cannot connect", "לא ניתן להתחבר"},
    {"Hostname is too long", "שם המארח ארוך מדי"},
    {"SOCKS proxy error", "שגיאת פרוקסי SOCKS"},

    // Console: page frame, menu and error line
    {"Unknown page", "דף לא ידוע"},
    {"Main page", "דף ראשי"},
    {"Router commands", "פקודות הנתב"},
    {"Local Destinations", "יעדים מקומיים"},
    {"Tunnels", "מנהרות"},
    {"Transit Tunnels", "מנהרות מעבר"},
    {"Transports", "תעבורות"},
    {"I2P tunnels", "מנהרות I2P"},
    {"SAM sessions", "הפעלות SAM"},

    // Console: main page
    {"Uptime", "זמן פעולה"},
    {"Network status", "מצב הרשת"},
    {"Network status v6", "מצב הרשת v6"},
    {"Stopping in", "עצירה בעוד"},
    {"Family", "משפחה"},
    {"Tunnel creation success rate", "שיעור ההצלחה ביצירת מנהרות"},
    {"Total tunnel creation success rate", "שיעור ההצלחה הכולל ביצירת מנהרות"},
    {"Received", "התקבלו"},
    {"Sent", "נשלחו"},
    {"Transit", "מעבר"},
    {"Data path", "נתיב הנתונים"},
    {"Hidden content. Press on text to see.", "תוכן מוסתר. לחצו על הטקסט כדי להציג."},
    {"Router Ident", "מזהה הנתב"},
    {"Router Family", "משפחת הנתב"},
    {"Version", "גרסה"},
    {"Our external address", "הכתובת החיצונית שלנו"},
    {"Unknown", "לא ידוע"},
    {"supported", "נתמך"},
    {"Routers", "נתבים"},
    {"Client Tunnels", "מנהרות לקוח"},
    {"Services", "שירותים"},
    {"Enabled", "מופעל"},
    {"Disabled", "מושבת"},
    {"Proxy", "פרוקסי"},

    // Console: network status words
    {"Mesh", "רשת Mesh"},
    {"Clock skew", "סטיית שעון"},
    {"Offline", "לא מקוון"},
    {"Symmetric NAT", "NAT סימטרי"},
    {"Full cone NAT", "NAT חרוט מלא"},
    {"No Descriptors", "אין מתארים"},

    // Console: commands and their results
    {"Invalid token", "אסימון לא תקין"},
    {"StreamID can't be null", "StreamID לא יכול להיות אפס"},
    {"Destination not found", "היעד לא נמצא"},
    {"Stream closed", "הזרם נסגר"},
    {"Stream not found or already was closed", "הזרם לא נמצא או שכבר נסגר"},
    {"LeaseSet expiration time updated", "זמן התפוגה של ה־LeaseSet עודכן"},
    {"LeaseSet is not found or already expired", "ה־LeaseSet לא נמצא או שכבר פג תוקפו"},
    {"Such destination is not found", "יעד כזה לא נמצא"},
    {"Domain must end with .i2p", "הדומיין חייב להסתיים ב־.i2p"},
    {"Domain can't end with .b32.i2p", "הדומיין לא יכול להסתיים ב־.b32.i2p"},
    {"SUCCESS", "הצלחה"},
    {"Register at reg.i2p", "הרשמה ב־reg.i2p"},
    {"Description", "תיאור"},
    {"A bit information about service on domain", "מעט מידע על השירות שבדומיין"},
    {"Submit", "שליחה"},
    {"Unknown command", "פקודה לא ידועה"},
    {"Command accepted", "הפקודה התקבלה"},
    {"Back to commands list", "חזרה לרשימת הפקודות"},
    {"Return to destination page", "חזרה לדף היעד"},
    {"You will be redirected in %d seconds", "תועברו בעוד %d שניות"},
    {"Run peer test", "הרצת בדיקת עמיתים"},
    {"Reload tunnels configuration", "טעינה מחדש של הגדרות המנהרות"},
    {"Decline transit tunnels", "דחיית מנהרות מעבר"},
    {"Accept transit tunnels", "קבלת מנהרות מעבר"},
    {"Cancel graceful shutdown", "ביטול כיבוי מסודר"},
    {"Start graceful shutdown", "התחלת כיבוי מסודר"},
    {"Force shutdown", "כיבוי מיידי"},
    {"Reload external CSS styles", "טעינה מחדש של סגנונות CSS חיצוניים"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>הערה:</b> פעולות שנעשות כאן אינן נשמרות ואינן משנות את קובצי ההגדרות שלך."},
    {"Logging level", "רמת רישום"},
    {"Transit tunnels limit", "מגבלת מנהרות מעבר"},
    {"Change", "שינוי"},
    {"Change language", "החלפת שפה"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "יעד מקומי"},
    {"Streams", "זרמים"},
    {"Close stream", "סגירת הזרם"},
    {"Encrypted B33 address", "כתובת B33 מוצפנת"},
    {"Address registration line", "שורת רישום כתובת"},
    {"Domain", "דומיין"},
    {"Generate", "יצירה"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>הערה:</b> את המחרוזת שנוצרה אפשר להשתמש רק לרישום דומיינים ברמה השנייה (example.i2p). לרישום תת־דומיינים השתמשו ב־norvad-tools."},
    {"Address", "כתובת"},
    {"Type", "סוג"},
    {"Expire LeaseSet", "הפקעת ה־LeaseSet"},
    {"Inbound tunnels", "מנהרות נכנסות"},
    {"Outbound tunnels", "מנהרות יוצאות"},
    {"Tags", "תגים"},
    {"Incoming", "נכנסים"},
    {"Outgoing", "יוצאים"},
    {"Destination", "יעד"},
    {"Amount", "כמות"},
    {"Incoming Tags", "תגים נכנסים"},
    {"Tags sessions", "הפעלות תגים"},
    {"Status", "מצב"},
    {"I2CP is not enabled", "I2CP אינו מופעל"},
    {"I2CP session not found", "הפעלת I2CP לא נמצאה"},
    {"%dms", "%d מילישניות"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "גודל התור"},
    {"no transit tunnels currently built", "כרגע אין מנהרות מעבר בנויות"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM מושבת"},
    {"no sessions currently running", "כרגע אין הפעלות פעילות"},
    {"SAM session not found", "הפעלת SAM לא נמצאה"},
    {"SAM Session", "הפעלת SAM"},
    {"Server Tunnels", "מנהרות שרת"},

    // Console: lease sets page
    {"Invalid", "לא תקין"},
    {"Store type", "סוג האחסון"},
    {"Expires", "תפוגה"},
    {"Non Expired Leases", "חכירות בתוקף"},
    {"Gateway", "שער"},
    {"TunnelID", "מזהה מנהרה"},
    {"EndDate", "תאריך סיום"},
    {"floodfill mode is disabled", "מצב floodfill מושבת"},
};

// Each list is indexed by the result of plural, so the order of the forms is fixed by that rule.
// Forms 2 and 3 read the same but both must stay: with three entries an index of 3 would fail the
// bounds check in GetPlural and show English. Form 1 is a dual that names the number in words and
// has no %d. For ntr("%d day", "%d days", 2, 2) index 1 gives the bare word, and printf ignores
// the argument left over. Form 0 puts the number after the noun, the others before it.
const Locale::Plurals plurals{
    {"%d days", {"יום %d", "יומיים", "%d ימים", "%d ימים"}},
    {"%d hours", {"שעה %d", "שעתיים", "%d שעות", "%d שעות"}},
    {"%d minutes", {"דקה %d", "שתי דקות", "%d דקות", "%d דקות"}},
    {"%d seconds", {"שניה %d", "שתי שניות", "%d שניות", "%d שניות"}},
};

// GetPlural calls this after it has found the phrase, and uses the result as an index into that
// phrase's forms. The rule and the four-entry lists above therefore have to change together: a
// negative index or one of 4 and up gives the English phrase instead. It keeps no state of its
// own, which matters because a Locale is read by several threads without a lock.
int plural(int n) { return rules::OneTwoFewOtherHebrew(n); }

// Each call allocates a separate Locale, so switching languages replaces the whole object and does
// not alter one that a reader is using. Whoever still holds an earlier pointer keeps that Locale
// alive until the pointer is released. The pointer is to const, which keeps callers from changing
// what they share.
std::shared_ptr<const Locale> GetLocale() {
  // The text table is copied as pairs of views, so the characters stay in the literals and a view
  // from GetString outlives the Locale. The plural table is copied with its strings, and GetPlural
  // returns a string of its own.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace hebrew
}  // namespace i18n
}  // namespace i2p
