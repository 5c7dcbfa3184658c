// Build requests of other routers, on the "TBM" thread: find our record,
// have the router context open it, decide, answer in place, put our layer
// over the other records and pass the message on. The router context's
// current Noise state is read right after the decryption that set it.

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "crypto/AES.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/HKDF.h"
#include "crypto/Noise.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPBuilders.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

// Answers both kinds of build message along one path: our record is found and decrypted, and its
// clear text fills a TransitRequest that admission turns into a tunnel or a refusal. The Noise
// state left by the decryption supplies the reply encryption, and for short records the tunnel
// keys too. Records are rewritten inside the received payload, so the outgoing message has to be
// built after the encryption. A refusal is still answered and passed on, whereas a malformed
// message or a failed decryption is dropped without a reply.
struct TransitTunnels::TransitRequest {
  uint32_t receiveTunnelID = 0, nextTunnelID = 0, nextMsgID = 0;
  i2p::data::IdentHash nextIdent;
  i2p::data::Tag<32> layerKey, ivKey;
  uint8_t flags = 0;

  bool IsGateway() const { return flags & TUNNEL_BUILD_RECORD_GATEWAY_FLAG; }
  bool IsEndpoint() const { return flags & TUNNEL_BUILD_RECORD_ENDPOINT_FLAG; }
  bool IsNextIdentOurs() const { return nextIdent == i2p::context.GetIdentHash(); }
};

namespace {

// One key step over a Noise state's chaining field: the next chaining key
// and a key behind it.
void NextKey(i2p::crypto::NoiseSymmetricState& state, const char* label) {
  // The output overwrites m_CK: its first 32 bytes feed the next step, bytes 32 to 63 are the key
  // for this label. A key has to be copied out before the next call, and the calls must keep the
  // creator's order.
  i2p::crypto::HKDF(state.m_CK, nullptr, 0, label, state.m_CK);
}

// The log texts of one kind of build message.
struct BuildMsgTexts {
  const char* count;     // "... N records"
  const char* tooMany;   // more than 8
  const char* tooShort;  // fewer bytes than the records need
};
// Spelt as the log filters of operators know them, slips included.
const BuildMsgTexts SHORT_BUILD_TEXTS = {"TransitTunnel: ShortTunnelBuild ",
                                         "TransitTunnel: Too many records in ShortTunnelBuild message ",
                                         "TransitTunnel: ShortTunnelBuild message of "};
const BuildMsgTexts VARIABLE_BUILD_TEXTS = {"TransitTunnel: VariableTunnelBuild ",
                                            "TransitTunnle: Too many records in VaribleTunnelBuild message ",
                                            "TransitTunnel: VaribleTunnelBuild message of "};

// Common to both record kinds: the payload's count byte against its length.
bool CheckRecords(const I2NPMessage& msg, size_t recordSize, const BuildMsgTexts& texts) {
  // An empty payload counts as 0 records and then fails the length test below, since 0 < 0 *
  // recordSize + 1. The handlers can therefore read payload[0] without another check.
  size_t len = msg.GetPayloadLength();
  int num = len ? msg.GetPayload()[0] : 0;
  LogPrint(eLogDebug, texts.count, num, " records");
  if (num > MAX_NUM_RECORDS) {
    LogPrint(eLogError, texts.tooMany, num);
    return false;
  }
  // The 1 is the count byte: with a recordSize of 200, four records need 801 bytes. Longer
  // payloads pass, and their extra bytes travel on with the message.
  if (len < num * recordSize + 1) {
    LogPrint(eLogError, texts.tooShort, num, " records is too short ", len);
    return false;
  }
  return true;
}

}  // namespace

// Compares only the leading bytes of our ident hash, which stand in front of the encrypted part,
// so a match is a mere candidate until decryption succeeds. The first match wins; -1 means that
// none is ours, as for a count of 0.
int TransitTunnels::FindOwnRecord(int num, const uint8_t* records, size_t recordSize) const {
  const uint8_t* ours = i2p::context.GetIdentHash();
  for (int i = 0; i < num; i++)
    if (!std::memcmp(records + i * recordSize, ours, BUILD_REQUEST_RECORD_TO_PEER_SIZE)) return i;
  return -1;
}

