// Build requests of other routers, written by the independent build record
// model as their creator: our router finds its record, decides, answers and
// layers the other records; the model reads the answer back (short replies
// under the reply key with the record's index in the nonce, long ones under
// ck with bytes 2-510 kept) and checks our layer on the other records.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "BuildTestHelpers.h"
#include "TestTunnels.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Wait.h"
#include "crypto/ChaCha20Poly1305.h"
#include "garlic/RatchetPayload.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"
#include "tunnel/TransitTunnel.h"

using namespace tunneltest;
using i2p::tunnel::TransitTunnel;
using i2p::tunnel::TransitTunnels;

namespace {

using namespace std::chrono_literals;

std::string HexOf(const i2p::data::IdentHash& h) { return testutil::ToHex(h.data(), 32); }

// Fixture for requests that reach our router as a hop. Answer() lets the model write a request,
// passes it to m_Transit on the test's own thread and collects the messages sent singly. Read()
// then lets the model open the reply with the keys in the CreatedBuild. Accepted tunnels are found
// by their receive ID in m_Owner, while m_Transit keeps a list of its own that
// GetNumTransitTunnels counts.
class TransitBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTestRouterContext();
    // The router context is global and outlives a test, so everything that admission depends on is
    // set here. AdmissionOfShortRequests also calls SetUp between its cases to undo their changes.
    i2p::context.SetAcceptsTunnels(true);
    i2p::context.SetStatus(i2p::eRouterStatusUnknown);
    i2p::context.SetBandwidth(100);  // 102400 bytes per second
    i2p::RouterTransportsEntries entries;
    // The callback holds this, so TearDown has to replace the entries before the fixture is
    // destroyed.
    entries.GetCongestionLevel = [this](bool longTerm) {
      m_AskedLongTerm = longTerm;
      return m_Congestion.load();
    };
    i2p::SetRouterTransportsEntries(std::move(entries));
  }
  void TearDown() override { i2p::SetRouterTransportsEntries({}); }

  // The model writes a request for us; we handle it; what we sent.
  ModelAnswer Answer(const std::string& kind, const std::string& hopJson, CreatedBuild& build,
                     std::vector<RecordingTransports::Batch>& sent, int records = 4) {
    // If the model can't write the request, its answer goes back to the caller at once. sent then
    // keeps its old content, so callers check the answer first.
    auto created = CreateForRouter(kind, hopJson, records, build);
    if (!created.ok) return created;
    // Without this, sent would also hold the replies to earlier requests of the same test.
    m_Transports->Clear();
    Handle(kind, MessageWith(kind == "short" ? i2p::eI2NPShortTunnelBuild : i2p::eI2NPVariableTunnelBuild,
                             build.payload));
    sent = m_Transports->Singles();
    return created;
  }
  // Calls the handler of the given kind directly. Only the last test goes through the queue and
  // the thread.
  void Handle(const std::string& kind, MessagePtr msg) {
    if (kind == "short")
      m_Transit.HandleShortTransitTunnelBuildMsg(std::move(msg));
    else
      m_Transit.HandleVariableTransitTunnelBuildMsg(std::move(msg));
  }
  // A request forwarded to the next hop, answered: its code, and the "b"
  // option ("" when none); fails the test when it is not one readable
  // message of the given type.
  struct Verdict {
    // No case expects -1, so a verdict that was never filled in fails the comparison with the
    // code.
    int code = -1;
    std::string bandwidth;
    bool layersOk = false;
  };
  ModelAnswer Read(const std::string& kind, const CreatedBuild& build, const MessagePtr& msg, Verdict& verdict) {
    auto answer = ReadReply(kind, build, PayloadOf(*msg));
    TakeVerdict(kind, answer, verdict);
    return answer;
  }
  // Kept apart from Read() so that answers the model gave in one run for many cases can be judged
  // the same way.
  static void TakeVerdict(const std::string& kind, const ModelAnswer& answer, Verdict& verdict) {
    if (!answer.ok) return;
    EXPECT_TRUE(answer.tree.get<bool>("ok")) << answer.line;
    if (!answer.tree.get<bool>("ok")) return;
    // The build describes one hop, ours, so the first entry of codes and of options belongs to it.
    verdict.code = answer.tree.get_child("codes").begin()->second.get_value<int>();
    verdict.bandwidth = answer.tree.get_child("options").begin()->second.get<std::string>("b", "");
    verdict.layersOk = answer.tree.get<bool>("fillers_ok");
    if (kind == "long") EXPECT_TRUE(answer.tree.get<bool>("request_kept"));
  }

  // A hop that is neither gateway nor endpoint. It receives as tunnel 888 and sends to HashOf(50)
  // as tunnel 777. The extra members go last and may repeat a name: tests override flags,
  // next_ident or receive_tunnel_id this way and rely on the last one counting, as it does in
  // Python's json.
  static std::string MiddleHop(const std::string& extra = "") {
    return "{\"flags\": 0, \"next_ident\": " + Quote(HexOf(HashOf(50))) + ", \"next_tunnel_id\": 777" +
           ", \"next_msg_id\": 4242, \"receive_tunnel_id\": 888" + extra + "}";
  }

  ScopedTransports m_Transports;
  tunneltest::TestTunnels m_Owner;
  // Takes m_Owner by reference, so it must be declared after it; destruction then runs in the
  // reverse order.
  TransitTunnels m_Transit{m_Owner};
  // Atomic because, after Start(), the tunnel thread may ask for the congestion level while the
  // test thread runs.
  std::atomic<int> m_Congestion{0};
  // Starts as true, so that finding it false proves that the callback was asked, and with false.
  std::atomic<bool> m_AskedLongTerm{true};
};

}  // namespace

