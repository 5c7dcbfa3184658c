// Datagrams against an independent reading of their format
// (tests/destination/py/datagram_codec.py): its datagrams of every version,
// in Data messages with compressed and stored members, reach our receivers
// with the right sender, payload and options; ours, as the remote opens
// them from our garlic, read back in it as accepted from our destination.

#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "DatagramTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/Hex.h"
#include "common/PyRunner.h"
#include "data/PrivateKeys.h"
#include "garlic/GarlicClock.h"

using namespace desttest;
namespace pt = boost::property_tree;

namespace {

pt::ptree Json(const std::string& line) {
  // A property tree keeps values as text, so a version given as the number 3 and one given as
  // "raw" can both be read as strings. Malformed input makes read_json throw, which fails the
  // test.
  pt::ptree tree;
  std::istringstream in(line);
  pt::read_json(in, tree);
  return tree;
}

class DatagramSecondReadingTest : public DatagramFixture {};

// The script builds one datagram for each spec and answers with a line of JSON holding the Data
// message, the bare datagram and its parts. The message is fed to our destination, and what the
// receivers got is compared with those parts, so the expected values don't come from our own
// encoder.
TEST_F(DatagramSecondReadingTest, TheirDatagramsReachOurReceivers) {
  // An hour ahead, so that the offline signature in the fourth spec has not expired when it is
  // checked.
  std::string expires = std::to_string(i2p::util::GetSecondsSinceEpoch() + 3600);
  std::vector<std::string> specs{
      R"({"version": 1, "seed": "a", "payload": "0102030405", "data_message": true, "from_port": 5, "to_port": 6})",
      R"({"version": 1, "seed": "b", "signing_type": 0, "crypto_type": 0, "payload": "aabbcc", "data_message": true, "gzip_level": 0})",
      R"({"version": 2, "seed": "c", "payload": "00ff00ff", "options": {"a": "1", "seqn": "7"}, "data_message": true})",
      R"({"version": 2, "seed": "d", "payload": "1234", "offline": {"expires": )" + expires +
          R"(}, "data_message": true, "gzip_level": 0})",
      R"({"version": 3, "seed": "e", "payload": "feedface", "options": {"flags": "6"}, "data_message": true})",
      R"({"version": "raw", "payload": "5a5a5a", "data_message": true, "from_port": 9, "to_port": 10})"};
  std::vector<std::string> requests;
  for (const auto& s : specs) requests.push_back("build " + s);
  auto py = testutil::RunPythonScript("destination/py/datagram_codec.py", requests, true);
  ASSERT_PY_OK(py);
  ASSERT_EQ(py.lines.size(), specs.size());
  std::vector<Bytes> raw;
  // Port 0 makes this the default raw receiver, so it also gets the raw datagram addressed to port
  // 10.
  m_Endpoint->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t* buf, size_t len) { raw.emplace_back(buf, buf + len); },
                             0);
  std::vector<pt::ptree> built;
  for (size_t i = 0; i < py.lines.size(); i++) {
    built.push_back(Json(py.lines[i]));
    const auto& b = built.back();
    auto message = testutil::FromHex(b.get<std::string>("data_message"));
    std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session;
    // Versions 1 and 2 leave the session null and are judged by their signatures.
    if (b.get<std::string>("version") == "3") {
      // The sender's own destination, so that its lease set is cached and
      // the ratchet session carries the key of that lease set.
      i2p::data::PrivateKeys keys;
      auto file = testutil::FromHex(b.get<std::string>("keys"));
      // FromBuffer gives the number of bytes read, and zero means that the keys could not be
      // parsed.
      ASSERT_GT(keys.FromBuffer(file.data(), file.size()), 0u);
      auto params = Params({{"i2cp.leaseSetEncType", "4"}});
      auto sender = std::make_shared<TestDestination>(m_Io, keys, false, &params);
      m_Made.push_back(sender);
      Cache(*m_Dest, *sender);
      session = RatchetFrom(*sender);
    }
    m_Dest->HandleDataMessage(message.data(), message.size(), session.get());
  }
  // Six specs give five deliveries, since the raw one goes to the raw receiver. It stands last, so
  // index i means the same datagram in m_Delivered, specs and built.
  ASSERT_EQ(m_Delivered.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    SCOPED_TRACE(specs[i]);
    const auto& b = built[i];
    auto datagram = testutil::FromHex(b.get<std::string>("datagram"));
    size_t offset = b.get<size_t>("payload_offset");
    // In version 2 the signature follows the payload and has to be taken off the end; two hex
    // digits make a byte, so 128 digits are 64 bytes. In version 1 it comes before payload_offset,
    // and version 3 has none.
    size_t end = datagram.size() - (b.get<std::string>("version") == "2" ? b.get<std::string>("signature").size() / 2 : 0);
    EXPECT_EQ(m_Delivered[i].from, i2p::data::IdentHash(testutil::FromHex(b.get<std::string>("ident_hash_hex")).data()));
    EXPECT_EQ(m_Delivered[i].payload, Bytes(datagram.begin() + offset, datagram.begin() + end));
  }
  EXPECT_EQ(m_Delivered[0].fromPort, 5);
  EXPECT_EQ(m_Delivered[0].toPort, 6);
  EXPECT_EQ(m_Delivered[2].options, (std::map<std::string, std::string>{{"a", "1"}, {"seqn", "7"}}));
  // The offline block must be skipped without being taken for options.
  EXPECT_FALSE(m_Delivered[3].withOptions);
  EXPECT_EQ(m_Delivered[4].options, (std::map<std::string, std::string>{{"flags", "6"}}));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], (Bytes{0x5a, 0x5a, 0x5a}));
}

