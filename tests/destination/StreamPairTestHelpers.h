#ifndef TESTS_DESTINATION_STREAM_PAIR_TEST_HELPERS_H
#define TESTS_DESTINATION_STREAM_PAIR_TEST_HELPERS_H

// An established pair of streams over the in-process link, for the tests of
// one stream's receive path and flow control: packets are written as the
// server would and handed to the client's stream directly, and the stream's
// inner steps are reached through StreamTestAccess.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StreamingTestHelpers.h"
#include "data/LeaseSet.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace i2p {
namespace stream {

class StreamTestAccess {
 public:
  explicit StreamTestAccess(Stream& s) : m(s) {}
  void TakeRttSample(int sample) { m.TakeRttSample(sample, 0); }
  void SetFirstSample() {
    m.m_IsFirstRttSample = true;
    m.m_IsWindowChanged = false;
  }
  void EndInitialPhase() { m.m_IsInitialPhase = false; }
  void Grow(float window, float lastDrop, int k) {
    m.m_WindowSize = window;
    m.m_LastWindowDropSize = lastDrop;
    m.m_WindowDropTargetSize = 0;
    m.m_NumPacketsToSend = k;
    m.m_WindowIncCounter = k;
    m.m_LastWindowIncTime = 0;
    m.m_PacingTime = 1000000;
    uint8_t byte = 0;
    m.m_SendBuffer.Add(std::make_shared<SendBuffer>(&byte, 1, nullptr));
    m.GrowWindow(0);
  }
  void SetWindow(float w) {
    m.m_WindowSize = w;
    m.m_WindowDropTargetSize = 0;
  }
  void SetRtts(double minRtt, double slowRtt, double jitter) {
    m.m_MinRTT = minRtt;
    m.m_SlowRTT = slowRtt;
    m.m_Jitter = jitter;
  }
  void Drop() { m.ProcessWindowDrop(); }
  void ResetWindow() { m.ResetWindowSize(); }
  void DelayRequest(uint16_t v) { m.ProcessDelayRequest(v); }
  void SetChoked(bool choked) { m.m_IsClientChoked = choked; }
  bool IsRemoteDropped() const { return m.m_IsRemoteDropped; }
  bool IsChoked() const { return m.m_IsClientChoked; }
  void SetAckScheduled(bool s) { m.m_IsAckSendScheduled = s; }
  float DropTarget() const { return m.m_WindowDropTargetSize; }
  size_t NumSaved() const { return m.m_SavedPackets.size(); }
  int32_t LastReceived() const { return m.m_LastReceivedSequenceNumber; }
  std::shared_ptr<tunnel::OutboundTunnel> Tunnel() const { return m.m_CurrentOutboundTunnel; }
  std::shared_ptr<const data::Lease> Lease() const { return m.m_CurrentRemoteLease; }
  // Every packet in flight old enough to be resent at the next expiry.
  void AgeSentPackets() {
    for (auto* p : m.m_SentPackets) p->sendTime = 1;
  }
  void ExpireResendTimer() {
    AgeSentPackets();
    m.HandleResendTimer(boost::system::error_code());
  }
  void ScheduleAck(int ms) { m.ScheduleAck(ms); }
  void SetInboundPacing(uint64_t us) {
    m.m_PacketACKInterval = us;
    m.m_PacketACKIntervalRem = 0;
    m.m_LastACKSendTime = 0;  // the first budget is ten intervals
  }
  void SendQuickAck() { m.SendQuickAck(); }
  // Past the receive checks, which never let 256 gaps build up.
  void Save(Packet* p) { m.m_SavedPackets.insert(p); }
  // As when its leases have all ended: the stream knows no lease set.
  void ForgetRemoteLeaseSet() { m.ForgetRemoteLeaseSet(); }

 private:
  Stream& m;
};

}  // namespace stream
}  // namespace i2p

