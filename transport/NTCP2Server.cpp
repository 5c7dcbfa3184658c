/*
 * Opens, accepts, registers and ends the TCP connections that carry NTCP2 sessions. An incoming
 * socket goes from Accept() through HandleAccept() to AdmitIncoming(), which holds the session by
 * remote IP until AddNTCP2Session() moves it to the map keyed by router hash; StartConnecting()
 * puts an outgoing one in that map before it connects, directly or through a proxy.
 * m_SessionsMutex guards both maps, and no session is terminated while it is held. Accepts and
 * connects are started on the server's own I/O loop, where a timer also ends idle sessions and
 * wakes paused listeners. UseProxy() and SetLocalAddress() belong before Start(), which works from
 * what they set.
 */
#include "transport/NTCP2Server.h"

#include <future>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/HTTP.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/ProxyClient.h"
#include "transport/Socks5.h"
#include "transport/Transports.h"

namespace i2p {
namespace transport {

using boost::asio::ip::tcp;

// m_EstablisherService takes its argument from m_Rng, so the class must declare m_Rng first:
// members are initialised in the order of declaration, whatever the order of this list.
NTCP2Server::NTCP2Server()
    : RunnableServiceWithWork("NTCP2"),
      m_TerminationTimer(GetIOService()),
      m_Resolver(GetIOService()),
      m_Rng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000)),
      m_EstablisherService(m_Rng()) {}

// The handlers posted to the loop hold a bare this, so the loop has to be stopped before the
// members go away.
NTCP2Server::~NTCP2Server() { Stop(); }

// Only records the settings; the address is resolved once, in Start(). User and password are
// turned into a header value for an HTTP proxy and are not kept for any other type.
void NTCP2Server::UseProxy(ProxyType type, const std::string& address, uint16_t port, const std::string& user,
                           const std::string& password) {
  m_ProxyType = type;
  m_ProxyAddress = address;
  m_ProxyPort = port;
  if (type == eHTTPProxy) m_ProxyAuthorization = i2p::http::CreateBasicAuthorizationString(user, password);
}

void NTCP2Server::SetLocalAddress(const boost::asio::ip::address& localAddress) {
  // Port 0 lets the system pick the source port of outgoing connections. Listen() takes only the
  // address from here and combines it with the published port.
  auto ep = std::make_shared<tcp::endpoint>(localAddress, 0);
  if (localAddress.is_v6()) {
    // Yggdrasil addresses are IPv6 too but are kept apart, so that StartConnecting() can bind a
    // source address of the same network as the peer's.
    if (i2p::util::net::IsYggdrasilAddress(localAddress))
      m_YggdrasilAddress = ep;
    else
      m_Address6 = ep;
  } else
    m_Address4 = ep;
}

// Builds a fresh snapshot at each call: the IV, hash and network ID are copied, the static keys
// are shared, and the RouterInfo is fetched later through the callback.
std::shared_ptr<const NTCP2LocalRouter> NTCP2Server::GetLocalRouter() const {
  auto local = std::make_shared<NTCP2LocalRouter>();
  // The context outlives every session: its keys are shared without ownership.
  local->staticKeys =
      std::shared_ptr<i2p::crypto::X25519Keys>(std::shared_ptr<void>(), &i2p::context.GetNTCP2StaticKeys());
  // Without a published IV the array keeps the zeros it was initialised with.
  if (auto iv = i2p::context.GetNTCP2IV()) std::copy(iv, iv + 16, local->iv.begin());
  local->identHash = i2p::context.GetIdentity()->GetIdentHash();
  local->netID = i2p::context.GetNetID();
  // Runs whenever the callback is called, not here, so it returns the record of that moment. An
  // empty vector means that there was no buffer to copy.
  local->routerInfo = [] {
    auto buf = i2p::context.CopyRouterInfoBuffer();
    if (!buf) return std::vector<uint8_t>();
    return std::vector<uint8_t>(buf->data(), buf->data() + buf->GetBufferLen());
  };
  return local;
}

