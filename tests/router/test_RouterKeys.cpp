// The router's keys and key files at start-up: what a first start writes,
// what later starts keep, and how old or damaged files are replaced. Files
// are checked with the independent Python readers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "base/Base.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "crypto/X25519.h"
#include "data/LocalRouterInfo.h"
#include "data/NetworkSettings.h"
#include "data/PrivateKeys.h"
#include "router/RouterContext.h"
#include "router/RouterKeyFiles.h"
#include "router/RouterTestHelpers.h"
#include "version.h"

namespace {

using namespace routertest;
using i2p::RouterContext;

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A path that can't
// be read gives -1, which matches no mode.
int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

std::string B64(const uint8_t* p, size_t n) { return i2p::data::ByteStreamToBase64(p, n); }

// A property of the record; keys have dots of their own.
std::string Prop(const boost::property_tree::ptree& record, const std::string& key) {
  // With '/' as separator "router.version" is one key; the default '.' would look for "version"
  // inside "router". The "(absent)" default lets a test compare a missing property like any other
  // value.
  return record.get_child("properties").get<std::string>(
      boost::property_tree::ptree::path_type(key, '/'), "(absent)");
}

// Runs successive contexts over one data folder, so a later Start() meets the files an earlier one
// left. Start() ignores the result of Init, so tests that expect the start to fail build their own
// context and check it.
class RouterKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Options are process-wide, so the defaults are parsed again to clear what an earlier test
    // set.
    ParseOptions({});
    m_Data = std::make_unique<DataDir>("router-keys");
  }
  void TearDown() override { i2p::data::SetNetID(i2p::data::DEFAULT_NETID); }

  std::unique_ptr<RouterContext> Start(int netID = 2) {
    auto ctx = std::make_unique<RouterContext>();
    // Set before Init, which checks the stored record against this ID and rebuilds it on a
    // mismatch.
    ctx->SetNetID(netID);
    ctx->Init();
    return ctx;
  }
  std::string File(const std::string& name) const { return m_Data->File(name); }

  // The own record as the independent reader sees it.
  boost::property_tree::ptree Record(int netID = 2) {
    auto r = ReadRouterInfoFile(File("router.info"), netID);
    // A helper that returns a tree can't end the test itself, so it stores the reason and hands
    // back an empty tree.
    if (r.skipped) {
      m_Skipped = r.error;
      return {};
    }
    EXPECT_EQ(r.error, "");
    return r.tree;
  }
  // The static key of the first address of a style in the record.
  static std::string AddressKey(const boost::property_tree::ptree& record, const std::string& style) {
    // Takes the first address of that style and returns its "s" value as the Base64 text in the
    // record, or an empty string when no address matches.
    for (const auto& [_, a] : record.get_child("addresses"))
      if (a.get<std::string>("style") == style) return a.get<std::string>("s");
    return "";
  }

  std::unique_ptr<DataDir> m_Data;
  std::string m_Skipped;
};

// Must come between Record() and the first read of its result: with Python missing the tree is
// empty and get<bool>("valid") would throw.
#define SKIP_IF_NO_PYTHON() \
  if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped)

