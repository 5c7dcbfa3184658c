// The router's reachability per address family, the caps of its record,
// its bandwidth class and share, and the congestion class it advertises.

#include <algorithm>
#include <string>

#include "base/Config.h"
#include "base/Log.h"
#include "router/RouterContext.h"

namespace i2p {

using i2p::data::RouterInfo;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// The 4 is what callers get when GetOption leaves the variable untouched.
int NTCP2Version() {
  int32_t version = 4;
  i2p::config::GetOption("ntcp2.version", version);
  return version;
}

struct BandwidthClass {
  char letter;
  uint64_t limit;  // kB/s
  uint8_t caps;
};

// K, M and N publish as L; P is the extra-bandwidth bit alone.
BandwidthClass ClassOf(char letter) {
  // 'L' has no case of its own: it shares the default with unknown letters, which thus end up as L
  // with 48 kB/s.
  switch (letter) {
    case 'K': return {'K', 12, 0};
    case 'M': return {'M', 64, 0};
    case 'N': return {'N', 128, 0};
    case 'O': return {'O', 256, RouterInfo::eHighBandwidth};
    case 'P': return {'P', 2048, RouterInfo::eExtraBandwidth};
    case 'X': return {'X', 1000000, RouterInfo::eHighBandwidth | RouterInfo::eExtraBandwidth};
    default: return {'L', 48, 0};
  }
}

}  // namespace

// A reported status also ends a running test, so the testing flag is cleared before the early
// return for an unchanged status. An unchanged status does not touch the record.
void RouterContext::SetStatus(RouterStatus status) {
  SetTesting(false);
  RouterStatus old = m_Status;
  if (status == old) return;
  LogPrint(eLogInfo, "Router: network status v4 changed ", ROUTER_STATUS_NAMES[old], " -> ",
           ROUTER_STATUS_NAMES[status]);
  m_Status = status;
  switch (status) {
    case eRouterStatusOK:
      SetReachable(true, false);
      break;
    case eRouterStatusFirewalled:
      SetUnreachable(true, false);
      break;
    case eRouterStatusProxy:
    case eRouterStatusStan: {
      // Only the two reachability bits change here. Unlike SetUnreachable, this branch leaves the
      // addresses, their introducers and the floodfill bit as they are, and does not call
      // UpdateRouterInfo itself.
      Lock l(m_RouterInfoMutex);
      m_RouterInfo.UpdateCaps((m_RouterInfo.GetCaps() & ~RouterInfo::eReachable) |
                              RouterInfo::eUnreachable);
      break;
    }
    case eRouterStatusMesh: {
      Lock l(m_RouterInfoMutex);
      m_RouterInfo.UpdateCaps(m_RouterInfo.GetCaps() | RouterInfo::eReachable);
      break;
    }
    default:
      break;
  }
}

// Only OK and Firewalled act on the record for v6; other values are just stored and logged.
void RouterContext::SetStatusV6(RouterStatus status) {
  SetTestingV6(false);
  RouterStatus old = m_StatusV6;
  if (status == old) return;
  LogPrint(eLogInfo, "Router: network status v6 changed ", ROUTER_STATUS_NAMES[old], " -> ",
           ROUTER_STATUS_NAMES[status]);
  m_StatusV6 = status;
  if (status == eRouterStatusOK)
    SetReachable(false, true);
  else if (status == eRouterStatusFirewalled)
    SetUnreachable(false, true);
}

// The last error is cleared when a test begins, not when it ends, so an error found during the
// test can still be read afterwards.
void RouterContext::SetTesting(bool testing) {
  if (testing == m_Testing) return;
  m_Testing = testing;
  if (testing) m_Error = eRouterErrorNone;
}

void RouterContext::SetTestingV6(bool testing) {
  if (testing == m_TestingV6) return;
  m_TestingV6 = testing;
  if (testing) m_ErrorV6 = eRouterErrorNone;
}

// Judged by the record's caps, not by m_Status: Proxy and Stan count as unreachable too, since
// SetStatus sets the same bit for them.
bool RouterContext::IsUnreachable() const {
  return m_RouterInfo.GetCaps() & RouterInfo::eUnreachable;
}

bool RouterContext::IsLimitedConnectivity() const {
  return m_Status == eRouterStatusProxy || m_Status == eRouterStatusStan;
}

