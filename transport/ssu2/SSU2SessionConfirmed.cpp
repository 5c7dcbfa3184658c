// The third message of the handshake: Alice's static key and router record,
// in one datagram or, for a record too big for one, in two that Bob joins in
// either order; Bob's checks of the record against the endpoint it came
// from; and the data-phase keys both sides derive from the final chaining
// key.

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/HKDF.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_MIN_SESSION_CONFIRMED_SIZE = 80;
constexpr size_t SSU2_MIN_SESSION_CONFIRMED_FRAGMENT_SIZE = 32;
constexpr size_t SSU2_MIN_SECOND_FRAGMENT = 24;  // so that the second datagram can be unmasked
constexpr uint8_t SSU2_ONE_FRAGMENT = 0x01, SSU2_FIRST_OF_TWO = 0x02, SSU2_SECOND_OF_TWO = 0x12;
constexpr uint64_t SSU2_ROUTERINFO_MAX_AGE = 5400000;    // ms
constexpr uint64_t SSU2_ROUTERINFO_MAX_FUTURE = 120000;  // ms, also the drift of an outdated copy
constexpr int SSU2_MIN_ROUTER_VERSION = 958;
constexpr size_t SSU2_IPV6_PREFIX = 8;

// A published host is the endpoint's when IPv4 matches whole and IPv6 in
// its /64 prefix.
bool SameSSU2Host(const boost::asio::ip::address& published, const boost::asio::ip::address& endpoint) {
  if (published.is_v4() || endpoint.is_v4()) return published == endpoint;
  auto a = published.to_v6().to_bytes(), b = endpoint.to_v6().to_bytes();
  return std::memcmp(a.data(), b.data(), SSU2_IPV6_PREFIX) == 0;
}

}  // namespace

void SSU2Session::KDFDataPhase(uint8_t* firstKey, uint8_t* secondKey) {
  uint8_t keydata[64];
  i2p::crypto::HKDF(m_NoiseState->m_CK, nullptr, 0, "", keydata, 64);
  i2p::crypto::HKDF(keydata, nullptr, 0, "HKDFSSU2DataKeys", firstKey, 64);
  i2p::crypto::HKDF(keydata + 32, nullptr, 0, "HKDFSSU2DataKeys", secondKey, 64);
}

// ---------------------------------------------------------------- Alice

