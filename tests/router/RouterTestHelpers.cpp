/*
 * Puts a real RouterContext into surroundings a test controls: parsed options, a temporary data
 * folder, and service callbacks that answer from plain members. StartRouter parses the options,
 * makes the folder, then builds, initialises and wires the context; TearDown undoes this in
 * reverse. Messages that the context sends through the transports callback or a FakeTunnel end up
 * in a SentLog, where a test can wait for them and decode them. State owned by the router's thread
 * is reached by posting a call there and blocking until it has run. Files on disk are checked by
 * running Python scripts and parsing their output.
 */
#include "router/RouterTestHelpers.h"

#include <openssl/rand.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "base/ByteOrder.h"
#include "base/Config.h"
#include "base/FS.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterService.h"
#include "common/Options.h"

namespace i2p {

void RouterContextTestAccess::OnRouterThread(RouterContext& ctx, const std::function<void()>& f) {
  // The posted lambda holds f and done by reference, so the wait can't be dropped: returning
  // earlier would leave it with dangling references. The context's service must be running, or the
  // wait has no end.
  std::promise<void> done;
  ctx.m_Service->Post([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void RouterContextTestAccess::StartPublishCycle(RouterContext& ctx) {
  OnRouterThread(ctx, [&] { ctx.HandlePublishTimer(); });
}

int RouterContextTestAccess::ResendTimer(RouterContext& ctx) {
  int delay = 0;
  // Publishing and arming the timer happen in one posted call, so no other handler of that thread
  // runs in between and the returned delay is the one just armed.
  OnRouterThread(ctx, [&] {
    ctx.UpdateTimestamp(i2p::util::GetSecondsSinceEpoch());
    delay = ctx.Publish();
    ctx.SchedulePublishResend(delay);
  });
  return delay;
}

uint32_t RouterContextTestAccess::ReplyToken(RouterContext& ctx) {
  uint32_t token = 0;
  OnRouterThread(ctx, [&] { token = ctx.m_PublishReplyToken; });
  return token;
}

size_t RouterContextTestAccess::NumExcluded(RouterContext& ctx) {
  size_t n = 0;
  OnRouterThread(ctx, [&] { n = ctx.m_PublishExcluded.size(); });
  return n;
}

double RouterContextTestAccess::PublishTimerDue(RouterContext& ctx) {
  double due = 0;
  OnRouterThread(ctx, [&] {
    // Negative once the expiry has passed. The conversion to duration<double> keeps fractions, so
    // 1500 ms left gives 1.5.
    auto left = ctx.m_Service->publishTimer.expiry() - std::chrono::steady_clock::now();
    due = std::chrono::duration<double>(left).count();
  });
  return due;
}

}  // namespace i2p

namespace routertest {

void ParseOptions(std::vector<std::string> args, const std::string& conf) {
  i2p::config::Init();
  testutil::ParseCommandLine(std::move(args));
  if (!conf.empty()) {
    const std::string dir = testutil::MakeTempDir("conf");
    // The unnamed stream closes at the end of this statement, which puts the text on disk before
    // ParseConfig opens the file.
    std::ofstream(dir + "/norvad.conf") << conf;
    i2p::config::ParseConfig(dir + "/norvad.conf");
    testutil::RemoveTree(dir);
  }
  i2p::config::Finalize();
}

// m_Path is built from m_Dir, which works because m_Dir is declared first. The data folder is a
// subfolder, while the destructor removes the whole temporary tree around it.
DataDir::DataDir(const std::string& tag) : m_Dir(testutil::MakeTempDir(tag)), m_Path(m_Dir + "/data") {
  i2p::fs::DetectDataDir(m_Path);
  i2p::fs::Init();
}

DataDir::~DataDir() { testutil::RemoveTree(m_Dir); }

Bytes ReadBytes(const std::string& path) {
  // A file that can't be opened yields an empty vector, not an error, so callers tell a missing
  // file by its size or contents.
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a failing lookup returns false instead of throwing.
  return std::filesystem::exists(path, ec);
}

// Has three outcomes: skipped with a reason, an error without skipped when the output isn't JSON,
// or a filled tree. args must not be empty, as its first entry names the script in the error text.
PyJson RunPyJson(const std::vector<std::string>& args) {
  PyJson out;
  std::vector<std::string> cmd = {"/usr/bin/env", "python3"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = testutil::RunProcess(cmd, std::chrono::seconds(30));
  // 127 is the status env gives when it can't find the command. Other non-zero statuses aren't
  // failures here: a script may report a bad file that way and still print JSON.
  if (!r.exited || r.status == 127) {
    out.skipped = true;
    out.error = "python3 is not available";
    return out;
  }
  if (r.err.find("ModuleNotFoundError") != std::string::npos) {
    out.skipped = true;
    out.error = r.err;
    return out;
  }
  std::istringstream in(r.out);
  try {
    boost::property_tree::read_json(in, out.tree);
  } catch (const std::exception& ex) {
    out.error = std::string("no JSON from ") + args[0] + ": " + ex.what() + "\n" + r.out + r.err;
  }
  return out;
}

PyJson ReadRouterInfoFile(const std::string& path, int netID, bool reservedCheck) {
  std::vector<std::string> args = {testutil::SourceDir() + "/tests/data/py/routerinfo.py",
                                   "--netid", std::to_string(netID)};
  if (!reservedCheck) args.push_back("--no-reserved-check");
  args.push_back(path);
  return RunPyJson(args);
}

std::optional<std::vector<std::pair<std::string, std::string>>> KeyFileFacts(const Bytes& file,
                                                                           std::string& error) {
  // The script reads requests from its standard input: give it a file.
  const std::string dir = testutil::MakeTempDir("keyfacts");
  const std::string req = dir + "/req";
  std::ofstream(req) << "keyfile " << ToHex(file) << "\n";
  auto r = testutil::RunProcess(
      {"/bin/sh", "-c",
       "python3 '" + testutil::SourceDir() + "/tests/data/py/keyfile.py' < '" + req + "'"},
      std::chrono::seconds(30));
  testutil::RemoveTree(dir);
  // rfind with position 0 tests just the start of the output, so SKIP further along doesn't count.
  if (!r.exited || r.status != 0 || r.out.rfind("SKIP", 0) == 0) {
    error = r.out + r.err;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> facts;
  std::istringstream in(r.out);
  std::string item;
  while (in >> item) {
    // Splitting at the first '=' keeps Base64 padding in the value: "hash=ab==" becomes "hash" and
    // "ab==". Words without '=' are dropped.
    auto eq = item.find('=');
    if (eq != std::string::npos) facts.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return facts;
}

std::shared_ptr<i2p::data::RouterInfo> MakeFloodfill(bool published, Bytes* encryptionKey) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false);
  if (encryptionKey) encryptionKey->assign(keys.GetPrivateKey(), keys.GetPrivateKey() + 32);
  auto ri = std::make_shared<i2p::data::LocalRouterInfo>();
  ri->SetRouterIdentity(keys.GetPublic());
  // The static key is random bytes with no private half kept, so the record can be looked up and
  // encrypted to, but no NTCP2 session could be completed with it.
  uint8_t s[32], iv[16];
  RAND_bytes(s, sizeof(s));
  RAND_bytes(iv, sizeof(iv));
  if (published)
    ri->AddNTCP2Address(s, iv, boost::asio::ip::make_address("127.0.0.1"), 12345);
  else
    ri->AddNTCP2Address(s, iv, 0, i2p::data::RouterInfo::eV4);
  ri->UpdateCaps(i2p::data::RouterInfo::eFloodfill | i2p::data::RouterInfo::eReachable);
  return ri;
}

void SentLog::Add(Sent s) {
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Sent.push_back(std::move(s));
  }
  m_Cond.notify_all();
}

size_t SentLog::Size() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Sent.size();
}

Sent SentLog::At(size_t i) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // at() throws for an index past the end. The entry is returned by value because a later Add may
  // move the vector's storage.
  return m_Sent.at(i);
}

bool SentLog::WaitForMore(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> l(m_Mutex);
  // The predicate is checked before sleeping, so a message that arrived before the call counts
  // too. Take n from Size() before triggering the send: with n = 2 the wait ends at the third
  // message.
  return m_Cond.wait_for(l, deadline, [&] { return m_Sent.size() > n; });
}

FakeTunnel::FakeTunnel(SentLog& log, int latency, int hops)
    : m_Log(log), m_Latency(latency), m_Hops(hops) {
  m_Gateway.Randomize();
  RAND_bytes(reinterpret_cast<uint8_t*>(&m_TunnelID), sizeof(m_TunnelID));
  // Setting the lowest bit rules out a tunnel ID of 0: a random 0 becomes 1.
  m_TunnelID |= 1;
}

void FakeTunnel::SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                                     std::shared_ptr<i2p::I2NPMessage> msg) {
  i2p::data::IdentHash to;
  // A null gateway is logged as an all-zero hash, so the entry's target is defined either way.
  if (gatewayHash)
    std::memcpy(to.data(), gatewayHash, 32);
  else
    to.Fill(0);
  m_Log.Add({to, gatewayTunnelID, true, std::move(msg)});
}

bool FakePool::ProcessTunnelTest(uint32_t msgID, uint64_t sendTime) {
  // Recorded before matching, so unexpected IDs show up in tests as well. A match clears
  // pendingTest, and the same ID is refused the second time.
  tests.emplace_back(msgID, sendTime);
  if (pendingTest && *pendingTest == msgID) {
    pendingTest.reset();
    return true;
  }
  return false;
}

FakeServices::FakeServices() { Install(); }

FakeServices::~FakeServices() {
  // The installed callbacks capture this object, so they have to be replaced before its members
  // are destroyed.
  i2p::SetRouterNetDbEntries({});
  i2p::SetRouterTransportsEntries({});
  i2p::SetRouterTunnelsEntries({});
}

void FakeServices::Install() {
  i2p::RouterNetDbEntries netdb;
  netdb.GetClosestFloodfill = [this](const i2p::data::IdentHash&, const i2p::IdentHashSet& excluded)
      -> std::shared_ptr<const i2p::data::RouterInfo> {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The count is noted before the search, so a lookup that finds nothing is recorded too. With
    // floodfills A and B and A excluded, B is returned.
    excludedSizes.push_back(excluded.size());
    for (const auto& ff : floodfills)
      if (!excluded.count(ff->GetIdentHash())) return ff;
    return nullptr;
  };
  // These callbacks read the members through this at each call, not at installation.
  netdb.GetNumRouters = [this] { return numRouters; };
  netdb.GetNumLeaseSets = [this] { return numLeaseSets; };
  i2p::SetRouterNetDbEntries(std::move(netdb));

  i2p::RouterTransportsEntries transports;
  transports.IsOnline = [this] { return online; };
  transports.IsConnected = [this](const i2p::data::IdentHash& h) {
    for (const auto& c : connected)
      if (c == h) return true;
    return false;
  };
  transports.RoutesRestricted = [this] { return restricted; };
  transports.SendMessage = [this](const i2p::data::IdentHash& h, std::shared_ptr<i2p::I2NPMessage> msg) {
    // Tunnel ID 0 and false mark a message handed straight to the transports, as opposed to one
    // logged by a FakeTunnel.
    sent.Add({h, 0, false, std::move(msg)});
  };
  transports.GetCongestionLevel = [this](bool) { return transportsCongestion; };
  i2p::SetRouterTransportsEntries(std::move(transports));

  i2p::RouterTunnelsEntries tunnels;
  tunnels.GetCongestionLevel = [this] { return tunnelsCongestion; };
  tunnels.GetExploratoryPool = [this]() -> std::shared_ptr<i2p::garlic::GarlicTunnelPool> { return pool; };
  i2p::SetRouterTunnelsEntries(std::move(tunnels));
}

std::optional<DatabaseStore> ReadDatabaseStore(const i2p::I2NPMessage& msg) {
  if (msg.GetTypeID() != i2p::eI2NPDatabaseStore) return std::nullopt;
  const uint8_t* p = msg.GetPayload();
  size_t len = msg.GetPayloadLength();
  if (len < i2p::DATABASE_STORE_HEADER_SIZE) return std::nullopt;
  DatabaseStore ds;
  std::memcpy(ds.key.data(), p, 32);
  ds.type = p[i2p::DATABASE_STORE_TYPE_OFFSET];
  ds.replyToken = bufbe32toh(p + i2p::DATABASE_STORE_REPLY_TOKEN_OFFSET);
  // The reply fields are present just when the token is non-zero, so the longer length is required
  // only then. Otherwise replyTunnelID stays 0.
  if (ds.replyToken) {
    if (len < i2p::DATABASE_STORE_HEADER_SIZE + i2p::DATABASE_STORE_REPLY_FIELDS_SIZE)
      return std::nullopt;
    ds.replyTunnelID = bufbe32toh(p + i2p::DATABASE_STORE_HEADER_SIZE);
    std::memcpy(ds.replyGateway.data(), p + i2p::DATABASE_STORE_HEADER_SIZE + 4, 32);
  }
  return ds;
}

void RouterTest::TearDown() {
  // Unwiring needs a living context, and the context goes before the folder holding its files. The
  // network ID and the reserved-range check are process-wide and would carry over into the next
  // test.
  if (m_Ctx) i2p::util::UnwireRouterContext(*m_Ctx);
  m_Ctx.reset();
  m_Data.reset();
  i2p::data::SetNetID(i2p::data::DEFAULT_NETID);
  i2p::data::SetCheckReserved(true);
}

void RouterTest::StartRouter(const std::vector<std::string>& options, const std::string& conf) {
  i2p::data::SetCheckReserved(false);
  ParseOptions(options, conf);
  m_Data = std::make_unique<DataDir>("router");
  m_Ctx = std::make_unique<i2p::RouterContext>();
  // A failed Init isn't reported here: the context stays reachable through Ctx() but unwired, and
  // the test has to notice.
  if (m_Ctx->Init()) i2p::util::WireRouterContext(*m_Ctx);  // as the daemon does
}

void RouterTest::StartRouterWithKeys(const std::string& keysFile) {
  i2p::data::SetCheckReserved(false);
  ParseOptions({});
  m_Data = std::make_unique<DataDir>("router");
  // The file has to be there before Init, which would otherwise create a new identity. A missing
  // source file results in an empty router.keys.
  WriteBytes(m_Data->File("router.keys"), ReadBytes(keysFile));
  m_Ctx = std::make_unique<i2p::RouterContext>();
  if (m_Ctx->Init()) i2p::util::WireRouterContext(*m_Ctx);  // as the daemon does
}

std::unique_ptr<i2p::data::RouterInfo> RouterTest::Signed() {
  auto buf = m_Ctx->CopyRouterInfoBuffer();
  if (!buf) return nullptr;
  return std::make_unique<i2p::data::RouterInfo>(buf->data(), buf->GetBufferLen());
}

}  // namespace routertest
