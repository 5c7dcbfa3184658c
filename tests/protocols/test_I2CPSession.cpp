// The I2CP server, its sessions and their message handlers, with the
// destinations replaced by a double that writes down what it is handed:
// the Python client's scenarios (a second reading of the protocol) in
// single-thread mode and with the destinations on a thread of their own,
// and a client of our own for what needs its reads timed.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "I2CPTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Config.h"
#include "common/Hex.h"
#include "common/LogCapture.h"
#include "common/Options.h"
#include "common/PyRunner.h"
#include "common/Wait.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "protocols/i2cp/I2CPMessages.h"
#include "router/RouterContext.h"
#include "BuildTestHelpers.h"
#include "version.h"

namespace {

using namespace i2p::client;
using namespace i2cptest;
using boost::property_tree::ptree;

std::string Hex(const Bytes& b) { return testutil::ToHex(b.data(), b.size()); }

// Runs f on the server's thread and waits for it.
void OnServer(ServerHarness& h, std::function<void()> f) {
  std::promise<void> done;
  boost::asio::post(h.Server().GetService(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

bool Eventually(const std::function<bool()>& pred) { return testutil::WaitUntil(pred, std::chrono::seconds(10)); }

// Runs a scenario, or leaves the test (skipped without the oracle, failed on error).
#define RUN_SCENARIO(out, name, args)                                         \
  ptree out;                                                                  \
  do {                                                                        \
    auto res_ = RunScenarios({std::string(name) + " " + (args)});             \
    ASSERT_PY_OK(res_);                                                       \
    ASSERT_EQ(res_.results.size(), 1u);                                       \
    out = res_.results[0];                                                    \
  } while (0)

// The router's options as on a command line, for the life of the object;
// the defaults again after it.
class ConfiguredOptions {
 public:
  explicit ConfiguredOptions(std::vector<std::string> args) {
    testutil::ParseCommandLine(std::move(args));
    i2p::config::Finalize();
  }
  ~ConfiguredOptions() {
    testutil::ParseCommandLine({});
    i2p::config::Finalize();
  }
};

class I2CPSessions : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { tunneltest::InitTestRouterContext(); }
  bool SingleThread() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, I2CPSessions, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SingleThread") : std::string("OwnThreads");
                         });

TEST_P(I2CPSessions, HandshakeAnswersDateLimitsSessionAndLeaseSetRequest) {
  // the configured inbound limit, and the router's limit for the outbound one
  ConfiguredOptions options({"--i2cp.inboundlimit=123", "--i2cp.outboundlimit=0"});
  i2p::context.SetBandwidth(2048);
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "handshake",
               "{\"port\": " + std::to_string(h.Port()) + ", \"sig\": 7, \"options\": {\"inbound.length\": \"1\"}}");

  EXPECT_EQ(out.get<int>("set_date.length"), 15);
  EXPECT_LE(out.get<int>("set_date.skew_ms"), 2000);
  EXPECT_EQ(out.get<std::string>("set_date.version"), std::string(I2P_VERSION).substr(0, 6));
  EXPECT_EQ(out.get<int>("bandwidth.length"), 64);
  EXPECT_EQ(out.get<int>("bandwidth.inbound"), 123);
  EXPECT_EQ(out.get<int>("bandwidth.outbound"), i2p::context.GetBandwidthLimit());
  EXPECT_TRUE(out.get<bool>("bandwidth.rest_zero"));
  EXPECT_EQ(out.get<int>("session.status"), 1);
  EXPECT_EQ(out.get<int>("session.length"), 3);
  EXPECT_NE(out.get<int>("session.id"), 0xFFFF);
  // the double's two leases, for the new session
  EXPECT_EQ(out.get<int>("request.count"), 2);
  EXPECT_EQ(out.get<int>("request.length"), 3 + 2 * 44);
  EXPECT_TRUE(out.get<bool>("request.session_id_matches"));
  EXPECT_TRUE(out.get<bool>("request.all_unexpired"));
  EXPECT_EQ(Ints(out, "request.tunnel_ids"), (std::vector<int>{1000, 1001}));

  auto d = h.Destination(out.get<std::string>("ident_hash_hex"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsStarted());
  EXPECT_EQ(d->GetParams()["inbound.length"], "1");
  // the CreateLeaseSet2 of the answer: a type-3 record and an X25519 key whose
  // public half is the one the record offers
  ASSERT_TRUE(Eventually([&] { return !d->LeaseSets().empty(); }));
  EXPECT_EQ(d->LeaseSets()[0], std::make_pair(uint8_t(3), size_t(out.get<int>("record_length"))));
  auto keys = d->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, 4);
  ASSERT_EQ(keys[0].key.size(), 32u);
  i2p::crypto::X25519Keys x(keys[0].key.data(), nullptr);
  EXPECT_EQ(testutil::ToHex(x.GetPublicKey(), 32), out.get<std::string>("x25519_public"));
}

TEST_P(I2CPSessions, HandshakeWithTypeOneLeaseSetAndECDSAKeys) {
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "handshake", "{\"port\": " + std::to_string(h.Port()) + ", \"sig\": 1, \"kind\": \"ls1\"}");
  EXPECT_EQ(out.get<int>("session.status"), 1);
  auto d = h.Destination(out.get<std::string>("ident_hash_hex"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetIdentity()->GetSigningKeyType(), 1);
  ASSERT_TRUE(Eventually([&] { return !d->LeaseSets().empty(); }));
  EXPECT_EQ(d->LeaseSets()[0], std::make_pair(uint8_t(1), size_t(out.get<int>("record_length"))));
  auto keys = d->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, 0);
  EXPECT_EQ(keys[0].key.size(), 256u);
}

