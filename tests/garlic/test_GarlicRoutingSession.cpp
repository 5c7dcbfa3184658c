// Session lookup, the routing-path cache, the destination's clean-up and
// detaching, the one-shot session and the limits of a wrap.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "GarlicTestDoubles.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPBuilders.h"

using namespace i2p;
using namespace garlictest;

namespace {

// Runs real sessions between two in-process destinations, alice and bob, under a clock the tests
// move by hand. Alice looks up a session by bob's lease set and wraps messages with it, and bob's
// received cloves and tag count show what the wrap carried. Where the ratchet side or status
// handling is under test, stubs record the calls in place of encryption. Expiry is driven by
// moving the clock first and then asking for the path or running the clean-up. The one-shot wrap
// is also opened by an outside model.
std::shared_ptr<I2NPMessage> Data(uint8_t seed, size_t len = 40) {
  Bytes body(len, seed);
  return CreateI2NPMessage(eI2NPData, body.data(), body.size());
}

// A remote whose key is a ratchet key.
class RatchetRemote : public data::RoutingDestination {
 public:
  explicit RatchetRemote(std::shared_ptr<const data::IdentityEx> identity) : m_Identity(std::move(identity)) {}
  std::shared_ptr<const data::IdentityEx> GetIdentity() const override { return m_Identity; }
  // Empty because the ratchet wrap used with this remote is itself an override that does no
  // encryption.
  void Encrypt(const uint8_t*, uint8_t*) const override {}
  bool IsDestination() const override { return true; }
  uint16_t GetEncryptionType() const override { return crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET; }

 private:
  std::shared_ptr<const data::IdentityEx> m_Identity;
};

// Records what passes through it. WrapSingleMessage hands back a copy of its input, or null for
// null, while WrapMultipleMessages stays the base class's own.
class StubSession : public garlic::GarlicRoutingSession {
 public:
  explicit StubSession(garlic::GarlicDestination* owner) : GarlicRoutingSession(owner, false) {}
  std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<const I2NPMessage> msg) override {
    wrapped.push_back(msg);
    return msg ? CopyI2NPMessage(std::const_pointer_cast<I2NPMessage>(msg)) : nullptr;
  }
  bool MessageConfirmed(uint32_t msgID) override {
    confirmed.push_back(msgID);
    return true;
  }
  std::vector<std::shared_ptr<const I2NPMessage>> wrapped;
  std::vector<uint32_t> confirmed;
};

// Speaks ratchets as far as the hooks go.
class RatchetDestination : public TestDestination {
 public:
  bool SupportsEncryptionType(uint16_t type) const override {
    return type == crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET || TestDestination::SupportsEncryptionType(type);
  }
  // This initialiser runs after the base class is constructed, so the stub can take this
  // destination as its owner.
  std::shared_ptr<StubSession> stub = std::make_shared<StubSession>(this);
  std::vector<bool> requests;
  Bytes routerKey;

 protected:
  // Keeps the flag of each request and gives out the stub just when a new session may be made, so
  // a test can tell a plain lookup from a creation.
  std::shared_ptr<garlic::GarlicRoutingSession> GetECIESx25519RoutingSession(
      std::shared_ptr<const data::RoutingDestination>, bool requestNewIfNotFound) override {
    requests.push_back(requestNewIfNotFound);
    return requestNewIfNotFound ? stub : nullptr;
  }
  // Copies the 32 key bytes for later comparison and returns the same message object, which lets a
  // caller check the result by pointer.
  std::shared_ptr<I2NPMessage> WrapECIESx25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                               const uint8_t* key) override {
    routerKey.assign(key, key + 32);
    return msg;
  }
};

class RoutingSessions : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the clock and the transports
  // exist before both destinations and outlast them.
  TestClock clock;
  TransportsRegistration transports;
  TestDestination alice{1, 1000}, bob{101, 2000};
};

TEST_F(RoutingSessions, ElGamalRemoteAlwaysGetsTheSameSession) {
  auto s1 = alice.GetRoutingSession(bob.PublishedLeaseSet(), true, false);
  // With the request flag false a session can be found but not made, so this result depends on the
  // call before it.
  auto s2 = alice.GetRoutingSession(bob.PublishedLeaseSet(), false, false);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(alice.GetSessions().size(), 1u);
  TestDestination carol(201, 3000);
  EXPECT_NE(alice.GetRoutingSession(carol.PublishedLeaseSet(), true), s1);
}

