// Ratchet messages between our sessions and the independent Python model,
// both ways: what we make, the model opens; what the model makes, we open.

#include <gtest/gtest.h>

#include <cstring>

#include "RatchetModel.h"
#include "RatchetTestDestination.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "crypto/Noise.h"
#include "data/LocalLeaseSet.h"
#include "garlic/RatchetPayload.h"

using namespace i2p::garlic;
using ratchettest::Bytes;
using ratchettest::DataMessage;
using ratchettest::ModelError;
using RatchetClock = ratchettest::TestClock;
using RatchetPeer = ratchettest::TestDestination;
using ratchettest::Tree;
using ratchettest::Unhex;
using Session = ECIESX25519AEADRatchetSession;

namespace {

// Checks our ratchet sessions against an outside model by passing messages in hex. Each run of the
// model takes a batch of commands, and the session it plays is kept in a state file, so a later
// command or run can continue the handshake an earlier one began. The parametrised tests go from
// New Session through replies to Existing Session messages, once with our side as initiator and
// once as responder. The remaining tests cover messages that stand outside such an exchange.
// Content is compared as hex of the clove bodies.
Bytes Whole(const std::shared_ptr<i2p::I2NPMessage>& m) {
  return Bytes(m->GetBuffer(), m->GetBuffer() + m->GetLength());
}

// Leaves out the I2NP header, to match the body_hex the model reports for a clove.
Bytes PayloadOf(const std::shared_ptr<i2p::I2NPMessage>& m) {
  return Bytes(m->GetPayload(), m->GetPayload() + m->GetPayloadLength());
}

// A message the model made, as it arrives here.
std::shared_ptr<i2p::I2NPMessage> FromModel(const Tree& t) {
  auto bytes = Unhex(t.get<std::string>("i2np_hex"));
  return i2p::CreateI2NPMessage(bytes.data(), bytes.size());
}

std::vector<std::string> BlockNames(const Tree& t) {
  std::vector<std::string> names;
  // A JSON array becomes a property tree whose children have empty keys, so each block is the
  // second half of its pair.
  for (const auto& b : t.get_child("blocks")) names.push_back(b.second.get<std::string>("name"));
  return names;
}

// The clove blocks of an answer, in order.
std::vector<Tree> Cloves(const Tree& t) {
  std::vector<Tree> cloves;
  // Type 11 is the clove block. The test on the type comes first because get_child throws where a
  // block has no clove.
  for (const auto& b : t.get_child("blocks"))
    if (b.second.get<int>("type") == 11) cloves.push_back(b.second.get_child("clove"));
  return cloves;
}

// Model answers must not be errors; a missing ML-KEM set in the model's
// cryptography skips the test.
#define ASSERT_ANSWER(t)                                                               \
  do {                                                                                 \
    if (ratchettest::LacksMLKEM(t)) ORACLE_UNAVAILABLE(ModelError(t));                 \
    ASSERT_EQ(ModelError(t), "");                                                      \
  } while (0)

// Owns a temporary directory for the model's state files and removes it at scope end, so it must
// outlive each run that uses them.
struct Scratch {
  Scratch() : dir(testutil::MakeTempDir("ratchet_model")) {}
  ~Scratch() { testutil::RemoveTree(dir); }
  std::string File(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Holds 21 bytes, not a multiple of 16, in lower case because it is compared directly with Hex
// output.
const char* kModelPayload = "00112233445566778899aabbccddeeff0102030405";

}  // namespace

// The parameter is the encryption type: 4 is the plain one, and the model must report those above
// 4 as hybrid.
class RatchetModelInterop : public ::testing::TestWithParam<uint16_t> {};

// Our initiator, the model's responder.
TEST_P(RatchetModelInterop, OurInitiatorModelResponder) {
  uint16_t type = GetParam();
  RatchetClock clock;
  Scratch scratch;
  RatchetPeer alice({type});
  // A hybrid bob lists type 4 as well, so type 6 gives {6, 4}, while plain bob has {4} alone.
  RatchetPeer bob(type == 4 ? std::vector<uint16_t>{4} : std::vector<uint16_t>{type, 4});
  auto a = alice.SessionTo(bob, type);
  auto first = DataMessage(64, 5);
  auto ns = a->WrapSingleMessage(first);
  ASSERT_TRUE(ns);

  std::string state = scratch.File("responder.json");
  // The order within the batch matters: open-ns writes the state that make-nsr then reads.
  std::vector<std::vector<std::string>> requests{
      {"open-ns", "--priv", ratchettest::Hex(bob.PrivateKey(type)), "--type", std::to_string(type), "--msg",
       ratchettest::Hex(Whole(ns)), "--state-out", state},
      {"make-nsr", "--state", state, "--seed", "nsr1", "--i2np-payload", kModelPayload}};
  // Bob holds two keys when hybrid, so the model, standing in for him, is given the type 4 private
  // key too.
  if (type > 4) requests[0].insert(requests[0].end(), {"--priv4", ratchettest::Hex(bob.PrivateKey(4))});
  if (type == 4)  // the model makes repeated replies of plain sessions only
    requests.push_back({"make-nsr", "--state", state, "--seed", "nsr2", "--i2np-payload", "77"});
  auto res = ratchettest::RunModel(requests);
  ASSERT_MODEL_OK(res);
  const auto& opened = res.trees[0];
  ASSERT_ANSWER(opened);
  EXPECT_EQ(opened.get<int>("type"), type);
  EXPECT_EQ(opened.get<bool>("hybrid"), type > 4);
  EXPECT_FALSE(opened.get<bool>("one_time"));
  EXPECT_EQ(opened.get<std::string>("static_key"), ratchettest::Hex(alice.GetEncryptionPublicKey(type), 32));
  // the first message: DateTime, our lease set, the message; no ack request, no Ack
  auto names = BlockNames(opened);
  // The first three blocks are fixed and more may follow, so the loop below looks through all of
  // them for acks.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "DateTime");
  EXPECT_EQ(names[1], "GarlicClove");
  EXPECT_EQ(names[2], "GarlicClove");
  for (const auto& n : names) {
    EXPECT_NE(n, "AckRequest");
    EXPECT_NE(n, "Ack");
  }
  auto cloves = Cloves(opened);
  ASSERT_EQ(cloves.size(), 2u);
  EXPECT_EQ(cloves[0].get<int>("i2np_type"), i2p::eI2NPDatabaseStore);
  EXPECT_EQ(cloves[0].get<int>("store.store_type"), 3);
  EXPECT_EQ(cloves[0].get<std::string>("store.key"), ratchettest::Hex(alice.GetIdentHash(), 32));
  // The stored lease set must equal alice's own buffer byte for byte.
  EXPECT_EQ(cloves[0].get<std::string>("store.data_hex"),
            ratchettest::Hex(alice.GetLeaseSet()->GetBuffer(), alice.GetLeaseSet()->GetBufferLen()));
  EXPECT_EQ(cloves[1].get<std::string>("delivery"), "destination");
  EXPECT_EQ(cloves[1].get<std::string>("destination_hash"), ratchettest::Hex(bob.GetIdentHash(), 32));
  EXPECT_EQ(cloves[1].get<std::string>("body_hex"), ratchettest::Hex(PayloadOf(first)));
  EXPECT_EQ(cloves[1].get<uint32_t>("msg_id"), first->GetMsgID());

  // the model's replies opened here
  for (size_t i = 1; i < res.trees.size(); i++) {
    ASSERT_ANSWER(res.trees[i]);
    ASSERT_TRUE(ratchettest::Deliver(alice, FromModel(res.trees[i]))) << "reply " << i;
    // The first reply establishes the session; for type 4 the repeated one must still be readable
    // and leave that state as it is.
    EXPECT_EQ(a->GetState(), Session::eSessionStateEstablished);
    EXPECT_EQ(ratchettest::Hex(alice.cloves.back().body), i == 1 ? kModelPayload : "77");
  }

  // our Existing Session opened by the model, the model's opened here
  auto es = DataMessage(100, 9);
  // Wrapped after a reply has been handled, so it goes out as an Existing Session message.
  auto esMsg = a->WrapSingleMessage(es);
  ASSERT_TRUE(esMsg);
  // A new run picks up the handshake from the same state file, which the first batch left behind.
  auto res2 = ratchettest::RunModel({
      {"open-es", "--state", state, "--msg", ratchettest::Hex(Whole(esMsg))},
      {"make-es", "--state", state, "--index", "0", "--i2np-payload", "a0a1a2"},
      {"make-es", "--state", state, "--index", "5", "--i2np-payload", "b0b1b2"},
  });
  ASSERT_MODEL_OK(res2);
  ASSERT_ANSWER(res2.trees[0]);
  // Our first message on the established session must use the first tag of its set.
  EXPECT_EQ(res2.trees[0].get<int>("tag_index"), 0);
  auto esCloves = Cloves(res2.trees[0]);
  // One clove: the lease set that went with the first message is not sent again.
  ASSERT_EQ(esCloves.size(), 1u);
  EXPECT_EQ(esCloves[0].get<std::string>("body_hex"), ratchettest::Hex(PayloadOf(es)));
  // out of order: index 5 before index 0
  ASSERT_TRUE(ratchettest::Deliver(alice, FromModel(res2.trees[2])));
  EXPECT_EQ(ratchettest::Hex(alice.cloves.back().body), "b0b1b2");
  ASSERT_TRUE(ratchettest::Deliver(alice, FromModel(res2.trees[1])));
  EXPECT_EQ(ratchettest::Hex(alice.cloves.back().body), "a0a1a2");
  // The late message was handled by the session that began the exchange, not by another one.
  EXPECT_EQ(alice.cloves.back().session, a);
}

// The model's initiator, our responder, with a repeated reply.
TEST_P(RatchetModelInterop, ModelInitiatorOurResponder) {
  uint16_t type = GetParam();
  testutil::LogCapture log;
  RatchetClock clock;
  Scratch scratch;
  RatchetPeer bob(type == 4 ? std::vector<uint16_t>{4} : std::vector<uint16_t>{type, 4});
  std::string state = scratch.File("initiator.json");
  auto res = ratchettest::RunModel(
      {{"make-ns", "--peer-pub", ratchettest::Hex(bob.GetEncryptionPublicKey(type), 32), "--type",
        std::to_string(type), "--seed", "alice", "--state-out", state, "--i2np-payload",
        kModelPayload, "--i2np-msg-id", "4242"}});
  ASSERT_MODEL_OK(res);
  const auto& ns = res.trees[0];
  ASSERT_ANSWER(ns);
  // The model's static key is what identifies the session on bob's side, so it is kept for the
  // lookup below.
  auto aliceStatic = Unhex(ns.get<std::string>("static_key"));
  ASSERT_TRUE(ratchettest::Deliver(bob, FromModel(ns)));
  EXPECT_EQ(ratchettest::Hex(bob.cloves.back().body), kModelPayload);
  EXPECT_EQ(bob.cloves.back().msgID, 4242u);
  auto b = bob.SessionFor(aliceStatic.data());
  // Opening the New Session must already have created a session, since bob needs it to reply.
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), type);

