/*
 * Accepts command connections and keeps the state they share: the command table, the registered
 * destinations and the proxies. The constructor opens the listener, Start hands it to an accept
 * loop and starts the service thread, and each accepted socket becomes a session that is given
 * this channel. Stop moves the teardown onto that thread and waits for it, so the maps need no
 * lock while the channel runs. A stopped channel cannot be started again.
 */
#include "protocols/bob/BOBCommandChannel.h"

#include <exception>
#include <future>
#include <set>

#include <boost/asio/post.hpp>

#include "base/AcceptLoop.h"
#include "base/Log.h"
#include "client/I2PService.h"
#include "protocols/bob/BOBCommandSession.h"
#include "protocols/bob/BOBCommands.h"
#include "protocols/bob/BOBDestination.h"

namespace i2p {
namespace client {

using boost::asio::ip::tcp;

BOBCommandChannel::BOBCommandChannel(const std::string& address, uint16_t port)
    : BOBCommandChannel(address, port, std::make_shared<RouterBOBEnvironment>()) {}

BOBCommandChannel::BOBCommandChannel(const std::string& address, uint16_t port,
                                     std::shared_ptr<BOBEnvironment> environment)
    : RunnableService("BOB"),
      m_Environment(std::move(environment)),
      m_Acceptor(std::make_shared<tcp::acceptor>(GetIOService())) {
  tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
  m_Acceptor->open(endpoint.protocol());
  // Has to come before bind to have an effect. On POSIX systems it lets a restarted program take
  // the port while old connections are still in TIME_WAIT.
  m_Acceptor->set_option(tcp::acceptor::reuse_address(true));
  m_Acceptor->bind(endpoint);
  m_Acceptor->listen();
  // Kept now because Start gives the acceptor away.
  m_LocalEndpoint = m_Acceptor->local_endpoint();
  FillTables();
}

// Also covers a channel that was never started; after an earlier Stop this does nothing.
BOBCommandChannel::~BOBCommandChannel() { Stop(); }

void BOBCommandChannel::FillTables() {
  struct Entry {
    std::string_view name;
    CommandHandler handler;
    std::string_view help;
  };
  using S = BOBCommandSession;
  // One row carries a command's name, handler and help, so both maps end up with the same keys. A
  // new command needs only a row here.
  const Entry entries[] = {
      {BOB_COMMAND_ZAP, &S::ZapCommandHandler, BOB_HELP_ZAP},
      {BOB_COMMAND_QUIT, &S::QuitCommandHandler, BOB_HELP_QUIT},
      {BOB_COMMAND_START, &S::StartCommandHandler, BOB_HELP_START},
      {BOB_COMMAND_STOP, &S::StopCommandHandler, BOB_HELP_STOP},
      {BOB_COMMAND_SETNICK, &S::SetNickCommandHandler, BOB_HELP_SETNICK},
      {BOB_COMMAND_GETNICK, &S::GetNickCommandHandler, BOB_HELP_GETNICK},
      {BOB_COMMAND_NEWKEYS, &S::NewkeysCommandHandler, BOB_HELP_NEWKEYS},
      {BOB_COMMAND_GETKEYS, &S::GetkeysCommandHandler, BOB_HELP_GETKEYS},
      {BOB_COMMAND_SETKEYS, &S::SetkeysCommandHandler, BOB_HELP_SETKEYS},
      {BOB_COMMAND_GETDEST, &S::GetdestCommandHandler, BOB_HELP_GETDEST},
      {BOB_COMMAND_OUTHOST, &S::OuthostCommandHandler, BOB_HELP_OUTHOST},
      {BOB_COMMAND_OUTPORT, &S::OutportCommandHandler, BOB_HELP_OUTPORT},
      {BOB_COMMAND_INHOST, &S::InhostCommandHandler, BOB_HELP_INHOST},
      {BOB_COMMAND_INPORT, &S::InportCommandHandler, BOB_HELP_INPORT},
      {BOB_COMMAND_QUIET, &S::QuietCommandHandler, BOB_HELP_QUIET},
      {BOB_COMMAND_LOOKUP, &S::LookupCommandHandler, BOB_HELP_LOOKUP},
      {BOB_COMMAND_LOOKUPLOCAL, &S::LookupLocalCommandHandler, BOB_HELP_LOOKUPLOCAL},
      {BOB_COMMAND_PING, &S::PingCommandHandler, BOB_HELP_PING},
      {BOB_COMMAND_CLEAR, &S::ClearCommandHandler, BOB_HELP_CLEAR},
      {BOB_COMMAND_LIST, &S::ListCommandHandler, BOB_HELP_LIST},
      {BOB_COMMAND_OPTION, &S::OptionCommandHandler, BOB_HELP_OPTION},
      {BOB_COMMAND_STATUS, &S::StatusCommandHandler, BOB_HELP_STATUS},
      {BOB_COMMAND_HELP, &S::HelpCommandHandler, BOB_HELP_HELP},
      {BOB_COMMAND_SETTUNNELTYPE, &S::SetTunnelTypeCommandHandler, BOB_HELP_SETTUNNELTYPE},
  };
  for (const auto& e : entries) {
    m_CommandHandlers.emplace(e.name, e.handler);
    m_HelpStrings.emplace(e.name, e.help);
  }
}

void BOBCommandChannel::Start() {
  if (IsRunning() || m_IsStopped || !m_Acceptor) return;
  // The callback holds a plain pointer to the channel, so the loop has to be stopped before the
  // channel goes; StopOnThread does that.
  m_AcceptLoop = i2p::util::AcceptLoop::Create(
      std::move(m_Acceptor), [this](tcp::socket socket) { HandleAccept(std::move(socket)); },
      [](const boost::system::error_code& ec) { LogPrint(eLogError, "BOB: Accept error: ", ec.message()); });
  // nothing runs on the channel's service before its thread starts
  m_AcceptLoop->Start();
  StartIOService();
}

void BOBCommandChannel::HandleAccept(tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    // gone again before it was taken
    LogPrint(eLogError, "BOB: Accept error: ", ec.message());
    // The socket is local to this call and closes as it returns.
    return;
  }
  LogPrint(eLogInfo, "BOB: New command connection from ", remote);
  // The list below holds only weak pointers, so once this call returns the session lives on only
  // through references taken elsewhere, such as by its own pending operations.
  auto session = std::make_shared<BOBCommandSession>(*this, std::move(socket));
  // Pruning at each accept keeps the list from growing with connections that have ended.
  m_Sessions.remove_if([](const std::weak_ptr<BOBCommandSession>& s) { return s.expired(); });
  m_Sessions.push_back(session);
  session->SendVersion();
}

void BOBCommandChannel::Stop() {
  if (m_IsStopped) return;
  // Without a running thread a posted handler would never run, so the teardown happens on the
  // caller's thread.
  if (!IsRunning()) {
    StopOnThread();
    return;
  }
  // The tables belong to the channel's thread: a command that runs now ends
  // first.
  std::promise<void> stopped;
  auto done = stopped.get_future();
  // Capturing the local promise by reference works because this call blocks until set_value. It
  // must not be made on the channel's own thread, which would then wait for a handler only it can
  // run.
  boost::asio::post(GetIOService(), [this, &stopped] {
    // A std::exception from the teardown is logged here so that set_value is still reached;
    // otherwise the wait below would not end.
    try {
      StopOnThread();
    } catch (std::exception& e) {
      LogPrint(eLogError, "BOB: Stop: ", e.what());
    }
    stopped.set_value();
  });
  done.wait();
  // Comes after the wait, since the service has to keep running until the posted teardown is done.
  StopIOService(true);
}

void BOBCommandChannel::StopOnThread() {
  // Set before the other steps, so a later Stop returns at once even if one of them throws.
  m_IsStopped = true;
  // Proxies first, while their destinations still run to close them.
  for (auto& [nickname, proxy] : m_Proxies) proxy.service->Stop();
  m_Proxies.clear();
  // Remembers what the first loop stopped, as a destination can be in both containers. If A is
  // registered and B lost the same nickname to it, the first loop stops A and the second stops
  // only B.
  std::set<BOBDestination*> stopped;
  for (auto& [nickname, destination] : m_Destinations) {
    destination->Stop();
    stopped.insert(destination.get());
  }
  // Those whose nickname another session registered first run too.
  for (auto& weak : m_MadeDestinations)
    if (auto destination = weak.lock(); destination && !stopped.count(destination.get())) destination->Stop();
  if (m_AcceptLoop) m_AcceptLoop->Stop();
  // Still set only if Start never handed the acceptor over; otherwise the loop stopped above has
  // it.
  if (m_Acceptor) {
    boost::system::error_code ignored;
    m_Acceptor->close(ignored);
  }
  // Dropping weak pointers would not tell a living session anything, so each one is detached
  // before the list is cleared.
  for (auto& weak : m_Sessions)
    if (auto session = weak.lock()) session->Detach();
  m_Sessions.clear();
}

void BOBCommandChannel::AddDestination(const std::string& nickname, std::shared_ptr<BOBDestination> destination) {
  m_Destinations.emplace(nickname, std::move(destination));
}

void BOBCommandChannel::DeleteDestination(std::string_view nickname) {
  // The map's std::less<> comparator lets a string_view be looked up without building a string.
  auto it = m_Destinations.find(nickname);
  if (it == m_Destinations.end()) return;
  // Stopped explicitly because others may share the destination, and erasing the entry would then
  // not end it.
  it->second->Stop();
  m_Destinations.erase(it);
}

std::shared_ptr<BOBDestination> BOBCommandChannel::FindDestination(std::string_view nickname) const {
  auto it = m_Destinations.find(nickname);
  return it != m_Destinations.end() ? it->second : nullptr;
}

void BOBCommandChannel::AddMadeDestination(const std::shared_ptr<BOBDestination>& destination) {
  // Weak pointers keep no destination alive; those already gone are dropped here so that the list
  // stays short.
  m_MadeDestinations.remove_if([](const std::weak_ptr<BOBDestination>& d) { return d.expired(); });
  m_MadeDestinations.push_back(destination);
}

const BOBCommandChannel::Proxy* BOBCommandChannel::GetProxy(std::string_view nickname) const {
  auto it = m_Proxies.find(nickname);
  // The pointer leads into the map: it survives changes to other nicknames but not SetProxy or
  // RemoveProxy for this one, nor the stop.
  return it != m_Proxies.end() ? &it->second : nullptr;
}

void BOBCommandChannel::SetProxy(const std::string& nickname, std::shared_ptr<I2PService> service,
                                 BOBTunnelType type) {
  // Needed because emplace leaves an existing entry as it is, so the new proxy would otherwise be
  // dropped.
  RemoveProxy(nickname);
  m_Proxies.emplace(nickname, Proxy{std::move(service), type});
}

void BOBCommandChannel::RemoveProxy(std::string_view nickname) {
  auto it = m_Proxies.find(nickname);
  if (it == m_Proxies.end()) return;
  // Its timers may hold it: stopped, it closes its listener whoever holds it.
  it->second.service->Stop();
  m_Proxies.erase(it);
}

}  // namespace client
}  // namespace i2p
