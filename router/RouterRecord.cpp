// The router's own record: building it from the options, re-signing and
// saving it, and the changes of its addresses that the transports and the
// daemon make.

#include <cstring>
#include <thread>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/Family.h"
#include "router/RouterContext.h"
#include "version.h"

namespace i2p {

using i2p::data::RouterInfo;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// The address in text when it is one of the wanted family.
std::optional<boost::asio::ip::address> ParseAddress(const std::string& text, bool v6) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec || addr.is_v6() != v6) return std::nullopt;
  return addr;
}

boost::asio::ip::address AnyAddress(bool v6) {
  if (v6) return boost::asio::ip::address_v6::any();
  return boost::asio::ip::address_v4::any();
}

// NTCP2 is not published through a proxy.
bool NTCP2Published() {
  return config::Option<bool>("ntcp2.published") && config::Option<std::string>("ntcp2.proxy").empty();
}

// The text of the published NTCP2 IPv6 host: its own option unless defaulted.
std::string NTCP2V6HostText(const std::string& host) {
  return i2p::config::IsDefault("ntcp2.addressv6") ? host : config::Option<std::string>("ntcp2.addressv6");
}

}  // namespace

// Builds a fresh record in a local object and signs it there, then loads the signed bytes into
// m_RouterInfo under the lock. Other threads therefore never see a half-built record.
void RouterContext::NewRouterInfo() {
  i2p::data::LocalRouterInfo record;
  record.SetRouterIdentity(GetIdentity());
  uint16_t port = config::Option<uint16_t>("port");
  // One port serves as the default for both transports. With port 0, ntcp2.port 0 and ssu2.port
  // 5000, NTCP2 takes the random port and SSU2 takes 5000.
  if (!port) port = SelectRandomPort();
  bool ipv4 = config::Option<bool>("ipv4"), ipv6 = config::Option<bool>("ipv6");
  bool ntcp2 = config::Option<bool>("ntcp2.enabled"), ssu2 = config::Option<bool>("ssu2.enabled");
  bool ygg = config::Option<bool>("meshnets.yggdrasil"), nat = config::Option<bool>("nat");
  // The Yggdrasil address is an NTCP2 address too, so it needs these keys even when ntcp2.enabled
  // is off. Keys that exist already are kept.
  if ((ntcp2 || ygg) && !m_NTCP2Keys) NewNTCP2Keys();
  if (ssu2 && !m_SSU2Keys) NewSSU2Keys();
  bool ntcp2Published = ntcp2 && NTCP2Published();
  bool ssu2Published = ssu2 && config::Option<bool>("ssu2.published");
  uint16_t ntcp2Port = config::Option<uint16_t>("ntcp2.port"), ssu2Port = config::Option<uint16_t>("ssu2.port");
  if (!ntcp2Port) ntcp2Port = port;
  if (!ssu2Port) ssu2Port = port;

  if (ipv4) {
    // Behind NAT the address4 option is left out, and only host can name the external address.
    // Without a usable IPv4 text the unspecified address stands in until UpdateAddress brings a
    // real one.
    std::string host = nat ? std::string() : config::Option<std::string>("address4");
    if (host.empty()) host = config::Option<std::string>("host");
    auto addr = ParseAddress(host, false).value_or(AnyAddress(false));
    // An unpublished address has no host, so one entry can speak for both families. With ipv4 and
    // ipv6 on it carries eV4 | eV6, which is why the IPv6 part below adds an unpublished entry
    // only when ipv4 is off.
    uint8_t caps = ipv6 ? (RouterInfo::eV4 | RouterInfo::eV6) : RouterInfo::eV4;
    if (ntcp2) {
      if (ntcp2Published && ntcp2Port)
        record.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, addr, ntcp2Port);
      else
        record.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, ntcp2Port, caps);
    }
    if (ssu2) {
      if (ssu2Published && ssu2Port)
        record.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, addr, ssu2Port);
      else
        record.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, ssu2Port, caps);
    }
  }
  // Without a clearnet IPv6 address on this machine no separate IPv6 entries are made, even with
  // ipv6 on.
  if (ipv6 && !i2p::util::net::GetClearnetIPV6Address().is_unspecified()) {
    std::string host = config::Option<std::string>("address6");
    // With both families on, host is taken as the IPv4 address, so IPv6 falls back to it only when
    // ipv4 is off.
    if (host.empty() && !ipv4) host = config::Option<std::string>("host");
    if (ntcp2) {
      if (ntcp2Published && ntcp2Port) {
        auto addr = ParseAddress(NTCP2V6HostText(host), true).value_or(AnyAddress(true));
        record.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, addr, ntcp2Port);
      } else if (!ipv4)
        record.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, ntcp2Port,
                               RouterInfo::eV6);
    }
    if (ssu2) {
      if (ssu2Published && ssu2Port) {
        auto addr = ParseAddress(host, true).value_or(AnyAddress(true));
        record.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, addr, ssu2Port);
      } else if (!ipv4)
        record.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, ssu2Port,
                              RouterInfo::eV6);
    }
  }
  if (ygg) {
    auto yggAddr = i2p::util::net::GetYggdrasilAddress();
    // An unspecified result means that there is no Yggdrasil address here, and the entry is left
    // out.
    if (!yggAddr.is_unspecified())
      record.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv,
                             boost::asio::ip::address(yggAddr), port);
  }
  record.UpdateCaps(0);
  record.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_NETID, std::to_string(m_NetID));
  record.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_VERSION, I2P_VERSION);
  // Signing comes last, since it has to cover the addresses, caps and properties set above.
  record.CreateBuffer(m_Keys);

  Lock l(m_RouterInfoMutex);
  m_RouterInfo.SetRouterIdentity(GetIdentity());
  m_RouterInfo.Update(record.GetBuffer(), record.GetBufferLen());
  m_RouterInfo.SetUnreachable(false);
}

