// Russian: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace russian {

// Holds the Russian texts and the Russian way of counting, and packs both into a Locale when
// asked. GetLocale is the way out for all of it: it reads the constants defined above it and
// passes the function plural along, so that number-dependent texts can be matched to one of three
// noun forms. The constants have internal linkage, while the two functions are visible to other
// source files and rely on the enclosing russian namespace to stay distinct from functions of the
// same name for another language. Nothing here changes after static initialisation, which has to
// be finished before GetLocale is called.
const std::string language = "russian";
// Cyrillic runs from left to right like Latin, so the flag is false even though the script
// differs. It describes direction only and says nothing about the alphabet or encoding. Mixed
// entries such as "I2P-туннели" or "SAM-сессия" therefore need no direction marks between their
// Latin and Cyrillic parts.
const bool rtl = false;

// The left text of a pair is what gets looked up, so a change of wording there must be made
// wherever that text is requested too. The right text may be reordered freely around its
// placeholders, but not the placeholders themselves: in the "added to router's addressbook" entry
// the first %s is the host and the second the link target. Tags and escaped quotes must survive
// translation, or the page markup breaks. The redirect text has a single form here and does not
// pass through plural; its "секунд" is the form used with 5, as in "через 5 секунд".
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Ошибка прокси"},
    {"Proxy info", "Информация прокси"},
    {"Proxy error: Host not found", "Ошибка прокси: узел не найден"},
    {"Remote host not found in router's addressbook", "Удалённый узел не найден в адресной книге роутера"},
    {"You may try to find this host on jump services below",
     "Вы можете попробовать найти этот узел через один из джамп-сервисов ниже"},
    {"Invalid request", "Некорректный запрос"},
    {"Proxy unable to parse your request", "Прокси не может разобрать ваш запрос"},
    {"Invalid request URI", "Некорректный URI запроса"},
    {"Can't detect destination host from request", "Не удаётся определить узел назначения из запроса"},
    {"Outproxy failure", "Ошибка внешнего прокси"},
    {"Bad outproxy settings", "Неверные настройки внешнего прокси"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Узел %s находится вне сети I2P, а внешний прокси не включён"},
    {"Host is down", "Узел недоступен"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Не удаётся установить соединение с запрошенным узлом, возможно, он недоступен. Пожалуйста, повторите попытку позже."},
    {"CONNECT error", "Ошибка CONNECT"},
    {"Failed to connect", "Не удалось соединиться"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Адресный помощник не поддерживается"},
    {"Addresshelper update", "Адресный помощник: обновление"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Узел %s <font color=red>уже есть в адресной книге роутера</font>. Нажмите здесь, чтобы обновить запись: <a href=\"%s%s%s&update=true\">Продолжить</a>."},
    {"Addresshelper adding", "Адресный помощник: добавление"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Узел %s добавлен в адресную книгу роутера через помощник. Нажмите здесь, чтобы перейти: <a href=\"%s\">Продолжить</a>."},
    {"Addresshelper forced update rejected", "Адресный помощник: принудительное обновление отклонено"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Узел %s <font color=red>уже есть в адресной книге роутера</font>. <b>Будьте осторожны: источник этой ссылки может быть вредоносным!</b> Нажмите здесь, чтобы обновить запись: <a href=\"%s%s%s&update=true\">Продолжить</a>."},
    {"Addresshelper request", "Адресный помощник: запрос"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Чтобы добавить узел <b>%s</b> в адресную книгу роутера, нажмите здесь: <a href=\"%s%s%s\">Продолжить</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Неизвестный URL внешнего прокси"},
    {"Cannot resolve upstream proxy", "Не удаётся разрешить адрес вышестоящего прокси"},
    {"Cannot connect to upstream HTTP proxy", "Не удаётся подключиться к вышестоящему HTTP-прокси"},
    {"Cannot connect", "Не удаётся подключиться"},
    {"HTTP out proxy not implemented", "Внешний HTTP-прокси не поддерживается"},
    {"Cannot connect to upstream SOCKS proxy", "Не удаётся подключиться к вышестоящему SOCKS-прокси"},
    {"Hostname is too long", "Слишком длинное имя узла"},
    {"SOCKS proxy error", "Ошибка SOCKS-прокси"},
    {"Failed to send request to upstream", "Не удалось отправить запрос вышестоящему прокси"},

    // Console: page frame, menu and error line
    {"ERROR", "ОШИБКА"},
    {"Unknown page", "Неизвестная страница"},
    {"Main page", "Главная"},
    {"Router commands", "Команды роутера"},
    {"Local Destinations", "Локальные назначения"},
    {"LeaseSets", "Лизсеты"},
    {"Tunnels", "Туннели"},
    {"Transit Tunnels", "Транзитные туннели"},
    {"Transports", "Транспорты"},
    {"I2P tunnels", "I2P-туннели"},
    {"SAM sessions", "SAM-сессии"},

    // Console: main page
    {"Uptime", "В сети"},
    {"Network status", "Сетевой статус"},
    {"Network status v6", "Сетевой статус v6"},
    {"Stopping in", "Остановка через"},
    {"Family", "Семейство"},
    {"Tunnel creation success rate", "Успешность построения туннелей"},
    {"Total tunnel creation success rate", "Общая успешность построения туннелей"},
    {"Received", "Получено"},
    {"Sent", "Отправлено"},
    {"Transit", "Транзит"},
    {"Data path", "Каталог данных"},
    {"Hidden content. Press on text to see.", "Скрытое содержимое. Нажмите на текст, чтобы показать."},
    {"Router Ident", "Идентификатор роутера"},
    {"Router Family", "Семейство роутера"},
    {"Router Caps", "Флаги роутера"},
    {"Version", "Версия"},
    {"Our external address", "Наш внешний адрес"},
    {"Unknown", "Неизвестно"},
    {"supported", "поддерживается"},
    {"Routers", "Роутеры"},
    {"Floodfills", "Флудфилы"},
    {"Client Tunnels", "Клиентские туннели"},
    {"Services", "Сервисы"},
    {"Enabled", "Включён"},
    {"Disabled", "Выключен"},
    {"Proxy", "Прокси"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "За брандмауэром"},
    {"Mesh", "Mesh-сеть"},
    {"Testing", "Тестирование"},
    {"Clock skew", "Рассинхронизация часов"},
    {"Offline", "Отключён"},
    {"Symmetric NAT", "Симметричный NAT"},
    {"Full cone NAT", "Full cone NAT"},
    {"No Descriptors", "Нет дескрипторов"},

    // Console: commands and their results
    {"Invalid token", "Неверный токен"},
    {"StreamID can't be null", "StreamID не может быть нулевым"},
    {"Destination not found", "Назначение не найдено"},
    {"Stream closed", "Поток закрыт"},
    {"Stream not found or already was closed", "Поток не найден или уже закрыт"},
    {"LeaseSet expiration time updated", "Время действия лизсета обновлено"},
    {"LeaseSet is not found or already expired", "Лизсет не найден или уже истёк"},
    {"Such destination is not found", "Такое назначение не найдено"},
    {"Domain must end with .i2p", "Домен должен оканчиваться на .i2p"},
    {"Domain can't end with .b32.i2p", "Домен не может оканчиваться на .b32.i2p"},
    {"SUCCESS", "УСПЕШНО"},
    {"Register at reg.i2p", "Зарегистрировать на reg.i2p"},
    {"Description", "Описание"},
    {"A bit information about service on domain", "Немного информации о сервисе на домене"},
    {"Submit", "Отправить"},
    {"Unknown command", "Неизвестная команда"},
    {"Command accepted", "Команда принята"},
    {"Back to commands list", "Назад к списку команд"},
    {"Return to destination page", "Вернуться на страницу назначения"},
    {"You will be redirected in %d seconds", "Вы будете перенаправлены через %d секунд"},
    {"Run peer test", "Запустить тест пиров"},
    {"Reload tunnels configuration", "Перезагрузить конфигурацию туннелей"},
    {"Decline transit tunnels", "Отклонять транзитные туннели"},
    {"Accept transit tunnels", "Принимать транзитные туннели"},
    {"Cancel graceful shutdown", "Отменить плавную остановку"},
    {"Start graceful shutdown", "Начать плавную остановку"},
    {"Force shutdown", "Немедленная остановка"},
    {"Reload external CSS styles", "Перезагрузить внешние стили CSS"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Примечание:</b> действия, выполненные здесь, не сохраняются и не изменяют ваши файлы конфигурации."},
    {"Logging level", "Уровень журналирования"},
    {"Transit tunnels limit", "Лимит транзитных туннелей"},
    {"Change", "Изменить"},
    {"Change language", "Сменить язык"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Локальное назначение"},
    {"Streams", "Потоки"},
    {"Close stream", "Закрыть поток"},
    {"Encrypted B33 address", "Зашифрованный адрес B33"},
    {"Address registration line", "Строка регистрации адреса"},
    {"Domain", "Домен"},
    {"Generate", "Сгенерировать"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Примечание:</b> полученная строка подходит только для регистрации доменов второго уровня (example.i2p). Для регистрации поддоменов используйте norvad-tools."},
    {"Address", "Адрес"},
    {"Type", "Тип"},
    {"EncType", "Тип шифрования"},
    {"Expire LeaseSet", "Завершить срок действия лизсета"},
    {"Inbound tunnels", "Входящие туннели"},
    {"Outbound tunnels", "Исходящие туннели"},
    {"Tags", "Теги"},
    {"Incoming", "Входящие"},
    {"Outgoing", "Исходящие"},
    {"Destination", "Назначение"},
    {"Amount", "Количество"},
    {"Incoming Tags", "Входящие теги"},
    {"Tags sessions", "Сессии тегов"},
    {"Status", "Состояние"},
    {"I2CP is not enabled", "I2CP не включён"},
    {"I2CP session not found", "I2CP-сессия не найдена"},
    {"%dms", "%d мс"},
    {"exploratory", "исследовательский"},
    {"building", "строится"},
    {"failed", "неудачный"},
    {"established", "работает"},
    {"expiring", "истекает"},
    {"unknown", "неизвестно"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Размер очереди"},
    {"no transit tunnels currently built", "сейчас нет построенных транзитных туннелей"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM выключен"},
    {"no sessions currently running", "сейчас нет запущенных сессий"},
    {"SAM session not found", "SAM-сессия не найдена"},
    {"SAM Session", "SAM-сессия"},
    {"Server Tunnels", "Серверные туннели"},
    {"Client Forwards", "Клиентские перенаправления"},
    {"Server Forwards", "Серверные перенаправления"},

    // Console: lease sets page
    {"Invalid", "Некорректный"},
    {"Store type", "Тип хранения"},
    {"Expires", "Истекает"},
    {"Non Expired Leases", "Неистёкшие лизы"},
    {"Gateway", "Шлюз"},
    {"TunnelID", "ID туннеля"},
    {"EndDate", "Дата окончания"},
    {"floodfill mode is disabled", "режим флудфила выключен"},
};

// Russian needs three noun forms, listed in the order one, few, many: "1 день", "2 дня", "5 дней".
// Minutes and seconds have the accusative as their first form, "минуту" and "секунду", because a
// duration follows a preposition in texts such as "Остановка через", giving "через 1 минуту".
// Replacing them with the dictionary forms "минута" and "секунда" would break that phrase. For
// days and hours the two cases look the same, so the difference does not show there.
const Locale::Plurals plurals{
    {"%d days", {"%d день", "%d дня", "%d дней"}},
    {"%d hours", {"%d час", "%d часа", "%d часов"}},
    {"%d minutes", {"%d минуту", "%d минуты", "%d минут"}},
    {"%d seconds", {"%d секунду", "%d секунды", "%d секунд"}},
};

// Picks among the three forms through the shared East Slavic rule. In Russian the last digits
// decide, not the size of the number: 1, 21 and 101 take the first form, 2 to 4 and 22 to 24 the
// second, and 5 to 20 the third. The teens are the exception to the last-digit pattern, so 11 is
// "11 дней" although 21 is "21 день". A simple test for n equal to 1 would therefore get 21 wrong.
int plural(int n) { return rules::OneFewManyEastSlavic(n); }

// Hands the caller shared ownership of a newly made, read-only Locale. Calling it again is
// harmless but allocates another object, so comparing the returned pointers does not tell whether
// two callers use the same language. It takes no arguments and reads only constants that stay
// unchanged after start-up, so the order in which languages are requested has no influence on the
// result. An exception from the allocation or from the Locale constructor passes through to the
// caller.
std::shared_ptr<const Locale> GetLocale() {
  // make_shared forwards these five values to the constructor, so their order must follow its
  // parameter list. The names resolve to the constants of this namespace, which is why the same
  // line can serve another language unchanged. Passing plural beside plurals keeps the three-form
  // lists and the rule that selects from them in one object: with a count of 3, the few form of
  // "%d hours" is wanted, which gives "3 часа". A rule for two forms would leave the third entry
  // of each list unreachable.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace russian
}  // namespace i18n
}  // namespace i2p
