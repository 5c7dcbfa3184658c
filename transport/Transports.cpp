/*
 * Brings the transports manager up and down, runs its worker thread and turns configuration
 * options into servers, router status and published addresses. InitAddressFromIface and
 * InitTransports work on the options and the router context; Start then reads the same options and
 * the mesh support flag, so they have their effect only when called before it. Start creates and
 * configures the servers, starts them, and posts the timer set-up to the thread that Run drives.
 * Stop undoes this in a fixed order and leaves the I/O service ready for another Start.
 */
#include "transport/Transports.h"

#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "base/Config.h"
#include "base/HTTP.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Thread.h"
#include "base/Timestamp.h"
#include "data/NetworkSettings.h"
#include "router/RouterContext.h"
#include "transport/TransportsService.h"

namespace i2p {
namespace transport {

Transports transports;

Transports::Transports()
    : m_Service(std::make_unique<Service>()),
      m_X25519KeysPairSupplier(NUM_X25519_PRE_GENERATED_KEYS),
      m_Rng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000)) {}

// Stop joins the thread, because destroying a joinable std::thread terminates the program. The
// service goes next, by hand: handlers still queued in it are destroyed while the members declared
// after it exist.
Transports::~Transports() {
  Stop();
  m_Service.reset();
}

// The generator changes its state on each draw and is not thread-safe, so a const method still
// needs the mutex.
uint32_t Transports::Random() const {
  std::lock_guard<std::mutex> l(m_RngMutex);
  return m_Rng();
}

// asio's post does not run f inside this call, even on the manager's own thread, so a caller may
// hold a mutex that f will take.
void Transports::Post(std::function<void()> f) { boost::asio::post(m_Service->io, std::move(f)); }

