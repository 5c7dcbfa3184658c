// What a destination does with the cloves of its garlic: the dispatch by
// type, Data messages to endpoints by port and protocol, and DatabaseStore
// cloves into the cache of remote lease sets.

#include <gtest/gtest.h>

#include "DestinationTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

using namespace desttest;

namespace {

// Hands clove payloads built by the tests straight to a destination's handlers and judges the
// outcome by the return value, the captured log, what recording endpoints received, or the cache
// of remote lease sets. DestinationClovesTest owns the io context and the destinations; a test
// adds more of them to act as remotes or as receivers with other options. DataMessagesTest builds
// on it and registers endpoints, so that routing by port and protocol can be seen. A LogCapture
// has to exist before the call whose log lines a test looks for.
class DestinationClovesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDestinationTests();
    m_Dest = Make({});
  }
  // Stops the destinations a test made for itself as well as m_Dest, then drains, so that work
  // left by Stop runs while the fixture's members still exist.
  void TearDown() override {
    for (auto& d : m_Made) d->Stop();
    Drain(m_Io);
  }
  std::shared_ptr<TestDestination> Make(const std::map<std::string, std::string>& options, uint16_t cryptoType = 0) {
    auto params = Params(options);
    auto d = std::make_shared<TestDestination>(m_Io, DestinationKeys(cryptoType), false, &params);
    // Kept here so that TearDown can stop it, and so that it outlives the test body that asked for
    // it.
    m_Made.push_back(d);
    return d;
  }
  // A lease set of a fresh destination with two leases.
  static std::shared_ptr<const i2p::data::LocalLeaseSet> LeaseSetOf(TestDestination& d) {
    // Each call creates a new lease set, so a second call on the same destination yields the newer
    // record that an update needs.
    d.CreateNewLeaseSet({tunneltest::Inbound(1), tunneltest::Inbound(1)});
    return d.GetLeaseSetMt();
  }
  // A copy, so a test may damage the bytes without touching the lease set that the destination
  // holds.
  static Bytes Record(const i2p::data::LocalLeaseSet& ls) {
    return Bytes(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
  }
  // With from null the record comes without a ratchet session; with a session, the lease set must
  // also match that session's static key.
  void Store(const Bytes& payload, i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr) {
    m_Dest->HandleDatabaseStoreMessage(payload.data(), payload.size(), from);
  }

  // Declared first and so destroyed last: the destinations below hold on to this context and must
  // be gone before it.
  boost::asio::io_context m_Io;
  std::vector<std::shared_ptr<TestDestination> > m_Made;
  std::shared_ptr<TestDestination> m_Dest;
};

TEST_F(DestinationClovesTest, UnexpectedTypeIsLoggedAndRefused) {
  testutil::LogCapture log;
  uint8_t payload[8] = {};
  // The type is refused with false, unlike a known type with a bad body, which is dropped but
  // still returns true.
  EXPECT_FALSE(m_Dest->HandleCloveI2NPMessage(i2p::eI2NPDatabaseLookup, payload, sizeof(payload), 1, nullptr));
  EXPECT_TRUE(log.Contains("Destination: Unexpected I2NP message type 2"));
}

TEST_F(DestinationClovesTest, ShortTunnelBuildReplyGoesToTheRouterDispatcher) {
  std::vector<std::shared_ptr<i2p::I2NPMessage> > posted;
  i2p::I2NPTunnelsEntries entries;
  // The hook takes the place of the router's dispatcher and collects messages in the local vector,
  // which it holds by reference.
  entries.PostTunnelData = [&](std::shared_ptr<i2p::I2NPMessage> msg) { posted.push_back(msg); };
  i2p::SetI2NPTunnelsEntries(entries);
  uint8_t payload[32];
  // Every byte differs, so a payload that is shifted or cut on its way into the new message fails
  // the comparison.
  for (int i = 0; i < 32; i++) payload[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(m_Dest->HandleCloveI2NPMessage(i2p::eI2NPOutboundTunnelBuildReply, payload, sizeof(payload), 0x1234,
                                             nullptr));
  // Has to come before the first ASSERT, which leaves the test on failure: the global hook would
  // then refer to a vector that no longer exists.
  i2p::SetI2NPTunnelsEntries({});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]->GetTypeID(), i2p::eI2NPOutboundTunnelBuildReply);
  EXPECT_EQ(posted[0]->GetMsgID(), 0x1234u);
  EXPECT_EQ(Bytes(posted[0]->GetPayload(), posted[0]->GetPayload() + 32), Bytes(payload, payload + 32));
}

