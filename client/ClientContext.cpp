/*
 * Builds the client side of the router from the configuration and takes it down again: local
 * destinations, address book, proxies, tunnels, UDP forwards and the SAM, BOB and I2CP servers.
 * Proxies without usable keys of their own run on the shared local destination. Separate mutexes
 * guard the services, the forwards, the destinations and the language, while m_LifeCycleMutex
 * serialises starting and stopping destinations. Services and destinations are taken or copied
 * from their tables under the lock and stopped after it is released, because a stop may wait for a
 * thread that wants that lock. A reload replaces the shared destination and the proxies and keeps
 * the tunnels still configured.
 */
#include "client/ClientContext.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "base/PrivateFile.h"
#include "client/I2PService.h"
#include "client/MatchedDestination.h"
#include "client/UDPTunnel.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

using i2p::config::Option;

// Must stay above g_DefaultSourcesSet: globals of one source file are initialised in the order of
// their definition, so the context is constructed before its address is handed out.
ClientContext context;

namespace {

// Services made anywhere in the process resolve names and find destinations
// here unless they are handed others.
const bool g_DefaultSourcesSet = (SetDefaultServiceSources({&context, &context}), true);

constexpr uint16_t DEFAULT_SIGNATURE_TYPE = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519;
constexpr uint16_t MAX_PROXY_SIGNATURE_TYPE = 11;
constexpr std::chrono::seconds UDP_CLEANUP_INTERVAL{17};

// A configured 11 is used as it stands, while 12 or more becomes Ed25519. Nothing is logged about
// the replacement.
uint16_t ProxySignatureType(const char* option) {
  uint16_t sigType = Option<uint16_t>(option);
  return sigType > MAX_PROXY_SIGNATURE_TYPE ? DEFAULT_SIGNATURE_TYPE : sigType;
}

// Tests the first nine characters only, so "transient-http" counts as well as "transient", and a
// key file with such a name is never opened. A shorter name compares unequal.
bool IsTransient(const std::string& name) { return name.compare(0, 9, "transient") == 0; }

// The prefix includes its final dot, as in "httpproxy.". An idle time of zero leaves the service's
// settings alone, and newDestOnResume is then not read. Both proxies get these options before they
// start.
void ApplyIdleOptions(I2PService& service, const std::string& prefix) {
  uint64_t closeIdle = Option<uint64_t>((prefix + "i2cp.closeIdleTime").c_str());
  if (!closeIdle) return;
  service.SetCloseIdleTime(closeIdle);
  service.SetNewDestOnResume(Option<bool>((prefix + "i2cp.newDestOnResume").c_str()));
}

}  // namespace

// Runs on the thread of the shared local destination it was made for, while
// Stop and the reload come from the context's thread: both touch the timer
// only under the mutex, and a run that was already queued when it stopped
// finds no timer and does nothing.
struct ClientContext::CleanupTimer {
  // Stays locked while CleanupUDP runs, so StopCleanupUDP waits for a run in progress. A run takes
  // m_ForwardsMutex while holding this one; taking the two in the opposite order elsewhere could
  // deadlock.
  std::mutex mutex;
  std::shared_ptr<ClientDestination> destination;  // keeps the service alive
  std::unique_ptr<boost::asio::steady_timer> timer;

  // Under mutex.
  void Schedule(std::shared_ptr<CleanupTimer> self, ClientContext* context) {
    // The handler shares ownership of the timer object, which therefore outlives a pending wait.
    // The context is only a plain pointer, so StopCleanupUDP has to run before the context goes.
    timer->expires_after(UDP_CLEANUP_INTERVAL);
    timer->async_wait([self, context](const boost::system::error_code& ec) {
      // A cancelled wait ends with this code. A handler that was already queued gets success
      // instead, and the null check under the mutex catches it.
      if (ec == boost::asio::error::operation_aborted) return;
      std::lock_guard<std::mutex> l(self->mutex);
      if (!self->timer) return;
      context->CleanupUDP();
      // Armed again only after the clean-up has ended, so runs don't overlap and the interval
      // counts from the end of a run.
      self->Schedule(self, context);
    });
  }
};

ClientContext::ClientContext() = default;