// Weighs the router's own state, not the request. Between medium and full congestion it refuses at
// random: at 10 above medium the draws 0 to 9 out of 0 to 29 refuse, one request in three.
bool TransitTunnels::IsTransitAllowed() {
  if (!i2p::context.AcceptsTunnels() || i2p::context.IsLimitedConnectivity()) return false;
  int congestion = i2p::context.GetCongestionLevel(false);
  if (congestion >= CONGESTION_LEVEL_FULL) return false;
  // from none declined at the medium level to 29 in 30 just below full
  if (congestion >= CONGESTION_LEVEL_MEDIUM &&
      congestion > CONGESTION_LEVEL_MEDIUM + static_cast<int>(m_Rng() % 30))
    return false;
  return true;
}

// Weighs the bandwidth options of a short record, in units of 1024, against the limit and the
// present transit load. granted is written only when the creator asked for an amount, so the
// caller has to preset it to 0.
bool TransitTunnels::IsBandwidthAvailable(const uint8_t* clearText, uint32_t& granted) {
  i2p::util::Mapping options;
  options.FromBuffer(clearText + SHORT_REQUEST_RECORD_OPTIONS_OFFSET, SHORT_REQUEST_RECORD_OPTIONS_SIZE);
  // In 64 bits: a large option must not wrap into an acceptance.
  uint64_t limit = 0, transit = 0;
  auto measure = [&] {
    if (!limit) limit = static_cast<uint64_t>(i2p::context.GetBandwidthLimit()) * 1024;
    if (!transit) transit = GetTunnelTransports()->GetTransitBandwidth();
  };
  uint32_t value = 0;
  if (options.Get(TRANSIT_TUNNEL_MINIMUM_BANDWIDTH, value)) {
    measure();
    // With a limit of 262144 and a load of 204800, a minimum of 56 just fits (204800 + 57344 =
    // 262144) and 57 is refused.
    if (transit + static_cast<uint64_t>(value) * 1024 > limit) return false;
  }
  if (options.Get(TRANSIT_TUNNEL_REQUESTED_BANDWIDTH, value)) {
    measure();
    // Must precede the subtraction, which is unsigned and would wrap to a huge amount if the load
    // exceeded the limit.
    if (transit >= limit) return false;
    uint64_t available = limit - transit;
    // With 57344 left, a request for 40 is granted in full and one for 100 is cut to 56. The cast
    // loses nothing, as the quotient is below value. With less than 1024 left the grant is 0, and
    // the reply then names no amount.
    granted = available >= static_cast<uint64_t>(value) * 1024 ? value : static_cast<uint32_t>(available / 1024);
  }
  return true;
}

// Leaves created empty on a refusal, which tells the caller that there is no tunnel to watch. An
// endpoint skips the duplicate test because its next ident is where the reply goes, not a next hop
// of the tunnel.
uint8_t TransitTunnels::AdmitTransitTunnel(const TransitRequest& request, std::shared_ptr<TransitTunnel>& created) {
  if (!request.IsEndpoint() && i2p::data::IsRouterDuplicated(request.nextIdent)) return TUNNEL_BUILD_DECLINED;
  auto tunnel = CreateTransitTunnel(request.receiveTunnelID, request.nextIdent, request.nextTunnelID,
                                    request.layerKey, request.ivKey, request.IsGateway(), request.IsEndpoint());
  if (!AddTransitTunnel(tunnel)) return TUNNEL_BUILD_DECLINED;
  created = std::move(tunnel);
  return TUNNEL_BUILD_ACCEPTED;
}

void TransitTunnels::AttachDropCallback(I2NPMessage& msg, std::shared_ptr<TransitTunnel> tunnel) {
  msg.dropCallback = [tunnel = std::move(tunnel)] {
    LogPrint(eLogDebug, "TransitTunnel: Failed to send reply for transit tunnel ", tunnel->GetTunnelID());
    // Aged out: the next upkeep removes it.
    uint32_t created = tunnel->GetCreationTime();
    // After this, a tunnel created at 10000 reaches its limit in ManageTransitTunnels at 10000
    // instead of a full lifetime later, so it counts as expired from 10001 on. The guard keeps the
    // unsigned subtraction from wrapping.
    if (created > TUNNEL_EXPIRATION_TIMEOUT) tunnel->SetCreationTime(created - TUNNEL_EXPIRATION_TIMEOUT);
  };
}

