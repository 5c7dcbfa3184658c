#include "ClientTestHelpers.h"

#include <dirent.h>

#include <fstream>

#include "BuildTestHelpers.h"
#include "base/Config.h"
#include "common/Options.h"
#include "daemon/FrontEnds.h"

namespace i2p {
namespace client {

void ClientContextTestAccess::AddClientForward(ClientContext& c, std::shared_ptr<I2PUDPClientTunnel> forward) {
  std::lock_guard<std::mutex> l(c.m_ForwardsMutex);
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
  for (const char* name : {"httpproxy.port", "socksproxy.port", "sam.port", "bob.port", "i2cp.port"}) {
    std::string option = std::string("--") + name + "=";
    bool named = false;
    for (const auto& e : extra) named = named || e.rfind(option, 0) == 0;
    if (!named) args.push_back(option + "0");
  }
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
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace clienttest
