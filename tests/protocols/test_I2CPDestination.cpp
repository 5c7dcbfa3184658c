// The destination of an I2CP session: the keys the application hands over,
// the leases it is asked to sign, what it receives and sends, and the
// ratchet reply it sends itself. The destination runs on the server's
// thread (single-thread mode) behind a real session, with tunnels as if
// built; the test reaches its inner steps on that thread.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "DestinationTestHelpers.h"
#include "I2CPTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "crypto/ElGamal.h"
#include "crypto/X25519.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "i2np/I2NPProtocol.h"
#include "protocols/i2cp/I2CPDestination.h"
#include "protocols/i2cp/I2CPMessages.h"
#include "tunnel/TunnelPool.h"

namespace {

using namespace i2p::client;
using namespace i2cptest;

class TestI2CPDestination : public I2CPDestination {
 public:
  using I2CPDestination::I2CPDestination;
  using I2CPDestination::CreateNewLeaseSet;
  using I2CPDestination::HandleDataMessage;
  using LeaseSetDestination::HandleDatabaseStoreMessage;
};

struct Frame {
  uint8_t type = 0;
  Bytes payload;
};

class I2CPDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desttest::InitDestinationTests();
    m_Harness = std::make_unique<ServerHarness>(
        true, [this](boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
                     std::shared_ptr<const i2p::data::IdentityEx> identity, bool,
                     const i2p::util::Mapping& params) -> std::shared_ptr<I2CPSessionDestination> {
          auto d = std::make_shared<TestI2CPDestination>(service, std::move(owner), std::move(identity), true, true,
                                                         params);
          std::lock_guard<std::mutex> l(m_Mutex);
          m_Dest = d;
          return d;
        });
    m_Client = std::make_unique<RawClient>(m_Harness->Port());
    m_Keys = MakeKeys();
    ASSERT_TRUE(m_Client->SendFrame(I2CP_CREATE_SESSION_MESSAGE, CreateSessionPayload(m_Keys)));
    auto status = Expect(I2CP_SESSION_STATUS_MESSAGE);
    ASSERT_EQ(status.payload.size(), 3u);
    ASSERT_EQ(status.payload[2], 1);
    m_SessionID = bufbe16toh(status.payload.data());
    ASSERT_TRUE(Dest());
  }
  void TearDown() override {
    if (m_Remote) OnServer([this] { m_Remote->Stop(); });
    m_Remote = nullptr;
    m_Client.reset();
    m_Harness->Stop();
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Dest = nullptr;
    }
    m_Harness.reset();
  }

  std::shared_ptr<TestI2CPDestination> Dest() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Dest;
  }
  void OnServer(std::function<void()> f) {
    std::promise<void> done;
    boost::asio::post(m_Harness->Server().GetService(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // The next frame of type; the others read on the way are kept.
  Frame Expect(uint8_t type, int ms = 10000) {
    for (auto it = m_Other.begin(); it != m_Other.end(); ++it)
      if (it->type == type) {
        Frame f = *it;
        m_Other.erase(it);
        return f;
      }
    Frame f;
    while (m_Client->ReadFrame(f.type, f.payload, ms)) {
      if (f.type == type) return f;
      m_Other.push_back(f);
    }
    ADD_FAILURE() << "no frame of type " << int(type);
    return {};
  }
  // An outbound tunnel that writes down what it carries, then the leases
  // of tunnels asked for, answered with a lease set offering key (or an
  // ElGamal one of its own when key is null).
  std::shared_ptr<tunneltest::BuiltOutboundTunnel> MakeReady(std::shared_ptr<i2p::crypto::LocalEncryptionKey> key) {
    std::shared_ptr<tunneltest::BuiltOutboundTunnel> outbound;
    OnServer([&] {
      outbound = desttest::AddTunnels(*Dest(), 0, 1).at(0);
      Dest()->CreateNewLeaseSet({tunneltest::Inbound(1), tunneltest::Inbound(1)});
    });
    auto request = Expect(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE);
    EXPECT_EQ(request.payload.size(), 3u + 2 * 44);
    if (key) {
      EXPECT_TRUE(m_Client->SendFrame(I2CP_CREATE_LEASESET2_MESSAGE, CreateLeaseSet2Payload(m_Keys, *key, m_SessionID)));
    } else {
      uint8_t priv[256], pub[256];
      i2p::crypto::GenerateElGamalKeyPair(priv, pub);
      EXPECT_TRUE(m_Client->SendFrame(I2CP_CREATE_LEASESET_MESSAGE, CreateLeaseSetPayload(m_Keys, priv, pub, m_SessionID)));
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return Dest()->IsReady(); }, std::chrono::seconds(10)));
    return outbound;
  }
  // A remote's lease set in the destination's cache: keys' record offering key.
  void StoreRemote(const i2p::data::PrivateKeys& keys, const i2p::crypto::LocalEncryptionKey& key) {
    auto payload = CreateLeaseSet2Payload(keys, key);
    Bytes record(payload.begin() + 3, payload.end() - 5 - key.priv.size());
    auto store = desttest::DatabaseStorePayload(keys.GetPublic()->GetIdentHash(), 3, 0, record);
    OnServer([&] { Dest()->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return Dest()->FindLeaseSet(keys.GetPublic()->GetIdentHash()) != nullptr; },
                                    std::chrono::seconds(10)));
  }

  // A remote destination's first message to this one: a new ratchet
  // session carrying a Data message with body text, and the remote's lease
  // set, which makes the session know its remote.
  std::shared_ptr<i2p::I2NPMessage> GarlicFromRemote(const std::string& text) {
    auto own = Dest()->GetLeaseSetMt();
    if (!own) return nullptr;
    auto ours = std::make_shared<i2p::data::LeaseSet2>(own->GetStoreType(), own->GetBuffer(), own->GetBufferLen());
    if (!ours->IsValid()) return nullptr;
    m_RemoteKeys = desttest::DestinationKeys(4);
    auto params = desttest::Params({});
    std::shared_ptr<i2p::I2NPMessage> garlic;
    OnServer([&] {
      m_Remote = std::make_shared<desttest::TestDestination>(m_Harness->Server().GetService(), m_RemoteKeys, false,
                                                             &params);
      m_Remote->CreateNewLeaseSet({tunneltest::Inbound(1), tunneltest::Inbound(1)});
      Bytes body(4 + text.size());
      htobe32buf(body.data(), uint32_t(text.size()));
      std::memcpy(body.data() + 4, text.data(), text.size());
      garlic = m_Remote->GetRoutingSession(ours, true)->WrapSingleMessage(
          i2p::CreateI2NPMessage(i2p::eI2NPData, body.data(), body.size()));
    });
    return garlic;
  }

  desttest::ScopedDestinationNetDb m_NetDb;
  std::unique_ptr<ServerHarness> m_Harness;
  std::unique_ptr<RawClient> m_Client;
  i2p::data::PrivateKeys m_Keys;
  uint16_t m_SessionID = 0;
  std::vector<Frame> m_Other;
  std::mutex m_Mutex;
  std::shared_ptr<TestI2CPDestination> m_Dest;
  std::shared_ptr<desttest::TestDestination> m_Remote;
  i2p::data::PrivateKeys m_RemoteKeys;
};

