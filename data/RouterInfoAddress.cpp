// Address queries, the changes of a record's address list, the per-family
// getters and saving a record's bytes.

#include <cstring>
#include <utility>

#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/PrivateFile.h"
#include "data/RouterInfo.h"

namespace i2p {
namespace data {

namespace {

// Keeps two views of a router record in step: address slots, indexed by transport and IP family,
// and a summary holding one mask of supported and one of reachable transports. Adders and removers
// change the slots through ModifyAddresses, then either add bits with AddTransports or rebuild
// both masks with UpdateSupportedTransports. One Address object can sit in the IPv4 and IPv6 slots
// of its transport at once, so dropping a family means clearing its caps bit as well as its slot.
// Queries test the masks, the slots or both, and an empty slot reads as null.
constexpr uint64_t INTRODUCERS_GRACE_MS = 20 * 60 * 1000;  // after publication
constexpr size_t SUBNET_V4_BYTES = 3;
constexpr size_t SUBNET_V6_BYTES = 7;

// The IPv4 and IPv6 slots of NTCP2, then of SSU2.
constexpr std::pair<int, int> kFamilySlots[] = {{RouterInfo::eNTCP2V4Idx, RouterInfo::eNTCP2V6Idx},
                                                {RouterInfo::eSSU2V4Idx, RouterInfo::eSSU2V6Idx}};

bool IsYggdrasil(const boost::asio::ip::address& host) {
  return i2p::util::net::IsYggdrasilAddress(host);
}

}  // namespace

// Hosts of different families never match, and neither does an unspecified host, even against
// another unspecified one.
bool RouterInfo::Address::IsSameSubnet(const Address& other) const {
  if (host.is_unspecified() || other.host.is_unspecified()) return false;
  if (host.is_v4() && other.host.is_v4()) {
    auto a = host.to_v4().to_bytes(), b = other.host.to_v4().to_bytes();
    return std::memcmp(a.data(), b.data(), SUBNET_V4_BYTES) == 0;
  }
  if (host.is_v6() && other.host.is_v6()) {
    auto a = host.to_v6().to_bytes(), b = other.host.to_v6().to_bytes();
    return std::memcmp(a.data(), b.data(), SUBNET_V6_BYTES) == 0;
  }
  return false;
}

// A spent introducer is marked by a zero tag and stays in the list while another is still usable,
// so readers of the list must skip zero tags. An entry whose expiry equals ts already counts as
// expired. The list is emptied only when nothing usable is left.
bool RouterInfo::Address::CheckIntroducers(uint64_t ts) {
  if (!ssu) return false;
  bool any = false;
  for (auto& it : ssu->introducers) {
    if (!it.iTag || ts >= it.iExp || it.iH.IsZero())
      it.iTag = 0;
    else
      any = true;
  }
  if (!any) ssu->introducers.clear();
  return any;
}

// Unpublished form: no host is set, so the caller's caps must name the families. With both eV4 and
// eV6 the same object goes into two slots, and a later change to its caps shows in both. The key
// must have 32 readable bytes and the iv 16.
void RouterInfo::AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv, int port,
                                 uint8_t caps) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportNTCP2;
  addr->caps = caps;
  addr->date = 0;
  addr->port = port;
  addr->published = false;
  std::memcpy(addr->s, staticKey, 32);
  std::memcpy(addr->i, iv, 16);
  uint8_t bits = 0;
  ModifyAddresses([&](Addresses& a) {
    if (addr->IsV4()) {
      bits |= eNTCP2V4;
      a[eNTCP2V4Idx] = addr;
    }
    if (addr->IsV6()) {
      bits |= eNTCP2V6;
      a[eNTCP2V6Idx] = addr;
    }
  });
  AddTransports(bits, 0);
}

void RouterInfo::AddNTCP2Address(const uint8_t* staticKey, const uint8_t* iv,
                                 const boost::asio::ip::address& host, int port) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportNTCP2;
  addr->caps = 0;
  if (host.is_unspecified()) addr->caps = host.is_v4() ? eV4 : eV6;
  addr->date = 0;
  addr->host = host;
  addr->port = port;
  addr->published = true;
  std::memcpy(addr->s, staticKey, 32);
  std::memcpy(addr->i, iv, 16);
  uint8_t bits = 0;
  ModifyAddresses([&](Addresses& a) {
    if (addr->IsV4()) {
      bits |= eNTCP2V4;
      a[eNTCP2V4Idx] = addr;
    }
    if (addr->IsV6()) {
      // A mesh host has its own slot and bit, so it does not displace the ordinary IPv6 address.
      bool mesh = IsYggdrasil(host);
      bits |= mesh ? eNTCP2V6Mesh : eNTCP2V6;
      a[mesh ? eNTCP2V6MeshIdx : eNTCP2V6Idx] = addr;
    }
  });
  AddTransports(bits, bits);
}