void Transports::Start(bool enableNTCP2, bool enableSSU2) {
  if (m_IsRunning) return;
  bool nat = true;
  i2p::config::GetOption("nat", nat);
  m_IsNAT = nat;
  m_X25519KeysPairSupplier.Start();
  // Must precede the thread: Run tests the flag on entry and would return at once if it were still
  // false.
  m_IsRunning = true;
  m_Service->thread = std::make_unique<std::thread>(&Transports::Run, this);
  bool ipv4 = true, ipv6 = false;
  i2p::config::GetOption("ipv4", ipv4);
  i2p::config::GetOption("ipv6", ipv6);
  std::string ntcp2Proxy;
  int ntcp2Version = 4, ssu2Version = 4;
  i2p::config::GetOption("ntcp2.proxy", ntcp2Proxy);
  i2p::config::GetOption("ntcp2.version", ntcp2Version);
  i2p::config::GetOption("ssu2.version", ssu2Version);
  // The mesh runs over NTCP2, so mesh support alone brings the server up. The proxy option counts
  // only when NTCP2 itself is enabled.
  if (enableNTCP2 || i2p::context.SupportsMesh()) {
    if (ntcp2Proxy.empty() || !enableNTCP2)
      m_NTCP2Server = CreateTransportServer(TransportServerKind::eNTCP2);
    else {
      i2p::http::URL proxyurl;
      // A proxy URL that can't be used leaves m_NTCP2Server null: there is no fall-back to direct
      // NTCP2 connections, which is why the server is tested for null from here on.
      if (!proxyurl.parse(ntcp2Proxy))
        LogPrint(eLogCritical, "Transports: Invalid NTCP2 proxy URL ", i2p::http::MaskProxyURL(ntcp2Proxy));
      else if (proxyurl.scheme == "socks" || proxyurl.scheme == "http") {
        m_NTCP2Server = CreateTransportServer(TransportServerKind::eNTCP2);
        m_NTCP2Server->UseProxy(proxyurl.scheme == "socks" ? 1 : 2, proxyurl.host, proxyurl.port,
                                proxyurl.user, proxyurl.pass);
        i2p::context.SetStatus(i2p::eRouterStatusProxy);
        if (ipv6) i2p::context.SetStatusV6(i2p::eRouterStatusProxy);
      } else
        LogPrint(eLogCritical, "Transports: Unsupported NTCP2 proxy URL ", i2p::http::MaskProxyURL(ntcp2Proxy));
    }
    if (m_NTCP2Server) m_NTCP2Server->SetVersion(ntcp2Version);
  }
  if (enableSSU2) {
    m_SSU2Server = CreateTransportServer(TransportServerKind::eSSU2);
    m_SSU2Server->SetVersion(ssu2Version);
    ConfigureSSU2Proxy(ipv6);
  }
  // Needs both servers created but not yet started. An empty or unparsable address is skipped,
  // while the MTU is handled regardless of it: 0 leaves the MTU alone, 1200 becomes 1280 and 9000
  // becomes 1500.
  auto setLocal = [this, enableSSU2](const char* option, const char* mtuOption, bool v4) {
    std::string text;
    i2p::config::GetOption(option, text);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(text, ec);
    if (!text.empty() && !ec) {
      if (m_NTCP2Server) m_NTCP2Server->SetLocalAddress(addr);
      if (m_SSU2Server) m_SSU2Server->SetLocalAddress(addr);
    }
    uint16_t mtu = 0;
    i2p::config::GetOption(mtuOption, mtu);
    if (enableSSU2 && mtu) i2p::context.SetMTU(std::clamp<int>(mtu, 1280, 1500), v4);
  };
  if (ipv4) setLocal("address4", "ssu2.mtu4", true);
  if (ipv6) setLocal("address6", "ssu2.mtu6", false);
  bool ygg = false;
  i2p::config::GetOption("meshnets.yggdrasil", ygg);
  if (ygg && m_NTCP2Server) {
    std::string yggaddress;
    i2p::config::GetOption("meshnets.yggaddress", yggaddress);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(yggaddress, ec);
    if (!ec && i2p::util::net::IsYggdrasilAddress(addr)) m_NTCP2Server->SetLocalAddress(addr);
  }
  m_IsBoundNTCP2 = m_NTCP2Server != nullptr;
  m_IsBoundSSU2 = m_SSU2Server != nullptr;
  if (m_NTCP2Server) m_NTCP2Server->Start();
  if (m_SSU2Server) {
    m_SSU2Server->Start();
    DetectExternalIP();
  }
  // asio timers are not thread-safe, so they are first armed on the manager's thread, where their
  // handlers run and arm them again.
  Post([this] {
    ScheduleCleanup(PEER_CLEANUP_FIRST_INTERVAL);
    InitTrafficSamples(i2p::util::GetMillisecondsSinceEpoch());
    ScheduleBandwidthUpdate();
    if (m_IsNAT) SchedulePeerTest();
    ScheduleBanListCleanup();
  });
}

// A proxy the URL names but the server refuses leaves SSU2 working directly.
void Transports::ConfigureSSU2Proxy(bool ipv6) {
  // Needs m_SSU2Server, so Start calls it right after creating that server.
  std::string text;
  i2p::config::GetOption("ssu2.proxy", text);
  if (text.empty()) return;
  i2p::http::URL proxyurl;
  // Only SOCKS is accepted for SSU2; an "http" URL, which NTCP2 takes, is turned away here.
  if (!proxyurl.parse(text) || proxyurl.scheme != "socks") {
    LogPrint(eLogCritical, "Transports: Invalid SSU2 proxy URL ", i2p::http::MaskProxyURL(text));
    return;
  }
  if (!m_SSU2Server->SetProxy(proxyurl.host, proxyurl.port)) {
    LogPrint(eLogCritical, "Transports: Can't set SSU2 proxy ", i2p::http::MaskProxyURL(text));
    return;
  }
  // Reached only once the server has accepted the proxy, so a refused one leaves the router status
  // untouched.
  i2p::context.SetStatus(i2p::eRouterStatusProxy);
  if (ipv6) i2p::context.SetStatusV6(i2p::eRouterStatusProxy);
}

