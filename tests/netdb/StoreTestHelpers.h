#ifndef TESTS_NETDB_STORE_TEST_HELPERS_H
#define TESTS_NETDB_STORE_TEST_HELPERS_H

// A network database with its tables and passes in reach, doubles of the
// transports and tunnels it calls, the own router, and router records made
// fast (parsed from unsigned bytes) or signed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/Identity.h"
#include "data/LocalRouterInfo.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "netdb/NetDb.h"
#include "tools/RecordWriter.h"

namespace storetest {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

class TestNetDb : public i2p::data::NetDb {
 public:
  std::atomic<uint64_t> uptime{0};  // seconds

  // Into the router table, and into the floodfill table when asked.
  void Put(const std::shared_ptr<RouterInfo>& r, bool floodfill = false);
  void PutFloodfillOnly(const std::shared_ptr<RouterInfo>& r);
  bool HasRouter(const IdentHash& ident) const;
  bool HasFloodfill(const IdentHash& ident) const;

  // Places the folders in the data folder, as Start does, and lets records
  // reach their profiles, as the router's wiring does.
  void PlaceStorage();
  std::string RecordPath(const IdentHash& ident) const;
  // Waits for the background save of the last pass.
  void WaitForSave();
  void BlockSave(std::shared_future<void> until);

  // The numbers of each random pick's scan, from a generator of the test's
  // when set; random bytes otherwise.
  std::function<void(uint16_t rnd[3])> scanNumbers;

  uint64_t GetSaveInterval() const { return m_SaveInterval; }
  void SetSaveInterval(uint64_t ms) { m_SaveInterval = ms; }

  // The requests object the database tells about arriving records.
  void SetRequests(std::shared_ptr<i2p::data::NetDbRequests> requests) {
    m_Requests.store(std::move(requests));
  }

  using NetDb::DeliverReply;
  using NetDb::HandleDatabaseLookupMsg;
  using NetDb::HandleDatabaseStoreMsg;
  using NetDb::Load;
  using NetDb::ManageLeaseSets;
  using NetDb::ManageRouterInfos;
  using NetDb::SaveUpdated;

 protected:
  uint64_t GetRouterUptime() const override { return uptime; }
  void DrawScanNumbers(uint16_t rnd[3]) const override {
    if (scanNumbers)
      scanNumbers(rnd);
    else
      NetDb::DrawScanNumbers(rnd);
  }
};

// The transports and tunnels as the database sees them, registered for the
// life of the object.
class ServiceDoubles {
 public:
  ServiceDoubles();
  ~ServiceDoubles();

  std::atomic<bool> up{false};
  std::atomic<size_t> peers{100};
  std::atomic<double> successRate{100.0};
  void Connect(const IdentHash& ident);
  void Trust(const IdentHash& ident);

 private:
  bool IsConnected(const IdentHash& ident) const;
  bool IsTrusted(const IdentHash& ident) const;

  mutable std::mutex m_Mutex;
  std::set<IdentHash> m_Connected, m_Trusted;
};

// The local router's record and identity, as the database reads them.
class OwnRouter {
 public:
  OwnRouter();  // a published, reachable record
  ~OwnRouter();
  const IdentHash& GetIdentHash() const;
  std::shared_ptr<const RouterInfo> GetRecord() const;
  const i2p::data::PrivateKeys& GetKeys() const { return m_Keys; }

 private:
  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<i2p::data::LocalRouterInfo> m_Record;
};

// A random identity; Ed25519 and X25519 unless asked otherwise.
std::shared_ptr<const i2p::data::IdentityEx> RandomIdentity(
    uint16_t signingType = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
    uint16_t cryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);

// A record read from a body of WriteBody, without a signature check.
std::shared_ptr<RouterInfo> FakeRecord(
    const ritool::Bytes& body, std::shared_ptr<const i2p::data::IdentityEx> identity = nullptr);
// A record published over NTCP2 and SSU2 on loopback host, version 0.9.66,
// with caps and publication time (ms, now when 0).
ritool::RecordSpec PublishedSpec(const std::string& caps = "LR", uint64_t published = 0,
                                 const std::string& host = "127.0.0.2");

// Parses a command line of options afresh (the rest keep their defaults,
// except that no reseed servers are configured unless args name them).
void SetOptions(std::vector<std::string> args);

uint64_t NowMs();
constexpr uint64_t kHour = 3600 * 1000;

}  // namespace storetest

#endif
