#ifndef TESTS_TRANSPORT_NTCP2_DATA_PEER_H
#define TESTS_TRANSPORT_NTCP2_DATA_PEER_H

// One of our sessions in the data phase on one end of a loopback connection,
// with fixed keys and no handshake, and on the other end a raw peer that
// builds and reads frames byte by byte as the far router would.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/NTCP2SessionTestHelpers.h"
#include "transport/NTCP2Session.h"

namespace ntcp2data {

using Bytes = std::vector<uint8_t>;

class DataSession : public i2p::transport::NTCP2Session {
 public:
  using NTCP2Session::NTCP2Session;
  using NTCP2Session::GetNextReceivedBufferSize;
  using NTCP2Session::GetReceiveSequenceNumber;
  using NTCP2Session::ProcessNextFrame;
  using NTCP2Session::StartDataPhase;
};

// Records what the data phase hands the host beyond the base helper.
class DataHost : public ntcp2session::TestHost {
 public:
  using TestHost::TestHost;
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) override;
  std::vector<size_t> recordLengths;  // under mutex
  int peerUpdates = 0;
};

// Fixed data-phase keys; the raw peer is the side that sends with kab.
i2p::transport::NTCP2DataPhaseKeys TestKeys();

struct Block {
  uint8_t type;
  Bytes data;
};
Bytes MakeBlock(uint8_t type, const Bytes& data);
// The blocks of a decrypted payload; empty optional when they do not add up.
std::optional<std::vector<Block> > ParseBlocks(const Bytes& payload);

class RawPeer {
 public:
  explicit RawPeer(const i2p::transport::NTCP2DataPhaseKeys& keys);
  ~RawPeer();
  // receiveBuffer: the socket's receive buffer in bytes, 0 for the default.
  bool Connect(uint16_t port, int receiveBuffer = 0);
  // Encrypts the payload as the next frame; corrupt flips a tag bit.
  bool SendFrame(const Bytes& payload, bool corrupt = false);
  // The next frame's bytes (masked length, ciphertext, tag) without sending
  // them, and bytes sent as they are, for frames split or joined on the wire.
  Bytes MakeFrame(const Bytes& payload, bool corrupt = false);
  bool SendBytes(const Bytes& bytes);
  // Sends only a masked length, as the next frame would.
  bool SendLength(uint16_t length);
  // The next frame's clear length and decrypted payload; empty optional on
  // time-out, close or a failed tag.
  std::optional<Bytes> ReadFrame(int timeoutMs = 5000, uint16_t* length = nullptr);
  bool ClosedWithin(int timeoutMs);

 private:
  bool ReadExact(uint8_t* buf, size_t n, int timeoutMs);
  bool WriteAll(const uint8_t* buf, size_t n);

  i2p::transport::NTCP2DataPhaseKeys m_Keys;
  i2p::transport::NTCP2LengthMask m_SendMask, m_ReceiveMask;
  uint8_t m_SendIV[8], m_ReceiveIV[8];
  uint64_t m_SendSeqn = 0, m_ReceiveSeqn = 0;
  int m_Fd = -1;
};

// A data-phase session (not alice: it sends with kba) accepted from a raw
// peer over loopback.
struct DataPair {
  DataPair();
  ~DataPair();
  // Connects, accepts and starts the data phase; socketBuffers, when not 0,
  // shrinks the peer's receive and the session's send buffer to about that
  // many bytes, so that the session's writes fill the connection.
  bool Start(int socketBuffers = 0);
  bool Ended();  // the session removed itself, within a deadline

  std::unique_ptr<DataHost> host;
  std::shared_ptr<DataSession> session;
  RawPeer peer;
};

}  // namespace ntcp2data

#endif
