/*
 * Keeps one replaceable factory per transport kind and creates servers from them. Registration and
 * creation meet in a single mutex-guarded record; where no factory yields a server, an idle one
 * stands in, so callers get a usable object either way.
 */
#include "transport/TransportServers.h"

#include <mutex>

#include "base/Log.h"

namespace i2p {
namespace transport {

namespace {

class IdleServer : public TransportServer {
 public:
  // Keeps the pointer, not a copy, so name must outlive the server; the string literals passed
  // below do.
  explicit IdleServer(const char* name) : m_Name(name) {}
  void Start() override {
    LogPrint(eLogInfo, "Transports: ", m_Name, " server is not available, no sessions over it");
  }
  void Stop() override {}
  int GetVersion() const override { return 2; }
  bool Connect(std::shared_ptr<const i2p::data::RouterInfo>,
               std::shared_ptr<const i2p::data::RouterInfo::Address>) override {
    return false;
  }

 private:
  const char* m_Name;
};

struct Factories {
  std::mutex mutex;
  TransportServerFactory ntcp2, ssu2;
};

Factories& GetFactories() {
  // Built on first use, which lets other static initialisers register factories regardless of
  // initialisation order.
  static Factories factories;
  return factories;
}

}  // namespace

void SetTransportServerFactory(TransportServerKind kind, TransportServerFactory factory) {
  auto& f = GetFactories();
  std::lock_guard<std::mutex> l(f.mutex);
  (kind == TransportServerKind::eNTCP2 ? f.ntcp2 : f.ssu2) = std::move(factory);
}

std::unique_ptr<TransportServer> CreateTransportServer(TransportServerKind kind) {
  // The factory is copied under the lock but run after its release, so it may itself call these
  // functions without deadlocking on the mutex.
  TransportServerFactory factory;
  {
    auto& f = GetFactories();
    std::lock_guard<std::mutex> l(f.mutex);
    factory = kind == TransportServerKind::eNTCP2 ? f.ntcp2 : f.ssu2;
  }
  if (factory) {
    auto server = factory();
    // A factory that returns null also ends in the idle server.
    if (server) return server;
  }
  return std::make_unique<IdleServer>(kind == TransportServerKind::eNTCP2 ? "NTCP2" : "SSU2");
}

}  // namespace transport
}  // namespace i2p
