/*
 * Serves JSON requests over TLS, one per connection, on a single thread that runs the io_context.
 * Impl binds the listener and loads the certificate; an accepted socket becomes a Connection,
 * which goes through handshake, first read and, for HTTP, body reads to Answer and Reply, then
 * closes. Connections share Impl's SSL context and I2PControlMethods, which turns request text
 * into reply text, and need no locks because their handlers run on that one thread. Start arms the
 * accepts before it creates the thread, and Stop joins the thread before it closes the acceptors.
 */
#include "console/I2PControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/AcceptLoop.h"
#include "base/ClosingListener.h"
#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "console/I2PControlCertificate.h"
#include "console/I2PControlMethods.h"
#include "console/I2PControlRequest.h"
#include "console/I2PControlRouter.h"

namespace i2p {
namespace client {

namespace {

namespace asio = boost::asio;
using SslContext = asio::ssl::context;
using LocalProtocol = asio::local::stream_protocol;

// One request and its reply on a TLS stream over a TCP or UNIX socket.
template <typename Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  // Other connections are served while this one waits for its client.
  Connection(Socket socket, SslContext& ctx, I2PControlMethods& methods, std::chrono::milliseconds deadline)
      : m_Stream(std::move(socket), ctx),
        m_Deadline(m_Stream.get_executor()),
        m_DeadlineLength(deadline),
        m_Methods(methods) {}

  // shared_from_this needs an owning shared_ptr, so this cannot be done in the constructor. From
  // here on the pending handlers hold the references that keep the connection alive.
  void Start() {
    ArmDeadline();
    auto self = this->shared_from_this();
    m_Stream.async_handshake(asio::ssl::stream_base::server,
                             [self](const boost::system::error_code& ec) { self->HandleHandshake(ec); });
  }

 private:
  // expires_after cancels the wait before it, whose handler then gets an error and returns, so
  // arming twice leaves one live deadline. Handshake, head and body share the first one: with
  // 10000 ms, a client that spends 9000 on the handshake has 1000 left to send its request.
  void ArmDeadline() {
    m_Deadline.expires_after(m_DeadlineLength);
    auto self = this->shared_from_this();
    m_Deadline.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->m_Closed) return;
      LogPrint(eLogError, "I2PControl: Request not complete in ", self->m_DeadlineLength.count(), " ms, dropped");
      self->Close();
    });
  }

  void HandleHandshake(const boost::system::error_code& ec) {
    // After Close the aborted operation still calls back. Returning here drops its reference
    // without logging an error for a connection that is already closed.
    if (m_Closed) return;
    if (ec) {
      LogPrint(eLogError, "I2PControl: Handshake error: ", ec.message());
      Close();
      return;
    }
    auto self = this->shared_from_this();
    m_Stream.async_read_some(asio::buffer(m_Buffer), [self](const boost::system::error_code& ec, size_t n) {
      self->HandleFirstRead(ec, n);
    });
  }

  void HandleFirstRead(const boost::system::error_code& ec, size_t n) {
    if (m_Closed) return;
    if (ec) {
      LogPrint(eLogError, "I2PControl: Read error: ", ec.message());
      Close();
      return;
    }
    std::string received(m_Buffer.data(), n);
    m_Http = control::IsHttpRequest(received);
    // A bare text carries no length, so what the first read brought is taken as the whole request.
    if (!m_Http) {
      Answer(received);
      return;
    }
    m_Head = control::ParseHttpHead(received);
    // The whole head must arrive in the first read: one cut short is dropped without a reply,
    // while a bad length is answered with an error.
    if (m_Head.status == control::HttpHead::eIncomplete) {
      LogPrint(eLogError, "I2PControl: Malformed request, HTTP header expected");
      Close();
      return;
    }
    if (m_Head.status == control::HttpHead::eBadLength) {
      LogPrint(eLogError, "I2PControl: Exception when handle request: ", m_Head.error);
      Reply(control::ErrorReply(control::ERROR_PARSE, m_Head.error));
      return;
    }
    // Body bytes that came in with the head are already out of the socket; they are kept and count
    // towards the length.
    m_Body = received.substr(m_Head.bodyOffset);
    ReadBody();
  }

  void ReadBody() {
    size_t n = control::NextBodyRead(m_Head, m_Body.size());
    if (!n) {
      Answer(m_Body);
      return;
    }
    auto self = this->shared_from_this();
    asio::async_read(m_Stream, asio::buffer(m_Buffer.data(), n),
                     [self](const boost::system::error_code& ec, size_t got) { self->HandleBody(ec, got); });
  }

  void HandleBody(const boost::system::error_code& ec, size_t got) {
    if (m_Closed) return;
    // async_read gives fewer than n bytes only with an error, so the bytes are appended before ec
    // is looked at: 300 bytes followed by an end of stream still count.
    m_Body.append(m_Buffer.data(), got);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      Answer(m_Body);  // the client sent all it will: what came is the body
    } else if (ec) {
      LogPrint(eLogError, "I2PControl: Exception when handle request: ", ec.message());
      Reply(control::ErrorReply(control::ERROR_PARSE, ec.message()));
    } else {
      ReadBody();
    }
  }

  void Answer(const std::string& json) {
    // This call runs on the loop's thread, so other connections wait until it returns. An empty
    // reply closes the connection with nothing sent.
    std::string reply = m_Methods.HandleRequest(json);
    if (reply.empty()) {
      Close();
      return;
    }
    Reply(std::move(reply));
  }

  void Reply(std::string json) {
    ArmDeadline();  // a reseed may have taken the whole first deadline
    // async_write does not copy the text, so it stays in m_Reply until the handler has run. Only
    // an HTTP request gets a head in front of the JSON.
    m_Reply = m_Http ? control::HttpReplyHead(json.size(), std::time(nullptr)) + json : std::move(json);
    auto self = this->shared_from_this();
    asio::async_write(m_Stream, asio::buffer(m_Reply), [self](const boost::system::error_code& ec, size_t) {
      if (ec && !self->m_Closed) LogPrint(eLogError, "I2PControl: Write error: ", ec.message());
      self->Close();
    });
  }

  // No TLS closure: the socket is released and a second request never read.
  void Close() {
    if (m_Closed) return;
    m_Closed = true;
    // Cancelling the wait releases the timer handler's reference, which would otherwise keep the
    // object until the deadline. Closing the socket likewise aborts a pending handshake, read or
    // write, whose handler then finds m_Closed set.
    m_Deadline.cancel();
    boost::system::error_code ignored;
    m_Stream.lowest_layer().close(ignored);
  }

  asio::ssl::stream<Socket> m_Stream;
  asio::steady_timer m_Deadline;
  std::chrono::milliseconds m_DeadlineLength;
  I2PControlMethods& m_Methods;
  std::array<char, control::REQUEST_BUFFER_SIZE> m_Buffer{};
  bool m_Http = false, m_Closed = false;
  control::HttpHead m_Head;
  std::string m_Body, m_Reply;
};

