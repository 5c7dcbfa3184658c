// Two destinations in one process exchange ElGamal/AES garlic through tunnel
// doubles that deliver by capture: the first message opens the session with
// an ElGamal block and a tag batch, the DeliveryStatus comes back through the
// sender's inbound tunnel and confirms it, and later messages use the tags.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "GarlicTestDoubles.h"
#include "common/LogCapture.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPBuilders.h"

using namespace i2p;
using namespace garlictest;
using boost::property_tree::ptree;

namespace {

std::string Json(const ptree& t) {
  std::ostringstream out;
  boost::property_tree::write_json(out, t, false);
  std::string s = out.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string OpenRequest(const I2NPMessage& msg, const uint8_t* priv,
                        const std::vector<std::pair<std::string, std::string>>& keys = {}) {
  ptree req, ks;
  req.put("op", "open");
  req.put("msg", Hex(Whole(msg)));
  if (priv) req.put("priv", Hex(priv, 256));
  for (const auto& [tag, key] : keys) {
    ptree pair, t, k;
    t.put("", tag);
    k.put("", key);
    pair.push_back({"", t});
    pair.push_back({"", k});
    ks.push_back({"", pair});
  }
  if (!keys.empty()) req.add_child("keys", ks);
  return Json(req);
}

std::vector<std::string> Tags(const ptree& answer) {
  std::vector<std::string> tags;
  if (auto t = answer.get_child_optional("tags"))
    for (const auto& v : *t) tags.push_back(v.second.data());
  return tags;
}

class GarlicExchange : public ::testing::Test {
 protected:
  GarlicExchange() : alice(1, 1000), bob(101, 2000) {}

  std::shared_ptr<garlic::GarlicRoutingSession> Session(bool attachLeaseSet = true) {
    return alice.GetRoutingSession(bob.PublishedLeaseSet(), attachLeaseSet);
  }

  // A Data message to bob, wrapped by alice's session.
  std::shared_ptr<I2NPMessage> Wrap(std::shared_ptr<garlic::GarlicRoutingSession> session, uint8_t seed) {
    Bytes data(40, seed);
    auto msg = CreateI2NPMessage(eI2NPData, data.data(), data.size());
    return session->WrapSingleMessage(msg);
  }

  // Bob receives; the status clove he forwards, if any, is returned.
  std::shared_ptr<I2NPMessage> BobReceives(std::shared_ptr<I2NPMessage> garlic) {
    size_t before = bob.Outbound()->sent.size();
    bob.Receive(std::move(garlic));
    auto& sent = bob.Outbound()->sent;
    if (sent.size() == before) return nullptr;
    EXPECT_EQ(sent.size(), before + 1);
    const auto& s = sent.back();
    // Into alice's own inbound tunnel.
    EXPECT_TRUE(s.hasGateway);
    EXPECT_EQ(s.gateway, alice.Inbound()->GetNextIdentHash());
    EXPECT_EQ(s.tunnelID, alice.Inbound()->GetNextTunnelID());
    return s.msg;
  }

  size_t DataDeliveries(const TestDestination& d) const {
    size_t n = 0;
    for (const auto& x : d.delivered) n += x.type == eI2NPData;
    return n;
  }

  // The first message, bob's reply, and the confirmation at alice.
  std::shared_ptr<garlic::GarlicRoutingSession> Establish(bool attachLeaseSet = true) {
    auto session = Session(attachLeaseSet);
    auto status = BobReceives(Wrap(session, 1));
    EXPECT_TRUE(status);
    if (status) alice.Receive(status);
    return session;
  }

  TestClock clock;
  TransportsRegistration transports;
  TestDestination alice, bob;
};

TEST_F(GarlicExchange, FirstMessageCarriesElGamalBlockBatchAndStatusClove) {
  auto session = Session();
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetUpdated);
  auto garlic = Wrap(session, 7);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->GetTypeID(), eI2NPGarlic);
  uint32_t len = GarlicLength(*garlic);
  EXPECT_EQ(len % 16, 2u);
  EXPECT_GE(len, 514u);

