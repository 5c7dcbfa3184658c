/*
 * Each incoming payload is inflated into a pooled packet, then routed by its stream identifiers:
 * to a known stream, to the ping or pong code, or, when it opens a connection, to a new stream.
 * Packets that overtake that opening one wait in a map with a timer and are replayed once the
 * stream exists. A new stream then goes to the acceptor, or into a pending list if there is none.
 * Table changes happen under the streams mutex, while calls into streams are made after it is
 * released.
 */
#include "destination/StreamingDestination.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <random>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingWaits.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace i2p {
namespace stream {

namespace {

using client::DATA_LENGTH_SIZE;
using client::GZIP_DESTINATION_PORT_OFFSET;
using client::GZIP_PROTOCOL_OFFSET;
using client::GZIP_SOURCE_PORT_OFFSET;

std::mt19937& ProcessRandom() {
  static std::mt19937 rng(std::random_device{}());
  return rng;
}

}  // namespace

// The header only declares this type, so the map holds it by unique_ptr and the destination's
// destructor has to be defined where the type is complete. The packets are raw pool pointers:
// whoever removes an entry must pass them to a stream or give them back with DeletePacket.
struct StreamingDestination::SavedPacketsEntry {
  explicit SavedPacketsEntry(boost::asio::io_context& service) : timer(service) {}
  std::list<Packet*> packets;
  boost::asio::steady_timer timer;
};

// The owner must not be null. The timer takes its service from m_Owner, which works because
// m_Owner is declared before it in the class; reordering those fields would break this.
StreamingDestination::StreamingDestination(std::shared_ptr<client::ClientDestination> owner, uint16_t localPort,
                                           bool gzip)
    : m_I2NPMsgsPool(std::make_shared<util::MemoryPoolMt<StreamingDataMessageBuffer> >()),
      m_Owner(std::move(owner)),
      m_LocalPort(localPort),
      m_Gzip(gzip),
      m_PendingIncomingTimer(m_Owner->GetService()),
      m_LastCleanupTime(i2p::util::GetSecondsSinceEpoch()) {}

StreamingDestination::~StreamingDestination() {
  for (auto& [id, entry] : m_SavedPackets)
    for (auto* p : entry->packets) DeletePacket(p);
  m_SavedPackets.clear();
}

boost::asio::io_context& StreamingDestination::GetService() { return m_Owner->GetService(); }

// The owner's thread, or a service that no thread runs any more.
bool StreamingDestination::IsOnOwnerThread() {
  auto& service = GetService();
  // Work posted to a stopped service would not run, so a stopped service counts as the right
  // thread and the work is done on the spot.
  return service.get_executor().running_in_this_thread() || service.stopped();
}

// The callable may run after the caller has returned, so it must own what it uses; callers here
// capture a shared reference to the destination.
template <typename F>
void StreamingDestination::RunOnOwnerThread(F&& f) {
  if (IsOnOwnerThread())
    f();
  else
    boost::asio::post(GetService(), std::forward<F>(f));
}

void StreamingDestination::Stop() {
  std::vector<std::shared_ptr<Stream> > streams;
  {
    // The streams are copied out and terminated later without the lock: DeleteStream takes the
    // same non-recursive mutex, so a stream that removed itself while terminating under it would
    // deadlock.
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    for (auto& [id, stream] : m_Streams) streams.push_back(stream);
    m_Streams.clear();
    m_IncomingStreams.clear();
    m_LastStream = nullptr;
  }
  // The streams, the acceptor and the pending list belong to the owner's
  // thread; a stop from elsewhere hands them over there.
  auto self = shared_from_this();
  RunOnOwnerThread([self, streams = std::move(streams)]() {
    self->ResetAcceptor();
    self->ResetPongHandler();
    self->m_PendingIncomingTimer.cancel();
    self->m_PendingIncomingStreams.clear();
    for (auto& [id, entry] : self->m_SavedPackets) {
      // The outstanding wait holds a reference to the destination; cancelling makes it finish and
      // let go.
      entry->timer.cancel();
      for (auto* p : entry->packets) self->DeletePacket(p);
    }
    self->m_SavedPackets.clear();
    for (auto& stream : streams) stream->Terminate(false);
  });
}

void StreamingDestination::HandleDataMessagePayload(const uint8_t* buf, size_t len,
                                                    garlic::ECIESX25519AEADRatchetSession* from) {
  Packet* packet = NewPacket();
  packet->offset = 0;
  packet->len = m_Inflator.Inflate(buf, len, packet->buf, MAX_PACKET_SIZE);
  if (!packet->len) {
    DeletePacket(packet);
    return;
  }
  // This has to precede the routing, which reads identifiers and flags straight from the packet's
  // buffer.
  if (!packet->IsWellFormed()) {
    LogPrint(eLogWarning, "Streaming: Packet of ", packet->len, " bytes is shorter than its header and options, dropped");
    DeletePacket(packet);
    return;
  }
  // A packet may be saved for later, after this call and its raw session pointer are gone, so it
  // takes a shared reference. That is null if no shared pointer owns the session.
  if (from) packet->from = from->weak_from_this().lock();
  HandleNextPacket(packet);
}

// Takes over the packet: each branch either hands it on or returns it to the pool. A non-zero send
// stream ID names a stream on this side; zero means the sender does not know one yet, or that this
// is a pong.
void StreamingDestination::HandleNextPacket(Packet* packet) {
  uint32_t sendStreamID = packet->GetSendStreamID();
  if (sendStreamID) {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard<std::mutex> l(m_StreamsMutex);
      // Remembers the last stream found, so a run of packets for one stream skips the map lookup.
      // The local shared copy keeps the stream alive if another thread deletes it once the lock is
      // released.
      if (!m_LastStream || m_LastStream->GetRecvStreamID() != sendStreamID) {
        auto it = m_Streams.find(sendStreamID);
        m_LastStream = it != m_Streams.end() ? it->second : nullptr;
      }
      stream = m_LastStream;
    }
    if (stream)
      stream->HandleNextPacket(packet);
    else if (packet->IsEcho() && m_Owner->GetStreamingSettings().answerPings) {
      LogPrint(eLogInfo, "Streaming: Ping received sSID=", sendStreamID);
      auto s = std::make_shared<Stream>(GetService(), shared_from_this());
      s->HandlePing(packet);
    } else {
      LogPrint(eLogInfo, "Streaming: Unknown stream sSID=", sendStreamID);
      DeletePacket(packet);
    }
    return;
  }
  if (packet->IsEcho()) {
    LogPrint(eLogInfo, "Streaming: Pong received rSID=", packet->GetReceiveStreamID());
    // A copy: the handler may remove itself (or put another in its place).
    if (auto handler = m_PongHandler) handler(packet->from ? packet->from->GetDestinationPtr() : nullptr);
    DeletePacket(packet);
    return;
  }
  // Only a SYN with sequence number zero opens a stream. Anything else without a send stream ID is
  // treated as having arrived ahead of it.
  if (packet->IsSYN() && !packet->GetSeqn())
    HandleFirstPacket(packet);
  else
    HandleEarlyPacket(packet);
}

