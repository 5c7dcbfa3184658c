#ifndef TESTS_PROTOCOLS_BOB_TEST_HELPERS_H
#define TESTS_PROTOCOLS_BOB_TEST_HELPERS_H

// What the BOB tests share: the command channel on 127.0.0.1 (a port the
// system chooses) with an environment of the test's own. Its destinations
// are the two sides of a link joined in process (tests/support), each on a
// thread of its own, for keys of either side, and otherwise destinations
// without tunnels on a third thread; its names, local lease sets and proxies
// are the test's. Conversations are played by a client of the line
// protocol written apart from the channel (py/bob_transcript.py).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Mapping.h"
#include "common/LogCapture.h"
#include "client/AddressBook.h"
#include "client/I2PService.h"
#include "client/ServiceSources.h"
#include "protocols/bob/BOBCommandChannel.h"
#include "protocols/bob/BOBDestination.h"
#include "protocols/bob/BOBEnvironment.h"
#include "support/StreamingLink.h"

namespace bobtest {

// A proxy that writes down how it was made and its life; Start throws when
// told to.
class RecordingProxy : public i2p::client::I2PService {
 public:
  RecordingProxy(std::shared_ptr<i2p::client::ClientDestination> dest, bool failStart)
      : I2PService(std::move(dest)), m_FailStart(failStart) {}
  void Start() override;
  void Stop() override { stops++; }
  std::atomic<int> starts{0}, stops{0};

 private:
  bool m_FailStart;
};

class TestEnvironment : public i2p::client::BOBEnvironment, public i2p::client::NameResolver {
 public:
  // link may be null; others run on service.
  TestEnvironment(streamtest::StreamingLink* link, streamtest::ServiceThread& service);
  ~TestEnvironment() override;

  std::shared_ptr<i2p::client::ClientDestination> CreateDestination(const i2p::data::PrivateKeys& keys,
                                                                    const i2p::util::Mapping& options) override;
  void DeleteDestination(const std::shared_ptr<i2p::client::ClientDestination>& destination) override;
  void StopDestination(const std::shared_ptr<i2p::client::ClientDestination>& destination) override;
  std::shared_ptr<i2p::client::ClientDestination> GetSharedLocalDestination() override;
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override;
  std::shared_ptr<const i2p::data::LeaseSet> FindLocalLeaseSet(const i2p::data::IdentHash& ident) override;
  std::shared_ptr<i2p::client::I2PService> MakeInboundTunnel(
      const boost::asio::ip::tcp::endpoint& endpoint,
      std::shared_ptr<i2p::client::ClientDestination> destination) override;
  std::shared_ptr<i2p::client::I2PService> MakeSocksProxy(
      const i2p::client::SocksProxySettings& settings,
      std::shared_ptr<i2p::client::ClientDestination> destination) override;
  std::shared_ptr<i2p::client::I2PService> MakeHttpProxy(
      const i2p::client::HttpProxySettings& settings,
      std::shared_ptr<i2p::client::ClientDestination> destination) override;

  // What the test sets up (before the channel runs).
  void SetShared(std::shared_ptr<i2p::client::ClientDestination> shared);
  void AddName(const std::string& name, const i2p::data::IdentHash& ident);
  void AddLocalLeaseSet(std::shared_ptr<const i2p::data::LeaseSet> leaseSet);
  void SetProxiesFail(bool fail);

  // What happened, copied under the lock.
  struct Record {
    std::vector<std::map<std::string, std::string> > options;  // of each destination made
    std::vector<std::string> made;  // "socks <name> <address>:<port> upstream <on|off> <host>:<port>",
                                    // "http <name> <address>:<port> outproxy <url> helper <0|1> agent <0|1>"
    std::vector<i2p::data::IdentHash> deleted, stopped;
    std::vector<std::thread::id> stoppedOn;  // the thread of each stop
  };
  Record GetRecord();
  std::vector<std::shared_ptr<RecordingProxy> > Proxies();

 private:
  bool IsLinkSide(const std::shared_ptr<i2p::client::ClientDestination>& d) const;

  streamtest::StreamingLink* m_Link;
  streamtest::ServiceThread& m_Service;
  std::mutex m_Mutex;
  std::shared_ptr<i2p::client::ClientDestination> m_Shared;
  std::map<i2p::data::IdentHash, std::shared_ptr<i2p::client::ClientDestination> > m_Made;
  std::map<std::string, i2p::data::IdentHash> m_Names;
  std::map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::LeaseSet> > m_LocalLeaseSets;
  std::vector<std::shared_ptr<RecordingProxy> > m_Proxies;
  bool m_ProxiesFail = false;
  Record m_Record;
};

// The outcome of a played conversation: its variables, or why it failed.
struct Played {
  bool ok = false;
  std::string output;
  std::map<std::string, std::string> vars;
};

// Plays the steps (py/bob_transcript.py) against host:port, prefixed by a
// "connect c1" step; the first expected lines are the greeting's.
Played Play(const std::string& host, uint16_t port, const std::vector<std::string>& steps,
            bool connect = true);

// The captured log, for failure messages.
std::string Joined(testutil::LogCapture& log);

// A port on 127.0.0.1 free for the moment.
uint16_t FreePort();

class BOBTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The conversations need python3; tests with clients of their own do not.
  virtual bool NeedsPython() const { return true; }

  // The channel on 127.0.0.1 and its environment (link joined first when
  // asked for), started.
  void StartChannel(bool withLink = false);
  uint16_t Port() const { return m_Channel->GetLocalEndpoint().port(); }
  // The steps after "connect", greeting included unless told otherwise.
  void ExpectPlays(const std::vector<std::string>& steps, Played* played = nullptr);
  // The private keys of a link side, in base64.
  std::string SideKeys(int side) const;
  std::string SideB32(int side) const;
  std::shared_ptr<i2p::client::ClientDestination> Side(int side) const { return m_Link->Side(side); }

  streamtest::ServiceThread m_Sides[2];
  streamtest::ServiceThread m_Others;
  std::unique_ptr<streamtest::StreamingLink> m_Link;
  std::shared_ptr<TestEnvironment> m_Env;
  std::unique_ptr<i2p::client::BOBCommandChannel> m_Channel;
};

}  // namespace bobtest

#endif
