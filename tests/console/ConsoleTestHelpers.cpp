/*
 * Gives console tests two ways to reach the console: Handle passes a request straight to
 * HandleRequest, while Talk sends raw bytes over a loopback socket, with Get to build the request
 * and Replies to split what came back. Both can be used with the options and data folder of one
 * process-wide Router, which SetOptions and DataDir create on first use. MarkerSite supplies pages
 * whose short texts show which writer ran and with what token.
 */
#include "ConsoleTestHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Config.h"
#include "base/FS.h"
#include "common/Options.h"
#include "common/TestPaths.h"
#include "router/RouterContext.h"

namespace consoletest {

namespace {

// The data folder with the committed router keys, and the router context on
// them: the main page reads the context's own record.
struct Router {
  std::string dir;
  Router() {
    i2p::config::Init();
    testutil::ParseCommandLine({});
    i2p::config::Finalize();
    dir = testutil::MakeTempDir("console");
    const std::string data = dir + "/data";
    i2p::fs::DetectDataDir(data);
    i2p::fs::Init();
    // The keys must be in place before the context initialises. An ofstream creates no folders, so
    // data has to exist by this point.
    std::ifstream keys(testutil::SourceDir() + "/tests/router/vectors/router.keys", std::ios::binary);
    std::ofstream(data + "/router.keys", std::ios::binary) << keys.rdbuf();
    i2p::context.Init();
  }
};

// The static is built on the first call and shared from then on, so the process has one data
// folder and one context initialisation.
Router& TheRouter() {
  static Router router;
  return router;
}

}  // namespace

void SetOptions(const std::vector<std::string>& args) {
  // Must come first: the Router constructor parses an empty command line, which would wipe args if
  // it ran after them.
  TheRouter();
  testutil::ParseCommandLine(args);
  i2p::config::Finalize();
}

std::string DataDir() { return TheRouter().dir + "/data"; }

std::unique_ptr<i2p::http::ConsoleSite> MarkerSite(i2p::http::RouterControl& control) {
  using i2p::http::Page;
  using i2p::http::QueryParams;
  auto site = std::make_unique<i2p::http::ConsoleSite>();
  // The site keeps a bare pointer, so control must outlive it.
  site->control = &control;
  site->pageHead = [](std::ostream& s) { s << "[head]"; };
  site->pageTail = [](std::ostream& s) { s << "[tail]"; };
  site->mainPage = [](std::ostream& s) { s << "[main]"; };
  // The page's enum value is its index in pages; three are filled here and the others stay as
  // ConsoleSite creates them.
  site->pages[static_cast<size_t>(Page::eCommands)] = [](std::ostream& s, const QueryParams&, uint32_t token) {
    s << "[commands " << token << "]";
  };
  site->pages[static_cast<size_t>(Page::eLocalDestination)] = [](std::ostream& s, const QueryParams& params,
                                                                  uint32_t token) {
    s << "[local_destination " << i2p::http::Param(params, "b32") << " " << token << "]";
  };
  site->pages[static_cast<size_t>(Page::eTunnels)] = [](std::ostream& s, const QueryParams&, uint32_t token) {
    s << "[tunnels " << token << "]";
  };
  return site;
}

i2p::http::HTTPRes Handle(i2p::http::ConsoleSite& site, const std::string& target) {
  i2p::http::HTTPReq request;
  request.uri = target;
  request.AddHeader("Host", "127.0.0.1");
  i2p::http::ConsoleAccess access;
  access.listenAddress = "127.0.0.1";
  return i2p::http::HandleRequest(request, access, "127.0.0.1", site);
}

Exchange Talk(uint16_t port, const std::vector<std::string>& parts, std::chrono::milliseconds deadline,
              std::chrono::milliseconds pause) {
  Exchange ex;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ex;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return ex;
  }
  ex.connected = true;
  // Send results are ignored because the server may close early, and its reply is still worth
  // reading. MSG_NOSIGNAL stops such a close from raising SIGPIPE in the test process.
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) std::this_thread::sleep_for(pause);
    (void)send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Worked out afresh on each round, so a server that trickles bytes cannot stretch the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      ex.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as closed; running out of time leaves closed false, which lets a test tell
    // the two apart.
    if (n == 0 || errno == ECONNRESET) ex.closed = true;
    break;
  }
  close(fd);
  return ex;
}

std::string Get(const std::string& target, const std::vector<std::string>& headers) {
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  // The extra line break is the empty line that ends the head.
  return request + "\r\n";
}

std::vector<i2p::http::HTTPRes> Replies(const std::string& received) {
  std::vector<i2p::http::HTTPRes> replies;
  // A view that shrinks from the front as replies are taken off, so received itself is not copied.
  std::string_view rest(received);
  while (!rest.empty()) {
    i2p::http::HTTPRes reply;
    int head = reply.parse(rest);
    if (head <= 0) break;
    auto length = reply.content_length();
    // A length that is not above zero counts as an empty body.
    size_t body = length > 0 ? static_cast<size_t>(length) : 0;
    // A body cut short ends the list. With a head of 100 bytes and a length of 60, 150 bytes yield
    // no reply, while 230 yield one and leave 70 to parse.
    if (rest.size() < head + body) break;
    reply.body = std::string(rest.substr(head, body));
    rest.remove_prefix(head + body);
    replies.push_back(std::move(reply));
  }
  return replies;
}

}  // namespace consoletest