  // The independent reader opens it with bob's private key.
  auto res = RunModel({OpenRequest(*garlic, bob.GetElGamalPrivateKey())});
  ASSERT_ELGAMAL_MODEL_OK(res);
  const auto& a = res.answers[0];
  ASSERT_FALSE(a.get_optional<std::string>("error")) << a.get<std::string>("error");
  EXPECT_EQ(a.get<std::string>("kind"), "elgamal");
  EXPECT_EQ(Tags(a).size(), 32u);
  EXPECT_EQ(a.get<int>("cloveCount"), 3);
  std::vector<ptree> cloves;
  for (const auto& c : a.get_child("cloves")) cloves.push_back(c.second);
  ASSERT_EQ(cloves.size(), 3u);
  // The status clove goes back into alice's inbound tunnel.
  EXPECT_EQ(cloves[0].get<int>("delivery"), 3);
  EXPECT_EQ(cloves[0].get<std::string>("hash"), Hex(alice.Inbound()->GetNextIdentHash().data(), 32));
  EXPECT_EQ(cloves[0].get<uint32_t>("tunnel"), alice.Inbound()->GetNextTunnelID());
  EXPECT_EQ(cloves[0].get<int>("type"), eI2NPGarlic);
  // Alice's lease set, delivered locally.
  EXPECT_EQ(cloves[1].get<int>("delivery"), 0);
  EXPECT_EQ(cloves[1].get<int>("type"), eI2NPDatabaseStore);
  // The message itself, to bob's destination hash.
  EXPECT_EQ(cloves[2].get<int>("delivery"), 1);
  EXPECT_EQ(cloves[2].get<std::string>("hash"), Hex(bob.GetIdentHash().data(), 32));
  EXPECT_EQ(cloves[2].get<int>("type"), eI2NPData);
  EXPECT_EQ(cloves[2].get<std::string>("body"), Hex(Bytes(40, 7)));
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetSubmitted);
  EXPECT_EQ(session->GetLeaseSetUpdateMsgID(), a.get<uint32_t>("msgId"));
  uint64_t now = clock.NowMs();
  EXPECT_EQ(a.get<uint64_t>("expiration"), now + 8000);

  // Bob takes the batch and the cloves, and sends the status on.
  auto status = BobReceives(garlic);
  ASSERT_TRUE(status);
  EXPECT_EQ(bob.GetNumIncomingTags(), 32u);
  ASSERT_EQ(bob.delivered.size(), 2u);
  EXPECT_EQ(bob.delivered[0].type, eI2NPDatabaseStore);
  EXPECT_EQ(bob.delivered[1].type, eI2NPData);
  EXPECT_EQ(bob.delivered[1].payload, Bytes(40, 7));

  // What travels back is garlic again, under a one-time tag, not the bare status.
  EXPECT_EQ(status->GetTypeID(), eI2NPGarlic);
  EXPECT_EQ(GarlicLength(*status) % 16, 0u);
  EXPECT_EQ(session->GetNumOutgoingTags(), 0u);
  size_t aliceTags = alice.GetNumIncomingTags();
  EXPECT_EQ(aliceTags, 1u);  // the one-time key for the status
  alice.Receive(status);
  EXPECT_EQ(alice.GetNumIncomingTags(), 0u);
  ASSERT_EQ(alice.delivered.size(), 1u);
  EXPECT_EQ(alice.delivered[0].type, eI2NPDeliveryStatus);
  EXPECT_EQ(session->GetNumOutgoingTags(), 32u);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetUpToDate);

  // From now on tags, oldest first, and no more status or lease set.
  auto next = Wrap(session, 8);
  ASSERT_TRUE(next);
  EXPECT_EQ(GarlicLength(*next) % 16, 0u);
  auto tags = Tags(a);
  auto res2 = RunModel({OpenRequest(*next, nullptr, {{tags[0], a.get<std::string>("sessionKey")}})});
  ASSERT_ELGAMAL_MODEL_OK(res2);
  const auto& b = res2.answers[0];
  ASSERT_FALSE(b.get_optional<std::string>("error")) << b.get<std::string>("error");
  EXPECT_EQ(b.get<std::string>("kind"), "tag");
  EXPECT_TRUE(Tags(b).empty());
  EXPECT_EQ(b.get<int>("cloveCount"), 1);
  EXPECT_EQ(session->GetNumOutgoingTags(), 31u);

  EXPECT_FALSE(BobReceives(next));
  EXPECT_EQ(bob.GetNumIncomingTags(), 31u);
  EXPECT_EQ(DataDeliveries(bob), 2u);
}