void SSU2Session::SendSessionConfirmed(const uint8_t* Y) {
  m_SentHandshakePacket = std::make_unique<HandshakePacket>();
  m_SentHandshakePacket->sendTime = i2p::util::GetMillisecondsSinceEpoch();
  uint8_t kh2[32];
  HeaderKey("SessionConfirmed", kh2);
  Header& header = m_SentHandshakePacket->header;
  header.SetConnID(m_DestConnID);
  header.SetPacketNum(0);
  header.SetType(eSSU2SessionConfirmed);
  header.buf[13] = SSU2_ONE_FRAGMENT;
  header.buf[14] = header.buf[15] = 0;
  uint8_t* payload = m_SentHandshakePacket->payload;
  size_t room = m_MaxPayloadSize - SSU2_HANDSHAKE_RESERVED;
  const std::shared_ptr<const i2p::data::RouterInfo::Buffer> record = m_Server.CopyRouterInfoBuffer();
  size_t size = CreateRouterInfoBlock(payload, room, record);
  if (!size) {
    // too big for one datagram even compressed: two
    room += m_MaxPayloadSize;
    size = CreateRouterInfoBlock(payload, room, record);
    header.buf[13] = SSU2_FIRST_OF_TWO;
  }
  if (size < room) size += CreatePaddingBlock(payload + size, room - size);
  m_NoiseState->MixHash(header.buf, SSU2_HEADER_SIZE);
  uint8_t* headerX = m_SentHandshakePacket->headerX;
  auto& staticKeys = m_Server.GetStaticKeys();
  m_NoiseState->Encrypt(staticKeys.GetPublicKey(), headerX, 32);
  m_NoiseState->MixHash(headerX, SSU2_HANDSHAKE_RESERVED);
  uint8_t sharedSecret[32];
  staticKeys.Agree(Y, sharedSecret);
  m_NoiseState->MixKey(sharedSecret);
  m_NoiseState->Encrypt(payload, payload, size);
  size += 16;
  m_NoiseState->MixHash(payload, size);
  size_t firstLen = size;
  if (header.buf[13] == SSU2_FIRST_OF_TWO) {
    firstLen = m_MaxPayloadSize - m_Server.GetRng()() % 16 - SSU2_HANDSHAKE_RESERVED;
    if (size < firstLen + SSU2_MIN_SECOND_FRAGMENT) firstLen = size > firstLen ? firstLen - 24 : size / 2;
    auto second = std::make_unique<HandshakePacket>();
    second->header = header;
    second->header.buf[13] = SSU2_SECOND_OF_TWO;
    second->payloadSize = size - firstLen;
    std::memcpy(second->payload, payload + firstLen, second->payloadSize);
    MaskHeader(second->header, m_Address->i, kh2, second->payload + second->payloadSize);
    m_SessionConfirmedFragment = std::move(second);
  }
  m_SentHandshakePacket->payloadSize = firstLen;
  MaskHeader(header, m_Address->i, kh2, payload + firstLen);
  SetState(eSSU2SessionStateSessionConfirmedSent);
  m_Server.Send(header.buf, SSU2_HEADER_SIZE, headerX, SSU2_HANDSHAKE_RESERVED, payload, firstLen,
                m_RemoteEndpoint);
  m_SendPacketNum++;  // the first data packet is number 1
  if (m_SessionConfirmedFragment)
    m_Server.Send(m_SessionConfirmedFragment->header.buf, SSU2_HEADER_SIZE, m_SessionConfirmedFragment->payload,
                  m_SessionConfirmedFragment->payloadSize, m_RemoteEndpoint);
}

// ---------------------------------------------------------------- Bob

bool SSU2Session::ProcessSessionConfirmed(uint8_t* buf, size_t len) {
  if (!m_NoiseState) {
    LogPrint(eLogWarning, "SSU2: Unexpected SessionConfirmed message");
    return false;
  }
  uint8_t kh2[32];
  HeaderKey("SessionConfirmed", kh2);
  Header header = UnmaskedHeader(buf, len, m_Server.GetIntroKey(), kh2);
  if (header.GetType() != eSSU2SessionConfirmed) {
    LogPrint(eLogInfo, "SSU2: Unexpected message type ", static_cast<int>(header.GetType()), " instead ",
             static_cast<int>(eSSU2SessionConfirmed));
    return true;
  }
  std::array<uint8_t, SSU2_HEADER_SIZE> received;
  std::memcpy(received.data(), buf, received.size());
  if (m_PeerHandshakeHeader && received == *m_PeerHandshakeHeader) {
    // Alice's SessionRequest again, our SessionCreated lost: under this key
    // its type byte reads as a SessionConfirmed's once in 256 resends.
    // Ignored as under any other type; our resend brings her what she lacks.
    LogPrint(eLogDebug, "SSU2: SessionRequest resent by ", m_RemoteEndpoint);
    return true;
  }
  if (header.GetPacketNum()) {
    LogPrint(eLogError, "SSU2: Non zero packet number in SessionConfirmed");
    return false;
  }
  Header first;
  uint8_t* body;
  size_t bodyLen;
  std::unique_ptr<HandshakePacket> joined;  // holds the bytes of a message in two pieces
  bool complete;
  if (!JoinSessionConfirmed(header, buf, len, first, body, bodyLen, joined, complete)) return false;
  if (!complete) return true;
  if (SSU2_HEADER_SIZE + bodyLen < SSU2_MIN_SESSION_CONFIRMED_SIZE) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed message too short ", SSU2_HEADER_SIZE + bodyLen);
    return false;
  }
  SetHandshakeInterval(static_cast<int64_t>(i2p::util::GetMillisecondsSinceEpoch()) - GetHandshakeInterval());
  m_NoiseState->MixHash(first.buf, SSU2_HEADER_SIZE);
  uint8_t S[32];
  if (!m_NoiseState->Decrypt(body, S, 32)) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed part 1 AEAD verification failed ");
    return false;
  }
  m_NoiseState->MixHash(body, SSU2_HANDSHAKE_RESERVED);
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys || !m_EphemeralKeys->Agree(S, sharedSecret)) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed with an unusable static key from ", m_RemoteEndpoint);
    return false;
  }
  m_NoiseState->MixKey(sharedSecret);
  KDFDataPhase(m_KeyDataReceive, m_KeyDataSend);
  uint8_t* blocks = body + SSU2_HANDSHAKE_RESERVED;
  const size_t blocksLen = bodyLen - SSU2_HANDSHAKE_RESERVED - 16;
  if (!m_NoiseState->Decrypt(blocks, blocks, blocksLen)) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed part 2 AEAD verification failed ");
    return false;
  }
  m_NoiseState->MixHash(blocks, blocksLen + 16);
  if (!AdmitRouterInfo(blocks, blocksLen, S)) return false;
  m_PeerHandshakeHeader = received;
  return true;
}