// Has to come before Start, which calls the factories. A later call affects only what is built
// afterwards, such as the proxies of a reload.
void ClientContext::SetFrontEnds(ClientFrontEnds frontEnds) { m_FrontEnds = std::move(frontEnds); }

// The body runs ahead of the member destructors, so these servers are gone before the address
// book, the tables and the mutexes.
ClientContext::~ClientContext() {
  m_SamBridge.reset();
  m_BOBCommandChannel.reset();
  m_I2CPServer.reset();
}

// The order matters. The shared destination comes first, as the proxies fall back on it. SOCKS is
// read after HTTP because it may take over that proxy's destination. The resolvers look for local
// destinations that own a domain, so they follow the tunnels, and StartCleanupUDP does nothing
// unless server forwards exist by then.
void ClientContext::Start() {
  if (!m_SharedLocalDestination) CreateNewSharedLocalDestination();
  // Handed over as a function and not as a pointer, so that asking again after a reload gives the
  // new shared destination.
  m_AddressBook.SetSharedDestinationSource([this] { return GetSharedLocalDestination(); });
  m_AddressBook.SetLocalDestinationFinder([this](const data::IdentHash& h) { return FindLocalDestination(h); });
  m_AddressBook.Start();
  ReadHttpProxy();
  ReadSocksProxy();
  ReadTunnels();
  StartProtocols();
  m_AddressBook.StartResolvers();
  StartCleanupUDP();
  m_IsRunning = true;
}

// Works from the users down to what they use: proxies, tunnels and servers first, then the address
// book and the forwards, and the destinations last.
void ClientContext::Stop() {
  // Taken out under the lock and stopped outside it: a stopping listener
  // waits for its destination's thread, which may be reading them.
  std::shared_ptr<I2PService> http, socks;
  ClientTunnels clientTunnels;
  ServerTunnels serverTunnels;
  {
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    http.swap(m_HttpProxy);
    socks.swap(m_SocksProxy);
    clientTunnels.swap(m_ClientTunnels);
    serverTunnels.swap(m_ServerTunnels);
  }
  StopProxy(http, "Clients: Stopping HTTP Proxy");
  StopProxy(socks, "Clients: Stopping SOCKS Proxy");
  for (auto& [endpoint, tunnel] : clientTunnels) {
    LogPrint(eLogInfo, "Clients: Stopping I2P client tunnel on port ", endpoint);
    tunnel->Stop();
  }
  for (auto& entry : serverTunnels) {
    LogPrint(eLogInfo, "Clients: Stopping I2P server tunnel");
    entry.second->Stop();
  }
  StopProtocols();
  LogPrint(eLogInfo, "Clients: Stopping AddressBook");
  m_AddressBook.Stop();
  LogPrint(eLogInfo, "Clients: Stopping UDP Tunnels");
  {
    // each forward stops itself when its last reference goes
    std::lock_guard<std::mutex> l(m_ForwardsMutex);
    m_ServerForwards.clear();
    m_ClientForwards.clear();
  }
  LogPrint(eLogInfo, "Clients: Stopping UDP Tunnels timers");
  StopCleanupUDP();

  LogPrint(eLogInfo, "Clients: Stopping Destinations");
  Destinations destinations;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    // A copy, so handlers on the destinations' threads can still search the table while these
    // stop. The table is cleared only afterwards.
    destinations = m_Destinations;
  }
  // Stopping joins a destination's thread, whose handlers may be waiting on
  // the lock: the destinations stop outside it.
  {
    std::lock_guard<std::mutex> l(m_LifeCycleMutex);
    for (auto& it : destinations) it.second->Stop();
  }
  LogPrint(eLogInfo, "Clients: Stopping Destinations - Clear");
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    m_Destinations.clear();
  }
  LogPrint(eLogInfo, "Clients: Stopping SharedLocalDestination");
  // The destination itself was stopped with the others above; this gives back the context's own
  // reference.
  ReleaseSharedLocalDestination();
  m_IsRunning = false;
}

