// The network database between real routers of the loopback test network,
// over NTCP2: lookups answered by floodfills, a router's own record
// published, acknowledged and flooded on, and exploration that finds a
// router the start-up records did not hold. Which floodfill should be asked
// or named first is worked out independently (py/routing_order.py) and
// compared with what the routers log.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t npos = std::string::npos;

// Position of text in log at or after from; npos when it is not there.
size_t FindIn(const std::string& log, const std::string& text, size_t from = 0) {
  return from == npos ? npos : log.find(text, from);
}

// The rest of the line that holds text at pos.
std::string LineFrom(const std::string& log, size_t pos) {
  if (pos == npos) return "";
  size_t end = log.find('\n', pos);
  return log.substr(pos, end == npos ? npos : end - pos);
}

class NetDbNetwork : public e2e::NetworkTest {
 protected:
  e2e::TestRouter& AddNTCP2Router(int index, bool floodfill) {
    auto& r = Net().AddRouter(index);
    r.SetOption("ssu2.enabled", "false");
    if (floodfill) r.SetOption("floodfill", "true");
    return r;
  }

  // Starts the routers together once, so that each has its keys and record
  // to hand out, and stops them. Their logs are removed: what the test reads
  // is from the real run.
  void Prime(const std::vector<e2e::TestRouter*>& routers) {
    for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
    for (auto* r : routers) {
      ASSERT_TRUE(r->WaitUntilStarted()) << r->Describe();
      ASSERT_TRUE(fs::exists(r->RouterInfoFile())) << r->Describe();
    }
    for (auto* r : routers) ASSERT_TRUE(r->Stop()) << r->Describe();
    for (auto* r : routers) fs::remove(r->LogFile());
  }

  // Reads the records of the routers once (after Prime): the places they take
  // in a netDb folder, and so their identity hashes. Skips the test when
  // python3 cannot read them.
  void ReadRecords(const std::vector<e2e::TestRouter*>& routers) {
    std::vector<std::string> files;
    for (auto* r : routers) files.push_back(r->RouterInfoFile());
    auto res = testutil::RunPythonScript("e2e/py/record_name.py", files);
    ASSERT_PY_OK(res);
    ASSERT_EQ(res.lines.size(), routers.size());
    for (size_t i = 0; i < routers.size(); i++) {
      // r<c>/routerInfo-<hash>.dat
      const std::string& name = res.lines[i];
      const std::string prefix = "/routerInfo-", suffix = ".dat";
      size_t b = name.find(prefix);
      ASSERT_TRUE(b != npos && name.size() > b + prefix.size() + suffix.size()) << name;
      std::string hash = name.substr(b + prefix.size(), name.size() - b - prefix.size() - suffix.size());
      m_Records.push_back({routers[i], name, hash});
    }
  }

  const std::string& Hash(const e2e::TestRouter& r) const {
    for (const auto& rec : m_Records)
      if (rec.router == &r) return rec.hash;
    static const std::string none;
    return none;
  }

  e2e::TestRouter* ByHash(const std::string& hash) const {
    for (const auto& rec : m_Records)
      if (rec.hash == hash) return rec.router;
    return nullptr;
  }

  // Puts the record of from into to's netDb folder, so that to knows it at start.
  void GiveRecord(const e2e::TestRouter& from, e2e::TestRouter& to) {
    std::string name;
    for (const auto& rec : m_Records)
      if (rec.router == &from) name = rec.name;
    ASSERT_FALSE(name.empty()) << "record of router " << from.Index() << " not read";
    fs::path target = fs::path(to.DataDir()) / "netDb" / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(from.RouterInfoFile(), target, fs::copy_options::overwrite_existing);
  }

  // The hashes ordered by XOR distance to today's routing key of key.
  std::vector<std::string> Order(const std::string& key, const std::vector<std::string>& hashes) {
    std::string request = "order " + key;
    for (const auto& h : hashes) request += " " + h;
    auto res = testutil::RunPythonScript("e2e/py/routing_order.py", {request}, true);
    std::vector<std::string> out;
    if (!res.ok || res.lines.size() != 1) {
      ADD_FAILURE() << "routing_order.py: " << res.error;
      return out;
    }
    std::istringstream in(res.lines[0]);
    for (std::string h; in >> h;) out.push_back(h);
    return out;
  }

  std::string RandomKey() {
    auto res = testutil::RunPythonScript("e2e/py/routing_order.py", {"random"}, true);
    return res.ok && res.lines.size() == 1 ? res.lines[0] : "";
  }

 private:
  struct Record {
    e2e::TestRouter* router;
    std::string name, hash;
  };
  std::vector<Record> m_Records;
};