TEST_F(TransitBuildTest, AMiddleHopAcceptsLayersAndForwardsUnderTheNextMessageId) {
  for (std::string kind : {"short", "long"}) {
    SCOPED_TRACE(kind);
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    testutil::LogCapture log;
    ASSERT_MODEL_OK(Answer(kind, MiddleHop(), build, sent));
    EXPECT_TRUE(log.WaitFor(std::string(kind == "short" ? "TransitTunnel: Short request record "
                                                        : "TransitTunnel: Build request record ") +
                            std::to_string(build.index) + " is ours"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, HashOf(50));
    auto forwarded = sent[0].msgs.front();
    EXPECT_EQ(forwarded->GetTypeID(), kind == "short" ? i2p::eI2NPShortTunnelBuild : i2p::eI2NPVariableTunnelBuild);
    // The next hop knows the request by the message ID in our record, 4242, and not by the ID it
    // had when it came to us.
    EXPECT_EQ(forwarded->GetMsgID(), 4242u);
    Verdict verdict;
    ASSERT_MODEL_OK(Read(kind, build, forwarded, verdict));
    EXPECT_EQ(verdict.code, 0);
    EXPECT_TRUE(verdict.layersOk);
    EXPECT_FALSE(m_AskedLongTerm) << "the congestion asked for is the short-term one";

    // The participant holds the keys the creator has for this hop.
    auto tunnel = std::dynamic_pointer_cast<i2p::tunnel::TransitTunnelParticipant>(m_Owner.GetTunnel(888));
    // The tunnel is registered under the ID it receives on, 888; 777 is the ID it writes for the
    // next hop.
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetNextTunnelID(), 777u);
    EXPECT_EQ(tunnel->GetNextIdentHash(), HashOf(50));
    // Random bytes will do, as a participant adds its layer without reading the content.
    Bytes data = RandomBytes(1028), want;
    std::string keys = "[{\"layer_key\": " + Quote(build.state.get<std::string>("keys.layer_key")) +
                       ", \"iv_key\": " + Quote(build.state.get<std::string>("keys.iv_key")) + "}]";
    ASSERT_MODEL_OK(ModelLayers("encrypt", keys, data, want));
    tunnel->HandleTunnelDataMsg(MessageWith(i2p::eI2NPTunnelData, data));
    // A participant holds its messages until it is flushed, so nothing would be in the batches
    // without this call.
    tunnel->FlushTunnelDataMsgs();
    auto out = m_Transports->TakeAll();
    ASSERT_EQ(out.size(), 1u);
    // The first four bytes are the tunnel ID, which lies outside the layer and differs from hop to
    // hop. The comparison therefore starts at offset 4.
    EXPECT_EQ(Bytes(out[0]->GetPayload() + 4, out[0]->GetPayload() + 1028), Bytes(want.begin() + 4, want.end()));
    // Frees 888 for the second kind, which would otherwise be declined because the ID is taken.
    m_Owner.RemoveTunnel(888);
  }
  // Removing the tunnels from the owner didn't take them off the list of m_Transit, so both are
  // still counted.
  EXPECT_EQ(m_Transit.GetNumTransitTunnels(), 2u);
}

