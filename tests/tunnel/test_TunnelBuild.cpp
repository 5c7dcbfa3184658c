// Our own tunnel builds against the independent build record model: the
// model, as the hops, opens the records Tunnel::Build writes with each hop's
// static key, answers them, and its keys layer a TunnelData the way our
// built tunnel expects; then the request's layout, the replies we refuse
// and what a dropped request does.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <set>

#include "BuildTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"

using namespace tunneltest;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelHopConfig;

namespace {

// The last hop's record must carry this ID as its next message ID, while the other hops must get
// different ones.
constexpr uint32_t REPLY_MSG_ID = 0xA1B2C3D4;

class TunnelBuildTest : public ::testing::Test {
 protected:
  // The builds and the checks read our identity from i2p::context, so it has to be set up before
  // each test body.
  void SetUp() override { InitTestRouterContext(); }
  ScopedTransports m_Transports;
};

// An inbound build of fewer than 8 hops gets one fake hop, and the total is then rounded up to 4
// or 8 records. Inbound 3 hops make 4 and stay at 4, inbound 4 make 5 and need 8, and outbound 4
// stay at 4. Inbound 8 leaves no room for a fake hop.
int ExpectedRecords(bool inbound, int numHops) {
  int withFake = inbound && numHops < 8 ? numHops + 1 : numHops;
  return withFake <= 4 ? 4 : 8;
}

// The first payload byte is the record count and the records follow from byte 1. A record starts
// with the first 16 bytes of its hop's ident hash, so those are compared with ours.
int RecordsAddressedToUs(const Bytes& payload) {
  int num = 0;
  for (int i = 0; i < payload[0]; i++)
    if (!std::memcmp(payload.data() + 1 + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, i2p::context.GetIdentHash(), 16))
      num++;
  return num;
}

// What a hop must find in its record, from our configuration of it.
void ExpectFields(const pt::ptree& hop, const TunnelHopConfig& config, uint32_t replyMsgID, int i) {
  SCOPED_TRACE("hop " + std::to_string(i));
  const auto& f = hop.get_child("fields");
  EXPECT_EQ(f.get<uint32_t>("receive_tunnel_id"), config.tunnelID);
  EXPECT_EQ(f.get<uint32_t>("next_tunnel_id"), config.nextTunnelID);
  // Zero is not a valid tunnel ID, so neither direction of a hop may carry it.
  EXPECT_NE(config.tunnelID, 0u);
  EXPECT_NE(config.nextTunnelID, 0u);
  EXPECT_EQ(f.get<std::string>("next_ident"), testutil::ToHex(config.nextIdent.data(), 32));
  // 0x80 marks the gateway and 0x40 the endpoint. A hop in the middle has neither bit.
  int flags = (config.isGateway ? 0x80 : 0) | (config.isEndpoint ? 0x40 : 0);
  EXPECT_EQ(f.get<int>("flags"), flags);
  // A following hop without an identity is the fake one, so the hop before it counts as the last
  // real hop.
  bool last = !config.next || !config.next->ident;
  if (last)
    EXPECT_EQ(f.get<uint32_t>("next_msg_id"), replyMsgID);
  else
    EXPECT_NE(f.get<uint32_t>("next_msg_id"), replyMsgID);
  EXPECT_EQ(hop.get<int>("index"), config.recordIndex);
  // the bytes nobody fills: more flags, layer type, options and padding
  Bytes clear = testutil::FromHex(hop.get<std::string>("cleartext"));
  ASSERT_EQ(clear.size(), 154u);
  // Bytes 41 to 43 must be zero. The minutes at 44 and the 600 at 48 are big-endian 32-bit values.
  EXPECT_EQ(Bytes(clear.begin() + 41, clear.begin() + 44), Bytes(3, 0));
  EXPECT_EQ(bufbe32toh(clear.data() + 48), 600u);
  // From byte 56 to the end of the 154-byte cleartext there are 98 bytes.
  EXPECT_EQ(Bytes(clear.begin() + 56, clear.end()), Bytes(98, 0));
  // The record holds the time of the build in whole minutes. It may not lie in the future, and up
  // to two minutes of age are accepted because the model runs between the build and this check.
  uint32_t minutes = bufbe32toh(clear.data() + 44);
  EXPECT_LE(minutes, i2p::util::GetMinutesSinceEpoch());
  EXPECT_GE(minutes + 2, i2p::util::GetMinutesSinceEpoch());
}

// The payload is copied in whole, so it must not be longer than a TunnelData payload. Here it is
// 1028 bytes each time.
MessagePtr TunnelDataMessage(const Bytes& payload) {
  auto msg = EmptyEndpointTunnelData();
  std::memcpy(msg->GetPayload(), payload.data(), payload.size());
  msg->FillI2NPMessageHeader(i2p::eI2NPTunnelData);
  return msg;
}

}  // namespace

