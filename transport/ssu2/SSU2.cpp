/*
 * Runs the SSU2 server's life cycle, derives its MTUs from options and interfaces, and answers the
 * sessions' questions about the router. Start brings up the "SSU2" loop, walks our published
 * addresses to open a socket per family or choose the proxy, and only then starts the receive
 * thread. Stop goes the other way: sessions end first, then the sockets and their thread, then
 * "SSU2", and the tables are emptied last. The short methods at the end forward to the router
 * context, the network database and the transports, so sessions reach them only through the host
 * interface.
 */
#include "transport/ssu2/SSU2.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/post.hpp>

#include "base/Config.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2Proxy.h"

namespace i2p {
namespace transport {

namespace {

// The limit applies to each wait, so the two rounds in Stop may take up to 20 seconds together.
constexpr int SSU2_STOP_DEADLINE = 10;  // seconds for the sessions to end on "SSU2"

// Runs f on loop and waits for it; false when it did not run within the deadline.
bool RunOn(boost::asio::io_context& loop, std::function<void()> f) {
  // The handler shares the promise, because it may still be queued when the wait times out and
  // this frame is gone. Calling this from the loop's own thread would block the very thread that
  // has to run f, until the deadline.
  auto done = std::make_shared<std::promise<void> >();
  auto future = done->get_future();
  boost::asio::post(loop, [f = std::move(f), done] {
    f();
    done->set_value();
  });
  return future.wait_for(std::chrono::seconds(SSU2_STOP_DEADLINE)) == std::future_status::ready;
}

}  // namespace

// The sockets belong to the receive service's loop and the timers to the "SSU2" loop, which fixes
// the thread their handlers run on. The unspecified addresses stay in place, binding to all
// interfaces, unless SetLocalAddress replaces them before Start.
SSU2Server::SSU2Server()
    : RunnableServiceWithWork("SSU2"),
      m_SocketV4(m_ReceiveService.GetIOService()),
      m_SocketV6(m_ReceiveService.GetIOService()),
      m_AddressV4(boost::asio::ip::address_v4()),
      m_AddressV6(boost::asio::ip::address_v6()),
      m_TerminationTimer(GetIOService()),
      m_CleanupTimer(GetIOService()),
      m_ResendTimer(GetIOService()),
      m_IntroducersUpdateTimer(GetIOService()),
      m_IntroducersUpdateTimerV6(GetIOService()),
      m_Rng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000)) {}

SSU2Server::~SSU2Server() { Stop(); }

// ---------------------------------------------------------------- life cycle

