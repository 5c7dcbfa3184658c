// Our Bob's data phase against the independent Python Alice over loopback
// UDP: messages whole and fragmented both ways, her fragments in the orders
// a lossy path delivers them; her withheld acknowledgements against our
// resends, and the session's end when they never come; her move to a new
// port against our path check; her PathChallenge and Termination.

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <set>

#include "PeerEvents.h"
#include "RouterInfoTestHelpers.h"
#include "support/SSU2LoopbackServer.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"

namespace {

using namespace std::chrono_literals;
using peerevents::Count;
using peerevents::Event;
using peerevents::Find;
using ssu2loop::KeyedSession;
using ssu2loop::LoopbackServer;

std::string Sha256Hex(const uint8_t* data, size_t len) {
  uint8_t d[32];
  SHA256(data, len, d);
  char hex[65];
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 64);
}

// What we sent, as the peer reports it back.
struct OurMessage {
  uint32_t msgID;
  size_t shortLen;  // 9-byte header + body
  std::string bodySha256;
};

// A Data message of random body whose short form is shortLen bytes.
std::shared_ptr<i2p::I2NPMessage> DataMessage(size_t shortLen, std::vector<OurMessage>& log,
                                              int* dropped = nullptr) {
  const size_t bodyLen = shortLen - i2p::I2NP_SHORT_HEADER_SIZE;
  auto msg = i2p::NewI2NPMessage(bodyLen);
  RAND_bytes(msg->GetPayload(), static_cast<int>(bodyLen));
  msg->end += bodyLen;
  msg->FillI2NPMessageHeader(i2p::eI2NPData);
  if (dropped) msg->dropCallback = [dropped] { (*dropped)++; };
  log.push_back({msg->GetMsgID(), shortLen, Sha256Hex(msg->GetPayload(), bodyLen)});
  return msg;
}

std::vector<const Event*> All(const std::vector<Event>& events, const std::string& name) {
  std::vector<const Event*> out;
  for (const auto& e : events)
    if (e.get<std::string>("event", "") == name) out.push_back(&e);
  return out;
}

// The RTO of a session each time one of its packets has been resent once
// more: acknowledgements alone change it.
struct ResendRTOs {
  void Turn(const KeyedSession& s) {
    int most = 0;
    for (const auto& it : s.m_SentPackets) most = std::max(most, it.second->numResends);
    if (most > resends) rtos.insert(s.m_RTO);
    resends = std::max(resends, most);
  }
  int resends = 0;
  std::set<uint64_t> rtos;
};

// Her reading of our resends: the k-th resend of a payload comes k x RTO
// after the send before it. She times each datagram by the kernel's stamp
// of its arrival, not by when her busy process gets to read it, which moved
// gaps by hundreds of ms. What is left is our own lateness in sending (a
// packet that leaves late in its burst keeps the burst's send time, so it
// moves a gap either way): 100 ms earlier or 400 ms later pass, both short
// of the RTO that tells k from k - 1 or k + 1.
void ExpectResendSpacing(const std::vector<const Event*>& seen, uint64_t rto) {
  for (const auto* r : seen) {
    ASSERT_EQ(r->get<std::string>("clock"), "kernel") << "no receive time stamp on the peer's socket";
    const int64_t k = r->get<int>("count") - 1, gap = r->get<int64_t>("since_previous_ms");
    const int64_t due = k * static_cast<int64_t>(rto);
    EXPECT_GE(gap, due - 100) << "resend " << k << " of packet " << r->get<int>("first_packet_num");
    EXPECT_LE(gap, due + 400) << "resend " << k << " of packet " << r->get<int>("first_packet_num");
  }
}

