/*
 * Runs NTCP2 sessions over loopback sockets against a host that records what they report. The
 * router helpers build identities, signed records and the local router data that a session works
 * with. An incoming connection goes through Listen, Serve and Accept, in that order because Accept
 * needs the acceptor; an outgoing one starts in Connect. Sessions then call back into the host,
 * which notes each event under one mutex and wakes WaitFor, where the test is waiting. Stop
 * terminates the sessions, lets both services finish and then drops the session lists.
 */
#include "support/NTCP2SessionTestHelpers.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/Timestamp.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "support/RecordBytes.h"

namespace ntcp2session {

using i2p::transport::NTCP2Session;

// Everything follows from the arguments, so a router is the same in each run. A seed of 5 gives a
// private key of 32 bytes of 5 and an IV filled with 6. Two routers in one test need different
// values of first to have different identities.
TestRouter MakeTestRouter(bool first, uint8_t seed) {
  TestRouter r;
  r.keys = first ? &ritest::TestKeys() : &ritest::OtherKeys();
  uint8_t priv[32];
  std::memset(priv, seed, sizeof(priv));
  r.staticKeys = std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr);
  r.iv.fill(static_cast<uint8_t>(seed + 1));
  r.hash = r.keys->GetPublic()->GetIdentHash();
  return r;
}

Bytes MakeRecord(const TestRouter& router, const RecordOptions& o) {
  return MakeRecord(router, o, router.staticKeys->GetPublicKey());
}

// Takes the static key separately, so that a record can announce a key other than the one the
// router really holds.
Bytes MakeRecord(const TestRouter& router, const RecordOptions& o, const uint8_t* staticKey) {
  ritest::AddressSpec address;
  address.style = "NTCP2";
  address.cost = o.port ? 3 : 14;
  address.options = {{"s", ritest::B64(Bytes(staticKey, staticKey + 32))}, {"v", "2"}};
  if (o.pq) address.options.push_back({"pq", std::to_string(o.pq)});
  // A port of 0 means an address that is not published: it has no host, port or IV and gets the
  // higher cost. The host then only decides the caps, "6" if it contains a colon and "4"
  // otherwise.
  if (o.port) {
    address.options.push_back({"host", o.host});
    address.options.push_back({"port", std::to_string(o.port)});
    address.options.push_back({"i", ritest::B64(Bytes(router.iv.begin(), router.iv.end()))});
  } else
    address.options.push_back({"caps", o.host.find(':') != std::string::npos ? "6" : "4"});
  // The options were appended as the cases came up. Sorting by key gives the order an I2P mapping
  // needs: host, i, port, pq, s, v.
  std::sort(address.options.begin(), address.options.end());
  ritest::RecordSpec spec;
  spec.published = i2p::util::GetMillisecondsSinceEpoch() - o.ageMs;
  spec.addresses.push_back(address);
  spec.properties = ritest::DefaultProperties(o.caps, o.version);
  return ritest::SignRecord(*router.keys, ritest::EncodeBody(spec));
}

std::shared_ptr<i2p::transport::NTCP2LocalRouter> MakeLocal(const TestRouter& router, Bytes record) {
  auto local = std::make_shared<i2p::transport::NTCP2LocalRouter>();
  local->staticKeys = router.staticKeys;
  local->iv = router.iv;
  local->identHash = router.hash;
  local->netID = 2;
  // The lambda owns its copy of the record, so later changes by the caller do not reach it, and
  // each call hands out a fresh copy.
  local->routerInfo = [record] { return record; };
  return local;
}

// Both services run from construction on, so posted work starts without further calls. The two
// generators get neighbouring seeds, which makes their sequences repeatable but different.
TestHost::TestHost(std::shared_ptr<const i2p::transport::NTCP2LocalRouter> local, int version, uint32_t seed)
    : m_Local(std::move(local)), m_Version(version), m_Rng(seed), m_EstablisherRng(seed + 1) {
  m_Service.StartIOService();
  m_Establisher.StartIOService();
}

TestHost::~TestHost() { Stop(); }

// May be called early by a test; the destructor's call then finds m_Stopped set and returns at
// once.
void TestHost::Stop() {
  std::vector<std::shared_ptr<NTCP2Session> > all;
  {
    std::lock_guard<std::mutex> l(mutex);
    if (m_Stopped) return;
    m_Stopped = true;
    // The sessions are copied so that the mutex is free while they terminate. Their callbacks lock
    // it too, and holding it while waiting for the services would block both sides.
    all = m_All;
  }
  // Posted so that the acceptor and the sessions are touched on the service that runs their
  // handlers. Closing the acceptor makes the pending accept fail, and that ends the accept chain.
  boost::asio::post(GetService(), [this, all] {
    if (m_Acceptor) m_Acceptor->close();
    for (auto& s : all) s->Terminate();
  });
  // Whatever the terminations posted runs before the loops stop.
  m_Establisher.StopWorkAndFinishTasks();
  // The main service stops second, so it can still run what the establisher hands back while
  // finishing.
  m_Service.StopWorkAndFinishTasks();
  std::lock_guard<std::mutex> l(mutex);
  m_All.clear();
  connected.clear();
  registered.clear();
  accepted.clear();
}

