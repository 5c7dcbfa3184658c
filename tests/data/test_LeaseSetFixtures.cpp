// Records written by the independent Python writer (tests/fixtures/leasesets),
// read by our readers under every reading of tests/fixtures/leasesets.json and
// compared with what the independent reader concluded.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "DataTestHelpers.h"
#include "LeaseSetTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "data/LeaseSet.h"
#include "data/LeaseSet2.h"

using namespace i2p::data;
using namespace lstest;

namespace {

// Parsed on the first call and kept for the whole run, so references into its subtrees stay good.
// A missing or malformed file makes read_json throw; the static then stays unset and the next call
// tries again.
const Tree& Vectors() {
  static const Tree doc = [] {
    Tree t;
    boost::property_tree::read_json(testutil::FixturesDir() + "/leasesets.json", t);
    return t;
  }();
  return doc;
}

Bytes RecordOf(const Tree& vector) {
  std::ifstream in(testutil::FixturesDir() + "/" + vector.get<std::string>("file"));
  std::string hex;
  in >> hex;
  return datatest::FromHex(hex);
}

// JSON arrays arrive as children with empty keys, so the key is ignored and the order is kept. An
// empty array gives an empty vector.
std::vector<std::string> Strings(const Tree& list) {
  std::vector<std::string> out;
  for (const auto& [k, v] : list) out.push_back(v.data());
  return out;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// "time@thread/level - text" into "level: text", as the Python log has it.
std::vector<std::string> WarningsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The first separator ends the prefix and the slash is searched backwards from it, so the text
    // may hold both marks itself. In "t@5/warn - a/b - c" dash is 8 and slash is 3, level is the 4
    // characters from 4, and the result is "warn: a/b - c".
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    size_t slash = line.rfind('/', dash);
    if (slash == std::string::npos) continue;
    std::string level = line.substr(slash + 1, dash - slash - 1);
    if (level != "warn" && level != "error" && level != "critical") continue;
    out.push_back(level + ": " + line.substr(dash + 3));
  }
  return out;
}

struct Params {
  int storeType = 1;
  uint64_t nowMs = 0;
  bool storeLeases = true;
  bool verify = true;
  uint16_t preferred = 4;
  // No value means that no destination is passed to the reader; an empty set means a destination
  // that supports no encryption type.
  std::optional<std::set<uint16_t>> supported;
};

// The first four values are read without a default and throw when absent, so an incomplete fixture
// cannot pass for a default reading. preferred falls back to 4 and supported to no destination.
Params ParamsOf(const Tree& p) {
  Params out;
  out.storeType = p.get<int>("store_type");
  out.nowMs = p.get<uint64_t>("now_ms");
  out.storeLeases = p.get<bool>("store_leases");
  out.verify = p.get<bool>("verify");
  out.preferred = p.get<uint16_t>("preferred", 4);
  auto supported = p.get_child_optional("supported");
  // A JSON null and an empty array both have no children. They differ in their own data, "null"
  // against an empty string, and that keeps "no destination" apart from "supports nothing".
  if (supported && !supported->empty()) {
    std::set<uint16_t> types;
    for (const auto& [k, v] : *supported) types.insert(static_cast<uint16_t>(std::stoi(v.data())));
    out.supported = types;
  } else if (supported && supported->data() != "null") {
    out.supported = std::set<uint16_t>();  // an empty list: a destination supporting nothing
  }
  return out;
}

// Everything a reading compares, taken while the clock is where the reading
// wants it.
struct Observed {
  std::map<std::string, std::string> fields;
  std::vector<std::string> leases;  // "tunnel gateway end"
  std::vector<std::string> nonExpired, nonExpiredStrict;
  std::vector<std::string> log;
};

std::vector<std::string> TunnelIDs(const std::vector<std::shared_ptr<const Lease>>& leases) {
  std::vector<std::string> out;
  for (const auto& l : leases) out.push_back(std::to_string(l->tunnelID));
  return out;
}

