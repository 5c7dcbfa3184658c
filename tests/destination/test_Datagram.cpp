// The datagram endpoint as a receiver: authentication of each version (by
// signature, or by the sender's lease-set key over a ratchet session), the
// length and option checks, receivers by port, inflation limits, the version
// a received datagram gives its session, and idle sessions.

#include <gtest/gtest.h>

#include "DatagramTestHelpers.h"
#include "common/LogCapture.h"
#include "data/LeaseSet.h"
#include "garlic/GarlicClock.h"

using namespace desttest;
using i2p::client::PROTOCOL_TYPE_DATAGRAM;
using i2p::client::PROTOCOL_TYPE_DATAGRAM2;
using i2p::client::PROTOCOL_TYPE_DATAGRAM3;
using i2p::client::PROTOCOL_TYPE_RAW;

namespace {

class DatagramTest : public DatagramFixture {};

i2p::util::Mapping Options() { return Params({{"seqn", "1"}, {"flags", "6"}}); }

// Versions 1 and 2 come without a session and stand on their signatures; version 3 carries just
// the sender's hash, so it needs the peer's ratchet session and the cached lease set. The fourth
// datagram shows that an empty payload without options is still delivered.
TEST_F(DatagramTest, EveryVersionFromAKnownSenderIsDelivered) {
  Cache(*m_Dest, *m_Peer);
  auto session = RatchetFrom(*m_Peer);
  auto options = Options();
  auto payload = Pattern(100);
  Receive(PROTOCOL_TYPE_DATAGRAM, DatagramV1(*m_Peer, payload));
  Receive(PROTOCOL_TYPE_DATAGRAM2, DatagramV2(*m_Peer, payload, &options));
  Receive(PROTOCOL_TYPE_DATAGRAM3, DatagramV3(m_Peer->GetIdentHash(), payload, &options), session.get());
  Receive(PROTOCOL_TYPE_DATAGRAM3, DatagramV3(m_Peer->GetIdentHash(), Bytes{}), session.get());
  ASSERT_EQ(m_Delivered.size(), 4u);
  for (const auto& d : m_Delivered) {
    EXPECT_EQ(d.from, m_Peer->GetIdentHash());
    EXPECT_EQ(d.fromPort, 11);
    EXPECT_EQ(d.toPort, 22);
  }
  EXPECT_EQ(m_Delivered[0].payload, payload);
  EXPECT_FALSE(m_Delivered[0].withOptions);
  EXPECT_EQ(m_Delivered[1].payload, payload);
  EXPECT_EQ(m_Delivered[1].options, (std::map<std::string, std::string>{{"flags", "6"}, {"seqn", "1"}}));
  EXPECT_EQ(m_Delivered[2].payload, payload);
  EXPECT_EQ(m_Delivered[2].options, m_Delivered[1].options);
  EXPECT_TRUE(m_Delivered[3].payload.empty());
  EXPECT_FALSE(m_Delivered[3].withOptions);
}

TEST_F(DatagramTest, ForgedSignaturesAreRefused) {
  testutil::LogCapture log;
  auto v1 = DatagramV1(*m_Peer, Pattern(50));
  // The last byte of a version 1 datagram belongs to the payload, since the signature sits between
  // identity and payload. The signature stays intact and no longer matches what it signs.
  v1.back() ^= 1;
  Receive(PROTOCOL_TYPE_DATAGRAM, v1);
  auto v2 = DatagramV2(*m_Peer, Pattern(50));
  // Version 2 ends with its signature. Counting 70 back from the end steps over a 64-byte
  // signature and lands on the sixth payload byte from its end.
  v2[v2.size() - 70] ^= 1;
  Receive(PROTOCOL_TYPE_DATAGRAM2, v2);
  EXPECT_TRUE(log.Contains("Datagram signature verification failed"));
  EXPECT_TRUE(log.Contains("Datagram: datagram2 signature verification failed"));
  EXPECT_TRUE(m_Delivered.empty());
  // A refused datagram must not leave a session behind for the sender it claims.
  EXPECT_EQ(m_Endpoint->GetNumSessions(), 0u);
}

TEST_F(DatagramTest, Datagram2LengthLimit) {
  auto full = DatagramV2(*m_Peer, Pattern(100));
  // 432 bytes is the longest length refused as too short, and 433 gets past that check. Both are
  // cut from a longer datagram, so the second one is not delivered either, but the log line must
  // differ.
  for (size_t len : {size_t(432), size_t(433)}) {
    testutil::LogCapture log;
    Receive(PROTOCOL_TYPE_DATAGRAM2, Bytes(full.begin(), full.begin() + len));
    EXPECT_EQ(log.Contains("Datagram: datagram2 is too short " + std::to_string(len)), len == 432) << len;
  }
  EXPECT_TRUE(m_Delivered.empty());
}

TEST_F(DatagramTest, Datagram2OptionsLongerThanTheDatagramAreRefused) {
  testutil::LogCapture log;
  auto v2 = DatagramV2(*m_Peer, Pattern(500));
  // The flags follow the identity as two big-endian bytes, so flags + 1 is the low byte, where
  // 0x10 announces options. The next two bytes, until now the start of the payload, are then read
  // as the size of the mapping: 0x1000 is 4096.
  size_t flags = IdentityBytes(*m_Peer).size();
  v2[flags + 1] |= 0x10;
  v2[flags + 2] = 0x10;  // a 4096-byte mapping
  v2[flags + 3] = 0x00;
  Receive(PROTOCOL_TYPE_DATAGRAM2, v2);
  // The expected length adds up the identity, two bytes of flags, two bytes of mapping size and
  // the 4096 bytes announced, far more than a datagram with a 500-byte payload holds.
  EXPECT_TRUE(log.Contains("Datagram: datagram2 is too short " + std::to_string(v2.size()) + " expected " +
                           std::to_string(flags + 2 + 2 + 4096)));
  EXPECT_TRUE(m_Delivered.empty());
}

// Walks through the refusals one at a time: first no session, then a session but no cached lease
// set, then a datagram cut to 33 bytes, one less than a 32-byte hash and two bytes of flags.
TEST_F(DatagramTest, Datagram3NeedsARatchetSessionAndACachedLeaseSet) {
  auto session = RatchetFrom(*m_Peer);
  auto v3 = DatagramV3(m_Peer->GetIdentHash(), Pattern(10));
  testutil::LogCapture log;
  Receive(PROTOCOL_TYPE_DATAGRAM3, v3);
  EXPECT_TRUE(log.Contains("Datagram: datagram3 received from non-ratchets session"));
  Receive(PROTOCOL_TYPE_DATAGRAM3, v3, session.get());
  EXPECT_TRUE(log.Contains("Datagram: No remote LeaseSet for " + m_Peer->GetIdentHash().ToBase32()));
  Receive(PROTOCOL_TYPE_DATAGRAM3, Bytes(v3.begin(), v3.begin() + 33), session.get());
  EXPECT_TRUE(log.Contains("Datagram: datagram3 is too short 33"));
  Drain(m_Io);
  // A missing lease set ends in a refusal and must not set off a lookup; the drain before this
  // gives a posted one the chance to show up.
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 0u);
  EXPECT_TRUE(m_Delivered.empty());
  EXPECT_EQ(m_Endpoint->GetNumSessions(), 0u);
}

