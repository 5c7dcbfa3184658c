/*
 * Carries messages through a tunnel inside one process and compares what comes out with what went
 * in. A GatewayTunnel packs blocks and strips the hops' layers in advance, an EndpointTunnel puts
 * the layers back and reassembles, and the results land in RecordingTransports and
 * LocalDeliveries. Delivered turns both into the same form that Expected gives the blocks, ready
 * for ExpectSameDeliveries. TunnelDataWriter and ParseTunnelData write and read the unencrypted
 * layout by hand, without the gateway or endpoint. The transports and the local handlers are
 * installed globally, so their owners must live as long as the tunnels send.
 */
#include "TunnelTestHelpers.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPServices.h"

using i2p::tunnel::TUNNEL_DATA_CHECKSUM_OFFSET;
using i2p::tunnel::TUNNEL_DATA_IV_OFFSET;
using i2p::tunnel::TUNNEL_DATA_IV_SIZE;
using i2p::tunnel::TUNNEL_DATA_MAX_PAYLOAD_SIZE;
using i2p::tunnel::TUNNEL_DATA_PADDING_OFFSET;

namespace tunneltest {

i2p::data::IdentHash HashOf(uint8_t seed) {
  i2p::data::IdentHash h;
  // The sum wraps at 256: seed 250 gives 250 to 255, then 0, 1 and so on. Different seeds give
  // different hashes.
  for (size_t i = 0; i < 32; i++) h[i] = static_cast<uint8_t>(seed + i);
  return h;
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes Whole(const I2NPMessage& msg) {
  return Bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetLength());
}

// len counts the I2NP header too, so it must be at least I2NP_HEADER_SIZE; a smaller one would
// wrap around in the payload length below.
MessagePtr MakeMessage(size_t len, uint8_t type) {
  auto msg = i2p::NewI2NPMessage(len);
  // The largest message fills its buffer from the first byte.
  if (msg->offset + len > msg->capacity) msg->offset = 0;
  msg->end = msg->offset + len;
  RAND_bytes(msg->GetPayload(), static_cast<int>(len - i2p::I2NP_HEADER_SIZE));
  // Comes last because an I2NP header carries the size and checksum of the payload, which must be
  // in place by then.
  msg->FillI2NPMessageHeader(static_cast<i2p::I2NPMessageType>(type));
  return msg;
}

i2p::tunnel::TransportSessionFuture RecordingTransports::SendMessages(const i2p::data::IdentHash& ident,
                                                                     i2p::I2NPMessageList&& msgs) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Batches.push_back({ident, std::move(msgs)});
  // Queued answers are used up in the order AnswerNext got them, one per batch. With none left the
  // caller gets a default-constructed future.
  if (m_Answers.empty()) return {};
  auto answer = std::move(m_Answers.front());
  m_Answers.pop_front();
  return answer;
}

void RecordingTransports::SendMessage(const i2p::data::IdentHash& ident, MessagePtr msg) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Kept apart from the batches, as a list of exactly one message; Delivered tells router
  // deliveries from tunnel deliveries by this.
  m_Singles.push_back({ident, {std::move(msg)}});
}

std::shared_ptr<const i2p::data::RouterInfo> RecordingTransports::GetRandomPeer(bool,
                                                                               i2p::data::PeerOrdering*) const {
  // Counts calls that find no peer as well. The queue and the other peer settings have their own
  // mutex, apart from the one for sent messages.
  randomPeerCalls++;
  std::lock_guard<std::mutex> l(m_PeersMutex);
  if (m_RandomPeers.empty()) return nullptr;
  auto r = m_RandomPeers.front();
  m_RandomPeers.pop_front();
  return r;
}

bool RecordingTransports::IsConnected(const i2p::data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  return std::find(m_Connected.begin(), m_Connected.end(), ident) != m_Connected.end();
}

bool RecordingTransports::IsTooManyConnectionsFromSubnet(std::shared_ptr<const i2p::data::RouterInfo> router) const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  // A null router counts as not crowded.
  return router && std::find(m_Crowded.begin(), m_Crowded.end(), router->GetIdentHash()) != m_Crowded.end();
}

std::shared_ptr<const i2p::data::RouterInfo> RecordingTransports::GetRestrictedPeer() const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  return m_RestrictedPeer;
}

void RecordingTransports::AddRandomPeer(std::shared_ptr<const i2p::data::RouterInfo> r) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  m_RandomPeers.push_back(std::move(r));
}