void SSU2Server::Start() {
  // A second call while running must not open the sockets again.
  if (IsRunning()) return;
  StartIOService();
  i2p::config::GetOption("ssu2.published", m_IsPublished);
  i2p::config::GetOption("nettime.frompeers", m_IsSyncClockFromPeers);
  auto addresses = i2p::context.GetRouterInfo().GetAddresses();
  if (!addresses) return;
  bool found = false;
  std::set<const i2p::data::RouterInfo::Address*> seen;  // one address may fill both slots
  for (const auto& address : *addresses) {
    // A repeated pointer makes insert return false, so an address present in two slots is handled
    // once.
    if (!address || !address->IsSSU2() || !seen.insert(address.get()).second) continue;
    // Behind a proxy no port is looked up here, and neither a socket nor an introducer timer is
    // set up in this loop.
    if (m_UsesProxy) {
      // the socket opens once the proxy names its relay
      found = true;
      SetProxyMTU(*address);
      continue;
    }
    // The first nonzero port wins: the address's own, then ssu2.port, then port. With 0 in the
    // address, 0 in ssu2.port and 9000 in port, the socket gets 9000.
    uint16_t port = static_cast<uint16_t>(address->port);
    if (!port) i2p::config::GetOption("ssu2.port", port);
    if (!port) i2p::config::GetOption("port", port);
    if (!port) {
      LogPrint(eLogCritical, "SSU2: Can't start server because port not specified");
      continue;
    }
    // The two family checks are independent, not alternatives: an address that serves both opens
    // both sockets on the same port.
    if (address->IsV4()) {
      found = true;
      i2p::config::GetOption("ssu2.firewalled4", m_IsForcedFirewalled4);
      LogPrint(eLogDebug, "SSU2: Opening IPv4 socket at Start");
      auto& socket = OpenSocket(Endpoint(m_AddressV4, port));
      // Only queued here; reading begins on the receive thread, which is started after the loop
      // over the addresses.
      if (socket.is_open()) boost::asio::post(m_ReceiveService.GetIOService(), [this, &socket] { Receive(socket); });
      ScheduleIntroducersUpdateTimer(true);
    }
    if (address->IsV6()) {
      found = true;
      i2p::config::GetOption("ssu2.firewalled6", m_IsForcedFirewalled6);
      LogPrint(eLogDebug, "SSU2: Opening IPv6 socket at Start");
      auto& socket = OpenSocket(Endpoint(m_AddressV6, port));
      if (socket.is_open()) boost::asio::post(m_ReceiveService.GetIOService(), [this, &socket] { Receive(socket); });
      ScheduleIntroducersUpdateTimer(false);
    }
  }
  if (found) {
    if (m_UsesProxy) boost::asio::post(GetIOService(), [this] { ConnectToProxy(); });
    m_ReceiveService.Start();
  }
  // Posted, so that these timers are first armed on the thread that handles them.
  boost::asio::post(GetIOService(), [this] {
    ScheduleTermination();
    ScheduleCleanup();
    ScheduleResend(false);
  });
}

void SSU2Server::Stop() {
  // The sessions end on "SSU2" (or here, while it does not run) and may
  // still send their Termination; the handlers they post run before the
  // loop is stopped.
  if (IsRunning()) {
    // The empty function is queued behind whatever the terminating sessions posted, so its
    // completion shows that those handlers have run. If the first round times out, the second is
    // not tried.
    if (!RunOn(GetIOService(), [this] { TerminateAll(); }) || !RunOn(GetIOService(), [] {}))
      LogPrint(eLogError, "SSU2: Sessions were not terminated in time");
  } else
    TerminateAll();
  // The sockets are closed on their own thread, whose pending receives then
  // give their packets back.
  if (m_ReceiveService.IsRunning()) {
    boost::asio::post(m_ReceiveService.GetIOService(), [this] {
      boost::system::error_code ec;
      m_SocketV4.close(ec);
      m_SocketV6.close(ec);
    });
    // Waiting lets the receives aborted by the close complete before the thread ends.
    m_ReceiveService.Stop(true);
  }
  // the thread may have ended before it ran the closing
  boost::system::error_code ec;
  // Closing a socket again does no harm, and the error code keeps a failure from throwing.
  m_SocketV4.close(ec);
  m_SocketV6.close(ec);
  StopIOService();
  // Comes last, because several of these tables have no lock and belong to the "SSU2" thread.
  ClearTables();
}

void SSU2Server::TerminateAll() {
  m_TerminationTimer.cancel();
  m_CleanupTimer.cancel();
  m_ResendTimer.cancel();
  m_IntroducersUpdateTimer.cancel();
  m_IntroducersUpdateTimerV6.cancel();
  StopProxy();
  // Iterates over a copy: a session that leaves m_Sessions while it ends would otherwise
  // invalidate the iterator, and the copy keeps each session alive through both calls.
  auto sessions = m_Sessions;
  for (auto& it : sessions) {
    it.second->RequestTermination(eSSU2TerminationReasonRouterShutdown);
    it.second->Done();
  }
}

