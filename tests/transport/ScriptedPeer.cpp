/*
 * Plays one side of a socket exchange on a thread of its own. The connected descriptor goes into
 * m_Fd before the script is called, and the script's reads and writes all work on that one
 * descriptor, so connections are served one after another. The last connection stays open when its
 * script ends; the destructor therefore joins the thread first and closes the descriptor after.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace proxytest {

namespace {
constexpr int kDeadlineSeconds = 5;

void SetReadDeadline(int fd) {
  timeval tv{kDeadlineSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Sends time out too, so a script whose client stops reading also comes to an end.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}
}  // namespace

Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ScriptedPeer::~ScriptedPeer() {
  Join();
  Close();
}

uint16_t ScriptedPeer::Listen(Script script, int connections) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return 0;
  // The port stays 0, so bind picks a free one and getsockname writes it back into addr for the
  // return value.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(listener, 1) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    close(listener);
    return 0;
  }
  // The socket is already listening here, so a client can connect as soon as it has the port, even
  // before the thread reaches accept.
  m_Thread = std::thread([this, listener, script, connections] {
    for (int i = 0; i < connections; i++) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, kDeadlineSeconds * 1000) != 1) break;
      m_Fd = accept(listener, nullptr, nullptr);
      if (m_Fd < 0) break;
      m_Accepted++;
      SetReadDeadline(m_Fd);
      script(*this);
      if (i + 1 < connections) Close();
    }
    close(listener);
  });
  return ntohs(addr.sin_port);
}

void ScriptedPeer::Adopt(int fd, Script script) {
  m_Fd = fd;
  SetReadDeadline(fd);
  m_Thread = std::thread([this, script] { script(*this); });
}

void ScriptedPeer::Join() {
  if (m_Thread.joinable()) m_Thread.join();
}

Bytes ScriptedPeer::Read(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(m_Fd, out.data() + got, n - got, 0);
    // A deadline gives -1 and a closed stream gives 0; both leave a short result of got bytes.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string ScriptedPeer::ReadUntil(const std::string& delimiter) {
  std::string out;
  char c;
  // Taking one byte at a time leaves whatever follows the delimiter in the socket for the next
  // read.
  while (out.size() < 65536 && recv(m_Fd, &c, 1, 0) == 1) {
    out += c;
    if (out.size() >= delimiter.size() && out.compare(out.size() - delimiter.size(), delimiter.size(), delimiter) == 0)
      break;
  }
  return out;
}

size_t ScriptedPeer::ReadToEnd() {
  size_t total = 0;
  char buf[1024];
  ssize_t r;
  while ((r = recv(m_Fd, buf, sizeof(buf), 0)) > 0) total += static_cast<size_t>(r);
  return total;
}

bool ScriptedPeer::Write(const Bytes& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE and kill the test
    // process instead of making Write return false.
    ssize_t r = send(m_Fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

void ScriptedPeer::Close() {
  if (m_Fd >= 0) {
    close(m_Fd);
    m_Fd = -1;
  }
}

}  // namespace proxytest
