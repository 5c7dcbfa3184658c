/*
 * Runs a SAM bridge against an in-process link whose two ends serve as its sessions' destinations.
 * SetUpLink starts the bridge before the link, because in single-thread mode side 0 lives on the
 * bridge's own loop. Tests then register sessions with AddSession and bind a greeted client to one
 * with ControlOf, without sending SESSION CREATE.
 */
#include "SAMLinkTestHelpers.h"

#include <future>

#include <boost/asio/post.hpp>

#include "common/Wait.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMBridge.h"

namespace i2p {
namespace client {

void SAMSocketTestAccess::Adopt(SAMSession& session, uint16_t port) {
  m.SetSessionName(session.GetName());
  m.m_SocketType = eSAMSocketTypeSession;
  boost::system::error_code ec;
  auto remote = m.m_Socket.remote_endpoint(ec);
  if (!ec) session.SetControlAddress(remote.address());
  // as SESSION CREATE does: a stream session on a destination that has
  // datagrams for another session takes none of them
  if (session.GetType() == eSAMSessionTypeDatagram || session.GetType() == eSAMSessionTypeRaw)
    m.RegisterDatagramReceiver(session, port);
}

}  // namespace client
}  // namespace i2p

namespace samtest {

using namespace i2p::client;

void SAMLinkTest::SetUpLink(bool singleThread) {
  BridgeTest::SetUp();
  m_SingleThread = singleThread;
  StartBridge(singleThread);
  if (!singleThread) m_Side0 = std::make_unique<streamtest::ServiceThread>();
  m_Side1 = std::make_unique<streamtest::ServiceThread>();
  auto& io0 = singleThread ? m_Bridge->GetService() : m_Side0->Io();
  m_Link = std::make_unique<streamtest::StreamingLink>(io0, m_Side1->Io(), 7);
  OnSide(0, [&] { m_Link->StartSide(0); });
  OnSide(1, [&] { m_Link->StartSide(1); });
  // The indexes cross: each side's thread makes the call for the other one, after both sides have
  // started.
  OnSide(1, [&] { m_Link->ShareLeaseSet(0); });
  OnSide(0, [&] { m_Link->ShareLeaseSet(1); });
}

// The sides stop first, while their loops still run; in single-thread mode OnSide(0) needs the
// bridge's loop to get its work done.
void SAMLinkTest::TearDown() {
  OnSide(0, [&] { m_Link->StopSide(0); });
  OnSide(1, [&] { m_Link->StopSide(1); });
  // the sessions go with the bridge, then what the sides left posted
  m_Bridge->Stop();
  if (m_Side0) m_Side0->Join();
  m_Side1->Join();
  // The sum polls every loop in each pass, since a handler on one may post to another: a pass of 2
  // + 0 + 1 handlers repeats, 0 + 0 + 0 ends it.
  while (m_Side1->Io().poll() + (m_Side0 ? m_Side0->Io().poll() : 0) + m_Bridge->GetService().poll() > 0) {
  }
  m_Link.reset();
  m_Bridge.reset();
}

// Capturing by reference works because the caller blocks until f has run; called on the bridge's
// own thread, this would deadlock.
void SAMLinkTest::OnBridge(const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(m_Bridge->GetService(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void SAMLinkTest::OnSide(int side, const std::function<void()>& f) {
  if (side == 0 && m_SingleThread)
    OnBridge(f);
  else
    (side == 0 ? *m_Side0 : *m_Side1).Wait(f);
}

std::shared_ptr<SAMSession> SAMLinkTest::AddSession(const std::string& name, SAMSessionType type, int side,
                                                    int datagramVersion) {
  auto dest = Side(side);
  dest->Acquire();
  auto session = m_Bridge->Own(new SAMSingleSession(*m_Bridge, name, type, dest));
  if (type == eSAMSessionTypeDatagram || type == eSAMSessionTypeRaw) {
    session->SetDatagramVersion(datagramVersion);
    dest->CreateDatagramDestination(true, static_cast<i2p::datagram::DatagramVersion>(datagramVersion));
  }
  EXPECT_TRUE(m_Bridge->AddSession(session));
  return session;
}

SAMLinkTest::Client SAMLinkTest::GreetedClient() {
  // The bridge's end is found by difference: with A and B listed before and A, B and C after, C is
  // taken. Clients must therefore be greeted one at a time.
  auto before = m_Bridge->ListSockets("");
  Client c;
  c.client = Greeted();
  testutil::WaitUntil(
      [&] {
        for (auto& s : m_Bridge->ListSockets(""))
          if (std::find(before.begin(), before.end(), s) == before.end()) c.socket = s;
        return c.socket != nullptr;
      },
      10s);
  EXPECT_TRUE(c.socket);
  return c;
}

std::unique_ptr<SamClient> SAMLinkTest::ControlOf(const std::shared_ptr<SAMSession>& session, uint16_t port) {
  auto c = GreetedClient();
  OnBridge([&] { SAMSocketTestAccess(*c.socket).Adopt(*session, port); });
  return std::move(c.client);
}

}  // namespace samtest
