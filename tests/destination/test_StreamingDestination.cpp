// The streaming destination's first packets: who is let in (signatures,
// ratchet-session keys), the limits, early packets, accepting and pongs.
// First packets are written here as the other side would and handed to
// side 0's endpoint, with or without a ratchet session standing for the
// garlic that brought them.

#include <gtest/gtest.h>

#include <cstring>

#include "StreamingTestHelpers.h"
#include "common/LogCapture.h"
#include "data/LeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

using namespace streamtest;
using desttest::Bytes;
using i2p::stream::Stream;
namespace flag = i2p::stream;

namespace {

struct SynSpec {
  uint32_t recvID = 0x1000;
  uint32_t seqn = 0;
  uint16_t flags = flag::PACKET_FLAG_SYNCHRONIZE | flag::PACKET_FLAG_FROM_INCLUDED |
                   flag::PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED | flag::PACKET_FLAG_NO_ACK;
  bool sign = true;
  bool badSignature = false;
  Bytes identity;  // the sender's, unless set
  Bytes offline;   // an offline block, with OFFLINE_SIGNATURE
  std::string payload = "hello";
};

class StreamingDestinationTest : public StreamingLinkTest {
 protected:
  void SetUp() override {
    StreamingLinkTest::SetUp();
    MakeLink(41, true, Options());
    m_Link->SetFaults({1.0, 0, 0, 0});  // side 1 never hears back
    Endpoint()->SetAcceptor([this](std::shared_ptr<Stream> s) {
      if (s) m_Accepted.push_back(s);
    });
    desttest::Drain(m_Io);
  }
  virtual std::map<std::string, std::string> Options() { return {}; }
  std::shared_ptr<i2p::stream::StreamingDestination> Endpoint() { return m_Link->Side(0)->GetStreamingDestination(); }

  // A packet as side 1 would write it.
  Bytes Packet(const SynSpec& spec) {
    auto sender = m_Link->Side(1);
    Bytes p(22);
    htobe32buf(p.data() + 4, spec.recvID);
    htobe32buf(p.data() + 8, spec.seqn);
    uint16_t flags = spec.flags;
    if (spec.sign) flags |= flag::PACKET_FLAG_SIGNATURE_INCLUDED;
    if (!spec.offline.empty()) flags |= flag::PACKET_FLAG_OFFLINE_SIGNATURE;
    Bytes options;
    if (flags & flag::PACKET_FLAG_FROM_INCLUDED) {
      Bytes id = spec.identity;
      if (id.empty()) {
        id.resize(sender->GetIdentity()->GetFullLen());
        sender->GetIdentity()->ToBuffer(id.data(), id.size());
      }
      options.insert(options.end(), id.begin(), id.end());
    }
    if (flags & flag::PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED) {
      options.push_back(0x07);
      options.push_back(0x14);
    }
    options.insert(options.end(), spec.offline.begin(), spec.offline.end());
    size_t sigOffset = 22 + options.size();
    if (spec.sign) options.resize(options.size() + 64, 0);
    htobe16buf(p.data() + 18, flags);
    htobe16buf(p.data() + 20, static_cast<uint16_t>(options.size()));
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), spec.payload.begin(), spec.payload.end());
    if (spec.sign) {
      uint8_t sig[64];
      sender->Sign(p.data(), static_cast<int>(p.size()), sig);
      if (spec.badSignature) sig[5] ^= 1;
      memcpy(p.data() + sigOffset, sig, 64);
    }
    return p;
  }
  // A ratchet session from side 1, with its lease set's key or another one.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> Session(bool matchingKey) {
    auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(m_Link->Side(0).get(), false);
    uint8_t key[32] = {};
    if (matchingKey) {
      auto ls = m_Link->Side(0)->FindLeaseSet(m_Link->Side(1)->GetIdentHash());
      ls->Encrypt(nullptr, key);
    } else
      memset(key, 0x42, sizeof(key));
    session->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, key);
    return session;
  }
  void Deliver(const Bytes& packet, i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr) {
    auto msg = m_Link->Side(1)->GetStreamingDestination()->CreateDataMessage(packet.data(), packet.size(), 0, false);
    ASSERT_TRUE(msg);
    Endpoint()->HandleDataMessagePayload(msg->GetPayload() + 4, msg->GetPayloadLength() - 4, from);
    desttest::Drain(m_Io);
  }
  // The flags of side 0's last first packet.
  int LastSynFlags() {
    auto carried = Carried();
    for (auto it = carried.rbegin(); it != carried.rend(); ++it) {
      if (it->side != 0) continue;
      i2p::stream::Packet p;
      it->View(p);
      if (p.IsSYN()) return p.GetFlags();
    }
    return -1;
  }

  // The second packet of the stream that the default first packet opens.
  static SynSpec EarlyPacket() {
    SynSpec early;
    early.flags = flag::PACKET_FLAG_NO_ACK;
    early.sign = false;
    early.seqn = 1;
    early.payload = " world";
    return early;
  }
  // What the one accepted stream delivers, once at least n bytes came.
  std::string ReadAccepted(size_t n) {
    EXPECT_EQ(m_Accepted.size(), 1u);
    if (m_Accepted.size() != 1) return "";
    auto sink = std::make_shared<Sink>();
    ReadAll(m_Accepted[0], sink, 5);
    EXPECT_TRUE(Run([&] { return sink->data.size() >= n; }, 5000));
    desttest::Drain(m_Io);
    return sink->data;
  }

  std::vector<std::shared_ptr<Stream> > m_Accepted;
};

