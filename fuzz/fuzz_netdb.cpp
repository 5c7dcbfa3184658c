// The database message handlers with arbitrary payloads: DatabaseStore and
// DatabaseLookup on the database, DatabaseSearchReply on the requests. The
// first input byte picks the handler; the rest is the payload.

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCommon.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"

namespace {

using i2p::data::IdentHash;

// Opens the two handlers to the fuzz entry and lets routers be placed directly in the tables,
// without a parsed RouterInfo or a started database.
class FuzzNetDb : public i2p::data::NetDb {
 public:
  using NetDb::HandleDatabaseLookupMsg;
  using NetDb::HandleDatabaseStoreMsg;
  void PutFloodfill(const std::shared_ptr<i2p::data::RouterInfo>& r) {
    {
      // The map and the floodfill table have separate mutexes; the inner scope ends the first lock
      // before the second is taken, so the two are never held together here.
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      m_RouterInfos[r->GetIdentHash()] = r;
      m_NumRouters = m_RouterInfos.size();
    }
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    m_Floodfills.Insert(r);
    m_NumFloodfills = m_Floodfills.GetSize();
  }

 protected:
  // Constant, so that behaviour depending on uptime does not change as the run goes on.
  uint64_t GetRouterUptime() const override { return 3600; }
};

class FuzzRequests : public i2p::data::NetDbRequests {
 public:
  using NetDbRequests::NetDbRequests;
  using NetDbRequests::CreateRequest;
  using NetDbRequests::HandleDatabaseSearchReplyMsg;
  using NetDbRequests::ManageRequests;
  // Runs the handlers that are ready and returns without waiting. The restart is needed because an
  // io_context that ran out of work stays stopped, and a later poll would do nothing.
  void Poll() {
    GetIOService().restart();
    GetIOService().poll();
  }
};

// Every message that goes out must at least be whole.
void CheckOut(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  FUZZ_CHECK(msg);
  FUZZ_CHECK(msg->GetLength() <= msg->capacity);
  // The size field in the header must agree with the bytes actually held.
  FUZZ_CHECK(msg->GetSize() == msg->GetPayloadLength());
}

class Outbound : public i2p::data::NetDbOutboundTunnel {
 public:
  void SendTunnelDataMsgTo(const IdentHash&, uint32_t, std::shared_ptr<i2p::I2NPMessage> msg) override {
    CheckOut(msg);
  }
  void SendTunnelDataMsgs(const std::vector<i2p::data::NetDbTunnelMessageBlock>& msgs) override {
    for (const auto& b : msgs) CheckOut(b.data);
  }
};

class Inbound : public i2p::data::NetDbInboundTunnel {
 public:
  Inbound() { m_Gateway.Fill(7); }
  const IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return 1234; }

 private:
  IdentHash m_Gateway;
};

// Hands out the same tunnel pair each time and ignores both arguments, so code that asks for a
// tunnel other than the one it has still gets that one.
class Pool : public i2p::data::NetDbTunnelPool {
 public:
  std::shared_ptr<i2p::data::NetDbOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<i2p::data::NetDbOutboundTunnel>, uint8_t) override {
    return m_Out;
  }
  std::shared_ptr<i2p::data::NetDbInboundTunnel> GetNextInboundTunnel(
      std::shared_ptr<i2p::data::NetDbInboundTunnel>, uint8_t) override {
    return m_In;
  }

 private:
  std::shared_ptr<Outbound> m_Out = std::make_shared<Outbound>();
  std::shared_ptr<Inbound> m_In = std::make_shared<Inbound>();
};

struct World {
  FuzzNetDb db;
  std::shared_ptr<FuzzRequests> requests;

  World() {
    IdentHash own;
    own.Fill(0x42);
    i2p::I2NPRouterEntries router;
    // Captured by value, since the entry outlives this constructor.
    router.GetIdentHash = [own] { return own; };
    i2p::SetI2NPRouterEntries(router);
    i2p::data::NetDbTransportsEntries transports;
    transports.IsOnline = [] { return true; };
    transports.IsRunning = [] { return true; };
    // Nothing is sent: an outgoing message is checked and dropped, as in the outbound tunnel.
    transports.SendMessage = [](const IdentHash&, std::shared_ptr<i2p::I2NPMessage> msg) {
      CheckOut(msg);
    };
    i2p::data::SetNetDbTransportsEntries(transports);
    i2p::data::NetDbTunnelsEntries tunnels;
    auto pool = std::make_shared<Pool>();
    tunnels.GetExploratoryPool = [pool]() -> std::shared_ptr<i2p::data::NetDbTunnelPool> {
      return pool;
    };
    i2p::data::SetNetDbTunnelsEntries(tunnels);
    i2p::context.SetFloodfill(true);
    // Eight floodfills give the handlers peers to choose from. Their key bytes are random, so
    // identity hashes differ between processes, and a result that depends on which peer is closest
    // may not repeat.
    for (int i = 0; i < 8; i++) {
      uint8_t encryption[256], signing[128];
      RAND_bytes(encryption, sizeof(encryption));
      RAND_bytes(signing, sizeof(signing));
      auto r = std::make_shared<i2p::data::RouterInfo>();
      r->SetRouterIdentity(std::make_shared<i2p::data::IdentityEx>(
          encryption, signing, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
          i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET));
      db.PutFloodfill(r);
    }
    requests = std::make_shared<FuzzRequests>(db);
  }
};

// Built on the first input that needs it and shared by the later ones, so what one input leaves in
// the database can affect the next.
World& GetWorld() {
  static World* world = new World();  // lives to the end of the process
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  World& w = GetWorld();
  uint8_t selector = data[0];
  const uint8_t* payload = data + 1;
  size_t len = size - 1;
  static const uint8_t types[] = {i2p::eI2NPDatabaseStore, i2p::eI2NPDatabaseLookup,
                                  i2p::eI2NPDatabaseSearchReply};
  // Remainder 2 selects the search reply, and bits 2 and 3 then set the request's two flags:
  // selectors 2, 5, 8 and 14 give all four combinations.
  auto type = static_cast<i2p::I2NPMessageType>(types[selector % 3]);
  auto msg = i2p::CreateI2NPMessage(type, payload, len);
  if (!msg) return 0;
  switch (type) {
    case i2p::eI2NPDatabaseStore:
      w.db.HandleDatabaseStoreMsg(msg);
      break;
    case i2p::eI2NPDatabaseLookup:
      w.db.HandleDatabaseLookupMsg(msg);
      break;
    default:
      // a request for the key, so that the reply is followed
      if (len >= 32) w.requests->CreateRequest(IdentHash(payload), selector & 0x04, selector & 0x08,
                                               nullptr);
      w.requests->HandleDatabaseSearchReplyMsg(msg);
      w.requests->Poll();
      // everything ends and leaves the table again
      uint64_t later = i2p::util::GetMillisecondsSinceEpoch() + 100000;
      // The time passed in is 100 seconds ahead, so requests age without any waiting; both passes
      // use the same value.
      w.requests->ManageRequests(later);
      w.requests->ManageRequests(later);
      break;
  }
  return 0;
}