TEST_F(RoutingSessions, RatchetRemoteGoesToTheRatchetSideOrIsRefused) {
  auto remote = std::make_shared<RatchetRemote>(bob.GetIdentity());
  {
    // A plain test destination has no ratchet support, so the lookup gives null and logs the type,
    // although a new session was asked for.
    testutil::LogCapture log(eLogError);
    EXPECT_FALSE(alice.GetRoutingSession(remote, true));
    EXPECT_TRUE(log.WaitFor("Garlic: Non-supported encryption type 4"));
  }
  RatchetDestination ratchets;
  // The third argument reaches the hook as its flag: false yields null, true yields the stub, and
  // the recorded requests are {false, true}.
  EXPECT_FALSE(ratchets.GetRoutingSession(remote, true, false));
  EXPECT_EQ(ratchets.GetRoutingSession(remote, true, true), ratchets.stub);
  EXPECT_EQ(ratchets.requests, (std::vector<bool>{false, true}));
  // What the ratchet hook returns is not added to the ElGamal session table.
  EXPECT_TRUE(ratchets.GetSessions().empty());
}

TEST_F(RoutingSessions, WrapForRouterByItsEncryptionType) {
  auto router = std::make_shared<FakeRouter>(bob);
  auto garlic = alice.WrapMessageForRouter(router, Data(1));
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->GetTypeID(), eI2NPGarlic);
  // An ElGamal block is 514 bytes and the AES part after it a multiple of 16; 514 = 32 * 16 + 2,
  // hence remainder 2. A message led by a 32-byte tag would leave 0.
  EXPECT_EQ(GarlicLength(*garlic) % 16, 2u);
  bob.Receive(garlic);
  // Opening the message registers the tags it brought, four for a session to a router.
  EXPECT_EQ(bob.GetNumIncomingTags(), 4u);

  RatchetDestination ratchets;
  auto ratchetRouter = std::make_shared<RatchetRemote>(bob.GetIdentity());
  auto msg = Data(2);
  // The hook returns its argument, so equal pointers show that its result is passed on without
  // another wrap.
  EXPECT_EQ(ratchets.WrapMessageForRouter(ratchetRouter, msg), msg);
  EXPECT_EQ(ratchets.routerKey, Bytes(bob.GetIdentity()->GetEncryptionPublicKey(),
                                      bob.GetIdentity()->GetEncryptionPublicKey() + 32));
}

TEST_F(RoutingSessions, RoutingPathIsDroppedWhenStale) {
  auto session = alice.GetRoutingSession(bob.PublishedLeaseSet(), true);
  // Builds a path with a fresh tunnel and a lease ending at the given time, so each case below can
  // spoil one condition alone.
  auto make = [&](uint64_t leaseEndMs) {
    auto path = std::make_shared<garlic::GarlicRoutingPath>();
    path->outboundTunnel = std::make_shared<FakeOutboundTunnel>();
    auto lease = std::make_shared<data::Lease>();
    lease->endDate = leaseEndMs;
    path->remoteLease = lease;
    return path;
  };
  // Kept for 120 s after it was set, not 121.
  session->SetSharedRoutingPath(make(clock.NowMs() + 3600000));
  // The lease has an hour left at the start, so at 121 s the age of the path is the one thing that
  // can make it stale.
  clock.AdvanceSeconds(120);
  EXPECT_TRUE(session->GetSharedRoutingPath());
  clock.AdvanceSeconds(1);
  EXPECT_FALSE(session->GetSharedRoutingPath());
  EXPECT_FALSE(session->HasSharedRoutingPath());

  // A tunnel that is no longer established, a lease that has ended.
  auto path = make(clock.NowMs() + 3600000);
  session->SetSharedRoutingPath(path);
  // The stored path points at this same tunnel object, so changing the flag here is seen by the
  // session.
  std::static_pointer_cast<FakeOutboundTunnel>(path->outboundTunnel)->established = false;
  EXPECT_FALSE(session->GetSharedRoutingPath());
  // The lease ends 1 s ahead and the clock moves 2 s, far below the 120 s age limit, so the lease
  // decides.
  session->SetSharedRoutingPath(make(clock.NowMs() + 1000));
  clock.AdvanceSeconds(2);
  EXPECT_FALSE(session->GetSharedRoutingPath());

  // A path without its lease is not stored.
  auto partial = make(clock.NowMs() + 3600000);
  partial->remoteLease = nullptr;
  session->SetSharedRoutingPath(partial);
  EXPECT_FALSE(session->HasSharedRoutingPath());
}