// Does nothing unless the context is running. The SAM, BOB and I2CP servers are not touched, so
// changes to their options wait for the next start.
void ClientContext::ReloadConfig() {
  LogPrint(eLogInfo, "Clients: Reloading configuration");
  if (!m_IsRunning) return;
  ReleaseSharedLocalDestination();
  CreateNewSharedLocalDestination();
  // the old one stops with the unused destinations below
  m_AddressBook.SharedDestinationReplaced();
  // The old proxy is stopped before its successor is built, so that the two don't compete for the
  // same listening port.
  StopProxy(TakeProxy(m_HttpProxy));
  ReadHttpProxy();
  StopProxy(TakeProxy(m_SocksProxy));
  ReadSocksProxy();
  // Mark and sweep: this pass clears the updated flags, reading the configuration comes in
  // between, and the second pass removes the tunnels and forwards whose flag was not set again.
  VisitTunnels(false);
  ReadTunnels();
  VisitTunnels(true);
  // The clean-up follows the new shared local destination.
  StopCleanupUDP();
  StartCleanupUDP();
  // Comes last, when the new proxies and tunnels have taken their destinations. Run earlier, it
  // could stop one that is about to be used again.
  DropUnusedDestinations();
}

// Moving out of the reference leaves the member null, so the getters no longer return the proxy,
// and the caller can stop it without the lock. A plain return would copy from the reference and
// leave the member set.
std::shared_ptr<I2PService> ClientContext::TakeProxy(std::shared_ptr<I2PService>& proxy) {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return std::move(proxy);
}

void ClientContext::StopProxy(std::shared_ptr<I2PService> proxy, const char* message) {
  if (!proxy) return;
  if (message) LogPrint(eLogInfo, message);
  proxy->Stop();
}

// With clean false each entry is kept and its flag cleared. With clean true flagged entries stay,
// their flag cleared for the next reload, and the others are erased and stopped.
void ClientContext::VisitTunnels(bool clean) {
  std::vector<std::shared_ptr<I2PService> > removed;
  {
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    auto visit = [&](auto& table) {
      for (auto it = table.begin(); it != table.end();) {
        auto& service = it->second;
        if (!clean || service->IsUpdated()) {
          service->SetUpdated(false);
          ++it;
        } else {
          // The pointer is copied before the erase, which destroys the table's entry and with it
          // the reference named service. The stop itself waits until the lock is released.
          removed.push_back(service);
          it = table.erase(it);
        }
      }
    };
    visit(m_ClientTunnels);
    visit(m_ServerTunnels);
  }
  for (auto& service : removed) service->Stop();
  VisitForwards(clean);
}

void ClientContext::VisitForwards(bool clean) {
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  auto visit = [clean](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      auto& forward = it->second;
      if (!clean || forward->IsUpdated()) {
        forward->SetUpdated(false);
        ++it;
      } else {
        forward->Stop();
        it = table.erase(it);
      }
    }
  };
  visit(m_ClientForwards);
  visit(m_ServerForwards);
}

// UDP forwards

void ClientContext::StartCleanupUDP() {
  {
    std::lock_guard<std::mutex> l(m_ForwardsMutex);
    // The timer expires sessions of server forwards only, so without any none is made. A reload
    // comes through here again and gives forwards added by then their timer.
    if (m_ServerForwards.empty()) return;
  }
  auto shared = GetSharedLocalDestination();
  if (!shared) return;
  auto cleanup = std::make_shared<CleanupTimer>();
  // Schedule requires the mutex, and the handler on the destination's thread reads the members set
  // here.
  std::lock_guard<std::mutex> l(cleanup->mutex);
  cleanup->destination = shared;
  cleanup->timer = std::make_unique<boost::asio::steady_timer>(shared->GetService());
  cleanup->Schedule(cleanup, this);
  m_CleanupUDPTimer = cleanup;
}

void ClientContext::StopCleanupUDP() {
  // Moved out, so a second call, or one when no timer was ever started, finds null and returns.
  auto cleanup = std::move(m_CleanupUDPTimer);
  if (!cleanup) return;
  std::shared_ptr<ClientDestination> destination;
  {
    std::lock_guard<std::mutex> l(cleanup->mutex);
    cleanup->timer->cancel();
    cleanup->timer.reset();
    destination = std::move(cleanup->destination);
  }
  // The destination may go with this reference; never under the timer's mutex.
  destination.reset();
}

std::shared_ptr<ClientDestination> ClientContext::GetCleanupUDPDestination() const {
  auto cleanup = m_CleanupUDPTimer;
  if (!cleanup) return nullptr;
  std::lock_guard<std::mutex> l(cleanup->mutex);
  return cleanup->destination;
}