  auto r1 = DataMessage(40, 1), r2 = DataMessage(41, 2);
  // Declarators are initialised left to right, so nsr1 takes tag 0 and nsr2 tag 1. Nothing has
  // arrived from the initiator in between, so both are New Session Replies.
  auto nsr1 = b->WrapSingleMessage(r1), nsr2 = b->WrapSingleMessage(r2);
  ASSERT_TRUE(nsr1 && nsr2);
  // Both replies are opened before make-es, which needs the keys they lead to in the state file.
  auto res2 = ratchettest::RunModel({
      {"open-nsr", "--state", state, "--msg", ratchettest::Hex(Whole(nsr1))},
      {"open-nsr", "--state", state, "--msg", ratchettest::Hex(Whole(nsr2))},
      {"make-es", "--state", state, "--index", "0", "--i2np-payload", "c0c1"},
  });
  ASSERT_MODEL_OK(res2);
  for (int i = 0; i < 2; i++) {
    const auto& reply = res2.trees[i];
    ASSERT_ANSWER(reply);
    EXPECT_EQ(reply.get<int>("tag_index"), i);
    auto cloves = Cloves(reply);
    ASSERT_EQ(cloves.size(), 1u);
    // Reply 0 carries r1 and reply 1 carries r2; their lengths of 40 and 41 bytes also tell them
    // apart.
    EXPECT_EQ(cloves[0].get<std::string>("body_hex"), ratchettest::Hex(PayloadOf(i ? r2 : r1)));
    EXPECT_EQ(BlockNames(reply)[0], "DateTime");
  }
  // both replies lead to one chaining key, so one pair of tag sets
  EXPECT_EQ(res2.trees[0].get<std::string>("ck"), res2.trees[1].get<std::string>("ck"));
  EXPECT_EQ(res2.trees[0].get<std::string>("k_ab"), res2.trees[1].get<std::string>("k_ab"));
  // The handshake hash takes in each reply's own bytes, so it differs although the chaining key is
  // shared.
  EXPECT_NE(res2.trees[0].get<std::string>("h"), res2.trees[1].get<std::string>("h"));