void SSU2Server::ClearTables() {
  m_Sessions.clear();
  {
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    m_SessionsByRouterHash.clear();
    m_CrossingSessions.clear();
  }
  {
    std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
    m_PendingOutgoingSessions.clear();
  }
  m_Relays.clear();
  m_PeerTests.clear();
  {
    std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
    m_ConnectedRecently.clear();
  }
  m_SentRecently.clear();
  m_RequestedPeerTests.clear();
  m_Introducers.clear();
  m_IntroducersV6.clear();
  Packets queued;
  {
    // The queue is swapped out under its lock and the packets are released after it, which keeps
    // the lock short.
    std::lock_guard<std::mutex> l(m_ReceivedPacketsQueueMutex);
    queued.swap(m_ReceivedPacketsQueue);
  }
  // The list holds raw pointers, so clearing it alone would not give the packets back to the pool.
  m_PacketsPool.ReleaseMt(queued);
}

void SSU2Server::SetLocalAddress(const boost::asio::ip::address& localAddress) {
  // An unspecified address names no interface to take an MTU from, so the address and MTU stay as
  // they were.
  if (localAddress.is_unspecified()) return;
  if (localAddress.is_v4()) {
    m_AddressV4 = localAddress;
    uint16_t option = 0;
    i2p::config::GetOption("ssu2.mtu4", option);
    // Zero means no MTU is configured, and the interface's own is used. Either value is then
    // clamped: an option of 9000 becomes SSU2_MAX_PACKET_SIZE.
    int mtu = option ? option : i2p::util::net::GetMTU(localAddress);
    i2p::context.SetMTU(std::clamp<int>(mtu, SSU2_MIN_PACKET_SIZE, SSU2_MAX_PACKET_SIZE), true);
  } else {
    m_AddressV6 = localAddress;
    uint16_t option = 0;
    i2p::config::GetOption("ssu2.mtu6", option);
    int mtu;
    // A configured value is capped by the packet size alone, a detected one by what GetMaxMTU
    // gives for this address. The lower bound below applies to both.
    if (option)
      mtu = std::min<int>(option, SSU2_MAX_PACKET_SIZE);
    else
      mtu = std::min(i2p::util::net::GetMTU(localAddress), i2p::util::net::GetMaxMTU(localAddress.to_v6()));
    i2p::context.SetMTU(std::max<int>(mtu, SSU2_MIN_PACKET_SIZE), false);
  }
}

void SSU2Server::SetProxyMTU(const i2p::data::RouterInfo::Address& address) {
  // One address may serve both families, and each has its own option and MTU.
  for (bool v4 : {true, false}) {
    if (v4 ? !address.IsV4() : !address.IsV6()) continue;
    uint16_t option = 0;
    i2p::config::GetOption(v4 ? "ssu2.mtu4" : "ssu2.mtu6", option);
    i2p::context.SetMTU(GetSSU2ProxyMTU(option, v4), v4);
  }
}

// ---------------------------------------------------------------- the router

const uint8_t* SSU2Server::GetIntroKey() const { return i2p::context.GetSSU2IntroKey(); }

i2p::crypto::X25519Keys& SSU2Server::GetStaticKeys() { return i2p::context.GetSSU2StaticKeys(); }

const i2p::data::PrivateKeys& SSU2Server::GetPrivateKeys() const { return i2p::context.GetPrivateKeys(); }

// Returns a reference into the identity held by the router context's keys, not a copy.
const i2p::data::IdentHash& SSU2Server::GetIdentHash() const {
  return i2p::context.GetPrivateKeys().GetPublic()->GetIdentHash();
}

int SSU2Server::GetNetID() const { return i2p::context.GetNetID(); }

std::shared_ptr<const i2p::data::RouterInfo::Address> SSU2Server::GetLocalAddress(bool v4) const {
  return i2p::context.GetRouterInfo().GetSSU2Address(v4);
}

std::shared_ptr<i2p::data::RouterInfo::Buffer> SSU2Server::CopyRouterInfoBuffer() const {
  return i2p::context.CopyRouterInfoBuffer();
}

bool SSU2Server::AcceptsTunnels() const { return i2p::context.AcceptsTunnels(); }