void RecordingTransports::SetConnected(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  m_Connected.push_back(ident);
}

void RecordingTransports::SetCrowdedSubnet(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  m_Crowded.push_back(ident);
}

void RecordingTransports::SetRestrictedPeer(std::shared_ptr<const i2p::data::RouterInfo> r) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  m_RestrictedPeer = std::move(r);
}

void RecordingTransports::AnswerNext(i2p::tunnel::TransportSessionFuture future) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Answers.push_back(std::move(future));
}

std::vector<RecordingTransports::Batch> RecordingTransports::Batches() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Batches;
}

std::vector<RecordingTransports::Batch> RecordingTransports::Singles() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Singles;
}

size_t RecordingTransports::NumBatches() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Batches.size();
}

// Empties the batches and hands over their messages in sending order, without the destinations.
// Singles and queued answers stay.
std::vector<MessagePtr> RecordingTransports::TakeAll() {
  std::lock_guard<std::mutex> l(m_Mutex);
  std::vector<MessagePtr> all;
  for (auto& batch : m_Batches)
    for (auto& m : batch.msgs) all.push_back(m);
  m_Batches.clear();
  return all;
}

// Forgets what was sent; queued answers and peer settings remain in force.
void RecordingTransports::Clear() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Batches.clear();
  m_Singles.clear();
}

ScopedTransports::ScopedTransports()
    : m_Transports(std::make_shared<RecordingTransports>()), m_Previous(i2p::tunnel::GetTunnelTransports()) {
  // The previous transports were fetched in the initializer list, before this call replaces them.
  // Nested scopes must end in reverse order to restore the right ones.
  i2p::tunnel::SetTunnelTransports(m_Transports);
}

ScopedTransports::~ScopedTransports() { i2p::tunnel::SetTunnelTransports(m_Previous); }

LocalDeliveries::LocalDeliveries() {
  i2p::I2NPRouterEntries router;
  // Garlic and delivery status messages share one list, in order of arrival. The handler captures
  // this, so it must not be called after the object is gone; the destructor takes it out.
  auto take = [this](MessagePtr msg) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Messages.push_back(std::move(msg));
  };
  router.ProcessGarlicMessage = take;
  router.ProcessDeliveryStatusMessage = take;
  i2p::SetI2NPRouterEntries(std::move(router));
}

// Installs empty entries rather than the earlier ones, so two of these objects must not overlap in
// time.
LocalDeliveries::~LocalDeliveries() { i2p::SetI2NPRouterEntries({}); }

std::vector<MessagePtr> LocalDeliveries::Take() {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Moving the member out leaves the list empty, and the result is built before the lock is
  // released, so no message is lost or returned twice.
  return std::move(m_Messages);
}

size_t LocalDeliveries::Count() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Messages.size();
}

HopLayers::HopLayers(int numHops) {
  for (int i = 0; i < numHops; i++) {
    // Both directions of a hop share its random keys, so what decryption takes off in
    // Precompensate, encryption puts back in PassHops.
    auto hop = std::make_unique<Hop>();
    hop->layerKey.Randomize();
    hop->ivKey.Randomize();
    hop->encryption.SetKeys(hop->layerKey, hop->ivKey);
    hop->decryption.SetKeys(hop->layerKey, hop->ivKey);
    m_Hops.push_back(std::move(hop));
  }
}

// Writes the part after the 4-byte tunnel ID; the ID in out is left for the caller to set.
void HopLayers::Precompensate(const I2NPMessage& in, I2NPMessage& out) {
  const uint8_t* from = in.GetPayload() + 4;
  uint8_t* to = out.GetPayload() + 4;
  if (m_Hops.empty()) {
    // in and out may be the same message, hence memmove.
    std::memmove(to, from, i2p::TUNNEL_DATA_ENCRYPTED_SIZE);
    return;
  }
  // Goes from the last hop to the first, because the hops encrypt from first to last. With three
  // hops out holds D1(D2(D3(x))); the first hop's encryption removes D1, then D2 and D3 go in
  // turn, leaving x.
  for (auto it = m_Hops.rbegin(); it != m_Hops.rend(); ++it) {
    (*it)->decryption.Decrypt(from, to);
    // The first round reads in; later rounds work in place on out, on top of the layers already
    // applied.
    from = to;
  }
}