TEST_P(I2CPSessions, CreateSessionRefusals) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "create_checks", PortArgs(h.Port()));
  // refusals carry the id drawn for them
  EXPECT_EQ(out.get<int>("bad_signature.status"), 3);
  EXPECT_NE(out.get<int>("bad_signature.id"), 0xFFFF);
  EXPECT_EQ(out.get<int>("options_too_long"), 3);
  EXPECT_EQ(out.get<int>("identity_only"), 3);
  EXPECT_EQ(out.get<int>("no_identity"), 3);
  EXPECT_TRUE(log.Contains("I2CP: Create session signature verification failed"));
  EXPECT_TRUE(log.Contains("I2CP: Options size 5000exceeds message size"));
  EXPECT_TRUE(log.Contains("I2CP: Create session malformed identity"));
  // a second CreateSession on a session: another destination is refused
  // with the first id, the same one is a duplicate address
  EXPECT_EQ(out.get<int>("first.status"), 1);
  EXPECT_EQ(out.get<int>("second_other.status"), 4);
  EXPECT_EQ(out.get<int>("second_other.id"), out.get<int>("first.id"));
  EXPECT_EQ(out.get<int>("second_same.status"), 3);
  EXPECT_EQ(out.get<int>("second_same.id"), out.get<int>("first.id"));
  EXPECT_TRUE(log.Contains("I2CP: Session already exists"));
  // the same destination on another connection
  EXPECT_EQ(out.get<int>("duplicate_elsewhere.status"), 3);
  EXPECT_NE(out.get<int>("duplicate_elsewhere.id"), out.get<int>("first.id"));
  auto aBytes = testutil::FromHex(out.get<std::string>("ident_a"));
  ASSERT_EQ(aBytes.size(), 32u);
  i2p::data::IdentHash a(aBytes.data());
  EXPECT_TRUE(log.Contains("I2CP: Create session duplicate address " + a.ToBase32()));
  // a session without a destination draws a new id for every CreateSession
  EXPECT_EQ(out.get<int>("other_then.status"), 1);
  EXPECT_NE(out.get<int>("other_then.id"), 0xFFFF);
  // destinations only for the two sessions made
  auto doubles = h.Destinations();
  ASSERT_EQ(doubles.size(), 2u);
  EXPECT_TRUE(h.Destination(out.get<std::string>("ident_a")));
  EXPECT_TRUE(h.Destination(out.get<std::string>("ident_b")));
  // both connections closed: the table is empty and the destinations stopped
  ASSERT_TRUE(Eventually([&] { return h.Server().GetSessions().empty(); }));
  for (auto& d : doubles) EXPECT_TRUE(Eventually([&] { return d->IsStopped(); }));
}