TEST_F(DestinationClovesTest, CloveShorterThanItsFieldsIsDropped) {
  testutil::LogCapture log;
  uint8_t payload[11] = {};
  EXPECT_TRUE(m_Dest->HandleCloveI2NPMessage(i2p::eI2NPDeliveryStatus, payload, 3, 0, nullptr));
  EXPECT_TRUE(m_Dest->HandleCloveI2NPMessage(i2p::eI2NPTunnelTest, payload, 11, 0, nullptr));
  EXPECT_TRUE(log.Contains("Destination: DeliveryStatus clove of 3 bytes dropped"));
  EXPECT_TRUE(log.Contains("Destination: Tunnel test clove of 11 bytes dropped"));
  // A whole message whose header claims more than it carries.
  Bytes msg(16 + 4, 0);
  msg[0] = i2p::eI2NPDeliveryStatus;
  // The size field sits at offset 13 of the 16-byte header. It claims 5 bytes where 4 follow, so
  // the message would need 21 bytes and has 20.
  htobe16buf(msg.data() + 13, 5);
  m_Dest->HandleI2NPMessage(msg.data(), msg.size());
  // Ten bytes end before the size field at offset 13, so the length must be checked before that
  // field is read.
  m_Dest->HandleI2NPMessage(msg.data(), 10);
  EXPECT_TRUE(log.Contains("Destination: I2NP message of 20 bytes is shorter than its header says"));
  EXPECT_TRUE(log.Contains("Destination: I2NP message of 10 bytes is shorter than its header says"));
}

class DataMessagesTest : public DestinationClovesTest {
 protected:
  void SetUp() override {
    DestinationClovesTest::SetUp();
    m_Default = std::make_shared<RecordingStreamingEndpoint>(m_Dest);
    m_Port80 = std::make_shared<RecordingStreamingEndpoint>(m_Dest);
    // Port 0 registers the default endpoint, which receives streaming data for ports that have
    // none of their own.
    m_Dest->SetStreamingDestination(0, m_Default);
    m_Dest->SetStreamingDestination(80, m_Port80);
    m_Datagrams = std::make_shared<RecordingDatagramEndpoint>(m_Dest);
    m_Dest->SetDatagramDestination(m_Datagrams);
  }
  void Data(const Bytes& payload) { m_Dest->HandleDataMessage(payload.data(), payload.size(), nullptr); }

  std::shared_ptr<RecordingStreamingEndpoint> m_Default, m_Port80;
  std::shared_ptr<RecordingDatagramEndpoint> m_Datagrams;
};

TEST_F(DataMessagesTest, LengthFieldOneByteTooLargeIsRefused) {
  testutil::LogCapture log;
  // Four bytes of big-endian length, then a 10-byte gzip header whose spare fields carry the
  // addressing: source port 1 and destination port 80 in place of the time, protocol 6 in the last
  // byte. A length of 11 needs 15 bytes, and there are 14.
  Bytes payload{0, 0, 0, 11, 0x1f, 0x8b, 8, 0, 0, 1, 0, 80, 0, 6};
  Data(payload);
  EXPECT_TRUE(log.Contains("Destination: Data message length 11 exceeds buffer length 14"));
  // 4 + 10 is exactly the buffer's 14 bytes, so the largest length that fits is accepted.
  payload[3] = 10;
  Data(payload);
  EXPECT_EQ(m_Port80->received.size(), 1u);
}

TEST_F(DataMessagesTest, PayloadsTooShortToReadAreDropped) {
  testutil::LogCapture log;
  Data({0, 0, 0});
  // The length of 9 agrees with the buffer, so this passes the length check and fails the next
  // one: the protocol is the tenth byte of the gzip header and is absent.
  Data({0, 0, 0, 9, 0x1f, 0x8b, 8, 0, 0, 1, 0, 80, 0});
  EXPECT_TRUE(log.Contains("Destination: Data message of 3 bytes has no length field, dropped"));
  EXPECT_TRUE(log.Contains("Destination: Data message gzip member of 9 bytes is too short, dropped"));
  EXPECT_TRUE(m_Default->received.empty());
  EXPECT_TRUE(m_Port80->received.empty());
}