TEST_F(TransitBuildTest, AdmissionOfShortRequests) {
  // Seeds whose first output leaves 29, and something else, modulo 30.
  uint32_t seed29 = 0, seedOther = 0;
  // Zero means not found yet, so the search starts at seed 1 and ends once both kinds of seed are
  // known. The C++ standard fixes the output of std::mt19937, so the same seeds are found on every
  // platform.
  for (uint32_t s = 1; !seed29 || !seedOther; s++) {
    std::mt19937 g(s);
    (g() % 30 == 29 ? seed29 : seedOther) = s;
  }
  struct Case {
    const char* name;
    // At 70 both seeds are accepted. At 99 only an output of 29 modulo 30 is, and at 100 even that
    // one is declined.
    int congestion;
    uint32_t seed;
    // Runs after the defaults are restored; null when the case needs nothing more.
    std::function<void()> setUp;
    std::string options;  // JSON members of "options"
    int code;
    std::string bandwidth;  // "b" in the reply
  };
  // Returns a setUp step that reports the given transit traffic, in bytes per second, against the
  // limit of 102400.
  auto transit = [this](uint32_t bytes) { return [this, bytes] { m_Transports->transitBandwidth = bytes; }; };
  // With 2048 bytes per second in use, 100352 are left, which is 98 units of 1024. An "m" of 97
  // fits and 99 doesn't, while an "r" of 200 is cut to 98. 4194304 * 1024 is 2^32, which would be
  // 0 in 32 bits and seem to fit, so the sums need more than 32 bits. At 101900 only 500 bytes are
  // left: the grant rounds down to 0, and the request is accepted without a "b". An "r" with
  // nothing left at all is declined.
  const std::vector<Case> cases = {
      {"congestion 69", 69, seedOther, nullptr, "", 0, ""},
      {"congestion 70", 70, seedOther, nullptr, "", 0, ""},
      {"congestion 70, other seed", 70, seed29, nullptr, "", 0, ""},
      {"congestion 99, output 29", 99, seed29, nullptr, "", 0, ""},
      {"congestion 99", 99, seedOther, nullptr, "", 30, ""},
      {"congestion 100", 100, seed29, nullptr, "", 30, ""},
      {"transit off", 0, 1, [] { i2p::context.SetAcceptsTunnels(false); }, "", 30, ""},
      {"proxy", 0, 1, [] { i2p::context.SetStatus(i2p::eRouterStatusProxy); }, "", 30, ""},
      {"stan", 0, 1, [] { i2p::context.SetStatus(i2p::eRouterStatusStan); }, "", 30, ""},
      {"m fits", 0, 1, transit(2048), "\"m\": \"97\"", 0, ""},
      {"m does not fit", 0, 1, transit(2048), "\"m\": \"99\"", 30, ""},
      {"m 0 over the limit", 0, 1, transit(102401), "\"m\": \"0\"", 30, ""},
      {"m 0 at the limit", 0, 1, transit(102400), "\"m\": \"0\"", 0, ""},
      {"m that wraps 32 bits", 0, 1, transit(0), "\"m\": \"4194304\"", 30, ""},
      {"r available", 0, 1, transit(2048), "\"r\": \"50\"", 0, "50"},
      {"r above what is available", 0, 1, transit(2048), "\"r\": \"200\"", 0, "98"},
      {"r that wraps 32 bits", 0, 1, transit(2048), "\"r\": \"4194305\"", 0, "98"},
      {"r at the limit", 0, 1, transit(102400), "\"r\": \"10\"", 30, ""},
      {"a grant of 0", 0, 1, transit(101900), "\"r\": \"10\"", 0, ""},
      {"m and r", 0, 1, transit(2048), "\"m\": \"10\", \"r\": \"20\"", 0, "20"},
      {"a decline grants nothing", 100, 1, transit(2048), "\"r\": \"50\"", 30, ""},
  };
  // The model writes every request in one run and reads every answer in
  // another; in between our router answers them one by one.
  std::vector<std::string> requests;
  // Every case gets a receive ID of its own, 1000 + k, so that a tunnel accepted earlier can't
  // make a later request fail for a taken ID.
  for (size_t k = 0; k < cases.size(); k++)
    requests.push_back(CreateRequest("short", MiddleHop(", \"receive_tunnel_id\": " + std::to_string(1000 + k) +
                                                         ", \"options\": {" + cases[k].options + "}"),
                                     4));
  // Answers are matched to requests by position: created[k], and later answers[k], belong to
  // cases[k]. Each loop therefore has to keep the order and leave no case out.
  auto created = AskModel(requests);
  std::vector<CreatedBuild> builds(cases.size());
  std::vector<std::string> reads;
  for (size_t k = 0; k < cases.size(); k++) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_MODEL_OK(created[k]);
    TakeCreated(created[k], builds[k]);
    // Undoes the status or the refusal of transit that the case before set in the global context.
    // The transit bandwidth lives in the transports double, so it is reset separately.
    SetUp();
    m_Transports->transitBandwidth = 0;
    m_Congestion = c.congestion;
    // Seeded just before the request is handled, so that the first draw is the one the seed was
    // chosen for.
    m_Transit.GetRng().seed(c.seed);
    if (c.setUp) c.setUp();
    m_Transports->Clear();
    Handle("short", MessageWith(i2p::eI2NPShortTunnelBuild, builds[k].payload));
    auto sent = m_Transports->Singles();
    ASSERT_EQ(sent.size(), 1u) << "a decline is sent on like an acceptance";
    // The tunnel must exist exactly when the reply says 0. A tunnel left after a decline, or
    // missing after an acceptance, fails here.
    EXPECT_EQ(static_cast<bool>(m_Owner.GetTunnel(1000 + k)), c.code == 0);
    // The payload is copied into the request text now, because the next case clears the recorded
    // messages.
    reads.push_back(ReadReplyRequest("short", builds[k], PayloadOf(*sent[0].msgs.front())));
  }
  auto answers = AskModel(reads);
  for (size_t k = 0; k < cases.size(); k++) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_MODEL_OK(answers[k]);
    Verdict verdict;
    TakeVerdict("short", answers[k], verdict);
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_EQ(verdict.bandwidth, c.bandwidth);
    EXPECT_TRUE(verdict.layersOk);
  }
}

