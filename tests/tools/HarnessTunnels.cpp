#include "tools/HarnessTunnels.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/Log.h"
#include "daemon/Wiring.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace harness {

namespace {

class TunnelsFile {
 public:
  explicit TunnelsFile(std::string path) : m_Path(std::move(path)) {}

  void Start() { m_Thread = std::thread([this] { Run(); }); }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Stopping = true;
    }
    m_Cond.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(m_Mutex);
    while (!m_Stopping) {
      Write();
      m_Cond.wait_for(l, std::chrono::seconds(2), [this] { return m_Stopping; });
    }
  }

  template <class TTunnel>
  static void Describe(std::ostream& out, const char* direction, const TTunnel& tunnel) {
    auto pool = tunnel->GetTunnelPool();
    const char* owner = !pool ? "none" : pool == i2p::tunnel::tunnels.GetExploratoryPool() ? "exploratory" : "other";
    out << direction << ' ' << tunnel->GetTunnelID() << ' ' << static_cast<int>(tunnel->GetState()) << ' ' << owner;
    tunnel->VisitTunnelHops([&out](std::shared_ptr<const i2p::data::IdentityEx> hop) {
      out << ' ' << (hop ? hop->GetIdentHash().ToBase64() : std::string("-"));
    });
    out << '\n';
  }

  void Write() {
    std::ostringstream out;
    for (const auto& t : i2p::tunnel::tunnels.GetInboundTunnels()) Describe(out, "in", t);
    for (const auto& t : i2p::tunnel::tunnels.GetOutboundTunnels()) Describe(out, "out", t);
    std::string tmp = m_Path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << out.str();
      if (!f) {
        LogPrint(eLogError, "HarnessTunnels: Can't write ", tmp);
        return;
      }
    }
    if (std::rename(tmp.c_str(), m_Path.c_str()))
      LogPrint(eLogError, "HarnessTunnels: Can't replace ", m_Path);
  }

  std::string m_Path;
  std::thread m_Thread;
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Stopping = false;
};

TunnelsFile* g_File = nullptr;

}  // namespace

void StartTunnels() {
  const char* path = std::getenv("VANTRO_HARNESS_TUNNELS");
  if (!path || !*path) return;
  if (std::getenv("VANTRO_TRAFFIC_PEER") || std::getenv("VANTRO_TRAFFIC_RECEIVED")) {
    LogPrint(eLogError, "HarnessTunnels: The traffic mode takes the tunnels' messages; tunnels stay off");
    return;
  }
  LogPrint(eLogInfo, "Harness: Starting Tunnels");
  i2p::util::WireTunnels(i2p::tunnel::tunnels);
  i2p::tunnel::tunnels.Start();
  g_File = new TunnelsFile(path);
  g_File->Start();
}

void StopTunnels() {
  if (!g_File) return;
  g_File->Stop();
  delete g_File;
  g_File = nullptr;
  i2p::tunnel::tunnels.Stop();
  i2p::util::UnwireTunnels(i2p::tunnel::tunnels);
}

}  // namespace harness