TEST_F(I2CPDestinationTest, KeyTypesGiveThePreferredAndTheRatchetType) {
  testutil::LogCapture log;
  uint8_t elgamal[256], elgamalPub[256];
  i2p::crypto::GenerateElGamalKeyPair(elgamal, elgamalPub);
  auto x = MakeX25519Key();
  OnServer([&] {
    auto d = Dest();
    EXPECT_EQ(d->GetPreferredCryptoType(), 0);
    d->SetEncryptionPrivateKey(0, elgamal);
    EXPECT_EQ(d->GetPreferredCryptoType(), 0);
    EXPECT_EQ(d->GetRatchetsHighestCryptoType(), 0);
    EXPECT_TRUE(d->SupportsEncryptionType(0));
    EXPECT_FALSE(d->SupportsEncryptionType(4));
    d->SetECIESx25519EncryptionPrivateKey(4, x->priv.data());
    EXPECT_EQ(d->GetPreferredCryptoType(), 4);
    EXPECT_EQ(d->GetRatchetsHighestCryptoType(), 4);
    EXPECT_TRUE(d->SupportsEncryptionType(4));
    // the public half computed from the private one
    const uint8_t* pub = d->GetEncryptionPublicKey(4);
    ASSERT_TRUE(pub);
    EXPECT_EQ(Bytes(pub, pub + 32), x->pub);
    // a ratchet type without a 32-byte private key is not taken
    d->SetECIESx25519EncryptionPrivateKey(99, x->priv.data());
    EXPECT_FALSE(d->SupportsEncryptionType(99));
    EXPECT_EQ(d->GetPreferredCryptoType(), 4);
  });
  EXPECT_TRUE(log.Contains("I2CP: Unknown crypto key type 99"));
}