void ClientContext::CleanupUDP() {
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  for (auto& [key, forward] : m_ServerForwards) forward->ExpireStale(UDP_SESSION_TIMEOUT);
}

// A snapshot: its shared pointers keep the forwards alive even when a reload removes them from the
// table, though they may be stopped by then. The tunnel getters work the same way.
ClientContext::ClientForwards ClientContext::GetClientForwards() const {
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  return m_ClientForwards;
}

ClientContext::ServerForwards ClientContext::GetServerForwards() const {
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  return m_ServerForwards;
}

// Collects the sessions of at most one client forward and one server forward, the first match in
// each table, client sessions first. The result is empty when neither table matches.
std::vector<std::shared_ptr<DatagramSessionInfo> > ClientContext::GetForwardInfosFor(
    const data::IdentHash& destination) {
  std::vector<std::shared_ptr<DatagramSessionInfo> > infos;
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  for (const auto& [endpoint, forward] : m_ClientForwards)
    if (forward->IsLocalDestination(destination)) {
      auto sessions = forward->GetSessions();
      infos.insert(infos.end(), sessions.begin(), sessions.end());
      break;
    }
  for (const auto& [key, forward] : m_ServerForwards)
    if (key.first == destination) {
      auto sessions = forward->GetSessions();
      infos.insert(infos.end(), sessions.begin(), sessions.end());
      break;
    }
  return infos;
}

// A counter below 1 means that nobody has acquired the destination. Removal and stopping use
// different locks, since a stop joins a thread whose handlers may want m_DestinationsMutex. A
// destination that was created but never acquired goes here as well.
void ClientContext::DropUnusedDestinations() {
  std::vector<std::shared_ptr<ClientDestination> > unused;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    for (auto it = m_Destinations.begin(); it != m_Destinations.end();) {
      if (it->second->GetRefCounter() < 1) {
        unused.push_back(it->second);
        it = m_Destinations.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard<std::mutex> l(m_LifeCycleMutex);
  for (auto& dest : unused) dest->Stop();
}

namespace {

// The names a protocol server goes by in the log: in "Starting …" and in
// the exception and fatal-error texts, which differ for BOB.
struct ServerNames {
  const char* starting;
  const char* failing;
};

// Builds and starts one protocol server; a failure gives none.
template <typename Settings, typename Factory>
std::unique_ptr<FrontEndServer> StartServer(const Factory& factory, const Settings& s, ServerNames names,
                                            const std::string& at) {
  // Empty when SetFrontEnds supplied no factory for this server. That is logged as an error but
  // isn't treated as fatal, unlike a failing start.
  if (!factory) {
    LogPrint(eLogError, "Clients: ", names.starting, " is not part of this program, not started");
    return nullptr;
  }
  LogPrint(eLogInfo, "Clients: Starting ", names.starting, " at ", at);
  // Construction and start share one try block, so a server that was built but failed to start is
  // destroyed on the way out and never reaches the context.
  try {
    auto server = factory(s);
    server->Start();
    return server;
  } catch (std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in ", names.failing, ": ", e.what());
    i2p::log::ThrowFatal("Unable to start ", names.failing, " at ", at, ": ", e.what());
    return nullptr;
  }
}

std::string Endpoint(const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); }

}  // namespace

// Each server is built and started without the lock, which covers only the assignment, so the
// getters are not held up by a slow start. Where StartServer returns null, the member is null too.
void ClientContext::StartProtocols() {
  if (Option<bool>("sam.enabled")) {
    SamSettings s{Option<std::string>("sam.address"), Option<uint16_t>("sam.port"), Option<uint16_t>("sam.portudp"),
                  Option<bool>("sam.singlethread")};
    auto at = s.address + ":[" + std::to_string(s.port) + "|" + std::to_string(s.portUDP) + "]";
    auto server = StartServer(m_FrontEnds.samBridge, s, {"SAM bridge", "SAM bridge"}, at);
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    m_SamBridge = std::move(server);
  }
  if (Option<bool>("bob.enabled")) {
    BobSettings s{Option<std::string>("bob.address"), Option<uint16_t>("bob.port")};
    auto server = StartServer(m_FrontEnds.bobCommandChannel, s, {"BOB command channel", "BOB bridge"},
                              Endpoint(s.address, s.port));
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    m_BOBCommandChannel = std::move(server);
  }
  if (Option<bool>("i2cp.enabled")) {
    I2cpSettings s{Option<std::string>("i2cp.address"), Option<uint16_t>("i2cp.port"),
                   Option<bool>("i2cp.singlethread")};
    auto server = StartServer(m_FrontEnds.i2cpServer, s, {"I2CP", "I2CP"}, Endpoint(s.address, s.port));
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    m_I2CPServer = std::move(server);
  }
}

void ClientContext::StopProtocols() {
  // Taken out under the lock, stopped outside it.
  std::unique_ptr<FrontEndServer> sam, bob, i2cp;
  {
    std::lock_guard<std::mutex> l(m_ServicesMutex);
    sam.swap(m_SamBridge);
    bob.swap(m_BOBCommandChannel);
    i2cp.swap(m_I2CPServer);
  }
  if (sam) {
    LogPrint(eLogInfo, "Clients: Stopping SAM bridge");
    sam->Stop();
  }
  if (bob) {
    LogPrint(eLogInfo, "Clients: Stopping BOB command channel");
    bob->Stop();
  }
  if (i2cp) {
    LogPrint(eLogInfo, "Clients: Stopping I2CP");
    i2cp->Stop();
  }
}

// Shared local destination

void ClientContext::CreateNewSharedLocalDestination() {
  // The keys are random, so the shared destination has a new address after each start and each
  // reload.
  i2p::util::Mapping params;
  ReadI2CPOptionsFromConfig("shareddest.", params);
  params.Insert("outbound.nickname", "SharedDest");
  auto dest = CreateNewLocalDestination(false, DEFAULT_SIGNATURE_TYPE, 0, &params);
  // The context's own reference, given back by ReleaseSharedLocalDestination. It keeps
  // DropUnusedDestinations from stopping the destination while it is the current one.
  dest->Acquire();
  // Locked only now: CreateNewLocalDestination takes the same mutex in AddLocalDestination, and it
  // is not recursive.
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  m_SharedLocalDestination = dest;
}

// Gives up the reference without stopping anything. During a reload the old destination keeps
// running until DropUnusedDestinations finds it unused. A second call finds null and does nothing.
void ClientContext::ReleaseSharedLocalDestination() {
  std::shared_ptr<ClientDestination> shared;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    shared.swap(m_SharedLocalDestination);
  }
  if (shared) shared->Release();
}