TEST_F(TransitBuildTest, ADuplicatedNextRouterIsRefusedUnlessItIsTheReplyGateway) {
  // The mark is found again by the router's hash alone. HashOf(51) is used because the other tests
  // forward to HashOf(50) and expect to be accepted.
  i2p::data::GetRouterProfile(HashOf(51))->Duplicated();
  ASSERT_TRUE(i2p::data::IsRouterDuplicated(HashOf(51)));
  struct Case {
    const char* name;
    int flags;
    int code;
  };
  // Flag 128 makes us the gateway and 64 the endpoint. For an endpoint next_ident says only where
  // the reply goes and not where tunnel data goes, so the duplicate doesn't matter there.
  for (const auto& c : std::vector<Case>{{"middle hop", 0, 30}, {"gateway", 128, 30}, {"endpoint", 64, 0}}) {
    SCOPED_TRACE(c.name);
    // Frees the ID, so that neither a decline nor the tunnel looked up below can stem from an
    // earlier case.
    m_Owner.RemoveTunnel(888);
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    ASSERT_MODEL_OK(Answer("short", MiddleHop(", \"flags\": " + std::to_string(c.flags) +
                                              ", \"next_ident\": " + Quote(HexOf(HashOf(51)))),
                           build, sent));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<bool>(m_Owner.GetTunnel(888)), c.code == 0);
    if (c.flags == 64) continue;  // its reply is garlic, read elsewhere
    Verdict verdict;
    ASSERT_MODEL_OK(Read("short", build, sent[0].msgs.front(), verdict));
    EXPECT_EQ(verdict.code, c.code);
  }
}

TEST_F(TransitBuildTest, LongRequestsPassTheSameAdmission) {
  struct Case {
    const char* name;
    int congestion;
    bool accepts;
    int code;
  };
  for (const auto& c : std::vector<Case>{{"accepted", 0, true, 0}, {"congestion 100", 100, true, 30},
                                         {"transit off", 0, false, 30}}) {
    SCOPED_TRACE(c.name);
    m_Congestion = c.congestion;
    // Set in every round, as the value of the round before would otherwise remain.
    i2p::context.SetAcceptsTunnels(c.accepts);
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    ASSERT_MODEL_OK(Answer("long", MiddleHop(), build, sent));
    ASSERT_EQ(sent.size(), 1u);
    Verdict verdict;
    ASSERT_MODEL_OK(Read("long", build, sent[0].msgs.front(), verdict));
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_TRUE(verdict.layersOk);
    // The accepted first case leaves tunnel 888 behind. If it stayed, the later cases would be
    // declined for the taken ID whatever their settings.
    m_Owner.RemoveTunnel(888);
  }
}

