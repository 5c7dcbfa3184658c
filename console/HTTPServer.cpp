/*
 * Serves the web console from a single thread that runs one io_context. The accept loop hands each
 * socket to an HTTPConnection, which collects a request head, passes it to the free HandleRequest
 * with the site's page table, sends the reply and closes. The handlers run on that one thread, so
 * connections need no locks of their own. MakeRouterSite fills the table that maps a page to the
 * function writing it. The port is bound in the constructor, Start launches the thread, and Stop
 * ends it for good: a stopped server does not start again.
 */
#include "console/HTTPServer.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/AcceptLoop.h"
#include "base/ClosingListener.h"
#include "base/Config.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "console/Commands.h"
#include "console/ConsoleRequest.h"
#include "console/DestinationPages.h"
#include "console/LeaseSetsPage.h"
#include "console/MainPage.h"
#include "console/PageFrame.h"
#include "console/TunnelPages.h"
#include "console/RequestHandler.h"
#include "console/RouterControl.h"
#include "console/ServicePages.h"
#include "console/TransportPages.h"
#include "crypto/Random.h"

namespace i2p {
namespace http {

namespace {

using boost::asio::ip::tcp;

constexpr int CONSOLE_LISTEN_BACKLOG = 128;
constexpr size_t GENERATED_PASSWORD_LENGTH = 16;

// One connection: reads one request head, writes one reply and closes.
// Lives while one of its handlers holds it; its head timer holds it weakly.
class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  HTTPConnection(std::string hostname, std::shared_ptr<tcp::socket> socket, ConsoleSite& site,
                 std::chrono::milliseconds headTimeout)
      : m_Socket(std::move(socket)), m_HeadTimer(m_Socket->get_executor()), m_Site(site) {
    m_Access.needAuth = config::Option<bool>("http.auth");
    m_Access.user = config::Option<std::string>("http.user");
    m_Access.password = config::Option<std::string>("http.pass");
    m_Access.listenAddress = std::move(hostname);
    // Set once for the whole head, so a client sending a byte at a time does not extend it.
    m_HeadTimer.expires_after(headTimeout);
  }

  void Start() {
    // The timer must not own the connection, or a finished one could live on until its handler
    // ran. shared_from_this needs an existing owner, so this cannot move into the constructor.
    std::weak_ptr<HTTPConnection> weak = shared_from_this();
    m_HeadTimer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      // ec is set when the timer was cancelled. m_Handled covers the other order: the timer had
      // expired and its handler was queued before cancel() came, which cancel() cannot undo.
      if (ec || !self || self->m_Handled) return;
      LogPrint(eLogDebug, "HTTPServer: No whole request in time, closing");
      self->Terminate({});
    });
    Receive();
  }