// Signs the current state and hands a copy to the save task through the single slot m_PendingSave.
// The lock is recursive, so the setters below call this while still holding it. The locks are
// taken in a fixed order, m_RouterInfoMutex before m_PendingSaveMutex, and new code has to keep to
// it.
void RouterContext::UpdateRouterInfo() {
  bool startTask = false;
  {
    Lock l(m_RouterInfoMutex);
    // Nothing to sign before the keys are there.
    if (!m_RouterInfo.GetRouterIdentity()) return;
    if (!m_RouterInfo.CreateBuffer(m_Keys)) return;
    auto buffer = m_RouterInfo.CopyBuffer();
    if (!buffer) return;
    // Handed over in the order of signing, so an older record never
    // replaces a newer one in the file.
    std::lock_guard<std::mutex> p(m_PendingSaveMutex);
    // If records 2 and 3 are signed while record 1 is being written, only 3 is left in the slot
    // and 2 never goes to disk.
    m_PendingSave = std::move(buffer);  // an older one is not worth writing any more
    startTask = !m_Saving;              // else the running task takes this one too
    m_Saving = true;
  }
  // Both locks taken above are released before this point. RunSaveTask begins by taking
  // m_PendingSaveMutex, so joining it with that mutex held would wait forever.
  if (startTask) {
    std::thread task([this] { RunSaveTask(); });
    task.join();
  }
  // The early returns above skip this, so a failed signing leaves the old time and UpdateTimestamp
  // tries again on its next call.
  m_LastUpdateTime = i2p::util::GetSecondsSinceEpoch();
}

// Writes buffers until the slot is empty. It must not take m_RouterInfoMutex: callers such as
// UpdatePort hold that lock while UpdateRouterInfo waits for this task to end.
void RouterContext::RunSaveTask() {
  const std::string path = i2p::fs::DataDirPath(ROUTER_INFO);
  while (true) {
    std::shared_ptr<RouterInfo::Buffer> buffer;
    {
      // Finding nothing and ending happen in one step, so a buffer handed
      // over meanwhile starts a new task rather than being left behind.
      std::lock_guard<std::mutex> l(m_PendingSaveMutex);
      if (!m_PendingSave) {
        m_Saving = false;
        return;
      }
      // Taking the buffer empties the slot, so a buffer found there on the next pass is a newer
      // one.
      buffer = std::move(m_PendingSave);
    }
    // Written with the mutex released, so a newer record can be handed over during slow disk work.
    RouterInfo::SaveToFile(path, buffer);
  }
}