// A file at the socket's path goes only when it is a stale socket: any other
// file is someone's data.
void ClearSocketPath(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a socket is refused like a plain file.
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    LogPrint(eLogError, "I2PControl: ", path, " exists and is not a socket");
    throw std::runtime_error(path + " exists and is not a socket");
  }
  ::unlink(path.c_str());
}

std::string InDataDir(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return i2p::fs::DataDirPath(path);
}

}  // namespace

I2PControlSettings ReadI2PControlSettings(const std::string& address, int port) {
  I2PControlSettings s;
  s.address = address;
  s.port = port;
  i2p::config::GetOption("i2pcontrol.password", s.password);
  i2p::config::GetOption("i2pcontrol.cert", s.certPath);
  i2p::config::GetOption("i2pcontrol.key", s.keyPath);
  s.certPath = InDataDir(s.certPath);
  s.keyPath = InDataDir(s.keyPath);
  return s;
}

struct I2PControlService::Impl {
  Impl(const I2PControlSettings& settings, std::unique_ptr<I2PControlRouter> r)
      : router(std::move(r)),
        deadline(settings.requestDeadline),
        shutdownTimer(service),
        methods(*router, settings.password, [this](int seconds) { ArmShutdown(seconds); }),
        ssl(SslContext::tls) {
    // The listener comes before the certificate: an address that cannot be bound throws before a
    // key may have to be generated.
    if (settings.port != 0) {
      auto acceptor = std::shared_ptr<asio::ip::tcp::acceptor>(
          i2p::util::BindAcceptor(service, settings.address, settings.port));
      tcpLoop = i2p::util::AcceptLoop::Create(
          acceptor, [this](i2p::util::AcceptLoop::Socket socket) { AcceptedTcp(std::move(socket)); },
          [](const boost::system::error_code& ec) { LogPrint(eLogError, "I2PControl: Accept error: ", ec.message()); });
    } else {
      ClearSocketPath(settings.address);
      localPath = settings.address;
      localAcceptor = std::make_unique<LocalProtocol::acceptor>(service, LocalProtocol::endpoint(localPath));
    }
    ssl.set_options(SslContext::default_workarounds);
    LoadCertificate(ssl, settings.certPath, settings.keyPath);
  }

