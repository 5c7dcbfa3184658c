#ifndef TRANSPORT_SSU2_SSU2_SESSION_HOST_H
#define TRANSPORT_SSU2_SSU2_SESSION_HOST_H

// What an SSU2 session needs of the server that owns it and, through it, of
// the rest of the router: the "SSU2" loop and its generator, the configured
// version, the local router's keys and record, ephemeral keys, sending
// datagrams, the server's tables and tokens, the shared pools and ciphers,
// the network database, bans and the transports manager's peer table. The
// SSU2 server implements it; tests, fuzz targets and benchmarks implement it
// with loops and tables of their own.
//
// Everything runs on the "SSU2" thread unless it says otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/MemoryPool.h"
#include "crypto/ChaCha20Poly1305.h"
#include "data/RouterInfo.h"
#include "data/Tag.h"
#include "transport/ssu2/SSU2DataRecords.h"

namespace i2p {
namespace crypto {
class X25519Keys;
}
namespace data {
class IdentityEx;
class PrivateKeys;
}  // namespace data
namespace transport {

// The router context's error codes that SSU2 sets and reads.
constexpr int SSU2_ERROR_NONE = 0, SSU2_ERROR_CLOCK_SKEW = 1;
constexpr int SSU2_ERROR_SYMMETRIC_NAT = 3, SSU2_ERROR_FULL_CONE_NAT = 4;

class SSU2Session;
class SSU2RelayHost;

constexpr uint32_t SSU2_TOKEN_EXPIRATION_TIMEOUT = 9;          // seconds, a token issued on demand
constexpr uint32_t SSU2_NEXT_TOKEN_EXPIRATION_TIMEOUT = 3120;  // seconds, a token of NewToken
constexpr uint32_t SSU2_TOKEN_EXPIRATION_THRESHOLD = 2;        // seconds a token must have left

class SSU2SessionHost {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  virtual ~SSU2SessionHost() = default;

  virtual boost::asio::io_context& GetService() = 0;
  virtual std::mt19937& GetRng() = 0;
  virtual int GetVersion() const = 0;  // offered to peers: 2, or 3 and 4 post-quantum

  // The local router. The intro key is our own "i" (32 bytes); the local
  // address our own SSU2 address of a family, empty when there is none.
  virtual const uint8_t* GetIntroKey() const = 0;
  virtual i2p::crypto::X25519Keys& GetStaticKeys() = 0;
  virtual const i2p::data::PrivateKeys& GetPrivateKeys() const = 0;
  virtual const i2p::data::IdentHash& GetIdentHash() const = 0;
  virtual int GetNetID() const = 0;
  virtual std::shared_ptr<const i2p::data::RouterInfo::Address> GetLocalAddress(bool v4) const = 0;
  virtual std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const = 0;
  virtual bool AcceptsTunnels() const = 0;
  virtual bool IsFirewalled(bool v4) const = 0;
  // A pre-generated pair of the transports manager (any thread).
  virtual std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() = 0;
  // The port our socket of a family listens on; 0 without one.
  virtual uint16_t GetPort(bool v4) const = 0;
  // The router's error code of a family as the router context keeps it
  // (SSU2_ERROR_*), whether a peer test of that family runs, and the address
  // peers tell us they see.
  virtual int GetRouterError(bool v4) const = 0;
  virtual void SetRouterError(bool v4, int error) = 0;
  virtual bool IsTesting(bool v4) const = 0;
  virtual void UpdateAddress(const boost::asio::ip::address& host) = 0;
  // Whether the family already has its full set of introducers.
  virtual bool IsMaxNumIntroducers(bool v4) const = 0;
  // Clock samples: whether peers may move our clock, and one sample, the
  // seconds to add to our clock as the router of ident sees it (0 and no
  // router: our clock looks right).
  virtual bool IsSyncClockFromPeers() const = 0;
  virtual void AdjustTimeOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident) = 0;

