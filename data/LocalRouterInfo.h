#ifndef DATA_LOCAL_ROUTER_INFO_H
#define DATA_LOCAL_ROUTER_INFO_H

// The router's own record. Unlike a record read from the network it keeps its
// text properties, writes itself out and signs the result; its objects come
// from the general heap, not from the pools of the store.
//
// Nothing here re-creates the signed bytes by itself: the owner calls
// CreateBuffer after a change. The property map and the introducer lists are
// guarded by one mutex, since the owner's callers change them from the
// threads that report events.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"

namespace i2p {
namespace data {

class LocalRouterInfo : public RouterInfo {
 public:
  LocalRouterInfo() = default;

  void SetProperty(std::string_view key, std::string_view value) override;
  void ClearProperties() override;
  std::shared_ptr<Buffer> NewBuffer() const override;
  std::shared_ptr<Address> NewAddress() const override;
  std::shared_ptr<Addresses> NewAddresses() const override;
  std::shared_ptr<const IdentityEx> NewIdentity(const uint8_t* buf, size_t len) const override;

  std::string GetProperty(const std::string& key) const;  // empty when absent
  void DeleteProperty(const std::string& key);

  void UpdateCaps(uint8_t caps);
  // False when c is the current level.
  bool UpdateCongestion(Congestion c);
  void UpdateFloodfillProperty(bool floodfill);
  // Writes the caps letters of the caps bits and the congestion level.
  void UpdateCapsProperty();

  // The body: everything after the identity, before the signature.
  void WriteToStream(std::ostream& s) const;
  void WriteString(const std::string& str, std::ostream& s) const;
  // Stamps the record, writes and signs it into the buffer. False, with the
  // previous bytes left in place, when the record would not fit.
  bool CreateBuffer(const PrivateKeys& privateKeys);

  // On the own SSU2 address of a family; false when that slot is empty.
  bool AddSSU2Introducer(const Introducer& introducer, bool v4);
  bool RemoveSSU2Introducer(const IdentHash& h, bool v4);
  bool UpdateSSU2Introducer(const IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp);

 private:
  void WriteAddress(const Address& address, std::ostream& s) const;
  void WriteProperty(std::string_view key, std::string_view value, std::ostream& s) const;

  std::map<std::string, std::string, std::less<>> m_Properties;  // written in key order
  mutable std::mutex m_Mutex;  // properties and introducer lists
};

}  // namespace data
}  // namespace i2p

#endif