void NTCP2Server::Start() {
  // Tested apart from the server's own state, so a call on a running server still restarts an
  // establisher service that has stopped.
  if (!m_EstablisherService.IsRunning()) m_EstablisherService.StartIOService();
  if (IsRunning()) return;
  StartIOService();
  if (UsingProxy()) {
    LogPrint(eLogInfo, "NTCP2: Using proxy to connect to peers");
    boost::system::error_code e;
    // This lookup blocks the calling thread. When it fails the server runs on and still listens,
    // but m_ProxyEndpoint stays empty and Connect() then refuses each outgoing attempt instead of
    // going around the proxy.
    auto results = m_Resolver.resolve(m_ProxyAddress, std::to_string(m_ProxyPort), e);
    if (e || results.empty())
      LogPrint(eLogCritical, "NTCP2: Failed to resolve proxy ", e ? e.message() : std::string("no address"));
    else {
      m_ProxyEndpoint = results.begin()->endpoint();
      LogPrint(eLogDebug, "NTCP2: m_ProxyEndpoint ", *m_ProxyEndpoint);
    }
  } else
    LogPrint(eLogInfo, "NTCP2: Proxy is not used");
  if (auto addresses = i2p::context.GetRouterInfo().GetAddresses())
    for (const auto& address : *addresses)
      if (address && address->IsPublishedNTCP2() && address->port) Listen(*address);
  ScheduleTermination();
}

// Opens the listener for one published address, IPv4 or IPv6. A failure to bind or listen is
// raised as a fatal error, not skipped.
void NTCP2Server::Listen(const i2p::data::RouterInfo::Address& address) {
  const uint16_t port = address.port;
  // an address published without a host tells its family by its caps
  const bool v6 = address.host.is_v6() || (address.host.is_unspecified() && address.IsV6() && !address.IsV4());
  if (!v6) {
    try {
      auto ep = m_Address4 ? tcp::endpoint(m_Address4->address(), port) : tcp::endpoint(tcp::v4(), port);
      // The acceptor is set up in a local pointer and moved to the member after listen() succeeds,
      // so an exception on the way leaves no half-open acceptor for Accept() to find.
      auto acceptor = std::make_unique<tcp::acceptor>(GetIOService());
      acceptor->open(ep.protocol());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(ep);
      acceptor->listen(NTCP2_LISTEN_BACKLOG);
      m_NTCP2Acceptor = std::move(acceptor);
      LogPrint(eLogInfo, "NTCP2: Start listening v4 TCP port ", port);
      // Start() runs on the caller's thread; posting makes the first accept begin on the loop,
      // like the later ones.
      boost::asio::post(GetIOService(), [this] { Accept(false); });
    } catch (std::exception& ex) {
      LogPrint(eLogCritical, "NTCP2: Failed to bind to v4 port ", port, ex.what());
      i2p::log::ThrowFatal("Unable to start IPv4 NTCP2 transport at port ", port, ": ", ex.what());
    }
  } else if (i2p::context.SupportsV6() || i2p::context.SupportsMesh()) {
    try {
      // Binds to all IPv6 addresses unless just one kind of network is in use. With both IPv6 and
      // mesh supported, a single configured address would shut out the peers of the other network,
      // so neither is used.
      tcp::endpoint ep(tcp::v6(), port);
      if (m_Address6 && !i2p::context.SupportsMesh())
        ep = tcp::endpoint(m_Address6->address(), port);
      else if (m_YggdrasilAddress && !i2p::context.SupportsV6())
        ep = tcp::endpoint(m_YggdrasilAddress->address(), port);
      auto acceptor = std::make_unique<tcp::acceptor>(GetIOService());
      acceptor->open(tcp::v6());
      // Has to be set before bind(). It keeps this socket from taking IPv4 traffic as well, which
      // lets the IPv4 listener use the same port number.
      acceptor->set_option(boost::asio::ip::v6_only(true));
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(ep);
      acceptor->listen(NTCP2_LISTEN_BACKLOG);
      m_NTCP2V6Acceptor = std::move(acceptor);
      LogPrint(eLogInfo, "NTCP2: Start listening v6 TCP port ", port);
      boost::asio::post(GetIOService(), [this] { Accept(true); });
    } catch (std::exception& ex) {
      LogPrint(eLogCritical, "NTCP2: Failed to bind to v6 port ", port, ": ", ex.what());
      i2p::log::ThrowFatal("Unable to start IPv6 NTCP2 transport at port ", port, ": ", ex.what());
    }
  }
}