void TransitTunnels::HandleVariableTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!CheckRecords(*msg, TUNNEL_BUILD_RECORD_SIZE, VARIABLE_BUILD_TEXTS)) return;
  uint8_t* payload = msg->GetPayload();
  size_t len = msg->GetPayloadLength();
  uint8_t clearText[ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE];
  if (!HandleBuildRequestRecords(payload[0], payload + 1, clearText)) return;
  uint32_t nextTunnelID = bufbe32toh(clearText + ECIES_BUILD_REQUEST_RECORD_NEXT_TUNNEL_OFFSET);
  uint32_t nextMsgID = bufbe32toh(clearText + ECIES_BUILD_REQUEST_RECORD_SEND_MSG_ID_OFFSET);
  i2p::data::IdentHash nextIdent(clearText + ECIES_BUILD_REQUEST_RECORD_NEXT_IDENT_OFFSET);
  std::shared_ptr<I2NPMessage> out;
  if (clearText[ECIES_BUILD_REQUEST_RECORD_FLAG_OFFSET] & TUNNEL_BUILD_RECORD_ENDPOINT_FLAG)
    // the reply, into the reply tunnel at its gateway
    out = CreateTunnelGatewayMsg(nextTunnelID, eI2NPVariableTunnelBuildReply, payload, len, nextMsgID);
  else
    out = CreateI2NPMessage(eI2NPVariableTunnelBuild, payload, len, nextMsgID);
  if (out) GetTunnelTransports()->SendMessage(nextIdent, std::move(out));
}

// True means that the records are ready to go out with our answer in place, accepted or declined;
// false tells the caller to send nothing.
bool TransitTunnels::HandleBuildRequestRecords(int num, uint8_t* records, uint8_t* clearText) {
  int ours = FindOwnRecord(num, records, TUNNEL_BUILD_RECORD_SIZE);
  if (ours < 0) return false;
  LogPrint(eLogDebug, "TransitTunnel: Build request record ", ours, " is ours");
  uint8_t* record = records + ours * TUNNEL_BUILD_RECORD_SIZE;
  if (!i2p::context.DecryptTunnelBuildRecord(record + BUILD_REQUEST_RECORD_ENCRYPTED_OFFSET, clearText)) {
    LogPrint(eLogWarning, "TransitTunnel: Failed to decrypt tunnel build record");
    return false;
  }
  // m_CK becomes the key of our reply and m_H its associated data, which binds the reply to this
  // very request.
  const i2p::crypto::NoiseSymmetricState noiseState = i2p::context.GetCurrentNoiseState();
  TransitRequest request;
  request.receiveTunnelID = bufbe32toh(clearText + ECIES_BUILD_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET);
  request.nextTunnelID = bufbe32toh(clearText + ECIES_BUILD_REQUEST_RECORD_NEXT_TUNNEL_OFFSET);
  request.nextIdent = i2p::data::IdentHash(clearText + ECIES_BUILD_REQUEST_RECORD_NEXT_IDENT_OFFSET);
  request.layerKey = i2p::data::Tag<32>(clearText + ECIES_BUILD_REQUEST_RECORD_LAYER_KEY_OFFSET);
  request.ivKey = i2p::data::Tag<32>(clearText + ECIES_BUILD_REQUEST_RECORD_IV_KEY_OFFSET);
  request.flags = clearText[ECIES_BUILD_REQUEST_RECORD_FLAG_OFFSET];
  if (request.IsNextIdentOurs() && !request.IsEndpoint()) {
    LogPrint(eLogWarning, "TransitTunnel: Next ident is ours in tunnel build record");
    return false;
  }
  std::shared_ptr<TransitTunnel> created;
  uint8_t code = IsTransitAllowed() ? AdmitTransitTunnel(request, created) : TUNNEL_BUILD_DECLINED;

  // The reply is written over the request: empty options, the received
  // bytes 2-510 as they stand, the code.
  record[0] = 0;
  record[1] = 0;
  record[ECIES_BUILD_RESPONSE_RECORD_RET_OFFSET] = code;
  i2p::crypto::CBCEncryption layer;
  layer.SetKey(clearText + ECIES_BUILD_REQUEST_RECORD_REPLY_KEY_OFFSET);
  const uint8_t* replyIV = clearText + ECIES_BUILD_REQUEST_RECORD_REPLY_IV_OFFSET;
  const uint8_t nonce[i2p::crypto::AEAD_NONCE_SIZE] = {};
  for (int j = 0; j < num; j++) {
    uint8_t* r = records + j * TUNNEL_BUILD_RECORD_SIZE;
    if (j != ours) {
      // Each record starts afresh from the same IV, with no chaining from one to the next, so the
      // creator can decrypt them independently.
      layer.Encrypt(r, TUNNEL_BUILD_RECORD_SIZE, replyIV, r);
      continue;
    }
    // Encrypts in place: the record is longer than the clear text by the Poly1305 tag, which fills
    // its end.
    if (!i2p::crypto::AEADChaCha20Poly1305(r, ECIES_BUILD_RESPONSE_RECORD_CLEAR_TEXT_SIZE, noiseState.m_H, 32,
                                           noiseState.m_CK, nonce, r, TUNNEL_BUILD_RECORD_SIZE, true)) {
      LogPrint(eLogWarning, "TransitTunnel: Reply AEAD encryption failed");
      return false;
    }
  }
  return true;
}

