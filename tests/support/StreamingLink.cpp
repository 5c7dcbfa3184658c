/*
 * Joins two client destinations so that streaming traffic crosses between them without real
 * tunnels or garlic encryption. A sending side gets a pass-through LinkSession and a LinkTunnel,
 * whose sink calls Carry; Carry applies the faults, and Deliver queues the message on the other
 * side's service. Both sides must be started before lease sets are shared. The sides may run on
 * different threads, so one mutex guards the random generator, the faults and the tap.
 */
#include "support/StreamingLink.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>

#include "base/ByteOrder.h"
#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/LocalLeaseSet.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelPool.h"

namespace streamtest {

namespace {

// Each call makes a new random identity. Its private keys are dropped on return, as no hop ever
// has to process a message.
i2p::tunnel::TunnelPeers OneHop() {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false);
  return {std::make_shared<i2p::data::IdentityEx>(*keys.GetPublic())};
}

template <class T>
void Establish(T& tunnel) {
  tunnel.SetState(i2p::tunnel::eTunnelStateEstablished);
}

}  // namespace

LinkTunnel::LinkTunnel(TunnelSink sink)
    : OutboundTunnel(std::make_shared<i2p::tunnel::TunnelConfig>(OneHop(), 1, i2p::data::IdentHash())),
      m_Sink(std::move(sink)) {
  Establish(*this);
}

// Runs the sink directly on the sending thread, so the sink must not be empty.
void LinkTunnel::SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) { m_Sink(msgs); }

LinkDestination::LinkDestination(boost::asio::io_context& service, const i2p::data::PrivateKeys& keys,
                                 const i2p::util::Mapping* params, bool ratchets)
    : ClientDestination(service, keys, false, params), m_Ratchets(ratchets) {}

std::shared_ptr<LinkSession> LinkDestination::SessionTo(const i2p::data::IdentHash& remote) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_LinkSessions.find(remote);
  return it != m_LinkSessions.end() ? it->second : nullptr;
}

// The flag is ignored: the first request for a remote creates its session, and later ones get the
// same session back.
std::shared_ptr<i2p::garlic::GarlicRoutingSession> LinkDestination::GetECIESx25519RoutingSession(
    std::shared_ptr<const i2p::data::RoutingDestination> remote, bool) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto& session = m_LinkSessions[remote->GetIdentHash()];
  if (!session) session = std::make_shared<LinkSession>(this, m_Ratchets);
  return session;
}

// The work guard is made before the thread starts, since run would otherwise return at once on an
// empty queue.
ServiceThread::ServiceThread() : m_Work(boost::asio::make_work_guard(m_Io)), m_Thread([this] { m_Io.run(); }) {}

void ServiceThread::Join() {
  if (!m_Thread.joinable()) return;
  m_Work.reset();
  // Stopping leaves queued handlers in place. After restart, poll runs those that are ready on the
  // calling thread; timers not yet due stay pending.
  m_Io.stop();
  m_Thread.join();
  m_Io.restart();
  m_Io.poll();
}

