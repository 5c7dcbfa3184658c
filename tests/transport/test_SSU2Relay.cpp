// Relay and hole punching between three routers in memory: Alice asks Bob
// to introduce her to Charlie, Bob passes it on, Charlie answers and punches
// a hole, and Alice's handshake with Charlie runs on the real code.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "SSU2RelayNet.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2RelayBlocks.h"

namespace {

using namespace i2p::transport;
using namespace ssu2relay;

constexpr uint32_t kTag = 0x01020304;
constexpr uint8_t kBlkRelayResponse = 8, kBlkRelayIntro = 9, kBlkAck = 12;

// Three routers on one network, with Alice and Charlie each linked to Bob but not to each other. A
// session's first letter is the router that owns it and its second the peer, so ab is Alice's end
// and ba is Bob's end of the same link. Until net.Run() is called nothing is carried, which lets
// tests hand blocks to the handlers themselves.
struct Trio {
  explicit Trio(const std::string& aliceVersion = "0.9.64", const std::string& bobVersion = "0.9.64",
                const std::string& charlieVersion = "0.9.64")
      : alice(net.Add(21, "45.41.0.1", 20001, aliceVersion)),
        bob(net.Add(22, "45.41.0.2", 20002, bobVersion)),
        charlie(net.Add(23, "45.41.0.3", 20003, charlieVersion)) {
    std::tie(ab, ba) = net.Link(alice, bob);
    std::tie(cb, bc) = net.Link(charlie, bob);
    // Bob files the tag under his session with Charlie, so a request naming kTag is passed on
    // through bc, and any other tag is unknown to him.
    bob.AddRelay(kTag, bc);
    alice.Know(charlie);
    charlie.routers.erase(alice.Hash());  // Charlie learns of Alice through Bob
    pending = std::make_shared<LinkedSession>(alice, charlie.Record(), charlie.Record()->GetSSU2V4Address());
  }

  // Alice's introduction, as the server starts it.
  bool Introduce(uint32_t tag = kTag) {
    pending->WaitForIntroduction();
    return ab->Introduce(pending, tag);
  }

  // HolePunch datagrams from Charlie to Alice: of the type, sealed with her
  // intro key.
  static bool IsHolePunch(RelayHost& alice, const Bytes& d) {
    // The length test comes first, so the two calls after it are given at least 48 bytes. A
    // datagram with the right type that does not open with her key is not counted.
    return d.size() >= 48 && LongHeaderType(d, alice.introKey) == eSSU2HolePunch && !OpenSealed(alice, d).empty();
  }
  size_t HolePunches() {
    size_t n = 0;
    for (const auto& [src, d] : net.carried)
      if (src == charlie.endpoint && d.to == alice.endpoint && IsHolePunch(alice, d.bytes)) n++;
    return n;
  }