void HopLayers::PassHops(I2NPMessage& msg) {
  uint8_t* p = msg.GetPayload() + 4;
  for (auto& hop : m_Hops) hop->encryption.Encrypt(p, p);
}

GatewayTunnel::GatewayTunnel(uint32_t nextTunnelID, const i2p::data::IdentHash& nextIdent, int numHops)
    : TunnelBase(0, nextTunnelID, nextIdent), m_Layers(numHops), m_Gateway(*this) {}

void GatewayTunnel::SendTunnelDataMsg(MessagePtr msg) { m_Gateway.SendTunnelDataMsg(Block(std::move(msg))); }

void GatewayTunnel::EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, MessagePtr out) {
  m_Layers.Precompensate(*in, *out);
}

void GatewayTunnel::Send(const std::vector<i2p::tunnel::TunnelMessageBlock>& blocks) {
  // Puts all blocks before the one SendBuffer call, so that small ones can share a TunnelData
  // message.
  for (const auto& block : blocks) m_Gateway.PutTunnelDataMsg(block);
  m_Gateway.SendBuffer();
}

// layers is borrowed and must outlive the tunnel. Null means the messages arrive already in plain
// form, as TunnelDataWriter makes them.
EndpointTunnel::EndpointTunnel(uint32_t tunnelID, HopLayers* layers, bool inbound)
    : TunnelBase(tunnelID, 0, HashOf(0)), m_Layers(layers), m_Endpoint(inbound) {}

void EndpointTunnel::HandleTunnelDataMsg(MessagePtr&& msg) {
  // PassHops encrypts in place, so it works on a copy; the original stays as it was sent and can
  // be handed in again.
  auto copy = ToEndpointMessage(*msg);
  if (m_Layers) m_Layers->PassHops(*copy);
  m_Endpoint.HandleDecryptedTunnelDataMsg(std::move(copy));
}

// Blanks the fields that do not travel with a delivery type: a local one has neither hash nor
// tunnel ID, a router one has no tunnel ID. Otherwise leftovers in the block would spoil the
// comparison.
Delivery Expected(const i2p::tunnel::TunnelMessageBlock& block) {
  bool local = block.deliveryType == i2p::tunnel::eDeliveryTypeLocal;
  return {block.deliveryType, local ? "" : testutil::ToHex(block.hash.data(), 32),
          block.deliveryType == i2p::tunnel::eDeliveryTypeTunnel ? block.tunnelID : 0, Whole(*block.data)};
}

std::vector<Delivery> Expected(const std::vector<i2p::tunnel::TunnelMessageBlock>& blocks) {
  std::vector<Delivery> all;
  for (const auto& block : blocks) all.push_back(Expected(block));
  return all;
}

// Uses up what was recorded, so a second call returns just what came since. The order is local,
// tunnel, router, not the order of arrival.
std::vector<Delivery> Delivered(LocalDeliveries& local, RecordingTransports& transports) {
  std::vector<Delivery> all;
  for (const auto& m : local.Take()) all.emplace_back(i2p::tunnel::eDeliveryTypeLocal, "", 0, Whole(*m));
  for (const auto& batch : transports.Batches())
    for (const auto& m : batch.msgs) {
      // Batches must hold TunnelGateway messages here; take a gateway's own TunnelData out with
      // TakeAll first, or this check fails.
      EXPECT_EQ(m->GetTypeID(), i2p::eI2NPTunnelGateway);
      const uint8_t* p = m->GetPayload();
      // The payload is a 4-byte tunnel ID, a 2-byte length and the enclosed message, so a 100-byte
      // message makes a payload of 106.
      size_t len = bufbe16toh(p + 4);
      EXPECT_EQ(len + 6, m->GetPayloadLength());
      all.emplace_back(i2p::tunnel::eDeliveryTypeTunnel, testutil::ToHex(batch.to.data(), 32), bufbe32toh(p),
                       Bytes(p + 6, p + 6 + len));
    }
  for (const auto& single : transports.Singles())
    all.emplace_back(i2p::tunnel::eDeliveryTypeRouter, testutil::ToHex(single.to.data(), 32), 0,
                     Whole(*single.msgs.front()));
  transports.Clear();
  return all;
}

void ExpectSameDeliveries(std::vector<Delivery> got, std::vector<Delivery> want) {
  // Sorting makes the order irrelevant, while duplicates still count. The index in a failure text
  // therefore refers to the sorted lists.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == want[i]) << "delivery " << i << " differs";
}

