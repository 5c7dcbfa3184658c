// The four relay and peer-test signatures against an independent reading in
// Python (tests/transport/py/ssu2_signed.py, Ed25519 of `cryptography`):
// what our sessions sign verifies there, what the reading signs is accepted
// by our sessions, and a changed field fails on both sides.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "SSU2RelayNet.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/Hex.h"
#include "common/PyRunner.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2RelayBlocks.h"

namespace {

using namespace i2p::transport;
using namespace ssu2relay;
using testutil::FromHex;
using testutil::ToHex;
namespace pt = boost::property_tree;

constexpr char kSignedScript[] = "transport/py/ssu2_signed.py";
constexpr uint32_t kSignedTag = 0x01020304;
constexpr uint8_t kBlkRelayRequest = 7, kSignedBlkRelayResponse = 8, kSignedBlkPeerTest = 10;

// Three routers in memory, Bob linked to Alice and to Charlie, Bob serving
// Charlie's relay tag.
struct SignedTrio {
  SignedTrio()
      : alice(net.Add(41, "45.42.0.1", 21001)), bob(net.Add(42, "45.42.0.2", 21002)),
        charlie(net.Add(43, "45.42.0.3", 21003)) {
    std::tie(ab, ba) = net.Link(alice, bob);
    std::tie(cb, bc) = net.Link(charlie, bob);
    bob.AddRelay(kSignedTag, bc);
  }
  // Alice's attempt through Bob, as the server starts it.
  std::shared_ptr<LinkedSession> Introduce() {
    auto pending =
        std::make_shared<LinkedSession>(alice, charlie.Record(), charlie.Record()->GetSSU2V4Address());
    pending->WaitForIntroduction();
    return ab->Introduce(pending, kSignedTag) ? pending : nullptr;
  }

  Net net;
  RelayHost &alice, &bob, &charlie;
  std::shared_ptr<LinkedSession> ab, ba, cb, bc;
};

std::string Hex(const i2p::data::IdentHash& h) { return ToHex(h.data(), 32); }
std::string PublicOf(const RelayHost& host) { return ToHex(host.keys.GetPublic()->GetSigningPublicKeyBuffer(), 32); }
std::string SeedOf(const RelayHost& host) { return ToHex(host.keys.GetSigningPrivateKey(), 32); }

// One JSON request: the command and kind, then the given "name": value pairs
// (values already in JSON).
std::string Request(const std::string& cmd, const std::string& kind,
                    const std::vector<std::pair<std::string, std::string> >& fields) {
  std::ostringstream s;
  s << "{\"cmd\": \"" << cmd << "\", \"kind\": \"" << kind << "\"";
  for (const auto& [name, value] : fields) s << ", \"" << name << "\": " << value;
  s << "}";
  return s.str();
}
std::string Quoted(const std::string& v) { return "\"" + v + "\""; }

pt::ptree ParseSigned(const std::string& line) {
  pt::ptree t;
  std::istringstream in(line);
  pt::read_json(in, t);
  return t;
}

// A copy of a signed body with one byte of its timestamp changed (a field
// every one of the four signatures covers).
Bytes Tampered(Bytes body, size_t timestampOffset) {
  body.at(timestampOffset + 3) ^= 1;
  return body;
}

// Body offsets of the timestamp: RelayRequest (flag, nonce, tag),
// RelayResponse (flag, code, nonce), the peer-test data (version, nonce).
constexpr size_t kRequestTime = 9, kResponseTime = 6, kPeerTestTime = 5;

// The peer-test data in a PeerTest block body: after message number, code
// and flag, and for messages 2 and 4 a router hash.
Bytes PeerTestData(const Bytes& block) {
  const size_t offset = (block.at(0) == 2 || block.at(0) == 4) ? 35 : 3;
  return Bytes(block.begin() + offset, block.end());
}

// The body of a PeerTest block as Bob sends it on: message msg (2 or 4)
// with a router's hash and the data.
Bytes BobsPeerTestBody(uint8_t msg, const i2p::data::IdentHash& hash, const Bytes& data) {
  Bytes block(SSU2_PEER_TEST_BLOCK_HEADER_SIZE + 32 + data.size());
  const size_t size = CreatePeerTestBlock(block.data(), block.size(), msg, eSSU2PeerTestCodeAccept, hash.data(),
                                          data.data(), data.size());
  return Bytes(block.begin() + 3, block.begin() + size);
}

std::vector<Bytes> PeerTestBlocks(const LinkedSession& s, int msg) {
  std::vector<Bytes> out;
  for (auto& b : s.SentBlocks(kSignedBlkPeerTest))
    if (!b.empty() && b[0] == msg) out.push_back(b);
  return out;
}

TEST(SSU2SignedPython, OurFourSignaturesVerifyInThePythonReading) {
  // RelayRequest (Alice's), RelayResponse (Charlie's accept, Bob's refusal)
  SignedTrio relay;
  relay.charlie.Know(relay.alice);
  ASSERT_NE(relay.Introduce(), nullptr);
  relay.net.Run();
  const auto requests = relay.ab->SentBlocks(kBlkRelayRequest);
  const auto responses = relay.cb->SentBlocks(kSignedBlkRelayResponse);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);
  ASSERT_EQ(responses[0].at(1), eSSU2RelayResponseCodeAccept);
  SignedTrio refused;
  auto pending = std::make_shared<LinkedSession>(refused.alice, refused.charlie.Record(),
                                                 refused.charlie.Record()->GetSSU2V4Address());
  pending->WaitForIntroduction();
  ASSERT_TRUE(refused.ab->Introduce(pending, kSignedTag + 1));
  refused.net.Run();
  const auto bobs = refused.ba->SentBlocks(kSignedBlkRelayResponse);
  ASSERT_EQ(bobs.size(), 1u);
  ASSERT_EQ(bobs[0].at(1), eSSU2RelayResponseCodeBobRelayTagNotFound);