  // Must stay the first member: the references and sessions below are made from it in the
  // constructor, and members are initialised in the order of declaration.
  Net net;
  RelayHost &alice, &bob, &charlie;
  std::shared_ptr<LinkedSession> ab, ba, cb, bc, pending;
};

// The body of a RelayIntro for Alice's request with her endpoint ep, signed
// by her keys (or with a broken signature).
Bytes IntroBody(const Trio& t, uint32_t nonce, const Endpoint& ep, bool breakSignature = false) {
  // Byte 0 is a leading zero, the nonce is at 1, the tag at 5, and byte 14 holds the endpoint's
  // size. The endpoint and then the signature are appended behind these 15 bytes.
  Bytes request(15);
  request[0] = 0;
  htobe32buf(request.data() + 1, nonce);
  htobe32buf(request.data() + 5, kTag);
  htobe32buf(request.data() + 9, 1700000000);
  request[13] = 2;
  uint8_t endpoint[18];
  const size_t asz = CreateEndpoint(endpoint, sizeof(endpoint), ep);
  request[14] = static_cast<uint8_t>(asz);
  request.insert(request.end(), endpoint, endpoint + asz);
  SignedData s;
  // The signature covers Bob's and Charlie's hashes and the request from the nonce to the end of
  // the endpoint. It has to be made before the signature is appended, as request.size() would
  // otherwise include it.
  FillRelayRequestSignedData(s, t.bob.Hash(), t.charlie.Hash(), request.data() + 1, request.size() - 1);
  Bytes sig(t.alice.keys.GetSignatureLen());
  s.Sign(t.alice.keys, sig.data());
  // One flipped bit keeps the length right, so the intro is refused for its signature and not as
  // malformed.
  if (breakSignature) sig[0] ^= 1;
  request.insert(request.end(), sig.begin(), sig.end());
  // The intro is a zero byte, Alice's 32-byte hash, and the request without its own leading byte.
  // A field at offset n of the request is therefore at n + 32 here: the nonce at 33, the
  // endpoint's size at 46.
  Bytes body(1, 0);
  body.insert(body.end(), t.alice.Hash().data(), t.alice.Hash().data() + 32);
  body.insert(body.end(), request.begin() + 1, request.end());
  return body;
}

// The code of each RelayResponse block a session sent.
std::vector<int> ResponseCodes(const LinkedSession& s) {
  std::vector<int> codes;
  // The code is the second byte. A block too short to hold one gives -1, which matches no expected
  // code, instead of a read past its end.
  for (const auto& body : s.SentBlocks(kBlkRelayResponse)) codes.push_back(body.size() > 1 ? body[1] : -1);
  return codes;
}

TEST(SSU2Relay, AliceReachesCharlieThroughBob) {
  Trio t;
  ASSERT_TRUE(t.Introduce());
  // Carries the whole exchange: the request to Bob, his intro to Charlie, Charlie's answer back
  // through Bob, the hole punch sent straight to Alice, and the handshake that follows.
  t.net.Run();
  EXPECT_EQ(t.bc->SentBlocks(kBlkRelayIntro).size(), 1u);
  EXPECT_NE(t.charlie.FindRouter(t.alice.Hash()), nullptr) << "Alice's record rides along with the intro";
  EXPECT_EQ(ResponseCodes(*t.cb), std::vector<int>{0});
  EXPECT_EQ(ResponseCodes(*t.ba), std::vector<int>{0}) << "Bob passes Charlie's answer on";
  EXPECT_EQ(t.HolePunches(), 1u);
  EXPECT_TRUE(t.pending->IsEstablished());
  auto atCharlie = t.charlie.FindSession(t.alice.Hash());
  ASSERT_NE(atCharlie, nullptr);
  EXPECT_TRUE(atCharlie->IsEstablished());
  EXPECT_TRUE(t.ab->m_RelaySessions.empty());
  EXPECT_TRUE(t.cb->m_RelaySessions.empty()) << "Bob's entry went with the response";
}

TEST(SSU2Relay, TheResponseAloneStartsTheHandshakeWhenTheHolePunchIsLost) {
  Trio t;
  int dropped = 0;
  // Returning false drops a datagram. Only hole punches from Charlie to Alice are held back, so
  // the answer through Bob still arrives.
  t.net.filter = [&t, &dropped](const RelayHost& from, const ssu2session::TestHost::Datagram& d) {
    const bool punch = &from == &t.charlie && d.to == t.alice.endpoint && Trio::IsHolePunch(t.alice, d.bytes);
    dropped += punch;
    return !punch;
  };
  ASSERT_TRUE(t.Introduce());
  t.net.Run();
  // Shows that the filter did meet a hole punch; without this the test could pass with nothing
  // lost.
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(t.pending->IsEstablished());
}

TEST(SSU2Relay, UnknownRelayTagGetsCode5BesideAnAck) {
  Trio t;
  ASSERT_TRUE(t.Introduce(kTag + 1));
  t.net.Run();
  bool ack = false;
  int code = -1;
  for (const auto& payload : t.ba->payloads) {
    // Starts afresh for each payload, so ack becomes true only when an Ack stands ahead of the
    // response in the same payload.
    bool hasAck = false;
    for (const auto& [type, body] : Blocks(payload.data(), payload.size())) {
      if (type == kBlkAck) hasAck = true;
      if (type == kBlkRelayResponse) {
        code = body[1];
        ack = hasAck;
      }
    }
  }
  EXPECT_TRUE(ack) << "the answer rides with an Ack";
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(t.bc->SentBlocks(kBlkRelayIntro).empty());
  EXPECT_EQ(t.pending->GetState(), eSSU2SessionStateTerminated) << "Alice gives the attempt up";
}

// Bob's code 5 goes to Alice, Charlie's answer to Bob, Bob's forward of it
// to Alice: each is kept for resending only when the router it goes to (for
// the forward: Charlie, who wrote it) runs 0.9.64 or later.
TEST(SSU2Relay, RelayPacketsAreKeptForResendingOnlyFromVersion964) {
  // Each pass makes one router older. The empty name matches none of them, so in the last pass all
  // three packets must be kept.
  for (const std::string old : {"alice", "bob", "charlie", ""}) {
    Trio t(old == "alice" ? "0.9.63" : "0.9.64", old == "bob" ? "0.9.63" : "0.9.64",
           old == "charlie" ? "0.9.63" : "0.9.64");
    // With Alice's record at hand Charlie answers the intro at once; otherwise he would first wait
    // for the record.
    t.charlie.Know(t.alice);
    ASSERT_TRUE(t.Introduce(kTag + 1));
    const auto unknownTag = t.ab->SentBlocks(7).at(0);
    t.ba->HandleRelayRequest(unknownTag.data(), unknownTag.size());
    EXPECT_EQ(ResponseCodes(*t.ba), std::vector<int>{5});
    EXPECT_EQ(t.ba->m_SentPackets.empty(), old == "alice") << old;
    // Bob's later forward goes out on the same session, so its checks must not see the packet with
    // code 5.
    t.ba->m_SentPackets.clear();
    t.ba->payloads.clear();
    const Bytes body = IntroBody(t, 77, t.alice.endpoint);
    // Bob files the nonce as if Alice had asked
    t.bc->m_RelaySessions.emplace(77, std::make_pair(t.ba, i2p::util::GetSecondsSinceEpoch()));
    t.cb->HandleRelayIntro(body.data(), body.size());
    EXPECT_EQ(ResponseCodes(*t.cb), std::vector<int>{0});
    EXPECT_EQ(t.cb->m_SentPackets.empty(), old == "bob") << old;
    const auto response = t.cb->SentBlocks(kBlkRelayResponse).at(0);
    // Bob looks up nonce 77, finds Alice's session and forwards the answer on it. The version that
    // counts is now Charlie's: with old "charlie" the two earlier packets are kept and only this
    // one is not.
    t.bc->HandleRelayResponse(response.data(), response.size());
    EXPECT_EQ(ResponseCodes(*t.ba), std::vector<int>{0});
    EXPECT_EQ(t.ba->m_SentPackets.empty(), old == "charlie") << old;
  }
}

TEST(SSU2Relay, RepeatedNonceOfARequestIsIgnored) {
  Trio t;
  ASSERT_TRUE(t.Introduce());
  const auto requests = t.ab->SentBlocks(7);
  ASSERT_EQ(requests.size(), 1u);
  // The network is not run, so these two direct calls are the only times Bob sees the request.
  t.ba->HandleRelayRequest(requests[0].data(), requests[0].size());
  t.ba->HandleRelayRequest(requests[0].data(), requests[0].size());
  EXPECT_EQ(t.bc->SentBlocks(kBlkRelayIntro).size(), 1u);
}

TEST(SSU2Relay, CharlieAnswersEachFaultWithItsCode) {
  // The first row is the control: same keys and layout as the others, and accepted. Each later row
  // changes one thing, so its code can only come from that.
  struct Case {
    const char* name;
    Endpoint ep;
    bool breakSignature;
    int code;
  } cases[] = {
      {"accepted", Ep("45.41.0.1", 20001), false, 0},
      {"bad signature", Ep("45.41.0.1", 20001), true, 67},
      {"port 0", Ep("45.41.0.1", 0), false, 70},
      {"unspecified", Ep("0.0.0.0", 20001), false, 70},
      {"unserved family", Ep("2a01::1", 20001), false, 65},
  };
  uint32_t nonce = 100;
  for (const auto& c : cases) {
    Trio t;
    t.charlie.Know(t.alice);
    const Bytes body = IntroBody(t, nonce++, c.ep, c.breakSignature);
    t.cb->HandleRelayIntro(body.data(), body.size());
    EXPECT_EQ(ResponseCodes(*t.cb), std::vector<int>{c.code}) << c.name;
    const auto responses = t.cb->SentBlocks(kBlkRelayResponse);
    ASSERT_EQ(responses.size(), 1u);
    // every answer is Charlie's, signed over Bob's hash
    const auto& r = responses[0];
    // Byte 11 holds the endpoint's size. The signed part runs from byte 2 over 10 + csz bytes, and
    // the signature follows at 12 + csz. With a 6-byte IPv4 endpoint that is bytes 2 to 17, with
    // the signature at 18; with no endpoint the signature starts at 12.
    const size_t csz = r[11];
    SignedData s;
    FillRelayResponseSignedData(s, t.bob.Hash(), r.data() + 2, 10 + csz);
    EXPECT_TRUE(s.Verify(t.charlie.Record()->GetIdentity(), r.data() + 12 + csz)) << c.name;
    // One session is Charlie's link to Bob; accepting adds the hole punch session as the second.
    EXPECT_EQ(t.charlie.sessions.size(), c.code == 0 ? 2u : 1u) << "a hole punch only when accepted";
  }
}

TEST(SSU2Relay, UnknownAliceIsTriedOnceMoreThenAnsweredWith70) {
  Trio t;
  const Bytes body = IntroBody(t, 5, t.alice.endpoint);
  t.cb->HandleRelayIntro(body.data(), body.size());
  EXPECT_TRUE(t.cb->SentBlocks(kBlkRelayResponse).empty()) << "the first miss waits for the record";
  // Runs the second try. The record has still not come, so now he answers.
  t.charlie.Poll();
  EXPECT_EQ(ResponseCodes(*t.cb), std::vector<int>{70});
}

TEST(SSU2Relay, MalformedIntroGetsNoAnswer) {
  Trio t;
  t.charlie.Know(t.alice);
  Bytes body = IntroBody(t, 6, t.alice.endpoint);
  // The signature is now one byte short.
  body.resize(body.size() - 1);
  t.cb->HandleRelayIntro(body.data(), body.size());
  // Cuts the intro just before offset 46, the byte with the endpoint's size, so the handler must
  // notice the end before it reads that size.
  body.resize(46);
  t.cb->HandleRelayIntro(body.data(), body.size());
  t.charlie.Poll();
  EXPECT_TRUE(t.cb->payloads.empty());
}

TEST(SSU2Relay, SecondIntroWithTheSameNonceGetsNoAnswer) {
  Trio t;
  t.charlie.Know(t.alice);
  const Bytes body = IntroBody(t, 9, t.alice.endpoint);
  t.cb->HandleRelayIntro(body.data(), body.size());
  // The nonce is already in use from the first call, so the single code 0 below is the answer to
  // that one.
  t.cb->HandleRelayIntro(body.data(), body.size());
  EXPECT_EQ(ResponseCodes(*t.cb), std::vector<int>{0});
}

TEST(SSU2Relay, RefusalsAndForgeriesEndAlicesAttempt) {
  // a response whose signature is not Charlie's
  Trio t;
  ASSERT_TRUE(t.Introduce());
  const uint32_t nonce = t.ab->m_RelaySessions.begin()->first;
  uint8_t block[200];
  // The block is well formed and carries the right nonce, but it is made by Bob's session and so
  // signed with Bob's keys. Only the signature check can tell it from Charlie's answer.
  const size_t size = t.ba->CreateRelayResponseBlock(block, sizeof(block), 0, nonce, 42, true);
  ASSERT_GT(size, 3u);
  // The handler takes the body alone, so the block's 3 bytes of type and size are skipped.
  t.ab->HandleRelayResponse(block + 3, size - 3);
  t.alice.Poll();
  EXPECT_EQ(t.pending->GetState(), eSSU2SessionStateTerminated);
  // an unknown nonce does nothing
  Trio u;
  ASSERT_TRUE(u.Introduce());
  // Byte 5 of the block is byte 2 of the body, the first byte of the nonce. With it flipped, Alice
  // finds no request of hers to match and her attempt stays as it was.
  block[5] ^= 0xFF;
  u.ab->HandleRelayResponse(block + 3, size - 3);
  u.alice.Poll();
  EXPECT_EQ(u.pending->GetState(), eSSU2SessionStateIntroduced);
}

// Alice's session while introduced, and HolePunch datagrams built for it.
struct HolePunchFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(t.Introduce());
    // Taken while the request is still open, because the entry goes once an answer is handled.
    nonce = t.ab->m_RelaySessions.begin()->first;
    t.charlie.Know(t.alice);
    // Charlie's hole punch, sent without the rest of the network
    hp = std::make_shared<SSU2HolePunchSession>(t.charlie, nonce, t.alice.endpoint,
                                                t.alice.Record()->GetSSU2V4Address());
    t.charlie.sessions[hp->GetConnID()] = hp;
    uint8_t block[300];
    const size_t size = t.cb->CreateRelayResponseBlock(block, sizeof(block), 0, nonce, 4242, true);
    ASSERT_GT(size, 0u);
    // Takes the block with its 3-byte header, unlike HandleRelayResponse, which wants the body
    // alone.
    hp->SendHolePunch(block, size);
    ASSERT_EQ(t.charlie.sent.size(), 1u);
    punch = t.charlie.sent.back().bytes;
    // Leaves only later resends to be found in sent.
    t.charlie.sent.clear();
  }
  Trio t;
  uint32_t nonce = 0;
  std::shared_ptr<SSU2HolePunchSession> hp;
  Bytes punch;
};