TEST_F(GarlicExchange, NewBatchOnceTwoThirdsOrFewerRemain) {
  auto session = Establish();
  ASSERT_EQ(session->GetNumOutgoingTags(), 32u);
  // Tags left after each message: 31, 30, ..., 22 carry no batch.
  for (int i = 1; i <= 10; i++) {
    EXPECT_FALSE(BobReceives(Wrap(session, i))) << "message " << i;
    EXPECT_EQ(bob.GetNumIncomingTags(), 32u - i);
  }
  // 21 left: this one brings the next batch, with its own status clove.
  auto status = BobReceives(Wrap(session, 11));
  ASSERT_TRUE(status);
  EXPECT_EQ(bob.GetNumIncomingTags(), 21u + 32u);
  EXPECT_EQ(session->GetNumOutgoingTags(), 21u);
  alice.Receive(status);
  EXPECT_EQ(session->GetNumOutgoingTags(), 21u + 32u);
  EXPECT_EQ(DataDeliveries(bob), 12u);
}

TEST_F(GarlicExchange, RouterSessionSendsBatchesOfFour) {
  auto router = std::make_shared<FakeRouter>(bob);
  auto session = alice.GetRoutingSession(router, false);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetDoNotSend);
  auto garlic = Wrap(session, 1);
  ASSERT_TRUE(garlic);
  auto status = BobReceives(garlic);
  ASSERT_TRUE(status);
  EXPECT_EQ(bob.GetNumIncomingTags(), 4u);
  // No lease set and, to a router, local delivery of the message.
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].type, eI2NPData);
  alice.Receive(status);
  EXPECT_EQ(session->GetNumOutgoingTags(), 4u);
  // 3 left is within two thirds of 4 (2): no batch; 2 left is.
  EXPECT_FALSE(BobReceives(Wrap(session, 2)));
  EXPECT_TRUE(BobReceives(Wrap(session, 3)));
}