TEST_F(RouterKeys, FirstStartWritesKeysAndASignedRecord) {
  auto ctx = Start();
  auto keys = ReadBytes(File("router.keys"));
  auto ntcp2 = ReadBytes(File("ntcp2.keys"));
  auto ssu2 = ReadBytes(File("ssu2.keys"));
  // 455 is the 391-byte identity plus two 32-byte private keys. The transport files hold a public
  // key, a private key and a last field: 32 + 32 + 16 = 80 for NTCP2 and 32 + 32 + 32 = 96 for
  // SSU2.
  ASSERT_EQ(keys.size(), 455u);
  ASSERT_EQ(ntcp2.size(), 80u);
  ASSERT_EQ(ssu2.size(), 96u);
  for (const char* f : {"router.keys", "ntcp2.keys", "ssu2.keys"}) {
    // Private keys must be readable by the owner alone, and a temporary file left behind would be
    // a second copy of them.
    EXPECT_EQ(Mode(File(f)), 0600) << f;
    EXPECT_FALSE(FileExists(File(std::string(f) + ".tmp"))) << f;
  }

  std::string error;
  auto facts = KeyFileFacts(keys, error);
  if (!facts) ORACLE_UNAVAILABLE(error);
  // Looking up a fact the script didn't print gives an empty string, so it fails its comparison
  // below instead of stopping the test.
  std::map<std::string, std::string> f(facts->begin(), facts->end());
  EXPECT_EQ(f["len"], "455");
  EXPECT_EQ(f["signing_type"], "7");
  EXPECT_EQ(f["crypto_type"], "4");
  EXPECT_EQ(f["signing_key_ok"], "1");
  EXPECT_EQ(f["encryption_key_ok"], "1");
  EXPECT_EQ(f["hash"], ctx->GetIdentHash().ToBase64());

  // The public halves of the transport keys belong to their private halves.
  i2p::crypto::X25519Keys ntcp2Pair(ntcp2.data() + 32, nullptr);
  EXPECT_EQ(0, std::memcmp(ntcp2Pair.GetPublicKey(), ntcp2.data(), 32));
  i2p::crypto::X25519Keys ssu2Pair(ssu2.data() + 32, nullptr);
  EXPECT_EQ(0, std::memcmp(ssu2Pair.GetPublicKey(), ssu2.data(), 32));
  // The context must work with the same values it saved, otherwise a restart would change what
  // peers have to use.
  EXPECT_EQ(0, std::memcmp(ctx->GetNTCP2IV(), ntcp2.data() + 64, 16));
  EXPECT_EQ(0, std::memcmp(ctx->GetSSU2IntroKey(), ssu2.data() + 64, 32));

  auto record = Record();
  SKIP_IF_NO_PYTHON();
  EXPECT_TRUE(record.get<bool>("valid")) << record.get<std::string>("error", "");
  EXPECT_TRUE(record.get<bool>("signature_valid"));
  EXPECT_EQ(record.get<std::string>("identity.hash"), ctx->GetIdentHash().ToBase64());
  EXPECT_EQ(Prop(record, "netId"), "2");
  EXPECT_EQ(Prop(record, "router.version"), I2P_VERSION);
  EXPECT_EQ(Prop(record, "caps"), "L");
  EXPECT_EQ(AddressKey(record, "NTCP2"), B64(ntcp2.data(), 32));
  EXPECT_EQ(AddressKey(record, "SSU2"), B64(ssu2.data(), 32));
}

TEST_F(RouterKeys, RestartKeepsIdentityAndKeyFiles) {
  i2p::data::IdentHash first;
  {
    // The scope destroys the first context before the second one starts on the same folder.
    auto ctx = Start();
    first = ctx->GetIdentHash();
  }
  auto keys = ReadBytes(File("router.keys"));
  auto ntcp2 = ReadBytes(File("ntcp2.keys"));
  auto ssu2 = ReadBytes(File("ssu2.keys"));
  auto ctx = Start();
  EXPECT_EQ(ctx->GetIdentHash(), first);
  // Comparing whole files shows more than equal hashes would: a restart must not rewrite the
  // private parts either.
  EXPECT_EQ(ReadBytes(File("router.keys")), keys);
  EXPECT_EQ(ReadBytes(File("ntcp2.keys")), ntcp2);
  EXPECT_EQ(ReadBytes(File("ssu2.keys")), ssu2);
  auto record = Record();
  SKIP_IF_NO_PYTHON();
  EXPECT_TRUE(record.get<bool>("valid")) << record.get<std::string>("error", "");
  EXPECT_EQ(record.get<std::string>("identity.hash"), first.ToBase64());
  EXPECT_EQ(AddressKey(record, "NTCP2"), B64(ntcp2.data(), 32));
}

TEST_F(RouterKeys, AnotherNetworkIdRebuildsTheRecord) {
  i2p::data::IdentHash first;
  {
    auto ctx = Start(2);
    first = ctx->GetIdentHash();
  }
  // The capture has to exist before Start(), as the expected line is logged during Init.
  testutil::LogCapture log;
  auto ctx = Start(77);
  EXPECT_TRUE(log.WaitFor("error - router.info is malformed. Creating new"));
  // Only the record depends on the network ID; router.keys is still valid, so the identity must
  // survive the rebuild.
  EXPECT_EQ(ctx->GetIdentHash(), first);
  auto record = Record(77);
  SKIP_IF_NO_PYTHON();
  EXPECT_TRUE(record.get<bool>("valid")) << record.get<std::string>("error", "");
  EXPECT_EQ(Prop(record, "netId"), "77");
}