// Has to run while the clock is set, since the expiry answers depend on it. Values that can be had
// from a rejected record come first, then an invalid one ends the function. Leases are appended,
// so o must come in empty.
void Observe(const LeaseSet& ls, const Bytes& record, Observed& o) {
  auto& f = o.fields;
  f["valid"] = Bool(ls.IsValid());
  f["extract_expiration"] = std::to_string(ls.ExtractExpirationTimestamp(record.data(), record.size()));
  // The cast below relies on Read, which builds a LeaseSet2 for each store type other than
  // NETDB_STORE_TYPE_LEASESET.
  if (ls.GetStoreType() != NETDB_STORE_TYPE_LEASESET) {
    uint64_t expiration;
    auto& ls2 = static_cast<const LeaseSet2&>(ls);
    f["extract_published"] =
        std::to_string(ls2.ExtractPublishedTimestamp(record.data(), record.size(), expiration));
    f["published"] = std::to_string(ls2.GetPublishedTimestamp());
    f["public"] = Bool(ls2.IsPublic());
    f["published_encrypted"] = Bool(ls2.IsPublishedEncrypted());
    f["offline"] = Bool(ls2.GetTransientVerifier() != nullptr);
    f["record_length"] = std::to_string(ls2.GetBufferLen());
  } else {
    uint64_t expires = 0;
    bool ok = LeaseSetBufferValidate(record.data(), record.size(), expires);
    f["buffer_validate.ok"] = Bool(ok);
    f["buffer_validate.expires"] = std::to_string(expires);
  }
  if (!ls.IsValid()) return;
  f["ident_hash"] = ls.GetIdentHash().ToBase64();
  f["encryption_type"] = std::to_string(ls.GetEncryptionType());
  f["incompatible_crypto"] = Bool(ls.IsIncompatibleCrypto());
  f["expiration_time"] = std::to_string(ls.GetExpirationTime());
  f["is_expired"] = Bool(ls.IsExpired());
  f["has_expired_leases"] = Bool(ls.HasExpiredLeases());
  // every lease held is offered with the threshold, so this is the held set
  for (const auto& l : ls.GetNonExpiredLeases(true))
    o.leases.push_back(std::to_string(l->tunnelID) + " " + l->tunnelGateway.ToBase64() + " " +
                       std::to_string(l->endDate));
  o.nonExpired = TunnelIDs(ls.GetNonExpiredLeases(true));
  o.nonExpiredStrict = TunnelIDs(ls.GetNonExpiredLeases(false));
}

// With verify the constructor reads and checks the record at once. Without it an empty object is
// made first and filled through Update, whose last argument turns the signature check off. dest
// and preferred matter to LeaseSet2 alone; the first branch drops them.
std::unique_ptr<LeaseSet> Read(const Params& p, const Bytes& record,
                               std::shared_ptr<const LocalDestination> dest) {
  if (p.storeType == NETDB_STORE_TYPE_LEASESET) {
    if (p.verify) return std::make_unique<LeaseSet>(record.data(), record.size(), p.storeLeases);
    auto ls = std::make_unique<LeaseSet>(p.storeLeases);
    ls->SetIsValid(true);  // an empty lease set starts not valid and would stay so
    ls->Update(record.data(), record.size(), nullptr, false);
    return ls;
  }
  auto storeType = static_cast<uint8_t>(p.storeType);
  if (p.verify)
    return std::make_unique<LeaseSet2>(storeType, record.data(), record.size(), p.storeLeases, dest,
                                       p.preferred);
  // The empty record stores leases and prefers type 4; the readings without
  // signature check ask for nothing else.
  EXPECT_TRUE(p.storeLeases && p.preferred == 4);
  auto ls = std::make_unique<LeaseSet2>(storeType);
  ls->Update(record.data(), record.size(), dest, false);
  return ls;
}

std::vector<std::string> ExpectedLeases(const Tree& expect) {
  std::vector<std::string> out;
  for (const auto& [k, l] : expect.get_child("leases"))
    out.push_back(l.get<std::string>("tunnel_id") + " " + l.get<std::string>("gateway") + " " +
                  l.get<std::string>("end_date"));
  return out;
}

// Compares as text, in the same two stages as Observe: what holds for a rejected record, then what
// needs a valid one.
void Compare(const Tree& expect, const Observed& o) {
  const auto& f = o.fields;
  // A key that Observe did not set turns into a marker, so a record we wrongly reject fails field
  // by field instead of throwing.
  auto field = [&](const std::string& name) {
    auto it = f.find(name);
    return it == f.end() ? std::string("<not observed>") : it->second;
  };
  EXPECT_EQ(field("valid"), expect.get<std::string>("valid"));
  EXPECT_EQ(o.log, Strings(expect.get_child("log")));
  EXPECT_EQ(field("extract_expiration"), expect.get<std::string>("extract_expiration"));
  if (auto v = expect.get_optional<std::string>("extract_published")) {
    EXPECT_EQ(field("extract_published"), *v);
  }
  if (auto bv = expect.get_child_optional("buffer_validate")) {
    EXPECT_EQ(field("buffer_validate.ok"), bv->get<std::string>("ok"));
    EXPECT_EQ(field("buffer_validate.expires"), bv->get<std::string>("expires"));
  }
  if (expect.get<std::string>("valid") != "true") return;
  for (const char* name : {"ident_hash", "encryption_type", "incompatible_crypto",
                           "expiration_time", "is_expired", "has_expired_leases"})
    EXPECT_EQ(field(name), expect.get<std::string>(name)) << name;
  EXPECT_EQ(o.leases, ExpectedLeases(expect));
  EXPECT_EQ(o.nonExpired, Strings(expect.get_child("non_expired_leases")));
  EXPECT_EQ(o.nonExpiredStrict, Strings(expect.get_child("non_expired_leases_strict")));
  if (expect.get_optional<std::string>("published")) {
    for (const char* name : {"published", "public", "published_encrypted", "record_length"})
      EXPECT_EQ(field(name), expect.get<std::string>(name)) << name;
    // offline is null or an object. An object node has no data of its own, so get returns an empty
    // string for it and the comparison with "null" tells the two apart.
    bool offline = expect.get<std::string>("offline") != "null";
    EXPECT_EQ(field("offline"), Bool(offline));
  }
}