TEST_F(I2CPDestinationTest, TheSameKeyKeepsItsDecryptorAnotherReplacesIt) {
  auto x = MakeX25519Key(), y = MakeX25519Key();
  OnServer([&] {
    auto d = Dest();
    d->SetECIESx25519EncryptionPrivateKey(4, x->priv.data());
    const uint8_t* first = d->GetEncryptionPublicKey(4);
    d->SetECIESx25519EncryptionPrivateKey(4, x->priv.data());
    EXPECT_EQ(d->GetEncryptionPublicKey(4), first);  // the same stored key
    d->SetECIESx25519EncryptionPrivateKey(4, y->priv.data());
    const uint8_t* second = d->GetEncryptionPublicKey(4);
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(second, second + 32), y->pub);
  });
}

TEST_F(I2CPDestinationTest, DecryptForTypeFourWithOnlyTypeZeroUsesTypeZero) {
  testutil::LogCapture log;
  auto x = MakeX25519Key();
  uint8_t priv[256], pub[256];
  i2p::crypto::GenerateElGamalKeyPair(priv, pub);
  uint8_t data[i2p::crypto::CRYPTO_KEY_DATA_LEN], encrypted[i2p::crypto::CRYPTO_KEY_ENCRYPTED_LEN],
      out[i2p::crypto::CRYPTO_KEY_DATA_LEN] = {};
  for (size_t i = 0; i < sizeof(data); i++) data[i] = uint8_t(i * 7);
  i2p::crypto::ElGamalEncrypt(pub, data, encrypted);
  OnServer([&] {
    auto d = Dest();
    EXPECT_FALSE(d->Decrypt(encrypted, out, 4));  // no key yet
    d->SetEncryptionPrivateKey(0, priv);
    EXPECT_TRUE(d->Decrypt(encrypted, out, 4));
    // beside a type-4 key, type 0 asked for is type 0 used
    d->SetECIESx25519EncryptionPrivateKey(4, x->priv.data());
    uint8_t again[sizeof(out)] = {};
    EXPECT_TRUE(d->Decrypt(encrypted, again, 0));
    EXPECT_EQ(Bytes(again, again + sizeof(again)), Bytes(data, data + sizeof(data)));
  });
  EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(data, data + sizeof(data)));
  EXPECT_TRUE(log.Contains("I2CP: Decryptor is not set"));
}

// With only an ElGamal key the destination makes no ratchet session, so a
// remote that offers only X25519 cannot be reached.
TEST_F(I2CPDestinationTest, OnlyTypeZeroCannotReachARemoteOfferingOnlyTypeFour) {
  testutil::LogCapture log;
  MakeReady(nullptr);
  EXPECT_EQ(Dest()->GetPreferredCryptoType(), 0);
  auto remote = desttest::DestinationKeys(4);
  StoreRemote(remote, *MakeX25519Key());
  ASSERT_TRUE(m_Client->SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                  SendMessagePayload(m_SessionID, *remote.GetPublic(), Text("body"), 42)));
  auto first = Expect(I2CP_MESSAGE_STATUS_MESSAGE), second = Expect(I2CP_MESSAGE_STATUS_MESSAGE);
  EXPECT_EQ(first.payload.at(6), 1);
  EXPECT_EQ(second.payload.at(6), 5);
  EXPECT_EQ(bufbe32toh(second.payload.data() + 11), 42u);
  EXPECT_TRUE(log.Contains("I2CP: Failed to create remote session"));
}

