#ifndef DESTINATION_STREAMING_DESTINATION_H
#define DESTINATION_STREAMING_DESTINATION_H

// The streaming endpoint of one client destination for one local port: it
// inflates incoming packets, routes them to their streams, creates incoming
// streams, holds packets that come before their stream exists, queues
// incoming streams until someone accepts them, answers pings and reports
// pongs. It owns the packet pool and the pool of small Data-message buffers
// its streams use; streams hold it through a shared reference, so neither
// pool goes away under a stream released after the destination stopped.
//
// Threads: everything runs on the owner's service except CreateNewOutgoingStream,
// DeleteStream and Stop, which other threads may call; they change the
// stream tables only under the streams mutex.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "base/Gzip.h"
#include "base/MemoryPool.h"
#include "data/Tag.h"
#include "destination/DataEndpoints.h"
#include "destination/Stream.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace client {
class ClientDestination;
}

namespace stream {

constexpr int PENDING_INCOMING_TIMEOUT = 10;        // seconds
constexpr size_t MAX_PENDING_INCOMING_BACKLOG = 1024;
constexpr uint64_t STREAMING_DESTINATION_POOLS_CLEANUP_INTERVAL = 646;  // seconds
constexpr uint64_t CONNECTIONS_RATE_WINDOW = 60;    // seconds

using StreamingDataMessageBuffer = I2NPMessageBuffer<I2NP_MAX_SHORT_MESSAGE_SIZE>;

class StreamingDestination : public client::StreamingEndpoint,
                             public std::enable_shared_from_this<StreamingDestination> {
 public:
  using Acceptor = std::function<void(std::shared_ptr<Stream>)>;
  using PongHandler = std::function<void(const data::IdentHash*)>;

  StreamingDestination(std::shared_ptr<client::ClientDestination> owner, uint16_t localPort = 0,
                       bool gzip = false);
  ~StreamingDestination() override;

  void Start() override {}
  void Stop() override;

  void HandleDataMessagePayload(const uint8_t* buf, size_t len,
                                garlic::ECIESX25519AEADRatchetSession* from) override;
  std::shared_ptr<Stream> CreateNewOutgoingStream(std::shared_ptr<const data::LeaseSet> remote, uint16_t port = 0);
  void SendPing(std::shared_ptr<const data::LeaseSet> remote);
  void DeleteStream(std::shared_ptr<Stream> stream);
  bool DeleteStream(uint32_t recvStreamID);

  void SetAcceptor(const Acceptor& acceptor);
  void ResetAcceptor();
  bool IsAcceptorSet() const { return m_Acceptor != nullptr; }
  void AcceptOnce(const Acceptor& acceptor);
  std::shared_ptr<Stream> AcceptStream(int timeout = 0);
  void SetPongHandler(const PongHandler& handler) { m_PongHandler = handler; }
  void ResetPongHandler() { m_PongHandler = nullptr; }

  std::shared_ptr<client::ClientDestination> GetOwner() const { return m_Owner; }
  uint16_t GetLocalPort() const { return m_LocalPort; }
  // A copy taken under the lock.
  std::unordered_map<uint32_t, std::shared_ptr<Stream> > GetStreams() const;
  size_t GetNumStreams() const;
  size_t GetNumPendingIncomingStreams() const { return m_PendingIncomingStreams.size(); }
  // Remote stream identifiers with packets waiting for their first packet.
  size_t GetNumSavedPackets() const { return m_SavedPackets.size(); }
  uint32_t GetRandom();

  Packet* NewPacket() { return m_PacketsPool.AcquireMt(); }
  void DeletePacket(Packet* p) { m_PacketsPool.ReleaseMt(p); }
  std::shared_ptr<I2NPMessage> CreateDataMessage(const uint8_t* payload, size_t len, uint16_t toPort,
                                                 bool checksum = true, bool gzip = false);

 private:
  struct SavedPacketsEntry;

  boost::asio::io_context& GetService();
  bool IsOnOwnerThread();
  template <typename F>
  void RunOnOwnerThread(F&& f);
  void HandleNextPacket(Packet* packet);
  std::shared_ptr<Stream> FindIncomingStream(uint32_t receiveStreamID) const;
  void HandleFirstPacket(Packet* packet);
  void HandleEarlyPacket(Packet* packet);
  bool AdmitConnection(garlic::ECIESX25519AEADRatchetSession* from);
  void DeliverIncomingStream(std::shared_ptr<Stream> stream, uint32_t receiveStreamID);
  std::shared_ptr<Stream> CreateNewIncomingStream(uint32_t receiveStreamID);
  void HandlePendingIncomingTimer(const boost::system::error_code& ecode);
  void HandleSavedPacketsTimer(const boost::system::error_code& ecode, uint32_t receiveStreamID);
  void CleanUpPools();

  // Both pools take the lock: a stream's last holder may let go of it, and
  // of its packets, on another thread, and the transports drop Data
  // messages on theirs. A Data message holds its pool, not the destination:
  // one still queued when the destination goes would otherwise keep it, and
  // its timers, past the service they run on.
  util::MemoryPoolMt<Packet> m_PacketsPool;
  std::shared_ptr<util::MemoryPoolMt<StreamingDataMessageBuffer> > m_I2NPMsgsPool;
  std::shared_ptr<client::ClientDestination> m_Owner;
  uint16_t m_LocalPort;
  bool m_Gzip;
  mutable std::mutex m_StreamsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<Stream> > m_Streams;
  std::unordered_map<uint32_t, std::shared_ptr<Stream> > m_IncomingStreams;
  std::shared_ptr<Stream> m_LastStream;
  Acceptor m_Acceptor;
  PongHandler m_PongHandler;
  std::list<std::shared_ptr<Stream> > m_PendingIncomingStreams;
  boost::asio::steady_timer m_PendingIncomingTimer;
  std::unordered_map<uint32_t, std::unique_ptr<SavedPacketsEntry> > m_SavedPackets;
  uint64_t m_LastCleanupTime;  // seconds
  std::unordered_map<data::Tag<32>, std::list<uint64_t> > m_ConnectionTimes;
  data::GzipInflator m_Inflator;
  data::GzipDeflator m_Deflator;
};

}  // namespace stream
}  // namespace i2p

#endif