// Call it from a thread other than the loop's: it waits for a handler that the loop has to run. A
// repeated call does no harm, since by then the maps are empty and the acceptors reset.
void NTCP2Server::Stop() {
  m_EstablisherService.StopIOService(true);
  if (IsRunning()) {
    // The terminations run on the loop, so that no handler of a session runs
    // at the same time; whatever they post is dropped with the loop.
    std::promise<void> done;
    auto f = done.get_future();
    boost::asio::post(GetIOService(), [this, &done] {
      TerminateAll();
      m_TerminationTimer.cancel();
      if (m_NTCP2Acceptor) m_NTCP2Acceptor->close();
      if (m_NTCP2V6Acceptor) m_NTCP2V6Acceptor->close();
      done.set_value();
    });
    // The wait is bounded so that a loop stuck in some handler cannot hold up the shutdown for
    // good; after ten seconds the loop is stopped regardless.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      LogPrint(eLogError, "NTCP2: Sessions were not terminated in time");
    m_ProxyEndpoint.reset();
    StopIOService(true);
  } else
    TerminateAll();
  m_NTCP2Acceptor.reset();
  m_NTCP2V6Acceptor.reset();
}

// Works on local copies of the maps, which keep the sessions alive and let the maps change during
// the loops. Terminate() is called without the lock because RemoveNTCP2Session() takes the same
// mutex, which is not recursive.
void NTCP2Server::TerminateAll() {
  std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session> > sessions;
  std::map<boost::asio::ip::address, std::shared_ptr<NTCP2Session> > pending;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    sessions = m_NTCP2Sessions;
    pending.swap(m_PendingIncomingSessions);
  }
  for (auto& it : sessions) it.second->Terminate();
  for (auto& it : pending) it.second->Terminate();
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  m_NTCP2Sessions.clear();
}

// Starts one asynchronous accept; HandleAccept() starts the next, so each listener has one waiting
// at a time. A session passed in is reused and its socket must be closed, because async_accept()
// needs a socket that is not open.
void NTCP2Server::Accept(bool v6, std::shared_ptr<NTCP2Session> session) {
  auto& acceptor = v6 ? m_NTCP2V6Acceptor : m_NTCP2Acceptor;
  if (!acceptor || !acceptor->is_open()) return;
  if (!session) session = std::make_shared<NTCP2Session>(*this);
  acceptor->async_accept(session->GetSocket(), [this, v6, session](const boost::system::error_code& error) {
    HandleAccept(v6, session, error);
  });
}

void NTCP2Server::HandleAccept(bool v6, std::shared_ptr<NTCP2Session> conn, const boost::system::error_code& error) {
  // Closing the acceptor ends the pending accept with this error; returning without a new Accept()
  // ends the chain.
  if (error == boost::asio::error::operation_aborted) return;
  if (error || !conn) {
    LogPrint(eLogError, v6 ? "NTCP2: Accept ipv6 error " : "NTCP2: Accept error ", error.message());
    if (error == boost::asio::error::no_descriptors) {
      // this listener rests until the next termination round
      if (v6)
        i2p::context.SetErrorV6(i2p::eRouterErrorNoDescriptors);
      else
        i2p::context.SetError(i2p::eRouterErrorNoDescriptors);
      // Accepting again at once would fail the same way and spin. The error flag set above is what
      // HandleTerminationTimer() looks for to start this listener again.
      return;
    }
  } else
    AdmitIncoming(v6, conn);
  // AdmitIncoming() clears conn when it has taken the session. A session still here was refused or
  // never connected, so its socket is closed and the object serves the next accept.
  if (conn) {
    boost::system::error_code ec;
    conn->GetSocket().close(ec);
  } else
    conn = std::make_shared<NTCP2Session>(*this);
  Accept(v6, conn);
}