TEST_F(TunnelBuildTest, ModelHopsOpenOurRecordsAndOurTunnelsReadTheirAnswerAndLayers) {
  struct Case {
    bool inbound;
    int n;
    std::string Name() const { return (inbound ? "inbound, " : "outbound, ") + std::to_string(n) + " hops"; }
  };
  // Both directions with 1 to 8 hops make 16 cases. The vectors below are parallel to this one:
  // index k means the same case in each of them.
  std::vector<Case> cases;
  for (bool inbound : {true, false})
    for (int n = 1; n <= 8; n++) cases.push_back({inbound, n});
  // One run of the model answers every build, one more layers every tunnel.
  std::vector<ModelBuild> builds(cases.size());
  std::vector<std::string> requests;
  for (size_t k = 0; k < cases.size(); k++) {
    // StartBuild returns the request text for the model and keeps the tunnel and its hops in
    // builds[k], where the later loops find them. An empty text means that the build did not get
    // that far.
    requests.push_back(StartBuild(*m_Transports, cases[k].inbound, cases[k].n, REPLY_MSG_ID, {}, builds[k]));
    ASSERT_FALSE(requests.back().empty()) << cases[k].Name();
  }
  auto answers = AskModel(requests);
  std::vector<Bytes> plains;
  std::vector<std::string> layerRequests;
  for (size_t k = 0; k < cases.size(); k++) {
    const auto& c = cases[k];
    auto& build = builds[k];
    SCOPED_TRACE(c.Name());
    ASSERT_MODEL_OK(answers[k]);
    // The answer has to be taken over before the checks below, which read the reply and each hop's
    // decrypted fields from build.
    TakeHopsAnswer(answers[k], build);
    Bytes request = PayloadOf(*build.request);
    EXPECT_EQ(build.request->GetTypeID(), i2p::eI2NPShortTunnelBuild);
    EXPECT_EQ(build.sentTo, build.hops[0].ident->GetIdentHash());
    int records = ExpectedRecords(c.inbound, c.n);
    ASSERT_EQ(request[0], records);
    // One count byte and then the records of 218 bytes: 873 bytes for 4 records, 1745 for 8.
    EXPECT_EQ(request.size(), 1u + records * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    // the fake hop's record reads as written once every hop put its layer on
    EXPECT_EQ(RecordsAddressedToUs(build.reply), c.inbound && c.n < 8 ? 1 : 0);

    // The configuration must be examined before the response is handled, because an established
    // tunnel no longer has one.
    auto config = build.tunnel->GetTunnelConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetNumHops(), c.n) << "the fake hop is gone";
    std::set<int> indexes;
    int i = 0;
    auto it = build.hopAnswers.begin();
    // The model's answers are walked in step with the hop chain, so both have to be in hop order.
    for (auto* hop = config->GetFirstHop(); hop; hop = hop->next, ++it, i++) {
      ExpectFields(it->second, *hop, REPLY_MSG_ID, i);
      indexes.insert(hop->recordIndex);
    }
    // The set drops duplicates. A size equal to the hop count means that no two hops share a
    // record.
    EXPECT_EQ(indexes.size(), static_cast<size_t>(c.n));

    ASSERT_TRUE(build.tunnel->HandleTunnelBuildResponse(build.reply.data(), build.reply.size()));
    EXPECT_EQ(build.tunnel->GetState(), i2p::tunnel::eTunnelStateEstablished);
    EXPECT_EQ(build.tunnel->GetNumHops(), c.n);
    EXPECT_FALSE(build.tunnel->GetTunnelConfig());
    auto peers = build.tunnel->GetPeers();
    ASSERT_EQ(peers.size(), static_cast<size_t>(c.n));
    EXPECT_EQ(peers.front()->GetIdentHash(), build.hops.front().ident->GetIdentHash());
    // The inverted list starts with the hop farthest along the tunnel.
    EXPECT_EQ(build.tunnel->GetInvertedPeers().front()->GetIdentHash(), build.hops.back().ident->GetIdentHash());

    // Inbound: the hops layer, our tunnel removes every layer. Outbound: our
    // tunnel removes them in advance, the hops' layers leave plain data.
    plains.push_back(RandomBytes(1028));
    Bytes toLayer = plains.back();
    // The random payload is kept in plains for the final comparison, and only the copy to be
    // layered is changed here. An inbound case gives the model the plain payload, an outbound one
    // the payload after our tunnel has worked on it.
    if (!c.inbound) {
      auto msg = TunnelDataMessage(plains.back());
      auto out = TunnelDataMessage(Bytes(1028, 0));
      build.tunnel->EncryptTunnelMsg(msg, out);
      toLayer = PayloadOf(*out);
    }
    layerRequests.push_back(LayersRequest("encrypt", build.KeysJson(), toLayer));
  }
  // The second run needs every tunnel established first, since the outbound payloads come from the
  // tunnels themselves.
  auto layered = AskModel(layerRequests);
  for (size_t k = 0; k < cases.size(); k++) {
    SCOPED_TRACE(cases[k].Name());
    ASSERT_MODEL_OK(layered[k]);
    Bytes got = testutil::FromHex(layered[k].tree.get<std::string>("payload"));
    if (cases[k].inbound) {
      auto msg = TunnelDataMessage(got);
      // Source and target are the same message here, so this also covers working in place. The
      // outbound call above uses two separate messages.
      builds[k].tunnel->EncryptTunnelMsg(msg, msg);
      got = PayloadOf(*msg);
    }
    // The first four bytes are the tunnel ID, which the layers do not cover, so they are left out.
    EXPECT_EQ(Bytes(got.begin() + 4, got.end()), Bytes(plains[k].begin() + 4, plains[k].end()));
  }
}

