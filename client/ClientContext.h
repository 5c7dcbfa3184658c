#ifndef CLIENT_CLIENT_CONTEXT_H
#define CLIENT_CLIENT_CONTEXT_H

// Owner of every local service: the local client destinations with the
// shared one, the HTTP and SOCKS proxies of the main configuration, the
// tunnels, and the SAM bridge, BOB command channel and I2CP server, which it
// builds through the factories it is handed (client/ClientFrontEnds.h). It
// is also the name resolver and destination source of the services.
//
// Start, ReloadConfig and Stop change the services and never run at the same
// time as one another. Other threads (the console, SAM, BOB, I2CP, services)
// create, find and delete destinations under the destinations lock, and read
// copies of the tables taken under their locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/AddressBook.h"
#include "client/ClientFrontEnds.h"
#include "client/ServiceSources.h"
#include "client/TunnelSection.h"
#include "data/Tag.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace i2p {
namespace util {
class Mapping;
}
namespace data {
class PrivateKeys;
class IdentityEx;
}  // namespace data
namespace i18n {
class Locale;
}
namespace client {

class ClientDestination;
class I2PService;
class TCPIPAcceptor;
struct ClientTunnelSettings;
struct ServerTunnelSettings;
class I2PUDPClientTunnel;
class I2PUDPServerTunnel;
struct DatagramSessionInfo;

class ClientContext : public NameResolver, public DestinationSource {
 public:
  using Destinations = std::map<data::IdentHash, std::shared_ptr<ClientDestination> >;
  using ClientTunnels = std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<I2PService> >;
  using ServerTunnels =
      std::map<std::pair<data::IdentHash, int>, std::shared_ptr<I2PService> >;
  // "udpclient" by local endpoint; "udpserver" by (hash, the service's port)
  using ClientForwards = std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<I2PUDPClientTunnel> >;
  using ServerForwards =
      std::map<std::pair<data::IdentHash, int>, std::shared_ptr<I2PUDPServerTunnel> >;

  ClientContext();
  ~ClientContext() override;
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // Before Start: the front ends that Start and ReloadConfig build.
  void SetFrontEnds(ClientFrontEnds frontEnds);
  void Start();
  void Stop();
  void ReloadConfig();

  // New random keys; the first two with a thread of their own.
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(bool isPublic = false, uint16_t sigType = 7,
                                                               uint16_t cryptoType = 0,
                                                               const util::Mapping* params = nullptr);
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(boost::asio::io_context& service, bool isPublic = false,
                                                               uint16_t sigType = 7, uint16_t cryptoType = 0,
                                                               const util::Mapping* params = nullptr);
  // The destination already registered for the keys, if any (params then
  // unused), else a new one.
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(const data::PrivateKeys& keys, bool isPublic = true,
                                                               const util::Mapping* params = nullptr);
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(boost::asio::io_context& service,
                                                               const data::PrivateKeys& keys, bool isPublic = true,
                                                               const util::Mapping* params = nullptr);
  // A destination whose outbound tunnels end at the gateways of remoteName;
  // a registered destination with these keys keeps its place.
  std::shared_ptr<ClientDestination> CreateNewMatchedTunnelDestination(const data::PrivateKeys& keys,
                                                                       const std::string& remoteName,
                                                                       const util::Mapping* params = nullptr);
  void DeleteLocalDestination(std::shared_ptr<ClientDestination> destination);
  std::shared_ptr<ClientDestination> FindLocalDestination(const data::IdentHash& destination) const;
  bool ReplaceLocalDestinationHash(const data::IdentHash& oldHash, const data::IdentHash& newHash) override;
  std::shared_ptr<ClientDestination> MakeTransientDestination(uint16_t sigType) override;
  // Through the address book.
  std::shared_ptr<const Address> ResolveName(const std::string& name) override;

  // A name beginning with "transient" gives new keys that are never
  // written; any other is a key file in the data folder, made when missing.
  bool LoadPrivateKeys(data::PrivateKeys& keys, const std::string& filename, uint16_t sigType = 7,
                       uint16_t cryptoType = 0);
  // The destination options of the main configuration under prefix.
  void ReadI2CPOptionsFromConfig(const std::string& prefix, util::Mapping& options) const;

  std::shared_ptr<ClientDestination> GetSharedLocalDestination() const override;
  AddressBook& GetAddressBook() { return m_AddressBook; }
  std::shared_ptr<I2PService> GetHttpProxy() const;
  std::shared_ptr<I2PService> GetSocksProxy() const;
  // As their factories made them; a reader that needs more casts to the
  // server's own type. Read under the services lock (the console asks while
  // the context starts and stops them); a server lives until Stop.
  FrontEndServer* GetSAMBridge() const;
  FrontEndServer* GetBOBCommandChannel() const;
  FrontEndServer* GetI2CPServer() const;
  // Copies taken under the tables' locks.
  Destinations GetDestinations() const;
  ClientTunnels GetClientTunnels() const;
  ServerTunnels GetServerTunnels() const;
  ClientForwards GetClientForwards() const;
  ServerForwards GetServerForwards() const;
  // The peers of the first client forward on destination, then those of the
  // first server forward with its hash.
  std::vector<std::shared_ptr<DatagramSessionInfo> > GetForwardInfosFor(const data::IdentHash& destination);