// Router 5 runs the harness, knows both floodfills from the start and looks
// up two keys at once: router 4, whose record only the floodfills hold, and
// a key no router has. The first is answered with a DatabaseStore by the
// floodfill nearest to it; the second with a DatabaseSearchReply naming both
// floodfills, then, asked with the first one excluded, with one naming only
// the second; there the lookup ends. Ten seconds in, router 5 publishes its
// own record to the floodfill nearest to it, which already has a session
// with it: that floodfill acknowledges with a DeliveryStatus and floods the
// record to the other floodfill.
//
// A floodfill floods only a record newer than the one it holds, and both
// already hold the one router 5 sent in its handshakes. Router 5 takes no
// transit tunnels, so its first publication marks the record as rejecting
// them and signs it anew: the published record is newer.
TEST_F(NetDbNetwork, NonFloodfillLooksUpAndPublishes) {
  auto& ff1 = AddNTCP2Router(2, true);
  auto& ff2 = AddNTCP2Router(3, true);
  auto& known = AddNTCP2Router(4, false);  // looked up: only the floodfills know it
  auto& seeker = AddNTCP2Router(5, false);
  seeker.UseHarness();
  seeker.SetOption("notransit", "true");
  ASSERT_NO_FATAL_FAILURE(Prime({&ff1, &ff2, &known, &seeker}));
  ASSERT_NO_FATAL_FAILURE(ReadRecords({&ff1, &ff2, &known, &seeker}));
  if (IsSkipped()) return;
  const std::string hFF1 = Hash(ff1), hFF2 = Hash(ff2), hKnown = Hash(known), hSeeker = Hash(seeker);
  const std::string unknown = RandomKey();
  ASSERT_FALSE(unknown.empty());
  ASSERT_NO_FATAL_FAILURE(GiveRecord(ff2, ff1));
  ASSERT_NO_FATAL_FAILURE(GiveRecord(known, ff1));
  ASSERT_NO_FATAL_FAILURE(GiveRecord(known, ff2));
  ASSERT_NO_FATAL_FAILURE(GiveRecord(ff1, seeker));
  ASSERT_NO_FATAL_FAILURE(GiveRecord(ff2, seeker));
  seeker.UseHarness({"VANTRO_HARNESS_LOOKUP=" + hKnown + "," + unknown});

  // The floodfills build tunnels through every router they know, and one
  // they fail to reach becomes unreachable to them: its record is no longer
  // handed out nor named. So each router is up before any router that knows
  // it starts, and no two know each other before they have a session (two
  // that connect to each other at once may each see its own attempt fail):
  // router 4 runs knowing nobody, the second floodfill learns the first one
  // from its handshake.
  for (auto* r : {&known, &ff2}) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : {&known, &ff2}) ASSERT_TRUE(r->WaitUntilStarted()) << r->Describe();
  ASSERT_TRUE(ff1.Start()) << ff1.Describe();
  ASSERT_TRUE(ff1.WaitUntilStarted()) << ff1.Describe();
  ASSERT_TRUE(ff2.WaitForLog("NetDb: RouterInfo added: " + hFF1, 30s)) << ff2.Describe();
  ASSERT_TRUE(seeker.Start()) << seeker.Describe();
  ASSERT_TRUE(seeker.WaitUntilStarted()) << seeker.Describe();

  {
    SCOPED_TRACE("lookup of a router the floodfills know");
    auto order = Order(hKnown, {hFF1, hFF2});
    ASSERT_EQ(order.size(), 2u);
    auto* asked = ByHash(order[0]);
    auto* other = ByHash(order[1]);
    ASSERT_TRUE(asked && other);
    EXPECT_TRUE(seeker.WaitForLog("HarnessLookup: " + hKnown + " found", 15s)) << seeker.Describe();
    const std::string log = seeker.Log();
    EXPECT_NE(FindIn(log, "NetDbReq: Try " + hKnown + " at 0 floodfill " + order[0] + " directly"), npos)
        << seeker.Describe();
    EXPECT_NE(FindIn(log, "NetDb: Store request: RouterInfo " + hKnown), npos) << seeker.Describe();
    EXPECT_NE(FindIn(log, "NetDb: RouterInfo added: " + hKnown), npos) << seeker.Describe();
    EXPECT_TRUE(asked->HasLog("NetDb: DatabaseLookup for " + hKnown + " received")) << asked->Describe();
    EXPECT_TRUE(asked->HasLog("NetDb: Requested RouterInfo " + hKnown + " found")) << asked->Describe();
    // one answer was enough
    EXPECT_FALSE(other->HasLog("NetDb: DatabaseLookup for " + hKnown)) << other->Describe();
  }

  {
    SCOPED_TRACE("lookup of a key no router has");
    auto order = Order(unknown, {hFF1, hFF2});
    ASSERT_EQ(order.size(), 2u);
    EXPECT_TRUE(seeker.WaitForLog("HarnessLookup: " + unknown + " not found", 15s)) << seeker.Describe();
    // in this order: nearest floodfill, both named, the other one, itself alone
    const std::string log = seeker.Log();
    size_t pos = FindIn(log, "NetDbReq: Try " + unknown + " at 0 floodfill " + order[0] + " directly");
    EXPECT_NE(pos, npos) << seeker.Describe();
    pos = FindIn(log, "NetDbReq: DatabaseSearchReply for " + unknown + " num=2\n", pos);
    EXPECT_NE(pos, npos) << seeker.Describe();
    pos = FindIn(log, "NetDbReq: Try " + unknown + " at 1 floodfill " + order[1] + " directly", pos);
    EXPECT_NE(pos, npos) << seeker.Describe();
    pos = FindIn(log, "NetDbReq: DatabaseSearchReply for " + unknown + " num=1\n", pos);
    EXPECT_NE(pos, npos) << seeker.Describe();
    EXPECT_NE(FindIn(log, "NetDbReq: No more floodfills for " + unknown, pos), npos) << seeker.Describe();
    for (auto* ff : {&ff1, &ff2})
      EXPECT_TRUE(ff->HasLog("NetDb: DatabaseLookup for " + unknown + " received")) << ff->Describe();
  }

  {
    SCOPED_TRACE("publication of the own record");
    auto order = Order(hSeeker, {hFF1, hFF2});
    ASSERT_EQ(order.size(), 2u);
    auto* target = ByHash(order[0]);
    auto* other = ByHash(order[1]);
    ASSERT_TRUE(target && other);
    // the first publication comes 10 s after the start
    ASSERT_TRUE(seeker.WaitForLog("Router: Publishing confirmed. reply token=", 30s)) << seeker.Describe();
    const std::string log = seeker.Log();
    const std::string publishing = "Router: Publishing our RouterInfo to ";
    std::smatch m;
    const std::string sent = LineFrom(log, FindIn(log, publishing));
    ASSERT_TRUE(std::regex_search(sent, m, std::regex("to (\\S+)\\. reply token=(\\d+)"))) << sent;
    EXPECT_EQ(m[1].str(), order[0].substr(0, 4)) << sent;
    const std::string token = m[2].str();
    const std::string confirmed = LineFrom(log, FindIn(log, "Router: Publishing confirmed. reply token="));
    EXPECT_NE(confirmed.find("reply token=" + token), npos) << confirmed << "\n" << sent;
    EXPECT_TRUE(target->WaitForLog("NetDb: Store request: RouterInfo " + hSeeker, 5s)) << target->Describe();
    // newer than the record of the session's handshake, so it is passed on
    EXPECT_TRUE(target->WaitForLog("NetDb: RouterInfo updated: " + hSeeker, 5s)) << target->Describe();
    EXPECT_TRUE(other->WaitForLog("NetDb: Store request: RouterInfo " + hSeeker, 10s)) << other->Describe();
    EXPECT_TRUE(other->WaitForLog("NetDb: RouterInfo updated: " + hSeeker, 5s)) << other->Describe();
  }

  for (auto* r : {&seeker, &ff1, &ff2, &known}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// Router 4 starts knowing only the first floodfill, and so does the second
// floodfill, which the first one learns when the second publishes its record
// to it. Router 4 starts once the first floodfill holds that record; its
// first exploration round (a harness that explores 2 s after its start
// instead of 55) asks the first floodfill about random keys directly; the
// search replies name both floodfills, nearest to each key first, and router
// 4 then fetches the record of the second one.
TEST_F(NetDbNetwork, ExplorationFindsAFloodfillTheStartDidNotKnow) {
  auto& ff1 = AddNTCP2Router(2, true);
  auto& ff2 = AddNTCP2Router(3, true);
  auto& explorer = AddNTCP2Router(4, false);
  explorer.UseHarness({"VANTRO_HARNESS_EXPLORE_AFTER=2"});
  ASSERT_TRUE(ff1.Start()) << ff1.Describe();
  ASSERT_TRUE(ff1.WaitUntilStarted()) << ff1.Describe();
  ASSERT_NO_FATAL_FAILURE(ReadRecords({&ff1}));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(GiveRecord(ff1, ff2));
  ASSERT_NO_FATAL_FAILURE(GiveRecord(ff1, explorer));
  ASSERT_TRUE(ff2.Start()) << ff2.Describe();
  ASSERT_TRUE(ff2.WaitUntilStarted()) << ff2.Describe();
  ASSERT_NO_FATAL_FAILURE(ReadRecords({&ff2}));
  const std::string hFF1 = Hash(ff1), hFF2 = Hash(ff2);
  ASSERT_TRUE(ff1.WaitForLog("NetDb: RouterInfo added: " + hFF2, 60s)) << ff1.Describe();
  ASSERT_TRUE(explorer.Start()) << explorer.Describe();
  ASSERT_TRUE(explorer.WaitUntilStarted()) << explorer.Describe();
  EXPECT_TRUE(explorer.HasLog("NetDb: 1 routers loaded (1 floodfils)")) << explorer.Describe();

  ASSERT_TRUE(explorer.WaitForLog("NetDbReq: Exploring new ", 30s)) << explorer.Describe();
  ASSERT_TRUE(explorer.WaitForLog("NetDb: RouterInfo added: " + hFF2, 15s)) << explorer.Describe();
  const std::string log = explorer.Log();
  const size_t exploring = FindIn(log, "NetDbReq: Exploring new ");
  EXPECT_GT(FindIn(log, "NetDb: RouterInfo added: " + hFF2), exploring) << explorer.Describe();

  // the first search reply after the round began, and the hashes it named
  const std::string replyText = "NetDbReq: DatabaseSearchReply for ";
  const size_t reply = FindIn(log, replyText, exploring);
  ASSERT_NE(reply, npos) << explorer.Describe();
  std::smatch m;
  const std::string line = LineFrom(log, reply);
  ASSERT_TRUE(std::regex_search(line, m, std::regex("for (\\S+) num=(\\d+)"))) << line;
  const std::string key = m[1].str();
  ASSERT_EQ(m[2].str(), "2") << line;
  std::vector<std::string> named;
  for (int i = 0; i < 2; i++) {
    const std::string prefix = "NetDbReq: " + std::to_string(i) + ": ";
    std::string entry = LineFrom(log, FindIn(log, prefix, reply));
    ASSERT_FALSE(entry.empty()) << "no entry " << i << "\n" << explorer.Describe();
    named.push_back(entry.substr(prefix.size()));
  }
  EXPECT_EQ(named, Order(key, {hFF1, hFF2})) << "key " << key;
  EXPECT_TRUE(ff1.HasLog("NetDb: DatabaseLookup for " + key + " received")) << ff1.Describe();

  for (auto* r : {&explorer, &ff1, &ff2}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// Two harnesses look up a key at the only floodfill they know, whose record
// says floodfill while the router behind it now runs without and drops every
// lookup. Lookups are retried and timed out only while the exploratory pool
// exists: the harness that runs its tunnels gives up within seconds, the one
// without tunnels is still waiting 15 s on.
TEST_F(NetDbNetwork, AnUnansweredLookupTimesOutOnlyWithTunnels) {
  auto& mute = AddNTCP2Router(2, true);
  auto& withTunnels = AddNTCP2Router(3, false);
  auto& without = AddNTCP2Router(4, false);
  ASSERT_NO_FATAL_FAILURE(Prime({&mute}));  // for its record as a floodfill
  ASSERT_NO_FATAL_FAILURE(ReadRecords({&mute}));
  if (IsSkipped()) return;
  const std::string key = RandomKey();
  ASSERT_FALSE(key.empty());
  mute.SetOption("floodfill", "false");
  withTunnels.UseHarness(
      {"VANTRO_HARNESS_LOOKUP=" + key, "VANTRO_HARNESS_TUNNELS=" + withTunnels.Dir() + "/tunnels.txt"});
  without.UseHarness({"VANTRO_HARNESS_LOOKUP=" + key});
  for (auto* r : {&withTunnels, &without}) ASSERT_NO_FATAL_FAILURE(GiveRecord(mute, *r));
  ASSERT_TRUE(mute.Start()) << mute.Describe();
  ASSERT_TRUE(mute.WaitUntilStarted()) << mute.Describe();
  for (auto* r : {&withTunnels, &without}) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : {&withTunnels, &without}) ASSERT_TRUE(r->WaitUntilStarted()) << r->Describe();

  const std::string tried = "NetDbReq: Try " + key + " at 0 floodfill " + Hash(mute) + " directly";
  const std::string notFound = "HarnessLookup: " + key + " not found";
  ASSERT_TRUE(withTunnels.WaitForLog(tried, 20s)) << withTunnels.Describe();
  EXPECT_TRUE(withTunnels.WaitForLog(notFound, 5s)) << withTunnels.Describe();
  ASSERT_TRUE(without.WaitForLog(tried, 20s)) << without.Describe();
  EXPECT_FALSE(without.WaitForLog(notFound, 15s)) << without.Describe();
  EXPECT_FALSE(without.HasLog("HarnessLookup: " + key + " found")) << without.Describe();
  EXPECT_FALSE(mute.HasLog("NetDb: DatabaseLookup for " + key)) << mute.Describe();

  for (auto* r : {&withTunnels, &without, &mute}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

}  // namespace
