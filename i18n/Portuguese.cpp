// Portuguese: every text that the console and the HTTP proxy's pages translate.

#include "i18n/Languages.h"
#include "i18n/PluralRules.h"

namespace i2p {
namespace i18n {
namespace portuguese {

// Supplies the Portuguese half of the translation: fixed text tables and a number rule, bundled
// into one Locale object on request. The constants below are built once, in the order written,
// when the program initialises this namespace, and GetLocale hands them to the Locale constructor
// together with the function plural. Text without a counted noun goes through strings, while
// durations go through plurals, where plural decides which form fits the number. Since the tables
// are dynamically initialised, GetLocale must not be called from another source file's static
// initialiser, which could run before they exist.
const std::string language = "portuguese";
// Portuguese is written from left to right, hence false. The value belongs to the language as a
// whole and not to single entries, so it is passed once to the Locale constructor. Text that stays
// Latin inside the translations, such as URL, SOCKS or I2CP, runs in the same direction and needs
// no special care here.
const bool rtl = false;

// Each pair holds the English source text, then its translation. The English side is the key, so
// case, punctuation and markup count: "Unknown" and "unknown" are separate entries. Placeholders
// must keep their number, type and order, because the values are supplied without regard to the
// language. In the address book update text the first %s is the host and the next three together
// form the link before "&update=true"; swapping them would put the host into the href. Spacing
// around a placeholder may change, as "%dms" becomes "%d ms", so 250 reads "250 ms".
const Locale::Strings strings{
    // HTTP proxy: error and information pages
    {"Proxy error", "Erro do proxy"},
    {"Proxy info", "Informação do proxy"},
    {"Proxy error: Host not found", "Erro do proxy: host não encontrado"},
    {"Remote host not found in router's addressbook",
     "O host remoto não foi encontrado no livro de endereços do router"},
    {"You may try to find this host on jump services below",
     "Pode tentar encontrar este host nos serviços de salto abaixo"},
    {"Invalid request", "Pedido inválido"},
    {"Proxy unable to parse your request", "O proxy não consegue analisar o seu pedido"},
    {"Invalid request URI", "URI do pedido inválido"},
    {"Can't detect destination host from request", "Não é possível determinar o host de destino a partir do pedido"},
    {"Outproxy failure", "Falha do proxy de saída"},
    {"Bad outproxy settings", "Definições do proxy de saída incorretas"},
    {"Host %s is not inside I2P network, but outproxy is not enabled",
     "O host %s não está dentro da rede I2P, mas o proxy de saída não está ativado"},
    {"Host is down", "O host está inacessível"},
    {"Can't create connection to requested host, it may be down. Please try again later.",
     "Não é possível criar a ligação ao host pedido, talvez esteja inacessível. Tente novamente mais tarde."},
    {"CONNECT error", "Erro de CONNECT"},
    {"Failed to connect", "Falha ao ligar"},

    // HTTP proxy: address helper pages
    {"Addresshelper is not supported", "O assistente de endereços não é suportado"},
    {"Addresshelper update", "Assistente de endereços: atualização"},
    {"Host %s is <font color=red>already in router's addressbook</font>. Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "O host %s <font color=red>já está no livro de endereços do router</font>. Clique aqui para atualizar o registo: <a href=\"%s%s%s&update=true\">Continuar</a>."},
    {"Addresshelper adding", "Assistente de endereços: adição"},
    {"Host %s added to router's addressbook from helper. Click here to proceed: <a href=\"%s\">Continue</a>.",
     "O host %s foi adicionado ao livro de endereços do router pelo assistente. Clique aqui para prosseguir: <a href=\"%s\">Continuar</a>."},
    {"Addresshelper forced update rejected", "Assistente de endereços: atualização forçada recusada"},
    {"Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source of this URL may be harmful!</b> Click here to update record: <a href=\"%s%s%s&update=true\">Continue</a>.",
     "O host %s <font color=red>já está no livro de endereços do router</font>. <b>Cuidado: a origem deste URL pode ser maliciosa!</b> Clique aqui para atualizar o registo: <a href=\"%s%s%s&update=true\">Continuar</a>."},
    {"Addresshelper request", "Assistente de endereços: pedido"},
    {"To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
     "Para adicionar o host <b>%s</b> ao livro de endereços do router, clique aqui: <a href=\"%s%s%s\">Continuar</a>."},

    // HTTP proxy: outproxy error pages
    {"Unknown outproxy URL", "URL do proxy de saída desconhecido"},
    {"Cannot resolve upstream proxy", "Não é possível resolver o proxy a montante"},
    {"Cannot connect to upstream HTTP proxy", "Não é possível ligar ao proxy HTTP a montante"},
    {"Cannot connect", "Não é possível ligar"},
    {"HTTP out proxy not implemented", "O proxy de saída HTTP não está implementado"},
    {"Cannot connect to upstream SOCKS proxy", "Não é possível ligar ao proxy SOCKS a montante"},
    {"Hostname is too long", "O nome do host é demasiado longo"},
    {"SOCKS proxy error", "Erro do proxy SOCKS"},
    {"Failed to send request to upstream", "Falha ao enviar o pedido a montante"},

    // Console: page frame, menu and error line
    {"ERROR", "ERRO"},
    {"Unknown page", "Página desconhecida"},
    {"Main page", "Página principal"},
    {"Router commands", "Comandos do router"},
    {"Local Destinations", "Destinos locais"},
    {"LeaseSets", "LeaseSets"},
    {"Tunnels", "Túneis"},
    {"Transit Tunnels", "Túneis de trânsito"},
    {"Transports", "Transportes"},
    {"I2P tunnels", "Túneis I2P"},
    {"SAM sessions", "Sessões SAM"},

    // Console: main page
    {"Uptime", "Tempo de atividade"},
    {"Network status", "Estado da rede"},
    {"Network status v6", "Estado da rede v6"},
    {"Stopping in", "A encerrar em"},
    {"Family", "Família"},
    {"Tunnel creation success rate", "Taxa de sucesso na criação de túneis"},
    {"Total tunnel creation success rate", "Taxa total de sucesso na criação de túneis"},
    {"Received", "Recebido"},
    {"Sent", "Enviado"},
    {"Transit", "Trânsito"},
    {"Data path", "Caminho dos dados"},
    {"Hidden content. Press on text to see.", "Conteúdo oculto. Clique no texto para ver."},
    {"Router Ident", "Identidade do router"},
    {"Router Family", "Família do router"},
    {"Router Caps", "Capacidades do router"},
    {"Version", "Versão"},
    {"Our external address", "O nosso endereço externo"},
    {"Unknown", "Desconhecido"},
    {"supported", "suportado"},
    {"Routers", "Routers"},
    {"Floodfills", "Floodfills"},
    {"Client Tunnels", "Túneis de cliente"},
    {"Services", "Serviços"},
    {"Enabled", "Ativado"},
    {"Disabled", "Desativado"},
    {"Proxy", "Proxy"},

    // Console: network status words
    {"OK", "OK"},
    {"Firewalled", "Atrás de firewall"},
    {"Mesh", "Malha"},
    {"Testing", "A testar"},
    {"Clock skew", "Desvio do relógio"},
    {"Offline", "Desligado"},
    {"Symmetric NAT", "NAT simétrico"},
    {"Full cone NAT", "NAT de cone completo"},
    {"No Descriptors", "Sem descritores"},

    // Console: commands and their results
    {"Invalid token", "Token inválido"},
    {"StreamID can't be null", "O StreamID não pode ser nulo"},
    {"Destination not found", "Destino não encontrado"},
    {"Stream closed", "Fluxo fechado"},
    {"Stream not found or already was closed", "Fluxo não encontrado ou já fechado"},
    {"LeaseSet expiration time updated", "Prazo de expiração do LeaseSet atualizado"},
    {"LeaseSet is not found or already expired", "LeaseSet não encontrado ou já expirado"},
    {"Such destination is not found", "Esse destino não foi encontrado"},
    {"Domain must end with .i2p", "O domínio tem de terminar em .i2p"},
    {"Domain can't end with .b32.i2p", "O domínio não pode terminar em .b32.i2p"},
    {"SUCCESS", "SUCESSO"},
    {"Register at reg.i2p", "Registar em reg.i2p"},
    {"Description", "Descrição"},
    {"A bit information about service on domain", "Um pouco de informação sobre o serviço do domínio"},
    {"Submit", "Enviar"},
    {"Unknown command", "Comando desconhecido"},
    {"Command accepted", "Comando aceite"},
    {"Back to commands list", "Voltar à lista de comandos"},
    {"Return to destination page", "Voltar à página do destino"},
    {"You will be redirected in %d seconds", "Será redirecionado dentro de %d segundos"},
    {"Run peer test", "Executar teste de pares"},
    {"Reload tunnels configuration", "Recarregar a configuração dos túneis"},
    {"Decline transit tunnels", "Recusar túneis de trânsito"},
    {"Accept transit tunnels", "Aceitar túneis de trânsito"},
    {"Cancel graceful shutdown", "Cancelar o encerramento gradual"},
    {"Start graceful shutdown", "Iniciar o encerramento gradual"},
    {"Force shutdown", "Encerramento imediato"},
    {"Reload external CSS styles", "Recarregar estilos CSS externos"},
    {"<b>Note:</b> any action done here are not persistent and not changes your config files.",
     "<b>Nota:</b> as ações feitas aqui não são permanentes e não alteram os seus ficheiros de configuração."},
    {"Logging level", "Nível de registo"},
    {"Transit tunnels limit", "Limite de túneis de trânsito"},
    {"Change", "Alterar"},
    {"Change language", "Mudar de idioma"},

    // Console: local destination pages and tunnel lines
    {"Local Destination", "Destino local"},
    {"Streams", "Fluxos"},
    {"Close stream", "Fechar fluxo"},
    {"Encrypted B33 address", "Endereço B33 cifrado"},
    {"Address registration line", "Linha de registo do endereço"},
    {"Domain", "Domínio"},
    {"Generate", "Gerar"},
    {"<b>Note:</b> result string can be used only for registering 2LD domains (example.i2p). For registering subdomains please use norvad-tools.",
     "<b>Nota:</b> a cadeia obtida só serve para registar domínios de segundo nível (example.i2p). Para registar subdomínios use norvad-tools."},
    {"Address", "Endereço"},
    {"Type", "Tipo"},
    {"EncType", "Tipo de cifra"},
    {"Expire LeaseSet", "Fazer expirar o LeaseSet"},
    {"Inbound tunnels", "Túneis de entrada"},
    {"Outbound tunnels", "Túneis de saída"},
    {"Tags", "Etiquetas"},
    {"Incoming", "De entrada"},
    {"Outgoing", "De saída"},
    {"Destination", "Destino"},
    {"Amount", "Quantidade"},
    {"Incoming Tags", "Etiquetas de entrada"},
    {"Tags sessions", "Sessões de etiquetas"},
    {"Status", "Estado"},
    {"I2CP is not enabled", "O I2CP não está ativado"},
    {"I2CP session not found", "Sessão I2CP não encontrada"},
    {"%dms", "%d ms"},
    {"exploratory", "exploratório"},
    {"building", "em construção"},
    {"failed", "falhado"},
    {"established", "estabelecido"},
    {"expiring", "a expirar"},
    {"unknown", "desconhecido"},

    // Console: tunnels and transit tunnels pages
    {"Queue size", "Tamanho da fila"},
    {"no transit tunnels currently built", "de momento não há túneis de trânsito construídos"},

    // Console: SAM sessions and I2P tunnels pages
    {"SAM disabled", "SAM desativado"},
    {"no sessions currently running", "de momento não há sessões em execução"},
    {"SAM session not found", "Sessão SAM não encontrada"},
    {"SAM Session", "Sessão SAM"},
    {"Server Tunnels", "Túneis de servidor"},
    {"Client Forwards", "Reencaminhamentos de cliente"},
    {"Server Forwards", "Reencaminhamentos de servidor"},

    // Console: lease sets page
    {"Invalid", "Inválido"},
    {"Store type", "Tipo de armazenamento"},
    {"Expires", "Expira"},
    {"Non Expired Leases", "Leases não expirados"},
    {"Gateway", "Gateway"},
    {"TunnelID", "ID do túnel"},
    {"EndDate", "Data de fim"},
    {"floodfill mode is disabled", "o modo floodfill está desativado"},
};

// Texts whose noun changes with the number. The key is the English plural pattern even when the
// count is 1, and the list behind it holds the Portuguese singular first and the plural second.
// With 1 the wanted text is "1 dia", with 3 it is "3 dias". The order is shared by the four
// entries and has to agree with what plural returns, so reversing one list would give wrong
// wording for that unit alone. Each form carries its own %d, since the number is printed in both.
const Locale::Plurals plurals{
    {"%d days", {"%d dia", "%d dias"}},
    {"%d hours", {"%d hora", "%d horas"}},
    {"%d minutes", {"%d minuto", "%d minutos"}},
    {"%d seconds", {"%d segundo", "%d segundos"}},
};

// Chooses the form for the count n by delegating to the shared rule for languages with one
// singular and one other form. It knows nothing of the unit being counted, so days, hours, minutes
// and seconds are treated alike. The result is meaningful only together with the two-form lists in
// plurals: changing to a rule with three outcomes would require a third form in each list. The
// plain int signature lets the function be passed to Locale by name.
int plural(int n) { return rules::OneOther(n); }

// Builds a fresh Locale on each call and keeps no cached copy, so two calls yield two separate
// objects with equal content. A caller that wants a single shared instance has to hold on to the
// returned pointer. The object lives until the last shared_ptr to it is gone, and the const in the
// return type means that it cannot be altered through that pointer. The result is not null: if
// memory runs out, make_shared throws std::bad_alloc instead.
std::shared_ptr<const Locale> GetLocale() {
  // The arguments are forwarded to the Locale constructor in this order: name, text direction,
  // fixed texts, counted texts, number rule. The last two belong together, because the rule's
  // result selects within the lists of plurals; pairing this table with another language's rule
  // could select a form that is not there. The function name plural converts to a function
  // pointer, so it is handed over here and not called. The constants have static storage duration
  // and therefore remain valid until the program shuts down.
  return std::make_shared<const Locale>(language, rtl, strings, plurals, plural);
}

}  // namespace portuguese
}  // namespace i18n
}  // namespace i2p