// Signs again only when the last signature is older than the interval. After a signing at 1000, a
// call at exactly 1000 + ROUTER_INFO_RESIGN_INTERVAL does nothing, and one second later it signs.
void RouterContext::UpdateTimestamp(uint64_t ts) {
  if (m_LastUpdateTime + ROUTER_INFO_RESIGN_INTERVAL < ts) UpdateRouterInfo();
}

std::shared_ptr<RouterInfo::Buffer> RouterContext::CopyRouterInfoBuffer() const {
  Lock l(m_RouterInfoMutex);
  return m_RouterInfo.CopyBuffer();
}

// The deleter does nothing, because the record is a member of this object and not on the heap. The
// pointer doesn't keep it alive and is no snapshot: later changes show through it, so a reader
// that needs a steady record holds m_RouterInfoMutex, as CreateOwnDatabaseStore does.
std::shared_ptr<const RouterInfo> RouterContext::GetSharedRouterInfo() const {
  return std::shared_ptr<const RouterInfo>(&m_RouterInfo, [](const RouterInfo*) {});
}

// Draws again until the port lies outside the reserved ranges, so the result can be used without a
// further check.
uint16_t RouterContext::SelectRandomPort() const {
  uint16_t port;
  do {
    // A peer sees the port: it must not follow from a guessable seed.
    port = static_cast<uint16_t>(i2p::crypto::RandUniform(30777 - 9111) + 9111);
  } while (i2p::util::net::IsPortInReservedRange(port));
  return port;
}

// Gives the same port to every address present, whatever its transport, and signs once at the end
// and only if a port really changed.
void RouterContext::UpdatePort(int port) {
  Lock l(m_RouterInfoMutex);
  bool updated = false;
  auto addresses = m_RouterInfo.GetAddresses();
  for (const auto& addr : *addresses) {
    if (addr && addr->port != port) {
      addr->port = port;
      updated = true;
    }
  }
  if (updated) UpdateRouterInfo();
}

// Changes the NTCP2 addresses that exist already; it never adds one. The flags v4, v6 and mesh
// choose which of them are touched, and one signature at the end covers all the changes.
void RouterContext::PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool mesh,
                                        int version) {
  Lock l(m_RouterInfoMutex);
  if (!m_NTCP2Keys) return;
  auto addresses = m_RouterInfo.GetAddresses();
  if (!addresses) return;
  bool updated = false;
  auto apply = [&](RouterInfo::Address& addr, int v) {
    // Port 0 means keep what is there: an address on 4567 stays on 4567, and only an address
    // without a port gets a random one.
    if (!port && !addr.port) addr.port = SelectRandomPort();
    if (port) addr.port = port;
    addr.published = publish;
    addr.v = v;
    std::memcpy(addr.i, m_NTCP2Keys->iv, 16);
    updated = true;
  };
  if (v4) {
    // An address that already has this port, state and version is left alone, which avoids a
    // needless signature and write.
    auto& addr = (*addresses)[RouterInfo::eNTCP2V4Idx];
    if (addr && (addr->port != port || addr->published != publish || addr->v != version))
      apply(*addr, version);
  }
  if (v6) {
    auto& addr = (*addresses)[RouterInfo::eNTCP2V6Idx];
    if (addr && (addr->port != port || addr->published != publish || addr->v != version))
      apply(*addr, version);
  }
  if (mesh) {
    auto& addr = (*addresses)[RouterInfo::eNTCP2V6MeshIdx];
    // The mesh address is always set to version 2, whatever version the caller passed.
    if (addr && (addr->port != port || addr->published != publish)) apply(*addr, 2);
  }
  if (updated) UpdateRouterInfo();
}

