// Streams between two destinations over the in-process link: whole
// transfers with and without loss, closing, reset and the inbound limit.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstring>

#include "StreamingTestHelpers.h"
#include "base/Gzip.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/Signature.h"
#include <cstring>
#include <iostream>
#include <openssl/sha.h>

using namespace streamtest;
using i2p::stream::Packet;
using i2p::stream::Stream;

namespace {

// The size of one direction, so a two-way run moves 16 MiB of payload over the link.
constexpr size_t TRANSFER_SIZE = 8 * 1024 * 1024;

// One transfer body for different link faults: both sides read and write the same stream at once,
// and the received bytes are compared with the sent ones afterwards.
class StreamingTransferTest : public StreamingLinkTest {
 protected:
  // Both ways at once on one stream; each side closes once it has all.
  void TransferBothWays(const LinkFaults& faults, uint32_t seed) {
    MakeLink(seed);
    m_Record = false;
    m_Link->SetFaults(faults);
    // Neighbouring seeds give the two directions different bytes, so data handed back to its own
    // sender would not pass the digest checks.
    auto up = RandomData(TRANSFER_SIZE, seed), down = RandomData(TRANSFER_SIZE, seed + 1);
    auto atServer = std::make_shared<Sink>(), atClient = std::make_shared<Sink>();
    std::shared_ptr<Stream> server;
    m_Link->Side(1)->AcceptStreams([&](std::shared_ptr<Stream> s) {
      // The acceptor can be called with a null stream, which is passed over.
      if (!s) return;
      server = s;
      // The size and the callback are set before ReadAll, so the sink knows its target before the
      // first bytes can reach it.
      atServer->expected = up.size();
      // The lambda holds the stream by shared_ptr, so the stream lives at least as long as the
      // sink keeps this callback.
      atServer->onComplete = [s]() { s->Close(); };
      ReadAll(s, atServer);
      // No completion handler: whether the send succeeded is judged only by what the other side
      // has read.
      s->AsyncSend(reinterpret_cast<const uint8_t*>(down.data()), down.size(), nullptr);
    });
    auto client = Connect();
    ASSERT_TRUE(client);
    atClient->expected = down.size();
    atClient->onComplete = [client]() { client->Close(); };
    ReadAll(client, atClient);
    client->AsyncSend(reinterpret_cast<const uint8_t*>(up.data()), up.size(), nullptr);
    auto start = std::chrono::steady_clock::now();
    // The wait asks for at least the expected number of bytes, not for the closes. Surplus bytes
    // would end it too and are then caught by the digests. If time runs out, the message shows how
    // far each side got.
    ASSERT_TRUE(Run([&] { return atServer->data.size() >= up.size() && atClient->data.size() >= down.size(); }, 120000))
        << "server has " << atServer->data.size() << ", client " << atClient->data.size();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Comparing digests keeps a failure message at 32 bytes a side instead of 8 MiB.
    EXPECT_EQ(Sha(atServer->data), Sha(up));
    EXPECT_EQ(Sha(atClient->data), Sha(down));
    // The duration only goes into the test report; no speed is required beyond the limit of the
    // wait above.
    RecordProperty("transfer_ms", std::to_string(ms.count()));
  }
  // Returns the raw digest, not hex. The explicit length of 32 matters, since a digest may contain
  // zero bytes that would end a C string early.
  static std::string Sha(const std::string& s) {
    uint8_t digest[32];
    SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), 32);
  }
};

TEST_F(StreamingTransferTest, EightMegabytesBothWaysWithoutLoss) { TransferBothWays({}, 11); }

TEST_F(StreamingTransferTest, EightMegabytesBothWaysAtTwoPercentLoss) {
  // The first number is the loss. The ten percent run changes only that one and the seed; its
  // other three fault settings are the same.
  TransferBothWays({0.02, 0.01, 1, 4}, 12);
}

TEST_F(StreamingTransferTest, EightMegabytesBothWaysAtTenPercentLoss) {
  TransferBothWays({0.10, 0.01, 1, 4}, 13);
}

}  // namespace


