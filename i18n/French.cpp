// French: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace french {

// Assembles the French Locale from constants and one small function. GetLocale() is the way in: it
// gathers the name, the flag, the fixed texts, the counted texts and the plural rule and returns
// them as one shared, read-only object. A text without a varying noun is found through strings by
// its English wording; a number of days, hours, minutes or seconds needs plurals together with
// plural(). The tables are built at run time during static initialization, so a call made from
// another source file's static initializer could come before they are filled.
const std::string language = "french";
// False because French runs left to right. The flag describes the language as a whole and applies
// to both tables, so it is given to the Locale once and not per text.
const bool rtl = false;

// The English key is what callers pass, so rewording a key here without changing the caller cuts
// the link between them; the French side can be edited freely within its placeholders. Arguments
// fill these by position: in the row that reports a host added from the helper, the first %s is
// the host and the second the link target, so the French sentence must name the host before the
// link. Quotes inside href are escaped for C++ and must stay in the HTML. One key has one
// translation, whatever noun it stands beside: "Incoming" is "Entrantes", feminine plural to agree
// with "Étiquettes".
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Erreur du proxy"},
    {"Proxy info", "Information du proxy"},
    {"Proxy error: Host not found", "Erreur du proxy : hôte introuvable"},
    {"Remote host not found in router's addressbook",
     "L'hôte distant est introuvable dans le carnet d'adresses du routeur"},
    {"You may try to find this host on jump services below",
     "Vous pouvez essayer de trouver cet hôte grâce aux services de saut ci-dessous"},
    {"Invalid request", "Requête invalide"},
    {"Proxy unable to parse your request", "Le proxy ne parvient pas à analyser votre requête"},
    {"Invalid request URI", "URI de requête invalide"},
    {"Can't detect destination host from request",
     "Impossible de déterminer l'hôte de destination à partir de la requête"},
    {"Outproxy failure", "Échec du proxy sortant"},
    {"Bad outproxy settings", "Paramètres du proxy sortant incorrects"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "L'hôte %s n'est pas dans le réseau I2P, mais le proxy sortant n'est pas activé"},
    {"Host is down", "L'hôte est injoignable"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Impossible d'établir une connexion avec l'hôte demandé, il est peut-être hors service. Veuillez réessayer plus tard."},
    {"CONNECT error", "Erreur de CONNECT"},
    {"Failed to connect", "Échec de la connexion"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "L'assistant d'adresse n'est pas pris en charge"},
    {"Addresshelper update", "Assistant d'adresse : mise à jour"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "L'hôte %s est <font color=red>déjà dans le carnet d'adresses du routeur</font>. Cliquez ici pour mettre à jour l'entrée : <a href=\"%s%s%s&update=true\">Continuer</a>."},
    {"Addresshelper adding", "Assistant d'adresse : ajout"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "L'hôte %s a été ajouté au carnet d'adresses du routeur par l'assistant. Cliquez ici pour continuer : <a href=\"%s\">Continuer</a>."},
    {"Addresshelper forced update rejected", "Assistant d'adresse : mise à jour forcée refusée"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "L'hôte %s est <font color=red>déjà dans le carnet d'adresses du routeur</font>. <b>Attention : la source de cette URL peut être malveillante !</b> Cliquez ici pour mettre à jour l'entrée : <a href=\"%s%s%s&update=true\">Continuer</a>."},
    {"Addresshelper request", "Assistant d'adresse : demande"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Pour ajouter l'hôte <b>%s</b> au carnet d'adresses du routeur, cliquez ici : <a href=\"%s%s%s\">Continuer</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "URL du proxy sortant inconnue"},
    {"Cannot resolve upstream proxy", "Impossible de résoudre le proxy amont"},
    {"Cannot connect to upstream HTTP proxy", "Impossible de se connecter au proxy HTTP amont"},
    {"Cannot connect", "Connexion impossible"},
    {"HTTP out proxy not implemented", "Le proxy sortant HTTP n'est pas implémenté"},
    {"Cannot connect to upstream SOCKS proxy", "Impossible de se connecter au proxy SOCKS amont"},
    {"Hostname is too long", "Le nom d'hôte est trop long"},
    {"SOCKS proxy error", "Erreur du proxy SOCKS"},
    {"Failed to send request to upstream", "Échec de l'envoi de la requête vers l'amont"},

    // Console: page frame, menu and error line
    {"ERROR", "ERREUR"},
    {"Unknown page", "Page inconnue"},
    {"Main page", "Page principale"},
    {"Router commands", "Commandes du routeur"},
    {"Local Destinations", "Destinations locales"},
    {"LeaseSets", "LeaseSets"},
    {"Tunnels", "Tunnels"},
    {"Transit Tunnels", "Tunnels de transit"},
    {"Transports", "Transports"},
    {"I2P tunnels", "Tunnels I2P"},
    {"SAM sessions", "Sessions SAM"},

    // Console: main page
    {"Uptime", "Temps de fonctionnement"},
    {"Network status", "État du réseau"},
    {"Network status v6", "État du réseau v6"},
    {"Stopping in", "Arrêt dans"},
    {"Family", "Famille"},
    {"Tunnel creation success rate", "Taux de réussite de création de tunnels"},
    {"Total tunnel creation success rate", "Taux total de réussite de création de tunnels"},
    {"Received", "Reçu"},
    {"Sent", "Envoyé"},
    {"Transit", "Transit"},
    {"Data path", "Chemin des données"},
    {"Hidden content. Press on text to see.", "Contenu masqué. Cliquez sur le texte pour l'afficher."},
    {"Router Ident", "Identifiant du routeur"},
    {"Router Family", "Famille du routeur"},
    {"Router Caps", "Capacités du routeur"},
    {"Version", "Version"},
    {"Our external address", "Notre adresse externe"},
    {"Unknown", "Inconnu"},
    {"supported", "pris en charge"},
    {"Routers", "Routeurs"},
    {"Floodfills", "Floodfills"},
    {"Client Tunnels", "Tunnels clients"},
    {"Services", "Services"},
    {"Enabled", "Activé"},
    {"Disabled", "Désactivé"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Derrière un pare-feu"},
    {"Mesh", "Maillé"},
    {"Testing", "Test en cours"},
    {"Clock skew", "Décalage d'horloge"},
    {"Offline", "Hors ligne"},
    {"Symmetric NAT", "NAT symétrique"},
    {"Full cone NAT", "NAT à cône complet"},
    {"No Descriptors", "Aucun descripteur"},

    // Console: commands and their results
    {"Invalid token", "Jeton invalide"},
    {"StreamID can't be null", "Le StreamID ne peut pas être nul"},
    {"Destination not found", "Destination introuvable"},
    {"Stream closed", "Flux fermé"},
    {"Stream not found or already was closed", "Flux introuvable ou déjà fermé"},
    {"LeaseSet expiration time updated", "Date d'expiration du LeaseSet mise à jour"},
    {"LeaseSet is not found or already expired", "LeaseSet introuvable ou déjà expiré"},
    {"Such destination is not found", "Cette destination est introuvable"},
    {"Domain must end with .i2p", "Le domaine doit se terminer par .i2p"},
    {"Domain can't end with .b32.i2p", "Le domaine ne peut pas se terminer par .b32.i2p"},
    {"SUCCESS", "SUCCÈS"},
    {"Register at reg.i2p", "S'inscrire sur reg.i2p"},
    {"Description", "Description"},
    {"A bit information about service on domain", "Quelques informations sur le service du domaine"},
    {"Submit", "Envoyer"},
    {"Unknown command", "Commande inconnue"},
    {"Command accepted", "Commande acceptée"},
    {"Back to commands list", "Retour à la liste des commandes"},
    {"Return to destination page", "Retour à la page de la destination"},
    {"You will be redirected in %d seconds", "Vous serez redirigé dans %d secondes"},
    {"Run peer test", "Lancer un test de pairs"},
    {"Reload tunnels configuration", "Recharger la configuration des tunnels"},
    {"Decline transit tunnels", "Refuser les tunnels de transit"},
    {"Accept transit tunnels", "Accepter les tunnels de transit"},
    {"Cancel graceful shutdown", "Annuler l'arrêt progressif"},
    {"Start graceful shutdown", "Lancer l'arrêt progressif"},
    {"Force shutdown", "Arrêt immédiat"},
    {"Reload external CSS styles", "Recharger les styles CSS externes"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Remarque :</b> les actions effectuées ici ne sont pas conservées et ne modifient pas vos fichiers de configuration."},
    {"Logging level", "Niveau de journalisation"},
    {"Transit tunnels limit", "Limite des tunnels de transit"},
    {"Change", "Modifier"},
    {"Change language", "Changer de langue"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Destination locale"},
    {"Streams", "Flux"},
    {"Close stream", "Fermer le flux"},
    {"Encrypted B33 address", "Adresse B33 chiffrée"},
    {"Address registration line", "Ligne d'enregistrement de l'adresse"},
    {"Domain", "Domaine"},
    {"Generate", "Générer"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Remarque :</b> la chaîne obtenue ne sert qu'à enregistrer des domaines de deuxième niveau (example.i2p). Pour enregistrer des sous-domaines, utilisez norvad-tools."},
    {"Address", "Adresse"},
    {"Type", "Type"},
    {"EncType", "Type de chiffrement"},
    {"Expire LeaseSet", "Faire expirer le LeaseSet"},
    {"Inbound tunnels", "Tunnels entrants"},
    {"Outbound tunnels", "Tunnels sortants"},
    {"Tags", "Étiquettes"},
    {"Incoming", "Entrantes"},
    {"Outgoing", "Sortantes"},
    {"Destination", "Destination"},
    {"Amount", "Quantité"},
    {"Incoming Tags", "Étiquettes entrantes"},
    {"Tags sessions", "Sessions d'étiquettes"},
    {"Status", "État"},
    {"I2CP is not enabled", "I2CP n'est pas activé"},
    {"I2CP session not found", "Session I2CP introuvable"},
    {"%dms", "%d ms"},
    {"exploratory", "exploratoire"},
    {"building", "en construction"},
    {"failed", "échoué"},
    {"established", "établi"},
    {"expiring", "expire bientôt"},
    {"unknown", "inconnu"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Taille de la file d'attente"},
    {"no transit tunnels currently built", "aucun tunnel de transit n'est construit actuellement"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM est désactivé"},
    {"no sessions currently running", "aucune session n'est en cours"},
    {"SAM session not found", "Session SAM introuvable"},
    {"SAM Session", "Session SAM"},
    {"Server Tunnels", "Tunnels serveurs"},
    {"Client Forwards", "Redirections clientes"},
    {"Server Forwards", "Redirections serveurs"},

    // Console: lease sets page
    {"Invalid", "Invalide"},
    {"Store type", "Type de stockage"},
    {"Expires", "Expire"},
    {"Non Expired Leases", "Baux non expirés"},
    {"Gateway", "Passerelle"},
    {"TunnelID", "ID du tunnel"},
    {"EndDate", "Date de fin"},
    {"floodfill mode is disabled", "le mode floodfill est désactivé"},
};

// Two forms for each time unit, singular then plural, under the English plural text with its %d. A
// count of 1 hour reads "1 heure" and 5 hours read "5 heures". The %d belongs in both forms, as
// the number is put into whichever form is chosen. The key is the same for either form, so callers
// ask for "%d hours" even when the count is 1. A new unit needs a row here with both forms, not a
// row in strings, which has room for a single text.
const Locale::Plurals plurals{
    {"%d days", {"%d jour", "%d jours"}},
    {"%d hours", {"%d heure", "%d heures"}},
    {"%d minutes", {"%d minute", "%d minutes"}},
    {"%d seconds", {"%d seconde", "%d secondes"}},
};

// Passes the number on unchanged and returns the shared rule's answer as it is; there is no
// handling of its own for zero or negative numbers. The answer has to fit the rows of plurals,
// which offer two forms in a fixed order, so swapping the forms or using another rule means
// checking both. The plain int(int) signature matters as well, since the function itself is given
// to the Locale in GetLocale().
int plural(int n) { return rules::OneOther(n); }

// Returns a freshly built object, so callers that want to share one Locale have to keep the
// pointer and copy that, not call again. The return type is the same in the Finnish and German
// files, which lets code hold any of these languages in one variable and replace it by assignment.
// A holder of the old pointer keeps its French object alive until it lets go. Failure to allocate
// shows up as an exception, not as a null result.
std::shared_ptr<const Locale> GetLocale() {
  // make_shared puts the Locale and its reference count in one allocation and forwards these five
  // arguments to the constructor. Being const, the name and the tables can be read but not emptied
  // by that, which is why GetLocale() can be called repeatedly. The unqualified names resolve to
  // this namespace's own constants, so the same line in another language file picks up that
  // language's texts. Moving the line out of the namespace would break that.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace french
}  // namespace i18n
}  // namespace i2p
