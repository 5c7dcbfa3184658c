// The tunnel files of the client context: tunnels.conf and the .conf files
// of tunnels.d, each section one service on the destination its keys name.
// A file the INI reader rejects is not used at all; a section that fails is
// reported on its own and the next one is read.

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "client/ClientContext.h"
#include "client/I2PService.h"
#include "client/I2PTunnel.h"
#include "client/TunnelServices.h"
#include "client/TunnelSection.h"
#include "client/UDPTunnel.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

namespace {

// A path set in the configuration wins; an empty one falls back to the given name in the data
// directory.
std::string PathOption(const char* name, const char* inDataDir) {
  std::string path;
  i2p::config::GetOption(name, path);
  return path.empty() ? i2p::fs::DataDirPath(inDataDir) : path;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size is compared first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The entry already under key, or none once tunnel has been put there.
template <typename Table, typename Tunnel>
typename Table::mapped_type Existing(std::mutex& mutex, Table& table, const typename Table::key_type& key,
                                     std::shared_ptr<Tunnel> tunnel) {
  // Lookup and insertion are one step under the lock, so two callers with the same key can't both
  // be told that the place was free. An empty result means that the caller's tunnel is now in the
  // table and is the caller's to start.
  std::lock_guard<std::mutex> l(mutex);
  auto [it, inserted] = table.emplace(key, std::move(tunnel));
  return inserted ? nullptr : it->second;
}

// A section read again keeps its running entry, moved onto the section's
// destination when that is another one (new transient keys, say).
template <typename Entry, typename Tunnel>
void KeepUpdated(Entry& existing, Tunnel& read, const char* updated) {
  if (existing.GetLocalDestination() != read.GetLocalDestination()) {
    LogPrint(eLogInfo, updated);
    // The entry is stopped before its destination changes and started again on the new one. Only
    // the destination is taken from the section's new object; its other settings are not carried
    // over.
    existing.Stop();
    existing.SetLocalDestination(read.GetLocalDestination());
    existing.Start();
  }
  existing.SetUpdated(true);
}

}  // namespace

void ClientContext::ReadTunnels() {
  // A reader that has been set replaces the reading of files altogether.
  if (m_TunnelsReader) {
    m_TunnelsReader();
    return;
  }
  int numClientTunnels = 0, numServerTunnels = 0;
  auto tunConf = PathOption("tunconf", "tunnels.conf");
  if (i2p::fs::Exists(tunConf)) {
    LogPrint(eLogDebug, "Clients: Tunnels config file: ", tunConf);
    ReadTunnels(tunConf, numClientTunnels, numServerTunnels);
  }
  auto tunDir = PathOption("tunnelsdir", "tunnels.d");
  std::vector<std::string> files;
  // A folder that can't be listed costs only its own files; the services from the main file are in
  // place by now.
  try {
    if (i2p::fs::Exists(tunDir)) i2p::fs::ReadDir(tunDir, files);
  } catch (std::exception& ex) {
    LogPrint(eLogWarning, "Clients: Can't list ", tunDir, ": ", ex.what());
  }
  std::sort(files.begin(), files.end());  // a fixed order, whatever the folder's
  // Order decides between sections that claim the same local endpoint: the first one read makes
  // the service and a later one only finds it. The main file therefore comes before the folder,
  // and a.conf before b.conf.
  for (const auto& file : files) {
    if (!EndsWith(file, ".conf")) continue;
    LogPrint(eLogDebug, "Clients: Tunnels extra config file: ", file);
    ReadTunnels(file, numClientTunnels, numServerTunnels);
  }
  LogPrint(eLogInfo, "Clients: ", numClientTunnels, " I2P client tunnels created");
  LogPrint(eLogInfo, "Clients: ", numServerTunnels, " I2P server tunnels created");
}

// Both counters are added to, not reset, so that the caller can total them over several files.
void ClientContext::ReadTunnels(const std::string& path, int& numClientTunnels, int& numServerTunnels) {
  TunnelSection file;
  try {
    boost::property_tree::read_ini(path, file);
  } catch (std::exception& ex) {
    LogPrint(eLogWarning, "Clients: Can't read ", path, ": ", ex.what());
    return;
  }
  KeysTable keys;  // the destinations this file's sections made, by their keys
  for (const auto& [name, section] : file) {
    try {
      // get_child throws when a section has no type, which lands in the handler below like any
      // other bad setting.
      auto type = section.get_child("type").data();
      switch (SideOf(type)) {
        case SectionSide::client:
          ReadClientSection(name, type, section, keys, numClientTunnels);
          break;
        case SectionSide::server:
          ReadServerSection(name, type, section, keys, numServerTunnels);
          break;
        case SectionSide::unknown:
          LogPrint(eLogError, "Clients: Unknown section type = ", type, " of ", name, " in ", path);
          break;
      }
    } catch (std::exception& ex) {
      LogPrint(eLogCritical, "Clients: Can't read tunnel ", name, " params: ", ex.what());
      i2p::log::ThrowFatal("Unable to start tunnel ", name, ": ", ex.what());
    }
  }
}

void ClientContext::ReadClientSection(const std::string& name, const std::string& type,
                                      const TunnelSection& section, KeysTable& keys, int& numClientTunnels) {
  auto settings = ReadClientTunnelSettings(section, type);
  i2p::util::Mapping options;
  ReadI2CPOptions(section, false, options);
  // A nickname given in the section is kept; otherwise a section called "irc" gets the nickname
  // "irc".
  if (!options.Contains("outbound.nickname")) options.Insert("outbound.nickname", name);
  // The result may be empty, when the section names no keys or they can't be loaded. That doesn't
  // end a client section: a UDP forward falls back to the shared destination, and
  // MakeClientService is handed the shared one as well.
  auto dest = ClientSectionDestination(settings, type, options, keys);
  if (type == "websocks") {
    LogPrint(eLogWarning, "Clients: I2P Client tunnel websocks is deprecated, not starting ", name, " tunnel");
    return;
  }
  if (type == "udpclient") {
    AddClientForward(name, settings, dest, numClientTunnels);
    return;
  }
  auto service = MakeClientService(name, type, settings, dest, m_FrontEnds, GetSharedLocalDestination());
  if (!service) return;
  // Zero means not set and leaves the service with its own timeout.
  if (settings.connectTimeout) {
    service->SetConnectTimeout(settings.connectTimeout);
    LogPrint(eLogInfo, "Clients: I2P Client tunnel connect timeout set to ", settings.connectTimeout);
  }
  if (settings.closeIdleTime) {
    service->SetCloseIdleTime(settings.closeIdleTime);
    service->SetNewDestOnResume(settings.newDestOnResume);
  }
  // Has to come last, because it may start the service, and the timeouts should be set before
  // that.
  AddClientTunnel(service, numClientTunnels);
}

// Looks for a destination from the cheapest source to the dearest: the shared one, one made
// earlier for this file, one already running under the same identity, and only then a new one.
// Empty means no keys were named or loading them failed.
std::shared_ptr<ClientDestination> ClientContext::ClientSectionDestination(const ClientTunnelSettings& settings,
                                                                           const std::string& type,
                                                                           const util::Mapping& options,
                                                                           KeysTable& keys) {
  if (settings.keys == "shareddest") return GetSharedLocalDestination();
  if (settings.keys.empty()) return nullptr;
  // Sections naming the same key file share one destination. If two sections both say a.dat, the
  // first creates and stores it and the second returns here, so the second section's options and
  // signature type have no effect.
  auto it = keys.find(settings.keys);
  if (it != keys.end()) return it->second;
  i2p::data::PrivateKeys privateKeys;
  if (!LoadPrivateKeys(privateKeys, settings.keys, settings.sigType, settings.cryptoType)) return nullptr;
  // The identity may already be in use through another file or an earlier reading. It is then
  // reused as it is, without this section's options.
  if (auto existing = FindLocalDestination(privateKeys.GetPublic()->GetIdentHash())) return existing;
  auto dest = settings.matchTunnels
                  ? CreateNewMatchedTunnelDestination(privateKeys, settings.destination, &options)
                  : CreateNewLocalDestination(privateKeys, type == "udpclient", &options);
  // every client section with bare transient keys has its own destination
  if (settings.keys != "transient") keys[settings.keys] = dest;
  return dest;
}

void ClientContext::AddClientTunnel(std::shared_ptr<TCPIPAcceptor> service, int& numClientTunnels) {
  const auto endpoint = service->GetLocalEndpoint();
  // The table is keyed by the local endpoint, so one address and port has one client service. The
  // services lock is released again before Start is called.
  auto existing = Existing(m_ServicesMutex, m_ClientTunnels, endpoint, service);
  if (!existing) {
    service->Start();
    numClientTunnels++;
    return;
  }
  // The service just built was never started and is dropped once the callers let go of it; the
  // running one stays.
  KeepUpdated(*existing, *service, "Clients: I2P client tunnel destination updated");
  LogPrint(eLogInfo, "Clients: I2P client tunnel for endpoint ", endpoint, " already exists");
}

void ClientContext::ReadServerSection(const std::string& name, const std::string& type,
                                      const TunnelSection& section, KeysTable& keys, int& numServerTunnels) {
  auto settings = ReadServerTunnelSettings(section, type);
  i2p::util::Mapping options;
  ReadI2CPOptions(section, true, options);
  // Server sections default the inbound nickname, where client sections default the outbound one.
  if (!options.Contains("inbound.nickname")) options.Insert("inbound.nickname", name);
  auto dest = ServerSectionDestination(settings, options, keys);
  if (!dest) return;  // the key loader said why
  if (type == "udpserver") {
    AddServerForward(name, settings, dest);
    return;
  }
  auto tunnel = MakeServerTunnel(name, type, settings, dest);
  // The settings are applied before the tunnel is added, since adding a new tunnel starts it.
  ConfigureServerTunnel(*tunnel, settings);
  AddServerTunnel(tunnel, dest->GetIdentHash(), settings.inPort, numServerTunnels);
}

std::shared_ptr<ClientDestination> ClientContext::ServerSectionDestination(const ServerTunnelSettings& settings,
                                                                           const util::Mapping& options,
                                                                           KeysTable& keys) {
  if (settings.keys == "shareddest") return GetSharedLocalDestination();
  auto it = keys.find(settings.keys);
  if (it != keys.end()) {
    // The destination may have been made by a client section of the same file, so it is marked
    // public now that a server uses it.
    it->second->SetPublic(true);
    return it->second;
  }
  i2p::data::PrivateKeys privateKeys;
  if (!LoadPrivateKeys(privateKeys, settings.keys, settings.sigType, settings.cryptoType)) return nullptr;
  if (auto existing = FindLocalDestination(privateKeys.GetPublic()->GetIdentHash())) {
    // The same holds for one found running, whoever created it.
    existing->SetPublic(true);
    return existing;
  }
  // server sections with transient keys share one destination per file
  auto dest = CreateNewLocalDestination(privateKeys, true, &options);
  keys[settings.keys] = dest;
  return dest;
}

void ClientContext::AddServerTunnel(std::shared_ptr<I2PService> tunnel, const data::IdentHash& ident, int inPort,
                                    int& numServerTunnels) {
  // The in-port is part of the key, so one destination can carry several tunnels: in-ports 80 and
  // 443 give two entries, while a second section with 80 finds the first one's.
  auto existing = Existing(m_ServicesMutex, m_ServerTunnels, std::make_pair(ident, inPort), tunnel);
  if (!existing) {
    tunnel->Start();
    numServerTunnels++;
    return;
  }
  KeepUpdated(*existing, *tunnel, "Clients: I2P server tunnel destination updated");
  LogPrint(eLogInfo, "Clients: I2P server tunnel for destination/port ", AddressBook::ToAddress(ident), "/", inPort,
           " already exists");
}

// UDP forwards

void ClientContext::AddClientForward(const std::string& name, const ClientTunnelSettings& settings,
                                     std::shared_ptr<ClientDestination> dest, int& numClientTunnels) {
  // make_address accepts only a literal IP address and throws on a host name; the exception ends
  // this section and is reported by the file's reader.
  boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::make_address(settings.address), settings.port);
  // A UDP client without usable keys runs on the shared destination.
  if (!dest) dest = GetSharedLocalDestination();
  auto forward = std::make_shared<I2PUDPClientTunnel>(
      name, settings.destination, endpoint, dest, settings.destinationPort, settings.gzip,
      static_cast<i2p::datagram::DatagramVersion>(settings.datagramVersion));
  if (settings.keepAliveInterval) {
    forward->SetKeepAliveInterval(settings.keepAliveInterval);
    LogPrint(eLogInfo, "Clients: UDP Client tunnel keep alive interval set to ", settings.keepAliveInterval);
  }
  // a forward starts and stops under the forwards lock
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  auto [it, inserted] = m_ClientForwards.emplace(endpoint, forward);
  if (inserted) {
    forward->Start();
    numClientTunnels++;
    return;
  }
  // Still under the lock taken above, as moving the forward to another destination stops and
  // starts it.
  KeepUpdated(*it->second, *forward, "Clients: I2P UDP client tunnel destination updated");
  LogPrint(eLogError, "Clients: I2P Client forward for endpoint ", endpoint, " already exists");
}