// The datagrams are well formed and name the peer, whose lease set is cached, but they arrive over
// a session holding another destination's key. Even the valid signatures of versions 1 and 2 don't
// rescue them, because with a session given the key comparison decides.
TEST_F(DatagramTest, RatchetKeyOtherThanTheLeaseSetsIsRefusedForEveryVersion) {
  Cache(*m_Dest, *m_Peer);
  auto stranger = Make();
  auto session = RatchetFrom(*stranger);
  auto b32 = m_Peer->GetIdentHash().ToBase32();
  struct Case {
    uint8_t protocol;
    Bytes datagram;
    std::string line;
  };
  std::vector<Case> cases{
      {PROTOCOL_TYPE_DATAGRAM, DatagramV1(*m_Peer, Pattern(20)),
       "Datagram: Remote LeaseSet static key mismatch for datagram from "},
      {PROTOCOL_TYPE_DATAGRAM2, DatagramV2(*m_Peer, Pattern(20)),
       "Datagram: Remote LeaseSet static key mismatch for datagram2 from "},
      {PROTOCOL_TYPE_DATAGRAM3, DatagramV3(m_Peer->GetIdentHash(), Pattern(20)),
       "Datagram: Remote LeaseSet static key mismatch for datagram3 from "}};
  for (const auto& c : cases) {
    testutil::LogCapture log;
    Receive(c.protocol, c.datagram, session.get());
    // The log must name the sender the datagram claims, not the stranger whose session carried it.
    EXPECT_TRUE(log.Contains(c.line + b32)) << c.line;
  }
  EXPECT_TRUE(m_Delivered.empty());
}

TEST_F(DatagramTest, LeaseSetKeyStandsInForTheSignatureOverARatchetSession) {
  Cache(*m_Dest, *m_Peer);
  auto session = RatchetFrom(*m_Peer);
  auto v1 = DatagramV1(*m_Peer, Pattern(20));
  // The byte right after the identity is the first of the signature. Without a session such a
  // datagram would be refused; here the session key matches the cached lease set and that is proof
  // enough of the sender.
  v1[IdentityBytes(*m_Peer).size()] ^= 1;  // the signature is not checked
  Receive(PROTOCOL_TYPE_DATAGRAM, v1, session.get());
  ASSERT_EQ(m_Delivered.size(), 1u);
  EXPECT_EQ(m_Delivered[0].payload, Pattern(20));
}