bool StreamingDestination::AdmitConnection(garlic::ECIESX25519AEADRatchetSession* from) {
  const auto& settings = m_Owner->GetStreamingSettings();
  // The count covers the whole stream table, so outgoing streams use up this limit too. Zero or
  // less turns the limit off.
  if (settings.maxConcurrentStreams > 0 && GetNumStreams() > static_cast<size_t>(settings.maxConcurrentStreams)) {
    LogPrint(eLogInfo, "Streaming: Number of streams exceeds ", settings.maxConcurrentStreams);
    return false;
  }
  if (settings.maxConnsPerMinute > 0 && from) {
    uint64_t ts = i2p::util::GetSecondsSinceEpoch();
    // A sliding window for each remote static key, oldest time first. At second 100 an entry of 39
    // is dropped, as 39 + 60 < 100, while one of 40 still counts. Refused attempts are not
    // recorded, so they do not prolong the refusal.
    auto& times = m_ConnectionTimes[data::Tag<32>(from->GetRemoteStaticKey())];
    while (!times.empty() && times.front() + CONNECTIONS_RATE_WINDOW < ts) times.pop_front();
    if (times.size() >= static_cast<size_t>(settings.maxConnsPerMinute)) {
      LogPrint(eLogInfo, "Streaming: Number of incoming streams exceeds ", settings.maxConnsPerMinute,
               " streams per minute");
      return false;
    }
    times.push_back(ts);
  }
  return true;
}

