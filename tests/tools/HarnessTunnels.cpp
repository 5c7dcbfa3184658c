/*
 * Runs the tunnel layer inside the harness and has a background thread list its tunnels into a
 * file. The writer thread and the hop selection share one flag: the listing raises g_ViaReached,
 * and the database wrapper reads it to decide whether inbound tunnels still need steering.
 * Starting goes from wiring through the optional wrapper to the tunnels and then the writer.
 * Stopping ends the writer first, because it walks the tunnel lists, and only then takes the layer
 * apart.
 */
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

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/Log.h"
#include "daemon/Wiring.h"
#include "data/RouterInfo.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelNetDb.h"
#include "tunnel/TunnelPool.h"

namespace harness {

namespace {

// Set once an exploratory inbound tunnel through the router of
// VANTRO_HARNESS_TUNNELS_VIA is listed.
std::atomic<bool> g_ViaReached{false};

// The tunnel layer's database with the router of VANTRO_HARNESS_TUNNELS_VIA
// steered: never an outbound hop, and the first inbound hop while none of
// the listed inbound tunnels goes through it.
class ViaNetDb : public i2p::tunnel::TunnelNetDb {
 public:
  ViaNetDb(std::shared_ptr<i2p::tunnel::TunnelNetDb> inner, const i2p::data::IdentHash& via)
      : m_Inner(std::move(inner)), m_Via(via) {}

  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const override {
    return m_Inner->FindRouter(ident);
  }
  void RequestRouter(const i2p::data::IdentHash& ident) override { m_Inner->RequestRouter(ident); }
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomRouter(std::shared_ptr<const i2p::data::RouterInfo> previous,
                                                               bool reverse, bool endpoint, bool clientTunnel,
                                                               i2p::data::PeerOrdering* ordering) const override {
    // The lambda holds references to this call's arguments, which is fine because Steer calls it
    // before returning and doesn't keep it. Steer may call it several times for one request.
    return Steer(previous, reverse, endpoint, [&] {
      return m_Inner->GetRandomRouter(previous, reverse, endpoint, clientTunnel, ordering);
    });
  }
  std::shared_ptr<const i2p::data::RouterInfo> GetHighBandwidthRandomRouter(
      std::shared_ptr<const i2p::data::RouterInfo> previous, bool reverse, bool endpoint,
      i2p::data::PeerOrdering* ordering) const override {
    return Steer(previous, reverse, endpoint,
                 [&] { return m_Inner->GetHighBandwidthRandomRouter(previous, reverse, endpoint, ordering); });
  }
  bool IsBad(const i2p::data::RouterInfo& router) const override { return m_Inner->IsBad(router); }
  void TunnelNonReplied(const i2p::data::IdentHash& ident, int numHops) override {
    m_Inner->TunnelNonReplied(ident, numHops);
  }

 private:
  // Wraps one random choice of the inner database. The callers pass their reverse flag as inbound,
  // so true means the hops are picked for an inbound tunnel.
  template <class TChoose>
  std::shared_ptr<const i2p::data::RouterInfo> Steer(const std::shared_ptr<const i2p::data::RouterInfo>& previous,
                                                     bool inbound, bool endpoint, TChoose choose) const {
    if (inbound) {
      bool fromUs = previous && previous->GetIdentHash() == i2p::context.GetIdentHash();
      // Only the hop picked right after our own router is forced, and not when it would be the
      // endpoint. If the database doesn't know the router yet, the ordinary choice below applies
      // and a later build tries again.
      if (fromUs && !endpoint && !g_ViaReached)
        if (auto via = m_Inner->FindRouter(m_Via)) return via;
      return choose();
    }
    // The database picks at random: a few draws find another router.
    for (int i = 0; i < 16; i++) {
      // A null result is handed on at once, since there was nothing to choose. If the steered
      // router were one of two equally likely candidates, all 16 draws would hit it once in 65,536
      // requests.
      auto r = choose();
      if (!r || r->GetIdentHash() != m_Via) return r;
    }
    // No hop at all is preferred to the router that outbound tunnels must avoid.
    return nullptr;
  }

  std::shared_ptr<i2p::tunnel::TunnelNetDb> m_Inner;
  i2p::data::IdentHash m_Via;
};

class TunnelsFile {
 public:
  TunnelsFile(std::string path, std::unique_ptr<i2p::data::IdentHash> via)
      : m_Path(std::move(path)), m_Via(std::move(via)) {}

