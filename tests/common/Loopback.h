#ifndef TESTS_COMMON_LOOPBACK_H
#define TESTS_COMMON_LOOPBACK_H

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
uint16_t FreeLoopbackPort();
// The same for UDP.
uint16_t FreeLoopbackUDPPort();
// n different free ports: the kernel may hand a port it just freed out again,
// so two calls of the above can give the same one (fewer on failure).
std::vector<uint16_t> FreeLoopbackPorts(size_t n, bool udp = false);

// The port of the first whole "PORT <n>" line in a helper server's output;
// 0 while there is none (the line may still be arriving).
uint16_t ListeningPort(const std::string& output);

// A loopback port held by a listening socket for the object's life.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  uint16_t Port() const { return m_Port; }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

}  // namespace testutil

#endif