// Looks up by the identifier the remote side chose, whereas m_Streams is keyed by our own. An
// incoming stream is in both tables.
std::shared_ptr<Stream> StreamingDestination::FindIncomingStream(uint32_t receiveStreamID) const {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  auto it = m_IncomingStreams.find(receiveStreamID);
  return it != m_IncomingStreams.end() ? it->second : nullptr;
}

void StreamingDestination::HandleFirstPacket(Packet* packet) {
  uint32_t receiveStreamID = packet->GetReceiveStreamID();
  auto existing = FindIncomingStream(receiveStreamID);
  // A repeated opening packet must not create a second stream for the same remote identifier; it
  // only makes the existing one reset its routing path.
  if (existing) {
    LogPrint(eLogInfo, "Streaming: Incoming streaming with rSID=", receiveStreamID, " already exists");
    existing->ResetRoutingPath();
    DeletePacket(packet);
    return;
  }
  if (!AdmitConnection(packet->from.get())) {
    DeletePacket(packet);
    return;
  }
  // The stream is in both tables before it sees its first packet, so whatever that packet triggers
  // can already find it there.
  auto stream = CreateNewIncomingStream(receiveStreamID);
  stream->HandleNextPacket(packet);
  // A rejected first packet may have found the lease set before it failed.
  if (stream->GetRemoteLeaseSet() && stream->GetStatus() != eStreamStatusTerminated)
    DeliverIncomingStream(stream, receiveStreamID);
  else {
    LogPrint(eLogWarning, "Streaming: No remote LeaseSet for incoming stream. Terminated");
    stream->Terminate();
  }
}

void StreamingDestination::DeliverIncomingStream(std::shared_ptr<Stream> stream, uint32_t receiveStreamID) {
  auto it = m_SavedPackets.find(receiveStreamID);
  if (it != m_SavedPackets.end()) {
    // The entry leaves the map before the replay, so a timer handler already queued finds nothing
    // and cannot free packets the stream now has. The replay keeps arrival order and comes before
    // the acceptor, which therefore gets a stream that has already seen them.
    auto entry = std::move(it->second);
    m_SavedPackets.erase(it);
    entry->timer.cancel();
    LogPrint(eLogDebug, "Streaming: Processing ", entry->packets.size(), " saved packets for rSID=",
             receiveStreamID);
    for (auto* p : entry->packets) stream->HandleNextPacket(p);
  }
  if (m_Acceptor) {
    auto acceptor = m_Acceptor;  // a one-shot acceptor replaces itself
    acceptor(stream);
    return;
  }
  LogPrint(eLogWarning, "Streaming: Acceptor for incoming stream is not set");
  if (m_PendingIncomingStreams.size() >= MAX_PENDING_INCOMING_BACKLOG) {
    LogPrint(eLogWarning, "Streaming: Pending incoming streams backlog exceeds ", MAX_PENDING_INCOMING_BACKLOG);
    stream->Close();
    return;
  }
  m_PendingIncomingStreams.push_back(stream);
  // One timer serves the whole pending list and restarts with each arrival. With a 10-second wait,
  // streams added at seconds 0 and 8 are both closed at second 18, unless another arrives or they
  // are accepted.
  m_PendingIncomingTimer.cancel();
  m_PendingIncomingTimer.expires_after(StreamingWait(PENDING_INCOMING_TIMEOUT));
  auto self = shared_from_this();
  m_PendingIncomingTimer.async_wait(
      [self](const boost::system::error_code& ecode) { self->HandlePendingIncomingTimer(ecode); });
  LogPrint(eLogDebug, "Streaming: Pending incoming stream added, rSID=", receiveStreamID);
}