// Starts the responder handshake and lets go of the session; keeps it (for
// reuse) when it was refused.
bool NTCP2Server::AdmitIncoming(bool v6, std::shared_ptr<NTCP2Session>& conn) {
  boost::system::error_code ec;
  auto ep = conn->GetSocket().remote_endpoint(ec);
  if (ec) {
    LogPrint(eLogError, "NTCP2: Connected from error ", ec.message());
    return false;
  }
  LogPrint(eLogDebug, "NTCP2: Connected from ", ep);
  auto addr = ep.address();
  const bool ygg = v6 && i2p::util::net::IsYggdrasilAddress(addr);
  // The reserved range check is waived for Yggdrasil peers on the IPv6 listener, while the ban
  // check applies to them as well.
  if ((!ygg && transports.IsInReservedRange(addr)) || transports.IsBanned(addr)) {
    LogPrint(eLogError, "NTCP2: Incoming connection from invalid or banned IP ", addr);
    return false;
  }
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // The key is the address without the port, so one IP can have one handshake pending: a second
    // connection from the same host is refused even from another port, until AddNTCP2Session() or
    // a termination round frees the entry.
    if (!m_PendingIncomingSessions.emplace(addr, conn).second) {
      LogPrint(eLogInfo, "NTCP2: Incoming session from ", addr, " is already pending");
      return false;
    }
  }
  // Must be set before the handshake starts, since AddNTCP2Session() finds the pending entry again
  // by the session's remote address.
  conn->SetRemoteEndpoint(ep);
  // Version 2 is the plain X25519 handshake, so Yggdrasil peers get no ML-KEM whatever m_Version
  // says.
  conn->ServerLogin(ygg ? 2 : m_Version);
  conn = nullptr;
  return true;
}

// Registers a session under its router hash and settles duplicates: a new incoming session
// replaces the registered one and inherits its send queue, while a new outgoing one gives way to
// it. On false the session passed in has already been ended here, so the caller just lets go of
// it.
bool NTCP2Server::AddNTCP2Session(std::shared_ptr<NTCP2Session> session, bool incoming) {
  if (!session) return false;
  // The pending entry is released first, whatever the outcome below, so that the address can
  // connect again even if this session is turned down.
  if (incoming) {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    m_PendingIncomingSessions.erase(session->GetRemoteAddress());
  }
  auto ident = session->GetRemoteIdentity();
  if (!ident) {
    LogPrint(eLogWarning, "NTCP2: Unknown identity for ", session->GetRemoteEndpoint());
    session->Terminate();
    return false;
  }
  const auto& hash = ident->GetIdentHash();
  // Holds the earlier session beyond the locked block, so that its queue can be moved and its end
  // posted without the mutex.
  std::shared_ptr<NTCP2Session> old;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_NTCP2Sessions.find(hash);
    if (it != m_NTCP2Sessions.end()) {
      old = it->second;
      if (incoming) m_NTCP2Sessions.erase(it);
    }
  }
  if (old) {
    LogPrint(eLogWarning, "NTCP2: Session with ", hash.ToBase64(), " already exists. ",
             incoming ? "Replaced" : "Dropped");
    if (!incoming) {
      // The registered session carries the connection to that router and
      // tells the transports how it ends. Reporting this one's end as well
      // would have them take it for their attempt failing: the router, which
      // we are talking to, marked unreachable and what waits for it dropped.
      session->TerminateRefused();
      return false;
    }
    old->MoveSendQueue(session);
    // Ended after the newcomer is reported connected (its caller does that
    // at once, on this thread): the other order has the transports take
    // the old one's end for a failed attempt, mark a router it is talking
    // to unreachable and drop the messages that wait for it.
    boost::asio::post(GetService(), [old] { old->Terminate(); });
  }
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  m_NTCP2Sessions[hash] = session;
  return true;
}

// Compares the session as well as the hash: one that was replaced is ended after its successor has
// been registered under the same hash, and must not take the successor out of the map.
void NTCP2Server::RemoveNTCP2Session(std::shared_ptr<NTCP2Session> session) {
  if (!session) return;
  auto ident = session->GetRemoteIdentity();
  if (!ident) return;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_NTCP2Sessions.find(ident->GetIdentHash());
  if (it != m_NTCP2Sessions.end() && it->second == session) m_NTCP2Sessions.erase(it);
}