  void SetLanguage(std::shared_ptr<const i18n::Locale> language);
  std::shared_ptr<const i18n::Locale> GetLanguage() const;

 private:
  friend class ClientContextTestAccess;

  std::shared_ptr<ClientDestination> AddLocalDestination(std::shared_ptr<ClientDestination> destination);
  std::shared_ptr<ClientDestination> FindOrStart(const data::PrivateKeys& keys);
  void CreateNewSharedLocalDestination();
  void ReleaseSharedLocalDestination();
  std::shared_ptr<ClientDestination> ReadProxyDestination(const std::string& prefix, const std::string& keys,
                                                          uint16_t sigType, const char* nickname,
                                                          const char* failure);
  void ReadHttpProxy();
  void ReadSocksProxy();
  std::shared_ptr<I2PService> TakeProxy(std::shared_ptr<I2PService>& proxy);
  void StopProxy(std::shared_ptr<I2PService> proxy, const char* message = nullptr);
  // The tunnel files (TunnelFiles.cpp): every file, then one file with the
  // counts of what it created.
  using KeysTable = std::map<std::string, std::shared_ptr<ClientDestination> >;
  void ReadTunnels();
  void ReadTunnels(const std::string& path, int& numClientTunnels, int& numServerTunnels);
  void ReadClientSection(const std::string& name, const std::string& type, const TunnelSection& section,
                         KeysTable& keys, int& numClientTunnels);
  void ReadServerSection(const std::string& name, const std::string& type, const TunnelSection& section,
                         KeysTable& keys, int& numServerTunnels);
  std::shared_ptr<ClientDestination> ClientSectionDestination(const ClientTunnelSettings& settings,
                                                              const std::string& type, const util::Mapping& options,
                                                              KeysTable& keys);
  // Empty when the keys do not load: the section is dropped.
  std::shared_ptr<ClientDestination> ServerSectionDestination(const ServerTunnelSettings& settings,
                                                              const util::Mapping& options, KeysTable& keys);
  void AddClientTunnel(std::shared_ptr<TCPIPAcceptor> service, int& numClientTunnels);
  void AddServerTunnel(std::shared_ptr<I2PService> tunnel, const data::IdentHash& ident, int inPort,
                       int& numServerTunnels);
  void AddClientForward(const std::string& name, const ClientTunnelSettings& settings,
                        std::shared_ptr<ClientDestination> dest, int& numClientTunnels);
  void AddServerForward(const std::string& name, const ServerTunnelSettings& settings,
                        std::shared_ptr<ClientDestination> dest);
  void VisitTunnels(bool clean);
  void StartProtocols();
  void StopProtocols();
  void DropUnusedDestinations();
  void VisitForwards(bool clean);
  // The clean-up runs on the shared local destination's thread and follows
  // that destination when a reload replaces it.
  void StartCleanupUDP();
  void StopCleanupUDP();
  void CleanupUDP();
  std::shared_ptr<ClientDestination> GetCleanupUDPDestination() const;

  mutable std::mutex m_DestinationsMutex;
  Destinations m_Destinations;
  // A destination another thread has just made is in the table before it
  // has started, and a reload may drop it then: its start and its stop
  // never overlap.
  std::mutex m_LifeCycleMutex;
  std::shared_ptr<ClientDestination> m_SharedLocalDestination;
  AddressBook m_AddressBook;
  // the proxies, the protocol servers and the TCP tunnel tables: changed by
  // Start, ReloadConfig and Stop only, read by other threads through the
  // getters
  mutable std::mutex m_ServicesMutex;
  std::shared_ptr<I2PService> m_HttpProxy, m_SocksProxy;
  ClientTunnels m_ClientTunnels;
  ServerTunnels m_ServerTunnels;
  // Guards the forward tables; a forward stops while it is held, so the
  // forwards' own locks come after it.
  mutable std::mutex m_ForwardsMutex;
  ClientForwards m_ClientForwards;
  ServerForwards m_ServerForwards;
  struct CleanupTimer;
  std::shared_ptr<CleanupTimer> m_CleanupUDPTimer;
  ClientFrontEnds m_FrontEnds;
  std::unique_ptr<FrontEndServer> m_SamBridge;
  std::unique_ptr<FrontEndServer> m_BOBCommandChannel;
  std::unique_ptr<FrontEndServer> m_I2CPServer;
  mutable std::mutex m_LanguageMutex;
  std::shared_ptr<const i18n::Locale> m_Language;
  bool m_IsRunning = false;
  // When set (by tests), what runs in place of reading the tunnel files.
  std::function<void()> m_TunnelsReader;
};

extern ClientContext context;

}  // namespace client
}  // namespace i2p

#endif