// The captures by reference hold because the caller blocks until f has run. Calling this from the
// thread itself, or after Join, would wait forever.
void ServiceThread::Wait(const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(m_Io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// The deadline is tested between slices of 20 ms, so the call can overrun it by about one slice,
// or longer if a handler blocks.
bool RunServiceUntil(boost::asio::io_context& service, const std::function<bool()>& done, int deadlineMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  service.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    service.run_for(std::chrono::milliseconds(20));
    service.restart();
  }
  return true;
}

// Layout: 32 bytes of hash, 1 of store type and 4 of token, so the lease set starts at offset 37.
// The destination must already have a lease set.
std::vector<uint8_t> LeaseSetStorePayload(i2p::client::ClientDestination& d) {
  auto ls = d.GetLeaseSetMt();
  std::vector<uint8_t> b(d.GetIdentHash().data(), d.GetIdentHash().data() + 32);
  b.push_back(ls->GetStoreType());
  b.resize(37, 0);  // reply token 0
  b.insert(b.end(), ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen());
  return b;
}

void StopLink(std::unique_ptr<StreamingLink>& link, ServiceThread& t0, ServiceThread& t1) {
  t0.Wait([&] { link->StopSide(0); });
  t1.Wait([&] { link->StopSide(1); });
  t0.Join();
  t1.Join();
  while (t0.Io().poll() + t1.Io().poll() > 0) {
  }
  // Both threads have ended and both sides are stopped, so the destructor's Stop has nothing left
  // to do.
  link.reset();
}

StreamingLink::StreamingLink(boost::asio::io_context& service0, boost::asio::io_context& service1, uint32_t seed,
                             bool ratchets, const std::map<std::string, std::string>& options,
                             const std::vector<i2p::data::PrivateKeys>& keys)
    : m_Services{&service0, &service1}, m_Rng(seed) {
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  for (const auto& [k, v] : options) params.Insert(k, v);
  for (int side = 0; side < 2; side++) {
    auto sideKeys = side < static_cast<int>(keys.size())
                        ? keys[side]
                        : i2p::data::PrivateKeys::CreateRandomKeys(
                              i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                              i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
    m_Sides[side] = std::make_shared<LinkDestination>(*m_Services[side], sideKeys, &params, ratchets);
  }
}

StreamingLink::~StreamingLink() { Stop(); }

void StreamingLink::Start() {
  for (int side = 0; side < 2; side++) StartSide(side);
  for (int side = 0; side < 2; side++) ShareLeaseSet(side);
}

void StreamingLink::StartSide(int side) {
  // The sink holds a plain pointer to the link, which must therefore outlive any sending by this
  // side.
  StartWithTunnels(*m_Sides[side], [this, side](const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) {
    Carry(side, msgs);
  });
  m_Started = true;
  m_Stopped[side] = false;
}

void StartWithTunnels(LinkDestination& d, const TunnelSink& sink) {
  d.Start();
  auto pool = d.GetClientTunnelPool();
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel> > inbound;
  for (int i = 0; i < 2; i++) {
    auto in = std::make_shared<i2p::tunnel::InboundTunnel>(std::make_shared<i2p::tunnel::TunnelConfig>(OneHop()));
    Establish(*in);
    inbound.push_back(in);
    auto out = std::make_shared<LinkTunnel>(sink);
    if (pool) {
      pool->TunnelCreated(in);
      pool->TunnelCreated(out);
    }
  }
  d.CreateNewLeaseSet(inbound);
}

void StreamingLink::ShareLeaseSet(int from) {
  auto payload = LeaseSetStorePayload(*m_Sides[from]);
  m_Sides[1 - from]->HandleDatabaseStoreMessage(payload.data(), payload.size(), nullptr);
}

void StreamingLink::Stop() {
  for (int side = 0; side < 2; side++) StopSide(side);
}

void StreamingLink::StopSide(int side) {
  // Makes repeated stops harmless, such as StopSide followed by the destructor.
  if (!m_Started || m_Stopped[side]) return;
  m_Stopped[side] = true;
  m_Sides[side]->Stop();
}

void StreamingLink::SetFaults(const LinkFaults& faults) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Faults = faults;
}

void StreamingLink::SetTap(std::function<void(int, const i2p::I2NPMessage&)> tap) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Tap = std::move(tap);
}

void StreamingLink::Carry(int fromSide, const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) {
  for (const auto& block : msgs) {
    if (!block.data) continue;
    // Counts messages, not deliveries: 10 messages with 2 lost and 3 duplicated give 10 carried, 2
    // dropped and 11 deliveries.
    m_NumCarried++;
    int copies = 1, delay = 0, delay2 = 0;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      // The tap runs under m_Mutex, so it must not call SetFaults or SetTap.
      if (m_Tap) m_Tap(fromSide, *block.data);
      std::uniform_real_distribution<double> chance(0, 1);
      if (m_Faults.loss > 0 && chance(m_Rng) < m_Faults.loss) copies = 0;
      if (copies && m_Faults.duplicate > 0 && chance(m_Rng) < m_Faults.duplicate) copies = 2;
      auto pick = [&]() {
        // Both ends are included: a minimum of 10 with jitter 5 gives 10 to 15 ms. Each copy gets
        // its own delay, so a duplicate can arrive first.
        return m_Faults.minDelayMs +
               (m_Faults.jitterMs > 0 ? std::uniform_int_distribution<int>(0, m_Faults.jitterMs)(m_Rng) : 0);
      };
      delay = pick();
      delay2 = pick();
    }
    if (!copies) {
      m_NumDropped++;
      continue;
    }
    Deliver(1 - fromSide, block.data, delay);
    if (copies > 1) Deliver(1 - fromSide, block.data, delay2);
  }
}

void StreamingLink::Deliver(int toSide, std::shared_ptr<i2p::I2NPMessage> msg, int delayMs) {
  // A message still queued does not keep its receiver alive; if the receiver is gone, the message
  // is discarded.
  std::weak_ptr<LinkDestination> weak = m_Sides[toSide];
  auto handle = [weak, msg]() {
    if (auto d = weak.lock()) d->HandleDataMessage(msg->GetPayload(), msg->GetPayloadLength(), nullptr);
  };
  auto& service = *m_Services[toSide];
  // Even without delay the message is posted, so the receiver runs on its own service and never
  // inside the sender's call.
  if (!delayMs) {
    boost::asio::post(service, handle);
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(service, std::chrono::milliseconds(delayMs));
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  timer->async_wait([timer, handle](const boost::system::error_code& ecode) {
    if (!ecode) handle();
  });
}

}  // namespace streamtest
