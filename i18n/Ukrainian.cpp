// Ukrainian: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace ukrainian {

// Supplies the Ukrainian locale: a table of fixed texts keyed by their English wording, a table of
// counted time units with three forms each, and a function that tells which form a count needs.
// GetLocale gathers these, with the language name and the text direction, into one Locale object.
// The tables are constants built during static initialization, in the order they are written here.
// GetLocale reads them, so it must not be called from the initializer of a static object in
// another source file, where the tables may not exist yet.
const std::string language = "ukrainian";
// Cyrillic is written from left to right, hence false. As a const at namespace scope this flag is
// local to its source file, like the name above and the two tables below. The functions plural and
// GetLocale are not, so the enclosing language namespace is what keeps them from clashing with
// functions of the same name for another language.
const bool rtl = false;

// The left text is the key and has to match the program's wording exactly, with its capitals, full
// stops and odd grammar: "Unknown" and "unknown" are separate entries, and their translations
// differ in the capital too. Placeholders take their arguments by position, so a translation keeps
// their number, type and order. The update page has four %s: the host first, then three that make
// up the link. Tags, escaped quotes and "&update=true" are part of the page and stay as they are,
// while a link label such as "Continue" is translated inside the longer text.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Помилка проксі"},
    {"Proxy info", "Інформація проксі"},
    {"Proxy error: Host not found", "Помилка проксі: вузол не знайдено"},
    {"Remote host not found in router's addressbook", "Віддалений вузол не знайдено в адресній книзі роутера"},
    {"You may try to find this host on jump services below",
     "Ви можете спробувати знайти цей вузол через один із джамп-сервісів нижче"},
    {"Invalid request", "Некоректний запит"},
    {"Proxy unable to parse your request", "Проксі не може розібрати ваш запит"},
    {"Invalid request URI", "Некоректний URI запиту"},
    {"Can't detect destination host from request", "Не вдається визначити вузол призначення із запиту"},
    {"Outproxy failure", "Помилка зовнішнього проксі"},
    {"Bad outproxy settings", "Неправильні налаштування зовнішнього проксі"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Вузол %s знаходиться поза мережею I2P, а зовнішній проксі не ввімкнено"},
    {"Host is down", "Вузол недоступний"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Не вдається встановити з'єднання із запитаним вузлом, можливо, він недоступний. Будь ласка, спробуйте пізніше."},
    {"CONNECT error", "Помилка CONNECT"},
    {"Failed to connect", "Не вдалося з'єднатися"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Адресний помічник не підтримується"},
    {"Addresshelper update", "Адресний помічник: оновлення"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Вузол %s <font color=red>вже є в адресній книзі роутера</font>. Натисніть тут, щоб оновити запис: <a href=\"%s%s%s&update=true\">Продовжити</a>."},
    {"Addresshelper adding", "Адресний помічник: додавання"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Вузол %s додано до адресної книги роутера через помічник. Натисніть тут, щоб перейти: <a href=\"%s\">Продовжити</a>."},
    {"Addresshelper forced update rejected", "Адресний помічник: примусове оновлення відхилено"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Вузол %s <font color=red>вже є в адресній книзі роутера</font>. <b>Будьте обережні: джерело цього посилання може бути шкідливим!</b> Натисніть тут, щоб оновити запис: <a href=\"%s%s%s&update=true\">Продовжити</a>."},
    {"Addresshelper request", "Адресний помічник: запит"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Щоб додати вузол <b>%s</b> до адресної книги роутера, натисніть тут: <a href=\"%s%s%s\">Продовжити</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Невідомий URL зовнішнього проксі"},
    {"Cannot resolve upstream proxy", "Не вдається розв'язати адресу вищого проксі"},
    {"Cannot connect to upstream HTTP proxy", "Не вдається під'єднатися до вищого HTTP-проксі"},
    {"Cannot connect", "Не вдається під'єднатися"},
    {"HTTP out proxy not implemented", "Зовнішній HTTP-проксі не підтримується"},
    {"Cannot connect to upstream SOCKS proxy", "Не вдається під'єднатися до вищого SOCKS-проксі"},
    {"Hostname is too long", "Ім'я вузла надто довге"},
    {"SOCKS proxy error", "Помилка SOCKS-проксі"},
    {"Failed to send request to upstream", "Не вдалося надіслати запит вищому проксі"},

    // Console: page frame, menu and error line
    {"ERROR", "ПОМИЛКА"},
    {"Unknown page", "Невідома сторінка"},
    {"Main page", "Головна"},
    {"Router commands", "Команди роутера"},
    {"Local Destinations", "Локальні призначення"},
    {"LeaseSets", "Лізсети"},
    {"Tunnels", "Тунелі"},
    {"Transit Tunnels", "Транзитні тунелі"},
    {"Transports", "Транспорти"},
    {"I2P tunnels", "I2P-тунелі"},
    {"SAM sessions", "SAM-сесії"},

    // Console: main page
    {"Uptime", "У мережі"},
    {"Network status", "Стан мережі"},
    {"Network status v6", "Стан мережі v6"},
    {"Stopping in", "Зупинка через"},
    {"Family", "Сімейство"},
    {"Tunnel creation success rate", "Успішність побудови тунелів"},
    {"Total tunnel creation success rate", "Загальна успішність побудови тунелів"},
    {"Received", "Отримано"},
    {"Sent", "Надіслано"},
    {"Transit", "Транзит"},
    {"Data path", "Каталог даних"},
    {"Hidden content. Press on text to see.", "Прихований вміст. Натисніть на текст, щоб побачити."},
    {"Router Ident", "Ідентифікатор роутера"},
    {"Router Family", "Сімейство роутера"},
    {"Router Caps", "Прапорці роутера"},
    {"Version", "Версія"},
    {"Our external address", "Наша зовнішня адреса"},
    {"Unknown", "Невідомо"},
    {"supported", "підтримується"},
    {"Routers", "Роутери"},
    {"Floodfills", "Флудфіли"},
    {"Client Tunnels", "Клієнтські тунелі"},
    {"Services", "Сервіси"},
    {"Enabled", "Увімкнено"},
    {"Disabled", "Вимкнено"},
    {"Proxy", "Проксі"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "За брандмауером"},
    {"Mesh", "Mesh-мережа"},
    {"Testing", "Тестування"},
    {"Clock skew", "Розбіжність годинника"},
    {"Offline", "Поза мережею"},
    {"Symmetric NAT", "Симетричний NAT"},
    {"Full cone NAT", "Full cone NAT"},
    {"No Descriptors", "Немає дескрипторів"},

    // Console: commands and their results
    {"Invalid token", "Неправильний токен"},
    {"StreamID can't be null", "StreamID не може бути нульовим"},
    {"Destination not found", "Призначення не знайдено"},
    {"Stream closed", "Потік закрито"},
    {"Stream not found or already was closed", "Потік не знайдено або вже закрито"},
    {"LeaseSet expiration time updated", "Час дії лізсету оновлено"},
    {"LeaseSet is not found or already expired", "Лізсет не знайдено або його строк уже минув"},
    {"Such destination is not found", "Такого призначення не знайдено"},
    {"Domain must end with .i2p", "Домен має закінчуватися на .i2p"},
    {"Domain can't end with .b32.i2p", "Домен не може закінчуватися на .b32.i2p"},
    {"SUCCESS", "УСПІШНО"},
    {"Register at reg.i2p", "Зареєструвати на reg.i2p"},
    {"Description", "Опис"},
    {"A bit information about service on domain", "Трохи інформації про сервіс на домені"},
    {"Submit", "Надіслати"},
    {"Unknown command", "Невідома команда"},
    {"Command accepted", "Команду прийнято"},
    {"Back to commands list", "Назад до списку команд"},
    {"Return to destination page", "Повернутися на сторінку призначення"},
    {"You will be redirected in %d seconds", "Вас буде переспрямовано через %d секунд"},
    {"Run peer test", "Запустити тест пірів"},
    {"Reload tunnels configuration", "Перезавантажити конфігурацію тунелів"},
    {"Decline transit tunnels", "Відхиляти транзитні тунелі"},
    {"Accept transit tunnels", "Приймати транзитні тунелі"},
    {"Cancel graceful shutdown", "Скасувати плавну зупинку"},
    {"Start graceful shutdown", "Почати плавну зупинку"},
    {"Force shutdown", "Негайна зупинка"},
    {"Reload external CSS styles", "Перезавантажити зовнішні стилі CSS"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Примітка:</b> дії, виконані тут, не зберігаються і не змінюють ваші файли конфігурації."},
    {"Logging level", "Рівень журналювання"},
    {"Transit tunnels limit", "Ліміт транзитних тунелів"},
    {"Change", "Змінити"},
    {"Change language", "Змінити мову"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Локальне призначення"},
    {"Streams", "Потоки"},
    {"Close stream", "Закрити потік"},
    {"Encrypted B33 address", "Зашифрована адреса B33"},
    {"Address registration line", "Рядок реєстрації адреси"},
    {"Domain", "Домен"},
    {"Generate", "Згенерувати"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Примітка:</b> отриманий рядок придатний лише для реєстрації доменів другого рівня (example.i2p). Для реєстрації піддоменів використовуйте norvad-tools."},
    {"Address", "Адреса"},
    {"Type", "Тип"},
    {"EncType", "Тип шифрування"},
    {"Expire LeaseSet", "Завершити строк дії лізсету"},
    {"Inbound tunnels", "Вхідні тунелі"},
    {"Outbound tunnels", "Вихідні тунелі"},
    {"Tags", "Теги"},
    {"Incoming", "Вхідні"},
    {"Outgoing", "Вихідні"},
    {"Destination", "Призначення"},
    {"Amount", "Кількість"},
    {"Incoming Tags", "Вхідні теги"},
    {"Tags sessions", "Сесії тегів"},
    {"Status", "Стан"},
    {"I2CP is not enabled", "I2CP не ввімкнено"},
    {"I2CP session not found", "I2CP-сесію не знайдено"},
    {"%dms", "%d мс"},
    {"exploratory", "дослідницький"},
    {"building", "будується"},
    {"failed", "невдалий"},
    {"established", "працює"},
    {"expiring", "спливає"},
    {"unknown", "невідомо"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Розмір черги"},
    {"no transit tunnels currently built", "зараз немає побудованих транзитних тунелів"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM вимкнено"},
    {"no sessions currently running", "зараз немає запущених сесій"},
    {"SAM session not found", "SAM-сесію не знайдено"},
    {"SAM Session", "SAM-сесія"},
    {"Server Tunnels", "Серверні тунелі"},
    {"Client Forwards", "Клієнтські переспрямування"},
    {"Server Forwards", "Серверні переспрямування"},

    // Console: lease sets page
    {"Invalid", "Некоректний"},
    {"Store type", "Тип зберігання"},
    {"Expires", "Спливає"},
    {"Non Expired Leases", "Чинні лізи"},
    {"Gateway", "Шлюз"},
    {"TunnelID", "ID тунелю"},
    {"EndDate", "Дата завершення"},
    {"floodfill mode is disabled", "режим флудфілу вимкнено"},
};

// Each key is the English plural with its %d, and each list holds the forms in the order one, few,
// many. Ukrainian says 1 or 21 "день", 2 to 4 or 22 to 24 "дні", and 0, 5 to 20 or 25 "днів". The
// first forms for hours, minutes and seconds are accusative ("годину", not "година"), since they
// have to read on after a label such as "Зупинка через"; for "день" both cases look the same. The
// order has to agree with the plural function, so neither can be changed alone.
const Locale::Plurals plurals{
    {"%d days", {"%d день", "%d дні", "%d днів"}},
    {"%d hours", {"%d годину", "%d години", "%d годин"}},
    {"%d minutes", {"%d хвилину", "%d хвилини", "%d хвилин"}},
    {"%d seconds", {"%d секунду", "%d секунди", "%d секунд"}},
};

// The choice is left to the shared East Slavic rule, because the last digit is not enough to make
// it: 21 goes with 1, yet 11 goes with 5, and 22 goes with 2, yet 12 goes with 5. This thin
// wrapper gives the language a function of its own to hand to Locale. A different rule may be put
// here only together with a matching number and order of forms in the table above.
int plural(int n) { return rules::OneFewManyEastSlavic(n); }

// Makes a new object on each call and keeps no reference to it, so two calls give two separate
// locales, and a caller that wants to share one has to hold on to the pointer. The object lives as
// long as some shared_ptr refers to it. Because it is const, callers can read the texts but cannot
// change them through this pointer.
std::shared_ptr<const Locale> GetLocale() {
  // The function plural is passed by name, not called: it has no count to work on yet, and the
  // count is known only when a text is needed. If memory runs out, make_shared throws instead of
  // returning null, so the result needs no null test.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace ukrainian
}  // namespace i18n
}  // namespace i2p