  ASSERT_ANSWER(res2.trees[2]);
  // This first Existing Session message shows bob that a reply got through, and his session is
  // established after it.
  ASSERT_TRUE(ratchettest::Deliver(bob, FromModel(res2.trees[2])));
  EXPECT_EQ(ratchettest::Hex(bob.cloves.back().body), "c0c1");
  EXPECT_EQ(b->GetState(), Session::eSessionStateEstablished);

  auto es = DataMessage(77, 3);
  // Bob now writes on the established session, so the model must read this with open-es and not
  // open-nsr.
  auto esMsg = b->WrapSingleMessage(es);
  ASSERT_TRUE(esMsg);
  auto res3 = ratchettest::RunModel({{"open-es", "--state", state, "--msg", ratchettest::Hex(Whole(esMsg))}});
  ASSERT_MODEL_OK(res3);
  ASSERT_ANSWER(res3.trees[0]);
  auto cloves = Cloves(res3.trees[0]);
  ASSERT_EQ(cloves.size(), 1u);
  EXPECT_EQ(cloves[0].get<std::string>("delivery"), "local");
  EXPECT_EQ(cloves[0].get<std::string>("body_hex"), ratchettest::Hex(PayloadOf(es)));
}

// Runs both parametrised tests once for each of the three types.
INSTANTIATE_TEST_SUITE_P(CryptoTypes, RatchetModelInterop, ::testing::Values(4, 6, 7));

