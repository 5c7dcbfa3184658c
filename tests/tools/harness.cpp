// A router process for tests that runs the router's initialisation and then
// only the router context, the network database and the transports (and the
// tunnels when asked): no client services, no console. Lookups a test wants are named in
// the environment (tools/HarnessLookup.h). Tests start two or more of these,
// each with its own data folder, network id and loopback addresses, and
// stop them with SIGTERM or SIGINT. SIGTSTP and SIGCONT take the router
// offline and back, as they do the daemon (a new peer test at SIGCONT);
// "Harness: Offline" and "Harness: Online" follow. Send the second once the
// first is logged: of two pending at once, SIGCONT is taken first.
//
// It takes the router's own command line. Logging goes where the options
// say; "Harness: Running" marks the end of the start. With VANTRO_TRAFFIC_*
// in the environment it also exchanges test traffic (HarnessTraffic.h).
// VANTRO_HARNESS_EXPLORE_AFTER=S starts exploring S seconds after the start
// instead of the router's 55, for tests that wait for exploration.
// VANTRO_HARNESS_FIRST=ntcp2|ssu2 fixes which transport the router tries
// first on a peer that has both, where the router tosses a coin.
// VANTRO_HARNESS_TUNNELS=FILE runs the tunnels too (tools/HarnessTunnels.h),
// and VANTRO_HARNESS_DESTINATIONS=FILE client destinations on them
// (tools/HarnessDestinations.h), which carry streams when asked
// (tools/HarnessStreams.h).

#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/Config.h"
#include "base/Log.h"
#include "crypto/ElGamal.h"
#include "daemon/Daemon.h"
#include "daemon/Wiring.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"
#include "router/RouterContext.h"
#include "tools/HarnessDestinations.h"
#include "tools/HarnessLookup.h"
#include "tools/HarnessTraffic.h"
#include "tools/HarnessTunnels.h"
#include "transport/Transports.h"

namespace {

void SetFirstTransport(i2p::transport::Transports& transports) {
  using First = i2p::transport::Transports::FirstTransport;
  const char* first = std::getenv("VANTRO_HARNESS_FIRST");
  if (!first) return;
  const std::string name = first;
  if (name == "ntcp2" || name == "ssu2") {
    transports.SetFirstTransport(name == "ssu2" ? First::SSU2 : First::NTCP2);
    LogPrint(eLogInfo, "Harness: ", name == "ssu2" ? "SSU2" : "NTCP2", " first");
  } else
    LogPrint(eLogError, "Harness: VANTRO_HARNESS_FIRST=", name, " is neither ntcp2 nor ssu2");
}

class Harness : public i2p::util::Daemon_Singleton {
 public:
  bool start() override {
    i2p::log::Logger().Start();
    if (const char* after = std::getenv("VANTRO_HARNESS_EXPLORE_AFTER"))
      i2p::data::SetExplorationStartDelay(std::stoi(after));
    LogPrint(eLogInfo, "Harness: Starting NetDB");
    i2p::util::WireNetDb(i2p::data::netdb);
    i2p::data::netdb.Start();
    bool ntcp2 = true, ssu2 = true;
    i2p::config::GetOption("ntcp2.enabled", ntcp2);
    i2p::config::GetOption("ssu2.enabled", ssu2);
    LogPrint(eLogInfo, "Harness: Starting Transports");
    auto& transports = i2p::transport::transports;
    SetFirstTransport(transports);
    i2p::util::WireTransportServers();  // as the daemon does
    transports.Start(ntcp2, ssu2);
    i2p::util::WireTransports(transports);
    if (!transports.IsBoundNTCP2() && !transports.IsBoundSSU2()) {
      LogPrint(eLogCritical, "Harness: Failed to start Transports");
      i2p::util::UnwireTransports(transports);
      transports.Stop();
      i2p::data::netdb.Stop();
      i2p::util::UnwireNetDb(i2p::data::netdb);
      i2p::util::UnwireRouterContext(i2p::context);
      i2p::log::Logger().Stop();
      return false;
    }
    harness::StartTunnels();
    LogPrint(eLogInfo, "Harness: Starting Router context");
    i2p::context.Start();
    harness::StartDestinations();
    harness::StartLookups();
    harness::StartTraffic();
    LogPrint(eLogInfo, "Harness: Running");
    return true;
  }

  bool stop() override {
    LogPrint(eLogInfo, "Harness: Stopping");
    harness::StopTraffic();
    harness::StopDestinations();
    i2p::context.Stop();
    harness::StopTunnels();
    i2p::util::UnwireTransports(i2p::transport::transports);
    i2p::transport::transports.Stop();
    i2p::data::netdb.Stop();
    i2p::util::UnwireNetDb(i2p::data::netdb);
    i2p::util::UnwireRouterContext(i2p::context);
    i2p::crypto::TerminateCrypto();
    LogPrint(eLogInfo, "Harness: Stopped");
    i2p::log::Logger().Stop();
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGTSTP);
  sigaddset(&signals, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Harness harness;
  if (!harness.init(argc, argv)) return 0;
  if (!harness.start()) return 1;
  int sig = 0;
  for (;;) {
    sigwait(&signals, &sig);
    // as the daemon: offline and back, which tests the reachability again
    if (sig == SIGTSTP) {
      i2p::transport::transports.SetOnline(false);
      LogPrint(eLogInfo, "Harness: Offline");
    } else if (sig == SIGCONT) {
      i2p::transport::transports.SetOnline(true);
      LogPrint(eLogInfo, "Harness: Online");
    } else
      break;
  }
  LogPrint(eLogInfo, "Harness: Got signal ", sig);
  harness.stop();
  return 0;
}
