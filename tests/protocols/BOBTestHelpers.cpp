/*
 * Runs a BOB command channel against an environment that the test controls, and plays scripted
 * conversations to it. StartChannel joins the link if asked, builds the TestEnvironment and starts
 * the channel, whose requests for destinations, names and proxies are then answered from what the
 * test put in and written to a record. One mutex guards that state; it is released before work is
 * handed to a service thread. Play passes the steps to a Python client through a file and reads
 * variables and the outcome from its output. TearDown goes in the reverse order, since the
 * environment holds a plain pointer to the link.
 */
#include "BOBTestHelpers.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "ClientTestHelpers.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/bob/BOBTunnels.h"

namespace bobtest {

using i2p::client::ClientDestination;

namespace {

// f on the thread of service, which may be the caller's.
void RunOn(streamtest::ServiceThread& service, const std::function<void()>& f) {
  // A thread that waited for work queued to itself would never get to it, so on the service's own
  // thread f is called directly.
  if (service.Io().get_executor().running_in_this_thread())
    f();
  else
    service.Wait(f);
}

}  // namespace

void RecordingProxy::Start() {
  // Counted before the throw, so a failed start shows up as a start too.
  starts++;
  if (m_FailStart) throw std::runtime_error("bind: Address already in use");
}

TestEnvironment::TestEnvironment(streamtest::StreamingLink* link, streamtest::ServiceThread& service)
    : m_Link(link), m_Service(service) {}

TestEnvironment::~TestEnvironment() = default;

// Compares the objects, not their hashes. It needs no lock, since m_Link is set in the constructor
// and not changed afterwards.
bool TestEnvironment::IsLinkSide(const std::shared_ptr<ClientDestination>& d) const {
  return m_Link && (d == m_Link->Side(0) || d == m_Link->Side(1));
}

// Looks the identity up among the link's sides, then among the destinations made earlier, and
// makes a new one if neither has it. The options are recorded on each call, even when an existing
// destination is returned and they have no effect on it.
std::shared_ptr<ClientDestination> TestEnvironment::CreateDestination(const i2p::data::PrivateKeys& keys,
                                                                      const i2p::util::Mapping& options) {
  const auto& hash = keys.GetPublic()->GetIdentHash();
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Record.options.emplace_back(options.GetOptions().begin(), options.GetOptions().end());
    if (m_Link)
      for (int side = 0; side < 2; side++)
        if (m_Link->Side(side)->GetIdentHash() == hash) return m_Link->Side(side);
    auto it = m_Made.find(hash);
    if (it != m_Made.end()) return it->second;
  }
  // Made and started without the lock, because RunOn may wait for the service's thread, and work
  // on that thread may want the same mutex.
  auto made = std::make_shared<ClientDestination>(m_Service.Io(), keys, true, &options);
  RunOn(m_Service, [made] { made->Start(); });
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Made[hash] = made;
  return made;
}

// Stops and forgets a destination made here. For a link side just the request is recorded, as
// m_Made does not hold it.
void TestEnvironment::DeleteDestination(const std::shared_ptr<ClientDestination>& destination) {
  std::shared_ptr<ClientDestination> made;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Record.deleted.push_back(destination->GetIdentHash());
    auto it = m_Made.find(destination->GetIdentHash());
    // The pointer is compared as well as the hash, so deleting an older object does not remove a
    // newer one made from the same keys.
    if (it != m_Made.end() && it->second == destination) {
      made = it->second;
      m_Made.erase(it);
    }
  }
  if (made) RunOn(m_Service, [made] { made->Stop(); });
}

// The link's sides run on for the test; the others stop on their thread.
void TestEnvironment::StopDestination(const std::shared_ptr<ClientDestination>& destination) {
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Record.stopped.push_back(destination->GetIdentHash());
    // This is the caller's thread, noted before the stop is handed to the service's thread.
    m_Record.stoppedOn.push_back(std::this_thread::get_id());
  }
  // The destination stays in m_Made, so CreateDestination with the same keys returns this same
  // object until it is deleted.
  if (!IsLinkSide(destination)) RunOn(m_Service, [destination] { destination->Stop(); });
}

std::shared_ptr<ClientDestination> TestEnvironment::GetSharedLocalDestination() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Shared;
}

// Names added by the test come first, then base32 addresses. "abc.b32.i2p" is tried as "abc",
// while the bare suffix fails the size check and gives null, as does an address that is not valid.
std::shared_ptr<const i2p::client::Address> TestEnvironment::ResolveName(const std::string& name) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_Names.find(name);
  if (it != m_Names.end()) return std::make_shared<i2p::client::Address>(it->second);
  const std::string suffix = ".b32.i2p";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    auto address = std::make_shared<i2p::client::Address>(name.substr(0, name.size() - suffix.size()));
    if (address->IsValid()) return address;
  }
  return nullptr;
}

std::shared_ptr<const i2p::data::LeaseSet> TestEnvironment::FindLocalLeaseSet(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  auto it = m_LocalLeaseSets.find(ident);
  return it != m_LocalLeaseSets.end() ? it->second : nullptr;
}

std::shared_ptr<i2p::client::I2PService> TestEnvironment::MakeInboundTunnel(
    const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<ClientDestination> destination) {
  auto tunnel = BOBEnvironment::MakeInboundTunnel(endpoint, std::move(destination));
  // The tunnel is the base class's own; it is merely pointed at this environment for its names,
  // with no second source.
  tunnel->SetSources({this, nullptr});
  return tunnel;
}

