#ifndef ROUTER_ROUTER_CONTEXT_H
#define ROUTER_ROUTER_CONTEXT_H

// The local router: its settings, status and life cycle. Keys, the own record
// and publishing join this class as they are built.

#include <atomic>
#include <cstdint>
#include <string>

namespace i2p {

enum RouterStatus {
  eRouterStatusOK = 0,
  eRouterStatusFirewalled = 1,
  eRouterStatusUnknown = 2,
  eRouterStatusProxy = 3,
  eRouterStatusMesh = 4,
  eRouterStatusStan = 5
};

enum RouterError {
  eRouterErrorNone = 0,
  eRouterErrorClockSkew = 1,
  eRouterErrorOffline = 2,
  eRouterErrorSymmetricNAT = 3,
  eRouterErrorFullConeNAT = 4,
  eRouterErrorNoDescriptors = 5
};

extern const char* const ROUTER_STATUS_NAMES[];

class RouterContext {
 public:
  RouterContext();

  void Init();
  void Start();
  void Stop();

  // Records of other routers are checked against the same id.
  void SetNetID(int id);
  int GetNetID() const;

  void SetFloodfill(bool floodfill);
  bool IsFloodfill() const { return m_IsFloodfill; }

  void SetAcceptsTunnels(bool acceptsTunnels) { m_AcceptsTunnels = acceptsTunnels; }
  bool AcceptsTunnels() const { return m_AcceptsTunnels; }

  void SetHidden(bool hide) { m_IsHidden = hide; }
  bool IsHidden() const { return m_IsHidden; }

  void SetBandwidth(char type);
  void SetBandwidth(int limit);  // kB/s
  int GetBandwidthLimit() const { return m_BandwidthLimit; }
  char GetBandwidthClass() const { return m_BandwidthClass; }
  void SetShareRatio(int percents);
  int GetShareRatio() const { return m_ShareRatio; }
  int GetTransitBandwidthLimit() const { return (m_BandwidthLimit * m_ShareRatio) / 100; }

  void SetFamily(const std::string& family) { m_Family = family; }
  const std::string& GetFamily() const { return m_Family; }

  RouterStatus GetStatus() const { return m_Status; }
  RouterStatus GetStatusV6() const { return m_StatusV6; }
  RouterError GetError() const { return m_Error; }
  RouterError GetErrorV6() const { return m_ErrorV6; }
  bool GetTesting() const { return m_Testing; }
  bool GetTestingV6() const { return m_TestingV6; }
  bool SupportsV4() const { return m_SupportsV4; }
  bool SupportsV6() const { return m_SupportsV6; }
  bool SupportsMesh() const { return m_SupportsMesh; }

  uint64_t GetUptime() const;  // seconds since Init
  // The "caps" property of the own record.
  std::string GetCaps() const { return m_Caps; }

 private:
  std::atomic<bool> m_IsFloodfill, m_AcceptsTunnels, m_IsHidden;
  std::atomic<int> m_BandwidthLimit;  // kB/s
  std::atomic<char> m_BandwidthClass;
  std::atomic<int> m_ShareRatio;
  std::string m_Family;
  std::atomic<RouterStatus> m_Status, m_StatusV6;
  std::atomic<RouterError> m_Error, m_ErrorV6;
  std::atomic<bool> m_Testing, m_TestingV6, m_SupportsV4, m_SupportsV6, m_SupportsMesh;
  uint64_t m_StartupTime;  // monotonic seconds
  std::string m_Caps;
};

extern RouterContext context;

}  // namespace i2p

#endif