bool SSU2Session::JoinSessionConfirmed(const Header& header, uint8_t* buf, size_t len, Header& first,
                                       uint8_t*& body, size_t& bodyLen, std::unique_ptr<HandshakePacket>& joined,
                                       bool& complete) {
  complete = false;
  const uint8_t total = header.buf[13] & 0x0F;
  if (total > 2) {
    LogPrint(eLogError, "SSU2: Too many fragments ", static_cast<int>(total), " in SessionConfirmed from ",
             m_RemoteEndpoint);
    return false;
  }
  if (total < 2) {
    first = header;
    body = buf + SSU2_HEADER_SIZE;
    bodyLen = len - SSU2_HEADER_SIZE;
    m_SessionConfirmedFragment.reset();
    complete = true;
    return true;
  }
  if (len < SSU2_MIN_SESSION_CONFIRMED_FRAGMENT_SIZE) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed fragment too short ", len);
    m_SessionConfirmedFragment.reset();
    return false;
  }
  auto& stored = m_SessionConfirmedFragment;
  const uint8_t* bytes = buf + SSU2_HEADER_SIZE;
  const size_t bytesLen = len - SSU2_HEADER_SIZE;
  const bool second = (header.buf[13] >> 4) == 1;
  if (stored && stored->isSecondFragment == second) return true;  // a copy of the piece already here
  if (!stored) {
    stored = std::make_unique<HandshakePacket>();
    if (!second) stored->header = header;
    std::memcpy(stored->payload, bytes, bytesLen);
    stored->payloadSize = bytesLen;
    stored->isSecondFragment = second;
    return true;
  }
  if (stored->payloadSize + bytesLen > SSU2_HANDSHAKE_PAYLOAD_SIZE) {
    LogPrint(eLogWarning, "SSU2: SessionConfirmed of ", stored->payloadSize + bytesLen, " bytes is too long");
    stored.reset();
    return false;
  }
  if (second)
    std::memcpy(stored->payload + stored->payloadSize, bytes, bytesLen);
  else {
    // the first piece goes in front of the second that came before it
    std::memmove(stored->payload + bytesLen, stored->payload, stored->payloadSize);
    std::memcpy(stored->payload, bytes, bytesLen);
    stored->header = header;
    stored->isSecondFragment = false;
  }
  stored->payloadSize += bytesLen;
  joined = std::move(stored);
  first = joined->header;
  body = joined->payload;
  bodyLen = joined->payloadSize;
  complete = true;
  return true;
}