// The caps follow v4 whenever the router has a v4 address; v6 decides them only on a router
// without one. On a dual-stack router SetReachable(false, true) therefore publishes the v6
// addresses and leaves the caps alone.
void RouterContext::SetReachable(bool v4, bool v6) {
  Lock l(m_RouterInfoMutex);
  if (v4 || (v6 && !m_RouterInfo.IsV4())) {
    uint8_t caps = (m_RouterInfo.GetCaps() & ~RouterInfo::eUnreachable) | RouterInfo::eReachable;
    // SetUnreachable may have removed this bit while keeping the role, so it is restored from
    // m_IsFloodfill.
    if (m_IsFloodfill) caps |= RouterInfo::eFloodfill;
    m_RouterInfo.UpdateCaps(caps);
  }
  int port = 0;
  if (config::Option<bool>("ssu2.published")) {
    auto addresses = m_RouterInfo.GetAddresses();
    for (int idx : {RouterInfo::eSSU2V4Idx, RouterInfo::eSSU2V6Idx}) {
      if ((idx == RouterInfo::eSSU2V4Idx && !v4) || (idx == RouterInfo::eSSU2V6Idx && !v6)) continue;
      const auto& addr = (*addresses)[idx];
      if (!addr) continue;
      addr->published = true;
      // A floodfill does not offer itself as introducer; SetFloodfill keeps to the same rule when
      // the role changes.
      if (m_IsFloodfill)
        addr->caps &= ~RouterInfo::eSSUIntroducer;
      else
        addr->caps |= RouterInfo::eSSUIntroducer;
      if (addr->ssu) addr->ssu->introducers.clear();
      // The v6 address comes second, so its port wins when both families are handled and both
      // ports are set.
      if (addr->port) port = addr->port;
    }
  }
  if (config::Option<bool>("ntcp2.enabled") && config::Option<bool>("ntcp2.published")) {
    uint16_t ntcp2Port = 0;
    i2p::config::GetOption("ntcp2.port", ntcp2Port);
    // A configured NTCP2 port of 0 means sharing the SSU2 port found above: with ntcp2.port 0 and
    // SSU2 on 9000, NTCP2 is published on 9000.
    PublishNTCP2Address(ntcp2Port ? ntcp2Port : port, true, v4, v6, false, NTCP2Version());
  }
  m_RouterInfo.UpdateSupportedTransports();
  UpdateRouterInfo();
}

// Mirrors SetReachable, with the same choice of which family decides the caps. If only v4 fails on
// a dual-stack router, eUnreachable is set but the floodfill bit stays.
void RouterContext::SetUnreachable(bool v4, bool v6) {
  Lock l(m_RouterInfoMutex);
  if (v4 || (v6 && !m_RouterInfo.IsV4())) {
    uint8_t caps = (m_RouterInfo.GetCaps() & ~RouterInfo::eReachable) | RouterInfo::eUnreachable;
    // Only a router unreachable on every family stops acting as floodfill;
    // the role itself is kept for when it becomes reachable again.
    if (v6 || !m_RouterInfo.IsV6()) caps &= ~RouterInfo::eFloodfill;
    m_RouterInfo.UpdateCaps(caps);
  }
  int port = 0;
  auto addresses = m_RouterInfo.GetAddresses();
  for (int idx : {RouterInfo::eSSU2V4Idx, RouterInfo::eSSU2V6Idx}) {
    if ((idx == RouterInfo::eSSU2V4Idx && !v4) || (idx == RouterInfo::eSSU2V6Idx && !v6)) continue;
    const auto& addr = (*addresses)[idx];
    if (!addr) continue;
    addr->published = false;
    addr->caps &= ~RouterInfo::eSSUIntroducer;
    if (addr->ssu) addr->ssu->introducers.clear();
    port = addr->port;
  }
  // Unlike in SetReachable, ntcp2.published is not asked: this call withdraws the address, which
  // must happen whatever that option says.
  if (config::Option<bool>("ntcp2.enabled"))
    PublishNTCP2Address(port, false, v4, v6, false, NTCP2Version());
  m_RouterInfo.UpdateSupportedTransports();
  UpdateRouterInfo();
}

void RouterContext::SetFloodfill(bool floodfill) {
  if (floodfill == m_IsFloodfill) return;
  m_IsFloodfill = floodfill;
  Lock l(m_RouterInfoMutex);
  auto addresses = m_RouterInfo.GetAddresses();
  m_RouterInfo.UpdateFloodfillProperty(floodfill);
  // UpdateStats writes these two counts for floodfills only, so they would stay in the record with
  // stale numbers if not deleted here.
  if (!floodfill) {
    m_RouterInfo.DeleteProperty("netdb.knownLeaseSets");
    m_RouterInfo.DeleteProperty("netdb.knownRouters");
  }
  for (int idx : {RouterInfo::eSSU2V4Idx, RouterInfo::eSSU2V6Idx}) {
    const auto& addr = (*addresses)[idx];
    if (!addr) continue;
    if (floodfill)
      addr->caps &= ~RouterInfo::eSSUIntroducer;
    else if (addr->published)
      addr->caps |= RouterInfo::eSSUIntroducer;
  }
  UpdateRouterInfo();
}