  // Arming the timer again cancels the wait; a cancelled wait stops the
  // router too, so a second shutdown request stops it at once.
  void ArmShutdown(int seconds) {
    shutdownTimer.expires_after(std::chrono::seconds(seconds));
    shutdownTimer.async_wait([this](const boost::system::error_code&) { router->StopRouter(); });
  }

  void AcceptedTcp(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    LogPrint(eLogDebug, "I2PControl: New request from ", peer);
    std::make_shared<Connection<asio::ip::tcp::socket>>(std::move(socket), ssl, methods, deadline)->Start();
  }

  void AcceptLocal() {
    localAcceptor->async_accept([this](const boost::system::error_code& ec, LocalProtocol::socket socket) {
      if (ec == asio::error::operation_aborted || !localAcceptor->is_open()) return;
      if (ec) {
        LogPrint(eLogError, "I2PControl: Accept error: ", ec.message());
        RetryLocal(ec);
        return;
      }
      // The next accept is armed first: an exception while this connection is set up goes to Run,
      // and the listener still accepts afterwards.
      AcceptLocal();
      boost::system::error_code ignored;
      LogPrint(eLogDebug, "I2PControl: New request from ", socket.remote_endpoint(ignored).path());
      std::make_shared<Connection<LocalProtocol::socket>>(std::move(socket), ssl, methods, deadline)->Start();
    });
  }

  // Out of descriptors, accepting at once would fail at once.
  void RetryLocal(const boost::system::error_code& ec) {
    if (i2p::util::IsTransientAcceptError(ec)) {
      AcceptLocal();
      return;
    }
    retryTimer.expires_after(i2p::util::ACCEPT_RETRY_INTERVAL);
    retryTimer.async_wait([this](const boost::system::error_code& e) {
      if (!e) AcceptLocal();
    });
  }

  void Run() {
    i2p::util::SetThreadName("I2PC");
    // An exception from a handler leaves run() but does not stop the io_context, so calling run()
    // again goes on with the remaining handlers. Once running is false, the loop ends.
    while (running) {
      try {
        service.run();
      } catch (const std::exception& ex) {
        LogPrint(eLogError, "I2PControl: Runtime exception: ", ex.what());
      }
    }
  }

  std::unique_ptr<I2PControlRouter> router;
  std::chrono::milliseconds deadline;
  asio::io_context service;
  // Keeps run() from returning when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{service.get_executor()};
  asio::steady_timer shutdownTimer, retryTimer{service};
  I2PControlMethods methods;
  SslContext ssl;
  std::shared_ptr<i2p::util::AcceptLoop> tcpLoop;
  std::unique_ptr<LocalProtocol::acceptor> localAcceptor;
  std::string localPath;
  std::atomic<bool> running{false};
  std::unique_ptr<std::thread> thread;
};

I2PControlService::I2PControlService(const std::string& address, int port)
    : I2PControlService(ReadI2PControlSettings(address, port), MakeRunningRouter()) {}

I2PControlService::I2PControlService(const I2PControlSettings& settings, std::unique_ptr<I2PControlRouter> router)
    : m_Impl(std::make_unique<Impl>(settings, std::move(router))) {}

// Destroying a joinable std::thread would end the process, so the thread is joined first.
I2PControlService::~I2PControlService() { Stop(); }

void I2PControlService::Start() {
  if (m_Impl->running) return;
  // Before the thread starts, nothing runs on the loop yet.
  if (m_Impl->tcpLoop) m_Impl->tcpLoop->Start();
  if (m_Impl->localAcceptor) m_Impl->AcceptLocal();
  // Set before the thread exists, or Run could find it false and leave at once.
  m_Impl->running = true;
  m_Impl->thread = std::make_unique<std::thread>([impl = m_Impl.get()] { impl->Run(); });
}

void I2PControlService::Stop() {
  if (!m_Impl->running) return;
  // Cleared before stop(), or Run could see it still true and call run() again. Because of the
  // join, Stop cannot be called from a handler on that thread.
  m_Impl->running = false;
  m_Impl->service.stop();
  m_Impl->thread->join();
  m_Impl->thread.reset();
  // The thread has ended: the loop and the acceptors may be closed from here.
  if (m_Impl->tcpLoop) m_Impl->tcpLoop->Stop();
  if (m_Impl->localAcceptor) {
    boost::system::error_code ignored;
    // Closing a UNIX socket leaves its file on disk, so the path is removed as well.
    m_Impl->localAcceptor->close(ignored);
    ::unlink(m_Impl->localPath.c_str());
  }
}

}  // namespace client
}  // namespace i2p