bool SSU2Session::AdmitRouterInfo(const uint8_t* blocks, size_t len, const uint8_t* staticKey) {
  if (len < 3 || blocks[0] != eSSU2BlkRouterInfo) {
    LogPrint(eLogError, "SSU2: SessionConfirmed unexpected first block type ", len ? blocks[0] : -1);
    return false;
  }
  const size_t riSize = bufbe16toh(blocks + 1);
  if (riSize + 3 > len) {
    LogPrint(eLogError, "SSU2: SessionConfirmed RouterInfo block is too long ", riSize);
    return false;
  }
  LogPrint(eLogDebug, "SSU2: RouterInfo in SessionConfirmed");
  auto received = ExtractRouterInfo(blocks + 3, riSize);
  if (!received) {
    LogPrint(eLogError, "SSU2: SessionConfirmed malformed RouterInfo block");
    return false;
  }
  // A record that does not verify (its signature, its network, a field it
  // lacks) ends the handshake here, as in NTCP2, before the network database
  // sees it. A database that hands back a new record it did not store would
  // otherwise let in a router of another network whose static key matches;
  // and a peer that sends a broken copy of its own record is refused even
  // when a good one is held for it.
  if (received->IsUnreachable()) {
    LogPrint(eLogError, "SSU2: RouterInfo verification failed in SessionConfirmed from ", m_RemoteEndpoint);
    return false;
  }
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch(), published = received->GetTimestamp();
  if (published + SSU2_ROUTERINFO_MAX_AGE < now) {
    LogPrint(eLogError, "SSU2: RouterInfo in SessionConfirmed is too old for ", (now - published) / 1000,
             " seconds");
    return false;
  }
  if (published > now + SSU2_ROUTERINFO_MAX_FUTURE) {
    LogPrint(eLogError, "SSU2: RouterInfo in SessionConfirmed is from future for ", (published - now) / 1000,
             " seconds");
    return false;
  }
  if (received->GetVersion() < SSU2_MIN_ROUTER_VERSION && !received->IsHighBandwidth()) {
    LogPrint(eLogInfo, "SSU2: Router version ", received->GetVersion(), " is too old in SessionConfirmed");
    return false;
  }
  auto held = m_Server.AddRouterInfo(received->GetBuffer(), received->GetBufferLen());
  if (!held) {
    LogPrint(eLogError, "SSU2: Couldn't update RouterInfo from SessionConfirmed in netdb");
    return false;
  }
  // a copy well behind the one held is an old record someone passes off
  const bool outdated = published + SSU2_ROUTERINFO_MAX_FUTURE < held->GetTimestamp();
  const auto& ident = held->GetIdentHash();
  const auto& address = m_RemoteEndpoint.address();
  m_Address = address.is_v6() ? held->GetSSU2V6Address() : held->GetSSU2V4Address();
  if (!m_Address) {
    LogPrint(eLogError, "SSU2: Address not found in SessionConfirmed from ",
             i2p::data::GetIdentHashAbbreviation(ident));
    return false;
  }
  if (m_Address->published && !SameSSU2Host(m_Address->host, address)) {
    if (outdated)
      m_Server.MarkRouterDuplicated(ident);
    else
      LogPrint(eLogInfo, "SSU2: Host mismatch between published address ", m_Address->host,
               " and actual endpoint ", address, " from ", ident.ToBase64());
    return false;
  }
  if (std::memcmp(staticKey, m_Address->s, 32) != 0) {
    LogPrint(eLogError, "SSU2: Wrong static key in SessionConfirmed from ", ident.ToBase64());
    if (m_Address->published) m_Server.AddBan(address);
    return false;
  }
  if (!m_Address->published) m_Server.SetLastEndpoint(held, m_RemoteEndpoint);
  SetRemoteIdentity(held->GetRouterIdentity());
  AdjustMaxPayloadSize();
  m_Server.AddSessionByRouterHash(shared_from_this());
  SetRemoteRouterParams(*held);
  HandlePayload(blocks + riSize + 3, len - riSize - 3);
  if (m_IsInvalidBlock) {
    LogPrint(eLogError, "SSU2: Invalid block in SessionConfirmed from ", ident.ToBase64());
    if (m_Address->published) m_Server.AddBan(address);
    return false;
  }
  Established();
  if (held->GetCongestion() == i2p::data::RouterInfo::eRejectAll)
    SetTerminationTimeout(std::max(GetTerminationTimeout() / 2, SSU2_CONNECTING_TERMINATION_TIMEOUT));
  SendQuickAck();
  return true;
}

}  // namespace transport
}  // namespace i2p