// Short records carry no reply, layer or IV key; these are drawn from the Noise state in a fixed
// order. The early returns come before admission, so they leave no tunnel behind.
void TransitTunnels::HandleShortTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!CheckRecords(*msg, SHORT_TUNNEL_BUILD_RECORD_SIZE, SHORT_BUILD_TEXTS)) return;
  uint8_t* payload = msg->GetPayload();
  size_t len = msg->GetPayloadLength();
  int num = payload[0];
  uint8_t* records = payload + 1;
  int ours = FindOwnRecord(num, records, SHORT_TUNNEL_BUILD_RECORD_SIZE);
  if (ours < 0) return;
  LogPrint(eLogDebug, "TransitTunnel: Short request record ", ours, " is ours");
  uint8_t clearText[SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE];
  uint8_t* record = records + ours * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  if (!i2p::context.DecryptTunnelShortRequestRecord(record + BUILD_REQUEST_RECORD_ENCRYPTED_OFFSET, clearText)) {
    LogPrint(eLogWarning, "TransitTunnel: Can't decrypt short request record ", ours);
    return;
  }
  if (clearText[SHORT_REQUEST_RECORD_LAYER_ENCRYPTION_TYPE]) {
    LogPrint(eLogWarning, "TransitTunnel: Unknown layer encryption type ",
             static_cast<int>(clearText[SHORT_REQUEST_RECORD_LAYER_ENCRYPTION_TYPE]), " in short request record");
    return;
  }
  // Not const, unlike in the other handler, because the key steps below change m_CK. They leave
  // m_H alone, which EncryptShortReply needs as the decryption left it.
  i2p::crypto::NoiseSymmetricState noiseState = i2p::context.GetCurrentNoiseState();
  TransitRequest request;
  request.receiveTunnelID = bufbe32toh(clearText + SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET);
  request.nextTunnelID = bufbe32toh(clearText + SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET);
  request.nextIdent = i2p::data::IdentHash(clearText + SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET);
  request.flags = clearText[SHORT_REQUEST_RECORD_FLAG_OFFSET];
  request.nextMsgID = bufbe32toh(clearText + SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET);

  // The keys, as the creator derived them after writing the record.
  NextKey(noiseState, "SMTunnelReplyKey");
  i2p::data::Tag<32> replyKey(noiseState.m_CK + 32);
  NextKey(noiseState, "SMTunnelLayerKey");
  request.layerKey = i2p::data::Tag<32>(noiseState.m_CK + 32);
  // An endpoint spends one more step on the IV key, which also moves the chain to where
  // SendShortReply picks it up. Other hops use the first half of the layer key step, so nothing
  // may advance m_CK before it is read.
  if (request.IsEndpoint()) {
    NextKey(noiseState, "TunnelLayerIVKey");
    request.ivKey = i2p::data::Tag<32>(noiseState.m_CK + 32);
  } else {
    if (request.IsNextIdentOurs()) {
      LogPrint(eLogWarning, "TransitTunnel: Next ident is ours in short request record");
      return;
    }
    request.ivKey = i2p::data::Tag<32>(noiseState.m_CK);
  }

  uint8_t code = TUNNEL_BUILD_DECLINED;
  uint32_t granted = 0;
  std::shared_ptr<TransitTunnel> created;
  if (IsTransitAllowed() && IsBandwidthAvailable(clearText, granted)) code = AdmitTransitTunnel(request, created);
  if (!EncryptShortReply(num, ours, records, noiseState, replyKey, code, granted)) return;

  // The whole payload goes on: as the reply when we are the last hop, else
  // as the request for the next hop.
  auto out = CreateI2NPMessage(request.IsEndpoint() ? eI2NPOutboundTunnelBuildReply : eI2NPShortTunnelBuild,
                               payload, len, request.nextMsgID);
  if (!out) return;
  if (created) AttachDropCallback(*out, created);
  if (request.IsEndpoint())
    SendShortReply(request, noiseState, std::move(out));
  else
    GetTunnelTransports()->SendMessage(request.nextIdent, std::move(out));
}

