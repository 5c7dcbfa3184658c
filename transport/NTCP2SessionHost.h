#ifndef TRANSPORT_NTCP2_SESSION_HOST_H
#define TRANSPORT_NTCP2_SESSION_HOST_H

// What an NTCP2 session needs of the server that owns it and, through it, of
// the rest of the router: the two event loops and their generators, the
// configured version, the local router's keys and record, the session
// tables, and the network database, profiles, bans and peer table that learn
// about the session's peer. The NTCP2 server implements it; tests implement
// it with loops and tables of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "crypto/ChaCha20Poly1305.h"
#include "data/Tag.h"

namespace i2p {
namespace data {
class RouterInfo;
}
namespace transport {

struct NTCP2LocalRouter;
class NTCP2Session;

class NTCP2SessionHost {
 public:
  virtual ~NTCP2SessionHost() = default;

  // "NTCP2": sockets, admission and termination; "NTCP2e": handshake crypto.
  virtual boost::asio::io_context& GetService() = 0;
  virtual boost::asio::io_context& GetEstablisherService() = 0;
  // Each used only on its own loop's thread.
  virtual std::mt19937& GetRng() = 0;
  virtual std::mt19937& GetEstablisherRng() = 0;
  virtual int GetVersion() const = 0;  // 2, or 3 to 5 post-quantum
  virtual std::shared_ptr<const NTCP2LocalRouter> GetLocalRouter() const = 0;

  // Session tables: an established incoming session registers itself; any
  // session that ends removes itself. False refuses the session.
  virtual bool AddNTCP2Session(std::shared_ptr<NTCP2Session> session, bool incoming) = 0;
  virtual void RemoveNTCP2Session(std::shared_ptr<NTCP2Session> session) = 0;

  // Network database: stores a received record and returns the one now held
  // (a newer stored one wins), or null when it could not be stored.
  virtual std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) = 0;
  virtual void SetRouterUnreachable(const i2p::data::IdentHash& ident) = 0;
  // Profiles: whether the held record's router was seen passing off records
  // not its own, and marking it so.
  virtual bool IsRouterDuplicated(const i2p::data::RouterInfo& held) = 0;
  virtual void MarkRouterDuplicated(const i2p::data::IdentHash& ident) = 0;
  virtual void AddBan(const boost::asio::ip::address& address) = 0;

  // The peer table of the transports manager.
  virtual void PeerConnected(std::shared_ptr<NTCP2Session> session) = 0;
  virtual void PeerDisconnected(std::shared_ptr<NTCP2Session> session) = 0;
  // A record that arrived in the data phase, for the peer's entry in the
  // table; hosts without a peer table ignore it.
  virtual void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) { (void)router; }
  // The data phase's ChaCha20-Poly1305, one encryptor and one decryptor shared
  // by all sessions and used on the "NTCP2" thread only. Encrypt works in
  // place over bufs as one message and writes the tag to mac; Decrypt reads
  // msgLen bytes and the tag after them.
  virtual void AEADChaCha20Poly1305Encrypt(const std::vector<std::pair<uint8_t*, size_t> >& bufs,
                                           const uint8_t* key, const uint8_t* nonce, uint8_t* mac) = 0;
  virtual bool AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                           const uint8_t* key, const uint8_t* nonce, uint8_t* out,
                                           size_t outLen) = 0;
  // Process-wide byte totals.
  virtual void UpdateSentBytes(uint64_t numBytes) { (void)numBytes; }
  virtual void UpdateReceivedBytes(uint64_t numBytes) { (void)numBytes; }
};

// A host that owns the encryptor and decryptor its sessions share: the
// server, and the hosts of tests.
class NTCP2SessionHostWithAEAD : public NTCP2SessionHost {
 public:
  void AEADChaCha20Poly1305Encrypt(const std::vector<std::pair<uint8_t*, size_t> >& bufs, const uint8_t* key,
                                   const uint8_t* nonce, uint8_t* mac) override;
  bool AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                                   const uint8_t* key, const uint8_t* nonce, uint8_t* out, size_t outLen) override;

 private:
  i2p::crypto::AEADChaCha20Poly1305Encryptor m_Encryptor;
  i2p::crypto::AEADChaCha20Poly1305Decryptor m_Decryptor;
};

}  // namespace transport
}  // namespace i2p

#endif
