/*
 * Checks the router's option store against a table, held here, of names, kinds, defaults and help
 * texts. A test clears the store, parses a made-up command line and often a small config file, and
 * then reads the values back by type. The store sits behind free functions and outlives a test, so
 * the fixture clears it on both sides, and loops that parse repeatedly clear it between rounds.
 * Errors in parsing end the process, so those cases run in death test children, and the help text
 * comes from the real binary started as a subprocess.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/any.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/Config.h"
#include "base/Log.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "version.h"

namespace {

namespace cfg = i2p::config;

// Says both how an option is written and which C++ type it reads back as. kFlag and kBool are both
// stored as bool but differ on the command line: a flag is given by name alone, as "--floodfill",
// while a bool needs a value, as "--http.enabled=false". The help shows a parameter for kBool and
// none for kFlag. A kSwitch has no value to read at all unless it is given.
enum OptionKind { kSwitch, kFlag, kBool, kString, kU16, kU32, kU64, kI32, kDouble };

// Marks the defaults that are server lists; their form is checked on its own.
const char kList[] = "<server list>";

// One row of the table. The pointers refer to constant text, so nothing here owns or frees memory.
// Server list rows are recognised by the address in def, not by its characters, so such a row has
// to name kList itself; a literal with the same text would be taken for an ordinary default.
struct Entry {
  const char* name;
  OptionKind kind;
  // Null belongs to kSwitch rows only: for the other kinds the tests build a std::string from this
  // pointer, which is undefined for null. Numbers are written so that std::stoul, std::stol or
  // std::stod can read them, and booleans as exactly "true" or "false".
  const char* def;  // textual default; nullptr for the two switches
  // Compared with white space removed, so line breaks and spaces do not count, but each other
  // character does, punctuation included.
  const char* help;
};

// A group of rows under one help heading. The caption leaves out the colon that the help prints
// after it, and the order of the entries matters, because the help is walked through from top to
// bottom.
struct Section {
  const char* caption;
  std::vector<Entry> entries;
};

// The router's whole option table, section by section, in help order.
const std::vector<Section> kTable = {
    {"General options",
     {
         {"help", kSwitch, nullptr, "Show this message"},
         {"version", kSwitch, nullptr, "Show norvad version"},
         {"conf", kString, "", "Path to main norvad config file (default: try ~/Library/Application Support/norvad/norvad.conf)"},
         {"tunconf", kString, "", "Path to config with tunnels list and options (default: try ~/Library/Application Support/norvad/tunnels.conf)"},
         {"tunnelsdir", kString, "", "Path to extra tunnels' configs folder (default: ~/Library/Application Support/norvad/tunnels.d"},
         {"certsdir", kString, "", "Path to certificates used for verifying .su3, families (default: ~/Library/Application Support/norvad/certificates"},
         {"pidfile", kString, "", "Path to pidfile (default: ~/Library/Application Support/norvad/norvad.pid"},
         {"log", kString, "", "Logs destination: stdout, file, syslog (stdout if not set)"},
         {"logfile", kString, "", "Path to logfile (stdout if not set, autodetect if daemon)"},
         {"loglevel", kString, "warn", "Set the minimal level of log messages (debug, info, warn, error, none)"},
         {"logclftime", kFlag, "false", "Write full CLF-formatted date and time to log (default: disabled, write only time)"},
         {"family", kString, "", "Specify a family, router belongs to"},
         {"datadir", kString, "", "Path to storage of norvad data (RI, keys, peer profiles, ...)"},
         {"host", kString, "", "External IP"},
         {"ifname", kString, "", "Network interface to bind to"},
         {"ifname4", kString, "", "Network interface to bind to for ipv4"},
         {"ifname6", kString, "", "Network interface to bind to for ipv6"},
         {"nat", kFlag, "true", "Should we assume we are behind NAT? (default: enabled)"},
         {"port", kU16, "0", "Port to listen for incoming connections (default: auto)"},
         {"ipv4", kFlag, "true", "Enable communication through ipv4 (default: enabled)"},
         {"address4", kString, "", "Local address to bind ipv4 transport sockets to"},
         {"ipv6", kFlag, "false", "Enable communication through ipv6 (default: disabled)"},
         {"address6", kString, "", "Local address to bind ipv6 transport sockets to"},
         {"reservedrange", kFlag, "true", "Check remote RI for being in blacklist of reserved IP ranges (default: enabled)"},
         {"netid", kI32, "2", "Specify NetID. Main I2P is 2"},
         {"daemon", kFlag, "false", "Router will go to background after start (default: disabled)"},
         {"service", kFlag, "false", "Router will use system folders like '/var/lib/norvad' (default: disabled)"},
         {"notransit", kFlag, "false", "Router will not accept transit tunnels at startup (default: disabled)"},
         {"floodfill", kFlag, "false", "Router will be floodfill (default: disabled)"},
         {"bandwidth", kString, "", "Transit traffic bandwidth limit: integer in KBps or letters: L (32), O (256), P (2048), X (>9000)"},
         {"share", kI32, "100", "Limit of transit traffic from max bandwidth in percents. (default: 100)"},
         {"ntcp", kFlag, "false", "Ignored. Always false"},
         {"ssu", kFlag, "false", "Ignored. Always false"},
         {"ntcpproxy", kString, "", "Ignored"},
         {"stan", kFlag, "false", "Router has limited connectivity (default: false)"},
     }},
    {"Limits options",
     {
         {"limits.coresize", kU32, "0", "Maximum size of corefile in Kb (0 - use system limit)"},
         {"limits.openfiles", kU16, "0", "Maximum number of open files (0 - use system default)"},
         {"limits.transittunnels", kU32, "25000", "Maximum active transit tunnels (default:25000)"},
         {"limits.zombies", kDouble, "0.0", "Minimum percentage of successfully created tunnels under which tunnel cleanup is paused (default [%]: 0.00)"},
         {"limits.ntcpsoft", kU16, "0", "Ignored"},
         {"limits.ntcphard", kU16, "0", "Ignored"},
         {"limits.ntcpthreads", kU16, "1", "Ignored"},
     }},
    {"HTTP Server options",
     {
         {"http.enabled", kBool, "true", "Enable or disable webconsole"},
         {"http.address", kString, "127.0.0.1", "Webconsole listen address"},
         {"http.port", kU16, "7070", "Webconsole listen port"},
         {"http.auth", kBool, "false", "Enable Basic HTTP auth for webconsole"},
         {"http.user", kString, "norvad", "Username for basic auth"},
         {"http.pass", kString, "", "Password for basic auth (random when empty and auth is enabled)"},
         {"http.strictheaders", kBool, "true", "Enable strict host checking on WebUI"},
         {"http.hostname", kString, "localhost", "Expected hostname for WebUI"},
         {"http.webroot", kString, "/", "WebUI root path (default: / )"},
         {"http.lang", kString, "english", "WebUI language (default: english )"},
         {"http.showTotalTCSR", kBool, "false", "Show additional value with total TCSR since router's start (default: false)"},
         {"http.theme", kString, "light", "Theme for http web console"},
     }},
    {"HTTP Proxy options",
     {
         {"httpproxy.enabled", kBool, "true", "Enable or disable HTTP Proxy"},
         {"httpproxy.address", kString, "127.0.0.1", "HTTP Proxy listen address"},
         {"httpproxy.port", kU16, "4444", "HTTP Proxy listen port"},
         {"httpproxy.keys", kString, "transient-proxy", "File to persist HTTP Proxy keys. Transient by default"},
         {"httpproxy.signaturetype", kU16, "7", "Signature type for new keys. 7 (EdDSA) by default"},
         {"httpproxy.inbound.length", kString, "3", "HTTP proxy inbound tunnel length"},
         {"httpproxy.outbound.length", kString, "3", "HTTP proxy outbound tunnel length"},
         {"httpproxy.inbound.quantity", kString, "5", "HTTP proxy inbound tunnels quantity"},
         {"httpproxy.outbound.quantity", kString, "5", "HTTP proxy outbound tunnels quantity"},
         {"httpproxy.inbound.lengthVariance", kString, "0", "HTTP proxy inbound tunnels length variance"},
         {"httpproxy.outbound.lengthVariance", kString, "0", "HTTP proxy outbound tunnels length variance"},
         {"httpproxy.latency.min", kString, "0", "HTTP proxy min latency for tunnels"},
         {"httpproxy.latency.max", kString, "0", "HTTP proxy max latency for tunnels"},
         {"httpproxy.outproxy", kString, "", "HTTP proxy upstream out proxy url"},
         {"httpproxy.addresshelper", kBool, "true", "Enable or disable addresshelper"},
         {"httpproxy.senduseragent", kBool, "false", "Pass through user's User-Agent if enabled. Disabled by default"},
         {"httpproxy.i2cp.leaseSetType", kString, "3", "Local destination's LeaseSet type"},
         {"httpproxy.i2cp.leaseSetEncType", kString, "6,4,0", "Local destination's LeaseSet encryption type"},
         {"httpproxy.i2cp.leaseSetPrivKey", kString, "", "LeaseSet private key"},
         {"httpproxy.i2p.streaming.maxOutboundSpeed", kString, "1730000000", "Max outbound speed of HTTP proxy stream in bytes/sec"},
         {"httpproxy.i2p.streaming.maxInboundSpeed", kString, "1730000000", "Max inbound speed of HTTP proxy stream in bytes/sec"},
         {"httpproxy.i2p.streaming.profile", kString, "1", "HTTP Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)"},
         {"httpproxy.i2p.streaming.maxWindowSize", kString, "512", "HTTP Proxy stream max window size. 512 by default"},
         {"httpproxy.i2cp.closeIdleTime", kU64, "0", "HTTP Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)"},
         {"httpproxy.i2cp.newDestOnResume", kBool, "false", "HTTP Proxy generate a new local destination when resuming from idle. false by default"},
     }},
    {"SOCKS Proxy options",
     {
         {"socksproxy.enabled", kBool, "true", "Enable or disable SOCKS Proxy"},
         {"socksproxy.address", kString, "127.0.0.1", "SOCKS Proxy listen address"},
         {"socksproxy.port", kU16, "4447", "SOCKS Proxy listen port"},
         {"socksproxy.keys", kString, "transient-proxy", "File to persist SOCKS Proxy keys. Transient by default"},
         {"socksproxy.signaturetype", kU16, "7", "Signature type for new keys. 7 (EdDSA) by default"},
         {"socksproxy.inbound.length", kString, "3", "SOCKS proxy inbound tunnel length"},
         {"socksproxy.outbound.length", kString, "3", "SOCKS proxy outbound tunnel length"},
         {"socksproxy.inbound.quantity", kString, "5", "SOCKS proxy inbound tunnels quantity"},
         {"socksproxy.outbound.quantity", kString, "5", "SOCKS proxy outbound tunnels quantity"},
         {"socksproxy.inbound.lengthVariance", kString, "0", "SOCKS proxy inbound tunnels length variance"},
         {"socksproxy.outbound.lengthVariance", kString, "0", "SOCKS proxy outbound tunnels length variance"},
         {"socksproxy.latency.min", kString, "0", "SOCKS proxy min latency for tunnels"},
         {"socksproxy.latency.max", kString, "0", "SOCKS proxy max latency for tunnels"},
         {"socksproxy.outproxy.enabled", kBool, "false", "Enable or disable SOCKS outproxy"},
         {"socksproxy.outproxy", kString, "127.0.0.1", "Upstream outproxy address for SOCKS Proxy"},
         {"socksproxy.outproxyport", kU16, "9050", "Upstream outproxy port for SOCKS Proxy"},
         {"socksproxy.i2cp.leaseSetType", kString, "3", "Local destination's LeaseSet type"},
         {"socksproxy.i2cp.leaseSetEncType", kString, "6,4,0", "Local destination's LeaseSet encryption type"},
         {"socksproxy.i2cp.leaseSetPrivKey", kString, "", "LeaseSet private key"},
         {"socksproxy.i2p.streaming.maxOutboundSpeed", kString, "1730000000", "Max outbound speed of SOCKS proxy stream in bytes/sec"},
         {"socksproxy.i2p.streaming.maxInboundSpeed", kString, "1730000000", "Max inbound speed of SOCKS proxy stream in bytes/sec"},
         {"socksproxy.i2p.streaming.profile", kString, "1", "SOCKS Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)"},
         {"socksproxy.i2p.streaming.maxWindowSize", kString, "512", "SOCKS Proxy stream max window size. 512 by default"},
         {"socksproxy.i2cp.closeIdleTime", kU64, "0", "SOCKS Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)"},
         {"socksproxy.i2cp.newDestOnResume", kBool, "false", "SOCKS Proxy generate a new local destination when resuming from idle. false by default"},
     }},
    {"Shared local destination options",
     {
         {"shareddest.inbound.length", kString, "3", "Shared local destination inbound tunnel length"},
         {"shareddest.outbound.length", kString, "3", "Shared local destination outbound tunnel length"},
         {"shareddest.inbound.quantity", kString, "3", "Shared local destination inbound tunnels quantity"},
         {"shareddest.outbound.quantity", kString, "3", "Shared local destination outbound tunnels quantity"},
         {"shareddest.i2cp.leaseSetType", kString, "3", "Shared local destination's LeaseSet type"},
         {"shareddest.i2cp.leaseSetEncType", kString, "6,4,0", "Shared local destination's LeaseSet encryption type"},
         {"shareddest.i2p.streaming.profile", kString, "2", "Shared local destination bandwidth usage profile. 1 - bulk(high), 2- interactive(low)"},
     }},
    {"SAM bridge options",
     {
         {"sam.enabled", kBool, "true", "Enable or disable SAM Application bridge"},
         {"sam.address", kString, "127.0.0.1", "SAM listen address"},
         {"sam.port", kU16, "7656", "SAM listen TCP port"},
         {"sam.portudp", kU16, "0", "SAM listen UDP port"},
         {"sam.singlethread", kBool, "true", "Sessions run in the SAM bridge's thread"},
     }},
    {"BOB options",
     {
         {"bob.enabled", kBool, "false", "Enable or disable BOB command channel"},
         {"bob.address", kString, "127.0.0.1", "BOB listen address"},
         {"bob.port", kU16, "2827", "BOB listen port"},
     }},
    {"I2CP options",
     {
         {"i2cp.enabled", kBool, "false", "Enable or disable I2CP"},
         {"i2cp.address", kString, "127.0.0.1", "I2CP listen address"},
         {"i2cp.port", kU16, "7654", "I2CP listen port"},
         {"i2cp.singlethread", kBool, "true", "Destinations run in the I2CP server's thread"},
         {"i2cp.inboundlimit", kU32, "0", "Client inbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default"},
         {"i2cp.outboundlimit", kU32, "0", "Client outbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default"},
     }},
    {"I2PControl options",
     {
         {"i2pcontrol.enabled", kBool, "false", "Enable or disable I2P Control Protocol"},
         {"i2pcontrol.address", kString, "127.0.0.1", "I2PCP listen address"},
         {"i2pcontrol.port", kU16, "7650", "I2PCP listen port"},
         {"i2pcontrol.password", kString, "brandel", "I2PCP access password"},
         {"i2pcontrol.cert", kString, "i2pcontrol.crt.pem", "I2PCP connection certificate"},
         {"i2pcontrol.key", kString, "i2pcontrol.key.pem", "I2PCP connection certificate key"},
     }},
    {"UPnP options",
     {
         {"upnp.enabled", kBool, "false", "Enable or disable UPnP: automatic port forwarding"},
         {"upnp.name", kString, "Norvad", "Name norvad appears in UPnP forwarding list"},
     }},
    {"Precomputation options",
     {
         {"precomputation.elgamal", kBool, "true", "Enable or disable elgamal precomputation table"},
     }},
    {"Reseed options",
     {
         {"reseed.verify", kBool, "false", "Verify .su3 signature"},
         {"reseed.threshold", kU16, "25", "Minimum number of known routers before requesting reseed"},
         {"reseed.floodfill", kString, "", "Ignored. Always empty"},
         {"reseed.file", kString, "", "Path to local .su3 file or HTTPS URL to reseed from"},
         {"reseed.zipfile", kString, "", "Path to local .zip file to reseed from"},
         {"reseed.proxy", kString, "", "url for reseed proxy, supports http/socks"},
         {"reseed.urls", kString, kList, "Reseed URLs, separated by comma"},
         {"reseed.yggurls", kString, kList, "Reseed URLs through the Yggdrasil, separated by comma"},
         {"reseed.followredirect", kBool, "false", "Follow redirects when reseeding"},
     }},
    {"AddressBook options",
     {
         {"addressbook.enabled", kBool, "true", "Enable address book lookups and subscriptions (default: enabled)"},
         {"addressbook.defaulturl", kString, kList, "AddressBook subscription URL for initial setup"},
         {"addressbook.subscriptions", kString, kList, "AddressBook subscriptions URLs, separated by comma"},
         {"addressbook.hostsfile", kString, "", "File to dump addresses in hosts.txt format"},
     }},
    {"Trust options",
     {
         {"trust.enabled", kBool, "false", "Enable explicit trust options"},
         {"trust.family", kString, "", "Router Family to trust for first hops"},
         {"trust.routers", kString, "", "Only Connect to these routers"},
         {"trust.hidden", kBool, "false", "Should we hide our router from other routers?"},
     }},
    {"Websocket Options",
     {
         {"websockets.enabled", kBool, "false", "Deprecated option"},
         {"websockets.address", kString, "", "Deprecated option"},
         {"websockets.port", kU16, "0", "Deprecated option"},
     }},
    {"Exploratory Options",
     {
         {"exploratory.inbound.length", kI32, "2", "Exploratory inbound tunnel length"},
         {"exploratory.outbound.length", kI32, "2", "Exploratory outbound tunnel length"},
         {"exploratory.inbound.quantity", kI32, "3", "Exploratory inbound tunnels quantity"},
         {"exploratory.outbound.quantity", kI32, "3", "Exploratory outbound tunnels quantity"},
     }},
    {"NTCP2 Options",
     {
         {"ntcp2.enabled", kBool, "true", "Enable NTCP2 (default: enabled)"},
         {"ntcp2.published", kBool, "true", "Publish NTCP2 (default: enabled)"},
         {"ntcp2.port", kU16, "0", "Port to listen for incoming NTCP2 connections (default: auto)"},
         {"ntcp2.addressv6", kString, "::", "Address to publish NTCP2 with"},
         {"ntcp2.proxy", kString, "", "Proxy URL for NTCP2 transport"},
         {"ntcp2.version", kI32, "4", "Protocol version. 2 - standard, 3,4,5 - post quantum (default: 4)"},
     }},
    {"SSU2 Options",
     {
         {"ssu2.enabled", kBool, "true", "Enable SSU2 (default: enabled)"},
         {"ssu2.published", kBool, "true", "Publish SSU2 (default: enabled)"},
         {"ssu2.port", kU16, "0", "Port to listen for incoming SSU2 packets (default: auto)"},
         {"ssu2.mtu4", kU16, "0", "MTU for ipv4 address (default: detect)"},
         {"ssu2.mtu6", kU16, "0", "MTU for ipv6 address (default: detect)"},
         {"ssu2.proxy", kString, "", "Socks5 proxy URL for SSU2 transport"},
         {"ssu2.firewalled4", kBool, "false", "Set ipv4 network status to Firewalled even if OK (default: disabled)"},
         {"ssu2.firewalled6", kBool, "false", "Set ipv6 network status to Firewalled even if OK (default: disabled)"},
         {"ssu2.version", kI32, "4", "Protocol version. 2 - standard, 3,4 - post quantum (default: 4)"},
     }},
    {"Time sync options",
     {
         {"nettime.enabled", kBool, "false", "Enable NTP time sync (default: disabled)"},
         {"nettime.ntpservers", kString, kList, "Comma separated list of NTP servers"},
         {"nettime.ntpsyncinterval", kI32, "72", "NTP sync interval in hours (default: 72)"},
         {"nettime.frompeers", kBool, "true", "Sync clock from transport peers (default: enabled)"},
     }},
    {"Network information persisting options",
     {
         {"persist.profiles", kBool, "true", "Persist peer profiles (default: true)"},
         {"persist.addressbook", kBool, "true", "Persist full addresses (default: true)"},
         {"persist.netdbinterval", kI32, "60", "NetDb persist interval in seconds (default: 60)"},
     }},
    {"CPU encryption extensions options. Deprecated",
     {
         {"cpuext.aesni", kFlag, "true", "Deprecated option"},
         {"cpuext.avx", kFlag, "false", "Deprecated option"},
         {"cpuext.force", kFlag, "false", "Deprecated option"},
     }},
    {"Meshnet transports options",
     {
         {"meshnets.yggdrasil", kFlag, "false", "Support transports through the Yggdrasil (default: false)"},
         {"meshnets.yggaddress", kString, "", "Yggdrasil address to publish"},
     }},
};

// Counts rows over all sections, so that a test can notice one that was lost or added.
size_t TableSize() {
  size_t n = 0;
  for (const auto& s : kTable) n += s.entries.size();
  return n;
}

// Builds the argument vector as main would get it: program name first, then the arguments, then a
// closing null that the count leaves out. One argument gives a count of 2 and a vector of 3
// pointers. The list is taken by value because the name is inserted in it and because the parser
// wants writable char pointers.
void ParseArgs(std::vector<std::string> args, bool ignoreUnknown = false) {
  args.insert(args.begin(), "vantro");
  std::vector<char*> argv;
  // The pointers are taken after the insert, as inserting may move the strings and leave earlier
  // pointers dangling. args then stays untouched until the call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cfg::ParseCmdline(static_cast<int>(args.size()), argv.data(), ignoreUnknown);
}

// Writes text as norvad.conf in dir and returns its path. The name is fixed, so a second call in
// the same folder replaces the first file, which is what the loops over cases rely on.
std::string WriteConf(const std::string& dir, const std::string& text) {
  std::string path = dir + "/norvad.conf";
  // The stream is a temporary that is flushed and closed at the end of this statement, so the text
  // is on disk before the path goes to a parser.
  std::ofstream(path) << text;
  return path;
}

// Reads one option as T, which has to be the stored type itself, since GetOption throws
// std::bad_cast on another one. An undeclared name fails the test but does not end it: ASSERT
// macros cannot be used in a function that returns a value, so the caller gets an empty or zero
// value and goes on.
template <typename T>
T Get(const char* name) {
  T value{};
  EXPECT_TRUE(cfg::GetOption(name, value)) << name;
  return value;
}

// Hook that shows what it was handed on the standard error, so a death test
// sees it together with (and before) the program's own line.
void HookToStderr() {
  // The tests call this inside the EXPECT_EXIT statement, so the hook is set in the child process
  // and does not leak into later tests. The "hook: " prefix lets a pattern tell this line from the
  // one the program prints itself.
  i2p::log::SetThrowFunction([](const std::string& msg) {
    std::cerr << "hook: " << msg << std::endl;
  });
}

// Gives each test a cleared option store and a folder of its own. The body still has to call
// ParseArgs before it reads anything, if only with an empty list, since that is the step after
// which the defaults are read.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so within one process Init is called many times and has to bear
    // repetition.
    cfg::Init();
    // Values left by an earlier test in the same process would otherwise count as given here, and
    // a check with IsDefault would depend on the order of the tests.
    cfg::ClearValues();
    m_Dir = testutil::MakeTempDir("config");
  }
  // Clears the store as well as the folder, so tests outside this fixture do not find values set
  // here.
  void TearDown() override {
    cfg::ClearValues();
    testutil::RemoveTree(m_Dir);
  }
  // Holds the norvad.conf that WriteConf makes. One death test also passes the folder itself as a
  // config path, since a folder can be opened but not read as a file.
  std::string m_Dir;
};

// The parsers end the process on errors; these run them in a forked child.
using ConfigDeathTest = ConfigTest;

// Checks one row against the store, on the condition that nobody gave the option a value. The type
// is compared exactly, so a uint16_t option stored as an int would fail even with the right
// number. A failing ASSERT leaves this function only, so the caller still goes through the
// remaining rows.
void ExpectDefault(const Entry& e) {
  boost::any any;
  if (e.kind == kSwitch) {
    // A switch that was not given is declared but has no value. IsDefault throws for names that
    // are not declared, so a true result here also shows that the switch is known.
    EXPECT_FALSE(cfg::GetOptionAsAny(e.name, any));
    EXPECT_TRUE(cfg::IsDefault(e.name));
    return;
  }
  ASSERT_TRUE(cfg::GetOptionAsAny(e.name, any));
  EXPECT_TRUE(cfg::IsDefault(e.name));
  const std::string def = e.def;
  switch (e.kind) {
    case kFlag:
    case kBool:
      // The type comes first in each case because any_cast to a different type throws, which would
      // end the walk over the whole table instead of failing one row.
      ASSERT_EQ(any.type(), typeid(bool));
      EXPECT_EQ(boost::any_cast<bool>(any), def == "true");
      break;
    case kString:
      ASSERT_EQ(any.type(), typeid(std::string));
      // Compares addresses, not text. For a server list only the type is checked here;
      // ServerListDefaultsHaveTheirForms looks at the contents.
      if (e.def != kList) {
        EXPECT_EQ(boost::any_cast<std::string>(any), def);
      }
      break;
    case kU16:
      ASSERT_EQ(any.type(), typeid(uint16_t));
      EXPECT_EQ(boost::any_cast<uint16_t>(any), std::stoul(def));
      break;
    case kU32:
      ASSERT_EQ(any.type(), typeid(uint32_t));
      EXPECT_EQ(boost::any_cast<uint32_t>(any), std::stoul(def));
      break;
    case kU64:
      ASSERT_EQ(any.type(), typeid(uint64_t));
      EXPECT_EQ(boost::any_cast<uint64_t>(any), std::stoull(def));
      break;
    case kI32:
      ASSERT_EQ(any.type(), typeid(int32_t));
      EXPECT_EQ(boost::any_cast<int32_t>(any), std::stol(def));
      break;
    case kDouble:
      ASSERT_EQ(any.type(), typeid(double));
      EXPECT_EQ(boost::any_cast<double>(any), std::stod(def));
      break;
    // Switches have returned above; the label keeps the enumeration complete.
    case kSwitch:
      break;
  }
}

TEST_F(ConfigTest, EveryOptionHasItsTypeAndDefault) {
  // Guards the table itself, as a row missing from it would simply go unchecked. The number has to
  // change along with the rows.
  ASSERT_EQ(TableSize(), 185u);
  // An empty list still has to be parsed: this step puts the defaults in place.
  ParseArgs({});
  cfg::Finalize();
  for (const auto& s : kTable)
    for (const auto& e : s.entries) {
      // The checks below fail inside a helper shared by all rows, so the trace is what names the
      // option.
      SCOPED_TRACE(e.name);
      ExpectDefault(e);
    }
}

// Gives every option a value on one command line: flags by name alone, the
// others with a value of their type unlike the default.
TEST_F(ConfigTest, EveryOptionTakesItsKindOfValueOnTheCommandLine) {
  std::vector<std::string> args;
  for (const auto& s : kTable)
    for (const auto& e : s.entries) {
      std::string opt = std::string("--") + e.name;
      switch (e.kind) {
        case kSwitch: continue;
        // A flag can only be turned on this way. For one whose default is already true, such as
        // nat, the value does not change, and only IsDefault shows that it was given.
        case kFlag: args.push_back(opt); break;
        // Picks the opposite of the default, so an ignored argument would show: http.enabled is
        // "true" and gets "=false", http.auth is "false" and gets "=true".
        case kBool: args.push_back(opt + (std::string(e.def) == "true" ? "=false" : "=true")); break;
        case kString: args.push_back(opt + "=given"); break;
        case kDouble: args.push_back(opt + "=1.5"); break;
        // The four integer kinds share this value, which fits all of them. It equals the default
        // of the two signaturetype options, where again only IsDefault tells given from not given.
        default: args.push_back(opt + "=7"); break;
      }
    }
  ParseArgs(args);
  for (const auto& s : kTable)
    for (const auto& e : s.entries) {
      // Switches were left off the command line above and have no value to read.
      if (e.kind == kSwitch) continue;
      SCOPED_TRACE(e.name);
      // Has to be false even where the given value equals the default, because the mark records
      // that a value was given and not that it differs.
      EXPECT_FALSE(cfg::IsDefault(e.name));
      switch (e.kind) {
        case kFlag: EXPECT_TRUE(Get<bool>(e.name)); break;
        case kBool: EXPECT_EQ(Get<bool>(e.name), std::string(e.def) != "true"); break;
        case kString: EXPECT_EQ(Get<std::string>(e.name), "given"); break;
        case kU16: EXPECT_EQ(Get<uint16_t>(e.name), 7u); break;
        case kU32: EXPECT_EQ(Get<uint32_t>(e.name), 7u); break;
        case kU64: EXPECT_EQ(Get<uint64_t>(e.name), 7u); break;
        case kI32: EXPECT_EQ(Get<int32_t>(e.name), 7); break;
        case kDouble: EXPECT_EQ(Get<double>(e.name), 1.5); break;
        case kSwitch: break;
      }
    }
}

// Splits at commas and keeps spaces. "a,b" gives two parts and "a,,b" three with an empty one in
// the middle, but an empty string gives none and a comma at the very end adds none. A size check
// on the result therefore does not notice a trailing comma.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) parts.push_back(item);
  return parts;
}

// Checks the list defaults by count and shape, so a server can be swapped for another of the same
// form without touching this test. Adding or removing one changes a count, except among the
// subscriptions, which only have to be there.
TEST_F(ConfigTest, ServerListDefaultsHaveTheirForms) {
  ParseArgs({});
  auto reseed = SplitComma(Get<std::string>("reseed.urls"));
  ASSERT_EQ(reseed.size(), 15u);
  int with8443 = 0;
  for (const auto& url : reseed) {
    SCOPED_TRACE(url);
    // regex_match covers the whole address, so the closing slash is required and no port but 8443
    // is accepted. Host names have to be in lower case.
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(https://[a-z0-9.-]+\.[a-z]+(:8443)?/)")));
    // The port is optional in the form above, so addresses that carry it are counted separately.
    if (url.find(":8443/") != std::string::npos) ++with8443;
  }
  EXPECT_EQ(with8443, 1);

  auto ygg = SplitComma(Get<std::string>("reseed.yggurls"));
  ASSERT_EQ(ygg.size(), 4u);
  std::vector<std::string> ports;
  // The host is a bracketed IPv6 address whose first block has three hex digits and starts with 2
  // or 3, the range Yggdrasil uses. Group 3 is the port without its colon.
  std::regex yggForm(R"(http://\[([23][0-9a-f]{2}):[0-9a-f:]+\](:([0-9]+))?/)");
  for (const auto& url : ygg) {
    SCOPED_TRACE(url);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, yggForm));
    // When the address has no port, the group did not take part in the match and converts to an
    // empty string, so it still adds an entry.
    ports.push_back(m[3]);
  }
  // Sorting makes the check independent of the order of the list. The order is that of text, not
  // of numbers: the empty strings come first, and "18801" stands before "7070" because '1' is
  // below '7'.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"", "", "18801", "7070"}));

  // The host is 52 Base32 characters, which is the length of a 32-byte hash without padding, so a
  // readable name is not accepted for the initial setup address.
  EXPECT_TRUE(std::regex_match(Get<std::string>("addressbook.defaulturl"),
                               std::regex(R"(http://[a-z2-7]{52}\.b32\.i2p/hosts\.txt)")));
  auto subs = SplitComma(Get<std::string>("addressbook.subscriptions"));
  // The loop below would pass without checking anything if the list were empty.
  ASSERT_FALSE(subs.empty());
  for (const auto& url : subs)
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://[a-z0-9.-]+\.i2p/hosts\.txt)"))) << url;

  auto ntp = SplitComma(Get<std::string>("nettime.ntpservers"));
  ASSERT_EQ(ntp.size(), 4u);
  // Drops the leading digit of the first server, which leaves the part that all four have to
  // share. The loop then puts 0 to 3 in front of it, so a wrong order fails as well as a different
  // host.
  const std::string pool = ntp[0].substr(1);
  EXPECT_TRUE(std::regex_match(pool, std::regex(R"(\.[a-z0-9.-]+\.[a-z]+)"))) << pool;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ntp[i], std::to_string(i) + pool);
}

// Removes white space so that a text wrapped over several lines equals the same text on one: "Show
// this\n  message" becomes "Showthismessage".
std::string Squash(const std::string& s) {
  std::string out;
  // isspace is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

// What the help shows after an option's name: nothing for switches and
// flags, "arg" and the default for the rest.
std::string HelpParameter(const Entry& e) {
  // Decided before def is read, since it is null for switches.
  if (e.kind == kSwitch || e.kind == kFlag) return "";
  std::string def = e.def;
  // The table holds only a marker for these rows, so the actual text is read from the store. That
  // needs the defaults in place, so the caller has to run ParseArgs first.
  if (e.def == kList) {
    std::string value;
    cfg::GetOption(e.name, value);
    def = value;
  } else if (e.kind == kBool) {
    // The help prints a bool default as a digit, so "true" in the table is looked for as "arg
    // (=1)".
    def = def == "true" ? "1" : "0";
  } else if (e.kind == kDouble) {
    // Goes through a stream to get the form the help uses: "0.0" in the table turns into "0".
    std::ostringstream ss;
    ss << std::stod(def);
    def = ss.str();
  }
  // An empty default shows no brackets at all. So http.port gives "arg (=7070)", while host gives
  // just "arg".
  return def.empty() ? "arg" : "arg (=" + def + ")";
}

// The help lists the sections and the options in table order, and nothing
// else: compared with all white space removed, since long help texts wrap.
TEST_F(ConfigTest, HelpPrintsTheWholeTableInOrder) {
  // Fills the store of this process, from which HelpParameter takes the server lists. The help
  // itself is printed by the child, so both sides have to have the same defaults.
  ParseArgs({});
  auto r = testutil::RunProcess({testutil::VantroBinary(), "--help"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string versionLine = std::string("norvad version ") + VANTRO_VERSION + " (0.9.70)\n";
  // Compared before white space is removed, so the spacing of this line counts. It is then cut
  // off, and the rest of the output has to start with the first caption.
  ASSERT_EQ(r.out.compare(0, versionLine.size(), versionLine), 0) << r.out.substr(0, 80);
  const std::string help = Squash(r.out.substr(versionLine.size()));
  // Everything before pos in the squashed help has been matched.
  size_t pos = 0;
  // Matches text at pos exactly and moves past it, without searching ahead. A row that is missing,
  // extra or out of order therefore fails at the place where it happens. pos moves only after a
  // match and so cannot pass the end of help, which keeps compare and substr from throwing.
  auto expectNext = [&](const std::string& text) {
    const std::string want = Squash(text);
    if (help.compare(pos, want.size(), want) != 0) {
      // Shows 40 characters more than were wanted, so the text that stands there instead can be
      // recognised.
      ADD_FAILURE() << "expected " << want << "\n     got " << help.substr(pos, want.size() + 40);
      return false;
    }
    pos += want.size();
    return true;
  };
  for (const auto& s : kTable) {
    // Stops at the first mismatch: pos no longer moves after one, so each later comparison would
    // fail too.
    if (!expectNext(std::string(s.caption) + ":")) return;
    for (const auto& e : s.entries)
      if (!expectNext(std::string("--") + e.name + HelpParameter(e) + e.help)) return;
  }
  // Catches options or text that the help prints after the last row of the table.
  EXPECT_EQ(pos, help.size()) << "left over: " << help.substr(pos, 200);
}

TEST_F(ConfigTest, LongOptionFormsSetTheValue) {
  // One or two dashes, with the value after an equals sign or as the next argument. All four have
  // to mean the same.
  const std::vector<std::vector<std::string>> forms = {
      {"--http.port=7071"}, {"--http.port", "7071"}, {"-http.port=7071"}, {"-http.port", "7071"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    // Without this, the value from the previous form would still be there and the next one would
    // pass even if it were not understood.
    cfg::ClearValues();
    ParseArgs(args);
    EXPECT_EQ(Get<uint16_t>("http.port"), 7071);
    EXPECT_FALSE(cfg::IsDefault("http.port"));
  }
}

// "--name=" gives a string option the empty value, as the test harnesses do to
// clear server lists.
TEST_F(ConfigTest, EmptyValueAfterEqualsSign) {
  cfg::ClearValues();
  ParseArgs({"--reseed.urls=", "--family="});
  // The default is a list, so an empty result shows that the value was replaced.
  EXPECT_EQ(Get<std::string>("reseed.urls"), "");
  // An empty value counts as given. For family, whose default is empty too, the value alone could
  // not show this.
  EXPECT_FALSE(cfg::IsDefault("reseed.urls"));
  EXPECT_EQ(Get<std::string>("family"), "");
}

TEST_F(ConfigTest, FlagByNameAndBoolByValueOnTheCommandLine) {
  // A bool may take its value as the next argument, here "off". A flag takes none, so the argument
  // after "--floodfill" is read as an option of its own.
  ParseArgs({"--floodfill", "--http.enabled=false", "--sam.enabled", "off"});
  EXPECT_TRUE(Get<bool>("floodfill"));
  EXPECT_FALSE(Get<bool>("http.enabled"));
  EXPECT_FALSE(Get<bool>("sam.enabled"));
  // A flag that is not named keeps its default and is still marked so.
  EXPECT_TRUE(cfg::IsDefault("ipv6"));
  EXPECT_FALSE(Get<bool>("ipv6"));
}

// One round of parsing and the single option looked at afterwards.
struct PrecedenceCase {
  std::vector<std::string> args;
  // Contents of the config file; empty means that no file is used, and ParseConfig then gets an
  // empty path instead of an empty file.
  std::string file;
  std::string option;
  std::string expected;  // read as the option's type, shown as text
  // True only when neither source gave the option a value.
  bool isDefault;
};

// Turns a stored value into text, so options of different types fit in one table of cases. Only
// the types those cases use are covered; a case with another type needs a branch here, as "<other
// type>" matches no expected value. An undeclared name fails the expectation and, with the any
// still empty, ends at the same text.
std::string ReadAsText(const std::string& name) {
  boost::any any;
  EXPECT_TRUE(cfg::GetOptionAsAny(name, any));
  if (any.type() == typeid(std::string)) return boost::any_cast<std::string>(any);
  if (any.type() == typeid(bool)) return boost::any_cast<bool>(any) ? "true" : "false";
  if (any.type() == typeid(uint16_t)) return std::to_string(boost::any_cast<uint16_t>(any));
  if (any.type() == typeid(int32_t)) return std::to_string(boost::any_cast<int32_t>(any));
  return "<other type>";
}

TEST_F(ConfigTest, CommandLineBeatsFileBeatsDefault) {
  // Covers the sources alone, together and absent. With 7071 on the command line and 7072 in the
  // file, http.port reads 7071; with the file alone it reads 7072; with neither, the default stays
  // and so does its mark.
  const std::vector<PrecedenceCase> cases = {
      {{"--loglevel=debug"}, "loglevel = none\n", "loglevel", "debug", false},
      {{}, "loglevel = none\n", "loglevel", "none", false},
      {{"--loglevel=debug"}, "", "loglevel", "debug", false},
      {{}, "", "loglevel", "warn", true},
      {{"--http.port=7071"}, "[http]\nport = 7072\n", "http.port", "7071", false},
      {{}, "[http]\nport = 7072\n", "http.port", "7072", false},
      // a flag named on the command line stays set whatever the file says
      {{"--ipv6"}, "ipv6 = false\n", "ipv6", "true", false},
      // the file can turn off a flag whose default is on
      {{}, "nat = false\n", "nat", "false", false},
      {{}, "ipv6 = yes\n", "ipv6", "true", false},
      {{"--netid=7"}, "netid = 9\n", "netid", "7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " / " + c.file);
    // A value given in one case would otherwise still be set in the next and win over its file.
    cfg::ClearValues();
    // The command line is parsed before the file. The expected values rest on that order: what was
    // given first is kept when the file names the same option.
    ParseArgs(c.args);
    cfg::ParseConfig(c.file.empty() ? "" : WriteConf(m_Dir, c.file));
    cfg::Finalize();
    EXPECT_EQ(ReadAsText(c.option), c.expected);
    EXPECT_EQ(cfg::IsDefault(c.option.c_str()), c.isDefault);
  }
}

TEST_F(ConfigTest, FileBooleanWords) {
  // Letter case does not matter, and nothing after the equals sign counts as true. The two options
  // read below have opposite defaults, floodfill off and ntcp2.enabled on, so a true word has to
  // change the first and a false word the second. An ignored line would show in one of them either
  // way.
  const std::vector<std::pair<std::string, bool>> words = {
      {"true", true}, {"yes", true}, {"on", true}, {"1", true}, {"", true},
      {"TRUE", true}, {"Yes", true}, {"oN", true},
      {"false", false}, {"no", false}, {"off", false}, {"0", false},
      {"FALSE", false}, {"No", false}, {"OFF", false}};
  for (const auto& [word, expected] : words) {
    SCOPED_TRACE("'" + word + "'");
    cfg::ClearValues();
    ParseArgs({});
    // a flag among the general keys and a bool option in a section
    cfg::ParseConfig(WriteConf(m_Dir, "floodfill = " + word + "\n[ntcp2]\nenabled = " + word + "\n"));
    EXPECT_EQ(Get<bool>("floodfill"), expected);
    EXPECT_EQ(Get<bool>("ntcp2.enabled"), expected);
    // Checked for the true words as well, where the value read equals the default.
    EXPECT_FALSE(cfg::IsDefault("ntcp2.enabled"));
  }
}

// Puts the spacing rules in one file: indented lines, spaces around the equals sign, a comment
// after a value, a blank line and an indented section header. Keys before the first header keep
// their plain names, and those below one get its name and a dot in front.
TEST_F(ConfigTest, FileSectionsCommentsAndSpacing) {
  ParseArgs({});
  cfg::ParseConfig(WriteConf(m_Dir,
                             "# router settings\n"
                             "  loglevel =   error   # quieter\n"
                             "\n"
                             "ipv6=true\n"
                             "[http]\n"
                             "port = 7071\n"
                             "  [sam]  \n"
                             "enabled = false\n"
                             "[httpproxy]\n"
                             "inbound.length = 1\n"
                             "i2p.streaming.profile = 2\n"));
  cfg::Finalize();
  EXPECT_EQ(Get<std::string>("loglevel"), "error");
  EXPECT_TRUE(Get<bool>("ipv6"));
  EXPECT_EQ(Get<uint16_t>("http.port"), 7071);
  EXPECT_FALSE(Get<bool>("sam.enabled"));
  EXPECT_EQ(Get<std::string>("httpproxy.inbound.length"), "1");
  // The key has dots of its own. The section name is put before the whole of it, so
  // "i2p.streaming.profile" under [httpproxy] becomes this option.
  EXPECT_EQ(Get<std::string>("httpproxy.i2p.streaming.profile"), "2");
  // A section in the file marks only the keys it lists, not the rest of the section, and the same
  // key in another section stays untouched.
  EXPECT_TRUE(cfg::IsDefault("sam.port"));
  EXPECT_TRUE(cfg::IsDefault("socksproxy.inbound.length"));
}

// An empty path means no file and is not an error, unlike a path that names a missing file, which
// ends the process.
TEST_F(ConfigTest, EmptyPathReadsNothing) {
  ParseArgs({});
  cfg::ParseConfig("");
  cfg::Finalize();
  EXPECT_TRUE(cfg::IsDefault("loglevel"));
  EXPECT_EQ(Get<std::string>("loglevel"), "warn");
}

TEST_F(ConfigTest, UndeclaredNameReadsAsAbsent) {
  ParseArgs({});
  // The variables start away from zero or empty, so the checks further down show that a failed
  // read resets them and does not leave them as they were.
  std::string s = "x";
  bool b = true;
  int32_t i = 5;
  uint16_t u16 = 5;
  uint32_t u32 = 5;
  uint64_t u64 = 5;
  double d = 5;
  EXPECT_FALSE(cfg::GetOption("no.such", s));
  EXPECT_FALSE(cfg::GetOption("no.such", b));
  EXPECT_FALSE(cfg::GetOption("no.such", i));
  EXPECT_FALSE(cfg::GetOption("no.such", u16));
  EXPECT_FALSE(cfg::GetOption("no.such", u32));
  // This call and one below pass a std::string, which covers the overloads beside those for C
  // strings.
  EXPECT_FALSE(cfg::GetOption(std::string("no.such"), u64));
  EXPECT_FALSE(cfg::GetOption("no.such", d));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(b);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(u16, 0);
  EXPECT_EQ(u32, 0u);
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(d, 0.0);

  // Reading into an any behaves differently: a failed read leaves the old content alone. A
  // successful one replaces the type too, from int to uint16_t.
  boost::any any = 42;
  EXPECT_FALSE(cfg::GetOptionAsAny("no.such", any));
  EXPECT_EQ(boost::any_cast<int>(any), 42);
  EXPECT_TRUE(cfg::GetOptionAsAny(std::string("http.port"), any));
  EXPECT_EQ(boost::any_cast<uint16_t>(any), 7070);
}

// A read does not convert. Even uint16_t into uint32_t, where no value could be lost, throws, so
// code that reads an option has to use its declared type. The variables stay unset because they
// are never looked at.
TEST_F(ConfigTest, ReadingAsAnotherTypeThrows) {
  ParseArgs({});
  std::string s;
  bool b;
  uint32_t u32;
  EXPECT_THROW(cfg::GetOption("http.port", s), std::bad_cast);
  EXPECT_THROW(cfg::GetOption("http.port", u32), std::bad_cast);
  EXPECT_THROW(cfg::GetOption("loglevel", b), std::bad_cast);
}

// IsDefault has no way to report an unknown name in its result, so it throws where GetOption
// returns false. The try block is there to compare the message as well.
TEST_F(ConfigTest, IsDefaultOfUndeclaredNameThrows) {
  ParseArgs({});
  try {
    cfg::IsDefault("no.such");
    FAIL() << "no exception";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "try to check non-existent option");
  }
}

// SetOption works on declared options that hold a string. An unknown name and an option of another
// type both return false, and the latter keeps its value: http.port stays 7070 and does not become
// text.
TEST_F(ConfigTest, SetOptionReplacesStringValuesOnly) {
  ParseArgs({});
  EXPECT_TRUE(cfg::SetOption("http.pass", "generated"));
  EXPECT_EQ(Get<std::string>("http.pass"), "generated");
  // The mark therefore tells whether parsing found a value, not whether the present value is the
  // default.
  EXPECT_TRUE(cfg::IsDefault("http.pass"));  // the mark stays as it was

  EXPECT_FALSE(cfg::SetOption("no.such", "x"));
  EXPECT_FALSE(cfg::SetOption(std::string("http.port"), "7071"));
  EXPECT_EQ(Get<uint16_t>("http.port"), 7070);
}

TEST_F(ConfigTest, IgnoreUnknownSkipsUndeclaredAndHelp) {
  // With the last argument true, an unknown option and both help forms are passed over, and
  // parsing goes on to the known option behind them. Without it, "-h" is an error that ends the
  // process.
  ParseArgs({"--no.such=1", "--help", "-h", "--http.port=7071"}, true);
  EXPECT_EQ(Get<uint16_t>("http.port"), 7071);
}

// A command line that has to be refused. Its first argument names the case in the trace, so args
// may not be empty.
struct ErrorCase {
  std::vector<std::string> args;
  // Goes into a regular expression unescaped, so a dot matches any character and brackets would
  // need escaping. Empty means that only the two line beginnings are checked.
  std::string fragment;  // part of the library's text in both lines
};

TEST_F(ConfigDeathTest, CommandLineErrorGoesToHookThenStderr) {
  // The cases show that names are not completed from a beginning, that letter case in them counts,
  // that a flag takes no value and a bool needs one, and that naming an option twice is an error.
  // Numbers have to fit their type: -1 does not wrap around to 65535 for a port, and 65536 is one
  // more than a uint16_t holds.
  const std::vector<ErrorCase> cases = {
      {{"--http.po=1"}, "'--http.po=1'"},
      {{"--HTTP.port=1"}, "'--HTTP.port=1'"},
      {{"--floodfill=true"}, "floodfill"},
      {{"--http.enabled"}, "http.enabled"},
      {{"--http.port=1", "--http.port=2"}, "http.port"},
      {{"-h"}, "'-h'"},
      {{"--http.port=-1"}, "'-1'"},
      {{"--limits.transittunnels=-5"}, "'-5'"},
      {{"--http.port=65536"}, "'65536'"},
      {{"--netid=two"}, "'two'"},
      {{"--floodfill="}, ""},
      {{"--http.port="}, "http.port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // "[^\n]*" cannot cross a line end, so the fragment has to appear in the hook's line and again
    // in the "args: " line directly after it.
    const std::string re = "hook: Error while parsing arguments: [^\n]*" + c.fragment +
                           "[^\n]*\nargs: [^\n]*" + c.fragment;
    // The block runs in a child that has to exit with code 1 and print a match on its standard
    // error. The store in this process stays as it was, so the cases need no clearing between
    // them. Should ParseArgs return, the child would not exit this way and the case would fail.
    EXPECT_EXIT(
        {
          HookToStderr();
          ParseArgs(c.args);
        },
        ::testing::ExitedWithCode(1), re);
  }
}

TEST_F(ConfigDeathTest, UnreadableFileGoesToHookThenStderr) {
  // a missing file, and a folder (which opens but cannot be read)
  for (const std::string& path : {m_Dir + "/missing.conf", m_Dir}) {
    SCOPED_TRACE(path);
    // Anchored at both ends, so these two lines have to be all that is printed. The path becomes
    // part of the expression as it stands.
    const std::string re = "^hook: Missing or unreadable config file: " + path +
                           "\nmissing/unreadable config file: " + path + "\n$";
    // ParseArgs({}) comes first to keep the normal order, so the exit is caused by the file and
    // not by the command line.
    EXPECT_EXIT(
        {
          HookToStderr();
          ParseArgs({});
          cfg::ParseConfig(path);
        },
        ::testing::ExitedWithCode(1), re);
  }
}

TEST_F(ConfigDeathTest, FileErrorGoesToHookThenStderr) {
  // Besides wrong values these cover a line without an equals sign, a key given twice and names
  // that are not declared. A general key below a header takes on the section, so loglevel under
  // [http] is reported as 'http.loglevel'. A number has to be read to its end: "7070x" is refused
  // and not cut to 7070.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipv6 = maybe\n", "'maybe'"},
      {"floodfill\n", "'floodfill'"},
      {"port = 1\nport = 2\n", "'port'"},
      {"no.such = 1\n", "'no.such'"},
      {"[http]\nloglevel = none\n", "'http.loglevel'"},
      {"[http]\nport = -1\n", "'-1'"},
      {"[http]\nport = 7070x\n", "'7070x'"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    // Written before the child starts, which then reads it by the same path.
    const std::string path = WriteConf(m_Dir, text);
    // the second line is the library's text alone
    const std::string re = "^hook: Error while parsing config file: [^\n]*" + fragment +
                           "[^\n]*\n[^h][^\n]*" + fragment;
    // "[^h]" in the pattern keeps a second hook line from passing for the program's own line.
    // Nothing is anchored at the end, so more text may follow the fragment.
    EXPECT_EXIT(
        {
          HookToStderr();
          ParseArgs({});
          cfg::ParseConfig(path);
        },
        ::testing::ExitedWithCode(1), re);
  }
}

}  // namespace
