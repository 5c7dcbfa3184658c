/*
 * Finds loopback ports for tests and reads the port a program reports in its output. Free ports
 * come from binding to port 0 and asking which number the kernel chose, while BusyPort keeps its
 * listening socket open until destruction so that the port stays taken.
 */
#include "common/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace testutil {

namespace {

uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // The zeroed sin_port lets the kernel choose; any failure leaves the result at 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

uint16_t FreeLoopbackPort() { return FreePort(SOCK_STREAM); }

uint16_t FreeLoopbackUDPPort() { return FreePort(SOCK_DGRAM); }

std::vector<uint16_t> FreeLoopbackPorts(size_t n, bool udp) {
  std::vector<uint16_t> ports;
  // Each port is released before the next is asked for, so numbers can repeat and are filtered.
  // Three ports get at most 300 tries, after which the list may be shorter than n.
  for (size_t tries = 0; ports.size() < n && tries < 100 * n; tries++) {
    uint16_t p = FreePort(udp ? SOCK_DGRAM : SOCK_STREAM);
    if (p && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

BusyPort::BusyPort() {
  m_Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(m_Fd, 1) == 0 &&
      getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    m_Port = ntohs(a.sin_port);
}

BusyPort::~BusyPort() {
  if (m_Fd >= 0) close(m_Fd);
}

uint16_t ListeningPort(const std::string& output) {
  size_t at = output.find("PORT ");
  // Without the newline the number may still be incomplete: "PORT 80" could be the start of "PORT
  // 8080".
  if (at == std::string::npos || output.find('\n', at) == std::string::npos) return 0;
  uint16_t port = 0;
  const char* begin = output.data() + at + 5;
  auto [end, ec] = std::from_chars(begin, output.data() + output.size(), port);
  // A value above 65535 sets ec, so it gives 0 just like missing digits.
  return ec == std::errc() && end != begin ? port : 0;
}

}  // namespace testutil