TEST_P(I2CPSessions, ReconfigureSessionAnswers) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "reconfigure_checks", PortArgs(h.Port()));
  EXPECT_EQ(out.get<int>("no_session"), 3);
  EXPECT_EQ(out.get<int>("wrong_id.status"), 3);
  EXPECT_EQ(out.get<int>("wrong_id.id"), out.get<int>("session_id"));
  EXPECT_EQ(out.get<int>("short"), 3);
  EXPECT_EQ(out.get<int>("cut_options"), 3);
  EXPECT_EQ(out.get<int>("bad_signature"), 3);
  EXPECT_EQ(out.get<int>("other_destination"), 3);
  EXPECT_EQ(out.get<int>("good.status"), 2);
  EXPECT_EQ(out.get<int>("good.id"), out.get<int>("session_id"));
  EXPECT_EQ(out.get<int>("refused"), 3);
  EXPECT_TRUE(log.Contains("I2CP: Session mismatch"));
  EXPECT_TRUE(log.Contains("I2CP: Short message"));
  EXPECT_TRUE(log.Contains("I2CP: Mapping size mismatch"));
  EXPECT_TRUE(log.Contains("I2CP: Invalid reconfigure message signature"));
  EXPECT_TRUE(log.Contains("I2CP: Destination mismatch"));
  EXPECT_TRUE(log.Contains("I2CP: Reconfigured destination"));
  EXPECT_TRUE(log.Contains("I2CP: Failed to reconfigure destination"));
  // only the checked ones reached the destination
  auto d = h.Destination(out.get<std::string>("ident"));
  ASSERT_TRUE(d);
  auto r = d->Reconfigurations();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["inbound.length"], "2");
  EXPECT_EQ(r[0]["outbound.quantity"], "3");
  EXPECT_EQ(r[1]["fail"], "1");
}

TEST_P(I2CPSessions, SendMessageStatuses) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "send_checks", PortArgs(h.Port()));
  using V = std::vector<int>;
  EXPECT_EQ(Ints(out, "before_ready"), V{16});
  EXPECT_EQ(Ints(out, "ready"), (V{1, 4}));
  EXPECT_EQ(Ints(out, "after_nonce_zero"), (V{1, 4}));
  EXPECT_EQ(out.get<int>("nonce_zero_statuses"), 0);
  EXPECT_EQ(Ints(out, "expires"), (V{1, 4}));
  EXPECT_EQ(Ints(out, "same_as_plain"), (V{1, 4}));
  // a body that no Data message holds: status 5 alone
  EXPECT_EQ(Ints(out, "too_large"), V{5});
  EXPECT_EQ(out.get<int>("foreign_statuses"), 0);
  EXPECT_EQ(Ints(out, "reliability_none"), V{4});
  // message ids count up from 0 with every status
  auto ids = Ints(out, "message_ids");
  ASSERT_FALSE(ids.empty());
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], int(i));
  EXPECT_TRUE(log.Contains("I2CP: Destination is not ready"));
  EXPECT_TRUE(log.Contains("I2CP: Unexpected sessionID "));
  EXPECT_TRUE(log.Contains("I2CP: Cannot send message, too big"));
  EXPECT_TRUE(log.Contains("I2CP: Invalid identity"));

  // what reached the destination: the five sends after readiness, the
  // expiring one exactly as the plain one, to the remote's hash
  auto d = h.Destination(out.get<std::string>("ident"));
  ASSERT_TRUE(d);
  auto sent = d->Sent();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<uint32_t> nonces;
  for (auto& s : sent) {
    nonces.push_back(s.nonce);
    EXPECT_EQ(testutil::ToHex(s.ident.data(), 32), out.get<std::string>("remote_hash"));
  }
  EXPECT_EQ(nonces, (std::vector<uint32_t>{8, 0, 9, 10, 11}));
  EXPECT_EQ(Hex(sent[3].payload), out.get<std::string>("body_hex"));
  EXPECT_EQ(sent[3].payload, sent[4].payload);
  auto quiet = h.Destination(out.get<std::string>("quiet_ident"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Sent().size(), 1u);
}