i2p::tunnel::TunnelMessageBlock Block(MessagePtr msg, i2p::tunnel::TunnelDeliveryType type,
                                      const i2p::data::IdentHash& hash, uint32_t tunnelID) {
  i2p::tunnel::TunnelMessageBlock block;
  block.deliveryType = type;
  block.hash = hash;
  block.tunnelID = tunnelID;
  block.data = std::move(msg);
  return block;
}

// An endpoint-size message whose length is that of a whole TunnelData
// message, header included.
MessagePtr EmptyEndpointTunnelData() {
  auto msg = i2p::CreateEmptyTunnelDataMsg(true);
  // The callers write straight into the buffer, which does not move end. The header is still
  // unset: ToEndpointMessage copies one, Finish fills one in.
  msg->end = msg->offset + i2p::I2NP_HEADER_SIZE + i2p::TUNNEL_DATA_MSG_SIZE;
  return msg;
}

MessagePtr ToEndpointMessage(const I2NPMessage& msg) {
  auto copy = EmptyEndpointTunnelData();
  // Copies a fixed size, so msg must hold a whole TunnelData message.
  std::memcpy(copy->GetBuffer(), msg.GetBuffer(), i2p::I2NP_HEADER_SIZE + i2p::TUNNEL_DATA_MSG_SIZE);
  return copy;
}

// Appends an unfragmented message, or a first fragment when msgID is given. The order is flag,
// tunnel ID, hash, message ID, size, data.
TunnelDataWriter& TunnelDataWriter::First(uint8_t deliveryType, const Bytes& data, const uint8_t* msgID,
                                          uint32_t tunnelID, const i2p::data::IdentHash& hash) {
  // The type sits in bits 5 and 6, and 0x08 marks a fragment: type 1 with a message ID gives 0x28.
  uint8_t flag = static_cast<uint8_t>(deliveryType << 5);
  if (msgID) flag |= 0x08;
  m_Content.push_back(flag);
  uint8_t buf[4];
  if (deliveryType == 1) {
    htobe32buf(buf, tunnelID);
    m_Content.insert(m_Content.end(), buf, buf + 4);
  }
  if (deliveryType == 1 || deliveryType == 2) m_Content.insert(m_Content.end(), hash.data(), hash.data() + 32);
  if (msgID) m_Content.insert(m_Content.end(), msgID, msgID + 4);
  htobe16buf(buf, static_cast<uint16_t>(data.size()));
  m_Content.insert(m_Content.end(), buf, buf + 2);
  m_Content.insert(m_Content.end(), data.begin(), data.end());
  return *this;
}

TunnelDataWriter& TunnelDataWriter::FollowOn(int number, bool last, const uint8_t* msgID, const Bytes& data) {
  // The number has six bits: fragment 3 as the last one gives 0x87. Numbers must stay below 64,
  // since 64 shifted falls on the 0x80 bit and would read as 0.
  m_Content.push_back(static_cast<uint8_t>(0x80 | (number << 1) | (last ? 1 : 0)));
  m_Content.insert(m_Content.end(), msgID, msgID + 4);
  uint8_t size[2];
  htobe16buf(size, static_cast<uint16_t>(data.size()));
  m_Content.insert(m_Content.end(), size, size + 2);
  m_Content.insert(m_Content.end(), data.begin(), data.end());
  return *this;
}

// Adds no flag or size, so the content can take shapes the other two methods would not write.
TunnelDataWriter& TunnelDataWriter::Raw(const Bytes& bytes) {
  m_Content.insert(m_Content.end(), bytes.begin(), bytes.end());
  return *this;
}