// With an X25519 key the message goes out through the pool's outbound
// tunnel, garlic-wrapped to a lease of the remote, and its session is cached.
TEST_F(I2CPDestinationTest, SendToAKnownRemoteGoesThroughTheOutboundTunnel) {
  auto outbound = MakeReady(MakeX25519Key());
  auto remote = desttest::DestinationKeys(4);
  StoreRemote(remote, *MakeX25519Key());
  ASSERT_TRUE(m_Client->SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                  SendMessagePayload(m_SessionID, *remote.GetPublic(), Text("body"), 43)));
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 1);
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 4);
  auto sent = outbound->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tunnelID, 77u);  // the lease of the remote's record
  EXPECT_EQ(sent[0].data->GetTypeID(), i2p::eI2NPGarlic);
  // the second goes through the cached session and its path
  ASSERT_TRUE(m_Client->SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                  SendMessagePayload(m_SessionID, *remote.GetPublic(), Text("again"), 44)));
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 1);
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 4);
  EXPECT_EQ(outbound->TakeSent().size(), 1u);
}

TEST_F(I2CPDestinationTest, AnUnknownRemoteGivesStatus21) {
  MakeReady(MakeX25519Key());
  auto remote = desttest::DestinationKeys(4);
  ASSERT_TRUE(m_Client->SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                  SendMessagePayload(m_SessionID, *remote.GetPublic(), Text("body"), 45)));
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 1);
  // no floodfill to ask: the lookup gives up at once
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE, 30000).payload.at(6), 21);
}

TEST_F(I2CPDestinationTest, LeaseRequestsCarryAtMostSixteenUnexpiredLeases) {
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel> > tunnels;
  tunnels.push_back(tunneltest::Inbound(1, 700));  // ended a while ago
  for (int i = 0; i < 19; i++) tunnels.push_back(tunneltest::Inbound(1));
  OnServer([&] {
    desttest::AddTunnels(*Dest(), 0, 1);
    Dest()->CreateNewLeaseSet(tunnels);
  });
  auto request = Expect(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE);
  ASSERT_GE(request.payload.size(), 3u);
  EXPECT_EQ(bufbe16toh(request.payload.data()), m_SessionID);
  size_t count = request.payload[2];
  EXPECT_EQ(count, 15u);  // the first sixteen, less the one that ended
  ASSERT_EQ(request.payload.size(), 3 + 44 * count);
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  for (size_t i = 0; i < count; i++) {
    const uint8_t* lease = request.payload.data() + 3 + 44 * i;
    EXPECT_EQ(i2p::data::IdentHash(lease), tunnels[i + 1]->GetNextIdentHash());
    EXPECT_GT(bufbe64toh(lease + 36), now);
  }
  // a renewal while the request is open is skipped
  testutil::LogCapture log;
  OnServer([&] { Dest()->CreateNewLeaseSet(tunnels); });
  EXPECT_TRUE(log.WaitFor("I2CP: LeaseSet is being created"));
}

TEST_F(I2CPDestinationTest, ARequestWaitsForTheFirstOutboundTunnel) {
  testutil::LogCapture log;
  OnServer([&] { Dest()->CreateNewLeaseSet({tunneltest::Inbound(1)}); });
  // nothing is asked while there is no outbound tunnel; the retry asks
  OnServer([&] { desttest::AddTunnels(*Dest(), 0, 1); });
  auto request = Expect(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE, 15000);
  EXPECT_EQ(request.payload.size(), 3u + 44);
}

TEST_F(I2CPDestinationTest, ADataBodyIsCutToTheBytesPresent) {
  Bytes body(4 + 600);
  htobe32buf(body.data(), 1000);
  for (size_t i = 4; i < body.size(); i++) body[i] = uint8_t(i);
  OnServer([&] { Dest()->HandleDataMessage(body.data(), body.size(), nullptr); });
  auto payload = Expect(I2CP_MESSAGE_PAYLOAD_MESSAGE);
  ASSERT_EQ(payload.payload.size(), 10u + 600);
  EXPECT_EQ(bufbe32toh(payload.payload.data() + 6), 600u);
  EXPECT_EQ(Bytes(payload.payload.begin() + 10, payload.payload.end()), Bytes(body.begin() + 4, body.end()));
}