// Returns a copy, so callers can loop over it without the lock and while sessions come and go. It
// keeps its sessions alive, and some may have ended in the meantime.
std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session> > NTCP2Server::GetNTCP2Sessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_NTCP2Sessions;
}

size_t NTCP2Server::GetNumPendingIncoming() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_PendingIncomingSessions.size();
}

// True means only that the attempt was handed on, not that a connection exists. False comes back
// for a missing router or address, or when a proxy is configured but was not resolved.
bool NTCP2Server::Connect(std::shared_ptr<const i2p::data::RouterInfo> router,
                          std::shared_ptr<const i2p::data::RouterInfo::Address> address) {
  if (!router || !address) return false;
  if (UsingProxy() && !m_ProxyEndpoint) return false;
  auto session = std::make_shared<NTCP2Session>(*this, router, address);
  if (UsingProxy())
    ConnectWithProxy(session);
  else
    Connect(session);
  return true;
}

void NTCP2Server::Connect(std::shared_ptr<NTCP2Session> conn) {
  if (!conn || conn->GetRemoteEndpoint().address().is_unspecified()) {
    LogPrint(eLogError, "NTCP2: Can't connect to unspecified address");
    return;
  }
  auto ident = conn->GetRemoteIdentity();
  LogPrint(eLogDebug, "NTCP2: Connecting to ", conn->GetRemoteEndpoint(), " (",
           ident ? i2p::data::GetIdentHashAbbreviation(ident->GetIdentHash()) : std::string(), ")");
  // Callers may be on any thread; posting brings the registration and all socket calls to the
  // loop, with conn kept alive by the handler.
  boost::asio::post(GetIOService(), [this, conn] { StartConnecting(conn, false); });
}

void NTCP2Server::ConnectWithProxy(std::shared_ptr<NTCP2Session> conn) {
  if (!m_ProxyEndpoint) return;
  if (!conn || conn->GetRemoteEndpoint().address().is_unspecified()) {
    LogPrint(eLogError, "NTCP2: Can't connect to unspecified address");
    return;
  }
  boost::asio::post(GetIOService(), [this, conn] { StartConnecting(conn, true); });
}

void NTCP2Server::StartConnecting(std::shared_ptr<NTCP2Session> conn, bool viaProxy) {
  // Registering before the connect makes a second attempt to the same router fail here while the
  // first is still under way.
  if (!AddNTCP2Session(conn, false)) return;  // terminated there
  conn->SetTerminationTimeout(NTCP2_CONNECTING_TERMINATION_TIMEOUT);
  // The connect handler owns the timer and the timer's handler owns only the session, so there is
  // no ownership cycle. Once the last owner lets go, the timer is destroyed and its wait ends with
  // operation_aborted, which the handler ignores.
  auto timer = std::make_shared<Timer>(GetIOService());
  timer->expires_after(std::chrono::seconds(NTCP2_CONNECT_TIMEOUT));
  timer->async_wait([conn](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    LogPrint(eLogInfo, "NTCP2: Not connected in ", NTCP2_CONNECT_TIMEOUT, " seconds");
    conn->Terminate();
  });
  auto& socket = conn->GetSocket();
  if (viaProxy) {
    // The timer is passed along still running, so on this path one time limit covers both the TCP
    // connect and the exchange with the proxy.
    socket.async_connect(*m_ProxyEndpoint, [this, conn, timer](const boost::system::error_code& ec) {
      HandleProxyConnect(ec, conn, timer);
    });
    return;
  }
  const auto& remote = conn->GetRemoteEndpoint();
  boost::system::error_code ec;
  // Opened by hand because bind() needs an open socket; async_connect() alone would open it too
  // late for choosing the source address.
  socket.open(remote.protocol(), ec);
  if (ec) {
    LogPrint(eLogError, "NTCP2: Can't open socket: ", ec.message());
    timer->cancel();
    conn->Terminate();
    return;
  }
  std::shared_ptr<tcp::endpoint> local;
  if (remote.address().is_v6())
    local = i2p::util::net::IsYggdrasilAddress(remote.address()) ? m_YggdrasilAddress : m_Address6;
  else
    local = m_Address4;
  if (local) {
    socket.bind(*local, ec);
    // A failed bind does not end the attempt: the connect goes on and the system chooses the
    // source address.
    if (ec) LogPrint(eLogError, "NTCP2: Can't bind to ", local->address(), ": ", ec.message());
  }
  socket.async_connect(remote, [this, conn, timer](const boost::system::error_code& e) {
    HandleConnect(e, conn, timer);
  });
}