TEST_F(TunnelBuildTest, OneDeclineFailsTheBuildAndEveryHopHearsItsOwnCode) {
  ModelBuild build;
  // The codes are listed in hop order: the middle hop declines with 30, the outer two accept with
  // 0.
  auto answer = BuildThroughModel(*m_Transports, false, 3, REPLY_MSG_ID, {0, 30, 0}, build);
  ASSERT_MODEL_OK(answer);
  std::vector<std::shared_ptr<i2p::data::RouterProfile> > profiles;
  // The shared pointers are taken before the response is handled, and the same objects are read
  // afterwards to see what each hop's answer did to them.
  for (const auto& hop : build.hops) profiles.push_back(i2p::data::GetRouterProfile(hop.ident->GetIdentHash()));
  testutil::LogCapture log;
  EXPECT_FALSE(build.tunnel->HandleTunnelBuildResponse(build.reply.data(), build.reply.size()));
  EXPECT_TRUE(log.WaitFor("Tunnel: Build response ret code=30"));
  EXPECT_EQ(build.tunnel->GetState(), i2p::tunnel::eTunnelStatePending) << "the caller sets the state";
  EXPECT_EQ(build.tunnel->GetNumHops(), 0);
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // Reading does not stop at the decline: the third hop's profile is updated as well, although
    // the build has already failed by then.
    EXPECT_TRUE(profiles[i]->IsReal()) << "told its answer";
    EXPECT_EQ(profiles[i]->IsDeclinedRecently(now), i == 1);
  }
}