namespace streamtest {

class StreamPairTest : public StreamingLinkTest {
 protected:
  // The client's stream and the server's, the first packets exchanged; the
  // client's stream is read into m_Sink with the given time-out.
  void Establish(const std::map<std::string, std::string>& options = {}, int readTimeout = 20) {
    MakeLink(3, true, options);
    Open(Connect(), readTimeout);
  }
  // The same on a link whose client destination never stored the server's
  // lease set: the client's stream was given a copy of its own. With
  // encrypted, both sides publish their lease sets encrypted; each side has
  // the other's as a clove would bring it, the inner lease set.
  void EstablishUnstoredAtClient(int readTimeout = 20, bool encrypted = false) {
    std::map<std::string, std::string> options;
    if (encrypted) options["i2cp.leaseSetType"] = "5";
    MakeUnstartedLink(3, true, options);
    m_Link->StartSide(0);
    m_Link->StartSide(1);
    auto readable = [](i2p::client::ClientDestination& d) {
      auto ls = d.GetLeaseSetMt();
      auto inner = ls ? ls->GetInnerLeaseSet() : nullptr;
      return inner ? inner : ls;
    };
    auto client = readable(*m_Link->Side(0));
    ASSERT_TRUE(client);
    std::vector<uint8_t> store(m_Link->Side(0)->GetIdentHash().data(), m_Link->Side(0)->GetIdentHash().data() + 32);
    store.push_back(client->GetStoreType());
    store.resize(37, 0);  // reply token 0
    store.insert(store.end(), client->GetBuffer(), client->GetBuffer() + client->GetBufferLen());
    m_Link->Side(1)->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
    auto own = readable(*m_Link->Side(1));
    ASSERT_TRUE(own);
    auto copy = std::make_shared<i2p::data::LeaseSet2>(own->GetStoreType(), own->GetBuffer(), own->GetBufferLen());
    ASSERT_TRUE(copy->IsValid());
    ASSERT_EQ(copy->IsPublishedEncrypted(), encrypted);
    Open(m_Link->Side(0)->CreateStream(copy, 0), readTimeout);
  }
  // The server's encrypted lease set as a floodfill's answer to a lookup by
  // its blinded hash.
  void AnswerWithEncryptedLeaseSet() {
    auto ls = m_Link->Side(1)->GetLeaseSetMt();
    ASSERT_TRUE(ls);
    ASSERT_EQ(ls->GetStoreType(), i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
    std::vector<uint8_t> store(ls->GetStoreHash().data(), ls->GetStoreHash().data() + 32);
    store.push_back(ls->GetStoreType());
    store.resize(37, 0);
    store.insert(store.end(), ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen());
    m_Link->Side(0)->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
  }
  // A data packet from the server to the client with the given payload.
  i2p::stream::Packet* FromServer(uint32_t seqn, const std::string& payload, uint16_t flags = 0) {
    i2p::stream::Packet* p = m_Client->GetLocalDestination().NewPacket();
    memset(p->buf, 0, 22);
    htobe32buf(p->buf, m_Client->GetRecvStreamID());
    htobe32buf(p->buf + 4, m_Server->GetRecvStreamID());
    htobe32buf(p->buf + 8, seqn);
    htobe16buf(p->buf + 18, flags | i2p::stream::PACKET_FLAG_NO_ACK);
    memcpy(p->buf + 22, payload.data(), payload.size());
    p->len = 22 + payload.size();
    return p;
  }

  // A ratchet session standing for the garlic that brought a packet: with
  // the key that the remote's lease set gives, or with another one.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> SessionFromServer(const i2p::data::LeaseSet& remote,
                                                                              bool matchingKey) {
    auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(m_Link->Side(0).get(), false);
    uint8_t key[32];
    memset(key, 0x42, sizeof(key));
    if (matchingKey) remote.Encrypt(nullptr, key);
    session->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, key);
    return session;
  }
  // Ends the pair and its link, for a test that makes another.
  void EndPair() {
    m_Client = m_Server = nullptr;
    m_Sink = nullptr;
    if (m_Link) m_Link->Stop();
    desttest::Drain(m_Io);
    m_Link.reset();
    desttest::Drain(m_Io);
    std::lock_guard<std::mutex> l(m_CarriedMutex);
    m_Carried.clear();
  }

  std::shared_ptr<i2p::stream::Stream> m_Client, m_Server;
  std::shared_ptr<Sink> m_Sink;

 private:
  void Open(std::shared_ptr<i2p::stream::Stream> client, int readTimeout) {
    m_Link->Side(1)->AcceptStreams([this](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) m_Server = s;
    });
    m_Client = std::move(client);
    ASSERT_TRUE(m_Client);
    m_Client->Send(reinterpret_cast<const uint8_t*>("hi"), 2);
    ASSERT_TRUE(Run([&] { return m_Server && m_Client->IsEstablished(); }, 20000));
    m_Sink = std::make_shared<Sink>();
    ReadAll(m_Client, m_Sink, readTimeout);
  }
};

}  // namespace streamtest

#endif
