// A stream that only waits for data asks a remote that has gone silent for
// an acknowledgement: an empty packet in sequence that requests one at once,
// resent like data. A remote that is gone ends the stream after the usual
// resends, and the reader sees the reset; one that is only quiet answers,
// and the stream goes on. The silence is counted in streaming waits, which
// ScaledWaits shortens from seconds to milliseconds.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <vector>

#include "StreamPairTestHelpers.h"
#include "common/LogCapture.h"

using namespace streamtest;
using i2p::stream::Packet;
using i2p::stream::StreamTestAccess;

namespace {

constexpr int kLongRead = 1000000;  // seconds: the reader never gives up first

// A packet of the client's that carries a number but no data, and asks for
// an acknowledgement at once.
bool IsKeepAlive(const CarriedPacket& c, uint32_t& seqn) {
  Packet p;
  c.View(p);
  if (c.side != 0 || !p.IsWellFormed() || !p.GetSeqn() || p.GetPayloadOffset() != p.len) return false;
  if (p.GetFlags() != i2p::stream::PACKET_FLAG_DELAY_REQUESTED || bufbe16toh(p.GetOptionData())) return false;
  seqn = p.GetSeqn();
  return true;
}

class StreamKeepAliveTest : public StreamPairTest {
 protected:
  struct KeepAlive {
    uint32_t seqn;
    size_t checks;  // inactivity waits asked for before it went
  };
  void SetUp() override {
    StreamPairTest::SetUp();
    m_OnCarried = [this](const CarriedPacket& c) {
      uint32_t seqn = 0;
      if (IsKeepAlive(c, seqn)) m_KeepAlives.push_back({seqn, Checks()});
    };
  }
  size_t Checks() const {
    auto seconds = m_Waits.Seconds();
    return std::count(seconds.begin(), seconds.end(), i2p::stream::INACTIVITY_CHECK_INTERVAL);
  }

  ScaledWaits m_Waits;  // from before the pair opens, so that its first check is short too
  std::vector<KeepAlive> m_KeepAlives;  // on the test's thread, which runs the link
};

TEST_F(StreamKeepAliveTest, AReceiverWhoseRemoteIsGoneIsResetAndItsReaderSeesTheEnd) {
  Establish({}, kLongRead);
  ASSERT_TRUE(Run([&] { return m_Client->GetSendQueueSize() == 0; }, 5000));  // "hi" acknowledged
  // The server's router is gone: its side neither hears nor answers from
  // now on, and its stream ends without a word.
  m_Link->SetFaults({1.0, 0, 0, 0});
  m_Link->StopSide(1);
  desttest::Drain(m_Io);  // what was on its way before arrives
  ASSERT_EQ(m_Server->GetStatus(), i2p::stream::eStreamStatusTerminated);
  size_t silentFrom = Checks();  // from here on only the client's stream checks
  ASSERT_TRUE(Run([&] { return !m_KeepAlives.empty(); }, 10000));
  // The check that was due when the silence began, or the next one.
  EXPECT_LE(m_KeepAlives[0].checks, silentFrom + 1);
  EXPECT_EQ(m_Client->GetSendQueueSize(), 1u);
  EXPECT_FALSE(m_Sink->done);

  StreamTestAccess a(*m_Client);
  testutil::LogCapture log;
  for (int i = 0; i < 11 && m_Client->GetStatus() != i2p::stream::eStreamStatusTerminated; i++)
    a.ExpireResendTimer();
  EXPECT_TRUE(log.Contains("Streaming: packet was not ACKed after 10 attempts, terminate"));
  EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusTerminated);
  ASSERT_EQ(m_KeepAlives.size(), 11u);  // sent, then resent ten times
  for (const auto& k : m_KeepAlives) EXPECT_EQ(k.seqn, m_KeepAlives[0].seqn);
  ASSERT_TRUE(Run([&] { return m_Sink->done; }, 5000));
  EXPECT_EQ(m_Sink->error, boost::asio::error::connection_reset);
  EXPECT_TRUE(m_Sink->data.empty());
}

TEST_F(StreamKeepAliveTest, AQuietRemoteAnswersAndTheTransferGoesOn) {
  Establish({}, kLongRead);
  // The server writes nothing through several checks, and acknowledges what it is asked.
  ASSERT_TRUE(Run([&] { return m_KeepAlives.size() >= 3 && m_Client->GetSendQueueSize() == 0; }, 20000));
  EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusOpen);
  EXPECT_EQ(m_Client->GetFlowState().numResendAttempts, 0);
  EXPECT_FALSE(m_Sink->done);
  m_Server->Send(reinterpret_cast<const uint8_t*>("later"), 5);
  ASSERT_TRUE(Run([&] { return m_Sink->data.size() >= 5; }, 5000));
  EXPECT_EQ(m_Sink->data, "later");
  EXPECT_FALSE(m_Sink->done);
}

}  // namespace