TEST_F(TunnelBuildTest, RepliesThatCannotBeRead) {
  struct Case {
    const char* name;
    // Changes a copy of a good reply in place. The index tells it which record belongs to our
    // single hop.
    std::function<void(Bytes&, int ourIndex)> spoil;
    const char* line;
  };
  // A one-hop outbound build has 4 records, so a good reply is 1 + 4 * 218 = 873 bytes. The first
  // case grows the buffer to fit nine records, which leaves the count as the only fault. The
  // second cuts it to 872. The third flips one bit, enough to break the record's authentication.
  // The last sets the count to our own index, so the valid indexes end just before it.
  const std::vector<Case> cases = {
      {"nine records", [](Bytes& p, int) { p[0] = 9; p.resize(1 + 9 * 218); },
       "Tunnel: Too many records in TunnelBuildResponse9"},
      {"one byte short", [](Bytes& p, int) { p.pop_back(); }, "Tunnel: TunnelBuildResponse of 4 records is too short 872"},
      {"own record spoilt", [](Bytes& p, int index) { p[1 + index * 218 + 7] ^= 1; },
       "Tunnel: Response AEAD decryption failed"},
      {"index past the count", [](Bytes& p, int index) { p[0] = static_cast<uint8_t>(index); },
       "is out of range"},
  };
  // A refused reply leaves the tunnel as it was: one build serves them all.
  ModelBuild build;
  ASSERT_MODEL_OK(BuildThroughModel(*m_Transports, false, 1, REPLY_MSG_ID, {}, build));
  // The index is read while the tunnel is still pending, since the configuration goes away once a
  // reply is accepted.
  int index = build.tunnel->GetTunnelConfig()->GetFirstHop()->recordIndex;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the damage does not add up and build.reply stays good
    // for the last check.
    Bytes reply = build.reply;
    c.spoil(reply, index);
    testutil::LogCapture log;
    EXPECT_FALSE(build.tunnel->HandleTunnelBuildResponse(reply.data(), reply.size()));
    EXPECT_TRUE(log.WaitFor(c.line));
    EXPECT_EQ(build.tunnel->GetNumHops(), 0);
  }
  // Accepting the untouched reply at the end shows that the four refusals changed nothing the
  // tunnel needs to read it.
  Bytes reply = build.reply;
  EXPECT_TRUE(build.tunnel->HandleTunnelBuildResponse(reply.data(), reply.size())) << "the reply itself is fine";
}

TEST_F(TunnelBuildTest, DroppedRequestFailsTheBuild) {
  auto hops = MakeHops(2);
  auto tunnel = std::make_shared<OutboundTunnel>(std::make_shared<TunnelConfig>(PeersOf(hops), 5, HashOf(3)));
  tunnel->Build(REPLY_MSG_ID);
  auto sent = m_Transports->Singles();
  ASSERT_EQ(sent.size(), 1u);
  testutil::LogCapture log;
  // Dropping the message runs the callback that came with the request, so the build fails at once
  // without waiting for a timeout.
  sent[0].msgs.front()->Drop();
  EXPECT_TRUE(log.WaitFor("I2NP: Tunnel " + std::to_string(tunnel->GetTunnelID()) + " request was not sent"));
  EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStateBuildFailed);
}

