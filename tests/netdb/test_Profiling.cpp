/*
 * Checks how router profiles are loaded, updated, judged and saved, both on single RouterProfile
 * objects and through the process-wide table behind GetRouterProfile. Tests write profile files by
 * hand into a temporary data folder, load them and compare the text that saving gives back. Time
 * passes by shifting the network clock and not by waiting, so limits of minutes or hours are
 * tested at once. Work done in the background is handed back as a future, and an invalid future
 * means there was nothing to do. Table, update queue and clock are shared by the process, so the
 * fixture has to clear them after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NetDbTestHelpers.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "data/RouterInfo.h"
#include "netdb/Profiling.h"

namespace {

using namespace i2p::data;
using netdbtest::MakeRouter;

// Fresh random hashes keep tests and cases from meeting each other's files or table entries.
IdentHash RandomIdent() {
  IdentHash h;
  h.Randomize();
  return h;
}

// Reads the network clock, so the result moves with Shift.
uint64_t Now() { return i2p::util::GetSecondsSinceEpoch(); }

// Each test gets its own data folder and leaves the process-wide table,
// the queue of postponed updates, the clock and the rate source as it found
// them.
class ProfilingTest : public ::testing::Test {
 protected:
  // The order matters: the data folder has to be set before the storage is initialised, because
  // the profile folders are created below it.
  void SetUp() override {
    m_SavedOffset = i2p::util::GetTimeOffset();
    m_Dir = testutil::MakeTempDir("profiles");
    i2p::fs::DetectDataDir(m_Dir);
    InitProfilesStorage();
    i2p::util::WireProfiles();  // records reach their profiles, as in the router
  }

  // The flush comes first: updates still queued would otherwise bring profiles into the table
  // after it was emptied, and they would leak into the next test. The folder goes last because
  // saving still writes into it. An invalid future must not be waited on, hence the check.
  void TearDown() override {
    auto flush = FlushPostponedRouterProfileUpdates();
    if (flush.valid()) flush.wait();
    i2p::util::SetTimeOffset(m_SavedOffset);
    SaveProfiles();  // empties the table
    SetTunnelSuccessRateGetter(nullptr);
    testutil::RemoveTree(m_Dir);
  }

  // Where the file of a router must be, spelled out from the folder layout.
  std::string ProfilePath(const IdentHash& ident) const {
    // The first character of the hash in Base64 picks the subfolder, so a hash starting with A
    // lies in pA.
    std::string b64 = ident.ToBase64();
    return m_Dir + "/peerProfiles/p" + b64[0] + "/profile-" + b64 + ".txt";
  }

  // Relies on the subfolders made in SetUp; an ofstream does not create folders.
  void WriteProfile(const IdentHash& ident, const std::string& text) const {
    std::ofstream out(ProfilePath(ident), std::ios::binary);
    out << text;
  }

  // A file that does not exist gives an empty string, so a profile that was not saved shows up as
  // a failed text comparison.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Shifts add up: each one changes the current offset and does not replace it.
  static void Shift(int64_t seconds) { i2p::util::AdjustTimeOffset(seconds); }

  // The text of a complete profile file with the given counts.
  static std::string ProfileText(uint64_t lastUpdate, unsigned agreed, unsigned declined,
                                 const std::string& nonReplied) {
    // Writes neither an unreachable time nor a duplicated key. The non-replied sum is passed as
    // text so that a case controls its exact spelling.
    return "lastupdatetimestamp=" + std::to_string(lastUpdate) +
           "\n[participation]\nagreed=" + std::to_string(agreed) +
           "\ndeclined=" + std::to_string(declined) + "\nnonreplied=" + nonReplied +
           "\n[usage]\ntaken=0\nrejected=0\nconnected=false\n";
  }

  std::string m_Dir;

 private:
  int64_t m_SavedOffset = 0;
};

TEST_F(ProfilingTest, StorageHasOneSubfolderPerBase64Character) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(m_Dir + "/peerProfiles")) {
    EXPECT_TRUE(e.is_directory());
    EXPECT_EQ(e.path().filename().string()[0], 'p');
    count++;
  }
  // Base64 has 64 characters; the last two are - and ~ here, in place of + and /, which could not
  // be used in a folder name.
  EXPECT_EQ(count, 64);
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/peerProfiles/p-"));
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/peerProfiles/p~"));
}

TEST_F(ProfilingTest, FileRoundTripKeepsKeysAndOrder) {
  uint64_t now = Now();
  struct Case {
    const char* name;
    std::string text;
  };
  // 0.333333343 is the float nearest to one third written with nine significant digits, enough to
  // read back the same float and print the same text.
  const Case cases[] = {
      {"every key", "lastupdatetimestamp=" + std::to_string(now - 100) +
                        "\nlastunreachabletime=" + std::to_string(now - 50) +
                        "\n[participation]\nagreed=7\ndeclined=3\nnonreplied=0.333333343\n"
                        "[usage]\ntaken=11\nrejected=2\nconnected=true\nduplicated=true\n"},
      {"optional keys absent", "lastupdatetimestamp=" + std::to_string(now - 100) +
                                   "\n[participation]\nagreed=0\ndeclined=1\nnonreplied=4.5\n"
                                   "[usage]\ntaken=0\nrejected=9\nconnected=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentHash ident = RandomIdent();
    WriteProfile(ident, c.text);
    RouterProfile profile;
    profile.Load(ident);
    // Without removing the input first, a Save that wrote nothing would still pass the comparison.
    std::filesystem::remove(ProfilePath(ident));
    profile.Save(ident);
    EXPECT_EQ(ReadFile(ProfilePath(ident)), c.text);
  }
}

TEST_F(ProfilingTest, RecordedEventsReachTheFile) {
  IdentHash ident = RandomIdent();
  RouterProfile profile;
  // A return code of 0 is an accepted build and any other used here a declined one, which gives
  // the agreed=2 and declined=1 looked for at the end.
  profile.TunnelBuildResponse(30);
  profile.TunnelBuildResponse(0);
  profile.TunnelBuildResponse(0);
  // An unanswered build counts one part in the number of hops, so these two add about 0.667, a
  // fraction that has to survive the trip through text.
  profile.TunnelNonReplied(3);
  profile.TunnelNonReplied(3);
  profile.Connected();
  profile.Unreachable(true);
  profile.Duplicated();
  uint64_t updated = profile.GetLastUpdateTime();
  profile.Save(ident);

  RouterProfile loaded;
  loaded.Load(ident);
  EXPECT_EQ(loaded.GetLastUpdateTime(), updated);
  EXPECT_TRUE(loaded.IsUnreachable());
  EXPECT_TRUE(loaded.IsDuplicated());
  EXPECT_TRUE(loaded.IsReal());
  // Reading a file is not a change; a loaded profile must not look as if it needed saving.
  EXPECT_FALSE(loaded.IsUpdated());
  // The fraction reads back to the same float: saving again gives the same text.
  std::string first = ReadFile(ProfilePath(ident));
  loaded.Save(ident);
  EXPECT_EQ(ReadFile(ProfilePath(ident)), first);
  EXPECT_NE(first.find("\nagreed=2\ndeclined=1\n"), std::string::npos) << first;
}

TEST_F(ProfilingTest, ProfilesExpireAfterThirtySixHours) {
  struct Case {
    const char* name;
    int64_t age;  // seconds before now
    bool kept;
  };
  // 36 hours are 129600 seconds. The limit itself is already too old. The first case keeps a
  // minute of distance so that a slow run does not push it over.
  const Case cases[] = {
      {"just under 36 h", 129600 - 60, true},
      {"exactly 36 h", 129600, false},
      {"older", 129600 + 1000, false},
      {"in the future", -100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentHash ident = RandomIdent();
    uint64_t now = Now();
    // A negative age wraps in the unsigned subtraction to the intended sum: now - (-100) is now +
    // 100.
    WriteProfile(ident, ProfileText(now - c.age, 4, 0, "0"));
    RouterProfile profile;
    profile.Load(ident);
    EXPECT_EQ(profile.IsReal(), c.kept);
    if (c.kept) {
      EXPECT_EQ(profile.GetLastUpdateTime(), now - c.age);
    } else {
      // A file that is refused leaves the profile as newly made, with the current time as its last
      // update.
      EXPECT_GE(profile.GetLastUpdateTime(), now);
    }
  }
}

// Runs with the local time zone set to five hours behind UTC, no summer time.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may overwrite the memory that getenv pointed to.
  // The C library takes over a changed TZ for certain only after tzset.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) m_Old = old, m_HadOld = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was not set before is removed again, because an empty TZ is not the same as
  // none.
  ~ScopedTimeZone() {
    if (m_HadOld)
      setenv("TZ", m_Old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string m_Old;
  bool m_HadOld = false;
};

// Adds the offset by hand and formats the result as UTC, so the expected text does not depend on
// the zone conversion that loading is tested for. With -18000 seconds, 12:00:00 UTC is written as
// 07:00:00.
std::string LocalTimeText(uint64_t ts, int utcOffsetSeconds) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(ts) + utcOffsetSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST_F(ProfilingTest, OlderFilesGiveTheUpdateTimeAsLocalText) {
  ScopedTimeZone zone("EST5");
  i2p::util::SetTimeOffset(0);
  uint64_t now = Now();
  struct Case {
    const char* name;
    std::string timestamp;  // the newer key, or nothing
    uint64_t legacy;
    bool kept;
  };
  // The second case shows that a zero in the newer key counts as absent and the local text is
  // used. The third is beyond the 36-hour limit, which holds for the old key too.
  const Case cases[] = {
      {"an hour ago", "", now - 3600, true},
      {"newer key zero", "lastupdatetimestamp=0\n", now - 7200, true},
      {"40 hours ago", "", now - 40 * 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentHash ident = RandomIdent();
    WriteProfile(ident, c.timestamp + "lastupdatetime=" + LocalTimeText(c.legacy, -5 * 3600) +
                            "\n[participation]\nagreed=2\n[usage]\nconnected=true\n");
    RouterProfile profile;
    profile.Load(ident);
    EXPECT_EQ(profile.IsReal(), c.kept);
    if (c.kept) {
      EXPECT_EQ(profile.GetLastUpdateTime(), c.legacy);
    }
  }
}

TEST_F(ProfilingTest, DamagedFilesAreLoggedAndLeaveAFreshOrPartialProfile) {
  testutil::LogCapture log(eLogDebug);
  uint64_t now = Now();

  IdentHash missing = RandomIdent();
  RouterProfile fresh;
  fresh.Load(missing);
  EXPECT_TRUE(log.WaitFor("Profiling: No profile yet for " + missing.ToBase64()));
  EXPECT_FALSE(fresh.IsReal());

  IdentHash broken = RandomIdent();
  // The counts before the unclosed bracket are fine on their own, but a parse error discards the
  // whole file.
  WriteProfile(broken, ProfileText(now, 3, 0, "0") + "[usage\n");
  RouterProfile unparsed;
  unparsed.Load(broken);
  EXPECT_FALSE(unparsed.IsReal());
  // The wanted line has to contain two separate pieces, so the captured lines are searched here
  // directly, once the log has been flushed.
  log.Flush();
  bool parseError = false;
  for (const auto& line : log.Lines())
    if (line.find("Profiling: ") != std::string::npos &&
        line.find("unmatched '['") != std::string::npos)
      parseError = true;
  EXPECT_TRUE(parseError) << "no parser error logged";

  IdentHash noSections = RandomIdent();
  // The unreachable time is set to now, so IsUnreachable can only be true if the keys above the
  // sections were read.
  WriteProfile(noSections, "lastupdatetimestamp=" + std::to_string(now) +
                               "\nlastunreachabletime=" + std::to_string(now) + "\n");
  RouterProfile bare;
  bare.Load(noSections);
  EXPECT_TRUE(log.WaitFor("Profiling: Missing section participation in profile for " +
                          noSections.ToBase64()));
  EXPECT_TRUE(
      log.WaitFor("Profiling: Missing section usage in profile for " + noSections.ToBase64()));
  EXPECT_TRUE(bare.IsUnreachable()) << "the top-level keys were not read";

  // A bad value stops the reading there; what came before stays.
  IdentHash badValue = RandomIdent();
  // The connected flag in the later section would make the profile real, so IsReal tells whether
  // reading went on past the bad number.
  WriteProfile(badValue, "lastupdatetimestamp=" + std::to_string(now) +
                             "\nlastunreachabletime=" + std::to_string(now) +
                             "\n[participation]\nagreed=many\n[usage]\nconnected=true\n");
  RouterProfile partial;
  partial.Load(badValue);
  EXPECT_TRUE(log.WaitFor("Profiling: Can't read profile " + badValue.ToBase64() + " :"));
  EXPECT_TRUE(partial.IsUnreachable());
  EXPECT_FALSE(partial.IsReal()) << "values after the bad one were read";
}

TEST_F(ProfilingTest, NonRepliedBuildsCountAsDeclinesOnlyAboveThree) {
  struct Case {
    const char* name;
    unsigned agreed;
    int hops;
    int timeouts;
    bool declined;
  };
  // Each timeout adds 1 / hops: ten at three hops make 3.33, above the limit of 3, eight make only
  // 2.67. Four full timeouts are over the limit too, but do not outweigh five accepted builds.
  // Zero hops must be ignored, as there is nothing to divide by.
  const Case cases[] = {
      {"ten 3-hop timeouts: 3.33", 0, 3, 10, true},
      {"eight 3-hop timeouts: 2.67", 0, 3, 8, false},
      {"four 1-hop timeouts", 0, 1, 4, true},
      {"four timeouts but five accepted", 5, 1, 4, false},
      {"zero hops record nothing", 0, 0, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterProfile profile;
    for (unsigned i = 0; i < c.agreed; i++) profile.TunnelBuildResponse(0);
    for (int i = 0; i < c.timeouts; i++) profile.TunnelNonReplied(c.hops);
    uint64_t now = Now();
    EXPECT_EQ(profile.IsDeclinedRecently(now), c.declined);
    if (!c.declined) continue;
    EXPECT_TRUE(profile.IsBad());
    // The mark lasts about 330 seconds, so it is tried a second before and a second after that.
    EXPECT_TRUE(profile.IsDeclinedRecently(now + 329));
    EXPECT_FALSE(profile.IsDeclinedRecently(now + 331));
    // Asking with the later time has erased the mark, so the query that was true above is now
    // false. These lines cannot be reordered, because asking changes the profile.
    EXPECT_FALSE(profile.IsDeclinedRecently(now)) << "an outdated mark was not cleared";
  }
}

TEST_F(ProfilingTest, EventsThatChangeNothingLeaveTheUpdateMark) {
  RouterProfile profile;
  uint64_t created = profile.GetLastUpdateTime();
  // Moves the clock so that an update time set by mistake would differ from the time of creation.
  Shift(100);
  profile.TunnelNonReplied(0);
  EXPECT_FALSE(profile.IsUpdated());
  EXPECT_EQ(profile.GetLastUpdateTime(), created);
  EXPECT_FALSE(profile.IsUseful());

  // Duplicated sets its flag but neither marks the profile as updated nor moves its time, so on
  // its own it gives no cause for saving.
  profile.Duplicated();
  EXPECT_TRUE(profile.IsDuplicated());
  EXPECT_FALSE(profile.IsUpdated());
  EXPECT_EQ(profile.GetLastUpdateTime(), created);

  profile.Connected();
  EXPECT_TRUE(profile.IsUpdated());
  EXPECT_GE(profile.GetLastUpdateTime(), created + 100);
}

TEST_F(ProfilingTest, UnreachableMarkLastsEightMinutesEitherSide) {
  RouterProfile profile;
  profile.Unreachable(true);
  EXPECT_TRUE(profile.IsUnreachable());
  EXPECT_TRUE(profile.IsBad());
  // Eight minutes are 480 seconds; 470 is just inside.
  Shift(470);
  EXPECT_TRUE(profile.IsUnreachable());
  Shift(-940);  // the clock went back: the mark lies 470 s ahead
  EXPECT_TRUE(profile.IsUnreachable());
  // Now the mark lies 490 seconds ahead, outside the range, and asking erases it.
  Shift(-20);
  EXPECT_FALSE(profile.IsUnreachable());
  // Back at the moment the mark was set: it would count again here if it had only been skipped and
  // not erased.
  Shift(490);
  EXPECT_FALSE(profile.IsUnreachable()) << "the outdated mark was not cleared";

  profile.Unreachable(true);
  profile.Unreachable(false);
  EXPECT_FALSE(profile.IsUnreachable());
}

TEST_F(ProfilingTest, LastEndpointByAddressFamily) {
  using boost::asio::ip::make_address;
  using Endpoint = boost::asio::ip::udp::endpoint;
  struct Case {
    const char* name;
    Endpoint ep;
    bool v4, v6;
  };
  // An endpoint counts for its family only with a nonzero port and a specified address, but
  // GetLastEndpoint gives back whatever was set.
  const Case cases[] = {
      {"default", Endpoint(), false, false},
      {"IPv4", Endpoint(make_address("127.0.0.1"), 12345), true, false},
      {"IPv6", Endpoint(make_address("::1"), 12345), false, true},
      {"IPv4 without port", Endpoint(make_address("127.0.0.1"), 0), false, false},
      {"unspecified IPv6", Endpoint(make_address("::"), 4000), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterProfile profile;
    profile.SetLastEndpoint(c.ep);
    EXPECT_EQ(profile.GetLastEndpoint(), c.ep);
    EXPECT_EQ(profile.HasLastEndpoint(true), c.v4);
    EXPECT_EQ(profile.HasLastEndpoint(false), c.v6);
    RouterProfile copy(profile);
    EXPECT_EQ(copy.GetLastEndpoint(), c.ep);
  }
}

// The rate getter is a plain function pointer and cannot capture anything, so the value it returns
// has to be a global. Tests set it before they ask IsBad.
double g_Rate = 100;
double TestRate() { return g_Rate; }

TEST_F(ProfilingTest, IsBadStatisticsWithAFixedSeed) {
  SetTunnelSuccessRateGetter(&TestRate);
  struct Case {
    const char* name;
    unsigned agreed, declined;
    const char* nonReplied;
    double rate;
    double badShare;  // expected share of refusals
    bool counted;     // whether the random checks after the success rate decide
  };
  // Traced with the formula below: 50 and 50 give (100 - 1 - 50) / 100 = 0.49, one and three give
  // (4 - 1 - 1) / 4 = 0.5, three and one give 0. The 4.5 ignored requests act like four declines,
  // 3 / 4 = 0.75, while a single one is below the limit and has no effect. The success rate does
  // not touch the router with five accepted builds even at 0.
  const Case cases[] = {
      {"new router, all builds succeed", 0, 0, "0", 100, 0.0, true},
      {"new router, no build succeeds", 0, 0, "0", 0, 0.99, false},
      {"new router, half the builds succeed", 0, 0, "0", 50, 0.49, false},
      {"only accepts", 5, 0, "0", 0, 0.0, true},
      // bad = agreed < r mod total: (total - 1 - agreed) / total
      {"equal accepts and declines", 50, 50, "0", 100, 0.49, true},
      {"one accept, three declines", 1, 3, "0", 100, 0.5, true},
      {"three accepts, one decline", 3, 1, "0", 100, 0.0, true},
      {"four ignored requests", 0, 0, "4.5", 100, 0.75, true},
      {"one ignored request", 0, 0, "1", 100, 0.0, true},
  };
  // With 4000 draws the standard deviation of the share is at most 0.008, so the tolerance of 0.03
  // is wide enough for chance and narrow enough to tell the cases apart.
  const int n = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again for each case, so a result does not depend on which cases ran before it.
    SeedProfilesRng(20240607);
    g_Rate = c.rate;
    IdentHash ident = RandomIdent();
    WriteProfile(ident, ProfileText(Now(), c.agreed, c.declined, c.nonReplied));
    RouterProfile profile;
    profile.Load(ident);
    int bad = 0;
    // IsBad is not a plain query: the calls also move the taken and rejected counters that are
    // checked below.
    for (int i = 0; i < n; i++) bad += profile.IsBad();
    EXPECT_NEAR(bad / double(n), c.badShare, 0.03);
    // A share of zero has to be exact; the tolerance would let through a few wrong refusals.
    if (c.badShare == 0.0) {
      EXPECT_EQ(bad, 0);
    }

    // The counters are checked through the saved text, where they appear as taken and rejected.
    profile.Save(ident);
    std::string text = ReadFile(ProfilePath(ident));
    if (c.counted) {
      EXPECT_NE(text.find("taken=" + std::to_string(n - bad) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("rejected=" + std::to_string(bad) + "\n"), std::string::npos) << text;
    } else {
      // The success-rate refusals are not counted; the calls it let through are.
      EXPECT_NE(text.find("taken=" + std::to_string(n - bad) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("rejected=0\n"), std::string::npos) << text;
    }
  }
}

TEST_F(ProfilingTest, UnreachableDuplicatedOrDeclinedAreBadWithoutCounting) {
  SetTunnelSuccessRateGetter(&TestRate);
  g_Rate = 100;
  IdentHash ident = RandomIdent();
  RouterProfile unreachable, duplicated, declined;
  // An accepted build gives both a good record, so only the mark set next can make them bad.
  for (auto* p : {&unreachable, &duplicated}) p->TunnelBuildResponse(0);
  unreachable.Unreachable(true);
  duplicated.Duplicated();
  declined.TunnelBuildResponse(1);
  for (auto* p : {&unreachable, &duplicated, &declined}) {
    EXPECT_TRUE(p->IsBad());
    p->Save(ident);
    std::string text = ReadFile(ProfilePath(ident));
    // Refusals caused by a mark are decided before the counted checks, so both counters stay at 0
    // although IsBad was asked.
    EXPECT_NE(text.find("taken=0\nrejected=0\n"), std::string::npos) << text;
  }
}

TEST_F(ProfilingTest, GetRouterProfileKeepsOneProfilePerRouterAndServesRecords) {
  auto router = MakeRouter();
  const IdentHash& ident = router->GetIdentHash();
  // Has to be written before the first GetRouterProfile, which reads the file while putting the
  // profile into the table.
  WriteProfile(ident, ProfileText(Now() - 10, 6, 0, "0"));

  auto profile = GetRouterProfile(ident);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->IsReal()) << "not loaded from its file";
  // The first call only creates the entry; the access time is set when a later call finds it
  // there.
  EXPECT_EQ(profile->GetLastAccessTime(), 0u);
  Shift(50);
  EXPECT_EQ(GetRouterProfile(ident), profile);
  EXPECT_GE(profile->GetLastAccessTime(), Now() - 1);

  // Router records reach the same object through the installed getter.
  EXPECT_EQ(router->GetProfile(), profile);
  auto other = MakeRouter();
  EXPECT_EQ(other->GetProfile(), GetRouterProfile(other->GetIdentHash()));
}

TEST_F(ProfilingTest, NetworkThreadCallsNeverReadProfileFiles) {
  testutil::LogCapture log(eLogDebug);
  IdentHash onDisk = RandomIdent();  // a duplicated router with a file
  IdentHash noFile = RandomIdent();  // one never seen before
  WriteProfile(onDisk, "lastupdatetimestamp=" + std::to_string(Now()) +
                           "\n[participation]\nagreed=1\n[usage]\nduplicated=true\n");

  std::thread::id networkThread, appliedOnDisk, appliedNoFile;
  // All four start with the opposite of what is expected, so a call that never ran cannot pass.
  bool sawDuplicated = false, banned = true, duplicated = true, appliedNow = true;
  // The network thread stays alive until the end, so that its id cannot be
  // handed on to the flush task's thread.
  std::promise<void> done, release;
  std::thread network([&] {
    networkThread = std::this_thread::get_id();
    // Neither router is in the table yet, so both questions are answered with no, even for the one
    // whose file says duplicated.
    banned = IsRouterBanned(onDisk) || IsRouterBanned(noFile);
    duplicated = IsRouterDuplicated(onDisk) || IsRouterDuplicated(noFile);
    // The update is queued and runs later on another thread. It refers to locals of this test,
    // which therefore have to live until the flush has finished.
    appliedNow = UpdateRouterProfile(onDisk, [&](std::shared_ptr<RouterProfile> p) {
      appliedOnDisk = std::this_thread::get_id();
      sawDuplicated = p->IsDuplicated();
      p->Connected();
    });
    appliedNow |= UpdateRouterProfile(noFile, [&](std::shared_ptr<RouterProfile> p) {
      appliedNoFile = std::this_thread::get_id();
      p->Unreachable(true);
    });
    done.set_value();
    release.get_future().wait();
  });
  // Destroyed before the thread and the promise, being declared after them. It lets the thread end
  // and joins it on any way out, including a failed ASSERT; destroying a thread that is still
  // joinable would terminate the process.
  struct Joiner {
    std::promise<void>& release;
    std::thread& thread;
    ~Joiner() {
      release.set_value();
      thread.join();
    }
  } joiner{release, network};
  // Once the future is ready, the plain variables written by the thread may be read, because
  // set_value orders those writes before this point.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(banned);
  EXPECT_FALSE(duplicated);
  EXPECT_FALSE(appliedNow);
  log.Flush();
  EXPECT_FALSE(log.Contains("Profiling: No profile yet for " + noFile.ToBase64()))
      << "a network thread looked for a profile file";
  EXPECT_FALSE(IsRouterDuplicated(onDisk)) << "the file was read before the flush";

  auto flush = FlushPostponedRouterProfileUpdates();
  ASSERT_TRUE(flush.valid());
  ASSERT_EQ(flush.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Throws here if the task failed, and makes its writes to the applied variables visible to this
  // thread.
  flush.get();
  EXPECT_TRUE(log.WaitFor("Profiling: No profile yet for " + noFile.ToBase64()));
  // Both updates ran, in order, on the flush task's thread, after the load.
  EXPECT_NE(appliedOnDisk, std::thread::id());
  EXPECT_EQ(appliedOnDisk, appliedNoFile);
  EXPECT_NE(appliedOnDisk, networkThread);
  EXPECT_NE(appliedOnDisk, std::this_thread::get_id());
  EXPECT_TRUE(sawDuplicated);
  EXPECT_TRUE(IsRouterDuplicated(onDisk));
  EXPECT_TRUE(IsRouterBanned(noFile));
  EXPECT_FALSE(FlushPostponedRouterProfileUpdates().valid()) << "the queue was not emptied";

  // Now loaded: updates apply at once on the caller's thread.
  std::thread::id appliedLater;
  EXPECT_TRUE(UpdateRouterProfile(
      onDisk, [&](std::shared_ptr<RouterProfile>) { appliedLater = std::this_thread::get_id(); }));
  EXPECT_EQ(appliedLater, std::this_thread::get_id());
  // A router that is neither loaded nor on disk, with no update to run, reports success and leaves
  // nothing in the queue.
  EXPECT_TRUE(UpdateRouterProfile(RandomIdent(), nullptr));
  EXPECT_FALSE(FlushPostponedRouterProfileUpdates().valid());
}

TEST_F(ProfilingTest, PersistSavesUpdatedProfilesAndUnloadsIdleOnes) {
  IdentHash idle = RandomIdent(), recent = RandomIdent(), quiet = RandomIdent();
  // idle: updated, then nothing for 1400 s. recent: updated just now.
  // quiet: loaded and looked at, never updated.
  GetRouterProfile(idle)->TunnelBuildResponse(0);
  // Duplicated serves as a probe here: IsRouterDuplicated looks only into the table and answers
  // false for a router that is not in it.
  GetRouterProfile(idle)->Duplicated();
  // More than the 1320 seconds after which an untouched profile is unloaded; the other two are
  // made after the shift and so stay recent.
  Shift(1400);
  GetRouterProfile(recent)->Connected();
  GetRouterProfile(recent)->Duplicated();
  GetRouterProfile(quiet)->Duplicated();
  GetRouterProfile(quiet);  // refreshes its last access

  auto task = PersistProfiles();
  ASSERT_TRUE(task.valid());
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  task.get();
  std::string idleText = ReadFile(ProfilePath(idle));
  EXPECT_NE(idleText.find("agreed=1\n"), std::string::npos) << idleText;
  EXPECT_NE(idleText.find("duplicated=true\n"), std::string::npos) << idleText;
  // The saved file says duplicated=true, so a false answer means the entry has left the table.
  EXPECT_FALSE(IsRouterDuplicated(idle)) << "the idle profile stayed in the table";
  EXPECT_TRUE(std::filesystem::exists(ProfilePath(recent)));
  EXPECT_TRUE(IsRouterDuplicated(recent));
  // Never marked as updated, so there is nothing to write, but its recent access keeps it in the
  // table.
  EXPECT_FALSE(std::filesystem::exists(ProfilePath(quiet)));
  EXPECT_TRUE(IsRouterDuplicated(quiet));

  // Saved a moment ago and not changed since: nothing to do.
  EXPECT_FALSE(PersistProfiles().valid());
  // Changed again, but saved less than 1320 s ago: not yet.
  GetRouterProfile(recent)->Connected();
  EXPECT_FALSE(PersistProfiles().valid());
  // One second past the interval, the change made above becomes due for saving.
  Shift(1321);
  auto again = PersistProfiles();
  ASSERT_TRUE(again.valid());
  again.wait();
}

TEST_F(ProfilingTest, FinalSaveWritesOnlyUsefulProfilesAndEmptiesTheTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*record)(RouterProfile&);
    bool saved;
  };
  // Ignored builds make a profile worth a file from a sum of three on. Marks alone, unreachable or
  // duplicated, do not.
  const Case cases[] = {
      {"connected", [](RouterProfile& p) { p.Connected(); }, true},
      {"accepted a build", [](RouterProfile& p) { p.TunnelBuildResponse(0); }, true},
      {"declined a build", [](RouterProfile& p) { p.TunnelBuildResponse(10); }, true},
      {"three ignored builds",
       [](RouterProfile& p) {
         for (int i = 0; i < 3; i++) p.TunnelNonReplied(1);
       },
       true},
      {"two ignored builds",
       [](RouterProfile& p) {
         for (int i = 0; i < 2; i++) p.TunnelNonReplied(1);
       },
       false},
      {"only unreachable", [](RouterProfile& p) { p.Unreachable(true); }, false},
      {"only duplicated", [](RouterProfile& p) { p.Duplicated(); }, false},
  };
  // Useful but unchanged for 36 hours: its file would be stale.
  IdentHash stale = RandomIdent();
  GetRouterProfile(stale)->Connected();
  // With the mark cleared as well, this profile and the next one differ only in age, so the final
  // save is shown to go by age and not by the mark.
  GetRouterProfile(stale)->SetUpdated(false);
  // Exactly 36 hours, which already counts as too old. The profiles made after this line are
  // unaffected.
  Shift(129600);
  // Useful, not marked updated, recent: saved.
  IdentHash unmarked = RandomIdent();
  GetRouterProfile(unmarked)->Connected();
  GetRouterProfile(unmarked)->SetUpdated(false);
  std::vector<IdentHash> idents;
  for (const auto& c : cases) {
    idents.push_back(RandomIdent());
    c.record(*GetRouterProfile(idents.back()));
    // Does not disturb the result, since being duplicated does not make a profile useful, as the
    // last case shows.
    GetRouterProfile(idents.back())->Duplicated();  // shows whether it is in the table
  }

  // Returns only when the files are written and the table is empty, so both can be checked right
  // after it.
  SaveProfiles();
  for (size_t i = 0; i < idents.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(std::filesystem::exists(ProfilePath(idents[i])), cases[i].saved);
    EXPECT_FALSE(IsRouterDuplicated(idents[i])) << "still in the table";
  }
  EXPECT_FALSE(std::filesystem::exists(ProfilePath(stale)));
  EXPECT_TRUE(std::filesystem::exists(ProfilePath(unmarked)));
}

TEST_F(ProfilingTest, DeleteObsoleteDropsOldEntriesAndOldFilesByWallClock) {
  testutil::LogCapture log(eLogDebug);
  IdentHash oldFile = RandomIdent(), newFile = RandomIdent();
  // Both files carry a fresh update time inside, so only their modification times can decide which
  // one is removed.
  WriteProfile(oldFile, ProfileText(Now(), 1, 0, "0"));
  WriteProfile(newFile, ProfileText(Now(), 1, 0, "0"));
  std::time_t now = std::time(nullptr);
  struct utimbuf times;
  // One minute over 36 hours for the old file and ten minutes under for the new one, wide enough
  // for a slow run.
  times.actime = times.modtime = now - 129600 - 60;
  ASSERT_EQ(utime(ProfilePath(oldFile).c_str(), &times), 0);
  times.actime = times.modtime = now - 129600 + 600;
  ASSERT_EQ(utime(ProfilePath(newFile).c_str(), &times), 0);

  IdentHash oldEntry = RandomIdent(), newEntry = RandomIdent();
  // The two entries are made 100 seconds apart. After the last shift the first is 129600 seconds
  // old and goes, the second is 129500 old and stays.
  GetRouterProfile(oldEntry)->Duplicated();
  Shift(100);
  GetRouterProfile(newEntry)->Connected();
  GetRouterProfile(newEntry)->Duplicated();
  // 36 h after oldEntry was created, in network time only: the files'
  // ages are measured by the wall clock and do not move.
  Shift(129600 - 100);

  auto task = DeleteObsoleteProfiles();
  ASSERT_TRUE(task.valid());
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  task.get();
  EXPECT_FALSE(IsRouterDuplicated(oldEntry));
  EXPECT_TRUE(IsRouterDuplicated(newEntry));
  EXPECT_FALSE(std::filesystem::exists(ProfilePath(oldFile)));
  // By the network clock this file would be almost 72 hours old; it survives because its age is
  // taken from the wall clock.
  EXPECT_TRUE(std::filesystem::exists(ProfilePath(newFile)));
  EXPECT_TRUE(log.WaitFor("Profiling: Removing expired peer profile: " + ProfilePath(oldFile)));
}

}  // namespace