TEST_P(I2CPSessions, LeaseSetRefusals) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  RUN_SCENARIO(out, "leaseset_checks", PortArgs(h.Port()));
  EXPECT_EQ(out.get<int>("date_after"), 15);
  EXPECT_TRUE(log.Contains("I2CP: CreateLeaseSetMessage is too short 277"));
  EXPECT_TRUE(log.Contains("I2CP: Unexpected sessionID "));
  EXPECT_TRUE(log.Contains("I2CP: Invalid LeaseSet2 of type 3"));
  auto d = h.Destination(out.get<std::string>("ident"));
  ASSERT_TRUE(d);
  // the cut-short list kept its first key and installed nothing; the good
  // message last installed its record
  auto keys = d->Keys();
  ASSERT_EQ(keys.size(), 2u);
  for (auto& k : keys) {
    EXPECT_EQ(k.type, 4);
    EXPECT_EQ(Hex(k.key), out.get<std::string>("x25519_private"));
  }
  auto sets = d->LeaseSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].first, 3);
}

TEST_P(I2CPSessions, LookupsWithoutSessionOrNetwork) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  i2p::data::IdentHash known;
  known.Fill(0x5a);
  h.names.names["known.i2p"] = known;
  RUN_SCENARIO(out, "lookups_local", PortArgs(h.Port()));
  EXPECT_EQ(out.get<int>("dest_lookup.length"), 32);
  EXPECT_TRUE(out.get<bool>("dest_lookup.echoes_hash"));
  EXPECT_EQ(out.get<int>("type2.result"), 1);
  EXPECT_EQ(out.get<int>("type2.request_id"), 77);
  EXPECT_EQ(out.get<int>("type2.session_id"), 0xFFFF);
  EXPECT_EQ(out.get<int>("unknown_name.result"), 1);
  EXPECT_EQ(out.get<int>("unknown_name.request_id"), 78);
  // known, but no session and no shared destination to ask
  EXPECT_EQ(out.get<int>("known_name.result"), 1);
  EXPECT_EQ(out.get<int>("known_name.request_id"), 79);
  EXPECT_EQ(out.get<int>("by_hash_without_session.result"), 1);
  EXPECT_EQ(out.get<int>("foreign_replies"), 0);
  EXPECT_TRUE(log.Contains("I2CP: Request type 2 is not supported"));
  EXPECT_TRUE(log.Contains("I2CP: Address nowhere.i2p not found"));
  EXPECT_FALSE(log.Contains("I2CP: Address known.i2p not found"));
  EXPECT_TRUE(log.Contains("I2CP: Unexpected sessionID 4321"));
}

// The frames as the session reads and writes them. In single-thread mode
// the double's replies to one SendMessage are all sent before any write
// completes, so what the queue takes is exact.
TEST(I2CPFraming, ProtocolByteLengthsTypesAndTheSendQueue) {
  tunneltest::InitTestRouterContext();
  testutil::LogCapture log;
  ServerHarness h(true);
  RUN_SCENARIO(out, "framing", PortArgs(h.Port()));
  EXPECT_TRUE(out.get<bool>("bad_first_byte.closed"));
  EXPECT_TRUE(out.get_child("bad_first_byte.frames").empty());
  EXPECT_EQ(out.get<int>("empty_payload"), 15);
  EXPECT_EQ(out.get<int>("longest_payload"), 15);
  EXPECT_EQ(out.get<int>("after_unknown"), 15);
  EXPECT_TRUE(log.Contains("I2CP: Unknown I2CP message 0"));
  EXPECT_TRUE(log.Contains("I2CP: Unknown I2CP message 255"));
  // too long for the receive area: that session alone ends
  EXPECT_TRUE(out.get<bool>("too_long.closed"));
  EXPECT_TRUE(out.get_child("too_long.frames").empty());
  EXPECT_TRUE(log.Contains("I2CP: Unexpected payload length 65536"));
  EXPECT_EQ(out.get<int>("bystander"), 15);
  // the longest frame goes out, one byte more does not
  EXPECT_EQ(out.get<int>("frame_65535.payload"), 65520);
  EXPECT_EQ(out.get<int>("frame_65535.frame"), 65535);
  EXPECT_EQ(out.get<int>("after_65536"), 5);
  EXPECT_TRUE(log.Contains("I2CP: Message to send is too long 65536"));
  // forty frames of 60,015 bytes: one written at once, then the queue takes
  // frames while it holds less than 1,048,576 bytes (18 of them)
  EXPECT_EQ(out.get<int>("flood.received"), 19);
  EXPECT_TRUE(out.get<bool>("flood.in_order"));
  EXPECT_TRUE(log.Contains("I2CP: Send queue size exceeds 1048576"));
}