// The remote's endpoint that keeps the gzip members as they arrive.
class MemberRecorder : public i2p::datagram::DatagramDestination {
 public:
  using DatagramDestination::DatagramDestination;
  void HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len, uint8_t protocol,
                                i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    // Stores the gzip member before it is inflated, because the script has to read exactly the
    // bytes that were sent, ports and protocol in the header included. The buffer is copied, so
    // the record doesn't depend on it after the call.
    received.push_back({fromPort, toPort, protocol, Bytes(buf, buf + len)});
  }
  std::vector<Received> received;
};

// Each datagram takes the whole way: an endpoint of our destination sends it, the tunnel captures
// the garlic message, the peer opens it and the recorder keeps the member. The script then judges
// each member on its own.
TEST_F(DatagramSecondReadingTest, OurDatagramsReadBackAsOurs) {
  auto now = std::make_shared<uint64_t>(i2p::util::GetMillisecondsSinceEpoch());
  // The clock shares ownership of the value, so it can still be read after this function has
  // returned.
  i2p::garlic::SetGarlicClock([now] { return *now; });
  m_Dest->Start();
  auto outbound = AddTunnels(*m_Dest, 1, 1).at(0);
  Drain(m_Io);
  // Throws away whatever the start-up sent, so that the loop below sees messages caused by the
  // datagrams.
  outbound->TakeSent();
  Cache(*m_Dest, *m_Peer);
  m_Dest->CreateNewLeaseSet({tunneltest::Inbound(1)});
  auto recorder = std::make_shared<MemberRecorder>(m_Peer, false, i2p::datagram::eDatagramV1);
  m_Peer->SetDatagramDestination(recorder);
  auto payload = Pattern(300);
  for (auto version : {i2p::datagram::eDatagramV1, i2p::datagram::eDatagramV2, i2p::datagram::eDatagramV3}) {
    for (bool gzip : {false, true}) {
      // A new endpoint for each combination, as version and compression are fixed when it is
      // constructed.
      auto sender = std::make_shared<i2p::datagram::DatagramDestination>(m_Dest, gzip, version);
      sender->SendDatagramTo(payload.data(), payload.size(), m_Peer->GetIdentHash(), 3, 4);
      Drain(m_Io);
      for (const auto& block : outbound->TakeSent()) {
        *now += 1000;  // past the pace of new incoming sessions
        // The captured block is handed to the peer by hand, which decrypts it and passes the Data
        // message on to the recorder.
        m_Peer->ProcessGarlicMessage(block.data);
        Drain(m_Io);
      }
    }
  }
  // Three versions, each stored and compressed, with one member for each send.
  ASSERT_EQ(recorder->received.size(), 6u);
  std::vector<std::string> requests;
  auto b64 = m_Dest->GetIdentity()->ToBase64();
  for (const auto& r : recorder->received) {
    Bytes message(4);
    // A Data message puts the length of the member before it as four big-endian bytes, so 300
    // would be 00 00 01 2c. The recorder received the member without this prefix, and the script
    // expects it back.
    htobe32buf(message.data(), static_cast<uint32_t>(r.payload.size()));
    message.insert(message.end(), r.payload.begin(), r.payload.end());
    requests.push_back("verify " + testutil::ToHex(message) + " --data-message --expect-destination " + b64);
  }
  auto py = testutil::RunPythonScript("destination/py/datagram_codec.py", requests, true);
  ASSERT_PY_OK(py);
  ASSERT_EQ(py.lines.size(), requests.size());
  // In the order of the loops above, each version twice in a row: first stored, then compressed.
  const int protocols[] = {17, 17, 19, 19, 20, 20};
  for (size_t i = 0; i < py.lines.size(); i++) {
    SCOPED_TRACE(py.lines[i]);
    auto v = Json(py.lines[i]);
    EXPECT_EQ(v.get<std::string>("accepted"), "true");
    EXPECT_EQ(v.get<int>("protocol"), protocols[i]);
    EXPECT_EQ(v.get<int>("from_port"), 3);
    EXPECT_EQ(v.get<int>("to_port"), 4);
    EXPECT_EQ(v.get<std::string>("payload"), testutil::ToHex(payload));
    // Being accepted shows that the datagram is sound; this shows that it names our destination as
    // the sender.
    EXPECT_EQ(v.get<std::string>("expected_destination_match"), "true");
  }
}

}  // namespace
