#ifndef TESTS_SUPPORT_STREAMING_LINK_H
#define TESTS_SUPPORT_STREAMING_LINK_H

// Two client destinations joined in process: garlic and tunnels are
// replaced, so that every Data message one side's streams send reaches the
// other side's HandleDataMessage as it was built. The link can drop,
// duplicate, delay and thereby reorder messages, driven by a fixed seed.
// Both destinations run on the io_context they are given (one each, or the
// same one); the link posts deliveries there. No GoogleTest here: the
// benchmarks use it as well.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"

namespace streamtest {

class StreamingLink;

// Hands every message over unchanged; a ratchet session or not, as asked.
class LinkSession : public i2p::garlic::GarlicRoutingSession {
 public:
  LinkSession(i2p::garlic::GarlicDestination* owner, bool ratchets)
      : GarlicRoutingSession(owner, false), m_Ratchets(ratchets) {}
  std::shared_ptr<i2p::I2NPMessage> WrapSingleMessage(std::shared_ptr<const i2p::I2NPMessage> msg) override {
    return std::const_pointer_cast<i2p::I2NPMessage>(msg);
  }
  bool IsRatchets() const override { return m_Ratchets; }

 private:
  bool m_Ratchets;
};

// What a side sends goes to the sink (the link, or a test's own carrier).
using TunnelSink = std::function<void(const std::vector<i2p::tunnel::TunnelMessageBlock>&)>;

class LinkTunnel : public i2p::tunnel::OutboundTunnel {
 public:
  explicit LinkTunnel(TunnelSink sink);
  using OutboundTunnel::SendTunnelDataMsgs;
  void SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) override;

 private:
  TunnelSink m_Sink;
};

class LinkDestination : public i2p::client::ClientDestination {
 public:
  LinkDestination(boost::asio::io_context& service, const i2p::data::PrivateKeys& keys, const i2p::util::Mapping* params,
                  bool ratchets);
  using ClientDestination::CreateNewLeaseSet;
  using ClientDestination::HandleDataMessage;
  using LeaseSetDestination::HandleDatabaseStoreMessage;
  // The garlic sessions the link made, by remote.
  std::shared_ptr<LinkSession> SessionTo(const i2p::data::IdentHash& remote);

 protected:
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> GetECIESx25519RoutingSession(
      std::shared_ptr<const i2p::data::RoutingDestination> remote, bool requestNewIfNotFound) override;

 private:
  bool m_Ratchets;
  std::mutex m_SessionsMutex;
  std::map<i2p::data::IdentHash, std::shared_ptr<LinkSession> > m_LinkSessions;
};

struct LinkFaults {
  double loss = 0;       // share of messages dropped
  double duplicate = 0;  // share delivered twice
  int minDelayMs = 0;    // every message waits this long
  int jitterMs = 0;      // plus up to this much, which reorders
};

class StreamingLink {
 public:
  // Side 0 and side 1, each on its own service (they may be the same).
  // Without ratchets the sessions are ElGamal-like: MTU 1730, checksums.
  // keys, when given, are those of side 0 and then side 1; sides without
  // keys get fresh ones.
  StreamingLink(boost::asio::io_context& service0, boost::asio::io_context& service1, uint32_t seed = 1,
                bool ratchets = true, const std::map<std::string, std::string>& options = {},
                const std::vector<i2p::data::PrivateKeys>& keys = {});
  ~StreamingLink();
  StreamingLink(const StreamingLink&) = delete;
  StreamingLink& operator=(const StreamingLink&) = delete;

  // Starts both destinations, gives each its tunnels and lease set, and
  // puts each lease set in the other's cache.
  void Start();
  // Start in two steps, for tests whose sides run on threads of their own:
  // each side's start on its thread, then each lease set shared on the
  // thread of the side that receives it.
  void StartSide(int side);
  void ShareLeaseSet(int from);
  void Stop();
  // Stops one side; on that side's thread while it runs.
  void StopSide(int side);

  std::shared_ptr<LinkDestination> Side(int side) const { return m_Sides[side]; }
  void SetFaults(const LinkFaults& faults);
  // Sees every message a side sends, before the faults; may be empty.
  void SetTap(std::function<void(int side, const i2p::I2NPMessage& msg)> tap);

  void Carry(int fromSide, const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs);
  uint64_t GetNumCarried() const { return m_NumCarried; }
  uint64_t GetNumDropped() const { return m_NumDropped; }

 private:
  void Deliver(int toSide, std::shared_ptr<i2p::I2NPMessage> msg, int delayMs);

  boost::asio::io_context* m_Services[2];
  std::shared_ptr<LinkDestination> m_Sides[2];
  std::mutex m_Mutex;
  std::mt19937 m_Rng;
  LinkFaults m_Faults;
  std::function<void(int, const i2p::I2NPMessage&)> m_Tap;
  std::atomic<uint64_t> m_NumCarried{0}, m_NumDropped{0};
  bool m_Started = false;
  bool m_Stopped[2] = {false, false};
};

// An io_context run by a thread of its own until Join (or destruction).
class ServiceThread {
 public:
  ServiceThread();
  ~ServiceThread() { Join(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  // Stops the thread, then runs what is left posted.
  void Join();
  boost::asio::io_context& Io() { return m_Io; }
  // Runs f on the thread and waits for it.
  void Wait(const std::function<void()>& f);

 private:
  boost::asio::io_context m_Io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  std::thread m_Thread;
};

// Starts d and gives it two inbound tunnels, two outbound ones that hand
// what d sends to sink, and a lease set on the inbound ones.
void StartWithTunnels(LinkDestination& d, const TunnelSink& sink);

// Runs service until done() or the deadline; true when done.
bool RunServiceUntil(boost::asio::io_context& service, const std::function<bool()>& done, int deadlineMs);

// The lease set of d as its DatabaseStore payload (token 0).
std::vector<uint8_t> LeaseSetStorePayload(i2p::client::ClientDestination& d);

// Ends a link whose sides run on t0 and t1, and the two threads. Each side
// stops on its own thread; then what is left posted in either io_context is
// run until neither holds anything. A message one side made and the other has
// not yet taken holds the maker's streaming destination, whose timers belong
// to the maker's io_context: left queued, it would outlive that context.
void StopLink(std::unique_ptr<StreamingLink>& link, ServiceThread& t0, ServiceThread& t1);

}  // namespace streamtest

#endif