// May be called again or without a Start, as the destructor does: servers and thread are tested
// first. It must not run on the manager's thread, which cannot join itself.
void Transports::Stop() {
  if (m_SSU2Server) m_SSU2Server->Stop();
  if (m_NTCP2Server) m_NTCP2Server->Stop();
  m_IsBoundNTCP2 = false;
  m_IsBoundSSU2 = false;
  m_X25519KeysPairSupplier.Stop();
  // Cleared before the I/O service is stopped: Run leaves io.run() on the stop and would otherwise
  // restart the service and go round again.
  m_IsRunning = false;
  m_Service->io.stop();
  if (m_Service->thread) {
    m_Service->thread->join();
    m_Service->thread.reset();
  }
  // the thread is gone: the timers' handlers see the cancellation at the next start
  m_Service->CancelTimers();
  // A stopped io_context makes run() return at once until it is restarted, so this prepares the
  // next Start.
  m_Service->io.restart();
  // deleted only now: the manager's handlers connect through them
  m_SSU2Server.reset();
  m_NTCP2Server.reset();
  PeerTable peers;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    // The table is emptied by a swap, so that peers and the sessions they hold are destroyed
    // without the mutex held.
    peers.swap(m_Peers);
  }
  peers.clear();
  std::lock_guard<std::mutex> l(m_SubnetsMutex);
  m_Subnets.clear();
}

// An exception thrown by a handler leaves io.run(), is logged, and the loop enters run() again,
// which asio allows without a restart. One failing handler therefore doesn't end the thread.
void Transports::Run() {
  i2p::util::SetThreadName("Transports");
  while (m_IsRunning) {
    try {
      m_Service->io.run();
      // After a normal return the service counts as stopped and needs a restart, except when Stop
      // caused it.
      if (m_IsRunning) m_Service->io.restart();
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Transports: Runtime exception: ", ex.what());
    }
  }
}

// The data layer keeps a flag of its own; setting both here keeps them in step.
void Transports::SetCheckReserved(bool check) {
  m_IsCheckReserved = check;
  i2p::data::SetCheckReserved(check);
}

bool Transports::IsInReservedRange(const boost::asio::ip::address& host) const {
  return m_IsCheckReserved && i2p::util::net::IsInReservedRange(host);
}

std::shared_ptr<i2p::crypto::X25519Keys> Transports::GetNextX25519KeysPair() {
  return m_X25519KeysPairSupplier.Acquire();
}

void Transports::ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> pair) {
  m_X25519KeysPairSupplier.Return(std::move(pair));
}

void InitAddressFromIface() {
  bool ipv4 = true, ipv6 = false;
  i2p::config::GetOption("ipv4", ipv4);
  i2p::config::GetOption("ipv6", ipv6);
  std::string ifname, ifname4, ifname6;
  i2p::config::GetOption("ifname", ifname);
  i2p::config::GetOption("ifname4", ifname4);
  i2p::config::GetOption("ifname6", ifname6);
  // Only an option still at its default is filled, so an address set by the user wins. The
  // family's own interface name goes before the common one: with ifname "eth0" and ifname6 "eth1",
  // address4 comes from eth0 and address6 from eth1.
  auto fill = [&](bool enabled, const char* option, const std::string& specific, bool v6) {
    if (!enabled || !i2p::config::IsDefault(option)) return;
    const std::string& name = specific.empty() ? ifname : specific;
    if (name.empty()) return;
    auto addr = i2p::util::net::GetInterfaceAddress(name, v6);
    i2p::config::SetOption(option, addr.to_string());
  };
  fill(ipv4, "address4", ifname4, false);
  fill(ipv6, "address6", ifname6, true);
}