// Ends the direct path: the time limit stops with the TCP connect, and the handshake that
// ClientLogin() starts is no longer covered by this timer.
void NTCP2Server::HandleConnect(const boost::system::error_code& ecode, std::shared_ptr<NTCP2Session> conn,
                                std::shared_ptr<Timer> timer) {
  timer->cancel();
  if (ecode == boost::asio::error::operation_aborted) return;
  if (ecode) {
    LogPrint(eLogInfo, "NTCP2: Connect error ", ecode.message());
    conn->Terminate();
    return;
  }
  auto ident = conn->GetRemoteIdentity();
  LogPrint(eLogDebug, "NTCP2: Connected to ", conn->GetRemoteEndpoint(), " (",
           ident ? i2p::data::GetIdentHashAbbreviation(ident->GetIdentHash()) : std::string(), ")");
  conn->ClientLogin();
}

// Reaching the proxy is only half the way: the proxy must still open the connection to the peer,
// and ClientLogin() waits until it reports success. The time limit is therefore cancelled here on
// failure only.
void NTCP2Server::HandleProxyConnect(const boost::system::error_code& ecode, std::shared_ptr<NTCP2Session> conn,
                                     std::shared_ptr<Timer> timer) {
  if (ecode == boost::asio::error::operation_aborted) return;
  if (ecode) {
    LogPrint(eLogWarning, "NTCP2: Failed to connect to proxy ", ecode.message());
    timer->cancel();
    conn->Terminate();
    return;
  }
  switch (m_ProxyType) {
    case eSocksProxy:
      Socks5Handshake(conn->GetSocket(), conn->GetRemoteEndpoint(),
                      [conn, timer](const boost::system::error_code& ec) {
                        timer->cancel();
                        if (ec == boost::asio::error::operation_aborted) return;
                        if (ec) {
                          LogPrint(eLogError, "NTCP2: SOCKS proxy handshake error ", ec.message());
                          conn->Terminate();
                          return;
                        }
                        conn->ClientLogin();
                      });
      break;
    case eHTTPProxy:
      HTTPConnect(
          conn->GetSocket(), conn->GetRemoteEndpoint(), m_ProxyAuthorization,
          [](const boost::system::error_code& ec) {
            if (ec != boost::asio::error::operation_aborted)
              LogPrint(eLogError, "NTCP2: HTTP proxy write error ", ec.message());
          },
          [conn, timer](const HTTPConnectResult& result) {
            // The proxy has answered or failed, so the time limit has done its work. Success and
            // an aborted read return from the switch; the other outcomes break out of it to the
            // shared Terminate() below.
            timer->cancel();
            switch (result.outcome) {
              case HTTPConnectOutcome::eSucceeded:
                conn->ClientLogin();
                return;
              case HTTPConnectOutcome::eReadError:
                if (result.error == boost::asio::error::operation_aborted) return;
                LogPrint(eLogError, "NTCP2: HTTP proxy read error ", result.error.message());
                break;
              case HTTPConnectOutcome::eMalformed:
                LogPrint(eLogError, "NTCP2: HTTP proxy gave malformed response");
                break;
              case HTTPConnectOutcome::eRefused:
                LogPrint(eLogError, "NTCP2: HTTP proxy rejected request ", result.code);
                break;
            }
            conn->Terminate();
          });
      break;
    default:
      LogPrint(eLogError, "NTCP2: Unknown proxy type, invalid state");
  }
}