void RouterInfo::AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey, int port,
                                uint8_t caps) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportSSU2;
  // The SSU part must exist before introducers can be kept: CheckIntroducers returns false without
  // it.
  addr->ssu = std::make_unique<SSUExt>();
  addr->caps = caps;
  addr->date = 0;
  addr->port = port;
  addr->published = false;
  std::memcpy(addr->s, staticKey, 32);
  // The intro key fills 32 bytes of the field where the NTCP2 adders copy a 16-byte iv.
  std::memcpy(addr->i, introKey, 32);
  uint8_t bits = 0;
  ModifyAddresses([&](Addresses& a) {
    if (addr->IsV4()) {
      bits |= eSSU2V4;
      a[eSSU2V4Idx] = addr;
    }
    if (addr->IsV6()) {
      bits |= eSSU2V6;
      a[eSSU2V6Idx] = addr;
    }
  });
  AddTransports(bits, 0);
}

void RouterInfo::AddSSU2Address(const uint8_t* staticKey, const uint8_t* introKey,
                                const boost::asio::ip::address& host, int port) {
  auto addr = NewAddress();
  addr->transportStyle = eTransportSSU2;
  addr->ssu = std::make_unique<SSUExt>();
  if (host.is_unspecified())
    addr->caps = host.is_v4() ? eV4 : eV6;
  else
    addr->caps = eSSUTesting | eSSUIntroducer;
  addr->date = 0;
  addr->host = host;
  addr->port = port;
  addr->published = true;
  std::memcpy(addr->s, staticKey, 32);
  std::memcpy(addr->i, introKey, 32);
  uint8_t bits = 0;
  ModifyAddresses([&](Addresses& a) {
    if (addr->IsV4()) {
      bits |= eSSU2V4;
      a[eSSU2V4Idx] = addr;
    }
    if (addr->IsV6()) {
      bits |= eSSU2V6;
      a[eSSU2V6Idx] = addr;
    }
  });
  AddTransports(bits, bits);
}

void RouterInfo::RemoveNTCP2Address(bool v4) {
  // An address that served both families stays in the other slot.
  ModifyAddresses([v4](Addresses& a) {
    if (v4) {
      // If the surviving object kept eV4, the rebuild below could find IPv4 in the IPv6 slot and
      // set the removed bit again.
      if (a[eNTCP2V6Idx]) a[eNTCP2V6Idx]->caps &= ~eV4;
      a[eNTCP2V4Idx] = nullptr;
    } else {
      if (a[eNTCP2V4Idx]) a[eNTCP2V4Idx]->caps &= ~eV6;
      a[eNTCP2V6Idx] = nullptr;
    }
  });
  UpdateSupportedTransports();
}

void RouterInfo::RemoveSSU2Address(bool v4) {
  ModifyAddresses([v4](Addresses& a) {
    if (v4) {
      if (a[eSSU2V6Idx]) a[eSSU2V6Idx]->caps &= ~eV4;
      a[eSSU2V4Idx] = nullptr;
    } else {
      if (a[eSSU2V4Idx]) a[eSSU2V4Idx]->caps &= ~eV6;
      a[eSSU2V6Idx] = nullptr;
    }
  });
  UpdateSupportedTransports();
}

// Rebuilds both masks from zero, so bits whose address is gone disappear. An object held in two
// slots is visited twice, which is harmless because the bits are only ORed. A published NTCP2
// address for IPv4 alone yields eNTCP2V4 in both masks; unpublished, it yields it in supported
// only.
void RouterInfo::UpdateSupportedTransports() {
  uint8_t supported = 0, reachable = 0;
  auto addresses = GetAddresses();
  for (const auto& addr : *addresses) {
    if (!addr) continue;
    uint8_t bits = 0;
    if (addr->IsNTCP2()) {
      if (addr->IsV4()) bits |= eNTCP2V4;
      if (addr->IsV6()) bits |= IsYggdrasil(addr->host) ? eNTCP2V6Mesh : eNTCP2V6;
      if (addr->IsPublishedNTCP2()) reachable |= bits;
    } else if (addr->IsSSU2()) {
      if (addr->IsV4()) bits |= eSSU2V4;
      if (addr->IsV6()) bits |= eSSU2V6;
      if (addr->IsReachableSSU()) reachable |= bits;
    }
    supported |= bits;
  }
  ModifySummary([supported, reachable](Summary& s) {
    s.supported = supported;
    s.reachable = reachable;
  });
}