// Tells the status currently held for the family, unlike IsForcedFirewalled, which tells the
// configured setting.
bool SSU2Server::IsFirewalled(bool v4) const {
  return (v4 ? i2p::context.GetStatus() : i2p::context.GetStatusV6()) == i2p::eRouterStatusFirewalled;
}

std::shared_ptr<i2p::crypto::X25519Keys> SSU2Server::GetNextX25519KeysPair() {
  return transports.GetNextX25519KeysPair();
}

int SSU2Server::GetRouterError(bool v4) const {
  return static_cast<int>(v4 ? i2p::context.GetError() : i2p::context.GetErrorV6());
}

// The cast does not check the range, so error must be the number of a RouterError, such as one
// taken from GetRouterError.
void SSU2Server::SetRouterError(bool v4, int error) {
  if (v4)
    i2p::context.SetError(static_cast<i2p::RouterError>(error));
  else
    i2p::context.SetErrorV6(static_cast<i2p::RouterError>(error));
}

bool SSU2Server::IsTesting(bool v4) const { return v4 ? i2p::context.GetTesting() : i2p::context.GetTestingV6(); }

void SSU2Server::UpdateAddress(const boost::asio::ip::address& host) { i2p::context.UpdateAddress(host); }

// Only records the sample; the clock is not touched here.
void SSU2Server::AdjustTimeOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident) {
  m_ClockSamples.Add(offset, std::move(ident));
}

std::shared_ptr<const i2p::data::RouterInfo> SSU2Server::AddRouterInfo(const uint8_t* buf, size_t len) {
  return i2p::data::netdb.AddRouterInfo(buf, static_cast<int>(len));
}

std::shared_ptr<const i2p::data::RouterInfo> SSU2Server::FindRouter(const i2p::data::IdentHash& ident) {
  return i2p::data::netdb.FindRouter(ident);
}

void SSU2Server::SetRouterUnreachable(const i2p::data::IdentHash& ident) {
  i2p::data::netdb.SetUnreachable(ident, true);
}

void SSU2Server::AddBan(const boost::asio::ip::address& address) { transports.AddBan(address); }

void SSU2Server::MarkRouterDuplicated(const i2p::data::IdentHash& ident) {
  i2p::data::UpdateRouterProfile(ident, [](std::shared_ptr<i2p::data::RouterProfile> profile) {
    if (profile) profile->Duplicated();
  });
}

void SSU2Server::SetLastEndpoint(const std::shared_ptr<const i2p::data::RouterInfo>& router, const Endpoint& ep) {
  if (!router) return;
  // A profile the router already carries is updated directly. Otherwise the change goes through
  // UpdateRouterProfile, whose callback holds its own copy of the endpoint and skips a null
  // profile.
  if (router->HasProfile()) {
    if (auto profile = router->GetProfile()) profile->SetLastEndpoint(ep);
    return;
  }
  i2p::data::UpdateRouterProfile(router->GetIdentHash(), [ep](std::shared_ptr<i2p::data::RouterProfile> profile) {
    if (profile) profile->SetLastEndpoint(ep);
  });
}

bool SSU2Server::IsInReservedRange(const boost::asio::ip::address& address) const {
  return transports.IsInReservedRange(address);
}

void SSU2Server::PeerConnected(std::shared_ptr<SSU2Session> session) { transports.PeerConnected(session); }

void SSU2Server::PeerDisconnected(std::shared_ptr<SSU2Session> session) { transports.PeerDisconnected(session); }

void SSU2Server::UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) {
  transports.UpdatePeerParams(router);
}

void SSU2Server::UpdateSentBytes(uint64_t numBytes) { transports.UpdateSentBytes(numBytes); }

void SSU2Server::UpdateReceivedBytes(uint64_t numBytes) { transports.UpdateReceivedBytes(numBytes); }

}  // namespace transport
}  // namespace i2p
