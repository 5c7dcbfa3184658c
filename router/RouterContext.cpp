#include "router/RouterContext.h"

#include <chrono>

#include "base/Config.h"
#include "base/Log.h"
#include "data/NetworkSettings.h"

namespace i2p {

const char* const ROUTER_STATUS_NAMES[] = {"OK", "Firewalled", "Unknown", "Proxy", "Mesh", "Stan"};

RouterContext context;

namespace {
uint64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Limit in kB/s of each bandwidth letter; letters not listed act as 'L'.
int LimitOfClass(char type) {
  switch (type) {
    case 'K': return 12;
    case 'M': return 64;
    case 'N': return 128;
    case 'O': return 256;
    case 'P': return 2048;
    case 'X': return 1000000;
    default: return 48;
  }
}
}  // namespace

RouterContext::RouterContext()
    : m_IsFloodfill(false),
      m_AcceptsTunnels(true),
      m_IsHidden(false),
      m_BandwidthLimit(48),
      m_BandwidthClass('L'),
      m_ShareRatio(100),
      m_Status(eRouterStatusUnknown),
      m_StatusV6(eRouterStatusUnknown),
      m_Error(eRouterErrorNone),
      m_ErrorV6(eRouterErrorNone),
      m_Testing(false),
      m_TestingV6(false),
      m_SupportsV4(true),
      m_SupportsV6(false),
      m_SupportsMesh(false),
      m_StartupTime(0) {}

void RouterContext::Init() {
  m_StartupTime = MonotonicSeconds();
  bool ipv4 = true, ipv6 = false, ygg = false;
  i2p::config::GetOption("ipv4", ipv4);
  i2p::config::GetOption("ipv6", ipv6);
  i2p::config::GetOption("meshnets.yggdrasil", ygg);
  m_SupportsV4 = ipv4;
  m_SupportsV6 = ipv6;
  m_SupportsMesh = ygg;
}

void RouterContext::Start() {}

void RouterContext::SetNetID(int id) { i2p::data::SetNetID(id); }

int RouterContext::GetNetID() const { return i2p::data::GetNetID(); }

void RouterContext::Stop() {}

void RouterContext::SetFloodfill(bool floodfill) { m_IsFloodfill = floodfill; }

void RouterContext::SetBandwidth(char type) {
  m_BandwidthClass = type;
  m_BandwidthLimit = LimitOfClass(type);
}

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
  SetBandwidth(type);
  LogPrint(eLogInfo, "RouterContext: Set bandwidth ", limit, ". kb/s");
  m_BandwidthLimit = limit;
}

void RouterContext::SetShareRatio(int percents) {
  if (percents < 0) percents = 0;
  if (percents > 100) percents = 100;
  m_ShareRatio = percents;
}

uint64_t RouterContext::GetUptime() const { return MonotonicSeconds() - m_StartupTime; }

}  // namespace i2p