// The predicate runs with the mutex held, so it reads the lists directly and must not lock or call
// anything that does. It is tried at least once, even with a deadline of zero.
bool TestHost::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> l(mutex);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The wait is cut to 10 ms so that conditions which change without a notification, such as a
    // session's own state, are noticed too.
    m_Changed.wait_for(l, std::chrono::milliseconds(10));
  }
  return true;
}

uint16_t TestHost::Listen(bool v6) {
  using boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed, so
  // a client can connect before Serve is called.
  tcp::endpoint ep(v6 ? boost::asio::ip::make_address("::1") : boost::asio::ip::make_address("127.0.0.1"), 0);
  m_Acceptor = std::make_unique<tcp::acceptor>(GetService(), ep);
  return m_Acceptor->local_endpoint().port();
}

// Takes the local router only now, so that its record can contain the port that Listen returned.
void TestHost::Serve(std::shared_ptr<const i2p::transport::NTCP2LocalRouter> local) {
  m_Local = std::move(local);
  boost::asio::post(GetService(), [this] { Accept(); });
}

void TestHost::Accept() {
  // The session exists before its peer does, because the accept fills its socket. So m_All also
  // holds one that is still waiting, while accepted gets only those with a connection.
  auto session = std::make_shared<ProbedSession>(*this);
  {
    std::lock_guard<std::mutex> l(mutex);
    m_All.push_back(session);
  }
  m_Acceptor->async_accept(session->GetSocket(), [this, session](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code e;
    // With an error code this does not throw if the peer has already gone.
    session->SetRemoteEndpoint(session->GetSocket().remote_endpoint(e));
    {
      std::lock_guard<std::mutex> l(mutex);
      accepted.push_back(session);
    }
    m_Changed.notify_all();
    session->ServerLogin(m_Version);
    Accept();
  });
}

// Prefers the IPv4 address of the record and falls back to IPv6. An explicit endpoint replaces the
// one to dial, while the session keeps the address from the record. The call returns before the
// connection is made; a failed connect shows only as a terminated session.
std::shared_ptr<ProbedSession> TestHost::Connect(std::shared_ptr<const i2p::data::RouterInfo> bob,
                                                 const boost::asio::ip::tcp::endpoint* endpoint) {
  auto addr = bob->GetNTCP2V4Address();
  if (!addr) addr = bob->GetNTCP2V6Address();
  auto session = std::make_shared<ProbedSession>(*this, bob, addr);
  if (endpoint) session->SetRemoteEndpoint(*endpoint);
  {
    std::lock_guard<std::mutex> l(mutex);
    m_All.push_back(session);
  }
  boost::asio::post(GetService(), [session] {
    session->GetSocket().async_connect(session->GetRemoteEndpoint(),
                                       [session](const boost::system::error_code& ec) {
                                         if (ec)
                                           session->Terminate();
                                         else
                                           session->ClientLogin();
                                       });
  });
  return session;
}

bool TestHost::AddNTCP2Session(std::shared_ptr<NTCP2Session> session, bool) {
  std::lock_guard<std::mutex> l(mutex);
  // A refused session is not listed, but waiters are still woken, and the result tells the session
  // whether it was taken.
  if (acceptSessions) registered.push_back(session);
  m_Changed.notify_all();
  return acceptSessions;
}

void TestHost::RemoveNTCP2Session(std::shared_ptr<NTCP2Session>) {
  std::lock_guard<std::mutex> l(mutex);
  removed++;
  m_Changed.notify_all();
}

std::shared_ptr<const i2p::data::RouterInfo> TestHost::AddRouterInfo(const uint8_t* buf, size_t len) {
  auto ri = std::make_shared<i2p::data::RouterInfo>(buf, len);
  std::lock_guard<std::mutex> l(mutex);
  // An unreachable record is neither stored nor returned. Otherwise the received record is stored,
  // even when heldRecord is what the session gets back.
  if (ri->IsUnreachable()) return nullptr;
  stored.push_back(ri);
  m_Changed.notify_all();
  return heldRecord ? heldRecord : ri;
}

void TestHost::SetRouterUnreachable(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(mutex);
  unreachable.push_back(ident);
  m_Changed.notify_all();
}

bool TestHost::IsRouterDuplicated(const i2p::data::RouterInfo&) {
  std::lock_guard<std::mutex> l(mutex);
  return routerDuplicated;
}

void TestHost::MarkRouterDuplicated(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(mutex);
  duplicated.push_back(ident);
  m_Changed.notify_all();
}

void TestHost::AddBan(const boost::asio::ip::address& address) {
  std::lock_guard<std::mutex> l(mutex);
  bans.push_back(address);
  m_Changed.notify_all();
}

// As the transports manager does: an incoming session sends our record.
void TestHost::PeerConnected(std::shared_ptr<NTCP2Session> session) {
  {
    // The lock ends before the record is sent, so that a callback from the session can take it
    // again.
    std::lock_guard<std::mutex> l(mutex);
    connected.push_back(session);
  }
  m_Changed.notify_all();
  session->SendLocalRouterInfo(false);
}

void TestHost::PeerDisconnected(std::shared_ptr<NTCP2Session>) {
  std::lock_guard<std::mutex> l(mutex);
  disconnected++;
  m_Changed.notify_all();
}

}  // namespace ntcp2session