  // The thread works on this object, so Stop has to join it before the object is deleted.
  void Start() { m_Thread = std::thread([this] { Run(); }); }

  void Stop() {
    {
      // Run holds the mutex while it writes, so this waits for a listing in progress to be
      // finished.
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
      // Gives up the mutex while waiting, which is what lets Stop in. The predicate ends the wait
      // early only for a stop, not for a spurious wakeup.
      m_Cond.wait_for(l, std::chrono::seconds(2), [this] { return m_Stopping; });
    }
  }

  // Whether tunnel is an established exploratory one through via.
  template <class TTunnel>
  static bool GoesThrough(const TTunnel& tunnel, const i2p::data::IdentHash& via) {
    if (tunnel->GetTunnelPool() != i2p::tunnel::tunnels.GetExploratoryPool() || !tunnel->IsEstablished()) return false;
    bool through = false;
    tunnel->VisitTunnelHops([&](std::shared_ptr<const i2p::data::IdentityEx> hop) {
      // The visit goes on after a match, so an earlier hit must be kept. A hop may come without an
      // identity and then counts as no match.
      through = through || (hop && hop->GetIdentHash() == via);
    });
    return through;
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
    for (const auto& t : i2p::tunnel::tunnels.GetInboundTunnels()) {
      Describe(out, "in", t);
      // The flag is raised before the file is replaced: a reader who finds this tunnel established
      // in the file can rely on steering being over. Nothing here lowers it again, even if the
      // tunnel is lost later.
      if (m_Via && GoesThrough(t, *m_Via)) g_ViaReached = true;
    }
    for (const auto& t : i2p::tunnel::tunnels.GetOutboundTunnels()) Describe(out, "out", t);
    std::string tmp = m_Path + ".tmp";
    {
      // The inner block closes the stream, and so flushes it, before the rename below makes the
      // file visible under its final name.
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
  // Null when no router is steered; Write then skips the search through the hops.
  std::unique_ptr<i2p::data::IdentHash> m_Via;
  std::thread m_Thread;
  // Guards m_Stopping; the path and the hash don't change after construction.
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Stopping = false;
};

// Also tells whether the tunnels were started: while it is null, StopTunnels does nothing.
TunnelsFile* g_File = nullptr;

}  // namespace

void StartTunnels() {
  const char* path = std::getenv("VANTRO_HARNESS_TUNNELS");
  if (!path || !*path) return;
  if (std::getenv("VANTRO_TRAFFIC_PEER") || std::getenv("VANTRO_TRAFFIC_RECEIVED")) {
    LogPrint(eLogError, "HarnessTunnels: The traffic mode takes the tunnels' messages; tunnels stay off");
    return;
  }
  std::unique_ptr<i2p::data::IdentHash> via;
  if (const char* v = std::getenv("VANTRO_HARNESS_TUNNELS_VIA"); v && *v) {
    via = std::make_unique<i2p::data::IdentHash>();
    // A router hash is 32 bytes, so any other decoded length is refused. This happens before
    // anything is wired, which leaves nothing to undo.
    if (via->FromBase64(v) != 32) {
      LogPrint(eLogError, "HarnessTunnels: VANTRO_HARNESS_TUNNELS_VIA is not a router hash: ", v);
      return;
    }
  }
  LogPrint(eLogInfo, "Harness: Starting Tunnels");
  i2p::util::WireTunnels(i2p::tunnel::tunnels);
  // Wraps the database that is set at this point, and does so before Start so that the first
  // builds are steered too. The wrapper keeps its own copy of the hash, so via can still be moved
  // into the writer below.
  if (via) i2p::tunnel::SetTunnelNetDb(std::make_shared<ViaNetDb>(i2p::tunnel::GetTunnelNetDb(), *via));
  i2p::tunnel::tunnels.Start();
  g_File = new TunnelsFile(path, std::move(via));
  g_File->Start();
}

void StopTunnels() {
  if (!g_File) return;
  g_File->Stop();
  delete g_File;
  g_File = nullptr;
  i2p::tunnel::tunnels.Stop();
  i2p::tunnel::SetTunnelNetDb(nullptr);
  i2p::util::UnwireTunnels(i2p::tunnel::tunnels);
}

}  // namespace harness