TEST_F(RoutingSessions, CleanUpDeletesSessionsWithNothingLeft) {
  // The local pointer keeps the session alive after the table lets go of it. Its state can still
  // be read, and a new session cannot reuse its address and pass for it.
  auto idle = alice.GetRoutingSession(bob.PublishedLeaseSet(), true);
  {
    testutil::LogCapture log(eLogInfo);
    alice.CleanupExpiredTags();
    EXPECT_TRUE(log.WaitFor("Garlic: Routing session to " + bob.GetIdentHash().ToBase32() + " deleted"));
  }
  EXPECT_TRUE(idle->IsTerminated());
  EXPECT_TRUE(alice.GetSessions().empty());
  auto fresh = alice.GetRoutingSession(bob.PublishedLeaseSet(), true);
  EXPECT_NE(fresh, idle);
  // One waiting for its batch stays.
  fresh->WrapSingleMessage(Data(1));
  alice.CleanupExpiredTags();
  EXPECT_FALSE(fresh->IsTerminated());
  EXPECT_EQ(alice.GetSessions().size(), 1u);
}

TEST_F(RoutingSessions, StatusEntriesOfDetachedSessionsAreDropped) {
  auto mine = std::make_shared<StubSession>(&alice);
  // A null owner is what makes this session count as detached.
  auto detached = std::make_shared<StubSession>(nullptr);
  alice.DeliveryStatusSent(mine, 1);
  alice.DeliveryStatusSent(detached, 2);
  // Must run before the statuses arrive: the stub records any confirmation it gets, so its empty
  // list shows that the clean-up removed entry 2.
  alice.CleanupExpiredTags();
  alice.HandleDeliveryStatusMessage(1);
  alice.HandleDeliveryStatusMessage(2);
  EXPECT_EQ(mine->confirmed, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(detached->confirmed.empty());
  // An entry is taken by its status: a second one finds nothing.
  alice.HandleDeliveryStatusMessage(1);
  EXPECT_EQ(mine->confirmed.size(), 1u);
}

TEST_F(RoutingSessions, DetachedSessionsStillWrapWithoutStatusOrLeaseSet) {
  auto session = alice.GetRoutingSession(bob.PublishedLeaseSet(), true);
  // Empties the table and detaches the session, which lives on through the local pointer.
  alice.CleanUp();
  EXPECT_TRUE(session->IsTerminated());
  EXPECT_TRUE(alice.GetSessions().empty());
  auto garlic = session->WrapSingleMessage(Data(3));
  ASSERT_TRUE(garlic);
  bob.Receive(garlic);
  // A single delivered clove, the data message, shows that no lease set travelled with it.
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].type, eI2NPData);
  // No tags were sent along either, and bob's unused outbound tunnel shows that he was asked for
  // no delivery status.
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
  EXPECT_TRUE(bob.Outbound()->sent.empty());
}

TEST_F(RoutingSessions, SessionOutlivingItsDestinationIsDetached) {
  std::shared_ptr<garlic::GarlicRoutingSession> session;
  {
    TestDestination shortLived(60, 6000);
    // The session outlives the block that owns its destination. The destination's end must
    // therefore detach it, or the wrap below would reach through a dangling owner pointer.
    session = shortLived.GetRoutingSession(bob.PublishedLeaseSet(), true);
  }
  EXPECT_TRUE(session->IsTerminated());
  EXPECT_TRUE(session->WrapSingleMessage(Data(4)));
}