// With a peer that reads nothing until the flood is over, the queue stops
// at its cap and what it took leaves whole and in order. With the
// destinations on their own thread the frames come one post at a time, and
// writes that complete meanwhile make room for later ones.
TEST_P(I2CPSessions, SendQueueStopsAtItsCapWhileThePeerDoesNotRead) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  RawClient client(h.Port());
  ASSERT_TRUE(client.IsConnected());
  uint16_t sid = 0;
  ASSERT_TRUE(client.CreateSession(MakeKeys(), sid));
  uint8_t type = 0;
  Bytes payload;
  auto dest = h.Destinations().at(0);
  dest->SetReady(true);
  auto remote = MakeKeys();
  const uint32_t flood = 40;
  ASSERT_TRUE(client.SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                               SendMessagePayload(sid, *remote.GetPublic(), Text("FLOOD 40 60000"), 0)));
  // Once the flood is posted, a marker behind it on the server's thread
  // runs after every frame of it was queued or dropped.
  ASSERT_TRUE(log.WaitFor("I2CP test: flood posted", std::chrono::seconds(20)));
  std::promise<void> queued;
  boost::asio::post(h.Server().GetService(), [&queued] { queued.set_value(); });
  ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  uint32_t dropped = 0;
  for (const auto& line : log.Lines())
    if (line.find("I2CP: Send queue size exceeds 1048576") != std::string::npos) dropped++;
  // one frame in the write, then frames up to the cap: at least nineteen
  ASSERT_GT(dropped, 0u);
  ASSERT_LE(dropped, flood - 19);
  std::vector<uint32_t> seqs;
  while (seqs.size() < flood - dropped) {
    ASSERT_TRUE(client.ReadFrame(type, payload, 20000));
    if (type == I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE) continue;
    ASSERT_EQ(type, I2CP_MESSAGE_PAYLOAD_MESSAGE);
    uint32_t size = bufbe32toh(payload.data() + 6);
    ASSERT_EQ(payload.size(), I2CP_MESSAGE_PAYLOAD_HEADER_SIZE + size);
    ASSERT_EQ(size, 60000u);
    seqs.push_back(bufbe32toh(payload.data() + 10));
  }
  // what left, left in order; in single-thread mode the flood was all
  // queued before the first write completed: the first nineteen
  for (size_t i = 1; i < seqs.size(); i++) EXPECT_LT(seqs[i - 1], seqs[i]);
  if (SingleThread()) {
    ASSERT_EQ(seqs.size(), 19u);
    EXPECT_EQ(seqs.back(), 18u);
  }
  // drained, the queue takes frames again, and nothing else was left in it
  ASSERT_TRUE(client.SendFrame(I2CP_SEND_MESSAGE_MESSAGE, SendMessagePayload(sid, *remote.GetPublic(), Text("BIG 7"), 0)));
  do {
    ASSERT_TRUE(client.ReadFrame(type, payload, 20000));
  } while (type == I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE);
  ASSERT_EQ(type, I2CP_MESSAGE_PAYLOAD_MESSAGE);
  EXPECT_EQ(bufbe32toh(payload.data() + 6), 7u);
}