void RouterContext::PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version) {
  Lock l(m_RouterInfoMutex);
  if (!m_SSU2Keys) return;
  auto addresses = m_RouterInfo.GetAddresses();
  if (!addresses) return;
  // The port for addresses that have none when the caller gives 0. It is the first port found in
  // the record, else a random one, and is chosen once so that both families get the same. With
  // NTCP2 on 12345 and SSU2 without a port, SSU2 gets 12345 too.
  int fallback = port;
  if (!fallback) {
    for (const auto& addr : *addresses)
      if (addr && addr->port) {
        fallback = addr->port;
        break;
      }
    if (!fallback) fallback = SelectRandomPort();
  }
  bool updated = false;
  for (int idx : {RouterInfo::eSSU2V4Idx, RouterInfo::eSSU2V6Idx}) {
    if ((idx == RouterInfo::eSSU2V4Idx && !v4) || (idx == RouterInfo::eSSU2V6Idx && !v6)) continue;
    auto& addr = (*addresses)[idx];
    if (!addr) continue;
    // The first test keeps an address without a port from being skipped when port is 0 as well, so
    // that it still receives the fallback.
    if (addr->port && addr->port == port && addr->published == publish && addr->v == version)
      continue;
    if (port)
      addr->port = port;
    else if (!addr->port)
      addr->port = fallback;
    addr->published = publish;
    addr->v = version;
    // The caps follow the state: a published address offers peer testing, and introducing too
    // unless this router is a floodfill. An unpublished one offers neither.
    if (publish) {
      addr->caps |= RouterInfo::eSSUTesting;
      if (m_IsFloodfill)
        addr->caps &= ~RouterInfo::eSSUIntroducer;
      else
        addr->caps |= RouterInfo::eSSUIntroducer;
    } else
      addr->caps &= ~(RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer);
    updated = true;
  }
  if (updated) UpdateRouterInfo();
}

// Copies the current keys into the addresses after the keys have changed. Nothing is signed here,
// so the caller has to follow with UpdateRouterInfo before the new keys can appear in the signed
// record.
void RouterContext::UpdateNTCP2Keys() {
  Lock l(m_RouterInfoMutex);
  if (!m_NTCP2Keys) return;
  auto addresses = m_RouterInfo.GetAddresses();
  for (const auto& addr : *addresses) {
    if (addr && addr->IsNTCP2()) {
      std::memcpy(addr->s, m_NTCP2Keys->staticPublicKey, 32);
      std::memcpy(addr->i, m_NTCP2Keys->iv, 16);
    }
  }
}

// The SSU2 counterpart: here the second value is the 32-byte intro key instead of a 16-byte IV. It
// leaves the signing to the caller as well.
void RouterContext::UpdateSSU2Keys() {
  Lock l(m_RouterInfoMutex);
  if (!m_SSU2Keys) return;
  auto addresses = m_RouterInfo.GetAddresses();
  for (const auto& addr : *addresses) {
    if (addr && addr->IsSSU2()) {
      std::memcpy(addr->s, m_SSU2Keys->staticPublicKey, 32);
      std::memcpy(addr->i, m_SSU2Keys->intro, 32);
    }
  }
}

// Takes over the external address that was found for us. The family of host decides which pair of
// NTCP2 and SSU2 addresses changes, and an absent address is skipped.
void RouterContext::UpdateAddress(const boost::asio::ip::address& host) {
  Lock l(m_RouterInfoMutex);
  auto addresses = m_RouterInfo.GetAddresses();
  bool updated = false;
  auto take = [&](int idx) {
    auto& addr = (*addresses)[idx];
    if (addr && addr->host != host) {
      addr->host = host;
      updated = true;
    }
  };
  if (host.is_v4()) {
    take(RouterInfo::eNTCP2V4Idx);
    take(RouterInfo::eSSU2V4Idx);
  } else if (host.is_v6()) {
    take(RouterInfo::eNTCP2V6Idx);
    auto& addr = (*addresses)[RouterInfo::eSSU2V6Idx];
    // An unknown MTU is reason enough to go on, even if the host is the same, because the MTU is
    // looked up from the host below.
    if (addr && (addr->host != host || (addr->ssu && !addr->ssu->mtu))) {
      addr->host = host;
      // Through a proxy the MTU of the local interface says nothing about the path, so it is left
      // as it is.
      if (m_StatusV6 != eRouterStatusProxy && addr->ssu) {
        int mtu = i2p::util::net::GetMTU(host);
        if (mtu) {
          LogPrint(eLogDebug, "Router: Our v6 MTU=", mtu);
          int maxMTU = i2p::util::net::GetMaxMTU(host.to_v6());
          // The interface may report more than is allowed for this address: with 9000 reported and
          // a limit of 1500, the record gets 1500.
          if (mtu > maxMTU) {
            mtu = maxMTU;
            LogPrint(eLogWarning, "Router: MTU dropped to upper limit of ", maxMTU, " bytes");
          }
          addr->ssu->mtu = mtu;
        }
      }
      updated = true;
    }
  }
  // An unchanged address still renews a signature that has grown too old, so regular calls keep
  // the record fresh.
  if (updated || m_LastUpdateTime + ROUTER_INFO_RESIGN_INTERVAL < i2p::util::GetSecondsSinceEpoch())
    UpdateRouterInfo();
}