// A batch is usable only when its status arrives before a clean-up finds it
// 10 s old.
TEST_F(GarlicExchange, UnconfirmedBatchIsGoneAtCleanUpTenSecondsLater) {
  struct Case {
    uint64_t after;
    size_t confirmedTags;
  } cases[] = {{9, 4}, {10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    TestDestination sender(50, 5000);
    // Without a lease set to confirm, the batch alone waits for the status.
    auto session = sender.GetRoutingSession(bob.PublishedLeaseSet(), false);
    bob.Outbound()->sent.clear();
    bob.Receive(Wrap(session, 1));
    ASSERT_EQ(bob.Outbound()->sent.size(), 1u);
    auto status = bob.Outbound()->sent.back().msg;
    clock.AdvanceSeconds(c.after);
    sender.CleanupExpiredTags();
    sender.Receive(status);
    auto again = sender.GetRoutingSession(bob.PublishedLeaseSet(), false);
    EXPECT_EQ(again->GetNumOutgoingTags(), c.confirmedTags);
    auto next = Wrap(again, 2);
    ASSERT_TRUE(next);
    if (c.confirmedTags) {
      EXPECT_EQ(again, session);
      EXPECT_EQ(GarlicLength(*next) % 16, 0u);
    } else {
      // The dropped session was detached; its successor starts over with ElGamal.
      EXPECT_TRUE(session->IsTerminated());
      EXPECT_EQ(GarlicLength(*next) % 16, 2u);
    }
  }
}

TEST_F(GarlicExchange, TagsOlderThan720SecondsAreNotUsed) {
  auto session = Establish();
  clock.AdvanceSeconds(719);
  auto young = Wrap(session, 2);
  EXPECT_EQ(GarlicLength(*young) % 16, 0u);
  EXPECT_EQ(session->GetNumOutgoingTags(), 31u);
  clock.AdvanceSeconds(1);
  auto old = Wrap(session, 3);
  ASSERT_TRUE(old);
  EXPECT_EQ(GarlicLength(*old) % 16, 2u);  // ElGamal again
  EXPECT_EQ(session->GetNumOutgoingTags(), 0u);
  // Bob still opens it and the cloves arrive.
  bob.Receive(old);
  EXPECT_EQ(DataDeliveries(bob), 2u);
}

TEST_F(GarlicExchange, ReplayedTagFallsThrough) {
  auto session = Establish();
  auto garlic = Wrap(session, 2);
  auto replay = Copy(*garlic);  // decryption happens in place
  bob.Receive(garlic);
  EXPECT_EQ(DataDeliveries(bob), 2u);
  {
    testutil::LogCapture log(eLogError);
    bob.Receive(Copy(*replay));
    EXPECT_TRUE(log.WaitFor("Garlic: Failed to decrypt message"));
  }
  EXPECT_EQ(DataDeliveries(bob), 2u);
  // With ratchets, the replay goes on to the new-session attempt.
  bob.ratchetsType = 4;
  bob.Receive(Copy(*replay));
  EXPECT_EQ(bob.newSessionAttempts, 1);
  EXPECT_EQ(DataDeliveries(bob), 2u);
}

TEST_F(GarlicExchange, LeaseSetGoesBackToUpdatedAfter4000ms) {
  auto session = Session();
  auto path = std::make_shared<garlic::GarlicRoutingPath>();
  path->outboundTunnel = alice.Outbound();
  auto lease = std::make_shared<data::Lease>();
  lease->endDate = clock.NowMs() + 600000;
  path->remoteLease = lease;
  session->SetSharedRoutingPath(path);

  auto first = BobReceives(Wrap(session, 1));  // the status is lost
  ASSERT_TRUE(first);
  uint32_t firstID = session->GetLeaseSetUpdateMsgID();
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetSubmitted);
  auto stores = [&] {
    size_t n = 0;
    for (const auto& d : bob.delivered) n += d.type == eI2NPDatabaseStore;
    return n;
  };
  EXPECT_EQ(stores(), 1u);

  // Exactly 4000 ms later it is still waiting.
  clock.AdvanceMs(4000);
  bob.Receive(Wrap(session, 2));
  EXPECT_EQ(stores(), 1u);
  EXPECT_EQ(session->GetLeaseSetUpdateMsgID(), firstID);
  EXPECT_TRUE(session->HasSharedRoutingPath());

  // One more: attached again under a new ID, over a fresh path.
  clock.AdvanceMs(1);
  auto second = BobReceives(Wrap(session, 3));
  ASSERT_TRUE(second);
  EXPECT_EQ(stores(), 2u);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetSubmitted);
  EXPECT_NE(session->GetLeaseSetUpdateMsgID(), firstID);
  EXPECT_FALSE(session->HasSharedRoutingPath());

  // The late status of the first attachment confirms nothing; the second does.
  alice.Receive(first);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetSubmitted);
  alice.Receive(second);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetUpToDate);
  EXPECT_EQ(session->GetLeaseSetUpdateMsgID(), 0u);

  // A new lease set of ours marks the session again; the next message carries it.
  alice.SetLeaseSetUpdated(true);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetUpdated);
  bob.Receive(Wrap(session, 4));
  EXPECT_EQ(stores(), 3u);
}

// Near the size limit the message itself has priority over the status and
// lease-set cloves.
TEST_F(GarlicExchange, LargeMessageGoesWithoutTheClovesThatDoNotFit) {
  auto session = Session();
  Bytes big(60900, 0x3C);
  testutil::LogCapture log(eLogWarning);
  auto garlic = session->WrapSingleMessage(CreateI2NPMessage(eI2NPData, big.data(), big.size()));
  ASSERT_TRUE(garlic);
  EXPECT_TRUE(log.WaitFor("Garlic: DeliveryStatus clove was not created"));
  EXPECT_TRUE(log.WaitFor("Garlic: LeaseSet clove was not created"));
  EXPECT_FALSE(BobReceives(garlic));
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].payload, big);
  // Without its status the batch is not kept.
  EXPECT_EQ(session->GetNumOutgoingTags(), 0u);
  EXPECT_FALSE(session->CleanupUnconfirmedTags());
}

TEST_F(GarlicExchange, SessionWithoutLeaseSetIsNeverMarked) {
  auto session = Session(false);
  alice.SetLeaseSetUpdated(true);
  EXPECT_EQ(session->GetLeaseSetUpdateStatus(), garlic::eLeaseSetDoNotSend);
  bob.Receive(Wrap(session, 1));
  for (const auto& d : bob.delivered) EXPECT_NE(d.type, eI2NPDatabaseStore);
}

}  // namespace