class SSU2PythonDataPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    i2p::data::SetCheckReserved(false);
    dir = testutil::MakeTempDir("ssu2data");
    bob = std::make_unique<LoopbackServer>();
    bob->Listen();
    ritest::WriteFileBytes(dir + "/bob.dat", bob->Record());
  }
  void TearDown() override {
    session.reset();  // before the server it names
    bob.reset();
    i2p::data::SetCheckReserved(true);
    testutil::RemoveTree(dir);
  }

  // Runs the Python Alice against our Bob until she ends; each turn of the
  // loop calls turn with Bob's session once he has one.
  testutil::ProcessResult RunAlice(const std::vector<std::string>& args,
                                   const std::function<void(KeyedSession&)>& turn = nullptr,
                                   std::chrono::milliseconds deadline = 150s) {
    std::vector<std::string> cmd = {"/usr/bin/env", "python3",
                                    testutil::SourceDir() + "/tests/transport/py/ssu2_peer.py",
                                    "connect", "--peer-ri", dir + "/bob.dat", "--seed", "7"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    testutil::ChildProcess peer;
    EXPECT_TRUE(peer.Start(cmd));
    alice = &peer;
    bob->RunUntil(
        [&] {
          if (!session && !bob->connected.empty()) session = bob->Connected(0);
          if (session) {
            for (const auto& it : session->m_ReceivedI2NPMsgIDs) received.insert(it.first);
            if (turn) turn(*session);
          }
          return !peer.Running();
        },
        deadline);
    alice = nullptr;
    if (peer.Running()) peer.Signal(SIGKILL);
    peer.Wait(5s);
    return peer.Result();
  }

  // Whether the running Alice has printed this event so far.
  bool Printed(const std::string& event) {
    return alice && alice->Result().out.find("\"event\": \"" + event + "\"") != std::string::npos;
  }

  std::string dir;
  std::unique_ptr<LoopbackServer> bob;
  std::shared_ptr<KeyedSession> session;  // Bob's, once established
  std::set<uint32_t> received;            // message IDs Bob's session took
  testutil::ChildProcess* alice = nullptr;  // while she runs
};

#define ASSERT_PEER_RAN(res)                                                                        \
  do {                                                                                              \
    if (peerevents::Unavailable(res)) ORACLE_UNAVAILABLE("Python peer unavailable: " << (res).out << (res).err); \
    ASSERT_TRUE((res).exited) << (res).out << (res).err;                                            \
  } while (0)

class SSU2PythonFragmentOrders : public SSU2PythonDataPhase, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// Both ways: whole messages and messages of up to 44 fragments, hers sent in
// the order under test. Each arrives once, whole, with its own body.
TEST_P(SSU2PythonFragmentOrders, MessagesBothWaysWholeAndFragmented) {
  std::vector<OurMessage> ours;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (size_t len : {200, 1400, 4000, 30000, 60000}) msgs.push_back(DataMessage(len, ours));
  bool sent = false;
  auto res = RunAlice({"--send-i2np", "6", "--i2np-sizes", "100,3000,1200,9000,20000,60000", "--fragment-send",
                       GetParam(), "--expect-i2np", std::to_string(ours.size()), "--wait", "40"},
                      [&](KeyedSession& s) {
                        if (sent || !s.IsEstablished()) return;
                        s.SendI2NPMessages(msgs);
                        sent = true;
                      });
  ASSERT_PEER_RAN(res);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  // hers: every one reached our session, and she saw every packet acknowledged
  auto hers = All(events, "i2np_sent");
  ASSERT_EQ(hers.size(), 6u);
  EXPECT_GE(Count(events, "i2np_sent", "fragmented", "true"), 4u);
  EXPECT_GE(Count(events, "data_sent", "kind", "first"), 4u) << res.out;
  for (const auto* m : hers)
    EXPECT_TRUE(received.count(m->get<uint32_t>("msg_id"))) << "message " << m->get<std::string>("msg_id");
  EXPECT_EQ(received.size(), hers.size());
  const auto* acks = Find(events, "acks");
  ASSERT_TRUE(acks) << res.out;
  EXPECT_EQ(acks->get<std::string>("all_acked"), "true") << res.out;

  // ours: each once, with its length and body
  auto got = All(events, "i2np_received");
  ASSERT_EQ(got.size(), ours.size()) << res.out;
  for (const auto& m : ours) {
    const auto* e = Find(events, "i2np_received", "msg_id", std::to_string(m.msgID));
    ASSERT_TRUE(e) << "message " << m.msgID << " of " << m.shortLen;
    EXPECT_EQ(e->get<size_t>("length"), m.shortLen);
    EXPECT_EQ(e->get<std::string>("body_sha256"), m.bodySha256) << m.shortLen;
    EXPECT_EQ(e->get<int>("i2np_type"), static_cast<int>(i2p::eI2NPData));
  }
  EXPECT_EQ(Count(events, "block", "duplicate", "true"), 0u);
  // she closed; we answered
  const auto* done = Find(events, "done");
  ASSERT_TRUE(done) << res.out;
  EXPECT_TRUE(done->get_child("incomplete").empty());
  EXPECT_FALSE(session->IsEstablished());
}

