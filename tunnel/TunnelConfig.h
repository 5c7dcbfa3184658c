#ifndef TUNNEL_TUNNEL_CONFIG_H
#define TUNNEL_TUNNEL_CONFIG_H

// The plan of one of our own tunnels before it is built: a chain of hops,
// each knowing its router, the tunnel IDs it receives on and forwards to,
// and the keys it will use. Each hop writes its own encrypted request record
// and later reads its own reply record. The layouts of the build messages
// and their records live here once for the whole tunnel layer; the transit
// side reads and answers the same records.
//
// Build messages (payload; integers big-endian):
//   VariableTunnelBuild (23) and its reply (24): count N (at most 8), then N
//   records of 528 bytes. ShortTunnelBuild (25) and its reply (26): count N,
//   then N records of 218 bytes. A hop finds its record by the first 16
//   bytes of its ident hash.
// A request record: hash prefix (16), the sender's ephemeral X25519 key
//   (32), the cleartext ChaCha20-Poly1305 encrypted (Noise N towards the
//   hop's static key) with its 16-byte tag.
// A short reply: 202 bytes (options, zeros, code at 201) and the tag; a long
//   reply: 512 bytes (empty options, the request's bytes 2-510 as they were,
//   code at 511) and the tag.
//
// Not locked: a configuration is built and used on the "Tunnels" thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/Noise.h"
#include "data/Identity.h"
#include "data/Tag.h"

namespace i2p {
namespace tunnel {

constexpr int MAX_NUM_RECORDS = 8;
constexpr size_t TUNNEL_BUILD_RECORD_SIZE = 528;        // long records
constexpr size_t SHORT_TUNNEL_BUILD_RECORD_SIZE = 218;  // short records
constexpr size_t BUILD_REQUEST_RECORD_TO_PEER_SIZE = 16;
constexpr size_t BUILD_REQUEST_RECORD_ENCRYPTED_OFFSET = 16;  // the ephemeral key
constexpr size_t BUILD_REQUEST_RECORD_CLEAR_TEXT_OFFSET = 48;

constexpr uint8_t TUNNEL_BUILD_RECORD_GATEWAY_FLAG = 0x80;
constexpr uint8_t TUNNEL_BUILD_RECORD_ENDPOINT_FLAG = 0x40;

// Short request cleartext
constexpr size_t SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE = 154;
constexpr size_t SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET = 0;
constexpr size_t SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET = 4;
constexpr size_t SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET = 8;
constexpr size_t SHORT_REQUEST_RECORD_FLAG_OFFSET = 40;
constexpr size_t SHORT_REQUEST_RECORD_MORE_FLAGS_OFFSET = 41;  // 2 bytes
constexpr size_t SHORT_REQUEST_RECORD_LAYER_ENCRYPTION_TYPE = 43;
constexpr size_t SHORT_REQUEST_RECORD_REQUEST_TIME_OFFSET = 44;  // minutes
constexpr size_t SHORT_REQUEST_RECORD_REQUEST_EXPIRATION_OFFSET = 48;
constexpr size_t SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET = 52;
constexpr size_t SHORT_REQUEST_RECORD_OPTIONS_OFFSET = 56;
constexpr size_t SHORT_REQUEST_RECORD_OPTIONS_SIZE = 98;
constexpr uint32_t SHORT_REQUEST_RECORD_EXPIRATION = 600;  // seconds

// Short reply cleartext
constexpr size_t SHORT_RESPONSE_RECORD_CLEAR_TEXT_SIZE = 202;
constexpr size_t SHORT_RESPONSE_RECORD_OPTIONS_OFFSET = 0;
constexpr size_t SHORT_RESPONSE_RECORD_OPTIONS_SIZE = 201;
constexpr size_t SHORT_RESPONSE_RECORD_RET_OFFSET = 201;

// Long request cleartext: the fields this router reads
constexpr size_t ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE = 464;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET = 0;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_NEXT_TUNNEL_OFFSET = 4;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_NEXT_IDENT_OFFSET = 8;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_LAYER_KEY_OFFSET = 40;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_IV_KEY_OFFSET = 72;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_REPLY_KEY_OFFSET = 104;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_REPLY_IV_OFFSET = 136;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_FLAG_OFFSET = 152;
constexpr size_t ECIES_BUILD_REQUEST_RECORD_SEND_MSG_ID_OFFSET = 164;

// Long reply cleartext
constexpr size_t ECIES_BUILD_RESPONSE_RECORD_CLEAR_TEXT_SIZE = 512;
constexpr size_t ECIES_BUILD_RESPONSE_RECORD_RET_OFFSET = 511;

// The 12-byte nonce of a short record's layers and reply: zeros but byte 4,
// the record's index.
void BuildRecordNonce(int index, uint8_t* nonce);

struct TunnelHopConfig {
  // The hop starts as both ends of a tunnel of its own: gateway and
  // endpoint; linking it into a chain clears what it is not.
  explicit TunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> r);
  virtual ~TunnelHopConfig() = default;
  TunnelHopConfig(const TunnelHopConfig&) = delete;
  TunnelHopConfig& operator=(const TunnelHopConfig&) = delete;

  // Forwards to ident under a fresh tunnel ID (an inbound tunnel's last hop
  // forwarding to us).
  void SetNextIdent(const i2p::data::IdentHash& ident);
  // The endpoint of an outbound tunnel, replying into that tunnel.
  void SetReplyHop(uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent);
  void SetNext(TunnelHopConfig* n);

