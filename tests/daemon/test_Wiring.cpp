// The router's wiring: what each service puts in the lower layers' slots,
// that only the wired instance's unwiring takes it out again, the servers
// the transports create, and the clean-up of the tags folder at start-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "garlic/GarlicServices.h"
#include "i2np/I2NPServices.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"
#include "transport/NTCP2Server.h"
#include "transport/TransportServers.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2.h"
#include "tunnel/Tunnel.h"

namespace {

using i2p::util::UnwireNetDb;
using i2p::util::UnwireRouterContext;
using i2p::util::UnwireTransports;
using i2p::util::UnwireTunnels;
using i2p::util::WireNetDb;
using i2p::util::WireRouterContext;
using i2p::util::WireTransports;
using i2p::util::WireTunnels;

// How many of the slots a service fills are filled now.
size_t FilledByRouterContext() {
  auto e = i2p::GetI2NPRouterEntries();
  return bool(e->ProcessGarlicMessage) + bool(e->ProcessDeliveryStatusMessage) + bool(e->IsFloodfill) +
         bool(e->GetIdentHash) + bool(e->GetSharedRouterInfo);
}

size_t FilledByNetDb() {
  auto msgs = i2p::GetI2NPNetDbEntries();
  auto router = i2p::GetRouterNetDbEntries();
  return bool(msgs->PostI2NPMsg) + bool(msgs->PostDatabaseSearchReplyMsg) + bool(router->GetClosestFloodfill) +
         bool(router->GetNumRouters) + bool(router->GetNumLeaseSets);
}

size_t FilledByTransports() {
  auto netdb = i2p::data::GetNetDbTransportsEntries();
  auto router = i2p::GetRouterTransportsEntries();
  return bool(netdb->IsOnline) + bool(netdb->IsRunning) + bool(netdb->IsConnected) + bool(netdb->IsTrustedRouter) +
         bool(netdb->GetNumPeers) + bool(netdb->RoutesRestricted) + bool(netdb->SendMessage) +
         bool(router->IsOnline) + bool(router->IsConnected) + bool(router->RoutesRestricted) +
         bool(router->SendMessage) + bool(router->GetCongestionLevel) + bool(i2p::garlic::GetGarlicTransports());
}

size_t FilledByTunnels() {
  auto msgs = i2p::GetI2NPTunnelsEntries();
  auto router = i2p::GetRouterTunnelsEntries();
  auto netdb = i2p::data::GetNetDbTunnelsEntries();
  return bool(msgs->PostTunnelData) + bool(msgs->PostTunnelDataList) + bool(msgs->NewI2NPTunnelMessage) +
         bool(router->GetCongestionLevel) + bool(router->GetExploratoryPool) +
         bool(netdb->GetPreciseTunnelCreationSuccessRate) + bool(netdb->GetExploratoryPool);
}

// One service: two instances of it, how the first or the second is wired and
// unwired, and how many slots it fills.
struct Service {
  const char* name;
  size_t slots;
  std::function<size_t()> filled;
  std::function<void(int)> wire, unwire;  // instance 0 or 1
};

template <class T>
Service Of(const char* name, size_t slots, size_t (*filled)(), T (&instances)[2], void (*wire)(T&),
           void (*unwire)(const T&)) {
  return {name, slots, filled, [&instances, wire](int i) { wire(instances[i]); },
          [&instances, unwire](int i) { unwire(instances[i]); }};
}

TEST(Wiring, OnlyTheWiredInstanceUnwiresItsService) {
  // They outlive the test, so that a failed check leaves no entry leading to
  // an object that is gone.
  static i2p::RouterContext contexts[2];
  static i2p::data::NetDb netdbs[2];
  static i2p::transport::Transports transports[2];
  static i2p::tunnel::Tunnels tunnels[2];
  const std::vector<Service> services = {
      Of("router context", 5, FilledByRouterContext, contexts, WireRouterContext, UnwireRouterContext),
      Of("network database", 5, FilledByNetDb, netdbs, WireNetDb, UnwireNetDb),
      Of("transports", 13, FilledByTransports, transports, WireTransports, UnwireTransports),
      Of("tunnels", 7, FilledByTunnels, tunnels, WireTunnels, UnwireTunnels),
  };
  for (const auto& s : services) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.filled(), 0u);
    s.unwire(1);  // never wired
    EXPECT_EQ(s.filled(), 0u);
    s.wire(0);
    EXPECT_EQ(s.filled(), s.slots);
    s.unwire(1);  // another instance, one that never started, leaves them
    EXPECT_EQ(s.filled(), s.slots);
    s.unwire(0);
    EXPECT_EQ(s.filled(), 0u);
    // The last one wired is the one that unwires.
    s.wire(0);
    s.wire(1);
    s.unwire(0);
    EXPECT_EQ(s.filled(), s.slots);
    s.unwire(1);
    EXPECT_EQ(s.filled(), 0u);
  }
}