  // PeerTest: Alice's in message 1, Charlie's in message 3
  SignedTrio peer;
  peer.charlie.routers.erase(peer.alice.Hash());  // Charlie learns of Alice through Bob
  peer.alice.routers.erase(peer.charlie.Hash());
  peer.alice.testingV4 = true;
  peer.ab->SendPeerTest();
  peer.net.Run();
  const auto ones = PeerTestBlocks(*peer.ab, 1);
  const auto threes = PeerTestBlocks(*peer.cb, 3);
  ASSERT_EQ(ones.size(), 1u);
  ASSERT_EQ(threes.size(), 1u);

  struct Case {
    const char* name;
    std::string kind;
    const RelayHost& signer;
    Bytes body;
    size_t timestamp;
    std::vector<std::pair<std::string, std::string> > hashes;
  } cases[] = {
      {"RelayRequest", "relay_request", relay.alice, requests[0], kRequestTime,
       {{"bob_hash", Quoted(Hex(relay.bob.Hash()))}, {"charlie_hash", Quoted(Hex(relay.charlie.Hash()))}}},
      {"RelayResponse of Charlie", "relay_response", relay.charlie, responses[0], kResponseTime,
       {{"bob_hash", Quoted(Hex(relay.bob.Hash()))}}},
      {"RelayResponse of Bob", "relay_response", refused.bob, bobs[0], kResponseTime,
       {{"bob_hash", Quoted(Hex(refused.bob.Hash()))}}},
      {"PeerTest of Alice", "peer_test_alice", peer.alice, PeerTestData(ones[0]), kPeerTestTime,
       {{"bob_hash", Quoted(Hex(peer.bob.Hash()))}}},
      {"PeerTest of Charlie", "peer_test_charlie", peer.charlie, PeerTestData(threes[0]), kPeerTestTime,
       {{"bob_hash", Quoted(Hex(peer.bob.Hash()))}, {"alice_hash", Quoted(Hex(peer.alice.Hash()))}}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases)
    for (const Bytes& body : {c.body, Tampered(c.body, c.timestamp)}) {
      auto fields = c.hashes;
      fields.emplace_back("public", Quoted(PublicOf(c.signer)));
      fields.emplace_back("body", Quoted(ToHex(body)));
      lines.push_back(Request("verify", c.kind, fields));
    }
  auto res = testutil::RunPythonScript(kSignedScript, lines, true);
  ASSERT_PY_OK(res);
  ASSERT_EQ(res.lines.size(), lines.size());
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_TRUE(ParseSigned(res.lines[2 * i]).get<bool>("valid")) << cases[i].name;
    EXPECT_FALSE(ParseSigned(res.lines[2 * i + 1]).get<bool>("valid")) << cases[i].name << ", changed";
  }
}

// A request that the reading sign as signer, with the given fields.
std::string SignRequest(const std::string& kind, const RelayHost& signer,
                        std::vector<std::pair<std::string, std::string> > fields) {
  fields.emplace_back("seed", Quoted(SeedOf(signer)));
  return Request("sign", kind, fields);
}

// The reading's signature, and the body it built around it, of a sign request.
#define ASSERT_SIGNED_BY_READING(body, request)                           \
  do {                                                                    \
    auto res = testutil::RunPythonScript(kSignedScript, {request}, true);       \
    ASSERT_PY_OK(res);                                                    \
    ASSERT_EQ(res.lines.size(), 1u);                                      \
    body = FromHex(ParseSigned(res.lines[0]).get<std::string>("body"));         \
  } while (0)

std::string Now() { return std::to_string(i2p::util::GetSecondsSinceEpoch()); }