// A record of the legacy keys as a router of that time left it.
void WriteLegacyRecord(const std::string& path, const i2p::data::PrivateKeys& keys) {
  // Identity and signature both come from the given keys, so the record is consistent in itself
  // even when router.keys holds others. The properties are set before CreateBuffer, because the
  // signature covers them, and SaveToFile comes last. A failed ASSERT here leaves just this
  // function, which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  i2p::data::LocalRouterInfo record;
  record.SetRouterIdentity(keys.GetPublic());
  uint8_t s[32] = {1}, iv[16] = {2};
  record.AddNTCP2Address(s, iv, 0, i2p::data::RouterInfo::eV4);
  record.SetProperty("netId", "2");
  record.SetProperty("router.version", "0.9.50");
  record.SetProperty("coreVersion", "0.9.50");
  record.SetProperty("netdb.knownRouters", "4321");  // kept when the record is taken over
  ASSERT_TRUE(record.CreateBuffer(keys));
  ASSERT_TRUE(record.SaveToFile(path));
}

// Both cases must end with a new identity and a valid record. They differ in netdb.knownRouters:
// "4321" is carried over when the record belongs to the old keys and dropped when it belongs to
// someone else.
TEST_F(RouterKeys, LegacyKeysAreReplacedAndTheirRecordTakenOver) {
  struct Case {
    const char* name;
    bool signedByTheOldKeys;
  };
  for (const Case& c : {Case{"signed by the old keys", true}, Case{"signed by others", false}}) {
    SCOPED_TRACE(c.name);
    // The new folder is made the process's data folder before the old DataDir is destroyed. That
    // destructor deletes just its own tree, so the new setting stays in force.
    m_Data = std::make_unique<DataDir>("router-legacy");
    i2p::data::Keys legacy = i2p::data::CreateRandomKeys();
    // The legacy file is the raw memory of the Keys struct, 660 bytes, against 455 for the file
    // that replaces it.
    WriteBytes(File("router.keys"),
               Bytes(reinterpret_cast<uint8_t*>(&legacy), reinterpret_cast<uint8_t*>(&legacy) + 660));
    i2p::data::PrivateKeys oldKeys(legacy);
    i2p::data::PrivateKeys signer(c.signedByTheOldKeys ? legacy : i2p::data::CreateRandomKeys());
    ASSERT_NO_FATAL_FAILURE(WriteLegacyRecord(File("router.info"), signer));

    testutil::LogCapture log;
    auto ctx = Start();
    EXPECT_TRUE(log.WaitFor("info - Router: router keys are obsolete. Creating new"));
    EXPECT_NE(ctx->GetIdentHash(), oldKeys.GetPublic()->GetIdentHash());
    EXPECT_EQ(ctx->GetIdentity()->GetSigningKeyType(), 7);
    EXPECT_EQ(ctx->GetIdentity()->GetCryptoKeyType(), 4);
    auto keys = ReadBytes(File("router.keys"));
    EXPECT_EQ(keys.size(), 455u);
    i2p::data::PrivateKeys reread;
    // FromBuffer returns the number of bytes it used, so 455 means that the whole file was
    // understood.
    ASSERT_EQ(reread.FromBuffer(keys.data(), keys.size()), 455u);
    EXPECT_EQ(reread.GetPublic()->GetIdentHash(), ctx->GetIdentHash());

    auto record = Record();
    SKIP_IF_NO_PYTHON();
    EXPECT_TRUE(record.get<bool>("valid")) << record.get<std::string>("error", "");
    EXPECT_EQ(record.get<std::string>("identity.hash"), ctx->GetIdentHash().ToBase64());
    EXPECT_EQ(Prop(record, "router.version"), I2P_VERSION);
    // The old record's coreVersion must disappear in both cases, and its router.version of 0.9.50
    // gives way to the current one.
    EXPECT_EQ(Prop(record, "coreVersion"), "(absent)");
    EXPECT_EQ(Prop(record, "netdb.knownRouters"),
              c.signedByTheOldKeys ? "4321" : "(absent)");
  }
}

