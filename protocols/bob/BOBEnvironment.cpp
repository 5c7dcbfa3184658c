/*
 * Connects the BOB channel to the rest of the router. The base class builds the two tunnel kinds
 * itself, so an environment that derives from it gets working tunnels without writing them, and it
 * stops a destination without removing it. RouterBOBEnvironment passes destinations and names on
 * to the client context and lease set lookups to the network database. Proxies come from the two
 * factories it was constructed with, and a missing factory ends in an exception. Services are
 * returned unstarted, so the caller has to start them.
 */
#include "protocols/bob/BOBEnvironment.h"

#include <stdexcept>

#include "base/Mapping.h"
#include "client/AddressBook.h"
#include "client/ClientContext.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "netdb/NetDb.h"
#include "protocols/bob/BOBTunnels.h"

namespace i2p {
namespace client {

void BOBEnvironment::StopDestination(const std::shared_ptr<ClientDestination>& destination) { destination->Stop(); }

std::shared_ptr<I2PService> BOBEnvironment::MakeInboundTunnel(const boost::asio::ip::tcp::endpoint& endpoint,
                                                              std::shared_ptr<ClientDestination> destination) {
  // The tunnel's constructor binds the endpoint, so a port in use throws from here, before
  // anything has been started.
  return std::make_shared<BOBI2PInboundTunnel>(endpoint, std::move(destination));
}

std::shared_ptr<I2PService> BOBEnvironment::MakeOutboundTunnel(const std::string& host, uint16_t port,
                                                               std::shared_ptr<ClientDestination> destination,
                                                               bool quiet) {
  // The host is parsed as a numeric address in the constructor and throws if it is not one; no
  // host name is resolved.
  return std::make_shared<BOBI2POutboundTunnel>(host, port, std::move(destination), quiet);
}

std::shared_ptr<ClientDestination> RouterBOBEnvironment::CreateDestination(const data::PrivateKeys& keys,
                                                                           const util::Mapping& options) {
  return context.CreateNewLocalDestination(keys, true, &options);
}

void RouterBOBEnvironment::DeleteDestination(const std::shared_ptr<ClientDestination>& destination) {
  context.DeleteLocalDestination(destination);
}

std::shared_ptr<ClientDestination> RouterBOBEnvironment::GetSharedLocalDestination() {
  return context.GetSharedLocalDestination();
}

std::shared_ptr<const Address> RouterBOBEnvironment::ResolveName(const std::string& name) {
  return context.ResolveName(name);
}

std::shared_ptr<const data::LeaseSet> RouterBOBEnvironment::FindLocalLeaseSet(const data::IdentHash& ident) {
  // Keyed by identity hash alone, which is why "lookuplocal" does not ask here for an address that
  // carries a blinded key.
  return data::netdb.FindLeaseSet(ident);
}

std::shared_ptr<I2PService> RouterBOBEnvironment::MakeSocksProxy(const SocksProxySettings& settings,
                                                                 std::shared_ptr<ClientDestination> destination) {
  // Checked before the call so that an absent proxy gives an exception with a readable text.
  if (!m_SocksProxy) throw std::runtime_error("the SOCKS proxy is not part of this program");
  return m_SocksProxy(settings, std::move(destination));
}

std::shared_ptr<I2PService> RouterBOBEnvironment::MakeHttpProxy(const HttpProxySettings& settings,
                                                                std::shared_ptr<ClientDestination> destination) {
  if (!m_HttpProxy) throw std::runtime_error("the HTTP proxy is not part of this program");
  return m_HttpProxy(settings, std::move(destination));
}

}  // namespace client
}  // namespace i2p