// A database that tells itself apart from an empty one.
class CountedNetDb : public i2p::data::NetDb {
 public:
  CountedNetDb() {
    m_NumRouters = 7;
    m_NumLeaseSets = 3;
  }
};

// The entries lead to the instance that was wired, not to another one (the
// process's own).
TEST(Wiring, EntriesLeadToTheWiredInstance) {
  CountedNetDb netdb;
  WireNetDb(netdb);
  EXPECT_EQ(i2p::GetRouterNetDbEntries()->GetNumRouters(), 7u);
  EXPECT_EQ(i2p::GetRouterNetDbEntries()->GetNumLeaseSets(), 3u);
  UnwireNetDb(netdb);

  i2p::data::IdentHash trusted;
  trusted.Fill(5);
  i2p::transport::Transports t;
  t.RestrictRoutesToRouters({trusted});
  WireTransports(t);
  EXPECT_TRUE(i2p::data::GetNetDbTransportsEntries()->RoutesRestricted());
  EXPECT_TRUE(i2p::data::GetNetDbTransportsEntries()->IsTrustedRouter(trusted));
  EXPECT_TRUE(i2p::GetRouterTransportsEntries()->RoutesRestricted());
  UnwireTransports(t);
}

TEST(Wiring, TransportsCreateTheNTCP2AndSSU2Servers) {
  using i2p::transport::TransportServerKind;
  i2p::util::WireTransportServers();
  auto ntcp2 = i2p::transport::CreateTransportServer(TransportServerKind::eNTCP2);
  auto ssu2 = i2p::transport::CreateTransportServer(TransportServerKind::eSSU2);
  EXPECT_TRUE(dynamic_cast<i2p::transport::NTCP2Server*>(ntcp2.get()));
  EXPECT_TRUE(dynamic_cast<i2p::transport::SSU2Server*>(ssu2.get()));
  i2p::transport::SetTransportServerFactory(TransportServerKind::eNTCP2, nullptr);
  i2p::transport::SetTransportServerFactory(TransportServerKind::eSSU2, nullptr);
  EXPECT_FALSE(dynamic_cast<i2p::transport::NTCP2Server*>(
      i2p::transport::CreateTransportServer(TransportServerKind::eNTCP2).get()));
}

void WriteTagsFile(const std::string& path, uint64_t modified) {
  std::ofstream(path, std::ios::binary) << std::string(68, '\1');
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modified);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Saved tags live 960 s: an older file is removed when the data folder is
// initialised, a younger one is kept for its destination to load.
TEST(Wiring, DataFolderStartUpCleansTheTagsFolder) {
  const std::string dir = testutil::MakeTempDir("wiring-tags");
  i2p::fs::DetectDataDir(dir);
  ASSERT_TRUE(i2p::fs::Init());
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  const std::string young = dir + "/tags/young.tags", old = dir + "/tags/old.tags";
  WriteTagsFile(young, now - 900);
  WriteTagsFile(old, now - 1000);
  i2p::util::WireDataFolder();
  EXPECT_TRUE(i2p::fs::Init());
  i2p::fs::SetTagsCleanupHook(nullptr);
  EXPECT_TRUE(i2p::fs::Exists(young));
  EXPECT_FALSE(i2p::fs::Exists(old));
  testutil::RemoveTree(dir);
}

}  // namespace