void RouterInfo::EnableV4() {
  if (IsV4()) return;
  // The call overwrites both family bits, so IPv6 has to be passed again if it was on; eV4 alone
  // would switch it off.
  SetUnreachableAddressesTransportCaps(IsV6() ? (eV4 | eV6) : eV4);
  UpdateSupportedTransports();
}

void RouterInfo::EnableV6() {
  if (IsV6()) return;
  SetUnreachableAddressesTransportCaps(eV6 | (IsV4() ? eV4 : 0));
  UpdateSupportedTransports();
}

void RouterInfo::DisableV4() {
  if (!IsV4()) return;
  ModifyAddresses([](Addresses& a) {
    for (auto [v4Idx, v6Idx] : kFamilySlots) {
      // Only an address serving both families needs its caps trimmed in the other slot. The mesh
      // slot is not among kFamilySlots and stays as it is.
      if (a[v4Idx] && a[v4Idx]->IsV6() && a[v6Idx]) a[v6Idx]->caps &= ~eV4;
      a[v4Idx] = nullptr;
    }
  });
  UpdateSupportedTransports();
}

void RouterInfo::DisableV6() {
  if (!IsV6()) return;
  ModifyAddresses([](Addresses& a) {
    for (auto [v4Idx, v6Idx] : kFamilySlots) {
      if (a[v6Idx] && a[v6Idx]->IsV4() && a[v4Idx]) a[v4Idx]->caps &= ~eV6;
      a[v6Idx] = nullptr;
    }
  });
  UpdateSupportedTransports();
}

void RouterInfo::EnableMesh() {
  if (IsMesh()) return;
  AddTransports(eNTCP2V6Mesh, eNTCP2V6Mesh);
}

void RouterInfo::DisableMesh() {
  if (!IsMesh()) return;
  // Only the mesh bit is masked out, and the other transports keep theirs, so no rebuild is
  // needed.
  ModifySummary([](Summary& s) {
    s.supported &= ~eNTCP2V6Mesh;
    s.reachable &= ~eNTCP2V6Mesh;
  });
  ModifyAddresses([](Addresses& a) { a[eNTCP2V6MeshIdx] = nullptr; });
}

// Replaces the family bits of each unpublished address and keeps its other caps. The objects are
// edited in place, so anyone already holding one sees the change. Callers must rebuild the summary
// afterwards.
void RouterInfo::SetUnreachableAddressesTransportCaps(uint8_t transports) {
  auto addresses = GetAddresses();
  for (const auto& addr : *addresses) {
    if (addr && !addr->published) {
      addr->caps &= ~(eV4 | eV6);
      addr->caps |= transports;
    }
  }
}

