/*
 * Builds the table of option names, types, defaults and help texts against which the command line
 * and the configuration file are parsed. AddOptionSections hands one table to a function per
 * section, and each of these fills a local group and adds it to the whole. The small helpers
 * create the value object of an option, which fixes both how its text is converted and which type
 * a reader must ask for. Nothing is parsed here, and the table has to be filled before the first
 * parse, since names it lacks count as unknown.
 */
#include "base/ConfigOptions.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

namespace i2p {
namespace config {
namespace {

// Built-in server lists; each is only the default of its option.
const char kReseedUrls[] =
    "https://reseed2.i2p.net/,"
    "https://reseed.diva.exchange/,"
    "https://reseed.onion.im/,"
    "https://i2pseed.creativecowpat.net:8443/,"
    "https://reseed.i2pgit.org/,"
    "https://banana.incognet.io/,"
    "https://coconut.incognet.io/,"
    "https://www2.mk16.de/,"
    "https://i2p.ghativega.in/,"
    "https://i2p.novg.net/,"
    "https://reseed.stormycloud.org/,"
    "https://reseed.memcpy.io/,"
    "https://reseed.sahil.world/,"
    "https://reseed.i2p-projekt.de/,"
    "https://reseed.atomike.ninja/";
// Adjacent literals join into one string, so an entry that is followed by another must end in its
// own comma. The IPv6 hosts stand in brackets to keep the colons of the address apart from the one
// before the port.
const char kReseedYggUrls[] =
    "http://[324:71e:281a:9ed3::ace]:7070/,"
    "http://[301:65b9:c7cd:9a36::1]:18801/,"
    "http://[320:8936:ec1a:31f1::216]/,"
    "http://[316:f9e0:f22e:a74f::216]/";
// A .b32.i2p name is made from the hash of the destination itself, so it can be looked up before
// the address book holds a single name.
const char kAddressBookDefaultUrl[] =
    "http://shx5vqsw7usdaunyzr2qmes2fq37oumybpudrd4jjj4e4vk4uusa.b32.i2p/hosts.txt";
// Unlike the address above, this is a plain .i2p name, which has to be found in an address book
// first.
const char kAddressBookSubscriptions[] = "http://reg.i2p/hosts.txt";
// One string with commas, like the lists above; splitting it is left to the code that reads the
// option.
const char kNtpServers[] = "0.pool.ntp.org,1.pool.ntp.org,2.pool.ntp.org,3.pool.ntp.org";

// The library's conversion to an unsigned type takes "-1" and wraps it round
// (to 65535 for 16 bits); a port or a limit given as a negative number is a
// mistake, so any minus sign is refused before the conversion.
template <typename T>
class UnsignedValue : public po::typed_value<T> {
 public:
  // The null pointer means that no variable is tied to the option: its value lives in the parser's
  // variables map and is fetched by name.
  UnsignedValue() : po::typed_value<T>(nullptr) {}