void RouterContext::UpdateNTCP2V6Address(const boost::asio::ip::address& host) {
  int idx;
  // Tested first because a Yggdrasil address is an IPv6 address as well and would otherwise land
  // in the clearnet entry. An IPv4 host is ignored.
  if (i2p::util::net::IsYggdrasilAddress(host))
    idx = RouterInfo::eNTCP2V6MeshIdx;
  else if (host.is_v6())
    idx = RouterInfo::eNTCP2V6Idx;
  else
    return;
  Lock l(m_RouterInfoMutex);
  auto addr = (*m_RouterInfo.GetAddresses())[idx];
  // An unpublished address shows no host to peers, so there is nothing to update or sign for it.
  if (addr && addr->IsPublishedNTCP2() && addr->host != host) {
    addr->host = host;
    UpdateRouterInfo();
  }
}

// The three introducer methods work alike: the record makes the change and tells whether anything
// was done, and only then is it signed. The lock spans both steps, so no other change slips in
// between.
bool RouterContext::AddSSU2Introducer(const RouterInfo::Introducer& introducer, bool v4) {
  Lock l(m_RouterInfoMutex);
  bool ret = m_RouterInfo.AddSSU2Introducer(introducer, v4);
  if (ret) UpdateRouterInfo();
  return ret;
}

bool RouterContext::RemoveSSU2Introducer(const i2p::data::IdentHash& h, bool v4) {
  Lock l(m_RouterInfoMutex);
  bool ret = m_RouterInfo.RemoveSSU2Introducer(h, v4);
  if (ret) UpdateRouterInfo();
  return ret;
}

bool RouterContext::UpdateSSU2Introducer(const i2p::data::IdentHash& h, bool v4, uint32_t iTag,
                                         uint32_t iExp) {
  Lock l(m_RouterInfoMutex);
  bool ret = m_RouterInfo.UpdateSSU2Introducer(h, v4, iTag, iExp);
  if (ret) UpdateRouterInfo();
  return ret;
}

void RouterContext::ClearSSU2Introducers(bool v4) {
  Lock l(m_RouterInfoMutex);
  auto addr = m_RouterInfo.GetSSU2Address(v4);
  // An empty list is left alone, so repeated calls don't sign the record again.
  if (addr && addr->ssu && !addr->ssu->introducers.empty()) {
    addr->ssu->introducers.clear();
    UpdateRouterInfo();
  }
}

void RouterContext::SetMTU(int mtu, bool v4) {
  // Both ends are allowed: 1280, the smallest MTU that IPv6 permits, is accepted and 1279 is
  // ignored. The same limits hold for IPv4.
  if (mtu < 1280 || mtu > 1500) return;
  Lock l(m_RouterInfoMutex);
  auto addr = (*m_RouterInfo.GetAddresses())[v4 ? RouterInfo::eSSU2V4Idx : RouterInfo::eSSU2V6Idx];
  if (addr && addr->ssu) {
    // Changes the address only; the value goes out with the next signature.
    addr->ssu->mtu = mtu;
    LogPrint(eLogDebug, "Router: MTU for ", v4 ? "ipv4" : "ipv6", " address ", addr->host.to_string(),
             " is set to ", mtu);
  }
}

