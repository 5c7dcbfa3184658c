// Spanish: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace spanish {

// Supplies the Spanish side of the interface: a table of fixed texts keyed by their English
// wording, a smaller table for counted time units, and the function that chooses between the forms
// of a unit. GetLocale() is where they meet: it passes both tables, the function, the language
// name and the writing direction to a new Locale and returns that as a shared, read-only object.
// The constants are built at program start and do not change afterwards. GetLocale() must
// therefore not be called while globals of another source file are being initialized, because the
// order between source files is not fixed.
const std::string language = "spanish";
// Spanish is written from left to right, so the right-to-left flag is off. It goes to the Locale
// as the second constructor argument, next to the language name.
const bool rtl = false;

// On the left the English text, which is the key, and on the right the Spanish text. A key must
// match the English wording exactly, capitals and punctuation included: "Unknown" and "unknown"
// are two entries, "Desconocido" and "desconocido". Placeholders are filled by position, so a
// translation must keep their number, type and order. The record update link has four %s: the
// first is the host name, and the other three stand side by side in the href, before &update=true.
// Moving the host name behind the link would put a piece of the address where the name belongs.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Error del proxy"},
    {"Proxy info", "Información del proxy"},
    {"Proxy error: Host not found", "Error del proxy: host no encontrado"},
    {"Remote host not found in router's addressbook",
     "El host remoto no se encuentra en la libreta de direcciones del router"},
    {"You may try to find this host on jump services below",
     "Puede intentar encontrar este host en los servicios de salto de abajo"},
    {"Invalid request", "Solicitud no válida"},
    {"Proxy unable to parse your request", "El proxy no puede analizar su solicitud"},
    {"Invalid request URI", "URI de solicitud no válida"},
    {"Can't detect destination host from request",
     "No se puede determinar el host de destino a partir de la solicitud"},
    {"Outproxy failure", "Fallo del proxy de salida"},
    {"Bad outproxy settings", "Configuración incorrecta del proxy de salida"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "El host %s no está dentro de la red I2P, pero el proxy de salida no está activado"},
    {"Host is down", "El host no responde"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "No se puede establecer la conexión con el host solicitado, puede que no esté disponible. Vuelva a intentarlo más tarde."},
    {"CONNECT error", "Error de CONNECT"},
    {"Failed to connect", "No se pudo conectar"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "El asistente de direcciones no está admitido"},
    {"Addresshelper update", "Asistente de direcciones: actualización"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "El host %s <font color=red>ya está en la libreta de direcciones del router</font>. Pulse aquí para actualizar el registro: <a href=\"%s%s%s&update=true\">Continuar</a>."},
    {"Addresshelper adding", "Asistente de direcciones: alta"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "El host %s se ha añadido a la libreta de direcciones del router desde el asistente. Pulse aquí para continuar: <a href=\"%s\">Continuar</a>."},
    {"Addresshelper forced update rejected", "Asistente de direcciones: actualización forzada rechazada"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "El host %s <font color=red>ya está en la libreta de direcciones del router</font>. <b>Cuidado: ¡el origen de esta URL puede ser malicioso!</b> Pulse aquí para actualizar el registro: <a href=\"%s%s%s&update=true\">Continuar</a>."},
    {"Addresshelper request", "Asistente de direcciones: solicitud"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Para añadir el host <b>%s</b> a la libreta de direcciones del router, pulse aquí: <a href=\"%s%s%s\">Continuar</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "URL del proxy de salida desconocida"},
    {"Cannot resolve upstream proxy", "No se puede resolver el proxy superior"},
    {"Cannot connect to upstream HTTP proxy", "No se puede conectar al proxy HTTP superior"},
    {"Cannot connect", "No se puede conectar"},
    {"HTTP out proxy not implemented", "El proxy de salida HTTP no está implementado"},
    {"Cannot connect to upstream SOCKS proxy", "No se puede conectar al proxy SOCKS superior"},
    {"Hostname is too long", "El nombre de host es demasiado largo"},
    {"SOCKS proxy error", "Error del proxy SOCKS"},
    {"Failed to send request to upstream", "No se pudo enviar la solicitud al proxy superior"},

    // Console: page frame, menu and error line
    {"ERROR", "ERROR"},
    {"Unknown page", "Página desconocida"},
    {"Main page", "Página principal"},
    {"Router commands", "Comandos del router"},
    {"Local Destinations", "Destinos locales"},
    {"LeaseSets", "LeaseSets"},
    {"Tunnels", "Túneles"},
    {"Transit Tunnels", "Túneles de tránsito"},
    {"Transports", "Transportes"},
    {"I2P tunnels", "Túneles I2P"},
    {"SAM sessions", "Sesiones SAM"},

    // Console: main page
    {"Uptime", "Tiempo en línea"},
    {"Network status", "Estado de la red"},
    {"Network status v6", "Estado de la red v6"},
    {"Stopping in", "Apagado en"},
    {"Family", "Familia"},
    {"Tunnel creation success rate", "Tasa de éxito en la creación de túneles"},
    {"Total tunnel creation success rate", "Tasa total de éxito en la creación de túneles"},
    {"Received", "Recibido"},
    {"Sent", "Enviado"},
    {"Transit", "Tránsito"},
    {"Data path", "Ruta de datos"},
    {"Hidden content. Press on text to see.", "Contenido oculto. Pulse en el texto para verlo."},
    {"Router Ident", "Identificador del router"},
    {"Router Family", "Familia del router"},
    {"Router Caps", "Capacidades del router"},
    {"Version", "Versión"},
    {"Our external address", "Nuestra dirección externa"},
    {"Unknown", "Desconocido"},
    {"supported", "admitido"},
    {"Routers", "Routers"},
    {"Floodfills", "Floodfills"},
    {"Client Tunnels", "Túneles de cliente"},
    {"Services", "Servicios"},
    {"Enabled", "Activado"},
    {"Disabled", "Desactivado"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Tras un cortafuegos"},
    {"Mesh", "Malla"},
    {"Testing", "Probando"},
    {"Clock skew", "Desfase del reloj"},
    {"Offline", "Sin conexión"},
    {"Symmetric NAT", "NAT simétrico"},
    {"Full cone NAT", "NAT de cono completo"},
    {"No Descriptors", "Sin descriptores"},

    // Console: commands and their results
    {"Invalid token", "Token no válido"},
    {"StreamID can't be null", "El StreamID no puede ser nulo"},
    {"Destination not found", "Destino no encontrado"},
    {"Stream closed", "Flujo cerrado"},
    {"Stream not found or already was closed", "Flujo no encontrado o ya cerrado"},
    {"LeaseSet expiration time updated", "Tiempo de caducidad del LeaseSet actualizado"},
    {"LeaseSet is not found or already expired", "El LeaseSet no se ha encontrado o ya ha caducado"},
    {"Such destination is not found", "No se ha encontrado ese destino"},
    {"Domain must end with .i2p", "El dominio debe terminar en .i2p"},
    {"Domain can't end with .b32.i2p", "El dominio no puede terminar en .b32.i2p"},
    {"SUCCESS", "ÉXITO"},
    {"Register at reg.i2p", "Registrar en reg.i2p"},
    {"Description", "Descripción"},
    {"A bit information about service on domain", "Un poco de información sobre el servicio del dominio"},
    {"Submit", "Enviar"},
    {"Unknown command", "Comando desconocido"},
    {"Command accepted", "Comando aceptado"},
    {"Back to commands list", "Volver a la lista de comandos"},
    {"Return to destination page", "Volver a la página del destino"},
    {"You will be redirected in %d seconds", "Será redirigido en %d segundos"},
    {"Run peer test", "Ejecutar prueba de pares"},
    {"Reload tunnels configuration", "Recargar la configuración de túneles"},
    {"Decline transit tunnels", "Rechazar túneles de tránsito"},
    {"Accept transit tunnels", "Aceptar túneles de tránsito"},
    {"Cancel graceful shutdown", "Cancelar el apagado ordenado"},
    {"Start graceful shutdown", "Iniciar el apagado ordenado"},
    {"Force shutdown", "Apagado inmediato"},
    {"Reload external CSS styles", "Recargar estilos CSS externos"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Nota:</b> las acciones realizadas aquí no son permanentes y no modifican sus archivos de configuración."},
    {"Logging level", "Nivel de registro"},
    {"Transit tunnels limit", "Límite de túneles de tránsito"},
    {"Change", "Cambiar"},
    {"Change language", "Cambiar idioma"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Destino local"},
    {"Streams", "Flujos"},
    {"Close stream", "Cerrar flujo"},
    {"Encrypted B33 address", "Dirección B33 cifrada"},
    {"Address registration line", "Línea de registro de la dirección"},
    {"Domain", "Dominio"},
    {"Generate", "Generar"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Nota:</b> la cadena resultante solo sirve para registrar dominios de segundo nivel (example.i2p). Para registrar subdominios use norvad-tools."},
    {"Address", "Dirección"},
    {"Type", "Tipo"},
    {"EncType", "Tipo de cifrado"},
    {"Expire LeaseSet", "Hacer caducar el LeaseSet"},
    {"Inbound tunnels", "Túneles entrantes"},
    {"Outbound tunnels", "Túneles salientes"},
    {"Tags", "Etiquetas"},
    {"Incoming", "Entrantes"},
    {"Outgoing", "Salientes"},
    {"Destination", "Destino"},
    {"Amount", "Cantidad"},
    {"Incoming Tags", "Etiquetas entrantes"},
    {"Tags sessions", "Sesiones de etiquetas"},
    {"Status", "Estado"},
    {"I2CP is not enabled", "I2CP no está activado"},
    {"I2CP session not found", "Sesión I2CP no encontrada"},
    {"%dms", "%d ms"},
    {"exploratory", "exploratorio"},
    {"building", "construyéndose"},
    {"failed", "fallido"},
    {"established", "establecido"},
    {"expiring", "caducando"},
    {"unknown", "desconocido"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Tamaño de la cola"},
    {"no transit tunnels currently built", "no hay túneles de tránsito construidos en este momento"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM desactivado"},
    {"no sessions currently running", "no hay sesiones en ejecución"},
    {"SAM session not found", "Sesión SAM no encontrada"},
    {"SAM Session", "Sesión SAM"},
    {"Server Tunnels", "Túneles de servidor"},
    {"Client Forwards", "Reenvíos de cliente"},
    {"Server Forwards", "Reenvíos de servidor"},

    // Console: lease sets page
    {"Invalid", "No válido"},
    {"Store type", "Tipo de almacenamiento"},
    {"Expires", "Caduca"},
    {"Non Expired Leases", "Arrendamientos vigentes"},
    {"Gateway", "Puerta de enlace"},
    {"TunnelID", "ID del túnel"},
    {"EndDate", "Fecha de fin"},
    {"floodfill mode is disabled", "el modo floodfill está desactivado"},
};

// Texts whose noun changes with the number in front of it. The key is the English plural with its
// %d, and the forms are listed singular first, then plural: 1 takes "%d día" and reads "1 día", 3
// takes "%d días" and reads "3 días". The order must agree with what plural() returns, or the two
// would be swapped. The redirect notice with its %d is in strings instead and so has one form for
// any count: 5 gives "Será redirigido en 5 segundos".
const Locale::Plurals plurals{
    {"%d days", {"%d día", "%d días"}},
    {"%d hours", {"%d hora", "%d horas"}},
    {"%d minutes", {"%d minuto", "%d minutos"}},
    {"%d seconds", {"%d segundo", "%d segundos"}},
};

// Gives Spanish the shared rule that tells one from other counts. Its result selects a form from
// plurals, so the rule and the table have to change together: a rule with three outcomes would
// need a third form in each of the four rows there. It is handed to the Locale by name, as a
// function taking an int and returning an int, and that signature has to stay as the constructor
// expects it.
int plural(int n) { return rules::OneOther(n); }

// Builds a new Locale on each call and keeps no copy here, so two calls give two separate objects
// with the same content. Ownership is shared among the holders of the returned pointer, and the
// object goes away with the last of them. Because the pointer is to a const Locale, holders can
// read through it but not alter the translations for one another. A caller that needs the locale
// often should hold on to the pointer instead of asking again.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments go by position: name, direction, fixed texts, counted texts, rule. Mind the last
  // two, which differ by one letter: plurals is the table of forms and plural is the function that
  // picks from it. The constants are const, so the constructor cannot empty them by moving from
  // them, and a later call starts from the same full tables.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace spanish
}  // namespace i18n
}  // namespace i2p