TEST_F(TransitBuildTest, ATunnelIdAlreadyTakenDeclines) {
  // This tunnel goes to the owner only and not through m_Transit, so the count of 0 at the end
  // shows that the declined tunnel wasn't listed either.
  auto taken = i2p::tunnel::CreateTransitTunnel(888, HashOf(1), 1, ZeroKey(), ZeroKey(),
                                                false, false);
  ASSERT_TRUE(m_Owner.AddTunnel(taken));
  CreatedBuild build;
  std::vector<RecordingTransports::Batch> sent;
  // MiddleHop() asks for 888, the ID just taken. The request is still answered and sent on, with
  // code 30.
  ASSERT_MODEL_OK(Answer("short", MiddleHop(), build, sent));
  ASSERT_EQ(sent.size(), 1u);
  Verdict verdict;
  ASSERT_MODEL_OK(Read("short", build, sent[0].msgs.front(), verdict));
  EXPECT_EQ(verdict.code, 30);
  EXPECT_EQ(m_Transit.GetNumTransitTunnels(), 0u);
}

TEST_F(TransitBuildTest, RecordCountsAndLengths) {
  struct Case {
    const char* kind;
    int count;
    int lengthChange;
    const char* line;
  };
  // The first two cases exceed the limit of eight records with a length that matches their count.
  // The other two are one byte short: 1 + 4 * 218 - 1 = 872 and 1 + 4 * 528 - 1 = 2112. The texts,
  // spelling included, must match the log exactly.
  for (const auto& c : std::vector<Case>{
           {"short", 9, 0, "TransitTunnel: Too many records in ShortTunnelBuild message 9"},
           {"long", 9, 0, "TransitTunnle: Too many records in VaribleTunnelBuild message 9"},
           {"short", 4, -1, "TransitTunnel: ShortTunnelBuild message of 4 records is too short 872"},
           {"long", 4, -1, "TransitTunnel: VaribleTunnelBuild message of 4 records is too short 2112"}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.line);
    // The sizes of a short and of a long build record. One byte with the number of records comes
    // before them.
    size_t size = std::string(c.kind) == "short" ? 218 : 528;
    Bytes payload = RandomBytes(1 + c.count * size + c.lengthChange);
    payload[0] = static_cast<uint8_t>(c.count);
    std::memcpy(payload.data() + 1, i2p::context.GetIdentHash(), 16);  // ours, were it read
    testutil::LogCapture log;
    Handle(c.kind, MessageWith(std::string(c.kind) == "short" ? 25 : 23, payload));
    // The line shows that the message was refused for the stated reason; an empty list of sent
    // messages alone would also fit a message without a record of ours.
    EXPECT_TRUE(log.WaitFor(c.line));
    EXPECT_EQ(m_Transports->Singles().size(), 0u);
  }
  // eight records are fine; none of them ours: nothing said, nothing sent
  for (std::string kind : {"short", "long"}) {
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    ASSERT_MODEL_OK(Answer(kind, MiddleHop(), build, sent, 8));
    EXPECT_EQ(sent.size(), 1u) << kind;
    // The long request that follows asks for the same receive ID.
    m_Owner.RemoveTunnel(888);
    Bytes foreign = RandomBytes(1 + 8 * (kind == "short" ? 218 : 528));
    foreign[0] = 8;
    testutil::LogCapture log;
    m_Transports->Clear();
    Handle(kind, MessageWith(kind == "short" ? 25 : 23, foreign));
    // The absence of a line means something only once all pending log output has been written.
    log.Flush();
    EXPECT_FALSE(log.Contains("is ours"));
    EXPECT_EQ(m_Transports->Singles().size(), 0u);
  }
}

