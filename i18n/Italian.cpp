// Italian: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace italian {

// Supplies the Italian texts and the Italian way of counting, and packs them into a Locale on
// request. A caller gets there through the languages table, whose "italian" row holds the address
// of GetLocale; that function hands the key, the direction flag, both tables and the plural rule
// to a new Locale. A counted phrase needs two of these parts together: plural turns the count into
// an index, and the index picks a form from plurals. The constants are not changed once they are
// set up.
const std::string language = "italian";
// Italian runs left to right. A const at namespace scope would normally be local to its own file;
// the extern declarations in Languages.h, seen before these definitions, give language, rtl,
// strings and plurals external linkage. Without them, code elsewhere that refers to italian::rtl
// would fail to link.
const bool rtl = false;

// Keys have to equal the English text asked for, case and punctuation included: "Unknown" and
// "unknown" are two entries, and tidying the English of a key here would break its match.
// Placeholders must keep their number, type and order. In the address update text the first %s is
// the host and the next three make up the link, so a translation that moved or lost one would put
// values in the wrong places. Tags, escaped quotes and &update=true belong to the page's markup
// and stay as they are.
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Errore del proxy"},
    {"Proxy info", "Informazioni del proxy"},
    {"Proxy error: Host not found", "Errore del proxy: host non trovato"},
    {"Remote host not found in router's addressbook", "L'host remoto non è presente nella rubrica del router"},
    {"You may try to find this host on jump services below",
     "Puoi provare a cercare questo host con i servizi di salto qui sotto"},
    {"Invalid request", "Richiesta non valida"},
    {"Proxy unable to parse your request", "Il proxy non riesce ad analizzare la tua richiesta"},
    {"Invalid request URI", "URI della richiesta non valido"},
    {"Can't detect destination host from request", "Impossibile determinare l'host di destinazione dalla richiesta"},
    {"Outproxy failure", "Errore dell'outproxy"},
    {"Bad outproxy settings", "Impostazioni dell'outproxy errate"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "L'host %s non è nella rete I2P, ma l'outproxy non è abilitato"},
    {"Host is down", "L'host non è raggiungibile"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Impossibile stabilire una connessione con l'host richiesto, potrebbe essere irraggiungibile. Riprova più tardi."},
    {"CONNECT error", "Errore di CONNECT"},
    {"Failed to connect", "Connessione non riuscita"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "L'helper degli indirizzi non è supportato"},
    {"Addresshelper update", "Helper degli indirizzi: aggiornamento"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "L'host %s è <font color=red>già nella rubrica del router</font>. Fai clic qui per aggiornare la voce: <a href=\"%s%s%s&update=true\">Continua</a>."},
    {"Addresshelper adding", "Helper degli indirizzi: aggiunta"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "L'host %s è stato aggiunto alla rubrica del router tramite l'helper. Fai clic qui per proseguire: <a href=\"%s\">Continua</a>."},
    {"Addresshelper forced update rejected", "Helper degli indirizzi: aggiornamento forzato rifiutato"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "L'host %s è <font color=red>già nella rubrica del router</font>. <b>Attenzione: la fonte di questo URL potrebbe essere dannosa!</b> Fai clic qui per aggiornare la voce: <a href=\"%s%s%s&update=true\">Continua</a>."},
    {"Addresshelper request", "Helper degli indirizzi: richiesta"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Per aggiungere l'host <b>%s</b> alla rubrica del router, fai clic qui: <a href=\"%s%s%s\">Continua</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "URL dell'outproxy sconosciuto"},
    {"Cannot resolve upstream proxy", "Impossibile risolvere il proxy a monte"},
    {"Cannot connect to upstream HTTP proxy", "Impossibile connettersi al proxy HTTP a monte"},
    {"Cannot connect", "Impossibile connettersi"},
    {"HTTP out proxy not implemented", "L'outproxy HTTP non è implementato"},
    {"Cannot connect to upstream SOCKS proxy", "Impossibile connettersi al proxy SOCKS a monte"},
    {"Hostname is too long", "Il nome dell'host è troppo lungo"},
    {"SOCKS proxy error", "Errore del proxy SOCKS"},
    {"Failed to send request to upstream", "Invio della richiesta a monte non riuscito"},

    // Console: page frame, menu and error line
    {"ERROR", "ERRORE"},
    {"Unknown page", "Pagina sconosciuta"},
    {"Main page", "Pagina principale"},
    {"Router commands", "Comandi del router"},
    {"Local Destinations", "Destinazioni locali"},
    {"LeaseSets", "LeaseSet"},
    {"Tunnels", "Tunnel"},
    {"Transit Tunnels", "Tunnel di transito"},
    {"Transports", "Trasporti"},
    {"I2P tunnels", "Tunnel I2P"},
    {"SAM sessions", "Sessioni SAM"},

    // Console: main page
    {"Uptime", "Tempo di attività"},
    {"Network status", "Stato della rete"},
    {"Network status v6", "Stato della rete v6"},
    {"Stopping in", "Arresto tra"},
    {"Family", "Famiglia"},
    {"Tunnel creation success rate", "Tasso di successo nella creazione dei tunnel"},
    {"Total tunnel creation success rate", "Tasso totale di successo nella creazione dei tunnel"},
    {"Received", "Ricevuti"},
    {"Sent", "Inviati"},
    {"Transit", "Transito"},
    {"Data path", "Percorso dei dati"},
    {"Hidden content. Press on text to see.", "Contenuto nascosto. Fai clic sul testo per vederlo."},
    {"Router Ident", "Identità del router"},
    {"Router Family", "Famiglia del router"},
    {"Router Caps", "Capacità del router"},
    {"Version", "Versione"},
    {"Our external address", "Il nostro indirizzo esterno"},
    {"Unknown", "Sconosciuto"},
    {"supported", "supportato"},
    {"Routers", "Router"},
    {"Floodfills", "Floodfill"},
    {"Client Tunnels", "Tunnel client"},
    {"Services", "Servizi"},
    {"Enabled", "Abilitato"},
    {"Disabled", "Disabilitato"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Dietro firewall"},
    {"Mesh", "Rete mesh"},
    {"Testing", "In prova"},
    {"Clock skew", "Orologio non sincronizzato"},
    {"Offline", "Non in linea"},
    {"Symmetric NAT", "NAT simmetrico"},
    {"Full cone NAT", "NAT a cono completo"},
    {"No Descriptors", "Nessun descrittore"},

    // Console: commands and their results
    {"Invalid token", "Token non valido"},
    {"StreamID can't be null", "Lo StreamID non può essere nullo"},
    {"Destination not found", "Destinazione non trovata"},
    {"Stream closed", "Flusso chiuso"},
    {"Stream not found or already was closed", "Flusso non trovato o già chiuso"},
    {"LeaseSet expiration time updated", "Scadenza del LeaseSet aggiornata"},
    {"LeaseSet is not found or already expired", "LeaseSet non trovato o già scaduto"},
    {"Such destination is not found", "Questa destinazione non è stata trovata"},
    {"Domain must end with .i2p", "Il dominio deve terminare con .i2p"},
    {"Domain can't end with .b32.i2p", "Il dominio non può terminare con .b32.i2p"},
    {"SUCCESS", "SUCCESSO"},
    {"Register at reg.i2p", "Registra su reg.i2p"},
    {"Description", "Descrizione"},
    {"A bit information about service on domain", "Qualche informazione sul servizio del dominio"},
    {"Submit", "Invia"},
    {"Unknown command", "Comando sconosciuto"},
    {"Command accepted", "Comando accettato"},
    {"Back to commands list", "Torna all'elenco dei comandi"},
    {"Return to destination page", "Torna alla pagina della destinazione"},
    {"You will be redirected in %d seconds", "Verrai reindirizzato tra %d secondi"},
    {"Run peer test", "Esegui il test dei peer"},
    {"Reload tunnels configuration", "Ricarica la configurazione dei tunnel"},
    {"Decline transit tunnels", "Rifiuta i tunnel di transito"},
    {"Accept transit tunnels", "Accetta i tunnel di transito"},
    {"Cancel graceful shutdown", "Annulla l'arresto controllato"},
    {"Start graceful shutdown", "Avvia l'arresto controllato"},
    {"Force shutdown", "Arresto immediato"},
    {"Reload external CSS styles", "Ricarica gli stili CSS esterni"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Nota:</b> le azioni eseguite qui non sono permanenti e non modificano i tuoi file di configurazione."},
    {"Logging level", "Livello di log"},
    {"Transit tunnels limit", "Limite dei tunnel di transito"},
    {"Change", "Cambia"},
    {"Change language", "Cambia lingua"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Destinazione locale"},
    {"Streams", "Flussi"},
    {"Close stream", "Chiudi il flusso"},
    {"Encrypted B33 address", "Indirizzo B33 cifrato"},
    {"Address registration line", "Riga di registrazione dell'indirizzo"},
    {"Domain", "Dominio"},
    {"Generate", "Genera"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Nota:</b> la stringa ottenuta serve solo a registrare domini di secondo livello (example.i2p). Per registrare sottodomini usa norvad-tools."},
    {"Address", "Indirizzo"},
    {"Type", "Tipo"},
    {"EncType", "Tipo di cifratura"},
    {"Expire LeaseSet", "Fai scadere il LeaseSet"},
    {"Inbound tunnels", "Tunnel in entrata"},
    {"Outbound tunnels", "Tunnel in uscita"},
    {"Tags", "Tag"},
    {"Incoming", "In entrata"},
    {"Outgoing", "In uscita"},
    {"Destination", "Destinazione"},
    {"Amount", "Quantità"},
    {"Incoming Tags", "Tag in entrata"},
    {"Tags sessions", "Sessioni di tag"},
    {"Status", "Stato"},
    {"I2CP is not enabled", "I2CP non è abilitato"},
    {"I2CP session not found", "Sessione I2CP non trovata"},
    {"%dms", "%d ms"},
    {"exploratory", "esplorativo"},
    {"building", "in costruzione"},
    {"failed", "fallito"},
    {"established", "stabilito"},
    {"expiring", "in scadenza"},
    {"unknown", "sconosciuto"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Dimensione della coda"},
    {"no transit tunnels currently built", "al momento non ci sono tunnel di transito costruiti"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM disabilitato"},
    {"no sessions currently running", "al momento non ci sono sessioni attive"},
    {"SAM session not found", "Sessione SAM non trovata"},
    {"SAM Session", "Sessione SAM"},
    {"Server Tunnels", "Tunnel server"},
    {"Client Forwards", "Inoltri client"},
    {"Server Forwards", "Inoltri server"},

    // Console: lease sets page
    {"Invalid", "Non valido"},
    {"Store type", "Tipo di archiviazione"},
    {"Expires", "Scade"},
    {"Non Expired Leases", "Lease non scaduti"},
    {"Gateway", "Gateway"},
    {"TunnelID", "ID del tunnel"},
    {"EndDate", "Data di fine"},
    {"floodfill mode is disabled", "la modalità floodfill è disabilitata"},
};

// Two forms per phrase, singular first, because plural returns 0 or 1 here. For the key "%d
// hours", a count of 1 leads to "%d ora" and a count of 5 to "%d ore". Swapping the pair would
// give "1 ore", and a row with a single form would leave index 1 without a text. The %d stays in
// the singular too, since the number is printed there as well.
const Locale::Plurals plurals{
    {"%d days", {"%d giorno", "%d giorni"}},
    {"%d hours", {"%d ora", "%d ore"}},
    {"%d minutes", {"%d minuto", "%d minuti"}},
    {"%d seconds", {"%d secondo", "%d secondi"}},
};

// Exactly 1 selects form 0, and zero takes the plural as Italian does: 0 gives index 1 and "0
// giorni", 1 gives index 0 and "1 giorno", 21 gives index 1 and "21 giorni". The last digit plays
// no part. The result has to stay within the two forms listed in plurals, so a change of rule and
// a change of the table belong together.
int plural(int n) { return rules::OneOther(n); }

// Builds a fresh object on each call, so a caller that wants to share one Locale keeps and copies
// the returned pointer. Call it after static initialization has finished: the order in which
// different source files set up their globals is not fixed, so an earlier call from another file
// could read strings or plurals before they exist. The languages table avoids this by storing the
// function's address without calling it.
std::shared_ptr<const Locale> GetLocale() {
  // The unqualified names resolve to those in namespace italian, although the other modules use
  // the same names in their own namespaces. Their order must follow the Locale constructor. The
  // last argument is the function itself, passed as a pointer and not called here, because the
  // count is not known until a phrase is needed. make_shared either returns a non-null pointer or
  // throws, for instance std::bad_alloc when memory runs out.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace italian
}  // namespace i18n
}  // namespace i2p