namespace {

// Holds both ends of one open stream as members, so that a test can close or reset either end and
// watch the state and the reader of both.
class StreamingCloseTest : public StreamingLinkTest {
 protected:
  // Exchanges "ping" and "pong" so that data has flowed both ways before a test ends the stream.
  // The order is fixed: m_Server is set only in the acceptor, so it can be used only after the
  // wait for "ping" has shown that the acceptor ran.
  void Open() {
    MakeLink(21);
    m_Link->Side(1)->AcceptStreams([this](std::shared_ptr<Stream> s) {
      if (!s) return;
      m_Server = s;
      ReadAll(s, m_AtServer, 20);
    });
    m_Client = Connect();
    ASSERT_TRUE(m_Client);
    ReadAll(m_Client, m_AtClient, 20);
    m_Client->Send(reinterpret_cast<const uint8_t*>("ping"), 4);
    ASSERT_TRUE(Run([&] { return m_AtServer->data == "ping"; }, 20000));
    m_Server->Send(reinterpret_cast<const uint8_t*>("pong"), 4);
    ASSERT_TRUE(Run([&] { return m_AtClient->data == "pong"; }, 20000));
  }
  // Dereferences both streams, so it may be called only after Open has set them.
  bool BothTerminated() {
    return m_Client->GetStatus() == i2p::stream::eStreamStatusTerminated &&
           m_Server->GetStatus() == i2p::stream::eStreamStatusTerminated;
  }
  std::shared_ptr<Stream> m_Client, m_Server;
  std::shared_ptr<Sink> m_AtServer = std::make_shared<Sink>(), m_AtClient = std::make_shared<Sink>();
};

TEST_F(StreamingCloseTest, CloseFromTheClientEndsBothStreams) {
  Open();
  m_Client->AsyncClose();
  // The status shows that the streams themselves have ended; the done marks show that both readers
  // were told as well.
  ASSERT_TRUE(Run([&] { return BothTerminated() && m_AtServer->done && m_AtClient->done; }, 20000));
  // The fixture still holds both streams here, so a count of zero means that the destinations have
  // let go of them, not that the objects are gone.
  EXPECT_EQ(m_Link->Side(0)->GetStreamingDestination()->GetNumStreams(), 0u);
  EXPECT_EQ(m_Link->Side(1)->GetStreamingDestination()->GetNumStreams(), 0u);
}

TEST_F(StreamingCloseTest, CloseFromTheServerEndsBothStreams) {
  Open();
  // The same ending started by the accepting side; the client's stream has to follow.
  m_Server->AsyncClose();
  ASSERT_TRUE(Run([&] { return BothTerminated() && m_AtServer->done && m_AtClient->done; }, 20000));
}

// A peer's signed reset ends the stream, and its reader learns it.
TEST_F(StreamingCloseTest, ResetReachesTheReader) {
  Open();
  // Full loss from here on: no packet of the server's can cross the link, so only the packet built
  // below can end the client's stream.
  m_Link->SetFaults({1.0, 0, 0, 0});
  auto server = m_Link->Side(1);
  Packet* p = m_Client->GetLocalDestination().NewPacket();
  // Clears the fixed header. Bytes 12 to 17 are not written again, so the acknowledged sequence
  // number, the NACK count and the resend delay stay zero. With no NACKs the flags lie at 18, the
  // option size at 20 and the options at 22.
  memset(p->buf, 0, 22);
  // The IDs are in the order of a packet from the server: first the ID the receiving client knows
  // the stream by, then the server's own.
  htobe32buf(p->buf, m_Client->GetRecvStreamID());
  htobe32buf(p->buf + 4, m_Server->GetRecvStreamID());
  htobe32buf(p->buf + 8, 2);  // after the server's first packet and its "pong"
  // NO_ACK tells the receiver that the zero in the acknowledgement field acknowledges nothing.
  htobe16buf(p->buf + 18, i2p::stream::PACKET_FLAG_RESET | i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED |
                              i2p::stream::PACKET_FLAG_NO_ACK);
  // The options are just the 64-byte signature, so the packet is 22 + 64 = 86 bytes long and has
  // no payload.
  htobe16buf(p->buf + 20, 64);
  // The signature covers the whole packet with its own field zeroed. The field must therefore be
  // zero when Sign runs, and the signature is made in a separate buffer and copied in afterwards.
  memset(p->buf + 22, 0, 64);
  p->len = 22 + 64;
  uint8_t sig[64];
  // Signed with the server's key, because the client takes the packet as coming from its remote
  // end.
  server->Sign(p->buf, static_cast<int>(p->len), sig);
  memcpy(p->buf + 22, sig, 64);
  // Handed straight to the stream, past the link that now drops everything. The status must have
  // changed when the call returns, while the reader gets its error only once the io context runs,
  // hence the wait after it.
  m_Client->HandleNextPacket(p);
  EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusTerminated);
  ASSERT_TRUE(Run([&] { return m_AtClient->done; }, 5000));
  EXPECT_EQ(m_AtClient->error, boost::asio::error::connection_reset);
}