// Puts all records under the one reply key, ours with authentication and the others with plain
// ChaCha20. The decision must be final by now, as the code is sealed into the reply.
bool TransitTunnels::EncryptShortReply(int num, int ourIndex, uint8_t* records,
                                       const i2p::crypto::NoiseSymmetricState& state, const uint8_t* replyKey,
                                       uint8_t code, uint32_t granted) {
  uint8_t nonce[i2p::crypto::AEAD_NONCE_SIZE];
  for (int j = 0; j < num; j++) {
    uint8_t* r = records + j * SHORT_TUNNEL_BUILD_RECORD_SIZE;
    // Since the key is shared, the record's position goes into the nonce; a repeated nonce would
    // repeat the key stream.
    BuildRecordNonce(j, nonce);
    if (j != ourIndex) {
      i2p::crypto::ChaCha20(r, SHORT_TUNNEL_BUILD_RECORD_SIZE, replyKey, nonce, r);
      continue;
    }
    // Zeroed, so that without a grant the options stay empty and no stray stack bytes go out.
    uint8_t reply[SHORT_RESPONSE_RECORD_CLEAR_TEXT_SIZE] = {};
    if (code == TUNNEL_BUILD_ACCEPTED && granted) {
      i2p::util::Mapping options;
      options.Put(TRANSIT_TUNNEL_AVAILABLE_BANDWIDTH, granted);
      options.ToBuffer(reply + SHORT_RESPONSE_RECORD_OPTIONS_OFFSET, SHORT_RESPONSE_RECORD_OPTIONS_SIZE);
    }
    reply[SHORT_RESPONSE_RECORD_RET_OFFSET] = code;
    if (!i2p::crypto::AEADChaCha20Poly1305(reply, sizeof(reply), state.m_H, 32, replyKey, nonce, r,
                                           SHORT_TUNNEL_BUILD_RECORD_SIZE, true)) {
      LogPrint(eLogWarning, "TransitTunnel: Short reply AEAD encryption failed");
      return false;
    }
  }
  return true;
}

// Runs for endpoints, after their IV key step. Where the reply tunnel starts decides the route:
// wrapped to another router, or straight into a tunnel held here.
void TransitTunnels::SendShortReply(const TransitRequest& request, i2p::crypto::NoiseSymmetricState& state,
                                    std::shared_ptr<I2NPMessage> reply) {
  if (!request.IsNextIdentOurs()) {
    // Garlic under the one-time key and tag the creator derived as well.
    NextKey(state, "RGarlicKeyAndTag");
    // The tag is the first 8 bytes of the step's output as they lie in memory, without a byte
    // swap; the key is the second half.
    uint64_t tag;
    std::memcpy(&tag, state.m_CK, sizeof(tag));
    auto garlic = i2p::garlic::WrapECIESX25519Message(std::move(reply), state.m_CK + 32, tag);
    if (!garlic) return;
    GetTunnelTransports()->SendMessage(request.nextIdent, CreateTunnelGatewayMsg(request.nextTunnelID, garlic));
    return;
  }
  // The reply tunnel's gateway is this router.
  auto tunnel = m_Owner.GetTunnel(request.nextTunnelID);
  if (!tunnel) {
    LogPrint(eLogWarning, "I2NP: Tunnel ", request.nextTunnelID, " not found for short tunnel build reply");
    return;
  }
  // A participant lives on the "Tunnels" thread alone: it refuses from here
  // as it would there, and its batch is left alone.
  if (std::dynamic_pointer_cast<TransitTunnelParticipant>(tunnel)) {
    LogPrint(eLogError, "TransitTunnel: We are not a gateway for ", request.nextTunnelID);
    return;
  }
  // In a transit gateway the first call puts the reply into the gateway and the second sends what
  // is buffered there, so the reply does not wait for later traffic.
  tunnel->SendTunnelDataMsg(std::move(reply));
  tunnel->FlushTunnelDataMsgs();
}

}  // namespace tunnel
}  // namespace i2p