// The model's one-time New Session, and one whose payload carries a next-key
// block, which has no place before the session exists.
TEST(RatchetModelMessages, OneTimeAndMisplacedNextKey) {
  testutil::LogCapture log;
  RatchetClock clock;
  RatchetPeer bob({4});
  std::string peer = ratchettest::Hex(bob.GetEncryptionPublicKey(4), 32);
  // The next-key block stands before the clove on purpose: the clove can be delivered only if
  // reading goes on past the misplaced block. The clove expires 8 s after the time given in the
  // first block.
  std::string blocks =
      "[{\"type\": 0, \"seconds\": 1700000000},"
      " {\"type\": 7, \"flags\": 1, \"key_id\": 0, \"public_key\": \"" + peer + "\"},"
      " {\"type\": 11, \"clove\": {\"delivery\": \"local\", \"i2np_type\": 20, \"msg_id\": 9,"
      "  \"expiration\": 1700000008, \"body_hex\": \"d0d1d2\"}}]";
  auto res = ratchettest::RunModel({
      {"make-ns", "--peer-pub", peer, "--one-time", "--seed", "anon", "--i2np-payload", "e0e1"},
      {"make-ns", "--peer-pub", peer, "--seed", "keyed", "--blocks", blocks},
  });
  ASSERT_MODEL_OK(res);
  ASSERT_ANSWER(res.trees[0]);
  ASSERT_TRUE(ratchettest::Deliver(bob, FromModel(res.trees[0])));
  EXPECT_EQ(ratchettest::Hex(bob.cloves.back().body), "e0e1");
  // Checked before the second message comes in, so the single session counted at the end must
  // belong to that one.
  EXPECT_TRUE(bob.GetECIESx25519Sessions().empty());  // nobody to answer

  clock.Advance(1000);
  ASSERT_ANSWER(res.trees[1]);
  ASSERT_TRUE(ratchettest::Deliver(bob, FromModel(res.trees[1])));
  // The block is reported in the log, yet the message is still accepted and its sender gets a
  // session.
  EXPECT_TRUE(log.WaitFor("Garlic: Unexpected next key block"));
  EXPECT_EQ(ratchettest::Hex(bob.cloves.back().body), "d0d1d2");  // the rest of the payload is read
  EXPECT_EQ(bob.cloves.back().msgID, 9u);
  EXPECT_EQ(bob.GetECIESx25519Sessions().size(), 1u);
}