void StreamingDestination::HandleEarlyPacket(Packet* packet) {
  uint32_t receiveStreamID = packet->GetReceiveStreamID();
  if (auto stream = FindIncomingStream(receiveStreamID)) {
    stream->HandleNextPacket(packet);
    return;
  }
  auto it = m_SavedPackets.find(receiveStreamID);
  // Later packets join the entry without restarting its timer, so all of them expire counting from
  // the first one.
  if (it != m_SavedPackets.end()) {
    it->second->packets.push_back(packet);
    return;
  }
  auto entry = std::make_unique<SavedPacketsEntry>(GetService());
  entry->packets.push_back(packet);
  entry->timer.expires_after(StreamingWait(PENDING_INCOMING_TIMEOUT));
  auto self = shared_from_this();
  entry->timer.async_wait([self, receiveStreamID](const boost::system::error_code& ecode) {
    self->HandleSavedPacketsTimer(ecode, receiveStreamID);
  });
  m_SavedPackets.emplace(receiveStreamID, std::move(entry));
}

void StreamingDestination::HandleSavedPacketsTimer(const boost::system::error_code& ecode, uint32_t receiveStreamID) {
  // Cancellation means the packets were delivered or the destination stopped; either way they are
  // no longer this handler's to free.
  if (ecode == boost::asio::error::operation_aborted) return;
  auto it = m_SavedPackets.find(receiveStreamID);
  if (it == m_SavedPackets.end()) return;
  for (auto* p : it->second->packets) DeletePacket(p);
  m_SavedPackets.erase(it);
}

void StreamingDestination::HandlePendingIncomingTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  LogPrint(eLogWarning, "Streaming: Pending incoming timeout expired");
  // Moved out first, so nothing that Close sets off can alter the list being walked.
  auto pending = std::move(m_PendingIncomingStreams);
  m_PendingIncomingStreams.clear();
  for (auto& it : pending) it->Close();
}

std::shared_ptr<Stream> StreamingDestination::CreateNewIncomingStream(uint32_t receiveStreamID) {
  auto s = std::make_shared<Stream>(GetService(), shared_from_this());
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  m_Streams.emplace(s->GetRecvStreamID(), s);
  m_IncomingStreams.emplace(receiveStreamID, s);
  return s;
}

std::shared_ptr<Stream> StreamingDestination::CreateNewOutgoingStream(std::shared_ptr<const data::LeaseSet> remote,
                                                                      uint16_t port) {
  auto s = std::make_shared<Stream>(GetService(), shared_from_this(), std::move(remote), port);
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  m_Streams.emplace(s->GetRecvStreamID(), s);
  return s;
}

void StreamingDestination::SendPing(std::shared_ptr<const data::LeaseSet> remote) {
  // This stream is not entered in the tables. An echo that comes back with a zero send stream ID
  // goes to the pong handler, not to this object.
  auto s = std::make_shared<Stream>(GetService(), shared_from_this(), std::move(remote), 0);
  s->SendPing();
}