  // Called by the library for text from the command line and from the configuration file alike.
  // The built-in default is stored as a ready value and does not pass through here.
  void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
    // The check comes first, so a refused token leaves store untouched. The exception names the
    // token, and the parse functions in Config.cpp turn it into an error message and end the
    // process.
    for (const auto& token : tokens)
      if (token.find('-') != std::string::npos)
        throw po::invalid_option_value(token);
    // The usual conversion still does the rest: for a 16-bit option "7070" is stored as a
    // uint16_t, while "70000" or "abc" is refused as an invalid value.
    po::typed_value<T>::xparse(store, tokens);
  }
};

// The object is created with new and belongs to the option it is passed to, which deletes it; it
// must not be used for two options. def must not be null, as it becomes a std::string. With a
// default, the option has a value even when no source names it.
po::typed_value<std::string>* String(const char* def) {
  return po::value<std::string>()->default_value(def);
}

// No value on the command line (naming it sets it), a boolean in the file.
po::typed_value<bool>* Flag(bool def) { return po::bool_switch()->default_value(def); }

// Needs a value on the command line too: "--sam.enabled=false" or "--sam.enabled false". The
// library takes true, yes, on and 1, or false, no, off and 0, in either case of letters.
po::typed_value<bool>* Bool(bool def) { return po::value<bool>()->default_value(def); }

// Signed, so a minus sign is accepted here, unlike in the unsigned helpers. A number beyond 32
// bits is refused by the conversion, but no narrower range is checked.
po::typed_value<int32_t>* Int32(int32_t def) { return po::value<int32_t>()->default_value(def); }

// The default is also turned into text for the help output, where 0.0 appears as "0".
po::typed_value<double>* Double(double def) { return po::value<double>()->default_value(def); }

// default_value returns a pointer to the base class typed_value<T>, but the object stays an
// UnsignedValue: xparse is virtual, so the check for a minus sign still runs.
template <typename T>
po::typed_value<T>* Unsigned(T def) {
  return (new UnsignedValue<T>())->default_value(def);
}

// The type is spelled out because a literal such as 0 would otherwise make T an int, and a later
// read as uint16_t would throw. Used for ports, whose whole range of 0 to 65535 fits.
po::typed_value<uint16_t>* UInt16(uint16_t def) { return Unsigned<uint16_t>(def); }
// For limits that may exceed 65535, such as a core file size in Kb or a rate in KBps.
po::typed_value<uint32_t>* UInt32(uint32_t def) { return Unsigned<uint32_t>(def); }
// Used for idle times in milliseconds, where 32 bits would end after about 49.7 days.
po::typed_value<uint64_t>* UInt64(uint64_t def) { return Unsigned<uint64_t>(def); }

// These names have no dot, so in the configuration file they must come before the first [section]
// line; after one, the parser would put the section's name in front of them. The flags that
// default to true (nat, ipv4, reservedrange) can be turned off only in the file: on the command
// line naming a flag gives true, and "--nat=false" is refused because a flag takes no value there.
void AddGeneralOptions(po::options_description& all) {
  po::options_description d("General options");
  // add_options returns a helper whose call operator adds one option and returns the helper again,
  // which is why the entries form a single statement ended by one semicolon.
  d.add_options()
    ("help", "Show this message")
    ("version", "Show norvad version")
    ("conf", String(""), "Path to main norvad config file (default: try ~/Library/Application Support/norvad/norvad.conf)")
    ("tunconf", String(""), "Path to config with tunnels list and options (default: try ~/Library/Application Support/norvad/tunnels.conf)")
    ("tunnelsdir", String(""), "Path to extra tunnels' configs folder (default: ~/Library/Application Support/norvad/tunnels.d")
    ("certsdir", String(""), "Path to certificates used for verifying .su3, families (default: ~/Library/Application Support/norvad/certificates")
    ("pidfile", String(""), "Path to pidfile (default: ~/Library/Application Support/norvad/norvad.pid")
    ("log", String(""), "Logs destination: stdout, file, syslog (stdout if not set)")
    ("logfile", String(""), "Path to logfile (stdout if not set, autodetect if daemon)")
    ("loglevel", String("warn"), "Set the minimal level of log messages (debug, info, warn, error, none)")
    ("logclftime", Flag(false), "Write full CLF-formatted date and time to log (default: disabled, write only time)")
    ("family", String(""), "Specify a family, router belongs to")
    ("datadir", String(""), "Path to storage of norvad data (RI, keys, peer profiles, ...)")
    ("host", String(""), "External IP")
    ("ifname", String(""), "Network interface to bind to")
    ("ifname4", String(""), "Network interface to bind to for ipv4")
    ("ifname6", String(""), "Network interface to bind to for ipv6")
    ("nat", Flag(true), "Should we assume we are behind NAT? (default: enabled)")
    ("port", UInt16(0), "Port to listen for incoming connections (default: auto)")
    ("ipv4", Flag(true), "Enable communication through ipv4 (default: enabled)")
    ("address4", String(""), "Local address to bind ipv4 transport sockets to")
    ("ipv6", Flag(false), "Enable communication through ipv6 (default: disabled)")
    ("address6", String(""), "Local address to bind ipv6 transport sockets to")
    ("reservedrange", Flag(true), "Check remote RI for being in blacklist of reserved IP ranges (default: enabled)")
    ("netid", Int32(2), "Specify NetID. Main I2P is 2")
    ("daemon", Flag(false), "Router will go to background after start (default: disabled)")
    ("service", Flag(false), "Router will use system folders like '/var/lib/norvad' (default: disabled)")
    ("notransit", Flag(false), "Router will not accept transit tunnels at startup (default: disabled)")
    ("floodfill", Flag(false), "Router will be floodfill (default: disabled)")
    ("bandwidth", String(""), "Transit traffic bandwidth limit: integer in KBps or letters: L (32), O (256), P (2048), X (>9000)")
    ("share", Int32(100), "Limit of transit traffic from max bandwidth in percents. (default: 100)")
    ("ntcp", Flag(false), "Ignored. Always false")
    ("ssu", Flag(false), "Ignored. Always false")
    ("ntcpproxy", String(""), "Ignored")
    ("stan", Flag(false), "Router has limited connectivity (default: false)");
  // The group is copied into the whole table and the option objects are shared, so d may go out of
  // scope. Options must be in d before this call; one added to d later would not reach the table.
  // The group's caption becomes a heading in the help output.
  all.add(d);
}

// The entries marked as ignored still have a purpose: the configuration file is parsed without
// leave for unknown names, so removing one would turn a file that still sets it into a startup
// error. limits.openfiles is 16 bits wide, so a value above 65535 is refused rather than cut.
void AddLimitsOptions(po::options_description& all) {
  po::options_description d("Limits options");
  d.add_options()
    ("limits.coresize", UInt32(0), "Maximum size of corefile in Kb (0 - use system limit)")
    ("limits.openfiles", UInt16(0), "Maximum number of open files (0 - use system default)")
    ("limits.transittunnels", UInt32(25000), "Maximum active transit tunnels (default:25000)")
    ("limits.zombies", Double(0.0), "Minimum percentage of successfully created tunnels under which tunnel cleanup is paused (default [%]: 0.00)")
    ("limits.ntcpsoft", UInt16(0), "Ignored")
    ("limits.ntcphard", UInt16(0), "Ignored")
    ("limits.ntcpthreads", UInt16(1), "Ignored");
  all.add(d);
}

// The part before the first dot is the section in the configuration file: "port" under [http] is
// http.port. A '#' starts a comment there even inside a value, so a http.pass that contains one
// would be cut short in the file and has to come from the command line.
void AddHttpServerOptions(po::options_description& all) {
  po::options_description d("HTTP Server options");
  d.add_options()
    ("http.enabled", Bool(true), "Enable or disable webconsole")
    ("http.address", String("127.0.0.1"), "Webconsole listen address")
    ("http.port", UInt16(7070), "Webconsole listen port")
    ("http.auth", Bool(false), "Enable Basic HTTP auth for webconsole")
    ("http.user", String("norvad"), "Username for basic auth")
    ("http.pass", String(""), "Password for basic auth (random when empty and auth is enabled)")
    ("http.strictheaders", Bool(true), "Enable strict host checking on WebUI")
    ("http.hostname", String("localhost"), "Expected hostname for WebUI")
    ("http.webroot", String("/"), "WebUI root path (default: / )")
    ("http.lang", String("english"), "WebUI language (default: english )")
    ("http.showTotalTCSR", Bool(false), "Show additional value with total TCSR since router's start (default: false)")
    ("http.theme", String("light"), "Theme for http web console");
  all.add(d);
}

// Tunnel lengths, quantities, latencies and the i2cp and streaming settings are mostly strings,
// even where they hold numbers. They must be read as std::string, since a read as an integer
// throws, and a value such as "abc" passes the parser, so it is up to the reader to convert and
// check it. Being strings, they can also be replaced by SetOption, which refuses options of other
// types such as httpproxy.port.
void AddHttpProxyOptions(po::options_description& all) {
  po::options_description d("HTTP Proxy options");
  d.add_options()
    ("httpproxy.enabled", Bool(true), "Enable or disable HTTP Proxy")
    ("httpproxy.address", String("127.0.0.1"), "HTTP Proxy listen address")
    ("httpproxy.port", UInt16(4444), "HTTP Proxy listen port")
    ("httpproxy.keys", String("transient-proxy"), "File to persist HTTP Proxy keys. Transient by default")
    ("httpproxy.signaturetype", UInt16(7), "Signature type for new keys. 7 (EdDSA) by default")
    ("httpproxy.inbound.length", String("3"), "HTTP proxy inbound tunnel length")
    ("httpproxy.outbound.length", String("3"), "HTTP proxy outbound tunnel length")
    ("httpproxy.inbound.quantity", String("5"), "HTTP proxy inbound tunnels quantity")
    ("httpproxy.outbound.quantity", String("5"), "HTTP proxy outbound tunnels quantity")
    ("httpproxy.inbound.lengthVariance", String("0"), "HTTP proxy inbound tunnels length variance")
    ("httpproxy.outbound.lengthVariance", String("0"), "HTTP proxy outbound tunnels length variance")
    ("httpproxy.latency.min", String("0"), "HTTP proxy min latency for tunnels")
    ("httpproxy.latency.max", String("0"), "HTTP proxy max latency for tunnels")
    ("httpproxy.outproxy", String(""), "HTTP proxy upstream out proxy url")
    ("httpproxy.addresshelper", Bool(true), "Enable or disable addresshelper")
    ("httpproxy.senduseragent", Bool(false), "Pass through user's User-Agent if enabled. Disabled by default")
    ("httpproxy.i2cp.leaseSetType", String("3"), "Local destination's LeaseSet type")
    ("httpproxy.i2cp.leaseSetEncType", String("6,4,0"), "Local destination's LeaseSet encryption type")
    ("httpproxy.i2cp.leaseSetPrivKey", String(""), "LeaseSet private key")
    ("httpproxy.i2p.streaming.maxOutboundSpeed", String("1730000000"), "Max outbound speed of HTTP proxy stream in bytes/sec")
    ("httpproxy.i2p.streaming.maxInboundSpeed", String("1730000000"), "Max inbound speed of HTTP proxy stream in bytes/sec")
    ("httpproxy.i2p.streaming.profile", String("1"), "HTTP Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)")
    ("httpproxy.i2p.streaming.maxWindowSize", String("512"), "HTTP Proxy stream max window size. 512 by default")
    ("httpproxy.i2cp.closeIdleTime", UInt64(0), "HTTP Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)")
    ("httpproxy.i2cp.newDestOnResume", Bool(false), "HTTP Proxy generate a new local destination when resuming from idle. false by default");
  all.add(d);
}

// Largely the same settings as for the HTTP proxy, under another prefix; a default changed in one
// section does not change the other. The upstream proxy is split here into a switch, an address
// and a port. socksproxy.outproxy is both an option and the start of socksproxy.outproxy.enabled,
// which works because names are compared in full.
void AddSocksProxyOptions(po::options_description& all) {
  po::options_description d("SOCKS Proxy options");
  d.add_options()
    ("socksproxy.enabled", Bool(true), "Enable or disable SOCKS Proxy")
    ("socksproxy.address", String("127.0.0.1"), "SOCKS Proxy listen address")
    ("socksproxy.port", UInt16(4447), "SOCKS Proxy listen port")
    ("socksproxy.keys", String("transient-proxy"), "File to persist SOCKS Proxy keys. Transient by default")
    ("socksproxy.signaturetype", UInt16(7), "Signature type for new keys. 7 (EdDSA) by default")
    ("socksproxy.inbound.length", String("3"), "SOCKS proxy inbound tunnel length")
    ("socksproxy.outbound.length", String("3"), "SOCKS proxy outbound tunnel length")
    ("socksproxy.inbound.quantity", String("5"), "SOCKS proxy inbound tunnels quantity")
    ("socksproxy.outbound.quantity", String("5"), "SOCKS proxy outbound tunnels quantity")
    ("socksproxy.inbound.lengthVariance", String("0"), "SOCKS proxy inbound tunnels length variance")
    ("socksproxy.outbound.lengthVariance", String("0"), "SOCKS proxy outbound tunnels length variance")
    ("socksproxy.latency.min", String("0"), "SOCKS proxy min latency for tunnels")
    ("socksproxy.latency.max", String("0"), "SOCKS proxy max latency for tunnels")
    ("socksproxy.outproxy.enabled", Bool(false), "Enable or disable SOCKS outproxy")
    ("socksproxy.outproxy", String("127.0.0.1"), "Upstream outproxy address for SOCKS Proxy")
    ("socksproxy.outproxyport", UInt16(9050), "Upstream outproxy port for SOCKS Proxy")
    ("socksproxy.i2cp.leaseSetType", String("3"), "Local destination's LeaseSet type")
    ("socksproxy.i2cp.leaseSetEncType", String("6,4,0"), "Local destination's LeaseSet encryption type")
    ("socksproxy.i2cp.leaseSetPrivKey", String(""), "LeaseSet private key")
    ("socksproxy.i2p.streaming.maxOutboundSpeed", String("1730000000"), "Max outbound speed of SOCKS proxy stream in bytes/sec")
    ("socksproxy.i2p.streaming.maxInboundSpeed", String("1730000000"), "Max inbound speed of SOCKS proxy stream in bytes/sec")
    ("socksproxy.i2p.streaming.profile", String("1"), "SOCKS Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)")
    ("socksproxy.i2p.streaming.maxWindowSize", String("512"), "SOCKS Proxy stream max window size. 512 by default")
    ("socksproxy.i2cp.closeIdleTime", UInt64(0), "SOCKS Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)")
    ("socksproxy.i2cp.newDestOnResume", Bool(false), "SOCKS Proxy generate a new local destination when resuming from idle. false by default");
  all.add(d);
}

// These are strings for the same reason of reading as the proxies' tunnel settings: GetOption
// needs the declared type. The defaults differ from the proxies' in two places, with 3 tunnels
// each way instead of 5 and profile 2 instead of 1.
void AddSharedDestinationOptions(po::options_description& all) {
  po::options_description d("Shared local destination options");
  d.add_options()
    ("shareddest.inbound.length", String("3"), "Shared local destination inbound tunnel length")
    ("shareddest.outbound.length", String("3"), "Shared local destination outbound tunnel length")
    ("shareddest.inbound.quantity", String("3"), "Shared local destination inbound tunnels quantity")
    ("shareddest.outbound.quantity", String("3"), "Shared local destination outbound tunnels quantity")
    ("shareddest.i2cp.leaseSetType", String("3"), "Shared local destination's LeaseSet type")
    ("shareddest.i2cp.leaseSetEncType", String("6,4,0"), "Shared local destination's LeaseSet encryption type")
    ("shareddest.i2p.streaming.profile", String("2"), "Shared local destination bandwidth usage profile. 1 - bulk(high), 2- interactive(low)");
  all.add(d);
}

void AddSamOptions(po::options_description& all) {
  po::options_description d("SAM bridge options");
  d.add_options()
    ("sam.enabled", Bool(true), "Enable or disable SAM Application bridge")
    ("sam.address", String("127.0.0.1"), "SAM listen address")
    ("sam.port", UInt16(7656), "SAM listen TCP port")
    ("sam.portudp", UInt16(0), "SAM listen UDP port")
    ("sam.singlethread", Bool(true), "Sessions run in the SAM bridge's thread");
  all.add(d);
}

// Off by default, unlike SAM. Setting bob.port alone leaves bob.enabled at false.
void AddBobOptions(po::options_description& all) {
  po::options_description d("BOB options");
  d.add_options()
    ("bob.enabled", Bool(false), "Enable or disable BOB command channel")
    ("bob.address", String("127.0.0.1"), "BOB listen address")
    ("bob.port", UInt16(2827), "BOB listen port");
  all.add(d);
}

// For both limits 0 stands for the router's own bandwidth. As negative numbers are refused while
// parsing, a reader has no other special value to handle.
void AddI2cpOptions(po::options_description& all) {
  po::options_description d("I2CP options");
  d.add_options()
    ("i2cp.enabled", Bool(false), "Enable or disable I2CP")
    ("i2cp.address", String("127.0.0.1"), "I2CP listen address")
    ("i2cp.port", UInt16(7654), "I2CP listen port")
    ("i2cp.singlethread", Bool(true), "Destinations run in the I2CP server's thread")
    ("i2cp.inboundlimit", UInt32(0), "Client inbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default")
    ("i2cp.outboundlimit", UInt32(0), "Client outbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default");
  all.add(d);
}

// The certificate and the key are two files of one pair: pointing one option at another file
// without the other gives a pair that does not match.
void AddI2pControlOptions(po::options_description& all) {
  po::options_description d("I2PControl options");
  d.add_options()
    ("i2pcontrol.enabled", Bool(false), "Enable or disable I2P Control Protocol")
    ("i2pcontrol.address", String("127.0.0.1"), "I2PCP listen address")
    ("i2pcontrol.port", UInt16(7650), "I2PCP listen port")
    ("i2pcontrol.password", String("brandel"), "I2PCP access password")
    ("i2pcontrol.cert", String("i2pcontrol.crt.pem"), "I2PCP connection certificate")
    ("i2pcontrol.key", String("i2pcontrol.key.pem"), "I2PCP connection certificate key");
  all.add(d);
}

// upnp.enabled is a Bool and not a Flag, so "--upnp.enabled" with nothing after it is an error for
// lack of a value.
void AddUpnpOptions(po::options_description& all) {
  po::options_description d("UPnP options");
  d.add_options()
    ("upnp.enabled", Bool(false), "Enable or disable UPnP: automatic port forwarding")
    ("upnp.name", String("Norvad"), "Name norvad appears in UPnP forwarding list");
  all.add(d);
}

// A section for a single option, which keeps the rule that the name before the dot is the
// [section] of the file.
void AddPrecomputationOptions(po::options_description& all) {
  po::options_description d("Precomputation options");
  d.add_options()
    ("precomputation.elgamal", Bool(true), "Enable or disable elgamal precomputation table");
  all.add(d);
}

// A list given for reseed.urls or reseed.yggurls replaces the built-in one as a whole, because a
// default counts only while no source names the option; to add a server, the user has to repeat
// the others. The same holds between sources: a list on the command line hides the one in the
// file.
void AddReseedOptions(po::options_description& all) {
  po::options_description d("Reseed options");
  d.add_options()
    ("reseed.verify", Bool(false), "Verify .su3 signature")
    ("reseed.threshold", UInt16(25), "Minimum number of known routers before requesting reseed")
    ("reseed.floodfill", String(""), "Ignored. Always empty")
    ("reseed.file", String(""), "Path to local .su3 file or HTTPS URL to reseed from")
    ("reseed.zipfile", String(""), "Path to local .zip file to reseed from")
    ("reseed.proxy", String(""), "url for reseed proxy, supports http/socks")
    ("reseed.urls", String(kReseedUrls), "Reseed URLs, separated by comma")
    ("reseed.yggurls", String(kReseedYggUrls), "Reseed URLs through the Yggdrasil, separated by comma")
    ("reseed.followredirect", Bool(false), "Follow redirects when reseeding");
  all.add(d);
}

// The first address and the regular subscriptions are separate options, so replacing the
// subscriptions keeps the URL for the initial setup, and the reverse.
void AddAddressBookOptions(po::options_description& all) {
  po::options_description d("AddressBook options");
  d.add_options()
    ("addressbook.enabled", Bool(true), "Enable address book lookups and subscriptions (default: enabled)")
    ("addressbook.defaulturl", String(kAddressBookDefaultUrl), "AddressBook subscription URL for initial setup")
    ("addressbook.subscriptions", String(kAddressBookSubscriptions), "AddressBook subscriptions URLs, separated by comma")
    ("addressbook.hostsfile", String(""), "File to dump addresses in hosts.txt format");
  all.add(d);
}

// Each option stands alone in the table: giving trust.family or trust.routers does not change
// trust.enabled, which stays false until it is named itself.
void AddTrustOptions(po::options_description& all) {
  po::options_description d("Trust options");
  d.add_options()
    ("trust.enabled", Bool(false), "Enable explicit trust options")
    ("trust.family", String(""), "Router Family to trust for first hops")
    ("trust.routers", String(""), "Only Connect to these routers")
    ("trust.hidden", Bool(false), "Should we hide our router from other routers?");
  all.add(d);
}

// Declared so that files and command lines that still name these options are accepted. IsDefault
// tells whether a source gave one.
void AddWebsocketsOptions(po::options_description& all) {
  po::options_description d("Websocket Options");
  d.add_options()
    ("websockets.enabled", Bool(false), "Deprecated option")
    ("websockets.address", String(""), "Deprecated option")
    ("websockets.port", UInt16(0), "Deprecated option");
  all.add(d);
}

// Integers here, while the tunnel lengths and quantities of the proxies are strings, so code that
// handles both kinds needs two ways of reading. A negative number passes the parser.
void AddExploratoryOptions(po::options_description& all) {
  po::options_description d("Exploratory Options");
  d.add_options()
    ("exploratory.inbound.length", Int32(2), "Exploratory inbound tunnel length")
    ("exploratory.outbound.length", Int32(2), "Exploratory outbound tunnel length")
    ("exploratory.inbound.quantity", Int32(3), "Exploratory inbound tunnels quantity")
    ("exploratory.outbound.quantity", Int32(3), "Exploratory outbound tunnels quantity");
  all.add(d);
}

// ntcp2.port is a separate option from the general port, and both default to 0. The version is
// taken as any 32-bit integer; the list in its help text is not enforced while parsing.
void AddNtcp2Options(po::options_description& all) {
  po::options_description d("NTCP2 Options");
  d.add_options()
    ("ntcp2.enabled", Bool(true), "Enable NTCP2 (default: enabled)")
    ("ntcp2.published", Bool(true), "Publish NTCP2 (default: enabled)")
    ("ntcp2.port", UInt16(0), "Port to listen for incoming NTCP2 connections (default: auto)")
    ("ntcp2.addressv6", String("::"), "Address to publish NTCP2 with")
    ("ntcp2.proxy", String(""), "Proxy URL for NTCP2 transport")
    ("ntcp2.version", Int32(4), "Protocol version. 2 - standard, 3,4,5 - post quantum (default: 4)");
  all.add(d);
}

// The versions named here end at 4, whereas those of NTCP2 go up to 5, so the two version options
// cannot share one list of valid values. The MTU options use 0 for detection, which leaves no need
// for a separate switch.
void AddSsu2Options(po::options_description& all) {
  po::options_description d("SSU2 Options");
  d.add_options()
    ("ssu2.enabled", Bool(true), "Enable SSU2 (default: enabled)")
    ("ssu2.published", Bool(true), "Publish SSU2 (default: enabled)")
    ("ssu2.port", UInt16(0), "Port to listen for incoming SSU2 packets (default: auto)")
    ("ssu2.mtu4", UInt16(0), "MTU for ipv4 address (default: detect)")
    ("ssu2.mtu6", UInt16(0), "MTU for ipv6 address (default: detect)")
    ("ssu2.proxy", String(""), "Socks5 proxy URL for SSU2 transport")
    ("ssu2.firewalled4", Bool(false), "Set ipv4 network status to Firewalled even if OK (default: disabled)")
    ("ssu2.firewalled6", Bool(false), "Set ipv6 network status to Firewalled even if OK (default: disabled)")
    ("ssu2.version", Int32(4), "Protocol version. 2 - standard, 3,4 - post quantum (default: 4)");
  all.add(d);
}

// The interval is in hours, so the default of 72 is three days, or 259200 seconds. Units differ
// between sections and the table does not convert them: a reader gets the bare number.
void AddNetTimeOptions(po::options_description& all) {
  po::options_description d("Time sync options");
  d.add_options()
    ("nettime.enabled", Bool(false), "Enable NTP time sync (default: disabled)")
    ("nettime.ntpservers", String(kNtpServers), "Comma separated list of NTP servers")
    ("nettime.ntpsyncinterval", Int32(72), "NTP sync interval in hours (default: 72)")
    ("nettime.frompeers", Bool(true), "Sync clock from transport peers (default: enabled)");
  all.add(d);
}

// persist.netdbinterval is in seconds, unlike the NTP interval in hours and the proxies'
// closeIdleTime in milliseconds.
void AddPersistOptions(po::options_description& all) {
  po::options_description d("Network information persisting options");
  d.add_options()
    ("persist.profiles", Bool(true), "Persist peer profiles (default: true)")
    ("persist.addressbook", Bool(true), "Persist full addresses (default: true)")
    ("persist.netdbinterval", Int32(60), "NetDb persist interval in seconds (default: 60)");
  all.add(d);
}

// These have to stay flags: as Bool options they would need a value, and a command line with a
// bare "--cpuext.avx" would end in an error.
void AddCpuExtOptions(po::options_description& all) {
  po::options_description d("CPU encryption extensions options. Deprecated");
  d.add_options()
    ("cpuext.aesni", Flag(true), "Deprecated option")
    ("cpuext.avx", Flag(false), "Deprecated option")
    ("cpuext.force", Flag(false), "Deprecated option");
  all.add(d);
}

// meshnets.yggdrasil is a flag with a default of false, so naming it on the command line is enough
// to turn it on.
void AddMeshnetsOptions(po::options_description& all) {
  po::options_description d("Meshnet transports options");
  d.add_options()
    ("meshnets.yggdrasil", Flag(false), "Support transports through the Yggdrasil (default: false)")
    ("meshnets.yggaddress", String(""), "Yggdrasil address to publish");
  all.add(d);
}

}  // namespace

// Must run once per table. The library does not refuse a second option of the same name when it is
// added, but a lookup of that name then fails as ambiguous; Init guards against a second call. For
// the same reason a name may appear in one section only.
void AddOptionSections(po::options_description& all) {
  // The order of the calls is the order of the groups in the help output; parsing does not depend
  // on it.
  AddGeneralOptions(all);
  AddLimitsOptions(all);
  AddHttpServerOptions(all);
  AddHttpProxyOptions(all);
  AddSocksProxyOptions(all);
  AddSharedDestinationOptions(all);
  AddSamOptions(all);
  AddBobOptions(all);
  AddI2cpOptions(all);
  AddI2pControlOptions(all);
  AddUpnpOptions(all);
  AddPrecomputationOptions(all);
  AddReseedOptions(all);
  AddAddressBookOptions(all);
  AddTrustOptions(all);
  AddWebsocketsOptions(all);
  AddExploratoryOptions(all);
  AddNtcp2Options(all);
  AddSsu2Options(all);
  AddNetTimeOptions(all);
  AddPersistOptions(all);
  AddCpuExtOptions(all);
  // A new section function needs its own call in this list, or its options are unknown to the
  // parsers and IsDefault throws for them.
  AddMeshnetsOptions(all);
}

}  // namespace config
}  // namespace i2p