TEST_F(DataMessagesTest, PortWithoutEndpointGoesToTheDefaultOneAndIsCached) {
  m_Dest->RemoveStreamingDestination(80);
  Bytes payload{0, 0, 0, 10, 0x1f, 0x8b, 8, 0, 0, 1, 0, 80, 0, 6};
  Data(payload);
  EXPECT_EQ(m_Default->received.size(), 1u);
  auto [port, endpoint] = m_Dest->GetLastStreamingDestination();
  // The remembered pair keeps the port that was asked for, 80 and not 0, together with the
  // endpoint that stood in for it.
  EXPECT_EQ(port, 80);
  EXPECT_EQ(endpoint, m_Default);
}

TEST_F(DataMessagesTest, PythonGzipPayloadsReachEndpointsByPortAndProtocol) {
  struct Case {
    uint16_t from, to;
    uint8_t protocol;
    std::string data;
    int level;
  };
  // The order matters to the checks below: case 0 is for the port 80 endpoint, case 1 for the
  // default one, cases 2 to 5 are datagram protocols 17 to 20, and the last has a protocol no
  // endpoint takes.
  std::vector<Case> cases{{1234, 80, 6, "68656c6c6f", 9},  {5, 443, 6, "", 0},         {7, 9, 17, "0102030405", 6},
                          {65535, 2, 18, "ff", 1},        {1, 1, 19, "00", 0},         {2, 3, 20, "abcdef", 9},
                          {4, 80, 7, "00", 9}};
  std::vector<std::string> requests;
  for (const auto& c : cases)
    requests.push_back("payload " + std::to_string(c.from) + " " + std::to_string(c.to) + " " +
                       std::to_string(c.protocol) + " " + (c.data.empty() ? "-" : c.data) + " " +
                       std::to_string(c.level));
  auto py = testutil::RunPythonScript("destination/py/data_payload.py", requests, true);
  if (py.skipped) ORACLE_UNAVAILABLE(py.error);
  ASSERT_TRUE(py.ok) << py.error;
  ASSERT_EQ(py.lines.size(), cases.size());
  testutil::LogCapture log;
  for (const auto& line : py.lines) Data(testutil::FromHex(line));

  // Endpoints receive the gzip member still compressed and without the 4-byte length, so that
  // prefix is cut before comparing.
  auto member = [&](size_t i) {
    auto b = testutil::FromHex(py.lines[i]);
    return Bytes(b.begin() + 4, b.end());
  };
  ASSERT_EQ(m_Port80->received.size(), 1u);
  EXPECT_EQ(m_Port80->received[0], member(0));
  ASSERT_EQ(m_Default->received.size(), 1u);
  EXPECT_EQ(m_Default->received[0], member(1));
  ASSERT_EQ(m_Datagrams->received.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    // The datagram endpoint never sees the two streaming cases, so its entry 0 is case 2 and its
    // entry 3 is case 5, protocol 20.
    const auto& c = cases[2 + i];
    EXPECT_EQ(m_Datagrams->received[i].fromPort, c.from);
    EXPECT_EQ(m_Datagrams->received[i].toPort, c.to);
    EXPECT_EQ(m_Datagrams->received[i].protocol, c.protocol);
    EXPECT_EQ(m_Datagrams->received[i].payload, member(2 + i));
  }
  EXPECT_TRUE(log.Contains("Destination: Data: Unexpected protocol 7"));
}

TEST_F(DataMessagesTest, MissingEndpointsAreLogged) {
  // A destination of its own, since SetUp has already given m_Dest its endpoints. The two payloads
  // differ only in the protocol byte, 6 against 17.
  auto bare = Make({});
  testutil::LogCapture log;
  Bytes streaming{0, 0, 0, 10, 0x1f, 0x8b, 8, 0, 0, 1, 0, 80, 0, 6};
  Bytes datagram{0, 0, 0, 10, 0x1f, 0x8b, 8, 0, 0, 1, 0, 80, 0, 17};
  bare->HandleDataMessage(streaming.data(), streaming.size(), nullptr);
  bare->HandleDataMessage(datagram.data(), datagram.size(), nullptr);
  EXPECT_TRUE(log.Contains("Destination: Missing streaming destination"));
  EXPECT_TRUE(log.Contains("Destination: Missing datagram destination"));
}

