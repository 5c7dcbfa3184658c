/*
 * Opens the network database to tests: records go straight into its tables, and the transports,
 * tunnels and own router it asks about are replaced by doubles. The doubles work through entry
 * tables of the whole process, which their constructors fill and their destructors empty, so only
 * one of each kind can be in force at a time. Records come either parsed from unsigned bytes
 * through FakeRecord, or described by PublishedSpec and signed by the record writer. PlaceStorage
 * has to run after the data folder is chosen and before anything is saved or loaded.
 */
#include "StoreTestHelpers.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>

#include "base/Config.h"
#include "base/Timestamp.h"
#include "daemon/Wiring.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPServices.h"
#include "netdb/NetDbServices.h"
#include "common/Options.h"

namespace storetest {

using i2p::data::IdentityEx;

namespace {

class ParsedRecord : public RouterInfo {
 public:
  ParsedRecord(std::shared_ptr<const IdentityEx> identity, const ritool::Bytes& body) {
    SetRouterIdentity(std::move(identity));
    // the reader wants room for a signature after the body
    ritool::Bytes bytes(body);
    // The 64 added bytes are zeros in the place of an Ed25519 signature, which is as long as that;
    // they only satisfy the length and would not verify.
    bytes.resize(body.size() + 64);
    ReadFromBuffer(bytes.data(), bytes.size());
  }
};

// The records of these tests live on loopback addresses, which the
// reserved-range check would refuse; it is off for the whole program.
class LoopbackRecords : public ::testing::Environment {
 public:
  void SetUp() override { i2p::data::SetCheckReserved(false); }
};
// The initializer runs before main, so the environment is registered in time for the test run.
// GoogleTest owns the object and deletes it; the pointer exists only to get the call made.
const auto* const kLoopbackRecords = ::testing::AddGlobalTestEnvironment(new LoopbackRecords);

}  // namespace

// The first lock is released before PutFloodfillOnly takes the second, so the two are never held
// together here. The counter is set from the table's size under the same lock, so putting a hash
// twice replaces the record and does not count it twice.
void TestNetDb::Put(const std::shared_ptr<RouterInfo>& r, bool floodfill) {
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    m_RouterInfos[r->GetIdentHash()] = r;
    m_NumRouters = m_RouterInfos.size();
  }
  if (floodfill) PutFloodfillOnly(r);
}

void TestNetDb::PutFloodfillOnly(const std::shared_ptr<RouterInfo>& r) {
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  m_Floodfills.Insert(r);
  m_NumFloodfills = m_Floodfills.GetSize();
}

bool TestNetDb::HasRouter(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  return m_RouterInfos.count(ident) > 0;
}

bool TestNetDb::HasFloodfill(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  // The filter accepts only the exact hash, which turns the search for the closest router into a
  // membership test.
  auto r = m_Floodfills.FindClosest(ident, [&ident](const std::shared_ptr<RouterInfo>& ri) {
    return ri->GetIdentHash() == ident;
  });
  return r != nullptr;
}

void TestNetDb::PlaceStorage() {
  m_Storage.SetPlace(i2p::fs::GetDataDir());
  m_Storage.Init(i2p::data::GetBase64SubstitutionTable(), 64);
  i2p::data::InitProfilesStorage();
  i2p::util::WireProfiles();
}

std::string TestNetDb::RecordPath(const IdentHash& ident) const {
  return m_Storage.Path(ident.ToBase64());
}

void TestNetDb::WaitForSave() {
  // valid() is false when no save was ever started, and waiting on such a future is undefined.
  if (m_SaveRoutersTask.valid()) m_SaveRoutersTask.wait();
}

// Stands in for a save that is still running. A future from std::async waits for its task when it
// is destroyed or replaced, so the test must make until ready, or the database's destructor hangs.
void TestNetDb::BlockSave(std::shared_future<void> until) {
  m_SaveRoutersTask = std::async(std::launch::async, [until] { until.wait(); });
}

// The lambdas capture this, so the object must stay where it is while registered; the destructor
// takes them out before the members they read are gone.
ServiceDoubles::ServiceDoubles() {
  i2p::data::NetDbTransportsEntries transports;
  transports.IsOnline = [this] { return up.load(); };
  transports.IsRunning = [this] { return up.load(); };
  transports.IsConnected = [this](const IdentHash& ident) { return IsConnected(ident); };
  transports.IsTrustedRouter = [this](const IdentHash& ident) { return IsTrusted(ident); };
  transports.GetNumPeers = [this] { return peers.load(); };
  i2p::data::SetNetDbTransportsEntries(std::move(transports));
  i2p::data::NetDbTunnelsEntries tunnels;
  tunnels.GetPreciseTunnelCreationSuccessRate = [this] { return successRate.load(); };
  i2p::data::SetNetDbTunnelsEntries(std::move(tunnels));
}

