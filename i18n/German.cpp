// German. The lease-set expiry texts and the total tunnel creation success
// rate are not translated: they show in English.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace german {

// Provides the German texts and the rule for counted units, and wraps them in a Locale that
// GetLocale() creates on request. The fixed texts, the counted texts and the rule are separate
// pieces that only come together in that call, where they are passed along with the name and the
// flag. Nothing here changes after static initialization, so later calls all start from the same
// data. Before that point the tables may still be empty, so other source files must not ask for
// the Locale from their own static initializers.
const std::string language = "german";
// German is written left to right, hence false. As a constant bool it is fixed at compile time,
// unlike the tables below, which are filled when the program starts.
const bool rtl = false;

// Compared with the Finnish and French tables, four keys have no row: "Total tunnel creation
// success rate", "LeaseSet expiration time updated", "LeaseSet is not found or already expired"
// and "Expire LeaseSet". To translate one, add a row with exactly that key. Don't add a row with
// an empty German text as a marker, since that is an entry like the others. Rows whose two sides
// are equal, such as "Gateway" or "Status", are finished translations. Placeholders keep their
// count and order: the row asking to add a host has the host's %s first, then the link's three.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Proxy-Fehler"},
    {"Proxy info", "Proxy-Information"},
    {"Proxy error: Host not found", "Proxy-Fehler: Host nicht gefunden"},
    {"Remote host not found in router's addressbook",
     "Der entfernte Host wurde im Adressbuch des Routers nicht gefunden"},
    {"You may try to find this host on jump services below",
     "Sie können versuchen, diesen Host über einen der folgenden Jump-Dienste zu finden"},
    {"Invalid request", "Ungültige Anfrage"},
    {"Proxy unable to parse your request", "Der Proxy kann Ihre Anfrage nicht verarbeiten"},
    {"Invalid request URI", "Ungültige Anfrage-URI"},
    {"Can't detect destination host from request", "Der Ziel-Host lässt sich aus der Anfrage nicht ermitteln"},
    {"Outproxy failure", "Outproxy-Fehler"},
    {"Bad outproxy settings", "Ungültige Outproxy-Einstellungen"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "Der Host %s liegt nicht im I2P-Netz, aber der Outproxy ist nicht aktiviert"},
    {"Host is down", "Host nicht erreichbar"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Zum angefragten Host kann keine Verbindung hergestellt werden, vielleicht ist er nicht erreichbar. Bitte versuchen Sie es später erneut."},
    {"CONNECT error", "CONNECT-Fehler"},
    {"Failed to connect", "Verbindung fehlgeschlagen"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "Der Adresshelfer wird nicht unterstützt"},
    {"Addresshelper update", "Adresshelfer: Aktualisierung"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Der Host %s ist <font color=red>bereits im Adressbuch des Routers</font>. Hier klicken, um den Eintrag zu aktualisieren: <a href=\"%s%s%s&update=true\">Weiter</a>."},
    {"Addresshelper adding", "Adresshelfer: Hinzufügen"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "Der Host %s wurde über den Adresshelfer in das Adressbuch des Routers aufgenommen. Hier klicken, um fortzufahren: <a href=\"%s\">Weiter</a>."},
    {"Addresshelper forced update rejected", "Adresshelfer: erzwungene Aktualisierung abgelehnt"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "Der Host %s ist <font color=red>bereits im Adressbuch des Routers</font>. <b>Vorsicht: Die Quelle dieser URL könnte schädlich sein!</b> Hier klicken, um den Eintrag zu aktualisieren: <a href=\"%s%s%s&update=true\">Weiter</a>."},
    {"Addresshelper request", "Adresshelfer: Anfrage"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Um den Host <b>%s</b> in das Adressbuch des Routers aufzunehmen, hier klicken: <a href=\"%s%s%s\">Weiter</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "Unbekannte Outproxy-URL"},
    {"Cannot resolve upstream proxy", "Der Upstream-Proxy kann nicht aufgelöst werden"},
    {"Cannot connect to upstream HTTP proxy", "Keine Verbindung zum Upstream-HTTP-Proxy"},
    {"Cannot connect", "Keine Verbindung möglich"},
    {"HTTP out proxy not implemented", "HTTP-Outproxy ist nicht implementiert"},
    {"Cannot connect to upstream SOCKS proxy", "Keine Verbindung zum Upstream-SOCKS-Proxy"},
    {"Hostname is too long", "Der Hostname ist zu lang"},
    {"SOCKS proxy error", "SOCKS-Proxy-Fehler"},
    {"Failed to send request to upstream", "Die Anfrage konnte nicht an den Upstream gesendet werden"},

    // Console: page frame, menu and error line
    {"ERROR", "FEHLER"},
    {"Unknown page", "Unbekannte Seite"},
    {"Main page", "Hauptseite"},
    {"Router commands", "Router-Befehle"},
    {"Local Destinations", "Lokale Ziele"},
    {"LeaseSets", "LeaseSets"},
    {"Tunnels", "Tunnel"},
    {"Transit Tunnels", "Transit-Tunnel"},
    {"Transports", "Transporte"},
    {"I2P tunnels", "I2P-Tunnel"},
    {"SAM sessions", "SAM-Sitzungen"},

    // Console: main page
    {"Uptime", "Laufzeit"},
    {"Network status", "Netzwerkstatus"},
    {"Network status v6", "Netzwerkstatus v6"},
    {"Stopping in", "Herunterfahren in"},
    {"Family", "Familie"},
    {"Tunnel creation success rate", "Erfolgsrate beim Tunnelaufbau"},
    {"Received", "Empfangen"},
    {"Sent", "Gesendet"},
    {"Transit", "Transit"},
    {"Data path", "Datenpfad"},
    {"Hidden content. Press on text to see.", "Verborgener Inhalt. Zum Anzeigen auf den Text klicken."},
    {"Router Ident", "Router-Kennung"},
    {"Router Family", "Router-Familie"},
    {"Router Caps", "Router-Fähigkeiten"},
    {"Version", "Version"},
    {"Our external address", "Unsere externe Adresse"},
    {"Unknown", "Unbekannt"},
    {"supported", "unterstützt"},
    {"Routers", "Router"},
    {"Floodfills", "Floodfills"},
    {"Client Tunnels", "Client-Tunnel"},
    {"Services", "Dienste"},
    {"Enabled", "Aktiviert"},
    {"Disabled", "Deaktiviert"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Hinter einer Firewall"},
    {"Mesh", "Mesh"},
    {"Testing", "Test läuft"},
    {"Clock skew", "Uhrzeitabweichung"},
    {"Offline", "Offline"},
    {"Symmetric NAT", "Symmetrisches NAT"},
    {"Full cone NAT", "Full-Cone-NAT"},
    {"No Descriptors", "Keine Deskriptoren"},

    // Console: commands and their results
    {"Invalid token", "Ungültiges Token"},
    {"StreamID can't be null", "Die StreamID darf nicht null sein"},
    {"Destination not found", "Ziel nicht gefunden"},
    {"Stream closed", "Stream geschlossen"},
    {"Stream not found or already was closed", "Stream nicht gefunden oder bereits geschlossen"},
    {"Such destination is not found", "Dieses Ziel wurde nicht gefunden"},
    {"Domain must end with .i2p", "Die Domain muss auf .i2p enden"},
    {"Domain can't end with .b32.i2p", "Die Domain darf nicht auf .b32.i2p enden"},
    {"SUCCESS", "ERFOLG"},
    {"Register at reg.i2p", "Bei reg.i2p registrieren"},
    {"Description", "Beschreibung"},
    {"A bit information about service on domain", "Ein paar Angaben zum Dienst unter dieser Domain"},
    {"Submit", "Absenden"},
    {"Unknown command", "Unbekannter Befehl"},
    {"Command accepted", "Befehl angenommen"},
    {"Back to commands list", "Zurück zur Befehlsliste"},
    {"Return to destination page", "Zurück zur Seite des Ziels"},
    {"You will be redirected in %d seconds", "Sie werden in %d Sekunden weitergeleitet"},
    {"Run peer test", "Peer-Test starten"},
    {"Reload tunnels configuration", "Tunnelkonfiguration neu laden"},
    {"Decline transit tunnels", "Transit-Tunnel ablehnen"},
    {"Accept transit tunnels", "Transit-Tunnel annehmen"},
    {"Cancel graceful shutdown", "Geordnetes Herunterfahren abbrechen"},
    {"Start graceful shutdown", "Geordnetes Herunterfahren starten"},
    {"Force shutdown", "Sofort herunterfahren"},
    {"Reload external CSS styles", "Externe CSS-Stile neu laden"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Hinweis:</b> Aktionen auf dieser Seite werden nicht dauerhaft gespeichert und ändern Ihre Konfigurationsdateien nicht."},
    {"Logging level", "Protokollstufe"},
    {"Transit tunnels limit", "Höchstzahl der Transit-Tunnel"},
    {"Change", "Ändern"},
    {"Change language", "Sprache ändern"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Lokales Ziel"},
    {"Streams", "Streams"},
    {"Close stream", "Stream schließen"},
    {"Encrypted B33 address", "Verschlüsselte B33-Adresse"},
    {"Address registration line", "Zeile zur Adressregistrierung"},
    {"Domain", "Domain"},
    {"Generate", "Erzeugen"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Hinweis:</b> Die erzeugte Zeile eignet sich nur zur Registrierung von Domains zweiter Ebene (example.i2p). Subdomains registrieren Sie bitte mit norvad-tools."},
    {"Address", "Adresse"},
    {"Type", "Typ"},
    {"EncType", "Verschlüsselungstyp"},
    {"Inbound tunnels", "Eingehende Tunnel"},
    {"Outbound tunnels", "Ausgehende Tunnel"},
    {"Tags", "Tags"},
    {"Incoming", "Eingehend"},
    {"Outgoing", "Ausgehend"},
    {"Destination", "Ziel"},
    {"Amount", "Anzahl"},
    {"Incoming Tags", "Eingehende Tags"},
    {"Tags sessions", "Tag-Sitzungen"},
    {"Status", "Status"},
    {"I2CP is not enabled", "I2CP ist nicht aktiviert"},
    {"I2CP session not found", "I2CP-Sitzung nicht gefunden"},
    {"%dms", "%d ms"},
    {"exploratory", "erkundend"},
    {"building", "im Aufbau"},
    {"failed", "fehlgeschlagen"},
    {"established", "aufgebaut"},
    {"expiring", "läuft ab"},
    {"unknown", "unbekannt"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Größe der Warteschlange"},
    {"no transit tunnels currently built", "derzeit sind keine Transit-Tunnel aufgebaut"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM ist deaktiviert"},
    {"no sessions currently running", "derzeit laufen keine Sitzungen"},
    {"SAM session not found", "SAM-Sitzung nicht gefunden"},
    {"SAM Session", "SAM-Sitzung"},
    {"Server Tunnels", "Server-Tunnel"},
    {"Client Forwards", "Client-Weiterleitungen"},
    {"Server Forwards", "Server-Weiterleitungen"},

    // Console: lease sets page
    {"Invalid", "Ungültig"},
    {"Store type", "Speichertyp"},
    {"Expires", "Läuft ab"},
    {"Non Expired Leases", "Nicht abgelaufene Leases"},
    {"Gateway", "Gateway"},
    {"TunnelID", "Tunnel-ID"},
    {"EndDate", "Enddatum"},
    {"floodfill mode is disabled", "der Floodfill-Modus ist deaktiviert"},
};

// Keyed by the English plural, with the German singular first and the plural second: 1 minute
// becomes "1 Minute" and 5 minutes become "5 Minuten". The endings differ from unit to unit
// ("Tage", but "Stunden"), so both forms are written out and not built from a stem. These are the
// forms for a duration standing alone; after a preposition that takes the dative, "Tage" would
// have to be "Tagen", so the texts can't be dropped into any German sentence.
const Locale::Plurals plurals{
    {"%d days", {"%d Tag", "%d Tage"}},
    {"%d hours", {"%d Stunde", "%d Stunden"}},
    {"%d minutes", {"%d Minute", "%d Minuten"}},
    {"%d seconds", {"%d Sekunde", "%d Sekunden"}},
};

// Uses the common rule from rules:: because German, like Finnish, needs two forms here, one for a
// count of 1 and one for the rest. What it returns is only meaningful together with the order of
// forms in plurals, so neither may be changed alone. Keep the function inside this namespace: at a
// wider scope its name and signature would collide at link time with the ones in the other
// language files.
int plural(int n) { return rules::OneOther(n); }

// The one function here that gathers all the pieces, and the counterpart of the functions with the
// same name in the finnish and french namespaces. Callers must therefore qualify it, as in
// german::GetLocale(), to say which language they mean. Each call allocates, so it suits a change
// of language better than a lookup for each text. The result is owned jointly by whoever holds a
// copy of the pointer and is released with the last copy.
std::shared_ptr<const Locale> GetLocale() {
  // The const in the template argument makes the object itself const, not just the caller's view
  // of it, so casting the const away in order to edit a text would be undefined behavior. To
  // change a text, edit the tables above. The function name plural turns into a function pointer
  // when it is stored or passed by value, and that pointer stays valid for the whole run. Keep the
  // five arguments in step with the Locale constructor if its parameters ever change.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace german
}  // namespace i18n
}  // namespace i2p
