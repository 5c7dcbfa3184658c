#include "transport/Transports.h"

#include "base/Config.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "crypto/X25519.h"
#include "data/NetworkSettings.h"

namespace i2p {
namespace transport {

Transports transports;

void Transports::Start(bool enableNTCP2, bool enableSSU2) {
  m_BoundNTCP2 = enableNTCP2;
  m_BoundSSU2 = enableSSU2;
}

void Transports::Stop() {
  m_BoundNTCP2 = false;
  m_BoundSSU2 = false;
}

void Transports::RestrictRoutesToFamilies(const std::vector<std::string>& families) {
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  m_TrustedFamilies = families;
}

void Transports::RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers) {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  m_TrustedRouters = routers;
}

bool Transports::RoutesRestricted() const {
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    if (!m_TrustedFamilies.empty()) return true;
  }
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return !m_TrustedRouters.empty();
}

std::shared_ptr<i2p::crypto::X25519Keys> Transports::GetNextX25519KeysPair() {
  auto keys = std::make_shared<i2p::crypto::X25519Keys>();
  keys->GenerateKeys();
  return keys;
}

void Transports::SetCheckReserved(bool check) { i2p::data::SetCheckReserved(check); }

bool Transports::IsCheckReserved() const { return i2p::data::IsCheckReserved(); }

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