void ClientContext::AddServerForward(const std::string& name, const ServerTunnelSettings& settings,
                                     std::shared_ptr<ClientDestination> dest) {
  boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::make_address(settings.host), settings.port);
  auto address = settings.address;
  if (address.empty()) {
    const auto& host = endpoint.address();
    address = host.is_v6() && !host.is_unspecified() ? "::1" : "127.0.0.1";
  }
  auto forward = std::make_shared<I2PUDPServerTunnel>(name, dest, boost::asio::ip::make_address(address), endpoint,
                                                      settings.inPort, settings.gzip);
  if (!settings.uniqueLocal) {
    LogPrint(eLogInfo, "Clients: Disabling loopback address mapping");
    forward->SetUniqueLocal(false);
  }
  // Held to the end of the function, so it covers the insertion and the start together.
  std::lock_guard<std::mutex> l(m_ForwardsMutex);
  // keyed by the local service's port, not the in-port
  auto [it, inserted] = m_ServerForwards.emplace(std::make_pair(dest->GetIdentHash(), int(settings.port)), forward);
  if (inserted) {
    forward->Start();
    LogPrint(eLogInfo, "Clients: I2P Server Forward created for UDP Endpoint ", settings.host, ":", settings.port,
             " bound on ", address, " for ", dest->GetIdentHash().ToBase32());
    return;
  }
  // A forward found under the key is only marked; nothing else from the section read again reaches
  // it.
  it->second->SetUpdated(true);
  LogPrint(eLogError, "Clients: I2P Server Forward for destination/port ", AddressBook::ToAddress(dest->GetIdentHash()),
           "/", settings.port, " already exists");
}

}  // namespace client
}  // namespace i2p