  // records points at the first record, behind the count byte.
  virtual uint8_t GetRetCode(const uint8_t* records) const = 0;
  virtual void CreateBuildRequestRecord(uint8_t* records, uint32_t replyMsgID) = 0;
  virtual bool DecryptBuildResponseRecord(uint8_t* records) const = 0;
  // The hop's layer over the record at index: the same call adds and
  // removes it.
  virtual void DecryptRecord(uint8_t* records, int index) const = 0;
  // The key (32 bytes into key) and tag of the garlic that an outbound
  // endpoint wraps its reply in; tag 0 for a hop that has none.
  virtual uint64_t GetGarlicKey(uint8_t* key) const;

  std::shared_ptr<const i2p::data::IdentityEx> ident;  // empty for the fake hop
  i2p::data::IdentHash nextIdent;
  uint32_t tunnelID, nextTunnelID = 0;
  i2p::data::Tag<32> layerKey, ivKey, replyKey;
  bool isGateway = true, isEndpoint = true;
  TunnelHopConfig *next = nullptr, *prev = nullptr;
  int recordIndex = 0;  // set by the build
};

// Every real hop: its record is a Noise N message to the hop's static key,
// and the state it leaves gives the reply's associated data and the keys.
struct ShortECIESTunnelHopConfig : public TunnelHopConfig, public i2p::crypto::NoiseSymmetricState {
  explicit ShortECIESTunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> r);
  uint8_t GetRetCode(const uint8_t* records) const override;
  void CreateBuildRequestRecord(uint8_t* records, uint32_t replyMsgID) override;
  bool DecryptBuildResponseRecord(uint8_t* records) const override;
  void DecryptRecord(uint8_t* records, int index) const override;
  uint64_t GetGarlicKey(uint8_t* key) const override;

 private:
  void EncryptECIES(const uint8_t* clearText, size_t len, uint8_t* encrypted);
  void DeriveKeys();
};

// The fake last hop of an inbound build: a record that looks like one,
// addressed to us, that no hop opens.
struct ShortPhonyTunnelHopConfig : public TunnelHopConfig {
  ShortPhonyTunnelHopConfig() : TunnelHopConfig(nullptr) {}
  uint8_t GetRetCode(const uint8_t*) const override { return 0; }
  void CreateBuildRequestRecord(uint8_t* records, uint32_t replyMsgID) override;
  bool DecryptBuildResponseRecord(uint8_t*) const override { return true; }
  void DecryptRecord(uint8_t*, int) const override {}
};

using TunnelPeers = std::vector<std::shared_ptr<const i2p::data::IdentityEx> >;

class TunnelConfig {
 public:
  // Inbound: the last hop forwards to us under a fresh tunnel ID, which is
  // the ID the tunnel receives on.
  explicit TunnelConfig(const TunnelPeers& peers, uint8_t farEndTransports = 255);
  // Outbound: we are the gateway; the last hop replies into the tunnel
  // replyTunnelID at replyIdent.
  TunnelConfig(const TunnelPeers& peers, uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent,
               uint8_t farEndTransports = 255);
  virtual ~TunnelConfig();
  TunnelConfig(const TunnelConfig&) = delete;
  TunnelConfig& operator=(const TunnelConfig&) = delete;

  virtual bool IsInbound() const { return m_FirstHop && m_FirstHop->isGateway; }
  virtual uint32_t GetTunnelID() const;
  virtual uint32_t GetNextTunnelID() const;
  virtual const i2p::data::IdentHash& GetNextIdentHash() const;
  virtual const i2p::data::IdentHash& GetLastIdentHash() const;

  int GetNumHops() const;
  TunnelHopConfig* GetFirstHop() const { return m_FirstHop; }
  TunnelHopConfig* GetLastHop() const { return m_LastHop; }
  size_t GetRecordSize() const { return SHORT_TUNNEL_BUILD_RECORD_SIZE; }
  uint8_t GetFarEndTransports() const { return m_FarEndTransports; }

  // Identities of the hops, first hop first.
  TunnelPeers GetPeers() const;
  // Appends the fake hop after a real last hop; DeletePhonyHop takes a
  // fake last hop away again. Either does nothing otherwise.
  void CreatePhonyHop();
  void DeletePhonyHop();

 protected:
  TunnelConfig() = default;  // no hops

 private:
  void CreatePeers(const TunnelPeers& peers);

  TunnelHopConfig *m_FirstHop = nullptr, *m_LastHop = nullptr;
  uint8_t m_FarEndTransports = 255;
};

// A tunnel without hops: it receives on, and sends to, our own router.
class ZeroHopsTunnelConfig : public TunnelConfig {
 public:
  ZeroHopsTunnelConfig();
  bool IsInbound() const override { return true; }
  uint32_t GetTunnelID() const override { return m_TunnelID; }
  uint32_t GetNextTunnelID() const override { return m_TunnelID; }
  const i2p::data::IdentHash& GetNextIdentHash() const override;
  const i2p::data::IdentHash& GetLastIdentHash() const override;

 private:
  uint32_t m_TunnelID;
  i2p::data::IdentHash m_OwnIdent;
};

}  // namespace tunnel
}  // namespace i2p

#endif