TEST_F(DestinationClovesTest, DatabaseStoreRecordStartsAfterTheReplyFields) {
  auto remote = Make({});
  auto record = Record(*LeaseSetOf(*remote));
  testutil::LogCapture log;
  auto payload = DatabaseStorePayload(remote->GetIdentHash(), 3, 0, record);
  // Key, store type and reply token take 32 + 1 + 4 = 37 bytes, so 36 cuts the token's last byte.
  Store(Bytes(payload.begin(), payload.begin() + 36));
  EXPECT_TRUE(log.Contains("Destination: Database store msg is too short 36"));
  EXPECT_EQ(m_Dest->GetNumRemoteLeaseSets(), 0u);

  Store(payload);
  EXPECT_EQ(m_Dest->GetNumRemoteLeaseSets(), 1u);
  EXPECT_TRUE(m_Dest->FindLeaseSet(remote->GetIdentHash()));

  auto other = Make({});
  // A nonzero token puts a tunnel ID and a gateway hash, 4 + 32 bytes, before the record. Finding
  // the lease set afterwards shows that they were skipped, though the token itself is ignored.
  auto withToken = DatabaseStorePayload(other->GetIdentHash(), 3, 0x01020304, Record(*LeaseSetOf(*other)));
  Store(withToken);
  EXPECT_TRUE(log.Contains("Destination: Reply token is ignored for DatabaseStore"));
  EXPECT_TRUE(m_Dest->FindLeaseSet(other->GetIdentHash()));
}

TEST_F(DestinationClovesTest, DatabaseStoreRecordsUpTo4096Bytes) {
  auto key = Make({})->GetIdentHash();
  testutil::LogCapture log;
  // The largest record allowed, 37 + 4096 = 4133 bytes in all. It passes the size check and fails
  // only later, because zeros are no lease set.
  Store(DatabaseStorePayload(key, 3, 0, Bytes(4096, 0)));
  // The absence of a line means something only once pending log output has arrived.
  log.Flush();
  EXPECT_FALSE(log.Contains("too long"));
  EXPECT_TRUE(log.Contains("Destination: New remote LeaseSet failed"));
  // One byte more gives 37 + 4097 = 4134, the total named in the log.
  Store(DatabaseStorePayload(key, 3, 0, Bytes(4097, 0)));
  EXPECT_TRUE(log.Contains("Destination: Database store message is too long 4134"));
  Store(DatabaseStorePayload(key, 3, 1, Bytes(4097 - 36, 0)));
  EXPECT_TRUE(log.Contains("Destination: Database store message is too long 4134"));
  auto shortWithToken = DatabaseStorePayload(key, 3, 1, {});
  // With a token the record would start at byte 37 + 36 = 73. Fifty bytes end inside the reply
  // fields, and this is logged with the same "too long" line.
  Store(Bytes(shortWithToken.begin(), shortWithToken.begin() + 50));
  EXPECT_TRUE(log.Contains("Destination: Database store message is too long 50"));
}

TEST_F(DestinationClovesTest, LeaseSetThroughASessionMustCarryItsStaticKey) {
  auto remote = Make({{"i2cp.leaseSetEncType", "4"}});
  auto record = DatabaseStorePayload(remote->GetIdentHash(), 3, 0, Record(*LeaseSetOf(*remote)));
  // No handshake takes place: the test sets the remote's static key by hand and so decides whether
  // it matches the lease set.
  auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(m_Dest.get(), false);
  uint8_t wrong[32] = {9};
  session->SetRemoteStaticKey(4, wrong);
  testutil::LogCapture log;
  Store(record, session.get());
  EXPECT_TRUE(log.Contains("Destination: Remote LeaseSet static key mismatch"));
  EXPECT_EQ(m_Dest->GetNumRemoteLeaseSets(), 0u);

  session->SetRemoteStaticKey(4, remote->GetEncryptionPublicKey(4));
  // Same record and same session, only the key differs. On a match the lease set is cached and the
  // session learns which destination it talks to.
  Store(record, session.get());
  EXPECT_EQ(m_Dest->GetNumRemoteLeaseSets(), 1u);
  ASSERT_TRUE(session->GetDestinationPtr());
  EXPECT_EQ(*session->GetDestinationPtr(), remote->GetIdentHash());
}