INSTANTIATE_TEST_SUITE_P(Orders, SSU2PythonFragmentOrders,
                         ::testing::Values("inorder", "followons-first", "reverse", "shuffle"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// She acknowledges nothing until she has seen our packet three times: each
// resend has a new packet number and the first one's payload; once her
// acknowledgements come, nothing is left outstanding and the session goes on.
TEST_F(SSU2PythonDataPhase, WithheldAcksGetResendsThenTheResumedAcksClearThem) {
  std::vector<OurMessage> ours;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs = {DataMessage(600, ours)};
  bool sent = false, drained = false;
  ResendRTOs resends;  // the most any outstanding packet of ours had, and the RTO then
  auto res = RunAlice({"--withhold-acks", "--resume-acks-after", "2", "--wait", "12"}, [&](KeyedSession& s) {
    if (!sent && s.IsEstablished()) {
      s.SendI2NPMessages(msgs);
      sent = true;
    }
    resends.Turn(s);
    // once she has seen resends, her acknowledgements must empty what is outstanding
    if (resends.resends >= 1 && s.IsEstablished() && s.m_SentPackets.empty()) drained = true;
  });
  ASSERT_PEER_RAN(res);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);

  auto seen = All(events, "resend_seen");
  ASSERT_GE(seen.size(), 2u) << res.out;
  std::set<int> numbers;
  const int first = seen[0]->get<int>("first_packet_num");
  for (const auto* r : seen) {
    EXPECT_EQ(r->get<std::string>("payload_sha256"), seen[0]->get<std::string>("payload_sha256"));
    EXPECT_EQ(r->get<int>("first_packet_num"), first);
    EXPECT_NE(r->get<int>("packet_num"), first);
    numbers.insert(r->get<int>("packet_num"));
  }
  EXPECT_EQ(numbers.size(), seen.size()) << "a resend reused a packet number";
  ASSERT_EQ(resends.rtos.size(), 1u) << "the RTO moved while nothing was acknowledged";
  ExpectResendSpacing(seen, *resends.rtos.begin());
  EXPECT_TRUE(Find(events, "acks_resumed")) << res.out;
  EXPECT_TRUE(drained) << "our packets were still outstanding after her acknowledgements";
  EXPECT_EQ(Count(events, "i2np_received"), 1u);
  // the session lasted until she closed it
  const auto* end = Find(events, "terminated_by_peer");
  if (end)
    EXPECT_EQ(end->get<int>("reason"), static_cast<int>(i2p::transport::eSSU2TerminationReasonTerminationReceived));
  EXPECT_TRUE(Find(events, "termination_sent", "reason", "0")) << res.out;
}

// She never acknowledges: the seventh due send ends the session with reason
// 14 instead, and the messages still queued behind the window are dropped
// through their callbacks; the rest reached her.
TEST_F(SSU2PythonDataPhase, AcksNeverComingEndTheSessionAndDropTheQueue) {
  testutil::LogCapture logs(eLogInfo);
  std::vector<OurMessage> ours;
  int dropped = 0;
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (int i = 0; i < 40; i++) msgs.push_back(DataMessage(1000, ours, &dropped));
  bool sent = false;
  ResendRTOs resends;
  auto res = RunAlice({"--withhold-acks", "--wait", "120"}, [&](KeyedSession& s) {
    if (!sent && s.IsEstablished()) {
      s.SendI2NPMessages(msgs);
      sent = true;
    }
    resends.Turn(s);
  }, 180s);
  msgs.clear();
  ASSERT_PEER_RAN(res);
  auto events = peerevents::Parse(res.out);
  const auto* end = Find(events, "terminated_by_peer");
  ASSERT_TRUE(end) << res.out;
  EXPECT_EQ(end->get<int>("reason"), static_cast<int>(i2p::transport::eSSU2TerminationReasonTooManyResends));
  EXPECT_TRUE(logs.Contains("SSU2: Packet was not Acked after 6 attempts. Terminate session"));
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(dropped + static_cast<int>(Count(events, "i2np_received")), 40) << res.out;
  // each packet in the window went out seven times, k x RTO apart
  auto seen = All(events, "resend_seen");
  EXPECT_EQ(resends.resends, 6);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Event* e) { return e->get<int>("count") == 7; }))
      << res.out;
  ASSERT_EQ(resends.rtos.size(), 1u) << "the RTO moved while nothing was acknowledged";
  ExpectResendSpacing(seen, *resends.rtos.begin());
}