TEST_F(HolePunchFixture, HolePunchBeforeTheResponseStartsTheHandshake) {
  EXPECT_TRUE(t.pending->ProcessHolePunch(punch.data(), punch.size()));
  EXPECT_EQ(t.pending->GetState(), eSSU2SessionStateSessionRequestSent);
  // The token 4242 from the block inside the hole punch is stored for Charlie's endpoint.
  EXPECT_EQ(t.alice.outgoingTokens[t.pending->GetRemoteEndpoint()].first, 4242u);
  EXPECT_EQ(t.pending->GetDestConnID(), hp->GetSourceConnID());
  // Taken after the hole punch has started the handshake; the late response must not add a second
  // SessionRequest.
  const size_t sent = t.alice.sent.size();
  // the response through Bob then finds the attempt under way
  uint8_t block[300];
  const size_t size = t.cb->CreateRelayResponseBlock(block, sizeof(block), 0, nonce, 4242, true);
  t.ab->HandleRelayResponse(block + 3, size - 3);
  t.alice.Poll();
  EXPECT_EQ(t.alice.sent.size(), sent);
  EXPECT_EQ(t.pending->GetState(), eSSU2SessionStateSessionRequestSent);
}

TEST_F(HolePunchFixture, WrongTypeOrShortHolePunchIsRefused) {
  Bytes wrongType = punch;
  // Masking is an XOR, so flipping a bit of the masked byte flips the same bit of the plain one:
  // 11 ^ 10 is 1, and the type unmasks to 10 instead of 11.
  wrongType[12] ^= 11 ^ 10;  // the type byte under an unchanged mask
  EXPECT_FALSE(t.pending->ProcessHolePunch(wrongType.data(), wrongType.size()));
  // 47 bytes whose header unmasks to a HolePunch
  Bytes shortOne(47, 0x42);
  SSU2Header h;
  h.SetConnID(t.pending->GetSourceConnID());
  h.SetType(eSSU2HolePunch);
  // The mask is drawn from the datagram's last 24 bytes, here from offset 23 on. The tail must
  // therefore be final before this call, and copying the 16 header bytes to the front afterwards
  // does not disturb it.
  MaskHeader(h, t.alice.introKey, t.alice.introKey, shortOne.data() + shortOne.size());
  std::memcpy(shortOne.data(), h.buf, 16);
  EXPECT_FALSE(t.pending->ProcessHolePunch(shortOne.data(), shortOne.size()));
  Bytes forged = punch;
  // Type and length stay right, but with one bit changed the sealed part no longer opens.
  forged[40] ^= 1;
  EXPECT_FALSE(t.pending->ProcessHolePunch(forged.data(), forged.size()));
  // A bad hole punch does not end the attempt, so a genuine one or the response through Bob can
  // still start the handshake.
  EXPECT_EQ(t.pending->GetState(), eSSU2SessionStateIntroduced);
}