MessagePtr TunnelDataWriter::Finish(uint32_t tunnelID) const {
  auto msg = EmptyEndpointTunnelData();
  if (m_Content.size() > TUNNEL_DATA_MAX_PAYLOAD_SIZE) {
    ADD_FAILURE() << "content of " << m_Content.size() << " bytes does not fit";
    return msg;
  }
  uint8_t* payload = msg->GetPayload();
  htobe32buf(payload, tunnelID);
  RAND_bytes(payload + TUNNEL_DATA_IV_OFFSET, TUNNEL_DATA_IV_SIZE);
  // Content is aligned to the end of the payload: with 1028 bytes and 100 of content, the zero
  // byte is at 927 and content starts at 928.
  size_t zero = i2p::TUNNEL_DATA_MSG_SIZE - m_Content.size() - 1;
  // Padding runs from 1 to 255 and is never zero, because a reader takes the first zero as the
  // start of the content.
  for (size_t i = TUNNEL_DATA_PADDING_OFFSET; i < zero; i++) payload[i] = static_cast<uint8_t>(1 + i % 255);
  payload[zero] = 0;
  std::memcpy(payload + zero + 1, m_Content.data(), m_Content.size());
  // The checksum is the first 4 bytes of SHA-256 over content and then IV; padding and the zero
  // byte are left out.
  Bytes hashed(m_Content);
  hashed.insert(hashed.end(), payload + TUNNEL_DATA_IV_OFFSET, payload + TUNNEL_DATA_IV_OFFSET + TUNNEL_DATA_IV_SIZE);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(hashed.data(), hashed.size(), hash);
  std::memcpy(payload + TUNNEL_DATA_CHECKSUM_OFFSET, hash, 4);
  msg->FillI2NPMessageHeader(i2p::eI2NPTunnelData);
  return msg;
}

// Expects the plain form, with the layers of all hops already passed. On broken input it records a
// test failure and returns the items read up to there.
ParsedTunnelData ParseTunnelData(const I2NPMessage& msg) {
  ParsedTunnelData parsed;
  const uint8_t* payload = msg.GetPayload();
  const uint8_t* end = payload + i2p::TUNNEL_DATA_MSG_SIZE;
  // Starts at the padding, since the IV and checksum before it may contain zeros themselves.
  const uint8_t* zero = static_cast<const uint8_t*>(
      std::memchr(payload + TUNNEL_DATA_PADDING_OFFSET, 0, i2p::TUNNEL_DATA_MSG_SIZE - TUNNEL_DATA_PADDING_OFFSET));
  if (!zero) {
    ADD_FAILURE() << "no zero byte";
    return parsed;
  }
  parsed.zeroOffset = zero - payload;
  parsed.padding.assign(payload + TUNNEL_DATA_PADDING_OFFSET, zero);
  Bytes hashed(zero + 1, end);
  hashed.insert(hashed.end(), payload + TUNNEL_DATA_IV_OFFSET, payload + TUNNEL_DATA_IV_OFFSET + TUNNEL_DATA_IV_SIZE);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(hashed.data(), hashed.size(), hash);
  // Stored, not asserted: the caller has to check it.
  parsed.checksumOk = std::memcmp(hash, payload + TUNNEL_DATA_CHECKSUM_OFFSET, 4) == 0;
  const uint8_t* p = zero + 1;
  // Called before each field is read, so p never passes end.
  auto need = [&](size_t n) {
    if (static_cast<size_t>(end - p) >= n) return true;
    ADD_FAILURE() << "item runs past the payload at offset " << (p - payload);
    return false;
  };
  // There is no item count; items follow one another up to the end of the payload. A zero in the
  // last byte means no items.
  while (p < end) {
    TunnelDataItem item;
    uint8_t flag = *p++;
    item.followOn = flag & 0x80;
    if (item.followOn) {
      // Reverses FollowOn: 0x87 gives number 3 and last set.
      item.number = (flag >> 1) & 0x3F;
      item.last = flag & 1;
      if (!need(4)) break;
      item.msgID = bufbe32toh(p);
      p += 4;
    } else {
      item.deliveryType = (flag >> 5) & 3;
      item.fragmented = flag & 0x08;
      // 0x17 covers the bits that are neither the follow-on mark, type nor fragment mark. A
      // failure here does not stop the parsing.
      EXPECT_EQ(flag & 0x17, 0) << "reserved bits set";
      if (item.deliveryType == 1) {
        if (!need(4)) break;
        item.tunnelID = bufbe32toh(p);
        p += 4;
      }
      if (item.deliveryType == 1 || item.deliveryType == 2) {
        if (!need(32)) break;
        item.hash = i2p::data::IdentHash(p);
        p += 32;
      }
      if (item.fragmented) {
        if (!need(4)) break;
        item.msgID = bufbe32toh(p);
        p += 4;
      }
    }
    if (!need(2)) break;
    size_t size = bufbe16toh(p);
    p += 2;
    if (!need(size)) break;
    item.data.assign(p, p + size);
    p += size;
    parsed.items.push_back(std::move(item));
  }
  return parsed;
}

}  // namespace tunneltest
