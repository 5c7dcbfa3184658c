#ifndef TRANSPORT_TRANSPORTS_H
#define TRANSPORT_TRANSPORTS_H

// The transports manager: sessions to other routers over NTCP2 and SSU2.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/Tag.h"

namespace i2p {
namespace crypto {
class X25519Keys;
}
namespace transport {

class Transports {
 public:
  void Start(bool enableNTCP2 = true, bool enableSSU2 = true);
  void Stop();

  bool IsBoundNTCP2() const { return m_BoundNTCP2; }
  bool IsBoundSSU2() const { return m_BoundSSU2; }
  bool IsOnline() const { return m_IsOnline; }
  void SetOnline(bool online) { m_IsOnline = online; }

  // Remote records are checked by the record layer's switch.
  void SetCheckReserved(bool check);
  bool IsCheckReserved() const;

  void RestrictRoutesToFamilies(const std::vector<std::string>& families);
  void RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers);
  bool RoutesRestricted() const;

  // A fresh ephemeral X25519 pair for a handshake, generated on the spot.
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair();

  uint64_t GetInBandwidth() const { return 0; }
  uint64_t GetOutBandwidth() const { return 0; }
  uint64_t GetTotalReceivedBytes() const { return 0; }
  uint64_t GetTotalSentBytes() const { return 0; }

 private:
  std::atomic<bool> m_BoundNTCP2{false}, m_BoundSSU2{false}, m_IsOnline{true};
  mutable std::mutex m_FamilyMutex, m_TrustedRoutersMutex;
  std::vector<std::string> m_TrustedFamilies;
  std::vector<i2p::data::IdentHash> m_TrustedRouters;
};

extern Transports transports;

// Stores the addresses of the configured interfaces into the address options.
void InitAddressFromIface();
// Publishes the enabled transports' addresses in the router's own record.
void InitTransports();

// Port mapping is not available in this build.
class UPnP {
 public:
  void Start();
  void Stop() {}
};

}  // namespace transport
}  // namespace i2p

#endif