 private:
  void Receive() {
    m_Socket->async_read_some(
        boost::asio::buffer(m_ReadBuffer, m_Reader.Room()),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t count) {
          self->HandleReceive(ec, count);
        });
  }

  void HandleReceive(const boost::system::error_code& ec, size_t count) {
    if (ec) {
      Terminate(ec);
      return;
    }
    switch (m_Reader.Add(m_ReadBuffer, count)) {
      case HeadReader::State::eIncomplete:
      // Both read on, so without a complete head the connection ends by overflow, a read error or
      // the head timer.
      case HeadReader::State::eMalformed: Receive(); break;
      case HeadReader::State::eOverflow: Terminate({}); break;
      case HeadReader::State::eComplete:
        m_Handled = true;
        m_HeadTimer.cancel();
        HandleRequest(m_Reader.Request());
        break;
    }
  }

  void HandleRequest(const HTTPReq& request) {
    m_Access.strictHeaders = config::Option<bool>("http.strictheaders");
    m_Access.hostname = config::Option<std::string>("http.hostname");
    boost::system::error_code ec;
    // The error_code form does not throw when the peer has already gone; the request then carries
    // ? as its address.
    const auto remote = m_Socket->remote_endpoint(ec);
    // Qualified because the member of the same name hides the free function. It runs to completion
    // on the console thread, so a page waiting for a destination holds up the other connections
    // too.
    HTTPRes reply = i2p::http::HandleRequest(request, m_Access, ec ? "?" : remote.address().to_string(), m_Site);
    SendReply(reply);
  }

  void SendReply(HTTPRes& reply) {
    // async_write does not copy the text, so it must sit in a member until the handler runs; self
    // keeps that member alive.
    m_SendBuffer = reply.to_string();
    boost::asio::async_write(*m_Socket, boost::asio::buffer(m_SendBuffer),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               self->Terminate(ec);
                             });
  }

  // Closes, unless the socket was closed here already.
  void Terminate(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    boost::system::error_code ignored;
    m_Socket->shutdown(tcp::socket::shutdown_both, ignored);
    m_Socket->close(ignored);
    m_HeadTimer.cancel();
  }

  // Declared before m_HeadTimer, whose initialiser takes the executor from this socket; members
  // are initialised in declaration order.
  std::shared_ptr<tcp::socket> m_Socket;
  char m_ReadBuffer[CONSOLE_MAX_HEAD];
  HeadReader m_Reader;
  std::string m_SendBuffer;
  ConsoleAccess m_Access;
  boost::asio::steady_timer m_HeadTimer;
  bool m_Handled = false;  // a whole head came: the timer no longer counts
  ConsoleSite& m_Site;
};

// The password of a console with authentication on and none set: 16
// characters of [0-9A-Za-z] from the random source.
std::string RandomPassword() {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint8_t random[GENERATED_PASSWORD_LENGTH];
  crypto::RandBytes(random, sizeof(random));
  std::string password;
  // The remainder indexes the 62 characters: a byte of 75 gives 13, the letter D.
  for (uint8_t byte : random) password += kAlphabet[byte % 62];
  return password;
}

}  // namespace

struct HTTPServer::Impl {
  Impl(const std::string& address, int port, std::unique_ptr<ConsoleSite> consoleSite,
       std::chrono::milliseconds timeout)
      : work(io.get_executor()), hostname(address), site(std::move(consoleSite)), headTimeout(timeout) {
    auto acceptor = std::shared_ptr<tcp::acceptor>(util::BindAcceptor(io, address, port));
    acceptor->listen(CONSOLE_LISTEN_BACKLOG);
    loop = util::AcceptLoop::Create(
        std::move(acceptor), [this](tcp::socket socket) { CreateConnection(std::move(socket)); },
        [](const boost::system::error_code& ec) {
          LogPrint(eLogError, "HTTP Server: Error handling accept: ", ec.message());
        });
  }

  void CreateConnection(tcp::socket socket) {
    auto connection = std::make_shared<HTTPConnection>(hostname, std::make_shared<tcp::socket>(std::move(socket)),
                                                       *site, headTimeout);
    connection->Start();
  }

  void Run() {
    util::SetThreadName("Webconsole");
    // An exception from a handler leaves io.run(); it is logged and run() is entered again, which
    // needs no restart() after an exception. One failing request thus does not end the console.
    while (running) {
      try {
        io.run();
        if (io.stopped()) break;
      } catch (const std::exception& ex) {
        LogPrint(eLogError, "HTTPServer: Runtime exception: ", ex.what());
      }
    }
  }

  std::atomic<bool> running{false};
  std::unique_ptr<std::thread> thread;
  // Declared ahead of work and loop so that it is destroyed after them, since both depend on it.
  boost::asio::io_context io;
  // Keeps run() from returning while no handler is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::shared_ptr<util::AcceptLoop> loop;
  const std::string hostname;  // the listen address, the first accepted Host
  std::unique_ptr<ConsoleSite> site;
  const std::chrono::milliseconds headTimeout;
};