TEST_F(StreamingDestinationTest, SignedFirstPacketIsAccepted) {
  Deliver(Packet({}));
  ASSERT_EQ(m_Accepted.size(), 1u);
  EXPECT_TRUE(m_Accepted[0]->GetRemoteLeaseSet());
  EXPECT_EQ(m_Accepted[0]->GetRemoteIdentity()->GetIdentHash(), m_Link->Side(1)->GetIdentHash());
  EXPECT_TRUE(LastSynFlags() & flag::PACKET_FLAG_SIGNATURE_INCLUDED);
}

TEST_F(StreamingDestinationTest, FirstPacketsThatDoNotAuthenticateAreRefused) {
  auto rsa = [] {
    Bytes id(387 + 4 + 128, 0);
    id[384] = 5;  // key certificate
    htobe16buf(id.data() + 385, 4 + 128);
    htobe16buf(id.data() + 387, i2p::crypto::SIGNING_KEY_TYPE_RSA_SHA256_2048);
    return id;
  }();
  struct Case {
    const char* name;
    SynSpec spec;
    int session;  // 0 none, 1 matching key, 2 another key
    const char* line;
  } cases[] = {
      {"bad signature", [] { SynSpec s; s.badSignature = true; return s; }(), 0,
       "Streaming: Signature verification failed, sSID="},
      {"no signature", [] { SynSpec s; s.sign = false; return s; }(), 0, "Streaming: Missing signature, sSID="},
      {"session key mismatch", [] { SynSpec s; s.sign = false; return s; }(), 2,
       "Streaming: Remote LeaseSet static key mismatch for stream from "},
      {"RSA sender", [&] { SynSpec s; s.identity = rsa; s.sign = false; return s; }(), 0,
       "Streaming: Incoming stream from RSA destination "},
      {"offline signature", [] { SynSpec s; s.offline = Bytes(6 + 32 + 64, 0); return s; }(), 0,
       "Streaming: offline signature failed"},
  };
  uint32_t id = 0x2000;
  for (auto& c : cases) {
    testutil::LogCapture log;
    c.spec.recvID = id++;
    auto session = c.session ? Session(c.session == 1) : nullptr;
    Deliver(Packet(c.spec), session.get());
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_TRUE(m_Accepted.empty()) << c.name;
    EXPECT_EQ(Endpoint()->GetNumStreams(), 0u) << c.name;
  }
}

// An unsigned first packet over a ratchet session whose key matches the
// sender's lease set gets in, and the stream signs nothing either.
TEST_F(StreamingDestinationTest, MatchingSessionKeyAuthenticatesAndMirrorsDontSign) {
  SynSpec spec;
  spec.sign = false;
  auto session = Session(true);
  Deliver(Packet(spec), session.get());
  ASSERT_EQ(m_Accepted.size(), 1u);
  int flags = LastSynFlags();
  ASSERT_GE(flags, 0);
  EXPECT_FALSE(flags & flag::PACKET_FLAG_SIGNATURE_INCLUDED);
}