// A remote opens a ratchet session with a Data message; the body reaches
// the application, and the destination sends the session's reply itself a
// second later, through its outbound tunnel.
TEST_F(I2CPDestinationTest, ANewRatchetSessionGetsItsReplyAfterASecond) {
  testutil::LogCapture log;
  auto outbound = MakeReady(MakeX25519Key());
  auto garlic = GarlicFromRemote("hello");
  ASSERT_TRUE(garlic);
  auto received = std::chrono::steady_clock::now();
  Dest()->ProcessGarlicMessage(garlic);
  auto payload = Expect(I2CP_MESSAGE_PAYLOAD_MESSAGE);
  EXPECT_EQ(Bytes(payload.payload.begin() + 10, payload.payload.end()), Text("hello"));
  ASSERT_TRUE(log.WaitFor("I2CP: Sending ratchets session response", std::chrono::seconds(10))) << [&] {
    std::string all;
    for (auto& l : log.Lines()) all += l + "\n";
    return all;
  }();
  // a timer never fires early
  EXPECT_GE(std::chrono::steady_clock::now() - received, std::chrono::milliseconds(I2CP_RATCHETS_RESPONSE_TIMEOUT));
  auto sent = outbound->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data->GetTypeID(), i2p::eI2NPGarlic);
}

// The same, but the application answers first: the timer finds the reply
// sent and sends nothing. A marker timer set after the reply timer, on the
// same service, expires after it.
TEST_F(I2CPDestinationTest, ARatchetSessionTheApplicationAnsweredGetsNoReplyFromTheTimer) {
  testutil::LogCapture log;
  auto outbound = MakeReady(MakeX25519Key());
  auto garlic = GarlicFromRemote("hi");
  ASSERT_TRUE(garlic);
  Dest()->ProcessGarlicMessage(garlic);
  Expect(I2CP_MESSAGE_PAYLOAD_MESSAGE);
  // the answer, through the incoming session
  ASSERT_TRUE(m_Client->SendFrame(I2CP_SEND_MESSAGE_MESSAGE,
                                  SendMessagePayload(m_SessionID, *m_RemoteKeys.GetPublic(), Text("answer"), 46)));
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 1);
  EXPECT_EQ(Expect(I2CP_MESSAGE_STATUS_MESSAGE).payload.at(6), 4);
  std::promise<void> marker;
  boost::asio::steady_timer timer(m_Harness->Server().GetService());
  OnServer([&] {
    timer.expires_after(std::chrono::milliseconds(I2CP_RATCHETS_RESPONSE_TIMEOUT + 200));
    timer.async_wait([&](const boost::system::error_code&) { marker.set_value(); });
  });
  ASSERT_EQ(marker.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(log.Contains("I2CP: Sending ratchets session response"));
  EXPECT_EQ(outbound->TakeSent().size(), 1u);  // the answer alone
}

// Without single-thread mode the router's own factory makes destinations
// with a thread of their own; a DestroySession stops it.
TEST(I2CPDestinations, OwnThreadDestinationStartsAndStopsWithItsSession) {
  desttest::InitDestinationTests();
  desttest::ScopedDestinationNetDb netdb;
  FakeResolver names;
  NoDestinations destinations;
  I2CPServer server("127.0.0.1", 0, false, ServiceSources{&names, &destinations}, nullptr);
  server.Start();
  {
    RawClient client(server.GetLocalPort());
    uint16_t sid = 0;
    ASSERT_TRUE(client.CreateSession(MakeKeys(), sid));
    auto sessions = server.GetSessions();
    ASSERT_EQ(sessions.size(), 1u);
    auto dest = sessions.begin()->second->GetSessionDestination();
    EXPECT_TRUE(std::dynamic_pointer_cast<RunnableI2CPDestination>(dest));
    EXPECT_TRUE(sessions.begin()->second->GetDestination());
    sessions.clear();
    dest.reset();
    ASSERT_TRUE(client.SendFrame(I2CP_DESTROY_SESSION_MESSAGE, {}));
    uint8_t type = 0;
    Bytes payload;
    do {
      ASSERT_TRUE(client.ReadFrame(type, payload));
    } while (type == I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE);
    EXPECT_EQ(type, I2CP_SESSION_STATUS_MESSAGE);
    EXPECT_EQ(payload.at(2), 0);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_TRUE(server.GetSessions().empty());
  server.Stop();
}

}  // namespace