void InitTransports() {
  bool ipv6 = false, ipv4 = true, ygg = false, stan = false;
  i2p::config::GetOption("ipv6", ipv6);
  i2p::config::GetOption("ipv4", ipv4);
  i2p::config::GetOption("meshnets.yggdrasil", ygg);
  i2p::config::GetOption("stan", stan);
  uint16_t port = 0;
  i2p::config::GetOption("port", port);

  boost::asio::ip::address_v6 yggaddr;
  if (ygg) {
    std::string yggaddress;
    i2p::config::GetOption("meshnets.yggaddress", yggaddress);
    if (yggaddress.empty()) {
      yggaddr = i2p::util::net::GetYggdrasilAddress();
      if (yggaddr.is_unspecified()) {
        LogPrint(eLogWarning, "Transports: Yggdrasil is not running. Disabled");
        ygg = false;
      }
    } else {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(yggaddress, ec);
      // A configured mesh address must be IPv6, in the Yggdrasil range and present on this host;
      // otherwise the mesh is switched off, not the start-up.
      if (ec || !addr.is_v6() || addr.is_unspecified() || !i2p::util::net::IsYggdrasilAddress(addr) ||
          !i2p::util::net::IsLocalAddress(addr)) {
        LogPrint(eLogWarning, "Transports: Can't find Yggdrasil address ", yggaddress);
        ygg = false;
      } else
        yggaddr = addr.to_v6();
    }
  }
  std::string ntcp2proxy, ssu2proxy;
  i2p::config::GetOption("ntcp2.proxy", ntcp2proxy);
  i2p::config::GetOption("ssu2.proxy", ssu2proxy);
  // With a proxy set, IPv6 stays on even if this host has no clearnet IPv6 address, since the
  // proxy makes the outgoing connection.
  if (ipv6 && i2p::util::net::GetClearnetIPV6Address().is_unspecified() && ntcp2proxy.empty() &&
      ssu2proxy.empty()) {
    LogPrint(eLogWarning, "Transports: Clearnet ipv6 not found. Disabled");
    ipv6 = false;
  }
  if (!i2p::config::IsDefault("port")) {
    LogPrint(eLogInfo, "Transports: Accepting incoming connections at port ", port);
    i2p::context.UpdatePort(port);
  }
  i2p::context.SetSupportsV6(ipv6);
  i2p::context.SetSupportsV4(ipv4);
  i2p::context.SetSupportsMesh(ygg, yggaddr);

  bool ntcp2 = true;
  i2p::config::GetOption("ntcp2.enabled", ntcp2);
  if (ntcp2) {
    bool published = false;
    if (!stan) i2p::config::GetOption("ntcp2.published", published);
    // Connections through the proxy are outgoing only, so no inbound NTCP2 address is announced.
    if (!ntcp2proxy.empty()) published = false;
    int version = 4;
    i2p::config::GetOption("ntcp2.version", version);
    if (published) {
      uint16_t ntcp2port = 0;
      i2p::config::GetOption("ntcp2.port", ntcp2port);
      // ntcp2.port 0 means the common port: 0 with port 12345 publishes 12345.
      if (!ntcp2port) ntcp2port = port;
      i2p::context.PublishNTCP2Address(ntcp2port, true, ipv4, ipv6, false, version);
      if (ipv6) {
        std::string ipv6Addr;
        i2p::config::GetOption("ntcp2.addressv6", ipv6Addr);
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(ipv6Addr, ec);
        if (!ec && addr.is_v6() && !addr.is_unspecified()) i2p::context.UpdateNTCP2V6Address(addr);
      }
    } else
      i2p::context.PublishNTCP2Address(port, false, ipv4, ipv6, false, version);
  }
  if (ygg) {
    // Independent of ntcp2.enabled, so a router can be on the mesh with clearnet NTCP2 off.
    i2p::context.PublishNTCP2Address(port, true, false, false, true, 2);
    i2p::context.UpdateNTCP2V6Address(yggaddr);
    if (!ipv4 && !ipv6) i2p::context.SetStatus(i2p::eRouterStatusMesh);
  }

  bool ssu2 = true;
  i2p::config::GetOption("ssu2.enabled", ssu2);
  // Without IPv4 and IPv6, SSU2 is turned off only if the user left the option at its default; an
  // explicit setting is kept.
  if (ssu2 && i2p::config::IsDefault("ssu2.enabled") && !ipv4 && !ipv6) ssu2 = false;
  if (ssu2) {
    int version = 4;
    i2p::config::GetOption("ssu2.version", version);
    uint16_t ssu2port = 0;
    i2p::config::GetOption("ssu2.port", ssu2port);
    if (!ssu2port && port) ssu2port = port;
    bool published = false;
    if (!stan) i2p::config::GetOption("ssu2.published", published);
    i2p::context.PublishSSU2Address(ssu2port, published, ipv4, ipv6, version);
  }
  // Comes last so that it replaces the mesh status that may have been set above.
  if (stan) i2p::context.SetStatus(i2p::eRouterStatusStan);
}

void UPnP::Start() { LogPrint(eLogWarning, "UPnP: this module was disabled at compile-time"); }

}  // namespace transport
}  // namespace i2p