HTTPServer::HTTPServer(const std::string& address, int port) : HTTPServer(address, port, MakeRouterSite()) {}

HTTPServer::HTTPServer(const std::string& address, int port, std::unique_ptr<ConsoleSite> site,
                       std::chrono::milliseconds headTimeout)
    : m_Impl(std::make_unique<Impl>(address, port, std::move(site), headTimeout)) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Start() {
  if (m_Impl->thread || m_Impl->loop->IsStopped()) return;
  // Stored in the configuration before the thread starts, because each HTTPConnection reads
  // http.pass from there when it is built.
  if (config::Option<bool>("http.auth") && config::Option<std::string>("http.pass").empty()) {
    config::SetOption("http.pass", RandomPassword());
    LogPrint(eLogInfo, "HTTPServer: Webconsole password generated at random; set http.pass for one of your own");
  }
  // before the thread: the style text is the console thread's from then on
  LoadExtCSS("style");
  // Set before the thread exists: Run tests it first and would end at once on false.
  m_Impl->running = true;
  m_Impl->loop->Start();
  m_Impl->thread = std::make_unique<std::thread>([impl = m_Impl.get()] { impl->Run(); });
}

// May be called again, or without Start. It must not run on the console thread, which cannot join
// itself.
void HTTPServer::Stop() {
  m_Impl->running = false;
  m_Impl->io.stop();
  if (m_Impl->thread) {
    m_Impl->thread->join();
    m_Impl->thread.reset();
  }
  // the loop's thread has ended, so its acceptor may be closed from here
  m_Impl->loop->Stop();
}

std::unique_ptr<ConsoleSite> MakeRouterSite() {
  auto site = std::make_unique<ConsoleSite>();
  RouterControl& control = RouterControlOfRouter();
  site->control = &control;
  site->pageHead = ShowPageHead;
  site->pageTail = ShowPageTail;
  site->mainPage = [](std::ostream& s) { ShowStatus(s, true, eFormatWebConsole); };
  // The capture refers to the control object itself, not to this function's local name, so it
  // stays valid after the return for as long as that object lives.
  site->pages[static_cast<size_t>(Page::eCommands)] = [&control](std::ostream& s, const QueryParams&,
                                                                 uint32_t token) { ShowCommands(s, token, control); };
  site->pages[static_cast<size_t>(Page::eLocalDestinations)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowLocalDestinations(s);
  };
  site->pages[static_cast<size_t>(Page::eLocalDestination)] = [](std::ostream& s, const QueryParams& params,
                                                                  uint32_t token) {
    ShowLocalDestination(s, Param(params, "b32"), token);
  };
  site->pages[static_cast<size_t>(Page::eLeaseSets)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowLeasesSets(s);
  };
  site->pages[static_cast<size_t>(Page::eTransports)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowTransports(s);
  };
  site->pages[static_cast<size_t>(Page::eSAMSessions)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowSAMSessions(s);
  };
  site->pages[static_cast<size_t>(Page::eSAMSession)] = [](std::ostream& s, const QueryParams& params, uint32_t) {
    ShowSAMSession(s, Param(params, "sam_id"));
  };
  site->pages[static_cast<size_t>(Page::eI2PTunnels)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowI2PTunnels(s);
  };
  site->pages[static_cast<size_t>(Page::eTunnels)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowTunnels(s);
  };
  site->pages[static_cast<size_t>(Page::eTransitTunnels)] = [](std::ostream& s, const QueryParams&, uint32_t) {
    ShowTransitTunnels(s);
  };
  // Ignores the token, as this page is written with token 0.
  site->pages[static_cast<size_t>(Page::eI2CPLocalDestination)] = [](std::ostream& s, const QueryParams& params,
                                                                      uint32_t) {
    ShowI2CPLocalDestination(s, Param(params, "i2cp_id"));
  };
  return site;
}

}  // namespace http
}  // namespace i2p