// Switches IPv4 on or off while running. Off disables it in the record; on adds the addresses that
// are missing for the enabled transports and removes those of disabled ones. Either way the record
// is signed once at the end.
void RouterContext::SetSupportsV4(bool supportsV4) {
  Lock l(m_RouterInfoMutex);
  if (!supportsV4) {
    m_RouterInfo.DisableV4();
    UpdateRouterInfo();
    return;
  }
  auto addresses = m_RouterInfo.GetAddresses();
  // Looked up before anything is added or removed, so an existing address keeps its settings and
  // isn't added twice.
  bool foundNTCP2 = (*addresses)[RouterInfo::eNTCP2V4Idx] != nullptr;
  bool foundSSU2 = (*addresses)[RouterInfo::eSSU2V4Idx] != nullptr;
  int port = 0;
  // The last address with a port wins: ports 0, 9111 and 9222 give 9222. The option and then a
  // random port follow only if none is set.
  for (const auto& addr : *addresses)
    if (addr && addr->port) port = addr->port;
  if (!port) port = config::Option<uint16_t>("port");
  if (!port) port = SelectRandomPort();
  auto host = ParseAddress(config::Option<std::string>("host"), false);

  bool ntcp2 = config::Option<bool>("ntcp2.enabled");
  if (!ntcp2)
    m_RouterInfo.RemoveNTCP2Address(true);
  else if (!foundNTCP2 && m_NTCP2Keys) {
    int ntcp2Port = config::Option<uint16_t>("ntcp2.port");
    if (!ntcp2Port) ntcp2Port = port;
    // Publishing needs a real host. With host empty, or holding a name or an IPv6 address, the new
    // entry is added unpublished with just the eV4 cap.
    if (NTCP2Published() && ntcp2Port && host)
      m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, *host, ntcp2Port);
    else
      m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, ntcp2Port,
                                   RouterInfo::eV4);
  }
  bool ssu2 = config::Option<bool>("ssu2.enabled");
  if (!ssu2)
    m_RouterInfo.RemoveSSU2Address(true);
  else if (!foundSSU2 && m_SSU2Keys) {
    int ssu2Port = config::Option<uint16_t>("ssu2.port");
    if (!ssu2Port) ssu2Port = port;
    if (config::Option<bool>("ssu2.published") && ssu2Port && host)
      m_RouterInfo.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, *host, ssu2Port);
    else
      m_RouterInfo.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, ssu2Port,
                                  RouterInfo::eV4);
  }
  // With both transports off there is no address left to support, so IPv4 isn't enabled.
  if (ntcp2 || ssu2) m_RouterInfo.EnableV4();
  UpdateRouterInfo();
}

// Mirrors SetSupportsV4 for IPv6, with the flag false choosing the IPv6 addresses in the remove
// calls.
void RouterContext::SetSupportsV6(bool supportsV6) {
  Lock l(m_RouterInfoMutex);
  if (!supportsV6) {
    m_RouterInfo.DisableV6();
    UpdateRouterInfo();
    return;
  }
  auto addresses = m_RouterInfo.GetAddresses();
  // A Yggdrasil host doesn't count as clearnet IPv6, so such an entry doesn't stop a clearnet
  // address from being added.
  auto present = [&](int idx) {
    const auto& addr = (*addresses)[idx];
    return addr && !i2p::util::net::IsYggdrasilAddress(addr->host);
  };
  bool foundNTCP2 = present(RouterInfo::eNTCP2V6Idx);
  bool foundSSU2 = present(RouterInfo::eSSU2V6Idx);
  int port = 0;
  for (const auto& addr : *addresses)
    if (addr) port = addr->port;
  if (!port) port = config::Option<uint16_t>("port");
  if (!port) port = SelectRandomPort();
  const std::string host = config::Option<std::string>("host");

  bool ntcp2 = config::Option<bool>("ntcp2.enabled");
  if (!ntcp2)
    m_RouterInfo.RemoveNTCP2Address(false);
  else if (!foundNTCP2 && m_NTCP2Keys) {
    int ntcp2Port = config::Option<uint16_t>("ntcp2.port");
    if (!ntcp2Port) ntcp2Port = port;
    // NTCP2 may have an IPv6 host of its own, while SSU2 below relies on the general host option.
    // One can therefore be published while the other stays unpublished.
    auto addr = ParseAddress(NTCP2V6HostText(host), true);
    if (NTCP2Published() && ntcp2Port && addr)
      m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, *addr, ntcp2Port);
    else
      m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv, ntcp2Port,
                                   RouterInfo::eV6);
  }
  bool ssu2 = config::Option<bool>("ssu2.enabled");
  if (!ssu2)
    m_RouterInfo.RemoveSSU2Address(false);
  else if (!foundSSU2 && m_SSU2Keys) {
    int ssu2Port = config::Option<uint16_t>("ssu2.port");
    if (!ssu2Port) ssu2Port = port;
    auto addr = ParseAddress(host, true);
    if (config::Option<bool>("ssu2.published") && ssu2Port && addr)
      m_RouterInfo.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, *addr, ssu2Port);
    else
      m_RouterInfo.AddSSU2Address(m_SSU2Keys->staticPublicKey, m_SSU2Keys->intro, ssu2Port,
                                  RouterInfo::eV6);
  }
  if (ntcp2 || ssu2) m_RouterInfo.EnableV6();
  UpdateRouterInfo();
}

