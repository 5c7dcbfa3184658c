// The web console is not built yet; its stand-in must not leave a client (a
// browser on 7070, say) waiting on a socket that no one reads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/Loopback.h"
#include "console/HTTPServer.h"

namespace {

enum class Seen { eNoConnection, eClosed, eStillOpen };

// Connects to 127.0.0.1:port, sends a request and waits up to a second for
// the far end to close.
Seen Probe(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Seen::eNoConnection;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return Seen::eNoConnection;
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  Seen seen = Seen::eStillOpen;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) > 0) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) seen = Seen::eClosed;
  }
  close(fd);
  return seen;
}

template <typename Service>
void ExpectClosesAtOnce() {
  uint16_t port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  auto service = std::make_unique<Service>("127.0.0.1", port);
  service->Start();
  // every connection, not only the first
  EXPECT_EQ(Probe(port), Seen::eClosed);
  EXPECT_EQ(Probe(port), Seen::eClosed);
  service->Stop();
  EXPECT_EQ(Probe(port), Seen::eNoConnection);
}

}  // namespace

TEST(ConsolePlaceholders, WebConsoleClosesWhatItAccepts) { ExpectClosesAtOnce<i2p::http::HTTPServer>(); }

