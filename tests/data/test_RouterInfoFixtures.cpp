// The 100 records of a real reseed bundle, read as the independent Python
// reader reads them (tests/fixtures/routerinfos.json).

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include "RouterInfoTestHelpers.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"
#include "data/RouterInfo.h"

using i2p::data::RouterInfo;
using namespace ritest;

namespace {

// The name is both the file name and the key in the JSON, and it contains the router's hash, which
// the first test compares with the parsed identity.
struct Fixture {
  std::string name;
  Bytes bytes;
  Tree expected;
};

const std::vector<Fixture>& Fixtures() {
  // The bundle is read once, on first use, and shared by the tests, which copy a record's bytes
  // before changing them.
  static const std::vector<Fixture> fixtures = [] {
    std::vector<Fixture> out;
    Tree all;
    boost::property_tree::read_json(testutil::FixturesDir() + "/routerinfos.json", all);
    // The children are walked instead of being looked up by path, since a property_tree path would
    // split a name ending in .dat at the dot.
    for (const auto& [name, expected] : all)
      out.push_back({name, ReadFileBytes(testutil::FixturesDir() + "/routerinfos/" + name),
                     expected});
    return out;
  }();
  return fixtures;
}

class RealRecords : public ::testing::Test {
 protected:
  // Both settings are global and a test below changes the net id, so they are set afresh before
  // each test.
  void SetUp() override {
    i2p::data::SetNetID(2);
    i2p::data::SetCheckReserved(true);
  }
};

}  // namespace

TEST_F(RealRecords, ReadAsTheIndependentReaderReadsThem) {
  ASSERT_EQ(Fixtures().size(), 100u);
  for (const auto& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.bytes.empty());
    RouterInfo ri(f.bytes.data(), f.bytes.size());
    EXPECT_FALSE(ri.IsUnreachable());
    ASSERT_TRUE(ri.GetIdentity());
    EXPECT_EQ("routerInfo-" + ri.GetIdentHashBase64() + ".dat", f.name);
    // the constructor verified the signature; check it here as well
    size_t sigLen = ri.GetIdentity()->GetSignatureLen();
    EXPECT_TRUE(ri.GetIdentity()->Verify(f.bytes.data(), f.bytes.size() - sigLen,
                                         f.bytes.data() + f.bytes.size() - sigLen));
    EXPECT_EQ(ri.GetBufferLen(), f.bytes.size());
    EXPECT_TRUE(ri.IsUpdated());
    for (const auto& d : CompareWithPy(ri, f.expected)) ADD_FAILURE() << d;
  }
}

TEST_F(RealRecords, PropertiesAndFamilyAsTheReaderSeesThem) {
  for (const auto& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    // Parsed only for its identity, which the recorder is given before Update reads the same
    // bytes.
    RouterInfo plain(f.bytes.data(), f.bytes.size());
    PropertyRecorder ri;
    ri.SetRouterIdentity(plain.GetIdentity());
    ASSERT_TRUE(ri.Update(f.bytes.data(), f.bytes.size()));
    std::map<std::string, std::string> expected;
    // Walked for the same reason as the file names: a key such as router.version contains a dot.
    for (const auto& [k, v] : f.expected.get_child("properties")) expected[k] = v.data();
    EXPECT_EQ(ri.properties, expected);
    std::string family = f.expected.get<std::string>("family");
    // property_tree keeps a JSON null as the text "null", so this is how a record without a family
    // appears.
    if (family == "null") {
      EXPECT_EQ(ri.properties.count("family"), 0u);
    } else {
      // The Python reader gives the family in lower case, while the record keeps the router's own
      // spelling.
      std::string lower = ri.properties["family"];
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower, family);
      // no family certificates are loaded: the claim passes without an id
      EXPECT_EQ(ri.GetFamilyID(), 0);
    }
    EXPECT_FALSE(ri.IsUnreachable());
    for (const auto& d : CompareWithPy(ri, f.expected)) ADD_FAILURE() << d;
  }
}

TEST_F(RealRecords, FlippedByteInSignedAreaIsRefused) {
  const auto& f = Fixtures().front();
  RouterInfo good(f.bytes.data(), f.bytes.size());
  size_t identityLen = good.GetIdentity()->GetFullLen();
  size_t signedLen = f.bytes.size() - good.GetIdentity()->GetSignatureLen();
  testutil::LogCapture log(eLogError);
  // The positions cover the identity and its last byte, the publication time, the address count
  // after those 8 bytes, the middle and end of the signed area, and the first and last byte of the
  // signature itself.
  for (size_t pos : {size_t(0), size_t(10), identityLen - 1, identityLen, identityLen + 8,
                     signedLen / 2, signedLen - 1, signedLen, f.bytes.size() - 1}) {
    SCOPED_TRACE(pos);
    Bytes bad = f.bytes;
    bad[pos] ^= 0x01;
    RouterInfo ri(bad.data(), bad.size());
    EXPECT_TRUE(ri.IsUnreachable());
    EXPECT_FALSE(ri.HasValidAddresses());
    // and an accepted record does not take the damaged bytes either
    EXPECT_FALSE(good.Update(bad.data(), bad.size()));
  }
  EXPECT_TRUE(log.WaitFor("RouterInfo: Signature verification failed"));
  // After nine refused updates the record must still be usable and hold its original bytes, so a
  // refused update may not leave anything behind.
  EXPECT_FALSE(good.IsUnreachable());
  EXPECT_EQ(Bytes(good.GetBuffer(), good.GetBuffer() + good.GetBufferLen()), f.bytes);
}

TEST_F(RealRecords, EveryPrefixIsRefusedWithoutFault) {
  const auto& f = Fixtures().front();
  // Runs from empty input to one byte short of the whole record. The ASSERT stops at the first
  // length that is wrongly accepted, so one fault does not produce a failure for each later
  // length.
  for (size_t n = 0; n < f.bytes.size(); n++) {
    RouterInfo ri(f.bytes.data(), n);
    ASSERT_TRUE(ri.IsUnreachable()) << n;
  }
}

TEST_F(RealRecords, ForeignNetIdMakesThemUnreachable) {
  i2p::data::SetNetID(77);
  const auto& f = Fixtures().front();
  testutil::LogCapture log(eLogError);
  RouterInfo ri(f.bytes.data(), f.bytes.size());
  // Restored before the checks, which still hold because the net id was compared while the
  // constructor read the record.
  i2p::data::SetNetID(2);
  EXPECT_TRUE(ri.IsUnreachable());
  EXPECT_TRUE(ri.HasValidAddresses());  // read, but not to be used
  EXPECT_TRUE(log.WaitFor("RouterInfo: Unexpected netId=2"));
}
