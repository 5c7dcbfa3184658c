// "lookup", "lookuplocal" and "ping" of the BOB command channel through two
// destinations joined in process: the working destination (a running
// nickname's, else the shared one), the replies written from its thread,
// and a ping that settles once whichever of its pong and time-out comes
// first. The pong's sender and the time-out of a ping nobody answers are the
// end-to-end test's (tests/e2e/test_BOBNetwork.cpp).

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BOBTestHelpers.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "protocols/bob/BOBPing.h"

namespace {

using namespace bobtest;
using i2p::client::BOBPing;

class BOBLookupTest : public BOBTest {};

TEST_F(BOBLookupTest, LookupsAndPingsAnswerFromTheSharedDestination) {
  StartChannel(true);
  m_Env->SetShared(Side(0));
  m_Env->AddName("site.i2p", Side(1)->GetIdentHash());
  const std::string b32 = SideB32(1) + ".b32.i2p", base64 = Side(1)->GetIdentity()->ToBase64();
  ExpectPlays({"> lookup", "< ERROR empty lookup address", "> lookup nosuch.i2p", "< ERROR Address Not found",
               "> lookup " + b32, "< OK " + base64, "> lookup site.i2p", "< OK " + base64, "> lookuplocal",
               "< ERROR empty lookup address", "> lookuplocal nosuch.i2p", "< ERROR Address Not found",
               // side 1's lease set is in side 0's cache only
               "> lookuplocal " + b32, "< ERROR Local LeaseSet Not found", "> ping", "< ERROR empty ping address",
               "> ping nosuch.i2p", "< ERROR Address Not found", "> ping " + b32, "<~ OK pong: time=[0-9]+ ms",
               // the next line is read once the late reply is out
               "> ping site.i2p", "<~ OK pong: time=[0-9]+ ms", "> help ping",
               "< OK ping <I2P_HOSTNAME> - Send ping to I2P Hostname. Responds with pong or timeout."});
  m_Env->AddLocalLeaseSet(Side(0)->FindLeaseSet(Side(1)->GetIdentHash()));
  ExpectPlays({"> lookuplocal " + b32, "< OK " + base64});
}

TEST_F(BOBLookupTest, TheWorkingDestinationIsTheRunningNicknamesElseTheShared) {
  StartChannel(true);
  const std::string b32 = SideB32(1) + ".b32.i2p";
  ExpectPlays({"> lookup " + b32, "< ERROR No local destination", "> ping " + b32, "< ERROR No local destination",
               "> setnick n", "< OK Nickname set to n", "> setkeys " + SideKeys(0),
               "< OK " + Side(0)->GetIdentity()->ToBase64(), "> outhost 127.0.0.1", "< OK outhost set", "> start",
               "< OK Tunnel starting", "> lookup " + b32, "< OK " + Side(1)->GetIdentity()->ToBase64(),
               "> ping " + b32, "<~ OK pong: time=[0-9]+ ms", "> stop", "< OK Tunnel stopping", "> lookup " + b32,
               "< ERROR No local destination"});
}

// The two steps driven by hand, on the destination's thread.
TEST_F(BOBLookupTest, APingSettlesOnceWhicheverStepComesFirst) {
  StartChannel(true);
  const auto from = Side(1)->GetIdentHash();
  struct Case {
    const char* what;
    std::vector<int> steps;  // 1 pong with a sender, 2 pong without, 3 time-out, 4 cancelled time-out, 5 cancel
    std::vector<std::string> replies;
  };
  const std::string pongFrom = "OK pong from " + from.ToBase32() + ".b32.i2p: time=";
  const std::vector<Case> cases = {
      {"pong, then the time-out", {1, 3}, {pongFrom}},
      {"the time-out, then the pong", {3, 1}, {"ERROR timeout"}},
      {"a pong without a sender", {2, 3}, {"OK pong: time="}},
      {"a cancelled time-out does not settle", {4, 2}, {"OK pong: time="}},
      {"cancelled by the session", {5, 1, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> replies;
    m_Sides[0].Wait([&] {
      auto ping = std::make_shared<BOBPing>(Side(0), Side(0)->GetStreamingDestination(),
                                            [&](bool ok, const std::string& text) {
                                              replies.push_back((ok ? "OK " : "ERROR ") + text);
                                            });
      for (int step : c.steps) {
        if (step == 1) ping->HandlePong(&from);
        if (step == 2) ping->HandlePong(nullptr);
        if (step == 3) ping->HandleTimeout({});
        if (step == 4) ping->HandleTimeout(boost::asio::error::operation_aborted);
        if (step == 5) ping->Cancel();
      }
    });
    ASSERT_EQ(replies.size(), c.replies.size());
    for (size_t i = 0; i < replies.size(); i++) EXPECT_EQ(replies[i].rfind(c.replies[i], 0), 0u) << replies[i];
  }
}

TEST_F(BOBLookupTest, APingThatTimesOutBeforeItsPongRepliesOnce) {
  StartChannel(true);
  testutil::LogCapture log;
  auto leaseSet = Side(0)->FindLeaseSet(Side(1)->GetIdentHash());
  ASSERT_TRUE(leaseSet);
  std::mutex mutex;
  std::vector<std::string> replies;
  auto reply = [&](bool ok, const std::string& text) {
    std::lock_guard<std::mutex> l(mutex);
    replies.push_back((ok ? "OK " : "ERROR ") + text);
  };
  // the other side answers only once the time-out has come
  std::promise<void> timedOut;
  auto held = timedOut.get_future().share();
  boost::asio::post(m_Sides[1].Io(), [held] { held.wait(); });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{timedOut};
  std::shared_ptr<BOBPing> ping;
  m_Sides[0].Wait([&] {
    ping = std::make_shared<BOBPing>(Side(0), Side(0)->GetStreamingDestination(), reply);
    ping->Send(leaseSet, std::chrono::milliseconds(0));
  });
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(mutex);
        return !replies.empty();
      },
      std::chrono::seconds(20)));
  release();
  // the pong comes back all the same; nothing more is written
  ASSERT_TRUE(testutil::WaitUntil([&] { return log.Contains("Streaming: Pong received"); }, std::chrono::seconds(20)))
      << Joined(log);
  m_Sides[0].Wait([] {});
  std::lock_guard<std::mutex> l(mutex);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "ERROR timeout");
  EXPECT_TRUE(log.Contains("BOB: Pong not received after 0 millliseconds"));
}

}  // namespace