TEST_F(RoutingSessions, OneShotSessionWritesOneLocalCloveUnderItsTag) {
  Bytes key(32, 0x11), tag(32, 0x22);
  auto oneShot = std::make_shared<garlic::ElGamalAESSession>(key.data(), tag.data());
  auto garlic = oneShot->WrapSingleMessage(Data(5));
  ASSERT_TRUE(garlic);
  std::ostringstream req;
  // Asks the model to open the whole message, header included, given a single tag and key pair.
  req << "{\"op\": \"open\", \"msg\": \"" << Hex(Whole(*garlic)) << "\", \"keys\": [[\"" << Hex(tag)
      << "\", \"" << Hex(key) << "\"]]}";
  auto res = RunModel({req.str()});
  ASSERT_ELGAMAL_MODEL_OK(res);
  const auto& a = res.answers[0];
  ASSERT_FALSE(a.get_optional<std::string>("error")) << a.get<std::string>("error");
  // The model found the key by the tag, not through an ElGamal block, and the message brings no
  // further tags.
  EXPECT_EQ(a.get<std::string>("kind"), "tag");
  EXPECT_EQ(a.get_child("tags").size(), 0u);
  EXPECT_EQ(a.get<int>("cloveCount"), 1);
  const auto& clove = a.get_child("cloves").front().second;
  EXPECT_EQ(clove.get<int>("delivery"), 0);
  EXPECT_EQ(clove.get<int>("type"), eI2NPData);
  EXPECT_EQ(clove.get<std::string>("body"), Hex(Bytes(40, 5)));
  // Its one tag is spent: a second message has nothing to go by.
  testutil::LogCapture log(eLogError);
  // With the tag gone the session would need ElGamal, but it was built from a key and a tag and
  // has no destination to encrypt to.
  EXPECT_FALSE(oneShot->WrapSingleMessage(Data(6)));
  EXPECT_TRUE(log.WaitFor("Garlic: Can't use ElGamal for unknown destination"));
}

TEST_F(RoutingSessions, OversizedMessageIsRefusedBeforeATagIsSpent) {
  Bytes key(32, 0x11), tag(32, 0x22);
  bob.AddSessionKey(key.data(), tag.data());
  auto oneShot = std::make_shared<garlic::ElGamalAESSession>(key.data(), tag.data());
  {
    testutil::LogCapture log(eLogError);
    // The session holds a single tag, so the 60000-byte wrap that follows can succeed only if this
    // refusal left the tag unused.
    EXPECT_FALSE(oneShot->WrapSingleMessage(Data(1, 62600)));
    EXPECT_TRUE(log.WaitFor("bytes is too long to wrap"));
  }
  auto garlic = oneShot->WrapSingleMessage(Data(2, 60000));
  ASSERT_TRUE(garlic);
  bob.Receive(garlic);
  ASSERT_EQ(bob.delivered.size(), 1u);
  EXPECT_EQ(bob.delivered[0].payload, Bytes(60000, 2));
}

TEST_F(RoutingSessions, RepeatedTagKeepsItsCreationTimeButTakesTheNewKey) {
  Bytes key1(32, 0x11), key2(32, 0x12), tag(32, 0x22);
  EXPECT_TRUE(bob.SubmitSessionKey(key1.data(), tag.data()));
  clock.AdvanceSeconds(900);
  bob.AddSessionKey(key2.data(), tag.data());
  // Registering the same tag again replaces its entry, so the count stays at one.
  EXPECT_EQ(bob.GetNumIncomingTags(), 1u);
  clock.AdvanceSeconds(61);  // 961 s after the first registration
  bob.CleanupExpiredTags();
  // Counted from the second registration the tag would be just 61 s old; its removal shows that
  // the first time still holds.
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
  // Before that, the key is the second one.
  bob.AddSessionKey(key1.data(), tag.data());
  bob.AddSessionKey(key2.data(), tag.data());
  auto oneShot = std::make_shared<garlic::ElGamalAESSession>(key2.data(), tag.data());
  // Wrapped under key2, so bob can read it only if the later registration replaced key1.
  bob.Receive(oneShot->WrapSingleMessage(Data(7)));
  EXPECT_EQ(bob.delivered.size(), 1u);
}

TEST_F(RoutingSessions, MultipleMessagesAreWrappedOneByOne) {
  StubSession stub(&alice);
  auto m1 = Data(1), m2 = Data(2);
  // The stub does not override this method, so the base class must call the virtual
  // WrapSingleMessage for each message, in order.
  auto out = stub.WrapMultipleMessages({m1, m2});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(stub.wrapped.size(), 2u);
  EXPECT_EQ(stub.wrapped[0], m1);
  EXPECT_EQ(stub.wrapped[1], m2);
}

}  // namespace