// The model's one-shot messages: under a registered key and tag, and to a
// router's static key.
TEST(RatchetModelMessages, OneShotsOpenedHere) {
  RatchetPeer dest({4});
  uint8_t key[32];
  // Gives the bytes 0x30 to 0x4f, all different, so a key with bytes out of order would not match.
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0x30 + i);
  Bytes tag{9, 8, 7, 6, 5, 4, 3, 2};
  uint64_t tag64;
  // Copies the tag in memory order, with no conversion to a number, so the eight bytes are the
  // same as those the model puts in its message on any host.
  std::memcpy(&tag64, tag.data(), 8);
  // Must come before delivery, since a message under an unregistered tag has no key to be opened
  // with.
  dest.AddECIESx25519Key(key, tag64);
  auto res = ratchettest::RunModel({
      {"make-oneshot", "--key", ratchettest::Hex(key, 32), "--tag", ratchettest::Hex(tag), "--i2np-payload", "f0f1f2",
       "--i2np-msg-id", "77"},
      {"make-router", "--router-pub", ratchettest::Hex(dest.GetEncryptionPublicKey(4), 32), "--seed", "r",
       "--i2np-payload", "f3f4"},
  });
  ASSERT_MODEL_OK(res);
  ASSERT_ANSWER(res.trees[0]);
  ASSERT_TRUE(ratchettest::Deliver(dest, FromModel(res.trees[0])));
  EXPECT_EQ(ratchettest::Hex(dest.cloves.back().body), "f0f1f2");
  EXPECT_EQ(dest.cloves.back().msgID, 77u);

  ASSERT_ANSWER(res.trees[1]);
  i2p::crypto::NoiseSymmetricState init;
  // Noise N has a one-way handshake in which the recipient's static key is known beforehand, so
  // the state starts from dest's public key.
  i2p::crypto::InitNoiseNState(init, dest.GetEncryptionPublicKey(4));
  auto incoming = std::make_shared<RouterIncomingRatchetSession>(&dest, init);
  // Takes the message body without its I2NP header and hands it straight to the incoming session,
  // without going through Deliver.
  auto body = Unhex(res.trees[1].get<std::string>("body_hex"));
  ASSERT_TRUE(incoming->HandleNextMessage(body.data(), body.size()));
  // The session was given dest as its owner, so the clove it reads ends up in dest's list like the
  // earlier one.
  EXPECT_EQ(ratchettest::Hex(dest.cloves.back().body), "f3f4");
}
