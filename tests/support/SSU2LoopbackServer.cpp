/*
 * Runs an SSU2 server whose main loop advances only while the caller waits. Listen opens the
 * socket and starts the receive service on it; Step does a resend pass when one is due and then
 * lets the main loop run one handler. RunUntil repeats Step until a condition holds, for one
 * server or for several in turn on the same thread. Record reads the port that Listen stored, so a
 * record meant for peers has to be made after Listen.
 */
#include "support/SSU2LoopbackServer.h"

#include <linux/sock_diag.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "base/Timestamp.h"
#include "support/SSU2SessionTestHelpers.h"

namespace ssu2loop {

using i2p::data::RouterInfo;

namespace {

constexpr auto kResendPass = std::chrono::milliseconds(40);

}  // namespace

LoopbackServer::LoopbackServer(const RouterSetup& setup) : m_Setup(setup), m_Keys(ssu2session::NewRouterKeys()) {
  m_StaticKeys.GenerateKeys();
  RAND_bytes(m_IntroKey, sizeof(m_IntroKey));
  SetVersion(setup.version);
  m_Local = ssu2session::MakeLocalAddress(setup.host, 0, setup.mtu,
                                          RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer);
  // The local address holds copies of both keys, so they must have been generated by this point.
  m_Local->i = i2p::data::Tag<32>(m_IntroKey);
  m_Local->s = i2p::data::Tag<32>(m_StaticKeys.GetPublicKey());
  m_Local->v = setup.version;
}

LoopbackServer::~LoopbackServer() {
  Stop();
  // what the sessions posted while ending
  GetService().restart();
  GetService().poll();
}

Endpoint LoopbackServer::Listen(uint16_t port) {
  auto& socket = OpenSocket(Endpoint(boost::asio::ip::make_address(m_Setup.host), port));
  boost::system::error_code ec;
  const auto ep = socket.local_endpoint(ec);
  // On failure the caller gets a default endpoint with port 0, and nothing is started.
  if (ec) return Endpoint();
  m_Local->port = ep.port();
  // Posted rather than called, so that the first read begins on the loop of the receive service
  // once Start runs it.
  boost::asio::post(m_ReceiveService.GetIOService(), [this, &socket] { Receive(socket); });
  m_ReceiveService.Start();
  return ep;
}

Bytes LoopbackServer::Record() const {
  ssu2session::SSU2RecordOptions o;
  o.host = m_Setup.host;
  o.port = m_Local->port;
  o.staticKey = m_StaticKeys.GetPublicKey();
  o.introKey = m_IntroKey;
  o.version = m_Setup.version;
  o.mtu = m_Setup.mtu;
  o.extraProperties = m_Setup.extraProperties;
  return ssu2session::MakeSSU2Record(m_Keys, o);
}

void LoopbackServer::Step(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  // m_NextResend starts at the clock's epoch, so the first Step makes a pass. Later ones are timed
  // from the last pass: after a gap of 100 ms there is one pass, not two.
  if (now >= m_NextResend) {
    // the resend timer of a started server
    const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
    for (auto& it : m_Sessions) it.second->Resend(ts);
    // The loop walks a copy, so the pending table may change during the pass.
    auto pending = m_PendingOutgoingSessions;
    for (auto& it : pending) it.second->Resend(ts);
    m_NextResend = now + kResendPass;
  }
  auto& service = GetService();
  // The loop counts as stopped once it runs out of work, and without a restart run_one_for would
  // return at once.
  service.restart();
  service.run_one_for(wait);
}

bool LoopbackServer::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  // Qualified because the member of the same name hides the free function.
  return ssu2loop::RunUntil({this}, pred, deadline);
}

bool RunUntil(const std::vector<LoopbackServer*>& servers, const std::function<bool()>& pred,
              std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // While one server waits the others stand still, so with several the wait is short: two idle
  // servers take about 4 ms a round.
  const auto wait = std::chrono::milliseconds(servers.size() > 1 ? 2 : 10);
  while (!pred()) {
    // One last check, in case the condition came true since the loop tested it.
    if (std::chrono::steady_clock::now() >= end) return pred();
    for (auto* server : servers) server->Step(wait);
  }
  return true;
}

std::shared_ptr<KeyedSession> LoopbackServer::ConnectTo(const Bytes& record) {
  auto router = std::make_shared<RouterInfo>(record.data(), record.size());
  if (router->IsUnreachable()) return nullptr;
  const bool v6 = m_Setup.host.find(':') != std::string::npos;
  auto address = v6 ? router->GetSSU2V6Address() : router->GetSSU2V4Address();
  if (!address) return nullptr;
  auto session = std::make_shared<KeyedSession>(*this, router, address);
  // The handshake starts only when a later Step runs this handler, which keeps the session alive
  // until then.
  boost::asio::post(GetService(), [session] { session->Connect(); });
  return session;
}

uint64_t LoopbackServer::KernelDrops() {
  uint64_t drops = 0;
  for (auto* socket : {&m_SocketV4, &m_SocketV6}) {
    if (!socket->is_open()) continue;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(info);
    // The kernel sets len to the bytes it wrote, so the drop counter is read only if the answer
    // reaches that far into the array.
    if (getsockopt(socket->native_handle(), SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
        len > SK_MEMINFO_DROPS * sizeof(uint32_t))
      drops += info[SK_MEMINFO_DROPS];
  }
  return drops;
}

std::shared_ptr<const RouterInfo::Address> LoopbackServer::GetLocalAddress(bool v4) const {
  // Null when the family asked for is not that of the host.
  return (v4 == m_Local->host.is_v4()) ? m_Local : nullptr;
}

std::shared_ptr<RouterInfo::Buffer> LoopbackServer::CopyRouterInfoBuffer() const {
  auto record = Record();
  return std::make_shared<RouterInfo::Buffer>(record.data(), record.size());
}

std::shared_ptr<i2p::crypto::X25519Keys> LoopbackServer::GetNextX25519KeysPair() {
  auto pair = std::make_shared<i2p::crypto::X25519Keys>();
  pair->GenerateKeys();
  return pair;
}

std::shared_ptr<const RouterInfo> LoopbackServer::AddRouterInfo(const uint8_t* buf, size_t len) {
  auto ri = std::make_shared<RouterInfo>(buf, len);
  if (ri->IsUnreachable()) return nullptr;
  auto& held = routers[ri->GetIdentHash()];
  // Only a strictly newer record replaces the held one. If 1000 is held and 900 arrives, the
  // caller gets back the record of 1000, not the one it passed.
  if (!held || held->GetTimestamp() < ri->GetTimestamp()) held = ri;
  return held;
}

std::shared_ptr<const RouterInfo> LoopbackServer::FindRouter(const i2p::data::IdentHash& ident) {
  auto it = routers.find(ident);
  return it != routers.end() ? it->second : nullptr;
}

std::shared_ptr<SSU2Session> LoopbackServer::CreateIncomingSession() {
  // Connected casts down to KeyedSession unchecked, which relies on incoming sessions being made
  // here with that type, as ConnectTo does for outgoing ones.
  return std::make_shared<KeyedSession>(*this);
}

std::shared_ptr<KeyedSession> LoopbackServer::Connected(size_t i) const {
  return i < connected.size() ? std::static_pointer_cast<KeyedSession>(connected[i]) : nullptr;
}

}  // namespace ssu2loop