TEST_F(TunnelBuildTest, ThroughAnOutboundTunnelTheRequestIsGarlicForTheFirstHopUnlessItIsTheEndpoint) {
  // A zero-hop outbound tunnel ends here: a first hop elsewhere must get garlic.
  auto outbound = std::make_shared<i2p::tunnel::ZeroHopsOutboundTunnel>();
  struct Case {
    const char* name;
    bool firstHopIsUs;
    uint8_t type;
  };
  for (const auto& c : {Case{"another router", false, i2p::eI2NPGarlic},
                        Case{"the outbound endpoint", true, i2p::eI2NPShortTunnelBuild}}) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's transports, and the check for exactly one message needs them
    // empty.
    m_Transports->Clear();
    auto hops = MakeHops(2);
    auto peers = PeersOf(hops);
    // With ourselves as the first peer, the outbound tunnel ends at the very router the request is
    // meant for, so it can travel unwrapped.
    if (c.firstHopIsUs) peers[0] = i2p::context.GetIdentity();
    auto tunnel = std::make_shared<InboundTunnel>(std::make_shared<TunnelConfig>(peers));
    tunnel->Build(REPLY_MSG_ID, outbound);
    auto sent = m_Transports->Singles();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, peers[0]->GetIdentHash()) << "delivered to the router at the outbound tunnel's end";
    EXPECT_EQ(sent[0].msgs.front()->GetTypeID(), c.type);
    // the drop callback came along
    sent[0].msgs.front()->Drop();
    EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStateBuildFailed);
  }
}

// Eight records are the most a request can hold. With 9 hops Build logs the refusal and sends
// nothing.
TEST_F(TunnelBuildTest, NoRequestForMoreHopsThanRecords) {
  auto tunnel = std::make_shared<OutboundTunnel>(std::make_shared<TunnelConfig>(PeersOf(MakeHops(9)), 1, HashOf(1)));
  testutil::LogCapture log;
  tunnel->Build(REPLY_MSG_ID);
  EXPECT_TRUE(log.WaitFor("Tunnel: Can't build tunnel " + std::to_string(tunnel->GetTunnelID()) + " of 9 hops"));
  EXPECT_EQ(m_Transports->Singles().size(), 0u);
  EXPECT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStatePending) << "it simply times out";
}

TEST(TunnelConfigTest, IdsAndFlagsOfBothDirections) {
  auto hops = MakeHops(3);
  // Without a reply tunnel ID and ident the configuration is inbound: the last hop forwards to us.
  // Our own tunnel ID is therefore the last hop's next ID, and the ID we send the request towards
  // is the first hop's.
  TunnelConfig in(PeersOf(hops));
  auto* first = in.GetFirstHop();
  auto* last = in.GetLastHop();
  EXPECT_TRUE(in.IsInbound());
  EXPECT_EQ(in.GetTunnelID(), last->nextTunnelID);
  EXPECT_EQ(in.GetNextTunnelID(), first->tunnelID);
  EXPECT_EQ(in.GetNextIdentHash(), hops[0].ident->GetIdentHash());
  EXPECT_EQ(last->nextIdent, i2p::context.GetIdentHash());
  EXPECT_TRUE(first->isGateway && !first->isEndpoint);
  EXPECT_TRUE(!first->next->isGateway && !first->next->isEndpoint);
  // The endpoint of an inbound tunnel is ourselves, so no hop carries that flag.
  EXPECT_TRUE(!last->isGateway && !last->isEndpoint);

  // The extra arguments make it outbound. They become the last hop's next tunnel ID and next
  // ident, which is where the reply goes.
  TunnelConfig out(PeersOf(hops), 77, HashOf(5));
  EXPECT_FALSE(out.IsInbound());
  // An outbound tunnel has no receiving end of its own, so both getters give the first hop's ID.
  EXPECT_EQ(out.GetTunnelID(), out.GetFirstHop()->tunnelID);
  EXPECT_EQ(out.GetNextTunnelID(), out.GetFirstHop()->tunnelID);
  EXPECT_EQ(out.GetLastIdentHash(), hops[2].ident->GetIdentHash());
  EXPECT_TRUE(out.GetLastHop()->isEndpoint);
  EXPECT_EQ(out.GetLastHop()->nextTunnelID, 77u);
  EXPECT_EQ(out.GetLastHop()->nextIdent, HashOf(5));

  // one hop: 0x80 inbound, 0x40 outbound
  TunnelConfig in1(PeersOf(MakeHops(1)));
  EXPECT_TRUE(in1.GetFirstHop()->isGateway && !in1.GetFirstHop()->isEndpoint);
  TunnelConfig out1(PeersOf(MakeHops(1)), 1, HashOf(1));
  EXPECT_TRUE(!out1.GetFirstHop()->isGateway && out1.GetFirstHop()->isEndpoint);
}

