/*
 * Prepares the client context for tests and runs a destination on a thread that the fixture owns.
 * UseOptions sets up the router context before it parses the options, and hands over the front
 * ends last. In the fixture the work guard keeps the loop alive between posts; tear-down drops it,
 * joins the thread and then polls what is left on the test thread.
 */
#include "ClientTestHelpers.h"

#include <dirent.h>

#include <fstream>
#include <future>

#include <boost/asio/post.hpp>

#include "BuildTestHelpers.h"
#include "base/Config.h"
#include "common/Loopback.h"
#include "common/Options.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "daemon/FrontEnds.h"

namespace i2p {
namespace client {

void ClientContextTestAccess::AddClientForward(ClientContext& c, std::shared_ptr<I2PUDPClientTunnel> forward) {
  std::lock_guard<std::mutex> l(c.m_ForwardsMutex);
  // A forward already stored under the same local endpoint is replaced.
  c.m_ClientForwards[forward->GetLocalEndpoint()] = forward;
}

void ClientContextTestAccess::AddServerForward(ClientContext& c, const data::IdentHash& ident, int port,
                                               std::shared_ptr<I2PUDPServerTunnel> forward) {
  std::lock_guard<std::mutex> l(c.m_ForwardsMutex);
  c.m_ServerForwards[{ident, port}] = forward;
}

}  // namespace client
}  // namespace i2p

namespace clienttest {

void UseOptions(const std::vector<std::string>& extra) {
  tunneltest::InitTestRouterContext();
  std::vector<std::string> args = extra;
  auto named = [&extra](const std::string& option) {
    for (const auto& e : extra)
      if (e.rfind(option, 0) == 0) return true;
    return false;
  };
  for (const char* name : {"httpproxy.port", "socksproxy.port", "sam.port", "bob.port", "i2cp.port"}) {
    std::string option = std::string("--") + name + "=";
    if (!named(option)) args.push_back(option + "0");
  }
  // The SAM datagram port follows a TCP port of 0 to 65535, the same for
  // every test program that runs at once: it gets a port of its own.
  if (!named("--sam.portudp=")) args.push_back("--sam.portudp=" + std::to_string(testutil::FreeLoopbackUDPPort()));
  testutil::ParseCommandLine(args);
  i2p::config::Finalize();
  i2p::client::context.SetFrontEnds(i2p::util::MakeClientFrontEnds());
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (auto* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread that ended since the directory was read has no comm file to read and is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

void DestinationThreadTest::SetUp() {
  UseOptions();
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  m_Dest = std::make_shared<i2p::client::ClientDestination>(m_Io, keys, false);
  m_Thread = std::thread([this] { m_Io.run(); });
}

void DestinationThreadTest::TearDown() {
  m_Work.reset();
  m_Io.stop();
  m_Thread.join();
  // A stopped context runs nothing in poll(), so it is restarted first; the thread is joined by
  // then, so the leftover handlers run here alone.
  m_Io.restart();
  m_Io.poll();
  m_Dest->SetPostsClosed(true);
  m_Io.poll();
}

void DestinationThreadTest::OnDestinationThread(std::function<void()> f) {
  std::promise<void> done;
  // Capturing by reference is sound because the caller waits below. Don't call this from the
  // destination's own thread: it would wait for a post that the same thread has to run.
  boost::asio::post(m_Io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace clienttest
