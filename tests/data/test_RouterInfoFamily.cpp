// Family claims of router records against a registered family certificate
// (made by tests/data/py/family_claim.py), and the cached peer profile.

#include <gtest/gtest.h>

#include "RouterInfoTestHelpers.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/Family.h"
#include "data/NetworkSettings.h"

namespace i2p {
namespace data {
// The network database's class; a stand-in is enough to be handed around.
class RouterProfile {
 public:
  int id = 0;
};
}  // namespace data
}  // namespace i2p

using i2p::data::RouterInfo;
using namespace ritest;

namespace {

constexpr char kFamily[] = "ritestfam";

// Two lower-case digits per byte, high half first: 0x1F gives "1f", and the 32 bytes give 64
// characters.
std::string ToHex(const i2p::data::IdentHash& h) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 32; i++) {
    s += digits[h[i] >> 4];
    s += digits[h[i] & 0x0F];
  }
  return s;
}

// The record as a whole is signed with keys whatever sig holds, so when one of these is refused
// the cause is the family claim and not the record's own signature.
Bytes FamilyRecord(const i2p::data::PrivateKeys& keys, const std::string& family,
                   const std::string& sig, uint64_t published = 0) {
  RecordSpec spec;
  spec.published = published;
  spec.addresses = {{3, 0, "NTCP2", NTCP2Published("8.8.8.8", 1234), {}}};
  spec.properties = {{"caps", "XR"}, {"family", family}, {"family.sig", sig},
                     {"netId", "2"}, {"router.version", "0.9.64"}};
  return SignRecord(keys, EncodeBody(spec));
}

}  // namespace

TEST(RouterInfoFamily, VerifiedClaimGivesTheFamilyId) {
  i2p::data::SetNetID(2);
  std::string python = FindPython();
  if (python.empty()) ORACLE_UNAVAILABLE("python3 not found");
  std::string dir = testutil::MakeTempDir("ri-family");
  // The script gets both router hashes and prints one claim signature for each, in the order they
  // are passed.
  auto run = testutil::RunProcess({python, testutil::SourceDir() + "/tests/data/py/family_claim.py",
                                   kFamily, dir, ToHex(TestKeys().GetPublic()->GetIdentHash()),
                                   ToHex(OtherKeys().GetPublic()->GetIdentHash())},
                                  std::chrono::seconds(30));
  if (run.err.find("ModuleNotFoundError") != std::string::npos)
    ORACLE_UNAVAILABLE("python3 lacks cryptography");
  ASSERT_TRUE(run.exited && run.status == 0) << run.err;
  // Each signature is 88 characters with one separator after it, so the second starts at 89 and
  // the output is 178 characters long.
  std::string sig = run.out.substr(0, 88), otherSig = run.out.substr(89, 88);
  ASSERT_EQ(run.out.size(), 2 * 89u);
  auto& families = i2p::data::GetFamilies();
  families.LoadCertificate(dir + "/" + kFamily + ".crt");
  // 0 means no family, so any other id shows that the certificate was registered under this name.
  int32_t id = families.GetFamilyID(kFamily);
  ASSERT_NE(id, 0);

  // the name is compared in lower case
  Bytes record = FamilyRecord(TestKeys(), "RITestFam", sig, 1000);
  RouterInfo ri(record.data(), record.size());
  EXPECT_FALSE(ri.IsUnreachable());
  EXPECT_EQ(ri.GetFamilyID(), id);
  EXPECT_TRUE(ri.IsFamily(id));
  EXPECT_FALSE(ri.IsFamily(0));

  // The second router carries the signature made for its own hash, and IsSameFamily then finds
  // both records under one id.
  Bytes member = FamilyRecord(OtherKeys(), kFamily, otherSig);
  RouterInfo sibling(member.data(), member.size());
  EXPECT_FALSE(sibling.IsUnreachable());
  EXPECT_TRUE(ri.IsSameFamily(sibling));

  // a claim copied from another router does not verify
  Bytes copied = FamilyRecord(OtherKeys(), kFamily, sig);
  // The capture has to start before the constructor runs, because that is where the claim is
  // checked and the failure logged. A false claim makes the whole record unreachable instead of
  // merely dropping the family.
  testutil::LogCapture log(eLogWarning);
  RouterInfo copier(copied.data(), copied.size());
  EXPECT_TRUE(copier.IsUnreachable());
  EXPECT_EQ(copier.GetFamilyID(), 0);
  EXPECT_FALSE(ri.IsSameFamily(copier));
  EXPECT_TRUE(log.WaitFor(std::string("RouterInfo: Family ") + kFamily +
                          " signature verification failed"));

  // a newer record without family keeps the id
  RecordSpec plain;
  // Later than the 1000 of the record held by ri, so this is an ordinary update to a newer
  // version.
  plain.published = 2000;
  plain.addresses = {{3, 0, "NTCP2", NTCP2Published("8.8.8.8", 1234), {}}};
  plain.properties = DefaultProperties();
  Bytes update = MakeRecord(plain);
  ASSERT_TRUE(ri.Update(update.data(), update.size()));
  EXPECT_EQ(ri.GetFamilyID(), id);
  testutil::RemoveTree(dir);
}

TEST(RouterInfoProfile, FetchedOnceAndDropped) {
  // Both are static so that the getter lambda can use them without a capture.
  static int calls = 0;
  static auto profile = std::make_shared<i2p::data::RouterProfile>();
  Bytes record = MakeRecord({0, {{3, 0, "NTCP2", NTCP2Published("8.8.8.8", 1), {}}}, 0,
                             DefaultProperties(), {}});
  RouterInfo ri(record.data(), record.size());
  EXPECT_FALSE(ri.GetProfile());  // no profile table yet
  // The null result above is not kept: once a getter is set, the next call asks it. That answer is
  // then cached, so the second GetProfile leaves calls at 1.
  i2p::data::SetRouterProfileGetter([](const i2p::data::IdentHash& h) {
    calls++;
    EXPECT_EQ(h, TestKeys().GetPublic()->GetIdentHash());
    return profile;
  });
  EXPECT_EQ(ri.GetProfile(), profile);
  EXPECT_EQ(ri.GetProfile(), profile);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ri.HasProfile());
  // Only the record's own reference goes; the next GetProfile asks the getter again, which brings
  // calls to 2.
  ri.DropProfile();
  EXPECT_FALSE(ri.HasProfile());
  EXPECT_EQ(ri.GetProfile(), profile);
  EXPECT_EQ(calls, 2);
  // The getter is shared by all records in the process, so it is cleared to keep later tests from
  // calling this one.
  i2p::data::SetRouterProfileGetter(nullptr);
}
