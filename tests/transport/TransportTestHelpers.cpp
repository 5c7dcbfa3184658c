/*
 * Sets up the process-wide router state once for the whole test program and supplies the pieces
 * the transport tests are built from. A test typically creates Connectors before the manager
 * starts, so that the factories hand out TestConnectors, then adds records to the network database
 * and opens sessions for them. Work on the manager's own state goes through OnThread, which posts
 * to its thread and waits, while the peer table is read under its mutex.
 */
#include "TransportTestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/Config.h"
#include "base/FS.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"

namespace transporttest {

namespace {

// The own router: options at their defaults, a data folder of its own, and
// NTCP2 and SSU2 records over both families.
class OwnRouterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    i2p::config::Init();
    // The parser gets a program name and no options. The pointers lead into args, which has to
    // stay unchanged until parsing is over, and the closing null is not part of the count.
    std::vector<std::string> args = {"vantro"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    i2p::config::ParseCmdline(static_cast<int>(args.size()), argv.data());
    i2p::config::Finalize();
    m_Dir = testutil::MakeTempDir("transports");
    // The data folder is chosen before the file system and the profile storage are set up, so that
    // they start from the temporary folder.
    i2p::fs::DetectDataDir(m_Dir + "/data");
    i2p::fs::Init();
    i2p::data::InitProfilesStorage();
    i2p::util::WireProfiles();
    i2p::context.Init();
    i2p::util::WireRouterContext(i2p::context);
    i2p::context.SetSupportsV6(true);
    i2p::context.PublishNTCP2Address(23456, true, true, true, false, 2);
    i2p::context.PublishSSU2Address(23457, true, true, true, 2);
  }
  void TearDown() override {
    // The context is unwired while its folder still exists.
    i2p::util::UnwireRouterContext(i2p::context);
    testutil::RemoveTree(m_Dir);
  }

 private:
  std::string m_Dir;
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it.
const auto* const kOwnRouter = ::testing::AddGlobalTestEnvironment(new OwnRouterEnvironment);

}  // namespace

bool TestConnector::Connect(std::shared_ptr<const RouterInfo> router,
                            std::shared_ptr<const RouterInfo::Address> address) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The attempt is recorded before accept is asked, so refused attempts are listed too. The mutex
  // is still held during that call, so accept must not call Attempts.
  m_Attempts.push_back({router->GetIdentHash(), address});
  return !accept || accept(*address);
}

std::vector<TestConnector::Attempt> TestConnector::Attempts() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Attempts;
}

bool TestTransports::OnThread(std::function<void()> f) {
  // The task shares ownership of the promise, because it may still run after the wait below has
  // given up.
  auto done = std::make_shared<std::promise<void> >();
  auto future = done->get_future();
  Post([f, done] {
    f();
    done->set_value();
  });
  return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

std::shared_ptr<i2p::transport::Peer> TestTransports::FindPeer(const IdentHash& ident) const {
  // A caller that already holds PeersMutex would deadlock here. The returned pointer keeps the
  // peer alive even if it leaves the table afterwards.
  std::lock_guard<std::mutex> l(m_PeersMutex);
  auto it = m_Peers.find(ident);
  return it == m_Peers.end() ? nullptr : it->second;
}

size_t TestTransports::NumDelayed(const IdentHash& ident) {
  size_t n = 0;
  OnThread([&] {
    // Runs after the tasks posted earlier, so messages they queued are counted. An unknown peer
    // gives 0, just like a peer with nothing waiting.
    auto p = FindPeer(ident);
    n = p ? p->delayedMessages.size() : 0;
  });
  return n;
}

Connectors::Connectors() {
  using i2p::transport::TransportServerKind;
  // The pointer stays null until the factory is called, and a further call replaces it with the
  // newest connector. It does not own the connector and must not be used once the owner has
  // destroyed it.
  i2p::transport::SetTransportServerFactory(TransportServerKind::eNTCP2, [this] {
    auto c = std::make_unique<TestConnector>();
    ntcp2 = c.get();
    return c;
  });
  i2p::transport::SetTransportServerFactory(TransportServerKind::eSSU2, [this] {
    auto c = std::make_unique<TestConnector>();
    ssu2 = c.get();
    return c;
  });
}

Connectors::~Connectors() {
  using i2p::transport::TransportServerKind;
  // The factories captured this object, so they are removed before it goes away.
  i2p::transport::SetTransportServerFactory(TransportServerKind::eNTCP2, nullptr);
  i2p::transport::SetTransportServerFactory(TransportServerKind::eSSU2, nullptr);
}

std::shared_ptr<RouterInfo> AddRecord(const RecordOptions& options) {
  ritool::RecordSpec spec;
  spec.version = options.version;
  spec.caps = options.caps;
  auto add = [&spec, &options](bool ssu2, const std::string& host, bool v6) {
    ritool::AddressSpec a;
    a.ssu2 = ssu2;
    if (ssu2) a.caps = options.ssu2Caps;
    a.host = host;
    // An address without host is written with port 0, which is how the unpublished SSU2 address
    // below is made.
    a.port = host.empty() ? 0 : 12345;
    a.v6 = v6;
    spec.addresses.push_back(a);
  };
  if (!options.ntcp2v4.empty()) add(false, options.ntcp2v4, false);
  if (!options.ntcp2v6.empty()) add(false, options.ntcp2v6, true);
  if (!options.ssu2v4.empty()) add(true, options.ssu2v4, false);
  if (options.ssu2v4Unpublished) add(true, "", false);
  // Keys are requested anew for each record, so callers take the router's hash from the returned
  // record.
  auto bytes = ritool::WriteRecord(ritool::NewRouterKeys(), spec);
  if (bytes.empty()) return nullptr;
  return i2p::data::netdb.AddRouterInfo(bytes.data(), static_cast<int>(bytes.size()));
}

std::shared_ptr<TestSession> Session(std::shared_ptr<const RouterInfo> router, const std::string& remote,
                                     uint8_t transport) {
  // The remote must be a literal IP address: make_address throws on a host name or an empty
  // string.
  return std::make_shared<TestSession>(router, transport, boost::asio::ip::make_address(remote));
}

std::shared_ptr<TestSession> IncomingSession(const IdentHash& ident, const std::string& remote) {
  auto s = Session(nullptr, remote);
  auto r = i2p::data::netdb.FindRouter(ident);
  // With no record the test is marked as failed but goes on, and the session is returned without a
  // remote identity.
  if (r)
    s->SetRemoteIdentity(r->GetRouterIdentity());
  else {
    // an identity whose hash is ident is not at hand: callers pass records' hashes
    ADD_FAILURE() << "no record for the session's peer";
  }
  return s;
}

std::shared_ptr<i2p::I2NPMessage> Message(std::atomic<int>* dropped) {
  auto m = i2p::NewI2NPShortMessage();
  m->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus);
  // Only the pointer is captured, so the counter must outlive the message.
  if (dropped) m->dropCallback = [dropped] { (*dropped)++; };
  return m;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it is tried at least once even with a zero
  // timeout, and a change during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace transporttest