TEST_F(DatagramTest, ReceivedVersionsSetTheVersionOfReplies) {
  Cache(*m_Dest, *m_Peer);
  auto session = RatchetFrom(*m_Peer);
  auto peer = m_Peer->GetIdentHash();
  // version 3 first heard: answered in version 3
  Receive(PROTOCOL_TYPE_DATAGRAM3, DatagramV3(peer, Pattern(5)), session.get());
  EXPECT_EQ(m_Endpoint->FindSession(peer)->GetVersion(), i2p::datagram::eDatagramV3);
  // version 1 never changes it, version 2 does
  Receive(PROTOCOL_TYPE_DATAGRAM, DatagramV1(*m_Peer, Pattern(5)));
  EXPECT_EQ(m_Endpoint->FindSession(peer)->GetVersion(), i2p::datagram::eDatagramV3);
  Receive(PROTOCOL_TYPE_DATAGRAM2, DatagramV2(*m_Peer, Pattern(5)));
  EXPECT_EQ(m_Endpoint->FindSession(peer)->GetVersion(), i2p::datagram::eDatagramV2);
  // an existing version 1 session stays at 1 after version 3
  auto other = Make();
  Cache(*m_Dest, *other);
  // Asking for the session first creates it at version 1, before any datagram from this peer is
  // heard. That is what separates this case from the first one, where the version 3 datagram
  // itself brought the session into being.
  m_Endpoint->ObtainSession(other->GetIdentHash());
  auto otherSession = RatchetFrom(*other);
  Receive(PROTOCOL_TYPE_DATAGRAM3, DatagramV3(other->GetIdentHash(), Pattern(5)), otherSession.get());
  EXPECT_EQ(m_Endpoint->FindSession(other->GetIdentHash())->GetVersion(), i2p::datagram::eDatagramV1);
  // All four datagrams are delivered, whether or not they changed the version of a session.
  EXPECT_EQ(m_Delivered.size(), 4u);
}

TEST_F(DatagramTest, ReceiversByPortAndTheDefault) {
  auto datagram = DatagramV1(*m_Peer, Pattern(5));
  std::vector<Delivered> a, b;
  // Sends the same datagram to a chosen port of a chosen endpoint, with no session, so that its
  // signature is what authenticates it.
  auto receive = [&](i2p::datagram::DatagramDestination& ep, uint16_t port) {
    auto member = StoredMember(datagram);
    ep.HandleDataMessagePayload(1, port, member.data(), member.size(), PROTOCOL_TYPE_DATAGRAM, nullptr);
  };
  {
    i2p::datagram::DatagramDestination ep(m_Dest, false, i2p::datagram::eDatagramV1);
    ep.SetReceiver(Recorder(a), 0);
    // Both receivers ask for port 0. The first one keeps the place, so the datagram to port 7,
    // which has no receiver of its own, goes to a and b stays empty.
    ep.SetReceiver(Recorder(b), 0);
    receive(ep, 7);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_TRUE(b.empty());
  }
  a.clear();
  i2p::datagram::DatagramDestination ep(m_Dest, false, i2p::datagram::eDatagramV1);
  // The first receiver registered also serves as the default, whatever its port: the datagram to
  // port 7 reaches the receiver of port 53, which makes two in all.
  ep.SetReceiver(Recorder(a), 53);
  receive(ep, 53);
  receive(ep, 7);
  EXPECT_EQ(a.size(), 2u);
  // Removing the receiver of port 53 takes away its role as default as well, so from here on
  // neither port is served and the count stays at two.
  ep.ResetReceiver(53);
  testutil::LogCapture log;
  receive(ep, 53);
  receive(ep, 7);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(log.Contains("DatagramDestination: no receiver for port 53"));
  EXPECT_TRUE(log.Contains("DatagramDestination: no receiver for port 7"));
}

TEST_F(DatagramTest, RawReceiversSeeTheRatchetSessionDuringTheirCall) {
  auto session = RatchetFrom(*m_Peer);
  std::vector<Bytes> got;
  std::vector<i2p::garlic::ECIESX25519AEADRatchetSession*> sessions;
  m_Endpoint->SetRawReceiver(
      [&](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
        got.emplace_back(buf, buf + len);
        // The receiving session can be read just while the callback runs, so it has to be noted
        // here; after the call the endpoint answers null again.
        sessions.push_back(m_Endpoint->GetReceivingSession());
      },
      9);
  Receive(PROTOCOL_TYPE_RAW, Pattern(3), session.get(), 1, 9);
  // A raw datagram without a session must show null, not the session left over from the one
  // before.
  Receive(PROTOCOL_TYPE_RAW, Pattern(4), nullptr, 1, 9);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Pattern(3));
  EXPECT_EQ(sessions[0], session.get());
  EXPECT_EQ(sessions[1], nullptr);
  EXPECT_EQ(m_Endpoint->GetReceivingSession(), nullptr);
  m_Endpoint->ResetRawReceiver(9);
  testutil::LogCapture log;
  Receive(PROTOCOL_TYPE_RAW, Pattern(3), nullptr, 1, 9);
  EXPECT_TRUE(log.Contains("DatagramDestination: no receiver for raw datagram"));
}