// Switches the Yggdrasil address on or off. It needs NTCP2 keys but doesn't look at ntcp2.enabled,
// as the mesh can be used with clearnet NTCP2 off.
void RouterContext::SetSupportsMesh(bool supportsMesh, const boost::asio::ip::address_v6& host) {
  Lock l(m_RouterInfoMutex);
  if (!supportsMesh) {
    m_RouterInfo.DisableMesh();
    UpdateRouterInfo();
    return;
  }
  auto addresses = m_RouterInfo.GetAddresses();
  if (!addresses) return;
  m_RouterInfo.EnableMesh();
  if ((*addresses)[RouterInfo::eNTCP2V6MeshIdx] || !m_NTCP2Keys) return;
  // The configured ports come first here, then the first port already in the record, then a random
  // one. With ntcp2.port 0 and port 4567 the mesh address gets 4567.
  int port = config::Option<uint16_t>("ntcp2.port");
  if (!port) port = config::Option<uint16_t>("port");
  if (!port) {
    for (const auto& addr : *addresses)
      if (addr && addr->port) {
        port = addr->port;
        break;
      }
  }
  if (!port) port = SelectRandomPort();
  m_RouterInfo.AddNTCP2Address(m_NTCP2Keys->staticPublicKey, m_NTCP2Keys->iv,
                               boost::asio::ip::address(host), port);
  UpdateRouterInfo();
}

// Flips one bit and keeps the other caps. The address is shared with the record, so the lock is
// taken, but signing is left to the caller.
void RouterContext::UpdateSSU2AddressCapsTesting(std::shared_ptr<RouterInfo::Address> address,
                                                 bool testing) {
  if (!address) return;
  Lock l(m_RouterInfoMutex);
  if (testing)
    address->caps |= RouterInfo::eSSUTesting;
  else
    address->caps &= ~RouterInfo::eSSUTesting;
}

// Works like the testing variant for the introducer bit, so a caller can change both and then sign
// once.
void RouterContext::UpdateSSU2AddressCapsIntroducer(std::shared_ptr<RouterInfo::Address> address,
                                                    bool introducer) {
  if (!address) return;
  Lock l(m_RouterInfoMutex);
  if (introducer)
    address->caps |= RouterInfo::eSSUIntroducer;
  else
    address->caps &= ~RouterInfo::eSSUIntroducer;
}

void RouterContext::SetFamily(const std::string& family) {
  std::string signature;
  // The signature is bound to our ident hash, so it has to be made again for a new identity. It is
  // created before the lock is taken, so the record isn't held up meanwhile.
  if (!family.empty()) signature = i2p::data::CreateFamilySignature(family, GetIdentHash());
  Lock l(m_RouterInfoMutex);
  // The family and its signature are set or removed together. An empty family, or one for which no
  // signature could be made, removes both, so the record never claims a family without proof. The
  // change goes out with the next signature.
  if (!signature.empty()) {
    m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY, family);
    m_RouterInfo.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY_SIG, signature);
  } else {
    m_RouterInfo.DeleteProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY);
    m_RouterInfo.DeleteProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY_SIG);
  }
}

std::string RouterContext::GetFamily() const {
  return m_RouterInfo.GetProperty(i2p::data::ROUTER_INFO_PROPERTY_FAMILY);
}

std::string RouterContext::GetCaps() const { return m_RouterInfo.GetProperty("caps"); }

}  // namespace i2p