ServiceDoubles::~ServiceDoubles() {
  i2p::data::SetNetDbTransportsEntries(i2p::data::NetDbTransportsEntries());
  i2p::data::SetNetDbTunnelsEntries(i2p::data::NetDbTunnelsEntries());
}

void ServiceDoubles::Connect(const IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Connected.insert(ident);
}

void ServiceDoubles::Trust(const IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Trusted.insert(ident);
}

bool ServiceDoubles::IsConnected(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Connected.count(ident) > 0;
}

bool ServiceDoubles::IsTrusted(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Trusted.count(ident) > 0;
}

OwnRouter::OwnRouter()
    : m_Keys(ritool::NewRouterKeys()), m_Record(std::make_shared<i2p::data::LocalRouterInfo>()) {
  auto bytes = ritool::WriteRecord(m_Keys, PublishedSpec("LR", 0, "127.0.0.1"));
  m_Record->SetRouterIdentity(m_Keys.GetPublic());
  m_Record->Update(bytes.data(), bytes.size());
  i2p::I2NPRouterEntries entries;
  // The entries hold copies of the hash and the shared pointer, not this, so a record already
  // handed out stays valid after OwnRouter is gone.
  auto record = m_Record;
  auto ident = m_Keys.GetPublic()->GetIdentHash();
  entries.GetIdentHash = [ident] { return ident; };
  entries.GetSharedRouterInfo = [record]() -> std::shared_ptr<const RouterInfo> { return record; };
  i2p::SetI2NPRouterEntries(std::move(entries));
}

OwnRouter::~OwnRouter() { i2p::SetI2NPRouterEntries(i2p::I2NPRouterEntries()); }

const IdentHash& OwnRouter::GetIdentHash() const { return m_Keys.GetPublic()->GetIdentHash(); }

std::shared_ptr<const RouterInfo> OwnRouter::GetRecord() const { return m_Record; }

// The key bytes are random and no private key belongs to them, so such an identity can name a
// record but not sign one.
std::shared_ptr<const IdentityEx> RandomIdentity(uint16_t signingType, uint16_t cryptoType) {
  uint8_t encryption[256], signing[128];
  RAND_bytes(encryption, sizeof(encryption));
  RAND_bytes(signing, sizeof(signing));
  return std::make_shared<IdentityEx>(encryption, signing, signingType, cryptoType);
}

std::shared_ptr<RouterInfo> FakeRecord(const ritool::Bytes& body,
                                       std::shared_ptr<const IdentityEx> identity) {
  if (!identity) identity = RandomIdentity();
  return std::make_shared<ParsedRecord>(std::move(identity), body);
}

ritool::RecordSpec PublishedSpec(const std::string& caps, uint64_t published,
                                 const std::string& host) {
  ritool::RecordSpec spec;
  spec.caps = caps;
  // With 0 the field is left untouched and the record writer's own default applies.
  if (published) spec.published = published;
  ritool::AddressSpec ntcp2;
  ntcp2.host = host;
  ntcp2.port = 12345;
  ritool::AddressSpec ssu2;
  ssu2.ssu2 = true;
  ssu2.host = host;
  ssu2.port = 12346;
  spec.addresses = {ntcp2, ssu2};
  return spec;
}

void SetOptions(std::vector<std::string> args) {
  i2p::config::Init();
  // A start that reseeds must not reach the public reseed servers.
  for (const std::string name : {"--reseed.urls", "--reseed.yggurls"}) {
    bool given = false;
    // Both spellings count as given: the bare name followed by its value, and "--reseed.urls=..."
    // in one piece. The "=" in the prefix keeps a longer option name from matching.
    for (const auto& a : args) given = given || a == name || a.rfind(name + "=", 0) == 0;
    if (!given) args.insert(args.begin(), {name, ""});
  }
  testutil::ParseCommandLine(std::move(args), "test_netdb");
  i2p::config::Finalize();
}

uint64_t NowMs() { return i2p::util::GetMillisecondsSinceEpoch(); }

}  // namespace storetest