TEST_F(HolePunchFixture, AtMostFourHolePunchesGoOutOneToOneAndAHalfSecondsApart) {
  std::vector<std::chrono::steady_clock::time_point> times;
  // Stands for the first hole punch, which SetUp has just sent. It is taken slightly after that
  // send, so the first gap can measure a little short; the lower bound of 990 ms leaves room for
  // this.
  times.push_back(std::chrono::steady_clock::now());
  ASSERT_TRUE(t.charlie.RunUntil(
      [&] {
        while (!t.charlie.sent.empty()) {
          t.charlie.sent.erase(t.charlie.sent.begin());
          times.push_back(std::chrono::steady_clock::now());
        }
        // Three resends and the first send make the four expected times.
        return hp->GetNumResends() >= 3;
      },
      std::chrono::seconds(30)));
  // An io_context that has stopped returns from run_for at once, so without the restart the two
  // seconds would pass unwatched.
  t.charlie.service.restart();
  t.charlie.service.run_for(std::chrono::seconds(2));  // nothing is armed any more
  EXPECT_TRUE(t.charlie.sent.empty());
  ASSERT_EQ(times.size(), 4u);
  // The timer is drawn between 1000 and 1499 ms; a timer that fires late on a
  // busy machine stretches a gap, which 250 ms of slack allow for.
  for (size_t i = 1; i < times.size(); i++) {
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(990)) << i;
    EXPECT_LE(times[i] - times[i - 1], std::chrono::milliseconds(1500 + 250)) << i;
  }
}

TEST(SSU2RelayBlocks, ConnectionIDsOfANonce) {
  // the nonce's bytes 01 02 03 04 twice, read in header order
  const uint8_t c[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  // Read as little-endian, these bytes give 0x0403020104030201, so the nonce goes in with its high
  // byte first although the ID itself is little-endian.
  EXPECT_EQ(NonceConnID(0x01020304), bufle64toh(c));
}

}  // namespace