TEST_F(TransitBuildTest, ANextHopOfOursGetsNoReplyUnlessWeAreTheEndpoint) {
  for (std::string kind : {"short", "long"}) {
    SCOPED_TRACE(kind);
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    testutil::LogCapture log;
    ASSERT_MODEL_OK(Answer(kind, "{\"flags\": 0, \"next_ident\": " + Quote(RouterHashHex()) + "}", build, sent));
    // Waiting for this line proves that our record was found and opened. Without it, the empty
    // results below could also come from a request that was ignored.
    EXPECT_TRUE(log.WaitFor(kind == "short" ? "TransitTunnel: Next ident is ours in short request record"
                                            : "TransitTunnel: Next ident is ours in tunnel build record"));
    EXPECT_EQ(sent.size(), 0u);
    EXPECT_EQ(m_Transit.GetNumTransitTunnels(), 0u);
  }
}

TEST_F(TransitBuildTest, AnEndpointReplyForALocalGatewayGoesIntoThatTunnel) {
  EventLog events;
  // Stands for a gateway on this router. It records its calls in events, which is passed by
  // reference and so has to be declared first.
  auto gateway = std::make_shared<RecordingTunnel>("gw", 4321, events);
  ASSERT_TRUE(m_Owner.AddTunnel(gateway));
  CreatedBuild build;
  std::vector<RecordingTransports::Batch> sent;
  std::string hop = "{\"flags\": 64, \"next_ident\": " + Quote(RouterHashHex()) +
                    ", \"next_tunnel_id\": 4321, \"next_msg_id\": 5151, \"receive_tunnel_id\": 31}";
  ASSERT_MODEL_OK(Answer("short", hop, build, sent));
  EXPECT_EQ(sent.size(), 0u);
  // The order matters: the flush has to follow the message, or the reply would wait in the gateway
  // for later traffic.
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"gw:gateway", "gw:flush"}));
  ASSERT_EQ(gateway->gatewayMessages.size(), 1u);
  auto reply = gateway->gatewayMessages[0];
  // Within our own router the reply is handed over as it is, without the garlic wrapping used
  // towards other routers, so Read() can take it directly.
  EXPECT_EQ(reply->GetTypeID(), i2p::eI2NPOutboundTunnelBuildReply);
  EXPECT_EQ(reply->GetMsgID(), 5151u);
  Verdict verdict;
  ASSERT_MODEL_OK(Read("short", build, reply, verdict));
  EXPECT_EQ(verdict.code, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<i2p::tunnel::TransitTunnelEndpoint>(m_Owner.GetTunnel(31)));

  // no such tunnel: said, nothing sent
  testutil::LogCapture log;
  // The replacement keeps the length and turns the reply tunnel into one that doesn't exist.
  hop.replace(hop.find("4321"), 4, "4322");
  // The closing brace in the pattern makes it match the receive ID at the end of the text only. A
  // new ID is needed because 31 now belongs to the endpoint accepted above.
  hop.replace(hop.find(": 31}"), 5, ": 32}");
  ASSERT_MODEL_OK(Answer("short", hop, build, sent));
  EXPECT_TRUE(log.WaitFor("I2NP: Tunnel 4322 not found for short tunnel build reply"));
  EXPECT_EQ(sent.size(), 0u);

  // a participant there refuses, and what it holds for its next hop stays
  auto participant = i2p::tunnel::CreateTransitTunnel(4323, HashOf(70), 5, ZeroKey(), ZeroKey(), false, false);
  ASSERT_TRUE(m_Owner.AddTunnel(participant));
  // Leaves one message waiting in the participant, so that an unwanted flush would show up as a
  // batch.
  participant->HandleTunnelDataMsg(MessageWith(i2p::eI2NPTunnelData, RandomBytes(1028)));
  hop.replace(hop.find("4322"), 4, "4323");
  hop.replace(hop.find(": 32}"), 5, ": 33}");
  ASSERT_MODEL_OK(Answer("short", hop, build, sent));
  EXPECT_TRUE(log.WaitFor("TransitTunnel: We are not a gateway for 4323"));
  // The refused reply must not flush the participant as it does a gateway. The flush below then
  // proves that the message was still held.
  EXPECT_EQ(m_Transports->NumBatches(), 0u);
  participant->FlushTunnelDataMsgs();
  EXPECT_EQ(m_Transports->NumBatches(), 1u) << "its batch left on its own flush";
}