std::shared_ptr<i2p::client::I2PService> TestEnvironment::MakeSocksProxy(
    const i2p::client::SocksProxySettings& s, std::shared_ptr<ClientDestination> destination) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Record.made.push_back("socks " + s.name + " " + s.address + ":" + std::to_string(s.port) + " upstream " +
                          (s.outproxyEnabled ? "on " : "off ") + s.outproxyAddress + ":" +
                          std::to_string(s.outproxyPort));
  // m_ProxiesFail is read when the proxy is made, so a later SetProxiesFail does not change
  // proxies that exist already.
  m_Proxies.push_back(std::make_shared<RecordingProxy>(std::move(destination), m_ProxiesFail));
  return m_Proxies.back();
}

std::shared_ptr<i2p::client::I2PService> TestEnvironment::MakeHttpProxy(
    const i2p::client::HttpProxySettings& s, std::shared_ptr<ClientDestination> destination) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Record.made.push_back("http " + s.name + " " + s.address + ":" + std::to_string(s.port) + " outproxy " +
                          s.outproxy + " helper " + std::to_string(s.addressHelper) + " agent " +
                          std::to_string(s.sendUserAgent));
  m_Proxies.push_back(std::make_shared<RecordingProxy>(std::move(destination), m_ProxiesFail));
  return m_Proxies.back();
}

void TestEnvironment::SetShared(std::shared_ptr<ClientDestination> shared) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Shared = std::move(shared);
}

void TestEnvironment::AddName(const std::string& name, const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Names[name] = ident;
}

void TestEnvironment::AddLocalLeaseSet(std::shared_ptr<const i2p::data::LeaseSet> leaseSet) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // std::move is just a cast at this point; the pointer is taken over in the assignment itself,
  // after the index has read the hash through it.
  m_LocalLeaseSets[leaseSet->GetIdentHash()] = std::move(leaseSet);
}

void TestEnvironment::SetProxiesFail(bool fail) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_ProxiesFail = fail;
}

TestEnvironment::Record TestEnvironment::GetRecord() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Record;
}

std::vector<std::shared_ptr<RecordingProxy> > TestEnvironment::Proxies() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Proxies;
}

// Succeeds if the script prints a line starting with "DONE " and also exits with status 0; either
// one alone leaves ok false.
Played Play(const std::string& host, uint16_t port, const std::vector<std::string>& steps, bool connect) {
  Played played;
  const std::string dir = testutil::MakeTempDir("bob");
  const std::string file = dir + "/transcript.txt";
  {
    // The inner block closes the file, and so flushes it, before the script opens it.
    std::ofstream f(file);
    if (connect) f << "connect c1 " << host << " " << port << "\n";
    for (const auto& s : steps) f << s << "\n";
  }
  auto r = testutil::RunProcess(
      {"/usr/bin/env", "python3", testutil::SourceDir() + "/tests/protocols/py/bob_transcript.py", file}, std::chrono::seconds(120));
  testutil::RemoveTree(dir);
  played.output = r.out + r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VAR ", 0) == 0) {
      // The name ends at the first space after "VAR " and the rest is the value: "VAR dest a b"
      // gives dest = "a b". A line without that second space is ignored.
      auto space = line.find(' ', 4);
      if (space != std::string::npos) played.vars[line.substr(4, space - 4)] = line.substr(space + 1);
    }
    if (line.rfind("DONE ", 0) == 0) played.ok = r.exited && r.status == 0;
  }
  return played;
}

std::string Joined(testutil::LogCapture& log) {
  std::string text;
  for (const auto& line : log.Lines()) text += line + "\n";
  return text;
}

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void BOBTest::SetUp() {
  clienttest::UseOptions();
  if (NeedsPython() && testutil::RunProcess({"/usr/bin/env", "python3", "-c", "pass"}, std::chrono::seconds(30)).status != 0)
    ORACLE_UNAVAILABLE("python3 is not installed");
}

// The channel goes first, as it uses the environment, and the link last, as the environment points
// to it. Each part may be missing if the test did not call StartChannel.
void BOBTest::TearDown() {
  if (m_Channel) m_Channel->Stop();
  m_Channel.reset();
  m_Env.reset();
  if (m_Link) streamtest::StopLink(m_Link, m_Sides[0], m_Sides[1]);
}

void BOBTest::StartChannel(bool withLink) {
  if (withLink) {
    m_Link = std::make_unique<streamtest::StreamingLink>(m_Sides[0].Io(), m_Sides[1].Io(), 53);
    m_Sides[0].Wait([&] { m_Link->StartSide(0); });
    m_Sides[1].Wait([&] { m_Link->StartSide(1); });
    // Each side's lease set is shared on the other side's thread, once both sides are running.
    m_Sides[1].Wait([&] { m_Link->ShareLeaseSet(0); });
    m_Sides[0].Wait([&] { m_Link->ShareLeaseSet(1); });
  }
  m_Env = std::make_shared<TestEnvironment>(m_Link.get(), m_Others);
  // Port 0 lets the system choose, so Port() has to ask the running channel.
  m_Channel = std::make_unique<i2p::client::BOBCommandChannel>("127.0.0.1", 0, m_Env);
  m_Channel->Start();
}

void BOBTest::ExpectPlays(const std::vector<std::string>& steps, Played* played) {
  std::vector<std::string> all = {"< BOB 00.00.10", "< OK"};
  all.insert(all.end(), steps.begin(), steps.end());
  auto p = Play("127.0.0.1", Port(), all);
  // This does not end the test, so played is filled in after a failure too.
  EXPECT_TRUE(p.ok) << p.output;
  if (played) *played = p;
}

// Needs StartChannel(true), as there is no link to ask otherwise; the same holds for SideB32.
std::string BOBTest::SideKeys(int side) const { return m_Link->Side(side)->GetPrivateKeys().ToBase64(); }

std::string BOBTest::SideB32(int side) const { return m_Link->Side(side)->GetIdentHash().ToBase32(); }

}  // namespace bobtest