TEST_P(I2CPSessions, DestroySessionAnswersZeroAndCloses) {
  ServerHarness h(SingleThread());
  RawClient client(h.Port());
  uint16_t sid = 0;
  ASSERT_TRUE(client.CreateSession(MakeKeys(), sid));
  ASSERT_EQ(h.Server().GetSessions().count(sid), 1u);
  uint8_t type = 0;
  Bytes payload;
  // a GetDate right behind it, in the same write, is not handled
  Bytes destroyThenDate(2 * I2CP_HEADER_SIZE);
  WriteI2CPFrameHeader(destroyThenDate.data(), I2CP_DESTROY_SESSION_MESSAGE, 0);
  WriteI2CPFrameHeader(destroyThenDate.data() + I2CP_HEADER_SIZE, I2CP_GET_DATE_MESSAGE, 0);
  ASSERT_TRUE(client.Send(destroyThenDate));
  for (;;) {
    ASSERT_TRUE(client.ReadFrame(type, payload));
    if (type != I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE) break;
  }
  EXPECT_EQ(type, I2CP_SESSION_STATUS_MESSAGE);
  EXPECT_EQ(payload, Bytes({uint8_t(sid >> 8), uint8_t(sid), 0}));
  while (client.ReadFrame(type, payload)) EXPECT_NE(type, I2CP_SET_DATE_MESSAGE);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(h.Server().GetSessions().empty());
  EXPECT_TRUE(h.Destinations().at(0)->IsStopped());
}

TEST_P(I2CPSessions, StopClosesEveryConnectionAndEmptiesTheTable) {
  ServerHarness h(SingleThread());
  RawClient withSession(h.Port()), without(h.Port()), beforeByte(h.Port(), false);
  ASSERT_TRUE(withSession.SendFrame(I2CP_CREATE_SESSION_MESSAGE, CreateSessionPayload(MakeKeys())));
  ASSERT_TRUE(without.SendFrame(I2CP_GET_DATE_MESSAGE, {}));
  uint8_t type = 0;
  Bytes payload;
  ASSERT_TRUE(withSession.ReadFrame(type, payload));
  ASSERT_TRUE(without.ReadFrame(type, payload));
  ASSERT_EQ(h.Server().GetSessions().size(), 1u);
  h.Stop();
  EXPECT_TRUE(h.Server().GetSessions().empty());
  EXPECT_TRUE(h.Destinations().at(0)->IsStopped());
  EXPECT_TRUE(withSession.WaitClosed());
  EXPECT_TRUE(without.WaitClosed());
  EXPECT_TRUE(beforeByte.WaitClosed());
}