namespace {

// The one clove of a garlic message under key and tag: the I2NP message it
// delivers locally, as type, ID and payload.
struct Clove {
  uint8_t type = 0;
  uint32_t msgID = 0;
  Bytes payload;
};
// Opens a garlic body made of a 4-byte length, an 8-byte tag, the ciphertext and a 16-byte
// authentication code. It returns false when the length or the tag doesn't match, when decryption
// fails, or when there is no clove for local delivery.
bool OpenGarlic(const i2p::I2NPMessage& garlic, const Bytes& key, const Bytes& tag, Clove& clove) {
  Bytes body = PayloadOf(garlic);
  // The size is tested first, so that the length field can be read and the subtraction for len
  // can't go below zero. The field counts what follows it: a body of 100 bytes must say 96.
  if (body.size() < 4 + 8 + 16 || bufbe32toh(body.data()) != body.size() - 4) return false;
  if (Bytes(body.begin() + 4, body.begin() + 12) != tag) return false;
  size_t len = body.size() - 12 - 16;
  Bytes plain(len);
  uint8_t nonce[12] = {};
  // The tag is also the associated data and the nonce is all zero. Both must equal what the sender
  // used, or the authentication fails; the last argument, false, selects decryption.
  if (!i2p::crypto::AEADChaCha20Poly1305(body.data() + 12, len, tag.data(), 8, key.data(), nonce, plain.data(), len,
                                         false))
    return false;
  bool found = false;
  i2p::garlic::ReadPayloadBlocks(plain.data(), plain.size(), [&](uint8_t type, const uint8_t* b, size_t size) {
    // The size test comes before the first read of b. A clove starts with a delivery flag, where 0
    // is local, then the type and a 4-byte message ID. Four more bytes are passed over, so the
    // payload starts at offset 10.
    if (type != i2p::garlic::eECIESx25519BlkGarlicClove || size < 10 || b[0] != 0) return;
    clove.type = b[1];
    clove.msgID = bufbe32toh(b + 2);
    clove.payload.assign(b + 10, b + size);
    found = true;
  });
  return found;
}

}  // namespace