// Null after a release until the next one is created, so callers such as StartCleanupUDP check the
// result.
std::shared_ptr<ClientDestination> ClientContext::GetSharedLocalDestination() const {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  return m_SharedLocalDestination;
}

// The prefix only selects the section: "shareddest.inbound.length" is stored as "inbound.length".
// An option that isn't found is left out of the mapping instead of being stored empty.
void ClientContext::ReadI2CPOptionsFromConfig(const std::string& prefix, util::Mapping& options) const {
  static const char* const names[] = {
      "inbound.length",       "inbound.quantity",   "inbound.lengthVariance",      "outbound.length",
      "outbound.quantity",    "outbound.lengthVariance", "latency.min",           "latency.max",
      "i2cp.leaseSetType",    "i2cp.leaseSetEncType", "i2cp.leaseSetPrivKey",     "i2p.streaming.profile",
      "i2p.streaming.maxWindowSize", "i2p.streaming.maxResends"};
  for (const char* name : names) {
    std::string value;
    if (!i2p::config::GetOption(prefix + name, value)) continue;
    // An empty key counts as not given, while empty values of the other options are passed on.
    if (value.empty() && std::string_view(name) == "i2cp.leaseSetPrivKey") continue;
    options.Insert(name, value);
  }
}

// Proxies

std::shared_ptr<ClientDestination> ClientContext::ReadProxyDestination(const std::string& prefix,
                                                                       const std::string& keys, uint16_t sigType,
                                                                       const char* nickname, const char* failure) {
  // A null result makes both callers fall back on the shared destination, which covers an empty
  // key name as well as keys that fail to load. For "shareddest" no options under the prefix are
  // read.
  if (keys == "shareddest") return GetSharedLocalDestination();
  if (keys.empty()) return nullptr;
  i2p::data::PrivateKeys privateKeys;
  if (!LoadPrivateKeys(privateKeys, keys, sigType)) {
    LogPrint(eLogCritical, failure);
    return nullptr;
  }
  i2p::util::Mapping params;
  ReadI2CPOptionsFromConfig(prefix, params);
  params.Insert("outbound.nickname", nickname);
  return CreateNewLocalDestination(privateKeys, false, &params);
}