TEST_F(DatagramTest, MembersLongerThanTheBufferAreDroppedNotCut) {
  std::vector<Bytes> got;
  // Registered on port 0 while the datagrams below go to port 2, so it gets them as the default
  // raw receiver.
  m_Endpoint->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t* buf, size_t len) { got.emplace_back(buf, buf + len); },
                             0);
  auto deliver = [&](const Bytes& member) {
    m_Endpoint->HandleDataMessagePayload(1, 2, member.data(), member.size(), PROTOCOL_TYPE_RAW, nullptr);
  };
  // 32768 bytes is the largest content that fits, and it must arrive whole from a stored member as
  // well as from a deflated one.
  deliver(StoredMember(Pattern(32768)));
  deliver(DeflatedMember(Pattern(32768, 2)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Pattern(32768));
  EXPECT_EQ(got[1], Pattern(32768, 2));
  testutil::LogCapture log;
  // One byte over the limit is dropped as a whole. The stored member of 40000 bytes below checks
  // the same for content that was not compressed.
  deliver(DeflatedMember(Pattern(32769)));
  EXPECT_TRUE(log.Contains("Datagram: decompression failed"));
  // Cleared each time, so that the next expectation can't be met by the line of the previous case.
  log.Clear();
  deliver(StoredMember(Pattern(40000)));
  EXPECT_TRUE(log.Contains("Datagram: decompression failed"));
  log.Clear();
  // A ten-byte gzip header with three bytes after it, too few even for the eight-byte trailer a
  // gzip member ends with.
  deliver(Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 18, 1, 2, 3});
  EXPECT_TRUE(log.Contains("Datagram: decompression failed"));
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(DatagramTest, UnknownProtocolIsDropped) {
  testutil::LogCapture log;
  auto member = StoredMember(Pattern(5));
  // 21 is one past the number that version 3 datagrams carry, and no handler takes it.
  m_Endpoint->HandleDataMessagePayload(1, 2, member.data(), member.size(), 21, nullptr);
  EXPECT_TRUE(log.Contains("Datagram: unknown protocol type 21"));
}

TEST_F(DatagramTest, SessionUnusedForTenMinutesGoesAtTheNextCleanUp) {
  uint64_t now = 1800000000000;
  // The clock reads the local variable, so adding to now moves the time of the sessions without
  // any waiting.
  i2p::garlic::SetGarlicClock([&now] { return now; });
  m_Endpoint->ObtainSession(m_Peer->GetIdentHash());
  // 599999 ms is one millisecond short of ten minutes and the session stays; the next millisecond
  // makes it 600000 and the clean-up removes it.
  now += 599999;
  m_Endpoint->CleanUp();
  EXPECT_EQ(m_Endpoint->GetNumSessions(), 1u);
  now += 1;
  testutil::LogCapture log;
  m_Endpoint->CleanUp();
  EXPECT_EQ(m_Endpoint->GetNumSessions(), 0u);
  EXPECT_TRUE(log.Contains("DatagramDestination: expiring idle session with " + m_Peer->GetIdentHash().ToBase32()));
}

TEST_F(DatagramTest, CreateDatagramDestinationMakesOneEndpointWithRatchetTagsAhead) {
  // The destination already has its endpoint, so it is handed back and no second one is made,
  // although the arguments ask for another version.
  EXPECT_EQ(m_Dest->CreateDatagramDestination(true, i2p::datagram::eDatagramV3), m_Endpoint);
  EXPECT_EQ(m_Dest->GetDatagramDestination(), m_Endpoint);
  EXPECT_EQ(m_Dest->GetNumRatchetInboundTags(), 800);
  // A number of inbound tags given in the parameters wins: it stays at 100 and is not raised to
  // 800.
  auto params = Params({{"crypto.ratchet.inboundTags", "100"}});
  auto d = std::make_shared<TestDestination>(m_Io, DestinationKeys(4), false, &params);
  m_Made.push_back(d);
  d->CreateDatagramDestination(false, i2p::datagram::eDatagramV2);
  EXPECT_EQ(d->GetNumRatchetInboundTags(), 100);
  d->Stop();
  // Stop lets go of the endpoint, so a stopped destination has none to offer.
  EXPECT_EQ(d->GetDatagramDestination(), nullptr);
}

}  // namespace