// She moves to a new port: our Bob challenges the new endpoint and moves
// there on her echo only; a wrong answer leaves him on the old one, and the
// challenge still open at the next clean-up ends the session.
TEST_F(SSU2PythonDataPhase, ANewPortIsTakenOnlyOnTheMatchingPathResponse) {
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "echo" : "wrong");
    if (!echo) {
      // a fresh Bob for the second run
      session.reset();
      bob = std::make_unique<LoopbackServer>();
      bob->Listen();
      ritest::WriteFileBytes(dir + "/bob.dat", bob->Record());
    }
    testutil::LogCapture logs(eLogInfo);
    uint16_t oldPort = 0;
    bool cleaned = false;
    auto res = RunAlice({"--migrate", "--path-response", echo ? "echo" : "wrong", "--wait", "6"},
                        [&](KeyedSession& s) {
                          if (!oldPort && s.IsEstablished()) oldPort = s.GetRemoteEndpoint().port();
                          // her wrong answer came in; the next clean-up finds the challenge open
                          if (!echo && !cleaned && s.IsEstablished() && Printed("path_response_sent")) {
                            const auto until = std::chrono::steady_clock::now() + 1s;
                            while (std::chrono::steady_clock::now() < until) bob->Step(20ms);
                            EXPECT_EQ(s.GetRemoteEndpoint().port(), oldPort);
                            ASSERT_TRUE(s.m_PathChallenge);
                            s.CleanUp(i2p::util::GetSecondsSinceEpoch());
                            EXPECT_FALSE(s.IsEstablished());
                            cleaned = true;
                          }
                        });
    ASSERT_PEER_RAN(res);
    auto events = peerevents::Parse(res.out);
    const auto* migrated = Find(events, "migrated");
    ASSERT_TRUE(migrated) << res.out;
    std::vector<std::string> ep;  // host, port
    for (const auto& c : migrated->get_child("endpoint")) ep.push_back(c.second.get_value<std::string>());
    ASSERT_EQ(ep.size(), 2u);
    const int newPort = std::stoi(ep[1]);
    const auto* answered = Find(events, "path_response_sent");
    ASSERT_TRUE(answered) << res.out;
    EXPECT_TRUE(logs.Contains("SSU2: Remote endpoint update 127.0.0.1:" + std::to_string(oldPort) +
                              "->127.0.0.1:" + ep[1]));
    ASSERT_TRUE(session);
    if (echo) {
      EXPECT_EQ(session->GetRemoteEndpoint().port(), newPort);
      EXPECT_FALSE(session->m_PathChallenge);
    } else {
      EXPECT_TRUE(cleaned) << res.out;
      EXPECT_EQ(session->GetRemoteEndpoint().port(), oldPort);
    }
  }
}

// Her PathChallenge gets our PathResponse with the same bytes; her
// Termination (reason 3) is logged and answered with reason 1.
TEST_F(SSU2PythonDataPhase, HerPathChallengeIsEchoedAndHerTerminationAnswered) {
  testutil::LogCapture logs(eLogDebug);
  auto res = RunAlice({"--send-path-challenge", "--terminate-reason", "3", "--wait", "5"});
  ASSERT_PEER_RAN(res);
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  auto events = peerevents::Parse(res.out);
  const auto* checked = Find(events, "path_checked");
  ASSERT_TRUE(checked) << res.out;
  EXPECT_EQ(checked->get<std::string>("answered"), "true");
  EXPECT_EQ(checked->get<std::string>("matched"), "true");
  EXPECT_TRUE(logs.Contains("SSU2: Termination reason=3"));
  const auto* answer = Find(events, "block", "type", "Termination");
  ASSERT_TRUE(answer) << res.out;
  EXPECT_EQ(answer->get<int>("reason"),
            static_cast<int>(i2p::transport::eSSU2TerminationReasonTerminationReceived));
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->IsEstablished());
}