using Clock = std::chrono::steady_clock;

class StreamingSpeedTest : public StreamingLinkTest {
 protected:
  // Milliseconds for size bytes from side 0 to side 1.
  long Transfer(const std::map<std::string, std::string>& options, size_t size) {
    MakeLink(31, true, options);
    m_Record = false;
    auto sink = std::make_shared<Sink>();
    // The sink is captured by value, so the acceptor shares ownership of it and does not depend on
    // this frame.
    m_Link->Side(1)->AcceptStreams([sink](std::shared_ptr<Stream> s) {
      if (s) ReadAll(s, sink);
    });
    auto client = Connect();
    // The ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded and -1 returned, which is also below the floor the caller checks.
    EXPECT_TRUE(client);
    if (!client) return -1;
    auto data = RandomData(size, 5);
    auto start = Clock::now();
    client->AsyncSend(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
    EXPECT_TRUE(Run([&] { return sink->data.size() >= size; }, 60000));
    EXPECT_EQ(sink->data, data);
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Stopped first, then drained while the link still exists, so that handlers left in the queue
    // do not run after its destruction.
    m_Link->Stop();
    desttest::Drain(m_Io);
    m_Link.reset();
    return ms;
  }
};

// 256000 bytes/s inbound acknowledges a packet every 6.8 ms: 512 KB cannot
// take less than about two seconds, where the unlimited link takes a
// fraction. Only the floor is checked: a loaded machine may slow the
// unlimited run as much, but nothing makes the limited one faster.
TEST_F(StreamingSpeedTest, InboundLimitSlowsTheSender) {
  // 512 * 1024 = 524288 bytes at 256000 bytes/s take about 2.05 s; the floor of 1500 ms leaves
  // roughly a quarter of that as margin.
  long limited = Transfer({{"i2p.streaming.maxInboundSpeed", "256000"}}, 512 * 1024);
  EXPECT_GE(limited, 1500);
}

}  // namespace