void ClientContext::ReadHttpProxy() {
  if (!Option<bool>("httpproxy.enabled")) return;
  auto keys = Option<std::string>("httpproxy.keys");
  HttpProxySettings s{"HTTP Proxy", Option<std::string>("httpproxy.address"), Option<uint16_t>("httpproxy.port"),
                      Option<std::string>("httpproxy.outproxy"), Option<bool>("httpproxy.addresshelper"),
                      Option<bool>("httpproxy.senduseragent")};
  // The helper stays on only when the address book is enabled too.
  if (s.addressHelper) s.addressHelper = Option<bool>("addressbook.enabled");
  uint16_t sigType = ProxySignatureType("httpproxy.signaturetype");
  if (!m_FrontEnds.httpProxy) {
    LogPrint(eLogError, "Clients: HTTP Proxy is not part of this program, not started");
    return;
  }
  LogPrint(eLogInfo, "Clients: Starting HTTP Proxy at ", s.address, ":", s.port);
  try {
    auto dest = ReadProxyDestination("httpproxy.", keys, sigType, "HTTPProxy", "Clients: Failed to load HTTP Proxy key");
    auto proxy = m_FrontEnds.httpProxy(s, dest ? dest : GetSharedLocalDestination());
    {
      std::lock_guard<std::mutex> l(m_ServicesMutex);
      m_HttpProxy = proxy;
    }
    ApplyIdleOptions(*proxy, "httpproxy.");
    proxy->Start();
  } catch (std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in HTTP Proxy: ", e.what());
    i2p::log::ThrowFatal("Unable to start HTTP Proxy at ", s.address, ":", s.port, ": ", e.what());
  }
}

void ClientContext::ReadSocksProxy() {
  if (!Option<bool>("socksproxy.enabled")) return;
  auto httpKeys = Option<std::string>("httpproxy.keys");
  auto keys = Option<std::string>("socksproxy.keys");
  SocksProxySettings s{"SOCKS",
                       Option<std::string>("socksproxy.address"),
                       Option<uint16_t>("socksproxy.port"),
                       Option<bool>("socksproxy.outproxy.enabled"),
                       Option<std::string>("socksproxy.outproxy"),
                       Option<uint16_t>("socksproxy.outproxyport")};
  uint16_t sigType = ProxySignatureType("socksproxy.signaturetype");
  if (!m_FrontEnds.socksProxy) {
    LogPrint(eLogError, "Clients: SOCKS Proxy is not part of this program, not started");
    return;
  }
  LogPrint(eLogInfo, "Clients: Starting SOCKS Proxy at ", s.address, ":", s.port);
  try {
    std::shared_ptr<ClientDestination> dest;
    // Null when the HTTP proxy is disabled or has not been read yet, which is why Start and
    // ReloadConfig read it first.
    auto httpProxy = GetHttpProxy();
    // With "transient" for both proxies this gives one common destination, where loading the keys
    // again would make a second random one. The signature type and the tunnel options of the SOCKS
    // section are then not used.
    if (keys != "shareddest" && keys == httpKeys && httpProxy)
      dest = httpProxy->GetLocalDestination();  // both proxies on one destination
    else
      dest = ReadProxyDestination("socksproxy.", keys, sigType, "SOCKSProxy", "Clients: Failed to load SOCKS Proxy key");
    auto proxy = m_FrontEnds.socksProxy(s, dest ? dest : GetSharedLocalDestination());
    {
      std::lock_guard<std::mutex> l(m_ServicesMutex);
      m_SocksProxy = proxy;
    }
    ApplyIdleOptions(*proxy, "socksproxy.");
    proxy->Start();
  } catch (std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in SOCKS Proxy: ", e.what());
    i2p::log::ThrowFatal("Unable to start SOCKS Proxy at ", s.address, ":", s.port, ": ", e.what());
  }
}