void RouterContext::UpdateStats() {
  if (!m_IsFloodfill) return;
  // The counts are fetched before this method takes the record's lock, so it does not hold the
  // lock while running the network database's callbacks. A missing callback counts as 0.
  auto netdb = GetRouterNetDbEntries();
  size_t leaseSets = netdb->GetNumLeaseSets ? netdb->GetNumLeaseSets() : 0;
  size_t routers = netdb->GetNumRouters ? netdb->GetNumRouters() : 0;
  Lock l(m_RouterInfoMutex);
  m_RouterInfo.SetProperty("netdb.knownLeaseSets", std::to_string(leaseSets));
  m_RouterInfo.SetProperty("netdb.knownRouters", std::to_string(routers));
  UpdateRouterInfo();
}

void RouterContext::SetBandwidth(char type) {
  BandwidthClass c = ClassOf(type);
  {
    Lock l(m_RouterInfoMutex);
    // Both bits are cleared first, so that a step down leaves none behind: from X to O, the
    // extra-bandwidth bit has to go.
    uint8_t caps = m_RouterInfo.GetCaps() & ~(RouterInfo::eHighBandwidth | RouterInfo::eExtraBandwidth);
    m_RouterInfo.UpdateCaps(caps | c.caps);
    UpdateRouterInfo();
  }
  m_BandwidthLimit = c.limit;
  m_BandwidthClass = c.letter;
}

// Picks the smallest class whose limit covers the value, so a boundary belongs to the lower class:
// 256 gives O, 257 gives P. Above 2048 it is X.
void RouterContext::SetBandwidth(int limit) {
  char type;
  if (limit > 2048)
    type = 'X';
  else if (limit > 256)
    type = 'P';
  else if (limit > 128)
    type = 'O';
  else if (limit > 64)
    type = 'N';
  else if (limit > 48)
    type = 'M';
  else if (limit > 12)
    type = 'L';
  else
    type = 'K';
  // This must come before the assignment below, because the letter overload sets m_BandwidthLimit
  // to the class limit. For 100 it chooses N and stores 128, which is then replaced by the exact
  // 100. A negative limit ends as class K with 0.
  SetBandwidth(type);
  LogPrint(eLogInfo, "RouterContext: Set bandwidth ", limit, ". kb/s");
  m_BandwidthLimit = static_cast<uint64_t>(std::max(limit, 0));
}

void RouterContext::SetShareRatio(int percents) { m_ShareRatio = std::clamp(percents, 0, 100); }

// The busier side decides: tunnels at 30 and transports at 80 give 80. An unregistered callback
// counts as 0.
int RouterContext::GetCongestionLevel(bool longTerm) const {
  auto tunnels = GetRouterTunnelsEntries();
  auto transports = GetRouterTransportsEntries();
  int tunnelsLevel = tunnels->GetCongestionLevel ? tunnels->GetCongestionLevel() : 0;
  int transportsLevel = transports->GetCongestionLevel ? transports->GetCongestionLevel(longTerm) : 0;
  return std::max(tunnelsLevel, transportsLevel);
}

// A router that takes no tunnels or shares nothing advertises eRejectAll whatever its load.
// Otherwise the long-term level decides, and the comparisons are strict: a level exactly at
// CONGESTION_LEVEL_HIGH does not yet count as high.
void RouterContext::UpdateCongestion() {
  RouterInfo::Congestion c;
  if (!m_AcceptsTunnels || !m_ShareRatio)
    c = RouterInfo::eRejectAll;
  else {
    int level = GetCongestionLevel(true);
    if (level > CONGESTION_LEVEL_HIGH)
      c = RouterInfo::eHighCongestion;
    else if (level > CONGESTION_LEVEL_MEDIUM)
      c = RouterInfo::eMediumCongestion;
    else
      c = RouterInfo::eLowCongestion;
  }
  Lock l(m_RouterInfoMutex);
  // The record is renewed only when UpdateCongestion returns true, so calling this regularly does
  // not by itself cause an update each time.
  if (m_RouterInfo.UpdateCongestion(c)) UpdateRouterInfo();
}

}  // namespace i2p