void StreamingDestination::DeleteStream(std::shared_ptr<Stream> stream) {
  if (!stream) return;
  bool housekeeping;
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    auto it = m_Streams.find(stream->GetRecvStreamID());
    // The identity check matters because emplace keeps an existing entry when identifiers collide:
    // the one under this ID may belong to another stream.
    if (it != m_Streams.end() && it->second == stream) m_Streams.erase(it);
    if (stream->IsIncoming()) {
      auto it1 = m_IncomingStreams.find(stream->GetSendStreamID());
      if (it1 != m_IncomingStreams.end() && it1->second == stream) m_IncomingStreams.erase(it1);
    }
    // Otherwise the cached reference would keep the deleted stream alive and still route packets
    // to it.
    if (m_LastStream == stream) m_LastStream = nullptr;
    // Clean-up runs when the last stream goes, or at a deletion more than 646 seconds after the
    // previous one.
    housekeeping = m_Streams.empty() ||
                   i2p::util::GetSecondsSinceEpoch() > m_LastCleanupTime + STREAMING_DESTINATION_POOLS_CLEANUP_INTERVAL;
  }
  if (housekeeping) {
    // The pools and the connection times belong to the owner's thread.
    auto self = shared_from_this();
    RunOnOwnerThread([self]() { self->CleanUpPools(); });
  }
}

void StreamingDestination::CleanUpPools() {
  m_PacketsPool.CleanUpMt();
  m_I2NPMsgsPool->CleanUpMt();
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  for (auto it = m_ConnectionTimes.begin(); it != m_ConnectionTimes.end();) {
    // The newest time is at the back, so once it is outside the window the whole list is. A last
    // connection at second 100 is kept at 160 and forgotten at 161.
    if (it->second.empty() || ts > it->second.back() + CONNECTIONS_RATE_WINDOW)
      it = m_ConnectionTimes.erase(it);
    else
      ++it;
  }
  m_LastCleanupTime = ts;
}

// True means only that the stream was found and its closing queued; it may still be listed when
// this returns.
bool StreamingDestination::DeleteStream(uint32_t recvStreamID) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> l(m_StreamsMutex);
    auto it = m_Streams.find(recvStreamID);
    if (it == m_Streams.end()) return false;
    stream = it->second;
  }
  auto self = shared_from_this();
  boost::asio::post(GetService(), [self, stream]() {
    stream->Close();
    stream->Terminate(false);
    self->DeleteStream(stream);
  });
  return true;
}

void StreamingDestination::SetAcceptor(const Acceptor& acceptor) {
  m_Acceptor = acceptor;
  auto self = shared_from_this();
  boost::asio::post(GetService(), [self]() {
    auto pending = std::move(self->m_PendingIncomingStreams);
    self->m_PendingIncomingStreams.clear();
    for (auto& it : pending)
      if (it->GetStatus() == eStreamStatusOpen && self->m_Acceptor) {
        auto a = self->m_Acceptor;
        a(it);
      }
    self->m_PendingIncomingTimer.cancel();
  });
}

void StreamingDestination::ResetAcceptor() {
  if (m_Acceptor) {
    auto acceptor = m_Acceptor;
    // A null stream tells the acceptor that none will come, which also wakes a thread blocked in
    // AcceptStream. A one-shot acceptor restores its predecessor during this call, so the field is
    // cleared afterwards.
    acceptor(nullptr);
  }
  m_Acceptor = nullptr;
}

void StreamingDestination::AcceptOnce(const Acceptor& acceptor) {
  auto self = shared_from_this();
  boost::asio::post(GetService(), [self, acceptor]() {
    if (self->m_PendingIncomingStreams.empty()) {
      auto prev = self->m_Acceptor;
      StreamingDestination* d = self.get();  // the acceptor lives in d; no cycle through it
      self->m_Acceptor = [d, acceptor, prev](std::shared_ptr<Stream> stream) {
        // This assignment destroys the function stored in m_Acceptor, which is the one running. It
        // works because callers invoke a copy, so an acceptor must not be called directly through
        // the field.
        d->m_Acceptor = prev;
        acceptor(stream);
      };
    } else {
      auto stream = self->m_PendingIncomingStreams.front();
      self->m_PendingIncomingStreams.pop_front();
      if (self->m_PendingIncomingStreams.empty()) self->m_PendingIncomingTimer.cancel();
      acceptor(stream);
    }
  });
}