// The context keeps ownership. The pointer ends with the server, in StopProtocols or the
// destructor, so callers must not hold on to it. The same goes for the two getters that follow.
FrontEndServer* ClientContext::GetSAMBridge() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_SamBridge.get();
}

FrontEndServer* ClientContext::GetBOBCommandChannel() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_BOBCommandChannel.get();
}

FrontEndServer* ClientContext::GetI2CPServer() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_I2CPServer.get();
}

std::shared_ptr<I2PService> ClientContext::GetHttpProxy() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_HttpProxy;
}

std::shared_ptr<I2PService> ClientContext::GetSocksProxy() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_SocksProxy;
}

ClientContext::ClientTunnels ClientContext::GetClientTunnels() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_ClientTunnels;
}

ClientContext::ServerTunnels ClientContext::GetServerTunnels() const {
  std::lock_guard<std::mutex> l(m_ServicesMutex);
  return m_ServerTunnels;
}

// Key files

bool ClientContext::LoadPrivateKeys(data::PrivateKeys& keys, const std::string& filename, uint16_t sigType,
                                    uint16_t cryptoType) {
  // The signature and crypto types apply to newly made keys only; those read from a file keep
  // their own. Transient keys are not written anywhere, so each call gives another address.
  if (IsTransient(filename)) {
    keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
    LogPrint(eLogInfo, "Clients: New transient keys address ", AddressBook::ToAddress(keys.GetPublic()), " created");
    return true;
  }
  std::string fullPath = i2p::fs::DataDirPath(filename);
  std::ifstream in(fullPath, std::ios::binary);
  if (in) {
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty or unparsable file fails the call and stays as it is. Making new keys here would
    // silently change the address.
    if (buf.empty() || !keys.FromBuffer(buf.data(), buf.size())) {
      LogPrint(eLogCritical, "Clients: Failed to load keyfile ", filename);
      return false;
    }
    LogPrint(eLogInfo, "Clients: Local address ", AddressBook::ToAddress(keys.GetPublic()), " loaded");
    return true;
  }
  LogPrint(eLogInfo, "Clients: Can't open file ", fullPath, " Creating new one with signature type ", sigType,
           " crypto type ", cryptoType);
  keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  std::vector<uint8_t> buf(keys.GetFullLen());
  // ToBuffer returns the number of bytes it used, and only those go to the file.
  size_t len = keys.ToBuffer(buf.data(), buf.size());
  std::string error;
  if (!i2p::fs::WritePrivateFile(fullPath, buf.data(), len, error)) {
    // the keys still serve this run; the next one makes others
    LogPrint(eLogError, "Clients: Can't save private keys for ", AddressBook::ToAddress(keys.GetPublic()), ": ", error);
    return true;
  }
  LogPrint(eLogInfo, "Clients: New private keys file ", fullPath, " for ", AddressBook::ToAddress(keys.GetPublic()), " created");
  return true;
}

// Local destinations

std::shared_ptr<ClientDestination> ClientContext::AddLocalDestination(std::shared_ptr<ClientDestination> destination) {
  // Only the call that made the table entry starts the destination, after the table's lock is
  // released. If the hash is already present, emplace keeps the old entry and the argument comes
  // back unstarted, which is why the overloads of CreateNewLocalDestination that are given keys
  // ask FindOrStart first.
  bool inserted;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    inserted = m_Destinations.emplace(destination->GetIdentHash(), destination).second;
  }
  if (inserted) {
    std::lock_guard<std::mutex> l(m_LifeCycleMutex);
    destination->Start();
  }
  return destination;
}

std::shared_ptr<ClientDestination> ClientContext::CreateNewLocalDestination(bool isPublic, uint16_t sigType,
                                                                            uint16_t cryptoType,
                                                                            const util::Mapping* params) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  return AddLocalDestination(std::make_shared<RunnableClientDestination>(keys, isPublic, params));
}

// The destination works on the caller's io_context, which must outlive it.
std::shared_ptr<ClientDestination> ClientContext::CreateNewLocalDestination(boost::asio::io_context& service,
                                                                            bool isPublic, uint16_t sigType,
                                                                            uint16_t cryptoType,
                                                                            const util::Mapping* params) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  return AddLocalDestination(std::make_shared<ClientDestination>(service, keys, isPublic, params));
}

