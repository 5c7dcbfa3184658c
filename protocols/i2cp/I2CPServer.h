#ifndef PROTOCOLS_I2CP_I2CP_SERVER_H
#define PROTOCOLS_I2CP_I2CP_SERVER_H

// The I2CP server: a listening socket whose every connection is one
// I2CPSession, the table of message handlers by type, and the table of the
// sessions that have created a destination, keyed by session id.
//
// Threads. The server runs one thread, "I2CP", for the accept loop and
// every session's reads, handlers and writes; with single-thread mode on
// (the default) the sessions' destinations run there too, otherwise each
// has a thread of its own. The session table is also read by other threads
// (the console) and is guarded by a lock. Start and Stop come from the
// client context's thread; Stop terminates the sessions on the server's
// thread and then ends it.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/RunnableService.h"
#include "client/ClientFrontEnds.h"
#include "client/ServiceSources.h"
#include "data/Tag.h"
#include "protocols/i2cp/I2CPSession.h"

namespace i2p {
namespace util {
class AcceptLoop;
class Mapping;
}  // namespace util
namespace data {
class IdentityEx;
}

namespace client {

class I2CPServer : private util::RunnableService, public FrontEndServer {
 public:
  using MessageHandler = void (I2CPSession::*)(const uint8_t* buf, size_t len);
  using MessageHandlers = std::array<MessageHandler, 256>;
  using Sessions = std::map<uint16_t, std::shared_ptr<I2CPSession> >;
  // Makes a session's destination, not started. singleThread: it is to run
  // on the server's thread (service), else on a thread of its own.
  using DestinationFactory = std::function<std::shared_ptr<I2CPSessionDestination>(
      boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
      std::shared_ptr<const data::IdentityEx> identity, bool singleThread, const util::Mapping& params)>;

  // Binds address and port (throws when the address does not parse or the
  // port cannot be bound). Without sources the client context's serve the
  // lookups; without a factory the destinations are I2CPDestinations.
  I2CPServer(const std::string& address, uint16_t port, bool singleThread);
  I2CPServer(const std::string& address, uint16_t port, bool singleThread, ServiceSources sources,
             DestinationFactory factory);
  ~I2CPServer() override;

  void Start() override;
  void Stop() override;

  boost::asio::io_context& GetService() { return GetIOService(); }
  bool IsSingleThread() const { return m_IsSingleThread; }
  const MessageHandlers& GetMessagesHandlers() const { return m_MessagesHandlers; }
  // A copy taken under the table's lock, in ascending id.
  Sessions GetSessions() const;
  bool InsertSession(std::shared_ptr<I2CPSession> session);
  // Removes the entry of sessionID when it is session's.
  void RemoveSession(uint16_t sessionID, const I2CPSession* session);
  std::shared_ptr<I2CPSession> FindSessionByIdentHash(const data::IdentHash& ident) const;
  bool IsSessionID(uint16_t sessionID) const;
  std::shared_ptr<I2CPServerThread> GetServerThread() const { return m_ServerThread; }
  // The bound port (the one asked for, or the system's choice for 0).
  uint16_t GetLocalPort() const { return m_LocalPort; }

  // What the sessions use.
  std::shared_ptr<I2CPSessionDestination> MakeDestination(std::shared_ptr<I2CPSession> owner,
                                                          std::shared_ptr<const data::IdentityEx> identity,
                                                          const util::Mapping& params);
  std::shared_ptr<const Address> ResolveName(const std::string& name) const;
  std::shared_ptr<ClientDestination> GetSharedLocalDestination() const;

 private:
  void HandleAccept(boost::asio::ip::tcp::socket socket);
  void TerminateSessions();

  const bool m_IsSingleThread;
  MessageHandlers m_MessagesHandlers;
  mutable std::mutex m_SessionsMutex;
  Sessions m_Sessions;
  // Every connection made, for the stop: sessions without an id are in no
  // table, and none may outlive the server's service.
  std::list<std::weak_ptr<I2CPSession> > m_Connections;
  std::shared_ptr<I2CPServerThread> m_ServerThread;
  std::shared_ptr<util::AcceptLoop> m_AcceptLoop;
  uint16_t m_LocalPort = 0;
  bool m_HasSources;
  ServiceSources m_Sources;
  DestinationFactory m_DestinationFactory;
};

}  // namespace client
}  // namespace i2p

#endif
