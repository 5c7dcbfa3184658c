/*
 * Gives tests a blocking SAM client over plain loopback sockets, a listener for incoming
 * connections and a fixture that runs a bridge. Client reads go through Fill, which appends what
 * arrives to m_Pending; the readers take their part from that buffer and leave the rest for the
 * next call. A test starts the bridge, and the client context if needed, after SetUp; TearDown
 * stops whichever of them was started.
 */
#include "SAMTestHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "ClientTestHelpers.h"
#include "client/ClientContext.h"
#include "common/Loopback.h"
#include "protocols/sam/SAMSocket.h"

namespace samtest {

// A failed connect throws nothing: m_Fd becomes -1, after which sends do nothing and Fill returns
// false at once.
SamClient::SamClient(uint16_t port) {
  m_Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (m_Fd >= 0 && connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Close();
}

// The client takes ownership of fd and closes it when destroyed.
std::unique_ptr<SamClient> SamClient::FromFd(int fd) {
  std::unique_ptr<SamClient> c(new SamClient());
  c->m_Fd = fd;
  return c;
}

SamClient::~SamClient() { Close(); }

Listener::Listener() {
  m_Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port was left 0, so the system picks a free one and getsockname reads it back.
  if (bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_Fd, 16) == 0 &&
      getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    m_Port = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (m_Fd >= 0) close(m_Fd);
}

std::unique_ptr<SamClient> Listener::Accept(std::chrono::milliseconds deadline) {
  pollfd p{m_Fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return nullptr;
  int fd = accept(m_Fd, nullptr, nullptr);
  return fd >= 0 ? SamClient::FromFd(fd) : nullptr;
}

void SamClient::Close() {
  if (m_Fd >= 0) close(m_Fd);
  // Without this reset, the destructor would close the number again, perhaps after another socket
  // had reused it.
  m_Fd = -1;
}

// Ends the connection but keeps the descriptor, so a later read can still see the end and set
// m_Ended.
void SamClient::Shutdown() {
  if (m_Fd >= 0) shutdown(m_Fd, SHUT_RDWR);
}

void SamClient::Send(std::string_view bytes) {
  while (m_Fd >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    auto n = send(m_Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Does at most one recv. False means timeout, end or error, and m_Ended tells a finished
// connection from a mere timeout.
bool SamClient::Fill(std::chrono::steady_clock::time_point until) {
  if (m_Fd < 0 || m_Ended) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // A negative timeout would make poll wait forever.
  if (left.count() <= 0) return false;
  pollfd p{m_Fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  auto n = recv(m_Fd, buf, sizeof(buf), 0);
  if (n <= 0) {
    m_Ended = true;
    return false;
  }
  m_Pending.append(buf, static_cast<size_t>(n));
  return true;
}

// The deadline covers the whole line, however many pieces it comes in. With "A\nB" pending, this
// returns "A" and keeps "B".
std::optional<std::string> SamClient::ReadLine(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto lf = m_Pending.find('\n');
    if (lf != std::string::npos) {
      auto line = m_Pending.substr(0, lf);
      m_Pending.erase(0, lf + 1);
      return line;
    }
    if (!Fill(until)) return std::nullopt;
  }
}

// Returns fewer than n bytes when the deadline passes or the connection ends first.
std::string SamClient::Read(size_t n, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (m_Pending.size() < n && Fill(until)) {
  }
  auto got = m_Pending.substr(0, n);
  m_Pending.erase(0, got.size());
  return got;
}

std::optional<std::string> SamClient::ReadToEnd(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (Fill(until)) {
  }
  // Still open at the deadline: the bytes read so far stay in m_Pending.
  if (!m_Ended) return std::nullopt;
  return std::exchange(m_Pending, std::string());
}

// Bytes left unread by earlier calls count as noise too, and a quiet connection takes the full
// wait.
bool SamClient::Quiet(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (Fill(until)) {
  }
  return m_Pending.empty() && !m_Ended;
}

bool SamClient::Closed(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (Fill(until)) {
  }
  return m_Ended && m_Pending.empty();
}

std::optional<std::string> SamClient::Greet(const std::string& params) {
  return Command(params.empty() ? "HELLO VERSION" : "HELLO VERSION " + params);
}

std::optional<std::string> SamClient::Command(const std::string& line, std::chrono::milliseconds deadline) {
  Send(line + "\n");
  return ReadLine(deadline);
}

void BridgeTest::SetUp() {
  clienttest::UseOptions({"--sam.enabled=false"});
}

void BridgeTest::StartBridge(bool singleThread) {
  m_Bridge = std::make_unique<i2p::client::SAMBridge>("127.0.0.1", 0, testutil::FreeLoopbackUDPPort(), singleThread);
  m_Bridge->Start();
}

void BridgeTest::StartContext() {
  i2p::client::context.Start();
  m_ContextStarted = true;
}

void BridgeTest::TearDown() {
  if (m_Bridge) m_Bridge->Stop();
  m_Bridge.reset();
  if (m_ContextStarted) i2p::client::context.Stop();
}

std::unique_ptr<SamClient> BridgeTest::Connect() { return std::make_unique<SamClient>(Port()); }

std::unique_ptr<SamClient> BridgeTest::Greeted(const std::string& params) {
  auto c = Connect();
  auto reply = c->Greet(params);
  EXPECT_TRUE(reply && reply->rfind("HELLO REPLY RESULT=OK", 0) == 0) << reply.value_or("(none)");
  return c;
}

void BridgeTest::EndConnections(const std::string& name) {
  // Each handler holds its own shared_ptr, keeping the socket alive until the bridge's loop runs
  // it; the call returns without waiting for that.
  for (auto& socket : m_Bridge->ListSockets(name))
    boost::asio::post(m_Bridge->GetService(), [socket] { socket->TerminateClose(); });
}

std::string ReplyValue(const std::string& line, const std::string& key) {
  const std::string word = key + "=";
  size_t at = 0;
  while ((at = line.find(word, at)) != std::string::npos) {
    // The key must start a word: for "ID" in "SID=1 ID=foo", the match at 1 follows an S and is
    // skipped, the one at 6 gives "foo". A missing key and an empty value both give "".
    if (at == 0 || line[at - 1] == ' ') {
      auto end = line.find(' ', at);
      return line.substr(at + word.size(), end == std::string::npos ? std::string::npos : end - at - word.size());
    }
    at += word.size();
  }
  return "";
}

}  // namespace samtest