// Searches by the hash of the public identity and returns null when there is no such destination.
// If the keys carry an offline signature, it is passed to the existing destination, which goes on
// with the new one.
std::shared_ptr<ClientDestination> ClientContext::FindOrStart(const data::PrivateKeys& keys) {
  auto existing = FindLocalDestination(keys.GetPublic()->GetIdentHash());
  if (!existing) return nullptr;
  LogPrint(eLogWarning, "Clients: Local destination ", AddressBook::ToAddress(keys.GetPublic()), " exists");
  if (keys.IsOfflineSignature()) existing->UpdateOfflineSignature(keys);
  std::lock_guard<std::mutex> l(m_LifeCycleMutex);
  existing->Start();  // nothing for one that runs
  return existing;
}

std::shared_ptr<ClientDestination> ClientContext::CreateNewLocalDestination(const data::PrivateKeys& keys,
                                                                            bool isPublic,
                                                                            const util::Mapping* params) {
  // When the keys are already in use, the existing destination is returned, and isPublic and
  // params have no effect.
  if (auto existing = FindOrStart(keys)) return existing;
  return AddLocalDestination(std::make_shared<RunnableClientDestination>(keys, isPublic, params));
}

std::shared_ptr<ClientDestination> ClientContext::CreateNewLocalDestination(boost::asio::io_context& service,
                                                                            const data::PrivateKeys& keys,
                                                                            bool isPublic,
                                                                            const util::Mapping* params) {
  if (auto existing = FindOrStart(keys)) return existing;
  return AddLocalDestination(std::make_shared<ClientDestination>(service, keys, isPublic, params));
}

std::shared_ptr<ClientDestination> ClientContext::CreateNewMatchedTunnelDestination(const data::PrivateKeys& keys,
                                                                                    const std::string& remoteName,
                                                                                    const util::Mapping* params) {
  return AddLocalDestination(std::make_shared<MatchedTunnelDestination>(keys, remoteName, *this, params));
}

// Stops the destination only if its hash was still in the table, so a second call does nothing.
// The reference counter isn't consulted, so other users lose the destination too.
void ClientContext::DeleteLocalDestination(std::shared_ptr<ClientDestination> destination) {
  if (!destination) return;
  bool erased;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    erased = m_Destinations.erase(destination->GetIdentHash()) > 0;
  }
  if (erased) {
    std::lock_guard<std::mutex> l(m_LifeCycleMutex);
    destination->Stop();
  }
}

std::shared_ptr<ClientDestination> ClientContext::FindLocalDestination(const data::IdentHash& destination) const {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  auto it = m_Destinations.find(destination);
  return it != m_Destinations.end() ? it->second : nullptr;
}

// The new destination isn't acquired here. If its counter is still zero at the next reload,
// DropUnusedDestinations stops it.
std::shared_ptr<ClientDestination> ClientContext::MakeTransientDestination(uint16_t sigType) {
  return CreateNewLocalDestination(false, sigType, 0);
}

std::shared_ptr<const Address> ClientContext::ResolveName(const std::string& name) {
  return m_AddressBook.GetAddress(name);
}

// Files the same destination under another key and neither stops nor restarts it. The pointer is
// copied first, because the erase destroys the entry. False means that nothing was stored under
// oldHash.
bool ClientContext::ReplaceLocalDestinationHash(const data::IdentHash& oldHash, const data::IdentHash& newHash) {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  auto it = m_Destinations.find(oldHash);
  if (it == m_Destinations.end() || !it->second) return false;
  auto dest = it->second;
  m_Destinations.erase(it);
  m_Destinations[newHash] = dest;
  return true;
}

ClientContext::Destinations ClientContext::GetDestinations() const {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  return m_Destinations;
}

// Only the pointer is exchanged; a reader that already has the previous locale keeps it alive
// through its own reference.
void ClientContext::SetLanguage(std::shared_ptr<const i18n::Locale> language) {
  std::lock_guard<std::mutex> l(m_LanguageMutex);
  m_Language = std::move(language);
}

std::shared_ptr<const i18n::Locale> ClientContext::GetLanguage() const {
  std::lock_guard<std::mutex> l(m_LanguageMutex);
  return m_Language;
}

}  // namespace client
}  // namespace i2p