void NTCP2Server::ScheduleTermination() {
  // The delay is drawn anew each round, from the base value up to base + variance - 1 seconds, so
  // the rounds do not follow a fixed beat.
  m_TerminationTimer.expires_after(std::chrono::seconds(
      NTCP2_TERMINATION_CHECK_TIMEOUT + m_Rng() % NTCP2_TERMINATION_CHECK_VARIANCE));
  m_TerminationTimer.async_wait([this](const boost::system::error_code& ec) { HandleTerminationTimer(ec); });
}

// One round of upkeep: ends idle sessions, clears out pending ones, schedules the next round and
// only then wakes the listeners, after the sessions due to end have been ended.
void NTCP2Server::HandleTerminationTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  const auto now = i2p::util::GetSecondsSinceEpoch();
  // Loops over a copy, since ending a session may change the map.
  for (auto& it : GetNTCP2Sessions())
    if (it.second->IsTerminationTimeoutExpired(now)) {
      LogPrint(eLogDebug, "NTCP2: No activity for ", it.second->GetTerminationTimeout(), " seconds");
      it.second->TerminateByTimeout();
    } else
      it.second->DeleteNextReceiveBuffer(now);
  std::vector<std::shared_ptr<NTCP2Session> > ended;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto it = m_PendingIncomingSessions.begin(); it != m_PendingIncomingSessions.end();) {
      auto& s = it->second;
      if (s->IsEstablished() || s->IsTerminationTimeoutExpired(now)) {
        // Copied before the erase, because s refers to the map entry itself. These sessions are
        // ended after the lock is released; one that has already terminated just loses its entry.
        ended.push_back(s);
        it = m_PendingIncomingSessions.erase(it);
      } else if (s->IsTerminated())
        it = m_PendingIncomingSessions.erase(it);
      else
        ++it;
    }
  }
  for (auto& s : ended) s->Terminate();
  ScheduleTermination();
  // HandleAccept() left a listener without a pending accept when descriptors ran out. Each family
  // has its own flag, so only the listener that paused is started again, and the flag is cleared
  // first so that a new failure can set it afresh.
  if (i2p::context.GetError() == i2p::eRouterErrorNoDescriptors) {
    i2p::context.SetError(i2p::eRouterErrorNone);
    Accept(false);
  }
  if (i2p::context.GetErrorV6() == i2p::eRouterErrorNoDescriptors) {
    i2p::context.SetErrorV6(i2p::eRouterErrorNone);
    Accept(true);
  }
}

// This and the methods below pass a session's reports and questions on to the network database,
// the router profiles and the transports. The length is narrowed to int here, so it must fit in
// one.
std::shared_ptr<const i2p::data::RouterInfo> NTCP2Server::AddRouterInfo(const uint8_t* buf, size_t len) {
  return i2p::data::netdb.AddRouterInfo(buf, static_cast<int>(len));
}

void NTCP2Server::SetRouterUnreachable(const i2p::data::IdentHash& ident) {
  i2p::data::netdb.SetUnreachable(ident, true);
}

bool NTCP2Server::IsRouterDuplicated(const i2p::data::RouterInfo& held) {
  // The qualified name is needed: a plain IsRouterDuplicated would find this member instead of the
  // function in i2p::data, which takes the hash.
  return i2p::data::IsRouterDuplicated(held.GetIdentHash());
}

void NTCP2Server::MarkRouterDuplicated(const i2p::data::IdentHash& ident) {
  // Without a profile for the router nothing is recorded.
  if (auto profile = i2p::data::GetRouterProfile(ident)) profile->Duplicated();
}

void NTCP2Server::AddBan(const boost::asio::ip::address& address) { transports.AddBan(address); }

void NTCP2Server::PeerConnected(std::shared_ptr<NTCP2Session> session) { transports.PeerConnected(session); }

void NTCP2Server::PeerDisconnected(std::shared_ptr<NTCP2Session> session) { transports.PeerDisconnected(session); }

void NTCP2Server::UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) {
  transports.UpdatePeerParams(router);
}

void NTCP2Server::UpdateSentBytes(uint64_t numBytes) { transports.UpdateSentBytes(numBytes); }

void NTCP2Server::UpdateReceivedBytes(uint64_t numBytes) { transports.UpdateReceivedBytes(numBytes); }

}  // namespace transport
}  // namespace i2p