TEST_F(StreamingDestinationTest, EarlyPacketsWaitForTheirFirstPacket) {
  Deliver(Packet(EarlyPacket()));
  EXPECT_EQ(Endpoint()->GetNumSavedPackets(), 1u);
  EXPECT_TRUE(m_Accepted.empty());
  Deliver(Packet({}));
  EXPECT_EQ(Endpoint()->GetNumSavedPackets(), 0u);
  EXPECT_EQ(ReadAccepted(11), "hello world");
}

// Early packets whose first packet does not come within 10 s go back to the
// pool; the first packet that comes later opens its stream without them.
TEST_F(StreamingDestinationTest, EarlyPacketsAreFreedAfterTenSeconds) {
  {
    ScaledWaits waits;
    Deliver(Packet(EarlyPacket()));
    EXPECT_EQ(Endpoint()->GetNumSavedPackets(), 1u);
    ASSERT_TRUE(Run([&] { return Endpoint()->GetNumSavedPackets() == 0; }, 5000));
    EXPECT_EQ(waits.Seconds(), std::vector<int>{10});
  }
  Deliver(Packet({}));
  EXPECT_EQ(ReadAccepted(5), "hello");
}

TEST_F(StreamingDestinationTest, RepeatedFirstPacketCreatesNothing) {
  Deliver(Packet({}));
  testutil::LogCapture log;
  Deliver(Packet({}));
  EXPECT_TRUE(log.Contains("Streaming: Incoming streaming with rSID=4096 already exists"));
  EXPECT_EQ(m_Accepted.size(), 1u);
  EXPECT_EQ(Endpoint()->GetNumStreams(), 1u);
}

TEST_F(StreamingDestinationTest, AcceptOnceRestoresThePreviousAcceptor) {
  std::vector<std::shared_ptr<Stream> > once;
  Endpoint()->AcceptOnce([&](std::shared_ptr<Stream> s) { once.push_back(s); });
  desttest::Drain(m_Io);
  SynSpec a, b;
  b.recvID = 0x1001;
  Deliver(Packet(a));
  Deliver(Packet(b));
  ASSERT_EQ(once.size(), 1u);
  ASSERT_EQ(m_Accepted.size(), 1u);
  EXPECT_NE(once[0], m_Accepted[0]);
}

TEST_F(StreamingDestinationTest, ResetAcceptorCallsItOnceWithEmpty) {
  int empties = 0;
  Endpoint()->SetAcceptor([&](std::shared_ptr<Stream> s) {
    if (!s) empties++;
  });
  Endpoint()->ResetAcceptor();
  Endpoint()->ResetAcceptor();
  EXPECT_EQ(empties, 1);
  EXPECT_FALSE(Endpoint()->IsAcceptorSet());
  EXPECT_FALSE(m_Link->Side(0)->IsAcceptingStreams());
}

TEST_F(StreamingDestinationTest, BacklogOfPendingStreamsIsBounded) {
  Endpoint()->ResetAcceptor();
  auto session = Session(true);
  SynSpec spec;
  spec.sign = false;  // authenticated by the session: quick to check
  testutil::LogCapture log(eLogWarning);
  for (uint32_t i = 0; i < 1025; i++) {
    spec.recvID = 0x10000 + i;
    auto packet = Packet(spec);
    auto msg = m_Link->Side(1)->GetStreamingDestination()->CreateDataMessage(packet.data(), packet.size(), 0, false);
    Endpoint()->HandleDataMessagePayload(msg->GetPayload() + 4, msg->GetPayloadLength() - 4, session.get());
    // Every answer goes unacknowledged through the one garlic session, whose
    // count would end new streams at the window's 512.
    if (auto garlic = m_Link->Side(0)->SessionTo(m_Link->Side(1)->GetIdentHash())) garlic->SetNumSentPackets(0);
  }
  EXPECT_EQ(Endpoint()->GetNumPendingIncomingStreams(), 1024u);
  EXPECT_TRUE(log.Contains("Streaming: Pending incoming streams backlog exceeds 1024"));
  desttest::Drain(m_Io);
}

