#ifndef TESTS_ROUTER_ROUTER_TEST_HELPERS_H
#define TESTS_ROUTER_ROUTER_TEST_HELPERS_H

// A data folder and option set per test, the independent Python readers,
// and recording doubles of the network database, transports and tunnels.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "data/LocalRouterInfo.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPProtocol.h"
#include "garlic/GarlicServices.h"
#include "i2np/I2NPServices.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"

namespace i2p {

// Reaches the "Router" thread's state and handlers, so a test can run a
// publishing step at once instead of waiting for its timer.
class RouterContextTestAccess {
 public:
  // Runs f on the context's "Router" thread and waits for it.
  static void OnRouterThread(RouterContext& ctx, const std::function<void()>& f);
  // The regular timer: a new publishing cycle.
  static void StartPublishCycle(RouterContext& ctx);
  // The resend timer; returns the delay it armed.
  static int ResendTimer(RouterContext& ctx);
  static uint32_t ReplyToken(RouterContext& ctx);
  static size_t NumExcluded(RouterContext& ctx);
  // Seconds until the publish timer fires.
  static double PublishTimerDue(RouterContext& ctx);
  static void SetLastUpdateTime(RouterContext& ctx, uint64_t ts) { ctx.m_LastUpdateTime = ts; }
  static uint64_t GetLastUpdateTime(RouterContext& ctx) { return ctx.m_LastUpdateTime; }
};

}  // namespace i2p

namespace routertest {

using Bytes = std::vector<uint8_t>;

// Parses args as the command line (the program name is added), and conf as
// the configuration file, for the options the context reads. Switches can
// only be turned off in the file.
void ParseOptions(std::vector<std::string> args, const std::string& conf = "");

// A fresh data folder made the process's data folder, removed at the end.
class DataDir {
 public:
  explicit DataDir(const std::string& tag);
  ~DataDir();
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Dir, m_Path;
};

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
Bytes FromHex(const std::string& hex);

// The output of a Python script under tests/, as JSON; nothing (with the
// reason in error) when python3 or a module it needs is missing.
struct PyJson {
  bool skipped = false;
  std::string error;
  boost::property_tree::ptree tree;
};
PyJson RunPyJson(const std::vector<std::string>& args);
// tests/data/py/routerinfo.py on one file.
PyJson ReadRouterInfoFile(const std::string& path, int netID, bool reservedCheck = true);
// tests/data/py/keyfile.py "keyfile" facts about a key file: key -> value.
std::optional<std::vector<std::pair<std::string, std::string>>> KeyFileFacts(const Bytes& file,
                                                                           std::string& error);

// A floodfill's record: published (reachable over NTCP2) or not; its X25519
// private key into encryptionKey when given.
std::shared_ptr<i2p::data::RouterInfo> MakeFloodfill(bool published, Bytes* encryptionKey = nullptr);

// Messages handed to the doubles, and a wait for the next one.
struct Sent {
  i2p::data::IdentHash to;
  uint32_t tunnelID = 0;  // through a tunnel: the gateway's tunnel ID
  bool throughTunnel = false;
  std::shared_ptr<i2p::I2NPMessage> msg;
};

class SentLog {
 public:
  void Add(Sent s);
  size_t Size();
  Sent At(size_t i);
  // True once more than n messages were sent, within the deadline.
  bool WaitForMore(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::vector<Sent> m_Sent;
};

// One of our tunnels, either way round: it records what is sent through it
// and serves as a reply path.
class FakeTunnel : public i2p::garlic::GarlicOutboundTunnel,
                   public i2p::I2NPTunnelView,
                   public i2p::RouterTunnelLatency {
 public:
  FakeTunnel(SentLog& log, int latency, int hops);  // latency < 0: not measured
  bool LatencyIsKnown() const override { return m_Latency >= 0; }
  int GetMeanLatency() const override { return m_Latency; }
  int GetNumHops() const override { return m_Hops; }
  bool IsEstablished() const override { return true; }
  void SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                           std::shared_ptr<i2p::I2NPMessage> msg) override;
  const i2p::data::IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return m_TunnelID; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override { return nullptr; }

 private:
  SentLog& m_Log;
  int m_Latency, m_Hops;
  i2p::data::IdentHash m_Gateway;
  uint32_t m_TunnelID;
};

class FakePool : public i2p::garlic::GarlicTunnelPool {
 public:
  bool IsExploratory() const override { return true; }
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessTunnelTest(std::shared_ptr<i2p::I2NPMessage>) override {}
  std::shared_ptr<i2p::I2NPTunnelView> GetNextInboundTunnel(std::shared_ptr<const i2p::I2NPTunnelView>,
                                                            uint8_t) override {
    return inbound;
  }
  std::shared_ptr<i2p::garlic::GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel>, uint8_t) override {
    return outbound;
  }
  bool ProcessTunnelTest(uint32_t msgID, uint64_t sendTime) override;

  std::shared_ptr<FakeTunnel> outbound, inbound;
  std::optional<uint32_t> pendingTest;  // accepted once
  std::vector<std::pair<uint32_t, uint64_t>> tests;
};

// The three service groups filled with doubles for the object's life.
class FakeServices {
 public:
  FakeServices();
  ~FakeServices();
  void Install();  // again, after changing the settings below

  std::vector<std::shared_ptr<i2p::data::RouterInfo>> floodfills;  // closest first
  std::vector<size_t> excludedSizes;  // what each floodfill lookup skipped
  bool online = true, restricted = false;
  std::vector<i2p::data::IdentHash> connected;
  int transportsCongestion = 0, tunnelsCongestion = 0;
  size_t numRouters = 0, numLeaseSets = 0;
  std::shared_ptr<FakePool> pool;
  SentLog sent;

 private:
  std::mutex m_Mutex;
};

// Fields of a DatabaseStore message.
struct DatabaseStore {
  i2p::data::IdentHash key;
  uint8_t type = 0;
  uint32_t replyToken = 0, replyTunnelID = 0;
  i2p::data::IdentHash replyGateway;
};
std::optional<DatabaseStore> ReadDatabaseStore(const i2p::I2NPMessage& msg);

// A router context of its own, started in a data folder of its own with the
// given options. Reserved address ranges are not checked, so loopback hosts
// stay in the record.
class RouterTest : public ::testing::Test {
 protected:
  void TearDown() override;
  void StartRouter(const std::vector<std::string>& options = {}, const std::string& conf = "");
  // The same with a router.keys file put in the data folder first.
  void StartRouterWithKeys(const std::string& keysFile);
  i2p::RouterContext& Ctx() { return *m_Ctx; }
  // The signed bytes, read back by the record parser (signature checked).
  std::unique_ptr<i2p::data::RouterInfo> Signed();

  std::unique_ptr<DataDir> m_Data;
  std::unique_ptr<i2p::RouterContext> m_Ctx;
};

}  // namespace routertest

#endif
