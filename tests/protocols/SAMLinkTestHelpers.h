#ifndef TESTS_PROTOCOLS_SAM_LINK_TEST_HELPERS_H
#define TESTS_PROTOCOLS_SAM_LINK_TEST_HELPERS_H

// SAM sessions whose destinations are the two sides of an in-process link
// (tests/support/StreamingLink.h): "alice" on side 0 and "bob" on side 1,
// registered with a bridge of this process, so that real loopback clients
// of the bridge stream and send datagrams between them. In single-thread
// mode side 0 runs on the bridge's own loop, side 1 on a thread of its
// own; otherwise each side has a thread. A look inside a connection
// (SAMSocketTestAccess) lets a test hand it a stream or a result of its own.

#include <functional>
#include <memory>
#include <string>

#include "SAMTestHelpers.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"
#include "support/StreamingLink.h"

namespace i2p {
namespace client {

class SAMSocketTestAccess {
 public:
  explicit SAMSocketTestAccess(SAMSocket& s) : m(s) {}
  // The control connection of session, as SESSION CREATE makes one, with
  // its datagram receiver on port for a datagram or raw session.
  void Adopt(SAMSession& session, uint16_t port = 0);
  void HandleI2PAccept(std::shared_ptr<stream::Stream> s) { m.HandleI2PAccept(std::move(s)); }
  void HandleI2PReceive(const boost::system::error_code& ecode, size_t bytes) { m.HandleI2PReceive(ecode, bytes); }
  bool IsAccepting() const { return m.m_IsAccepting; }
  bool IsReceiving() const { return m.m_IsReceiving; }
  void StartForwarded(std::shared_ptr<stream::Stream> s, std::string_view name, bool silent) {
    m.StartForwarded(std::move(s), name, silent);
  }
  void SendToStream(std::string_view bytes) { m.SendToStream(bytes); }
  std::shared_ptr<stream::Stream> GetStream() const { return m.m_Stream; }

 private:
  SAMSocket& m;
};

}  // namespace client
}  // namespace i2p

namespace samtest {

class SAMLinkTest : public BridgeTest {
 protected:
  void SetUp() override { SetUpLink(true); }
  void TearDown() override;
  void SetUpLink(bool singleThread);

  // Runs f on the bridge's thread and waits for it.
  void OnBridge(const std::function<void()>& f);
  // Runs f on side's thread and waits for it.
  void OnSide(int side, const std::function<void()>& f);
  // A session named name on side's destination (both use counts raised as
  // SESSION CREATE raises them), its datagram destination made for the
  // datagram and raw types.
  std::shared_ptr<i2p::client::SAMSession> AddSession(const std::string& name, i2p::client::SAMSessionType type,
                                                      int side, int datagramVersion = 1);
  // A greeted client and the bridge's connection behind it.
  struct Client {
    std::unique_ptr<SamClient> client;
    std::shared_ptr<i2p::client::SAMSocket> socket;
  };
  Client GreetedClient();
  // A greeted client made the control connection of the session.
  std::unique_ptr<SamClient> ControlOf(const std::shared_ptr<i2p::client::SAMSession>& session, uint16_t port = 0);
  std::shared_ptr<i2p::client::ClientDestination> Side(int side) { return m_Link->Side(side); }
  std::string Base64(int side) { return Side(side)->GetIdentity()->ToBase64(); }

  std::unique_ptr<streamtest::ServiceThread> m_Side0, m_Side1;
  std::unique_ptr<streamtest::StreamingLink> m_Link;
  bool m_SingleThread = true;
};

}  // namespace samtest

#endif