TEST_F(TransitBuildTest, AnEndpointReplyElsewhereTravelsToTheReplyGateway) {
  // short: garlic under the key and tag the creator derived, in a TunnelGateway
  CreatedBuild build;
  std::vector<RecordingTransports::Batch> sent;
  ASSERT_MODEL_OK(Answer("short",
                         "{\"flags\": 64, \"next_ident\": " + Quote(HexOf(HashOf(60))) +
                             ", \"next_tunnel_id\": 999, \"next_msg_id\": 6161, \"receive_tunnel_id\": 41}",
                         build, sent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, HashOf(60));
  auto gatewayMsg = sent[0].msgs.front();
  ASSERT_EQ(gatewayMsg->GetTypeID(), i2p::eI2NPTunnelGateway);
  EXPECT_EQ(bufbe32toh(gatewayMsg->GetPayload()), 999u);
  // After the tunnel ID come a 2-byte length and, from offset 6, the complete inner message with
  // its own header.
  auto garlic = i2p::CreateI2NPMessage(gatewayMsg->GetPayload() + 6, bufbe16toh(gatewayMsg->GetPayload() + 4));
  ASSERT_TRUE(garlic);
  ASSERT_EQ(garlic->GetTypeID(), i2p::eI2NPGarlic);
  Clove clove;
  // The key and the tag come from the creator's side, so opening the message shows that our router
  // derived the same ones from the request.
  ASSERT_TRUE(OpenGarlic(*garlic, testutil::FromHex(build.state.get<std::string>("keys.garlic_key")),
                         testutil::FromHex(build.state.get<std::string>("keys.garlic_tag")), clove));
  EXPECT_EQ(clove.type, i2p::eI2NPOutboundTunnelBuildReply);
  EXPECT_EQ(clove.msgID, 6161u);
  Verdict verdict;
  // The clove holds the bare payload, so it is put into a message again, of type 26, for Read(),
  // which looks at the payload only.
  ASSERT_MODEL_OK(Read("short", build, MessageWith(26, clove.payload), verdict));
  EXPECT_EQ(verdict.code, 0);

  // long: the reply itself, a VariableTunnelBuildReply, in a TunnelGateway
  ASSERT_MODEL_OK(Answer("long",
                         "{\"flags\": 64, \"next_ident\": " + Quote(HexOf(HashOf(61))) +
                             ", \"next_tunnel_id\": 998, \"next_msg_id\": 6262, \"receive_tunnel_id\": 42}",
                         build, sent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, HashOf(61));
  gatewayMsg = sent[0].msgs.front();
  ASSERT_EQ(gatewayMsg->GetTypeID(), i2p::eI2NPTunnelGateway);
  EXPECT_EQ(bufbe32toh(gatewayMsg->GetPayload()), 998u);
  // A long reply isn't wrapped in garlic: the message in the gateway's payload is already the
  // build reply.
  auto reply = i2p::CreateI2NPMessage(gatewayMsg->GetPayload() + 6, bufbe16toh(gatewayMsg->GetPayload() + 4));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetTypeID(), i2p::eI2NPVariableTunnelBuildReply);
  EXPECT_EQ(reply->GetMsgID(), 6262u);
  ASSERT_MODEL_OK(Read("long", build, reply, verdict));
  EXPECT_EQ(verdict.code, 0);
  EXPECT_TRUE(std::dynamic_pointer_cast<i2p::tunnel::TransitTunnelEndpoint>(m_Owner.GetTunnel(42)));
}

TEST_F(TransitBuildTest, ATunnelWhoseReplyIsDroppedGoesAtTheNextUpkeep) {
  struct Case {
    const char* name;
    std::string hop;
    uint32_t id;
  };
  for (const auto& c : std::vector<Case>{
           {"forwarded request", MiddleHop(), 888},
           {"garlic reply", "{\"flags\": 64, \"next_ident\": " + Quote(HexOf(HashOf(60))) + ", \"receive_tunnel_id\": 43}",
            43}}) {
    SCOPED_TRACE(c.name);
    CreatedBuild build;
    std::vector<RecordingTransports::Batch> sent;
    ASSERT_MODEL_OK(Answer("short", c.hop, build, sent));
    ASSERT_EQ(sent.size(), 1u);
    // Both upkeep runs get the same time, so the tunnel can't disappear through age; only the drop
    // between them differs.
    uint64_t now = i2p::util::GetSecondsSinceEpoch();
    m_Transit.ManageTransitTunnels(now);
    ASSERT_TRUE(m_Owner.GetTunnel(c.id)) << "alive before the drop";
    testutil::LogCapture log;
    // Reports the outermost message as not sent, as happens when it can't be delivered. For the
    // endpoint that is the TunnelGateway message around the garlic, so the link to the tunnel must
    // hang on what is really sent.
    sent[0].msgs.front()->Drop();
    EXPECT_TRUE(log.WaitFor("TransitTunnel: Failed to send reply for transit tunnel " + std::to_string(c.id)));
    // The drop only marks the tunnel. It is taken from the owner and from the list at the next
    // upkeep, which is why upkeep runs again before the check.
    m_Transit.ManageTransitTunnels(now);
    EXPECT_FALSE(m_Owner.GetTunnel(c.id));
  }
  EXPECT_EQ(m_Transit.GetNumTransitTunnels(), 0u);
}

TEST_F(TransitBuildTest, TheThreadTakesWhatWasQueuedBeforeItWaited) {
  CreatedBuild build;
  auto created = CreateForRouter("short", MiddleHop(), 4, build);
  ASSERT_MODEL_OK(created);
  // Queued while nobody waits: taken at once, not after the 10-s wait.
  m_Transit.PostTransitTunnelBuildMsg(MessageWith(i2p::eI2NPDeliveryStatus, Bytes(12, 0)));
  // The request stands behind a message of a type the thread doesn't handle. It gets an answer
  // only if the thread logs that message and goes on with the queue.
  m_Transit.PostTransitTunnelBuildMsg(MessageWith(i2p::eI2NPShortTunnelBuild, build.payload));
  testutil::LogCapture log;
  m_Transit.Start();
  // The limit of 8 s lies below the 10-s wait, so a thread that waited first and looked at the
  // queue afterwards would fail here.
  EXPECT_TRUE(testutil::WaitUntil([&] { return m_Transports->Singles().size() == 1; }, 8s));
  EXPECT_TRUE(log.WaitFor("TransitTunnel: Unexpected message type 10"));
  // Stopped before the count is read. The accepted tunnel was on the list until then, so 0 shows
  // that Stop() itself empties it.
  m_Transit.Stop();
  EXPECT_EQ(m_Transit.GetNumTransitTunnels(), 0u) << "the stop clears the list";
}