TEST_F(DestinationClovesTest, OwnLeaseSetIsNotCached) {
  // The record is genuine, so it is dropped for its identity hash and not for a failed check.
  auto own = DatabaseStorePayload(m_Dest->GetIdentHash(), 3, 0, Record(*LeaseSetOf(*m_Dest)));
  testutil::LogCapture log;
  Store(own);
  EXPECT_TRUE(log.Contains("Destination: Own remote LeaseSet dropped"));
  EXPECT_EQ(m_Dest->GetNumRemoteLeaseSets(), 0u);
}

TEST_F(DestinationClovesTest, Type1LeaseSetWithoutElGamalKeyIsCachedAsIncompatible) {
  auto x25519Only = Make({{"i2cp.leaseSetEncType", "4"}});
  auto remote = Make({{"i2cp.leaseSetType", "1"}, {"i2cp.leaseSetEncType", "0"}});
  // Confirms that the options took effect; with another lease set type the rest would test
  // something else.
  ASSERT_EQ(remote->GetLeaseSetType(), 1);
  auto ls = LeaseSetOf(*remote);
  ASSERT_EQ(ls->GetStoreType(), 1);
  auto payload = DatabaseStorePayload(remote->GetIdentHash(), 1, 0, Record(*ls));
  x25519Only->HandleDatabaseStoreMessage(payload.data(), payload.size(), nullptr);
  auto cached = x25519Only->FindLeaseSet(remote->GetIdentHash());
  // The lease set is cached although it can't be used, so a lookup finds it marked as incompatible
  // instead of finding nothing.
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->IsIncompatibleCrypto());
  // The same bytes are compatible for m_Dest, so the mark depends on the receiver's encryption
  // types and not on the record alone.
  Store(payload);
  auto compatible = m_Dest->FindLeaseSet(remote->GetIdentHash());
  ASSERT_TRUE(compatible);
  EXPECT_FALSE(compatible->IsIncompatibleCrypto());
}

TEST_F(DestinationClovesTest, NewerRecordThatFailsItsChecksLeavesTheCachedLeaseSet) {
  auto remote = Make({});
  auto first = Record(*LeaseSetOf(*remote));
  Store(DatabaseStorePayload(remote->GetIdentHash(), 3, 0, first));
  auto cached = m_Dest->FindLeaseSet(remote->GetIdentHash());
  ASSERT_TRUE(cached);
  auto newer = Record(*LeaseSetOf(*remote));
  newer.back() ^= 0xFF;  // the signature
  testutil::LogCapture log;
  Store(DatabaseStorePayload(remote->GetIdentHash(), 3, 0, newer));
  EXPECT_TRUE(log.Contains("Destination: Remote LeaseSet update failed"));
  auto after = m_Dest->FindLeaseSet(remote->GetIdentHash());
  // A failed update must leave the same object with its old bytes, since others may hold this
  // pointer.
  ASSERT_EQ(after, cached);
  EXPECT_TRUE(after->IsValid());
  EXPECT_EQ(Bytes(after->GetBuffer(), after->GetBuffer() + after->GetBufferLen()), first);

  // The second XOR restores the signature, so the very record refused before is now accepted.
  newer.back() ^= 0xFF;
  Store(DatabaseStorePayload(remote->GetIdentHash(), 3, 0, newer));
  EXPECT_TRUE(log.Contains("Destination: Remote LeaseSet updated"));
  // Read through the old pointer: an update changes the cached object in place, and holders see
  // the new record without another lookup.
  EXPECT_EQ(Bytes(after->GetBuffer(), after->GetBuffer() + after->GetBufferLen()), newer);
}

TEST_F(DestinationClovesTest, UnexpectedStoreTypeIsDropped) {
  testutil::LogCapture log;
  Store(DatabaseStorePayload(m_Dest->GetIdentHash(), 0, 0, Bytes(40, 0)));
  EXPECT_TRUE(log.Contains("Destination: Unexpected client's DatabaseStore type 0, dropped"));
  // Type 5, an encrypted LeaseSet2, is a known type but is tied to a request, and m_Dest has made
  // none.
  Store(DatabaseStorePayload(m_Dest->GetIdentHash(), 5, 0, Bytes(40, 0)));
  EXPECT_TRUE(log.Contains("Destination: Couldn't find request for encrypted LeaseSet2"));
}

}  // namespace
