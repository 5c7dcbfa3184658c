/*
 * Brings the router up from its options and takes it down again. init reads the command line,
 * finds the data folder, reads the config file and then sets up logging, crypto and the router
 * context; start launches the network database, transports, tunnels and client on top of that;
 * stop ends them, users before the parts they use. The free functions turn the trust, bandwidth
 * and tunnel-limit options into settings on the global router objects. Optional services live in
 * the private struct and exist only while they are in use.
 */
#include "daemon/Daemon.h"

#include <syslog.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/NTPTimeSync.h"
#include "base/StopRequest.h"
#include "client/ClientContext.h"
#include "console/HTTPServer.h"
#include "console/I2PControl.h"
#include "crypto/ElGamal.h"
#include "daemon/FrontEnds.h"
#include "daemon/Wiring.h"
#include "data/Tag.h"
#include "i18n/I18N.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "version.h"

namespace i2p {
namespace util {

// Services that run only when their option is on. A null pointer means not started, which is what
// the stop code tests before it touches one.
class Daemon_Singleton_Private {
 public:
  std::unique_ptr<i2p::http::HTTPServer> httpServer;
  std::unique_ptr<i2p::client::I2PControlService> m_I2PControlService;
  std::unique_ptr<i2p::transport::UPnP> UPnP;
  std::unique_ptr<i2p::util::NTPTimeSync> m_NTPSync;
};

Daemon_Singleton::Daemon_Singleton() : d(std::make_unique<Daemon_Singleton_Private>()) {}

// Defined here because destroying the unique_ptr needs the complete private struct.
Daemon_Singleton::~Daemon_Singleton() = default;

bool Daemon_Singleton::IsService() const {
  bool service = false;
  i2p::config::GetOption("service", service);
  return service;
}

// Takes effect only if called before init, where a folder set here wins over the datadir option.
// An empty path keeps the earlier value.
void Daemon_Singleton::setDataDir(const std::string& path) {
  if (!path.empty()) m_DataDir = path;
}

bool Daemon_Singleton::init(int argc, char* argv[]) { return init(argc, argv, nullptr); }

namespace {

// The detached daemon changes into the data folder; a relative path given on
// the command line would then point somewhere else.
std::string AbsolutePath(const std::string& path) {
  // Empty has to stay empty: for datadir it means that no folder was given.
  if (path.empty()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // The clean-up is textual, so /srv/a/../b becomes /srv/b without a look at symbolic links. If
  // the current folder can't be read, the path goes back as it came.
  return ec ? path : abs.lexically_normal().string();
}

// A stream passed by the caller wins over the log option. With any value other than file or syslog
// no destination is set here, and the logger keeps the one it has.
void SetupLogging(bool isDaemon, const std::shared_ptr<std::ostream>& logstream) {
  std::string logs, logfile, loglevel;
  bool logclftime = false;
  i2p::config::GetOption("log", logs);
  i2p::config::GetOption("logfile", logfile);
  i2p::config::GetOption("loglevel", loglevel);
  i2p::config::GetOption("logclftime", logclftime);
  auto& log = i2p::log::Logger();
  if (logclftime) log.SetTimeFormat("[%d/%b/%Y:%H:%M:%S %z]");
  // A detached process has no terminal to print to, so stdout or no choice at all becomes a log
  // file.
  if (isDaemon && (logs.empty() || logs == "stdout")) logs = "file";
  log.SetLogLevel(loglevel);
  if (logstream) {
    LogPrint(eLogInfo, "Log: Sending messages to std::ostream");
    log.SendTo(logstream);
  } else if (logs == "file") {
    // The file is opened here and again by the writer thread, after a daemon
    // has changed folder: both must name the same file.
    logfile = logfile.empty() ? i2p::fs::DataDirPath("norvad.log") : AbsolutePath(logfile);
    LogPrint(eLogInfo, "Log: Sending messages to ", logfile);
    log.SendTo(logfile);
  } else if (logs == "syslog") {
    LogPrint(eLogInfo, "Log: Sending messages to syslog");
    log.SendTo("norvad", LOG_DAEMON);
  }
}

}  // namespace

// Families and routers are independent, and both restrictions are applied when both options are
// filled. trust.hidden counts only while trust.enabled is on, because of the early return.
void ApplyTrustOptions() {
  bool trust = false;
  i2p::config::GetOption("trust.enabled", trust);
  if (!trust) return;
  LogPrint(eLogInfo, "Daemon: Explicit trust enabled");
  std::string fam;
  i2p::config::GetOption("trust.family", fam);
  std::string routers;
  i2p::config::GetOption("trust.routers", routers);
  bool restricted = false;
  if (!fam.empty()) {
    std::vector<std::string> fams;
    size_t pos = 0;
    // Splits at commas without trimming or dropping anything: "a,b" gives a and b, "a, b" gives a
    // second name with a leading space, and "a," ends with an empty name. A non-empty option
    // therefore yields at least one entry.
    while (true) {
      size_t comma = fam.find(',', pos);
      fams.push_back(fam.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    i2p::transport::transports.RestrictRoutesToFamilies(fams);
    restricted = !fams.empty();
  }
  if (!routers.empty()) {
    auto idents = i2p::data::ExtractIdentHashes(routers);
    LogPrint(eLogInfo, "Daemon: Setting restricted routes to use ", idents.size(), " trusted routers");
    i2p::transport::transports.RestrictRoutesToRouters(idents);
    // A router list without any usable hash leaves the flag as the families set it.
    restricted = restricted || !idents.empty();
  }
  if (!restricted) LogPrint(eLogError, "Daemon: No trusted routers of families specified");
  bool hidden = false;
  i2p::config::GetOption("trust.hidden", hidden);
  if (hidden) {
    LogPrint(eLogInfo, "Daemon: Hidden mode enabled");
    i2p::context.SetHidden(true);
  }
}

namespace {

// The number as a signed 32-bit value: computed in 64 bits and wrapped, the way
// an oversized value comes out of a 32-bit conversion, without undefined behaviour.
int32_t WrapToInt32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Takes digits only, which the callers' patterns ensure. A long number wraps modulo 2^64, and that
// does not disturb WrapToInt32: the low 32 bits are the same as those of the exact number.
uint64_t ParseDigits(const std::string& digits) {
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

}  // namespace

// Tries the forms in turn: empty, a class letter, a number with a unit, a bare number. Numbers end
// up in KB per second. The floodfill flag matters only when the option is empty.
void ApplyBandwidthOption(const std::string& bandwidth, bool floodfill) {
  auto& ctx = i2p::context;
  if (bandwidth.empty()) {
    if (floodfill) {
      LogPrint(eLogInfo, "Daemon: Floodfill bandwidth set to 'extra'");
      ctx.SetBandwidth('X');
    } else {
      LogPrint(eLogInfo, "Daemon: bandwidth set to 'low'");
      ctx.SetBandwidth('L');
    }
    return;
  }
  // Upper case only. A lower-case letter fails this test and both patterns below, so it is
  // ignored; a single digit goes on to the bare-number form.
  if (bandwidth.size() == 1 && ((bandwidth[0] >= 'K' && bandwidth[0] <= 'P') || bandwidth[0] == 'X')) {
    ctx.SetBandwidth(bandwidth[0]);
    LogPrint(eLogInfo, "Daemon: Bandwidth set to ", ctx.GetBandwidthLimit(), "KBps");
    return;
  }
  // Both patterns are built once, on the first call that gets this far, and must match the whole
  // text. Units are lower case, so "256KB" matches neither.
  static const std::regex withUnit("(\\d+)(b|kb|mb|gb)");
  static const std::regex digitsOnly("^\\d+$");
  std::smatch m;
  if (std::regex_match(bandwidth, m, withUnit)) {
    // The number is wrapped before the unit is applied. "256kb" stays 256, "2500b" is cut to 2,
    // "2mb" gives 2000 and "1gb" gives 1000000.
    int32_t n = WrapToInt32(ParseDigits(m[1].str()));
    std::string unit = m[2].str();
    if (unit == "b")
      n /= 1000;
    else if (unit == "mb")
      n = WrapToInt32(static_cast<uint64_t>(static_cast<int64_t>(n)) * 1000u);
    else if (unit == "gb")
      n = WrapToInt32(static_cast<uint64_t>(static_cast<int64_t>(n)) * 1000000u);
    // The pattern admits no minus sign, so a negative value can only come from wrapping: "3000gb"
    // is 3000000000, which wraps to -1294967296 and selects 'L'.
    if (n < 0) {
      LogPrint(eLogInfo, "Daemon: Unexpected bandwidth ", bandwidth, ". Set to 'low'");
      ctx.SetBandwidth('L');
    } else
      ctx.SetBandwidth(static_cast<int>(n));
    return;
  }
  if (std::regex_match(bandwidth, digitsOnly)) {
    int32_t n = WrapToInt32(ParseDigits(bandwidth));
    // Catches zero as well as numbers that wrapped to a negative value, such as 3000000000.
    if (n < 1) {
      LogPrint(eLogInfo, "Daemon: Unexpected bandwidth ", bandwidth, ". Set to 'low'");
      ctx.SetBandwidth('L');
    } else {
      ctx.SetBandwidth(static_cast<int>(n));
      LogPrint(eLogInfo, "Daemon: Bandwidth set to ", ctx.GetBandwidthLimit(), " KBps");
    }
  }
  // Anything else is ignored: the router keeps its own default.
}

// The limit never starts below 2, so 0 and 1 both give 2. Only an untouched default is doubled for
// a floodfill: 5000 becomes 10000 as the default but stays 5000 when the user chose it.
uint32_t TransitTunnelLimit(uint32_t option, bool isDefault, bool floodfill) {
  uint32_t limit = option < 2 ? 2 : option;
  if (floodfill && isDefault) limit *= 2;
  return limit;
}

// The order matters: the command line can name the data folder, the folder can hold the config
// file, and the file can hold the options read from there on. A router context that fails to
// initialise ends the process, so a return from here is always true.
bool Daemon_Singleton::init(int argc, char* argv[], std::shared_ptr<std::ostream> logstream) {
  i2p::config::Init();
  i2p::config::ParseCmdline(argc, argv);

  std::string config;
  i2p::config::GetOption("conf", config);
  std::string datadir;
  if (!m_DataDir.empty())
    datadir = m_DataDir;
  else
    i2p::config::GetOption("datadir", datadir);
  // The config file has not been read yet, so its datadir and service entries can't influence this
  // choice.
  i2p::fs::DetectDataDir(AbsolutePath(datadir), IsService());
  WireDataFolder();
  i2p::fs::Init();

  // Only the default file may be absent, in which case an empty name is passed on. A file named by
  // the conf option is handed to ParseConfig without a check here.
  if (config.empty()) {
    config = i2p::fs::DataDirPath("norvad.conf");
    if (!i2p::fs::Exists(config)) config = "";
  }
  i2p::config::ParseConfig(config);
  i2p::config::Finalize();

  bool daemon = false;
  i2p::config::GetOption("daemon", daemon);
  isDaemon = daemon;

  std::string certsdir;
  i2p::config::GetOption("certsdir", certsdir);
  i2p::fs::SetCertsDir(certsdir);
  // Read back so that the log line below names the folder FS really uses.
  certsdir = i2p::fs::GetCertsDir();

  // Needs the parsed options and isDaemon, so it can't move further up.
  SetupLogging(isDaemon, logstream);

  LogPrint(eLogNone, "norvad v", VANTRO_VERSION, " (", I2P_VERSION, ") starting...");
  LogPrint(eLogDebug, "FS: Main config file: ", config);
  LogPrint(eLogDebug, "FS: Data directory: ", i2p::fs::GetDataDir());
  LogPrint(eLogDebug, "FS: Certificates directory: ", certsdir);

  bool precomputation = true;
  i2p::config::GetOption("precomputation.elgamal", precomputation);
  bool ssu = false;
  i2p::config::GetOption("ssu", ssu);
  // With ssu off the precomputation is dropped, but only if the user left its option alone; an
  // explicit setting is kept.
  if (!ssu && i2p::config::IsDefault("precomputation.elgamal")) precomputation = false;
  i2p::crypto::InitCrypto(precomputation);

  i2p::transport::InitAddressFromIface();

  int netID = 2;
  i2p::config::GetOption("netid", netID);
  i2p::context.SetNetID(netID);

  bool checkReserved = true;
  i2p::config::GetOption("reservedrange", checkReserved);
  i2p::transport::transports.SetCheckReserved(checkReserved);

  if (!i2p::context.Init()) {
    // Said at critical level; the logger thread has not started: let it
    // write what is queued.
    i2p::log::Logger().Start();
    i2p::log::Logger().Stop();
    std::exit(EXIT_FAILURE);
  }
  WireRouterContext(i2p::context);
  i2p::transport::InitTransports();

  bool isFloodfill = false;
  i2p::config::GetOption("floodfill", isFloodfill);
  if (isFloodfill) {
    LogPrint(eLogInfo, "Daemon: Router configured as floodfill");
    i2p::context.SetFloodfill(true);
  } else
    i2p::context.SetFloodfill(false);

  // The variable holds the notransit option, so true means that no transit tunnels are accepted;
  // hence the negation below.
  bool transit = true;
  i2p::config::GetOption("notransit", transit);
  i2p::context.SetAcceptsTunnels(!transit);
  uint32_t transitTunnels = 25000;
  i2p::config::GetOption("limits.transittunnels", transitTunnels);
  // Asks the context for the floodfill role, as the bandwidth step below does, so SetFloodfill has
  // to come before both.
  i2p::tunnel::tunnels.SetMaxNumTransitTunnels(TransitTunnelLimit(
      transitTunnels, i2p::config::IsDefault("limits.transittunnels"), i2p::context.IsFloodfill()));

  std::string bandwidth;
  i2p::config::GetOption("bandwidth", bandwidth);
  ApplyBandwidthOption(bandwidth, i2p::context.IsFloodfill());

  int shareRatio = 100;
  i2p::config::GetOption("share", shareRatio);
  i2p::context.SetShareRatio(shareRatio);

  std::string family;
  i2p::config::GetOption("family", family);
  i2p::context.SetFamily(family);
  if (!family.empty()) LogPrint(eLogInfo, "Daemon: Router family set to ", family);

  ApplyTrustOptions();

  std::string httpLang;
  i2p::config::GetOption("http.lang", httpLang);
  i2p::i18n::SetLanguage(httpLang);

  return true;
}

// Expects init to have run. True means the caller must later call stop, even when the start was
// cut short; false means the transports could not be started and stop must not follow.
bool Daemon_Singleton::start() {
  i2p::log::Logger().Start();
  LogPrint(eLogInfo, "Daemon: Starting NetDB");
  WireNetDb(i2p::data::netdb);
  i2p::data::netdb.Start();
  if (IsStopRequested()) {
    // What has started is stopped as on any stop, by the caller's stop().
    LogPrint(eLogWarning, "Daemon: Stop requested, start cut short");
    return true;
  }

  bool upnp = false;
  i2p::config::GetOption("upnp.enabled", upnp);
  if (upnp) {
    d->UPnP = std::make_unique<i2p::transport::UPnP>();
    d->UPnP->Start();
  }

  StartTimeSync();

  bool ntcp2 = true, ssu2 = true;
  i2p::config::GetOption("ntcp2.enabled", ntcp2);
  i2p::config::GetOption("ssu2.enabled", ssu2);
  LogPrint(eLogInfo, "Daemon: Starting Transports");
  if (!ssu2) LogPrint(eLogInfo, "Daemon: SSU2 disabled");
  if (!ntcp2) LogPrint(eLogInfo, "Daemon: NTCP2 disabled");
  WireTransportServers();
  i2p::transport::transports.Start(ntcp2, ssu2);
  WireTransports(i2p::transport::transports);
  // One bound transport is enough, so a router with SSU2 disabled still starts if NTCP2 is bound.
  if (i2p::transport::transports.IsBoundSSU2() || i2p::transport::transports.IsBoundNTCP2())
    LogPrint(eLogInfo, "Daemon: Transports started");
  else {
    LogPrint(eLogCritical, "Daemon: Failed to start Transports");
    // The same sequence as in stop: transports are unwired before they stop, the network database
    // after.
    UnwireTransports(i2p::transport::transports);
    i2p::transport::transports.Stop();
    i2p::data::netdb.Stop();
    UnwireNetDb(i2p::data::netdb);
    UnwireRouterContext(i2p::context);  // no stop follows a failed start
    return false;
  }

  bool http = true;
  i2p::config::GetOption("http.enabled", http);
  if (http) {
    std::string httpAddr;
    uint16_t httpPort = 7070;
    i2p::config::GetOption("http.address", httpAddr);
    i2p::config::GetOption("http.port", httpPort);
    LogPrint(eLogInfo, "Daemon: Starting Webconsole at ", httpAddr, ":", httpPort);
    // Construction and Start share one try block, so a failure of either is reported with the
    // address, the port and the cause.
    try {
      d->httpServer = std::make_unique<i2p::http::HTTPServer>(httpAddr, httpPort);
      d->httpServer->Start();
    } catch (std::exception& ex) {
      LogPrint(eLogCritical, "Daemon: Failed to start Webconsole: ", ex.what());
      i2p::log::ThrowFatal("Unable to start webconsole at ", httpAddr, ":", httpPort, ": ", ex.what());
    }
  }

  // Tunnels, router context and client start in this order, and stop ends them in the reverse one.
  LogPrint(eLogInfo, "Daemon: Starting Tunnels");
  WireTunnels(i2p::tunnel::tunnels);
  i2p::tunnel::tunnels.Start();
  LogPrint(eLogInfo, "Daemon: Starting Router context");
  i2p::context.Start();
  LogPrint(eLogInfo, "Daemon: Starting Client");
  // Handed over before Start, so the client context already has its front ends when it comes up.
  i2p::client::context.SetFrontEnds(MakeClientFrontEnds());
  i2p::client::context.Start();

  bool i2pcontrol = false;
  i2p::config::GetOption("i2pcontrol.enabled", i2pcontrol);
  if (i2pcontrol) {
    std::string i2pcpAddr;
    uint16_t i2pcpPort = 7650;
    i2p::config::GetOption("i2pcontrol.address", i2pcpAddr);
    i2p::config::GetOption("i2pcontrol.port", i2pcpPort);
    LogPrint(eLogInfo, "Daemon: Starting I2PControl at ", i2pcpAddr, ":", i2pcpPort);
    try {
      d->m_I2PControlService = std::make_unique<i2p::client::I2PControlService>(i2pcpAddr, i2pcpPort);
      d->m_I2PControlService->Start();
    } catch (std::exception& ex) {
      LogPrint(eLogCritical, "Daemon: Failed to start I2PControl: ", ex.what());
      i2p::log::ThrowFatal("Unable to start I2PControl service at ", i2pcpAddr, ":", i2pcpPort, ": ",
                           ex.what());
    }
  }
  return true;
}

void Daemon_Singleton::StartTimeSync() {
  bool nettime = false;
  i2p::config::GetOption("nettime.enabled", nettime);
  if (!nettime) return;
  // The lambda asks the router context at the moment it is called, so the answer reflects the
  // address support of that time and not of construction.
  d->m_NTPSync = std::make_unique<NTPTimeSync>([] {
    return NTPReachability{i2p::context.SupportsV4(), i2p::context.SupportsV6(),
                           i2p::context.SupportsMesh()};
  });
  d->m_NTPSync->Start();
}

// Does nothing when time sync is off or already stopped, since the pointer is then null.
void Daemon_Singleton::StopTimeSync() {
  if (d->m_NTPSync) {
    d->m_NTPSync->Stop();
    d->m_NTPSync.reset();
  }
}

// Works from the top down: client, router context and tunnels end before the transports and
// network database beneath them. The optional services are tested one by one, as their options may
// be off or the start may have ended before reaching them.
bool Daemon_Singleton::stop() {
  LogPrint(eLogInfo, "Daemon: Shutting down");
  LogPrint(eLogInfo, "Daemon: Stopping Client");
  i2p::client::context.Stop();
  LogPrint(eLogInfo, "Daemon: Stopping Router context");
  i2p::context.Stop();
  LogPrint(eLogInfo, "Daemon: Stopping Tunnels");
  i2p::tunnel::tunnels.Stop();
  UnwireTunnels(i2p::tunnel::tunnels);

  if (d->UPnP) {
    d->UPnP->Stop();
    d->UPnP.reset();
  }
  StopTimeSync();

  LogPrint(eLogInfo, "Daemon: Stopping Transports");
  // Unlike the tunnels above and the network database below, the transports lose their wiring
  // before Stop.
  UnwireTransports(i2p::transport::transports);
  i2p::transport::transports.Stop();
  LogPrint(eLogInfo, "Daemon: Stopping NetDB");
  i2p::data::netdb.Stop();
  UnwireNetDb(i2p::data::netdb);
  if (d->httpServer) {
    LogPrint(eLogInfo, "Daemon: Stopping HTTP Server");
    d->httpServer->Stop();
    // Clearing the pointer marks the console as not running, so a repeated stop would skip it.
    d->httpServer.reset();
  }
  if (d->m_I2PControlService) {
    LogPrint(eLogInfo, "Daemon: Stopping I2PControl");
    d->m_I2PControlService->Stop();
    d->m_I2PControlService.reset();
  }
  // The context was wired in init, before start ran, so it is unwired only after the parts that
  // start launched have ended.
  UnwireRouterContext(i2p::context);
  i2p::crypto::TerminateCrypto();
  // The logger goes last because the steps above still write to it.
  i2p::log::Logger().Stop();
  return true;
}

}  // namespace util
}  // namespace i2p
