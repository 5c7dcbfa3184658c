#include "transport/Transports.h"

#include <openssl/rand.h>

#include <thread>

#include "base/Config.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Thread.h"
#include "base/Timestamp.h"
#include "data/NetworkSettings.h"
#include "garlic/EphemeralKeySource.h"
#include "garlic/GarlicServices.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"
#include "transport/TransportsService.h"

namespace i2p {
namespace transport {

Transports transports;

Transports::Transports()
    : m_Service(std::make_unique<Service>()),
      m_X25519KeysPairSupplier(NUM_X25519_PRE_GENERATED_KEYS),
      m_Rng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000)) {}

Transports::~Transports() {
  Stop();
  m_Service.reset();
}

uint32_t Transports::Random() const {
  std::lock_guard<std::mutex> l(m_RngMutex);
  return m_Rng();
}

void Transports::Post(std::function<void()> f) { boost::asio::post(m_Service->io, std::move(f)); }

void Transports::Start(bool enableNTCP2, bool enableSSU2) {
  if (m_IsRunning) return;
  bool nat = true;
  i2p::config::GetOption("nat", nat);
  m_IsNAT = nat;
  m_X25519KeysPairSupplier.Start();
  m_IsRunning = true;
  m_Service->thread = std::make_unique<std::thread>(&Transports::Run, this);
  if (enableNTCP2 || i2p::context.SupportsMesh())
    m_NTCP2Server = CreateTransportServer(TransportServerKind::eNTCP2);
  if (enableSSU2) m_SSU2Server = CreateTransportServer(TransportServerKind::eSSU2);
  m_IsBoundNTCP2 = m_NTCP2Server != nullptr;
  m_IsBoundSSU2 = m_SSU2Server != nullptr;
  if (m_NTCP2Server) m_NTCP2Server->Start();
  if (m_SSU2Server) {
    m_SSU2Server->Start();
    DetectExternalIP();
  }
  RegisterServices();
  Post([this] {
    ScheduleCleanup(PEER_CLEANUP_FIRST_INTERVAL);
    InitTrafficSamples(i2p::util::GetMillisecondsSinceEpoch());
    ScheduleBandwidthUpdate();
    if (m_IsNAT) SchedulePeerTest();
    ScheduleBanListCleanup();
  });
}

void Transports::Stop() {
  UnregisterServices();
  if (m_SSU2Server) {
    m_SSU2Server->Stop();
    m_SSU2Server.reset();
  }
  if (m_NTCP2Server) {
    m_NTCP2Server->Stop();
    m_NTCP2Server.reset();
  }
  m_IsBoundNTCP2 = false;
  m_IsBoundSSU2 = false;
  m_X25519KeysPairSupplier.Stop();
  m_IsRunning = false;
  m_Service->io.stop();
  if (m_Service->thread) {
    m_Service->thread->join();
    m_Service->thread.reset();
  }
  // the thread is gone: the timers' handlers see the cancellation at the next start
  m_Service->CancelTimers();
  m_Service->io.restart();
  PeerTable peers;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    peers.swap(m_Peers);
  }
  peers.clear();
  std::lock_guard<std::mutex> l(m_SubnetsMutex);
  m_Subnets.clear();
}

void Transports::Run() {
  i2p::util::SetThreadName("Transports");
  while (m_IsRunning) {
    try {
      m_Service->io.run();
      if (m_IsRunning) m_Service->io.restart();
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Transports: Runtime exception: ", ex.what());
    }
  }
}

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

namespace {

class GarlicTransportsEntry : public i2p::garlic::GarlicTransports {
 public:
  explicit GarlicTransportsEntry(Transports& t) : m_Transports(t) {}
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) override {
    m_Transports.SendMessage(ident, std::move(msg));
  }

 private:
  Transports& m_Transports;
};

}  // namespace

// The lower layers reach the manager only through what is registered here.
void Transports::RegisterServices() {
  i2p::data::NetDbTransportsEntries netdb;
  netdb.IsOnline = [this] { return IsOnline(); };
  netdb.IsRunning = [this] { return IsRunning(); };
  netdb.IsConnected = [this](const i2p::data::IdentHash& h) { return IsConnected(h); };
  netdb.IsTrustedRouter = [this](const i2p::data::IdentHash& h) { return IsTrustedRouter(h); };
  netdb.GetNumPeers = [this] { return GetNumPeers(); };
  netdb.RoutesRestricted = [this] { return RoutesRestricted(); };
  netdb.SendMessage = [this](const i2p::data::IdentHash& h, std::shared_ptr<I2NPMessage> m) {
    SendMessage(h, std::move(m));
  };
  i2p::data::SetNetDbTransportsEntries(std::move(netdb));

  i2p::RouterTransportsEntries router;
  router.IsOnline = [this] { return IsOnline(); };
  router.IsConnected = [this](const i2p::data::IdentHash& h) { return IsConnected(h); };
  router.RoutesRestricted = [this] { return RoutesRestricted(); };
  router.SendMessage = [this](const i2p::data::IdentHash& h, std::shared_ptr<I2NPMessage> m) {
    SendMessage(h, std::move(m));
  };
  router.GetCongestionLevel = [this](bool longTerm) { return GetCongestionLevel(longTerm); };
  i2p::SetRouterTransportsEntries(std::move(router));

  i2p::garlic::SetGarlicTransports(std::make_shared<GarlicTransportsEntry>(*this));

  i2p::garlic::EphemeralKeySource keys;
  keys.acquire = [this] { return GetNextX25519KeysPair(); };
  keys.reuse = [this](std::shared_ptr<i2p::crypto::X25519Keys> k) { ReuseX25519KeysPair(std::move(k)); };
  i2p::garlic::SetEphemeralKeySource(std::move(keys));
}

void Transports::UnregisterServices() {
  if (!m_IsRunning) return;  // a manager that never started registered nothing
  i2p::garlic::SetEphemeralKeySource(i2p::garlic::EphemeralKeySource());
  i2p::garlic::SetGarlicTransports(nullptr);
  i2p::SetRouterTransportsEntries(i2p::RouterTransportsEntries());
  i2p::data::SetNetDbTransportsEntries(i2p::data::NetDbTransportsEntries());
}

void InitAddressFromIface() {
  bool ipv4 = true, ipv6 = false;
  i2p::config::GetOption("ipv4", ipv4);
  i2p::config::GetOption("ipv6", ipv6);
  std::string ifname, ifname4, ifname6;
  i2p::config::GetOption("ifname", ifname);
  i2p::config::GetOption("ifname4", ifname4);
  i2p::config::GetOption("ifname6", ifname6);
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

void InitTransports() {}

void UPnP::Start() { LogPrint(eLogWarning, "UPnP: this module was disabled at compile-time"); }

}  // namespace transport
}  // namespace i2p