TEST(TunnelConfigTest, TheFakeHopComesAndGoesOnlyWhereItBelongs) {
  TunnelConfig config(PeersOf(MakeHops(2)));
  config.DeletePhonyHop();  // the last hop is real
  EXPECT_EQ(config.GetNumHops(), 2);
  config.CreatePhonyHop();
  EXPECT_EQ(config.GetNumHops(), 3);
  auto* fake = config.GetLastHop();
  config.CreatePhonyHop();  // already there
  // The same pointer means that the second call added nothing.
  EXPECT_EQ(config.GetLastHop(), fake);
  EXPECT_FALSE(fake->ident);
  // the last real hop still forwards to us
  EXPECT_EQ(fake->prev->nextIdent, i2p::context.GetIdentHash());
  config.DeletePhonyHop();
  EXPECT_EQ(config.GetNumHops(), 2);
  // The last real hop's link must be cleared, or a walk along the chain would follow it to the
  // deleted hop.
  EXPECT_FALSE(config.GetLastHop()->next);
  // With no peers there is no hop to take an ID from, and the answer is 0.
  TunnelConfig empty(i2p::tunnel::TunnelPeers{});
  EXPECT_EQ(empty.GetTunnelID(), 0u);
  EXPECT_EQ(empty.GetNumHops(), 0);
}

namespace {

// OpenSSL's random source answering zeros, for the life of the object.
int ZeroBytes(unsigned char* buf, int num) {
  // The return value 1 tells OpenSSL that the bytes were produced.
  std::memset(buf, 0, num);
  return 1;
}
// Reports the source as seeded, so that callers do not treat it as unready.
int Status() { return 1; }

// The replacement holds for the whole process, so the object's scope should be kept short. OpenSSL
// keeps a pointer to m_Method, which must stay alive while it is installed; the destructor puts
// the previous method back before the member goes away.
class ZeroRandom {
 public:
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  // The current method is read in the initializer list, before the body installs ours. Afterwards
  // it could no longer be found.
  ZeroRandom() : m_Previous(RAND_get_rand_method()) {
    m_Method.bytes = ZeroBytes;
    m_Method.pseudorand = ZeroBytes;
    m_Method.status = Status;
    RAND_set_rand_method(&m_Method);
  }
  ~ZeroRandom() { RAND_set_rand_method(m_Previous); }
#pragma clang diagnostic pop

 private:
  const RAND_METHOD* m_Previous;
  // The entries not assigned in the constructor stay null.
  RAND_METHOD m_Method{};
};

}  // namespace

TEST(TunnelConfigTest, ARandomTunnelIdOfZeroBecomesOne) {
  // The hops are made before the source is replaced, so their making still gets real random data.
  auto peers = PeersOf(MakeHops(3));
  ZeroRandom zeros;
  // The buffer starts as ones, so zeros after the call can only come from ZeroBytes.
  uint8_t probe[4] = {1, 1, 1, 1};
  RAND_bytes(probe, 4);
  ASSERT_EQ(bufbe32toh(probe), 0u) << "the forced source is in place";
  TunnelConfig in(peers);
  // Each drawn zero is turned into 1 on its own. The three hops end up with equal IDs, so
  // uniqueness is not enforced here.
  for (auto* hop = in.GetFirstHop(); hop; hop = hop->next) EXPECT_EQ(hop->tunnelID, 1u);
  // The ID at our own end is drawn at random too and follows the same rule.
  EXPECT_EQ(in.GetLastHop()->nextTunnelID, 1u);
  EXPECT_EQ(in.GetTunnelID(), 1u);
}
