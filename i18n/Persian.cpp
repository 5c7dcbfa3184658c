// Persian: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace persian {

// Turns English phrases into Persian by way of constant tables and hands them out bundled in a
// Locale. The "persian" row of the languages table leads to GetLocale, which joins the tables with
// the plural rule. Plain texts are matched whole in strings; counted phrases go through plurals,
// where the value of plural says which of a row's forms applies. The data stays constant, so
// repeated calls of GetLocale start from the same texts. The key below has to stay equal to the
// row's key and to the namespace name.
const std::string language = "persian";
const bool rtl = false;

// Many translations contain the zero-width non-joiner (U+200C), as in the word for "Tunnels",
// where it keeps the plural ending from joining the stem. It is invisible in ordinary display and
// easily lost in retyping. The literals also mix Persian with Latin names, tags and placeholders,
// so an editor may show the pieces in another order than they are stored. The stored order is what
// counts: in the address update text the host's %s comes first and the three %s of the link
// follow, as in the English key.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "خطای پراکسی"},
    {"Proxy info", "اطلاعات پراکسی"},
    {"Proxy error: Host not found", "خطای پراکسی: میزبان پیدا نشد"},
    {"Remote host not found in router's addressbook", "میزبان راه دور در دفترچه آدرس روتر پیدا نشد"},
    {"You may try to find this host on jump services below", "می‌توانید این میزبان را با سرویس‌های پرش زیر پیدا کنید"},
    {"Invalid request", "درخواست نامعتبر"},
    {"Proxy unable to parse your request", "پراکسی نمی‌تواند درخواست شما را تجزیه کند"},
    {"Invalid request URI", "URI درخواست نامعتبر است"},
    {"Can't detect destination host from request", "تشخیص میزبان مقصد از روی درخواست ممکن نیست"},
    {"Outproxy failure", "خطای پراکسی خروجی"},
    {"Bad outproxy settings", "تنظیمات پراکسی خروجی نادرست است"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "میزبان %s درون شبکه I2P نیست، اما پراکسی خروجی فعال نیست"},
    {"Host is down", "میزبان در دسترس نیست"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "برقراری اتصال با میزبان درخواستی ممکن نیست، شاید در دسترس نباشد. لطفاً بعداً دوباره تلاش کنید."},
    {"CONNECT error", "خطای CONNECT"},
    {"Failed to connect", "اتصال ناموفق بود"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "دستیار آدرس پشتیبانی نمی‌شود"},
    {"Addresshelper update", "دستیار آدرس: به‌روزرسانی"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "میزبان %s <font color=red>از قبل در دفترچه آدرس روتر هست</font>. برای به‌روزرسانی رکورد اینجا کلیک کنید: <a href=\"%s%s%s&update=true\">ادامه</a>."},
    {"Addresshelper adding", "دستیار آدرس: افزودن"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "میزبان %s از طریق دستیار به دفترچه آدرس روتر افزوده شد. برای ادامه اینجا کلیک کنید: <a href=\"%s\">ادامه</a>."},
    {"Addresshelper forced update rejected", "دستیار آدرس: به‌روزرسانی اجباری رد شد"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "میزبان %s <font color=red>از قبل در دفترچه آدرس روتر هست</font>. <b>مراقب باشید: منبع این URL ممکن است مخرب باشد!</b> برای به‌روزرسانی رکورد اینجا کلیک کنید: <a href=\"%s%s%s&update=true\">ادامه</a>."},
    {"Addresshelper request", "دستیار آدرس: درخواست"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "برای افزودن میزبان <b>%s</b> به دفترچه آدرس روتر، اینجا کلیک کنید: <a href=\"%s%s%s\">ادامه</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "URL پراکسی خروجی ناشناخته است"},
    {"Cannot resolve upstream proxy", "نشانی پراکسی بالادستی قابل تشخیص نیست"},
    {"Cannot connect to upstream HTTP proxy", "اتصال به پراکسی HTTP بالادستی ممکن نیست"},
    {"Cannot connect", "اتصال ممکن نیست"},
    {"HTTP out proxy not implemented", "پراکسی خروجی HTTP پیاده‌سازی نشده است"},
    {"Cannot connect to upstream SOCKS proxy", "اتصال به پراکسی SOCKS بالادستی ممکن نیست"},
    {"Hostname is too long", "نام میزبان بیش از حد طولانی است"},
    {"SOCKS proxy error", "خطای پراکسی SOCKS"},
    {"Failed to send request to upstream", "ارسال درخواست به بالادست ناموفق بود"},

    // Console: page frame, menu and error line
    {"ERROR", "خطا"},
    {"Unknown page", "صفحه ناشناخته"},
    {"Main page", "صفحه اصلی"},
    {"Router commands", "فرمان‌های روتر"},
    {"Local Destinations", "مقصدهای محلی"},
    {"LeaseSets", "LeaseSetها"},
    {"Tunnels", "تونل‌ها"},
    {"Transit Tunnels", "تونل‌های گذری"},
    {"Transports", "ترابری‌ها"},
    {"I2P tunnels", "تونل‌های I2P"},
    {"SAM sessions", "نشست‌های SAM"},

    // Console: main page
    {"Uptime", "زمان فعالیت"},
    {"Network status", "وضعیت شبکه"},
    {"Network status v6", "وضعیت شبکه v6"},
    {"Stopping in", "زمان باقی‌مانده تا توقف"},
    {"Family", "خانواده"},
    {"Tunnel creation success rate", "نرخ موفقیت ساخت تونل"},
    {"Total tunnel creation success rate", "نرخ کل موفقیت ساخت تونل"},
    {"Received", "دریافتی"},
    {"Sent", "ارسالی"},
    {"Transit", "گذری"},
    {"Data path", "مسیر داده‌ها"},
    {"Hidden content. Press on text to see.", "محتوای پنهان. برای دیدن روی متن کلیک کنید."},
    {"Router Ident", "شناسه روتر"},
    {"Router Family", "خانواده روتر"},
    {"Router Caps", "قابلیت‌های روتر"},
    {"Version", "نسخه"},
    {"Our external address", "نشانی خارجی ما"},
    {"Unknown", "ناشناخته"},
    {"supported", "پشتیبانی می‌شود"},
    {"Routers", "روترها"},
    {"Floodfills", "فلادفیل‌ها"},
    {"Client Tunnels", "تونل‌های کلاینت"},
    {"Services", "سرویس‌ها"},
    {"Enabled", "فعال"},
    {"Disabled", "غیرفعال"},
    {"Proxy", "پراکسی"},

    // Console: network status words
    {"OK", "خوب"},
    {"Firewalled", "پشت دیوار آتش"},
    {"Mesh", "شبکه مش"},
    {"Testing", "در حال آزمایش"},
    {"Clock skew", "اختلاف ساعت"},
    {"Offline", "آفلاین"},
    {"Symmetric NAT", "NAT متقارن"},
    {"Full cone NAT", "NAT مخروط کامل"},
    {"No Descriptors", "بدون توصیفگر"},

    // Console: commands and their results
    {"Invalid token", "توکن نامعتبر"},
    {"StreamID can't be null", "StreamID نمی‌تواند صفر باشد"},
    {"Destination not found", "مقصد پیدا نشد"},
    {"Stream closed", "جریان بسته شد"},
    {"Stream not found or already was closed", "جریان پیدا نشد یا قبلاً بسته شده است"},
    {"LeaseSet expiration time updated", "زمان انقضای LeaseSet به‌روز شد"},
    {"LeaseSet is not found or already expired", "LeaseSet پیدا نشد یا قبلاً منقضی شده است"},
    {"Such destination is not found", "چنین مقصدی پیدا نشد"},
    {"Domain must end with .i2p", "دامنه باید به .i2p ختم شود"},
    {"Domain can't end with .b32.i2p", "دامنه نمی‌تواند به .b32.i2p ختم شود"},
    {"SUCCESS", "موفق"},
    {"Register at reg.i2p", "ثبت در reg.i2p"},
    {"Description", "توضیحات"},
    {"A bit information about service on domain", "کمی اطلاعات درباره سرویس روی دامنه"},
    {"Submit", "ارسال"},
    {"Unknown command", "فرمان ناشناخته"},
    {"Command accepted", "فرمان پذیرفته شد"},
    {"Back to commands list", "بازگشت به فهرست فرمان‌ها"},
    {"Return to destination page", "بازگشت به صفحه مقصد"},
    {"You will be redirected in %d seconds", "تا %d ثانیه دیگر منتقل می‌شوید"},
    {"Run peer test", "اجرای آزمون همتا"},
    {"Reload tunnels configuration", "بارگذاری دوباره پیکربندی تونل‌ها"},
    {"Decline transit tunnels", "رد تونل‌های گذری"},
    {"Accept transit tunnels", "پذیرش تونل‌های گذری"},
    {"Cancel graceful shutdown", "لغو خاموشی تدریجی"},
    {"Start graceful shutdown", "شروع خاموشی تدریجی"},
    {"Force shutdown", "خاموشی فوری"},
    {"Reload external CSS styles", "بارگذاری دوباره سبک‌های CSS خارجی"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>توجه:</b> کارهایی که اینجا انجام می‌شوند ماندگار نیستند و فایل‌های پیکربندی شما را تغییر نمی‌دهند."},
    {"Logging level", "سطح گزارش‌گیری"},
    {"Transit tunnels limit", "سقف تونل‌های گذری"},
    {"Change", "تغییر"},
    {"Change language", "تغییر زبان"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "مقصد محلی"},
    {"Streams", "جریان‌ها"},
    {"Close stream", "بستن جریان"},
    {"Encrypted B33 address", "نشانی B33 رمزشده"},
    {"Address registration line", "خط ثبت نشانی"},
    {"Domain", "دامنه"},
    {"Generate", "ساختن"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>توجه:</b> رشته حاصل فقط برای ثبت دامنه‌های سطح دوم (example.i2p) به کار می‌رود. برای ثبت زیردامنه‌ها از norvad-tools استفاده کنید."},
    {"Address", "نشانی"},
    {"Type", "نوع"},
    {"EncType", "نوع رمزنگاری"},
    {"Expire LeaseSet", "منقضی کردن LeaseSet"},
    {"Inbound tunnels", "تونل‌های ورودی"},
    {"Outbound tunnels", "تونل‌های خروجی"},
    {"Tags", "برچسب‌ها"},
    {"Incoming", "ورودی"},
    {"Outgoing", "خروجی"},
    {"Destination", "مقصد"},
    {"Amount", "تعداد"},
    {"Incoming Tags", "برچسب‌های ورودی"},
    {"Tags sessions", "نشست‌های برچسب"},
    {"Status", "وضعیت"},
    {"I2CP is not enabled", "I2CP فعال نیست"},
    {"I2CP session not found", "نشست I2CP پیدا نشد"},
    {"%dms", "%d میلی‌ثانیه"},
    {"exploratory", "اکتشافی"},
    {"building", "در حال ساخت"},
    {"failed", "ناموفق"},
    {"established", "برقرار"},
    {"expiring", "رو به انقضا"},
    {"unknown", "ناشناخته"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "اندازه صف"},
    {"no transit tunnels currently built", "در حال حاضر هیچ تونل گذری ساخته نشده است"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM غیرفعال است"},
    {"no sessions currently running", "در حال حاضر هیچ نشستی در حال اجرا نیست"},
    {"SAM session not found", "نشست SAM پیدا نشد"},
    {"SAM Session", "نشست SAM"},
    {"Server Tunnels", "تونل‌های سرور"},
    {"Client Forwards", "هدایت‌های کلاینت"},
    {"Server Forwards", "هدایت‌های سرور"},

    // Console: lease sets page
    {"Invalid", "نامعتبر"},
    {"Store type", "نوع ذخیره‌سازی"},
    {"Expires", "انقضا"},
    {"Non Expired Leases", "اجاره‌های منقضی‌نشده"},
    {"Gateway", "دروازه"},
    {"TunnelID", "شناسه تونل"},
    {"EndDate", "تاریخ پایان"},
    {"floodfill mode is disabled", "حالت فلادفیل غیرفعال است"},
};

// Both forms in a row are the same text because a Persian noun stays singular after a number, so 1
// day and 5 days use the same word. The repeat is still needed: plural returns 1 for counts of 2
// and more, and the row must have a form at that index. Dropping the second entry as a duplicate
// would leave those counts without a text. The keys keep the English plural, so the phrase is
// listed under "%d days" even for a count of 1.
const Locale::Plurals plurals{
    {"%d days", {"%d روز", "%d روز"}},
    {"%d hours", {"%d ساعت", "%d ساعت"}},
    {"%d minutes", {"%d دقیقه", "%d دقیقه"}},
    {"%d seconds", {"%d ثانیه", "%d ثانیه"}},
};

// Puts 0 and 1 together, unlike the Italian rule, which sends 0 to the plural: here 0 and 1 give
// index 0, while 2 and 21 give index 1. With the present table the wording does not depend on the
// result, as both forms of a row match, but the index still has to be 0 or 1 to stay inside the
// row. The test is n <= 1, so a negative count would also land on form 0.
int plural(int n) { return rules::ZeroOneOther(n); }

// The languages table stores this function's address rather than a finished Locale, so a Persian
// one is built when the function is called and not merely because the program contains the
// language. Separate calls make separate objects, and shared ownership frees an object when its
// last pointer goes away. The tables it reads are globals of this file, so a call from another
// file's static initializer may come before they are set up.
std::shared_ptr<const Locale> GetLocale() {
  // strings and the other names are found in namespace persian before the enclosing namespaces are
  // tried. They are passed as const objects, so the constructor cannot move their contents out,
  // and the next call finds them complete. plural is given as a function pointer, which lets the
  // Locale apply this rule to counts that come later. The positions matter: key, flag, strings,
  // plurals, rule. If memory runs out, make_shared throws std::bad_alloc instead of returning
  // null.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace persian
}  // namespace i18n
}  // namespace i2p