// Blocks the calling thread until a stream comes, the acceptor is reset or the timeout passes; the
// last two give null. It must not be called on the owner's thread, which has to run the posted
// AcceptOnce. A timeout of zero waits without limit.
std::shared_ptr<Stream> StreamingDestination::AcceptStream(int timeout) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Stream> stream;
    bool done = false;
  };
  // Shared with the acceptor, which can outlive a timed-out call and still needs somewhere to
  // write.
  auto wait = std::make_shared<Wait>();
  AcceptOnce([wait](std::shared_ptr<Stream> stream) {
    std::lock_guard<std::mutex> l(wait->mutex);
    wait->stream = std::move(stream);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(wait->mutex);
  if (timeout)
    wait->cv.wait_for(l, std::chrono::seconds(timeout), [&] { return wait->done; });
  else
    wait->cv.wait(l, [&] { return wait->done; });
  return wait->stream;
}

std::unordered_map<uint32_t, std::shared_ptr<Stream> > StreamingDestination::GetStreams() const {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  return m_Streams;
}

size_t StreamingDestination::GetNumStreams() const {
  std::lock_guard<std::mutex> l(m_StreamsMutex);
  return m_Streams.size();
}

uint32_t StreamingDestination::GetRandom() {
  if (m_Owner) return static_cast<uint32_t>(m_Owner->GetRng()());
  return static_cast<uint32_t>(ProcessRandom()());
}

// Lays out a length field, then a gzip member whose header carries the ports and the protocol.
// Returns null if compression yields nothing, so callers must check.
std::shared_ptr<I2NPMessage> StreamingDestination::CreateDataMessage(const uint8_t* payload, size_t len,
                                                                     uint16_t toPort, bool checksum, bool gzip) {
  std::shared_ptr<I2NPMessage> msg;
  if (len <= STREAMING_MTU_RATCHETS) {
    // The deleter holds the pool, so the pool outlives the message.
    auto pool = m_I2NPMsgsPool;
    msg = std::shared_ptr<I2NPMessage>(pool->AcquireMt(), [pool](I2NPMessage* m) {
      pool->ReleaseMt(static_cast<StreamingDataMessageBuffer*>(m));
    });
  } else
    msg = NewI2NPMessage();
  uint8_t* buf = msg->GetPayload();
  // Leaves space for the length field, so the compressor is told only what is left after it.
  size_t room = msg->capacity - msg->end - DATA_LENGTH_SIZE;
  size_t size;
  if (m_Gzip || gzip)
    size = m_Deflator.Deflate(payload, len, buf + DATA_LENGTH_SIZE, room);
  else
    size = data::GzipNoCompression(payload, static_cast<uint16_t>(len), buf + DATA_LENGTH_SIZE, room);
  if (!size) return nullptr;
  htobe32buf(buf, static_cast<uint32_t>(size));
  uint8_t* member = buf + DATA_LENGTH_SIZE;
  // Written after compression, which produces the member's header and would overwrite ports set
  // earlier.
  htobe16buf(member + GZIP_SOURCE_PORT_OFFSET, m_LocalPort);
  htobe16buf(member + GZIP_DESTINATION_PORT_OFFSET, toPort);
  member[GZIP_PROTOCOL_OFFSET] = client::PROTOCOL_TYPE_STREAMING;
  msg->end += size + DATA_LENGTH_SIZE;
  // Comes last, when the payload and its end are final, because the header describes both.
  msg->FillI2NPMessageHeader(eI2NPData, 0, checksum);
  return msg;
}

}  // namespace stream
}  // namespace i2p