  // One datagram from two or three parts; lost silently when no socket of
  // the destination's family is open.
  virtual void Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
                    const Endpoint& to) = 0;
  virtual void Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                    const uint8_t* payload, size_t payloadLen, const Endpoint& to) = 0;

  // Tables. AddSession files a session under its connection ID (false when
  // taken) and, unless it is a peer-test session, under its router;
  // RemoveSession takes it out of both. FindSession runs on any thread.
  virtual bool AddSession(std::shared_ptr<SSU2Session> session) = 0;
  virtual void AddSessionByRouterHash(std::shared_ptr<SSU2Session> session) = 0;
  virtual void RemoveSession(uint64_t connID) = 0;
  virtual std::shared_ptr<SSU2Session> FindSession(const i2p::data::IdentHash& ident) = 0;
  // Keyed by the session's remote endpoint; false when that one is pending.
  virtual bool AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) = 0;
  virtual bool AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) = 0;
  virtual void RemoveRelay(uint32_t tag) = 0;
  virtual void AddConnectedRecently(const Endpoint& ep, uint64_t ts) = 0;  // ts in seconds

  // Tokens, 0 standing for none; expiries in seconds.
  virtual uint64_t FindOutgoingToken(const Endpoint& ep) = 0;
  virtual void UpdateOutgoingToken(const Endpoint& ep, uint64_t token, uint32_t exp) = 0;
  virtual uint64_t GetIncomingToken(const Endpoint& ep) = 0;
  virtual std::pair<uint64_t, uint32_t> NewIncomingToken(const Endpoint& ep) = 0;

  // Shared by all sessions of the host, on the "SSU2" thread only.
  virtual i2p::util::MemoryPool<SSU2SentPacket>& GetSentPacketsPool() = 0;
  virtual i2p::util::MemoryPool<SSU2IncompleteMessage>& GetIncompleteMessagesPool() = 0;
  virtual i2p::util::MemoryPool<SSU2IncompleteMessage::Fragment>& GetFragmentsPool() = 0;
  virtual bool AEADChaCha20Poly1305Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                           const uint8_t* key, const uint8_t* nonce, uint8_t* buf,
                                           size_t len) = 0;
  virtual bool AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                           const uint8_t* key, const uint8_t* nonce, uint8_t* buf,
                                           size_t len) = 0;
  virtual void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
                        uint8_t* out) = 0;

  // Network database, profiles and bans. AddRouterInfo stores a received
  // record and returns the one now held, or null when it was not stored.
  virtual std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) = 0;
  virtual std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) = 0;
  virtual void SetRouterUnreachable(const i2p::data::IdentHash& ident) = 0;
  virtual void AddBan(const boost::asio::ip::address& address) = 0;
  // Profiles: a router seen passing off an old record as its own, and where
  // a router without a published address was last seen.
  virtual void MarkRouterDuplicated(const i2p::data::IdentHash& ident) = 0;
  virtual void SetLastEndpoint(const std::shared_ptr<const i2p::data::RouterInfo>& router, const Endpoint& ep) = 0;
  // Whether the address lies in a range this router does not talk to (only
  // while that check is on).
  virtual bool IsInReservedRange(const boost::asio::ip::address& address) const = 0;

  // The peer table of the transports manager.
  virtual void PeerConnected(std::shared_ptr<SSU2Session> session) = 0;
  virtual void PeerDisconnected(std::shared_ptr<SSU2Session> session) = 0;
  // A peer's newer record reached us inside a session.
  virtual void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) = 0;
  // Relay, hole punching and peer tests; null where the host offers none.
  virtual SSU2RelayHost* GetRelayHost() { return nullptr; }

  // Process-wide byte totals (any thread).
  virtual void UpdateSentBytes(uint64_t numBytes) { (void)numBytes; }
  virtual void UpdateReceivedBytes(uint64_t numBytes) { (void)numBytes; }
};

// A host that owns what its sessions share: the AEAD encryptor and
// decryptor, the ChaCha20 context of the header extensions and the pools of
// the data phase. The server and the hosts of tests derive from it.
class SSU2SessionHostWithAEAD : public SSU2SessionHost {
 public:
  i2p::util::MemoryPool<SSU2SentPacket>& GetSentPacketsPool() override { return m_SentPacketsPool; }
  i2p::util::MemoryPool<SSU2IncompleteMessage>& GetIncompleteMessagesPool() override {
    return m_IncompleteMessagesPool;
  }
  i2p::util::MemoryPool<SSU2IncompleteMessage::Fragment>& GetFragmentsPool() override { return m_FragmentsPool; }
  bool AEADChaCha20Poly1305Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                   const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) override;
  bool AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                   const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len) override;
  void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
                uint8_t* out) override;

 protected:
  // Frees the objects the pools keep for reuse.
  void CleanUpPools();

 private:
  i2p::crypto::AEADChaCha20Poly1305Encryptor m_Encryptor;
  i2p::crypto::AEADChaCha20Poly1305Decryptor m_Decryptor;
  i2p::crypto::ChaCha20Context m_ChaCha20;
  i2p::util::MemoryPool<SSU2SentPacket> m_SentPacketsPool;
  i2p::util::MemoryPool<SSU2IncompleteMessage> m_IncompleteMessagesPool;
  i2p::util::MemoryPool<SSU2IncompleteMessage::Fragment> m_FragmentsPool;
};

}  // namespace transport
}  // namespace i2p

#endif