// The time offset is global to the process. TearDown runs even after an ASSERT has left the test
// early, so a shifted clock does not reach the tests that follow.
class LeaseSetVectors : public ::testing::Test {
 protected:
  void TearDown() override { i2p::util::SetTimeOffset(0); }
};

}  // namespace

TEST_F(LeaseSetVectors, EveryReadingAsTheIndependentReaderConcludes) {
  const Tree& vectors = Vectors().get_child("vectors");
  ASSERT_FALSE(vectors.empty());
  testutil::LogCapture log(eLogWarning);
  auto identity = PrivateKeys::CreateRandomKeys(7, 4, true).GetPublic();
  for (const auto& [name, vector] : vectors) {
    Bytes record = RecordOf(vector);
    ASSERT_EQ(record.size(), vector.get<size_t>("length")) << name;
    int index = 0;
    for (const auto& [k, reading] : vector.get_child("readings")) {
      SCOPED_TRACE(name + " reading " + std::to_string(index++));
      Params p = ParamsOf(reading.get_child("params"));
      std::shared_ptr<const LocalDestination> dest;
      if (p.supported) dest = std::make_shared<TestDestination>(identity, *p.supported);
      // Record times are whole seconds: a reading holds for the second that
      // starts at now_ms when it is stable after it, else for the one before.
      auto stable = reading.get_child("stable_ms");
      // The clock is set to a whole second, so the expected answer must hold for its full 1000 ms.
      // With now_ms 5000, a stable "after" of 1500 lets second 5 stand, as 5000 to 5999 agree;
      // "after" 1 and "before" 2000 move it to second 4, covering 4000 to 4999.
      uint64_t second = p.nowMs / 1000;
      if (stable.get<int>("after") < 1000) {
        ASSERT_GE(stable.get<int>("before"), 1000) << "needs the exact millisecond";
        second--;
      }
      Observed o;
      // Flush comes before Clear so that messages of the previous reading still on their way are
      // dropped too.
      log.Flush();
      log.Clear();
      bool fitted = AtNetworkSecond(
          second,
          [&] {
            auto ls = Read(p, record, dest);
            // before the store-time check, which logs for itself
            log.Flush();
            o.log = WarningsOf(log.Lines());
            Observe(*ls, record, o);
          },
          [&] {
            // Undoes an attempt that has to be repeated; otherwise the next one would append its
            // leases to the old ones.
            o = Observed();
            log.Flush();
            log.Clear();
          });
      ASSERT_TRUE(fitted) << "the local clock kept changing seconds";
      Compare(reading.get_child("expect"), o);
    }
  }
}

// Asks both ways round, and the older record against itself, so an IsNewer that gives one constant
// answer fails.
TEST_F(LeaseSetVectors, NewerOfEachPair) {
  const Tree& doc = Vectors();
  for (const auto& [k, pair] : doc.get_child("newer")) {
    std::string older = pair.get<std::string>("older"), newer = pair.get<std::string>("newer");
    SCOPED_TRACE(older + " / " + newer);
    const Tree& vectors = doc.get_child("vectors");
    Bytes a = RecordOf(vectors.get_child(older)), b = RecordOf(vectors.get_child(newer));
    bool ls1 = vectors.get_child(older).get<std::string>("kind") == "ls1";
    // aOlder and aSelf start opposite to what is expected, so they pass only if the body has set
    // them. Each attempt overwrites the three flags, hence no reset callback.
    bool aOlder = false, bNewer = false, aSelf = true;
    ASSERT_TRUE(AtNetworkSecond(doc.get<uint64_t>("now_ms") / 1000, [&] {
      std::unique_ptr<LeaseSet> la, lb;
      if (ls1) {
        la = std::make_unique<LeaseSet>(a.data(), a.size(), false);
        lb = std::make_unique<LeaseSet>(b.data(), b.size(), false);
      } else {
        la = std::make_unique<LeaseSet2>(NETDB_STORE_TYPE_STANDARD_LEASESET2, a.data(), a.size(), false);
        lb = std::make_unique<LeaseSet2>(NETDB_STORE_TYPE_STANDARD_LEASESET2, b.data(), b.size(), false);
      }
      // Validity is folded in so that an unreadable record fails the test instead of being
      // compared.
      aOlder = la->IsValid() && lb->IsValid() && la->IsNewer(b.data(), b.size());
      bNewer = lb->IsNewer(a.data(), a.size());
      aSelf = la->IsNewer(a.data(), a.size());
    }));
    EXPECT_TRUE(aOlder);
    EXPECT_FALSE(bNewer);
    EXPECT_FALSE(aSelf);  // a record is not newer than itself
  }
}