TEST(SSU2SignedPython, CharlieAcceptsTheReadingsRelayRequest) {
  for (bool tamper : {false, true}) {
    SignedTrio t;
    t.charlie.Know(t.alice);
    Bytes request;
    ASSERT_SIGNED_BY_READING(request, SignRequest(
        "relay_request", t.alice,
        {{"bob_hash", Quoted(Hex(t.bob.Hash()))}, {"charlie_hash", Quoted(Hex(t.charlie.Hash()))},
         {"nonce", "3141"}, {"tag", std::to_string(kSignedTag)}, {"timestamp", Now()}, {"version", "2"},
         {"endpoint", "\"45.42.0.1:21001\""}}));
    ASSERT_GT(request.size(), 15u);
    // RelayIntro: flag, Alice's hash, then her request after its flag
    const Bytes signedRequest = tamper ? Tampered(request, kRequestTime) : request;
    Bytes intro(1, 0);
    intro.insert(intro.end(), t.alice.Hash().data(), t.alice.Hash().data() + 32);
    intro.insert(intro.end(), signedRequest.begin() + 1, signedRequest.end());
    t.cb->HandleRelayIntro(intro.data(), intro.size());
    const auto responses = t.cb->SentBlocks(kSignedBlkRelayResponse);
    ASSERT_EQ(responses.size(), 1u) << tamper;
    EXPECT_EQ(responses[0].at(1), tamper ? eSSU2RelayResponseCodeCharlieSignatureFailure
                                         : eSSU2RelayResponseCodeAccept);
  }
}

TEST(SSU2SignedPython, AliceAcceptsTheReadingsRelayResponse) {
  for (bool tamper : {false, true}) {
    SignedTrio t;
    auto pending = t.Introduce();
    ASSERT_NE(pending, nullptr);
    const uint32_t nonce = t.ab->m_RelaySessions.begin()->first;
    Bytes response;
    ASSERT_SIGNED_BY_READING(response, SignRequest(
        "relay_response", t.charlie,
        {{"bob_hash", Quoted(Hex(t.bob.Hash()))}, {"code", "0"}, {"nonce", std::to_string(nonce)},
         {"timestamp", Now()}, {"endpoint", "\"45.42.0.3:21003\""}, {"token", "\"0102030405060708\""}}));
    ASSERT_GT(response.size(), 12u);
    const Bytes body = tamper ? Tampered(response, kResponseTime) : response;
    t.ab->HandleRelayResponse(body.data(), body.size());
    t.alice.Poll();
    EXPECT_EQ(pending->GetState(), tamper ? eSSU2SessionStateTerminated : eSSU2SessionStateSessionRequestSent)
        << tamper;
  }
}

TEST(SSU2SignedPython, CharlieAcceptsTheReadingsPeerTestOfAlice) {
  for (bool tamper : {false, true}) {
    SignedTrio t;
    t.charlie.Know(t.alice);
    Bytes data;
    ASSERT_SIGNED_BY_READING(data, SignRequest("peer_test_alice", t.alice,
                     {{"bob_hash", Quoted(Hex(t.bob.Hash()))}, {"nonce", "2718"}, {"timestamp", Now()},
                      {"endpoint", "\"45.42.0.1:21001\""}}));
    ASSERT_GT(data.size(), 10u);
    // message 2: Bob passes Alice's data on with her hash
    const Bytes block = BobsPeerTestBody(2, t.alice.Hash(), tamper ? Tampered(data, kPeerTestTime) : data);
    t.cb->HandlePeerTest(block.data(), block.size());
    const auto threes = PeerTestBlocks(*t.cb, 3);
    ASSERT_EQ(threes.size(), 1u) << tamper;
    EXPECT_EQ(threes[0].at(1), tamper ? eSSU2PeerTestCodeCharlieAliceIsBanned : eSSU2PeerTestCodeAccept);
  }
}

TEST(SSU2SignedPython, AliceAcceptsTheReadingsPeerTestOfCharlie) {
  for (bool tamper : {false, true}) {
    SignedTrio t;
    t.alice.Know(t.charlie);
    t.alice.testingV4 = true;
    t.ab->SendPeerTest();
    const auto ones = PeerTestBlocks(*t.ab, 1);
    ASSERT_EQ(ones.size(), 1u);
    const uint32_t nonce = bufbe32toh(PeerTestData(ones[0]).data() + 1);
    Bytes data;
    ASSERT_SIGNED_BY_READING(data, SignRequest("peer_test_charlie", t.charlie,
                     {{"bob_hash", Quoted(Hex(t.bob.Hash()))}, {"alice_hash", Quoted(Hex(t.alice.Hash()))},
                      {"nonce", std::to_string(nonce)}, {"timestamp", Now()},
                      {"endpoint", "\"45.42.0.1:21001\""}}));
    ASSERT_GT(data.size(), 10u);
    // message 4: Bob's answer with Charlie's hash and data
    const Bytes block = BobsPeerTestBody(4, t.charlie.Hash(), tamper ? Tampered(data, kPeerTestTime) : data);
    t.ab->HandlePeerTest(block.data(), block.size());
    t.alice.Poll();
    // Alice's test goes on with Charlie only when his signature holds
    std::shared_ptr<const i2p::data::IdentityEx> with;
    for (const auto& [id, session] : t.alice.sessions)
      if (session->GetState() == eSSU2SessionStatePeerTest) with = session->GetRemoteIdentity();
    EXPECT_EQ(with != nullptr, !tamper);
    if (with) EXPECT_EQ(with->GetIdentHash(), t.charlie.Hash());
  }
}

}  // namespace