// Every handler over every payload length up to a little beyond its fixed
// fields, each payload in a heap block of exactly its size: the sanitizer
// sees any read beyond it. CreateSession and ReconfigureSession answer 3.
TEST_P(I2CPSessions, ShortPayloadsAreDroppedWithoutReadingBeyondThem) {
  testutil::LogCapture log;
  ServerHarness h(SingleThread());
  auto keys = MakeKeys();
  auto create = CreateSessionPayload(keys);
  auto remote = MakeKeys();
  auto send = SendMessagePayload(0, *remote.GetPublic(), Text("body"), 1);
  std::map<uint8_t, Bytes> full = {{I2CP_CREATE_SESSION_MESSAGE, create},
                                   {I2CP_SEND_MESSAGE_MESSAGE, send},
                                   {I2CP_SEND_MESSAGE_EXPIRES_MESSAGE, send},
                                   {I2CP_CREATE_LEASESET2_MESSAGE, CreateLeaseSet2Payload(keys, *MakeX25519Key())}};
  const uint8_t types[] = {I2CP_CREATE_SESSION_MESSAGE,     I2CP_RECONFIGURE_SESSION_MESSAGE,
                           I2CP_DESTROY_SESSION_MESSAGE,    I2CP_CREATE_LEASESET_MESSAGE,
                           I2CP_SEND_MESSAGE_MESSAGE,       I2CP_GET_BANDWIDTH_LIMITS_MESSAGE,
                           I2CP_GET_DATE_MESSAGE,           I2CP_DEST_LOOKUP_MESSAGE,
                           I2CP_SEND_MESSAGE_EXPIRES_MESSAGE, I2CP_HOST_LOOKUP_MESSAGE,
                           I2CP_CREATE_LEASESET2_MESSAGE};
  OnServer(h, [&] {
    for (uint8_t type : types) {
      auto session = std::make_shared<I2CPSession>(h.Server(), nullptr);
      if (type != I2CP_CREATE_SESSION_MESSAGE) session->HandleMessage(I2CP_CREATE_SESSION_MESSAGE, create.data(), create.size());
      Bytes model = full.count(type) ? full[type] : Bytes(400, 0);
      // past the session-id checks
      if (type != I2CP_CREATE_SESSION_MESSAGE) htobe16buf(model.data(), session->GetSessionID());
      for (size_t len = 0; len <= model.size(); len++) {
        std::unique_ptr<uint8_t[]> block(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(block.get(), model.data(), len);
        session->HandleMessage(type, len ? block.get() : nullptr, len);
      }
      session->Stop();
    }
  });
  EXPECT_TRUE(log.Contains("I2CP: Create session malformed identity"));
  EXPECT_TRUE(log.Contains("I2CP: Short message"));
  EXPECT_TRUE(log.Contains("I2CP: CreateLeaseSetMessage is too short "));
  EXPECT_TRUE(log.Contains("I2CP: Cannot send message, too big"));
  EXPECT_TRUE(log.Contains("I2CP: Invalid identity"));
  EXPECT_TRUE(log.Contains("I2CP: DestLookup message is too short "));
  EXPECT_TRUE(log.Contains("I2CP: HostLookup message is too short "));
  EXPECT_TRUE(log.Contains("I2CP: SendMessageExpires message is too short "));
  EXPECT_TRUE(log.Contains("I2CP: CreateLeaseSet2 message is too short "));
  EXPECT_TRUE(log.Contains("I2CP: Invalid LeaseSet2 of type 3"));
  EXPECT_TRUE(log.Contains("I2CP: Private key of type 4 is cut short"));
}

// The answers to the short CreateSession and ReconfigureSession, as an
// application sees them.
TEST_P(I2CPSessions, ShortCreateAndReconfigureAnswerInvalid) {
  ServerHarness h(SingleThread());
  RawClient client(h.Port());
  ASSERT_TRUE(client.SendFrame(I2CP_CREATE_SESSION_MESSAGE, Bytes(10, 0)));
  ASSERT_TRUE(client.SendFrame(I2CP_RECONFIGURE_SESSION_MESSAGE, Bytes(2, 0)));
  ASSERT_TRUE(client.SendFrame(I2CP_HOST_LOOKUP_MESSAGE, Bytes(10, 0)));
  ASSERT_TRUE(client.SendFrame(I2CP_GET_DATE_MESSAGE, {}));
  std::vector<std::pair<uint8_t, Bytes> > got;
  for (int i = 0; i < 3; i++) {
    uint8_t type = 0;
    Bytes payload;
    ASSERT_TRUE(client.ReadFrame(type, payload));
    got.push_back({type, payload});
  }
  EXPECT_EQ(got[0].first, I2CP_SESSION_STATUS_MESSAGE);
  EXPECT_EQ(got[0].second.at(2), 3);
  EXPECT_EQ(got[1].first, I2CP_SESSION_STATUS_MESSAGE);
  EXPECT_EQ(got[1].second.at(2), 3);
  // the lookup was dropped: the date comes next
  EXPECT_EQ(got[2].first, I2CP_SET_DATE_MESSAGE);
}

// The mend: an id of the table, or 0xFFFF, is drawn again.
TEST(I2CPSessionIDs, TakenIdsAndFFFFAreDrawnAgain) {
  std::vector<uint16_t> draws = {0xFFFF, 5, 0xFFFF, 5, 9, 11};
  size_t next = 0;
  std::set<uint16_t> taken = {5};
  auto id = DrawI2CPSessionID([&] { return draws[next++]; }, [&](uint16_t i) { return taken.count(i) > 0; });
  EXPECT_EQ(id, 9);
  EXPECT_EQ(next, 5u);
}

}  // namespace
