#ifndef PROTOCOLS_BOB_BOB_COMMAND_CHANNEL_H
#define PROTOCOLS_BOB_BOB_COMMAND_CHANNEL_H

// The BOB command channel: a line protocol on a local TCP port through
// which an application manages named tunnels ("nicknames"), each on a local
// destination of its own, and looks names up and pings destinations. One
// thread ("BOB") runs the listener, every command connection
// (BOBCommandSession) and every command. Started nicknames live in the
// channel's registry, outside any one connection, so that a later
// connection can find, inspect, stop or clear them; a nickname started as
// an HTTP or SOCKS proxy keeps its proxy in the channel's proxy table.
//
// Constructing the channel binds its port and throws when the address is no
// IP address or the port cannot be bound. The tables are changed on the
// channel's thread only; Stop, from the client context's thread, stops the
// nicknames and proxies there too.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/RunnableService.h"
#include "client/ClientFrontEnds.h"
#include "protocols/bob/BOBEnvironment.h"

namespace i2p {
namespace util {
class AcceptLoop;
}
namespace client {

class BOBCommandSession;
class BOBDestination;
class I2PService;

class BOBCommandChannel : public i2p::util::RunnableService, public FrontEndServer {
 public:
  using CommandHandler = void (BOBCommandSession::*)(const char* operand, size_t len);
  using CommandHandlers = std::map<std::string, CommandHandler, std::less<> >;
  using HelpStrings = std::map<std::string, std::string, std::less<> >;
  using Destinations = std::map<std::string, std::shared_ptr<BOBDestination>, std::less<> >;
  struct Proxy {
    std::shared_ptr<I2PService> service;
    BOBTunnelType type;  // as the nickname asked for it
  };

  // The router's environment, without proxies.
  BOBCommandChannel(const std::string& address, uint16_t port);
  BOBCommandChannel(const std::string& address, uint16_t port, std::shared_ptr<BOBEnvironment> environment);
  ~BOBCommandChannel() override;

  void Start() override;
  // Every nickname stops (its local destination too) and every proxy, on
  // the channel's thread; then the thread ends.
  void Stop() override;

  boost::asio::io_context& GetService() { return GetIOService(); }
  // Port 0 becomes the port the system chose.
  const boost::asio::ip::tcp::endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }
  const std::shared_ptr<BOBEnvironment>& GetEnvironment() const { return m_Environment; }

  const CommandHandlers& GetCommandHandlers() const { return m_CommandHandlers; }
  const HelpStrings& GetHelpStrings() const { return m_HelpStrings; }
  const Destinations& GetDestinations() const { return m_Destinations; }
  // Keeps an entry already registered under the nickname.
  void AddDestination(const std::string& nickname, std::shared_ptr<BOBDestination> destination);
  // Stops and unregisters it.
  void DeleteDestination(std::string_view nickname);
  std::shared_ptr<BOBDestination> FindDestination(std::string_view nickname) const;
  // Every destination made ("start"), registered or not, for the stop.
  void AddMadeDestination(const std::shared_ptr<BOBDestination>& destination);

  const Proxy* GetProxy(std::string_view nickname) const;
  // Stops the service stored there before.
  void SetProxy(const std::string& nickname, std::shared_ptr<I2PService> service, BOBTunnelType type);
  void RemoveProxy(std::string_view nickname);

 private:
  void FillTables();
  void HandleAccept(boost::asio::ip::tcp::socket socket);
  void StopOnThread();

  const std::shared_ptr<BOBEnvironment> m_Environment;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;  // until the accept loop takes it
  std::shared_ptr<i2p::util::AcceptLoop> m_AcceptLoop;
  boost::asio::ip::tcp::endpoint m_LocalEndpoint;
  Destinations m_Destinations;
  CommandHandlers m_CommandHandlers;
  HelpStrings m_HelpStrings;
  std::map<std::string, Proxy, std::less<> > m_Proxies;
  std::list<std::weak_ptr<BOBDestination> > m_MadeDestinations;
  std::list<std::weak_ptr<BOBCommandSession> > m_Sessions;
  bool m_IsStopped = false;
};

}  // namespace client
}  // namespace i2p

#endif