TEST_F(StreamingDestinationTest, PongsReachTheHandlerWithTheSendersHash) {
  std::vector<std::pair<bool, i2p::data::IdentHash> > pongs;
  Endpoint()->SetPongHandler([&](const i2p::data::IdentHash* from) {
    pongs.push_back({from != nullptr, from ? *from : i2p::data::IdentHash()});
  });
  SynSpec pong;
  pong.flags = flag::PACKET_FLAG_ECHO;
  pong.sign = false;
  auto session = Session(true);
  session->SetDestination(m_Link->Side(1)->GetIdentHash());
  Deliver(Packet(pong), session.get());
  Deliver(Packet(pong));
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_TRUE(pongs[0].first);
  EXPECT_EQ(pongs[0].second, m_Link->Side(1)->GetIdentHash());
  EXPECT_FALSE(pongs[1].first);
}

// A handler may take itself out when its pong comes (a ping that settles):
// what it captured stays alive until it returns.
TEST_F(StreamingDestinationTest, APongHandlerMayRemoveItself) {
  std::string seen;
  auto token = std::make_shared<std::string>("still here");
  Endpoint()->SetPongHandler([this, token, &seen](const i2p::data::IdentHash*) {
    Endpoint()->ResetPongHandler();
    seen = *token;
  });
  token.reset();
  SynSpec pong;
  pong.flags = flag::PACKET_FLAG_ECHO;
  pong.sign = false;
  Deliver(Packet(pong));
  EXPECT_EQ(seen, "still here");
  Deliver(Packet(pong));  // nothing installed now
  EXPECT_EQ(seen, "still here");
}

TEST_F(StreamingDestinationTest, PingIsAnsweredWithAPongOverTheLink) {
  m_Link->SetFaults({});
  int pongs = 0;
  Endpoint()->SetPongHandler([&](const i2p::data::IdentHash*) { pongs++; });
  testutil::LogCapture log;
  m_Link->Side(0)->SendPing(m_Link->Side(1)->GetIdentHash());
  ASSERT_TRUE(Run([&] { return pongs > 0; }, 5000));
  EXPECT_TRUE(log.Contains("Streaming: Ping received sSID="));
  EXPECT_TRUE(log.Contains("Streaming: Pong of "));
}

class StreamingLimitsTest : public StreamingDestinationTest {
 protected:
  std::map<std::string, std::string> Options() override {
    return {{"i2p.streaming.maxConcurrentStreams", "2"}, {"i2p.streaming.maxConnsPerMinute", "5"}};
  }
};

TEST_F(StreamingLimitsTest, ConcurrentLimitAdmitsAThirdAndRefusesAFourth) {
  testutil::LogCapture log;
  for (uint32_t i = 0; i < 4; i++) {
    SynSpec spec;
    spec.recvID = 0x3000 + i;
    Deliver(Packet(spec));
  }
  EXPECT_EQ(Endpoint()->GetNumStreams(), 3u);
  EXPECT_TRUE(log.Contains("Streaming: Number of streams exceeds 2"));
}

TEST_F(StreamingLimitsTest, SixthFirstPacketInAMinuteFromOneKeyIsDropped) {
  auto session = Session(true);
  testutil::LogCapture log;
  for (uint32_t i = 0; i < 6; i++) {
    // Each stream closed at once keeps the concurrent limit out of the way.
    SynSpec spec;
    spec.recvID = 0x4000 + i;
    spec.sign = false;
    Deliver(Packet(spec), session.get());
    for (auto& s : m_Accepted) s->Terminate();
  }
  EXPECT_EQ(m_Accepted.size(), 5u);
  EXPECT_TRUE(log.Contains("Streaming: Number of incoming streams exceeds 5 streams per minute"));
  // Packets through an ElGamal/AES session are not counted.
  SynSpec spec;
  spec.recvID = 0x5000;
  Deliver(Packet(spec));
  EXPECT_EQ(m_Accepted.size(), 6u);
}

}  // namespace