namespace {

// A reader's long wait is cut into waits of at most 90 s; before each
// renewed one the stream offers its own lease set (here always marked
// updated, so each offer shows as an acknowledgement sent with it).
class StreamingReceiveTest : public StreamingLinkTest {};

TEST_F(StreamingReceiveTest, AReceiveOf200SecondsWaits90And90And20ThenTimesOut) {
  MakeLink(61);
  std::shared_ptr<Stream> server;
  m_Link->Side(1)->AcceptStreams([&](std::shared_ptr<Stream> s) {
    if (s) server = s;
  });
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(reinterpret_cast<const uint8_t*>("hi"), 2);
  // Waits until the stream is accepted, "hi" is queued at the server and the client has nothing
  // left to send. The null check comes first because server is empty until the acceptor runs.
  ASSERT_TRUE(Run([&] { return server && server->GetReceiveQueueSize() > 0 && client->GetSendQueueSize() == 0; }, 20000));
  uint8_t buf[16];
  // Empties the receive queue, so that the receive below finds no data and has to wait its full
  // time.
  ASSERT_EQ(server->ReadSome(buf, sizeof(buf)), 2u);
  auto session = m_Link->Side(1)->SessionTo(m_Link->Side(0)->GetIdentHash());
  ASSERT_TRUE(session);
  session->SetLeaseSetUpdateStatus(i2p::garlic::eLeaseSetUpdated);
  // The log capture and the scaled waits start only now, so that the setup traffic above does not
  // count. The scaling is also what lets a 200 s receive end within the short Run below.
  testutil::LogCapture log;
  ScaledWaits waits;
  boost::system::error_code result;
  bool done = false;
  server->AsyncReceive(
      boost::asio::buffer(buf),
      [&](const boost::system::error_code& ecode, size_t) {
        result = ecode;
        done = true;
      },
      200);
  ASSERT_TRUE(Run([&] { return done; }, 5000));
  EXPECT_EQ(result, boost::asio::error::timed_out);
  // 200 - 90 = 110, 110 - 90 = 20, and the last wait takes the remaining 20.
  EXPECT_EQ(waits.Seconds(), (std::vector<int>{90, 90, 20}));
  size_t offers = 0;
  for (const auto& line : log.Lines()) offers += line.find("Streaming: sending updated LeaseSet") != std::string::npos;
  // Three waits have two renewals between them: nothing is offered before the first wait, and the
  // end of the third is the timeout.
  EXPECT_EQ(offers, 2u);
}

// One message seen on the link, with its streaming packet already inflated.
struct Sent {
  // The sender: 0 is the connecting side, 1 the accepting one.
  int side;
  bool stored;    // a gzip member without compression
  bool checksum;  // the I2NP header checksum is right
  std::vector<uint8_t> packet;
};

class StreamingPacketKindsTest : public StreamingLinkTest {
 protected:
  // A transfer of size bytes with a close, every message written down.
  std::vector<Sent> Exchange(bool ratchets, size_t size, const std::vector<i2p::data::PrivateKeys>& keys = {}) {
    MakeLink(51, ratchets, {}, keys);
    std::vector<Sent> sent;
    // Set before the stream is opened, so that the very first packet is written down too.
    m_Link->SetTap([&sent](int side, const i2p::I2NPMessage& msg) {
      const uint8_t* payload = msg.GetPayload();
      // A Data message's payload is a 4-byte big-endian length followed by the gzip member.
      uint32_t len = bufbe32toh(payload);
      uint8_t digest[32];
      SHA256(payload, msg.GetPayloadLength(), digest);
      // A gzip header without optional fields is 10 bytes, so the byte at 4 + 10 begins the
      // deflate data; 0x01 there means a final block that is stored. The I2NP checksum is the
      // first byte of the payload's SHA-256.
      Sent s{side, payload[4 + 10] == 0x01, msg.GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET] == digest[0], {}};
      // Sized for the largest packet first, then cut to the length the inflator returns.
      s.packet.resize(i2p::stream::MAX_PACKET_SIZE);
      i2p::data::GzipInflator inflator;
      s.packet.resize(inflator.Inflate(payload + 4, len, s.packet.data(), s.packet.size()));
      sent.push_back(std::move(s));
    });
    auto sink = std::make_shared<Sink>();
    m_Link->Side(1)->AcceptStreams([sink](std::shared_ptr<Stream> s) {
      if (s) ReadAll(s, sink, 10);
    });
    auto client = Connect();
    EXPECT_TRUE(client);
    auto data = RandomData(size, 9);
    client->AsyncSend(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
    // Closing at once, with data still to be sent, also checks that the close does not cut the
    // transfer short: the sink must end up with all of it.
    client->AsyncClose();
    EXPECT_TRUE(Run([&] { return sink->done; }, 20000));
    EXPECT_EQ(sink->data, data);
    m_Link->SetTap(nullptr);  // sent goes with this frame
    return sent;
  }
  static Packet View(const Sent& s) {
    Packet p;
    memcpy(p.buf, s.packet.data(), s.packet.size());
    p.len = s.packet.size();
    return p;
  }
};

TEST_F(StreamingPacketKindsTest, RatchetSessionsCarry1812BytesWithoutChecksum) {
  // 20000 bytes are more than eleven times 1812, so some packets must be filled to the limit and
  // the largest payload shows it.
  auto sent = Exchange(true, 20000);
  ASSERT_FALSE(sent.empty());
  size_t largest = 0;
  bool sawSyn = false, sawDelayRequest = false, sawClose = false;
  for (const auto& s : sent) {
    auto p = View(s);
    ASSERT_TRUE(p.IsWellFormed());
    largest = std::max(largest, p.len - p.GetPayloadOffset());
    uint16_t flags = p.GetFlags();
    // Checked for both directions: the accepting side's first packet carries SYNCHRONIZE as well.
    EXPECT_EQ(s.stored, !(flags & i2p::stream::PACKET_FLAG_SYNCHRONIZE)) << "only first packets are deflated";
    if (s.side == 0 && p.IsSYN()) {
      sawSyn = true;
      // The remote's hash in 8 NACK slots, since its stream ID is unknown.
      ASSERT_EQ(p.GetNACKCount(), 8);
      // Eight NACK slots of 4 bytes hold exactly the 32 bytes of the hash.
      EXPECT_EQ(memcmp(p.GetNACKs(), m_Link->Side(1)->GetIdentHash(), 32), 0);
      EXPECT_TRUE(flags & i2p::stream::PACKET_FLAG_NO_ACK);
      EXPECT_TRUE(flags & i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED);
      // The maximum packet size follows the sender's identity in the options; it announces the
      // same 1812 that the largest payload must reach below.
      EXPECT_EQ(bufbe16toh(p.GetOptionData() + m_Link->Side(0)->GetIdentity()->GetFullLen()), 1812);
    }
    // A nonzero sequence number leaves out the first packet and plain acknowledgements.
    if (s.side == 0 && p.GetSeqn() && (flags & i2p::stream::PACKET_FLAG_DELAY_REQUESTED)) {
      sawDelayRequest = true;
      // The delay is the first option field, so it is read at offset 0; a delay of 0 asks for an
      // immediate acknowledgement.
      EXPECT_EQ(bufbe16toh(p.GetOptionData()), 0);
    }
    if (s.side == 0 && (flags & i2p::stream::PACKET_FLAG_CLOSE)) {
      sawClose = true;
      EXPECT_TRUE(flags & i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED);
      EXPECT_EQ(p.len, p.GetPayloadOffset());
    }
  }
  // The checks in the loop run only for packets of their kind, so without this line a kind that
  // never appeared would pass unnoticed.
  EXPECT_TRUE(sawSyn && sawDelayRequest && sawClose);
  EXPECT_EQ(largest, 1812u);
  // No checksum is written; a stale byte matches only by chance.
  size_t matching = 0;
  for (const auto& s : sent) matching += s.checksum;
  // A chance match is expected about once in 256 messages, so half is a wide margin.
  EXPECT_LT(matching, sent.size() / 2);
}

TEST_F(StreamingPacketKindsTest, OtherSessionsCarry1730BytesWithChecksum) {
  auto sent = Exchange(false, 20000);
  size_t largest = 0;
  for (const auto& s : sent) {
    auto p = View(s);
    largest = std::max(largest, p.len - p.GetPayloadOffset());
    EXPECT_TRUE(s.checksum);
  }
  // This fails as well when nothing was captured, since largest then stays 0.
  EXPECT_EQ(largest, 1730u);
}

// With offline keys a close carries the identity and the offline block
// before a signature of the transient key's length. It checks out against
// the transient key of the block, which the identity signed, and the other
// side takes it: it answers with a close of its own.
TEST_F(StreamingPacketKindsTest, CloseWithAnOfflineSignatureVerifiesWithTheTransientKey) {
  auto base = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  // The transient key is valid for an hour from now, far longer than the test runs.
  auto offline = base.CreateOfflineKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                        static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 3600));
  ASSERT_TRUE(offline.IsOfflineSignature());
  // Created before the exchange, so that a signature rejected by either side at any point shows in
  // the checks at the end.
  testutil::LogCapture log;
  auto sent = Exchange(false, 5000, {offline});
  const auto& block = offline.GetOfflineSignature();
  auto identity = offline.GetPublic();
  size_t idLen = identity->GetFullLen();
  std::vector<uint8_t> idBytes(idLen);
  identity->ToBuffer(idBytes.data(), idLen);
  bool sawOurClose = false, sawTheirClose = false;
  for (const auto& s : sent) {
    auto p = View(s);
    if (!(p.GetFlags() & i2p::stream::PACKET_FLAG_CLOSE)) continue;
    if (s.side == 1) {
      sawTheirClose = true;
      continue;
    }
    sawOurClose = true;
    // An exact comparison, not a mask: any further flag would bring another option field or
    // meaning and shift the layout checked below.
    EXPECT_EQ(p.GetFlags(), i2p::stream::PACKET_FLAG_CLOSE | i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED |
                                i2p::stream::PACKET_FLAG_FROM_INCLUDED | i2p::stream::PACKET_FLAG_OFFLINE_SIGNATURE);
    EXPECT_EQ(p.GetNACKCount(), 0);
    const uint8_t* options = p.GetOptionData();
    // Identity, offline block and signature, in this order; 64 is the length of the transient
    // Ed25519 key's signature.
    ASSERT_EQ(p.GetOptionSize(), idLen + block.size() + 64);
    // The code below takes the last 64 bytes of the packet as the signature, which holds only if
    // nothing follows the options.
    ASSERT_EQ(p.len, p.GetPayloadOffset()) << "a close carries no payload";
    EXPECT_EQ(std::vector<uint8_t>(options, options + idLen), idBytes);
    EXPECT_EQ(std::vector<uint8_t>(options + idLen, options + idLen + block.size()), block);
    // The block: expiry, transient key type and key, the identity's signature.
    auto transient = i2p::data::IdentityEx::CreateVerifier(bufbe16toh(block.data() + 4));
    ASSERT_TRUE(transient);
    size_t keyLen = transient->GetPublicKeyLen();
    // The 6 bytes are a 4-byte expiry and a 2-byte key type. With Ed25519 for both keys the block
    // is 6 + 32 + 64 = 102 bytes.
    ASSERT_EQ(block.size(), 6 + keyLen + identity->GetSignatureLen());
    // The identity signs everything before its signature, here the first 38 bytes.
    EXPECT_TRUE(identity->Verify(block.data(), 6 + keyLen, block.data() + 6 + keyLen));
    transient->SetPublicKey(block.data() + 6);
    std::vector<uint8_t> zeroed(p.buf, p.buf + p.len);
    // Copied out before the field is cleared; the packet was signed with zeros in that place, so
    // it must be verified in the same form.
    std::vector<uint8_t> signature(zeroed.end() - 64, zeroed.end());
    std::fill(zeroed.end() - 64, zeroed.end(), 0);
    EXPECT_TRUE(transient->Verify(zeroed.data(), zeroed.size(), signature.data()));
    EXPECT_FALSE(identity->Verify(zeroed.data(), zeroed.size(), signature.data())) << "signed by the identity itself";
  }
  // Without these two, an exchange that showed no close would pass the loop unchecked.
  EXPECT_TRUE(sawOurClose);
  EXPECT_TRUE(sawTheirClose);
  EXPECT_FALSE(log.Contains("Streaming: Signature verification failed"));
  EXPECT_FALSE(log.Contains("Streaming: offline signature failed"));
}

}  // namespace