// The index is not range-checked. The result shares ownership, so the address outlives the
// clearing of its slot.
std::shared_ptr<RouterInfo::Address> RouterInfo::GetAddress(int index) const {
  auto addresses = GetAddresses();
  return (*addresses)[index];
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetNTCP2V4Address() const {
  return GetAddress(eNTCP2V4Idx);
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetNTCP2V6Address() const {
  return GetAddress(eNTCP2V6Idx);
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetSSU2V4Address() const {
  return GetAddress(eSSU2V4Idx);
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetSSU2V6Address() const {
  return GetAddress(eSSU2V6Idx);
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetYggdrasilAddress() const {
  return GetAddress(eNTCP2V6MeshIdx);
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetPublishedNTCP2V4Address() const {
  auto addr = GetAddress(eNTCP2V4Idx);
  // Null covers both an empty slot and an address that is present but not published.
  return addr && addr->IsPublishedNTCP2() ? addr : nullptr;
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetPublishedNTCP2V6Address() const {
  auto addr = GetAddress(eNTCP2V6Idx);
  return addr && addr->IsPublishedNTCP2() ? addr : nullptr;
}

std::shared_ptr<RouterInfo::Address> RouterInfo::GetSSU2Address(bool v4) const {
  // Unlike the plain getters, this asks the summary first, so an address whose bit is off is not
  // returned.
  if (v4) return (Supported() & eSSU2V4) ? GetAddress(eSSU2V4Idx) : nullptr;
  return (Supported() & eSSU2V6) ? GetAddress(eSSU2V6Idx) : nullptr;
}

void RouterInfo::UpdateIntroducers(uint64_t ts) {
  // ts is in seconds and m_Timestamp in milliseconds. With m_Timestamp at 1,000,000,000 the grace
  // adds 1,200,000, so checks begin at ts 1,001,200.
  if (ts * 1000 < m_Timestamp + INTRODUCERS_GRACE_MS) return;
  auto addresses = GetAddresses();
  const std::pair<uint8_t, int> ssu2Slots[] = {{eSSU2V4, eSSU2V4Idx}, {eSSU2V6, eSSU2V6Idx}};
  for (auto [bit, idx] : ssu2Slots) {
    if (!IsReachableBy(bit)) continue;
    const auto& addr = (*addresses)[idx];
    // Expiry matters only for an address that relies on introducers; once none is usable, that
    // family stops counting as reachable.
    if (addr && addr->UsesIntroducer() && !addr->CheckIntroducers(ts))
      ExcludeReachableTransports(bit);
  }
}

bool RouterInfo::IsSSU2PeerTesting(bool v4) const {
  if (!(Supported() & (v4 ? eSSU2V4 : eSSU2V6))) return false;
  auto addr = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  return addr && addr->IsPeerTesting() && addr->IsReachableSSU();
}

bool RouterInfo::IsSSU2Introducer(bool v4) const {
  if (!(Supported() & (v4 ? eSSU2V4 : eSSU2V6))) return false;
  auto addr = GetAddress(v4 ? eSSU2V4Idx : eSSU2V6Idx);
  // An introducer must be contactable directly, hence the concrete host and nonzero port on top of
  // the capability.
  return addr && addr->IsIntroducer() && !addr->host.is_unspecified() && addr->port;
}

bool RouterInfo::IsSameSubnet(const RouterInfo& other) const {
  uint8_t common = Supported() & other.Supported();
  if (!common) return false;
  auto mine = GetAddresses(), theirs = other.GetAddresses();
  // The first slot in which both records have a concrete host decides the answer, and later slots
  // are not consulted. If the NTCP2 IPv4 hosts differ, the result is false even when the SSU2 IPv6
  // hosts share a prefix.
  for (int k = eNTCP2V4Idx; k <= eSSU2V6Idx; k++) {  // never the mesh
    // Relies on each transport's bit being 1 shifted by its slot index, so the two enums must stay
    // aligned.
    if (!(common & (1 << k))) continue;
    const auto &a = (*mine)[k], &b = (*theirs)[k];
    if (!a || !b) continue;
    // Skipped here because the address comparison would return false for an unspecified host and
    // end the search too early.
    if (a->host.is_unspecified() || b->host.is_unspecified()) continue;
    return a->IsSameSubnet(*b);
  }
  return false;
}

// Expects a single transport bit; a combination of bits falls to the default and gives an empty
// string.
std::string RouterInfo::GetTransportName(SupportedTransports tr) {
  switch (tr) {
    case eNTCP2V4:
      return "NTCP2V4";
    case eNTCP2V6:
      return "NTCP2V6";
    case eSSU2V4:
      return "SSU2V4";
    case eSSU2V6:
      return "SSU2V6";
    case eNTCP2V6Mesh:
      return "Mesh";
    default:
      return "";
  }
}

bool RouterInfo::SaveToFile(const std::string& fullPath) {
  // An unreachable record is not written, and the caller gets the same false as for a failed
  // write.
  if (IsUnreachable()) return false;
  auto buffer = m_Buffer.load();
  if (!buffer) {
    LogPrint(eLogWarning, "RouterInfo: Can't save, m_Buffer == NULL");
    return false;
  }
  // the copy keeps the bytes alive should the record drop its buffer meanwhile
  return SaveToFile(fullPath, std::move(buffer));
}

// Writes the given bytes without looking at the record's state, so the reachability test applies
// only to the overload above.
bool RouterInfo::SaveToFile(const std::string& fullPath, std::shared_ptr<Buffer> buf) {
  if (!buf) return false;
  // Written beside and renamed over: a router that ends in the middle of a
  // save keeps its last record instead of an empty file.
  std::string error;
  if (!i2p::fs::ReplaceFile(fullPath, buf->data(), buf->GetBufferLen(), error)) {
    LogPrint(eLogError, "RouterInfo: Can't save to ", fullPath);
    LogPrint(eLogDebug, "RouterInfo: ", error);
    return false;
  }
  return true;
}

}  // namespace data
}  // namespace i2p