TEST_F(RouterKeys, TransportKeyFilesOfTheWrongSize) {
  struct Case {
    const char* file;
    size_t size;
    std::vector<std::string> options;
    bool regenerated;
  };
  // The sizes lie one byte either side of the right ones, 80 and 96. A wrong file is replaced only
  // if its transport is in use: with NTCP2 disabled the 79 bytes stay, but meshnets.yggdrasil
  // needs the NTCP2 keys and brings the replacement back.
  const std::vector<Case> cases = {
      {"ntcp2.keys", 79, {}, true},
      {"ntcp2.keys", 81, {}, true},
      {"ntcp2.keys", 79, {"--ntcp2.enabled=false"}, false},
      {"ntcp2.keys", 79, {"--ntcp2.enabled=false", "--meshnets.yggdrasil"}, true},
      {"ssu2.keys", 95, {}, true},
      {"ssu2.keys", 97, {"--ssu2.enabled=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.size) +
                 (c.options.empty() ? "" : " " + c.options.back()));
    // The first start uses the defaults so that both transport files get written. Then one is
    // overwritten, and the case's own options apply to the second start.
    ParseOptions({});
    m_Data = std::make_unique<DataDir>("router-keysize");
    Start().reset();
    Bytes wrong(c.size, 0x5a);
    WriteBytes(File(c.file), wrong);
    ParseOptions(c.options);
    auto ctx = Start();
    auto now = ReadBytes(File(c.file));
    // A file that must stay is compared with the filler bytes and the case ends, as there is no
    // key pair in it to check.
    if (!c.regenerated) {
      EXPECT_EQ(now, wrong);
      continue;
    }
    ASSERT_EQ(now.size(), std::string(c.file) == "ntcp2.keys" ? 80u : 96u);
    i2p::crypto::X25519Keys pair(now.data() + 32, nullptr);
    EXPECT_EQ(0, std::memcmp(pair.GetPublicKey(), now.data(), 32));
    // The context has to use the key it wrote to disk; a key held just in memory would be gone
    // after a restart.
    const uint8_t* pub = std::string(c.file) == "ntcp2.keys" ? ctx->GetNTCP2StaticPublicKey()
                                                             : ctx->GetSSU2StaticPublicKey();
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(0, std::memcmp(pub, now.data(), 32));
  }
}

TEST_F(RouterKeys, NewIdentityComesWithNewTransportKeys) {
  Start().reset();
  auto ntcp2 = ReadBytes(File("ntcp2.keys"));
  // ntcp2.keys is left intact with its valid 80 bytes. It must be replaced all the same, since an
  // unchanged static key would link the new identity to the old one.
  std::remove(File("router.keys").c_str());
  auto ctx = Start();
  auto now = ReadBytes(File("ntcp2.keys"));
  EXPECT_EQ(now.size(), 80u);
  EXPECT_NE(now, ntcp2);
}

TEST_F(RouterKeys, CutShortKeysAreKeptAsideAndReplaced) {
  i2p::data::IdentHash first;
  {
    auto ctx = Start();
    first = ctx->GetIdentHash();
  }
  auto keys = ReadBytes(File("router.keys"));
  // the identity is whole, the private keys are not
  Bytes cut(keys.begin(), keys.begin() + 400);
  // 400 bytes reach 9 bytes past the 391-byte identity, so the public part can still be parsed
  // while the private keys are incomplete.
  WriteBytes(File("router.keys"), cut);
  testutil::LogCapture log;
  auto ctx = Start();
  EXPECT_TRUE(log.WaitFor("error - Router: router.keys of 400 bytes can't be read"));
  // The backup must hold exactly the damaged bytes, so that whatever can still be recovered from
  // them is not lost.
  EXPECT_EQ(ReadBytes(File("router.keys.bak")), cut);
  EXPECT_NE(ctx->GetIdentHash(), first);
  auto now = ReadBytes(File("router.keys"));
  i2p::data::PrivateKeys reread;
  EXPECT_EQ(reread.FromBuffer(now.data(), now.size()), 455u);
  EXPECT_EQ(reread.GetPublic()->GetIdentHash(), ctx->GetIdentHash());
}

TEST_F(RouterKeys, AnEarlierBackupIsNotReplaced) {
  Start().reset();
  auto keys = ReadBytes(File("router.keys"));
  const Bytes earlier(300, 0x42);
  // With router.keys.bak already taken, the damaged file has to move on to the next name,
  // router.keys.bak.1.
  WriteBytes(File("router.keys.bak"), earlier);
  Bytes cut(keys.begin(), keys.begin() + 400);
  WriteBytes(File("router.keys"), cut);
  testutil::LogCapture log;
  auto ctx = Start();
  EXPECT_TRUE(log.WaitFor(
      "error - Router: router.keys of 400 bytes can't be read. Kept as router.keys.bak.1. Creating new"));
  EXPECT_EQ(ReadBytes(File("router.keys.bak")), earlier);
  EXPECT_EQ(ReadBytes(File("router.keys.bak.1")), cut);
  EXPECT_EQ(ReadBytes(File("router.keys")).size(), 455u);
}

// Keys that could not be written would be gone at the next start, and the
// router with them: the start ends instead, whether the keys are the first
// ones or replace obsolete ones.
TEST_F(RouterKeys, KeysThatCantBeWrittenEndTheStart) {
  // The failure comes from a directory that occupies the temporary file's name. Opening it for
  // writing fails even for root, whom permission bits would not stop.
  for (bool obsolete : {false, true}) {
    SCOPED_TRACE(obsolete ? "replacing obsolete keys" : "first start");
    m_Data = std::make_unique<DataDir>("router-keys-unwritable");
    Bytes old;
    if (obsolete) {
      i2p::data::Keys legacy = i2p::data::CreateRandomKeys();
      old.assign(reinterpret_cast<uint8_t*>(&legacy), reinterpret_cast<uint8_t*>(&legacy) + 660);
      WriteBytes(File("router.keys"), old);
    }
    // the file is written through a temporary one next to it
    ASSERT_TRUE(std::filesystem::create_directory(File("router.keys.tmp")));
    testutil::LogCapture log;
    RouterContext ctx;
    EXPECT_FALSE(ctx.Init());
    EXPECT_TRUE(log.WaitFor("critical - Router: Can't write " + File("router.keys") +
                            ". Router not started"));
    // On a first start no key file may appear. With obsolete keys the old 660 bytes must still be
    // there unchanged, so a later start can try again.
    EXPECT_EQ(FileExists(File("router.keys")), obsolete);
    if (obsolete) EXPECT_EQ(ReadBytes(File("router.keys")), old);
    // A record on disk would announce an identity whose keys were not saved.
    EXPECT_FALSE(FileExists(File("router.info")));
  }
}

// The rename fails for real: the folder's path leaves room for
// "router.keys" but not for the 4 more bytes of "router.keys.bak".
TEST_F(RouterKeys, KeysThatCantBeMovedAsideStayAndTheStartEnds) {
  Start().reset();
  Bytes cut = ReadBytes(File("router.keys"));
  cut.resize(400);

  const std::string base = testutil::MakeTempDir("router-keys-long");
  std::string dir = base;
  // With a PATH_MAX of 4096 the target is 4096 - 1 - 12 - 2 = 4081. Adding "/router.keys" gives
  // 4093, within the limit of 4095, while "/router.keys.bak" gives 4097 and is too long.
  const size_t target = PATH_MAX - 1 - std::string("/router.keys").size() - 2;
  while (dir.size() < target) {
    // Components of at most 200 characters stay below the usual limit of 255 for one name, and the
    // - 1 leaves room for the slash. If just one character is missing, part is 0 and a single 'd'
    // overshoots the target by one, which the 2 spare characters absorb.
    size_t part = std::min<size_t>(200, target - dir.size() - 1);
    dir += "/" + std::string(part ? part : 1, 'd');
  }
  ASSERT_LE(dir.size() + std::string("/router.keys").size(), size_t(PATH_MAX - 1));
  ASSERT_GT(dir.size() + std::string("/router.keys.bak").size(), size_t(PATH_MAX - 1));
  // This folder has no DataDir behind it, so the process is pointed at it by hand and its tree is
  // removed at the end of the test.
  i2p::fs::DetectDataDir(dir);
  i2p::fs::Init();
  const std::string keysPath = dir + "/router.keys";
  WriteBytes(keysPath, cut);
  // Proves that the long path itself can be written and read, so the failure below comes from the
  // longer backup name.
  ASSERT_EQ(ReadBytes(keysPath), cut);

  testutil::LogCapture log;
  {
    RouterContext ctx;
    EXPECT_FALSE(ctx.Init());
  }
  EXPECT_TRUE(log.WaitFor("critical - Router: router.keys of 400 bytes can't be read and can't be "
                          "moved aside: File name too long. Left in place, router not started"));
  // The log must not claim a backup that was not made.
  EXPECT_FALSE(log.Contains("Kept as"));
  EXPECT_EQ(ReadBytes(keysPath), cut);
  testutil::RemoveTree(base);
}

TEST(RouterKeyFiles, MoveAsideTakesTheFirstFreeName) {
  const std::string dir = testutil::MakeTempDir("keyfile-aside");
  const std::string path = dir + "/k.keys", backup = dir + "/k.keys.bak";
  std::string error;
  for (int n = 0; n < 3; n++) {
    // The content is the round's number, so the second loop can tell that no later move overwrote
    // an earlier backup. The names run k.keys.bak, k.keys.bak.1, k.keys.bak.2.
    WriteBytes(path, Bytes(5, static_cast<uint8_t>(n)));
    auto name = i2p::MoveAside(path, backup, error);
    ASSERT_TRUE(name) << error;
    EXPECT_EQ(*name, n ? backup + "." + std::to_string(n) : backup);
    EXPECT_FALSE(FileExists(path));
  }
  for (int n = 0; n < 3; n++)
    EXPECT_EQ(ReadBytes(n ? backup + "." + std::to_string(n) : backup), Bytes(5, static_cast<uint8_t>(n)));
  // nothing to move: the reason is given
  EXPECT_FALSE(i2p::MoveAside(path, backup, error));
  EXPECT_FALSE(error.empty());
  testutil::RemoveTree(dir);
}

TEST_F(RouterKeys, TransportKeysAreAbsentBeforeTheirRecordExists) {
  // Init is deliberately not called: the getters must return null at this stage, not point at
  // unset keys.
  RouterContext ctx;
  EXPECT_EQ(ctx.GetNTCP2IV(), nullptr);
  EXPECT_EQ(ctx.GetNTCP2StaticPublicKey(), nullptr);
  EXPECT_EQ(ctx.GetSSU2IntroKey(), nullptr);
  EXPECT_EQ(ctx.GetSSU2StaticPublicKey(), nullptr);
}

TEST(RouterKeyFiles, WrittenOwnerOnlyAndReplacedWhole) {
  const std::string dir = testutil::MakeTempDir("keyfile");
  const std::string path = dir + "/k.keys";
  // Starts from an existing file with different contents and a wider mode. Writing into it in
  // place could keep the 0644, so the check for 0600 shows that the old mode isn't inherited.
  WriteBytes(path, Bytes(10, 1));
  chmod(path.c_str(), 0644);
  Bytes content(80, 7);
  ASSERT_TRUE(i2p::WriteKeyFile(path, content.data(), content.size()));
  EXPECT_EQ(ReadBytes(path), content);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  testutil::LogCapture log;
  // WriteKeyFile doesn't create folders. It fails on the temporary file, and so the logged path
  // ends in .tmp.
  const std::string missing = dir + "/no/such/folder/k.keys";
  EXPECT_FALSE(i2p::WriteKeyFile(missing, content.data(), content.size()));
  EXPECT_TRUE(log.WaitFor("error - Router: Can't create " + missing + ".tmp"));
  EXPECT_FALSE(FileExists(missing));
  testutil::RemoveTree(dir);
}

TEST(RouterAddressOptions, TextsThatAreNotAddresses) {
  struct Case {
    std::vector<std::string> args;
    std::string name, value;  // empty: all fine
  };
  // Host names count as invalid, since the options take literal addresses. The last case has a
  // good host and a bad address4, which shows that the search goes on past valid options.
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"--host=1.2.3.4", "--address4=10.0.0.1", "--address6=::1", "--ntcp2.addressv6=fe80::1"}, "", ""},
      {{"--host=router.example"}, "host", "router.example"},
      {{"--address4=1.2.3"}, "address4", "1.2.3"},
      {{"--address6=::g"}, "address6", "::g"},
      {{"--ntcp2.addressv6=nowhere"}, "ntcp2.addressv6", "nowhere"},
      {{"--host=1.2.3.4", "--address4=x"}, "address4", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.back());
    ParseOptions(c.args);
    auto bad = i2p::FindInvalidAddressOption();
    if (c.name.empty()) {
      // The message is evaluated only when the expectation fails, which is when bad holds a value.
      EXPECT_FALSE(bad.has_value()) << bad->name;
      continue;
    }
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->name, c.name);
    EXPECT_EQ(bad->value, c.value);
  }
  // Restores the default options, because the last case leaves an invalid address in the
  // process-wide set.
  ParseOptions({});
}

}  // namespace
