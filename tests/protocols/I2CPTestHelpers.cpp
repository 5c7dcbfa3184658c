#include "I2CPTestHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <chrono>
#include <cstring>
#include <sstream>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "common/PyRunner.h"
#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "garlic/Garlic.h"
#include "data/LocalLeaseSet.h"
#include "protocols/i2cp/I2CPMessages.h"

namespace i2cptest {

using namespace i2p::client;

namespace {

// A garlic session of no destination: terminated from the start.
class OwnerlessRoutingSession : public i2p::garlic::GarlicRoutingSession {
 public:
  OwnerlessRoutingSession() : GarlicRoutingSession(nullptr, false) {}
  std::shared_ptr<i2p::I2NPMessage> WrapSingleMessage(std::shared_ptr<const i2p::I2NPMessage>) override {
    return nullptr;
  }
};

}  // namespace

// A null service means that there is no separate destination thread and work runs on the caller's.
// The strong reference to the session is held until Stop.
RecordingDestination::RecordingDestination(boost::asio::io_context* service, std::shared_ptr<I2CPSession> owner,
                                           std::shared_ptr<const i2p::data::IdentityEx> identity,
                                           const i2p::util::Mapping& params)
    : m_Service(service), m_Identity(std::move(identity)), m_Params(params), m_Owner(std::move(owner)) {}

// Plays the part of a destination whose tunnels are ready: it sends the client a request for a
// lease set, on the destination's thread.
void RecordingDestination::Start() {
  m_Started = true;
  auto owner = GetOwner();
  if (!owner) return;
  // two leases of tunnels that do not exist, ending in ten minutes
  Bytes payload(3 + 2 * 44);
  // The layout is the session ID in 2 bytes, the number of leases in 1, then 44 bytes a lease:
  // gateway hash 32, tunnel ID 4, end date 8. Two leases make 91 bytes.
  htobe16buf(payload.data(), owner->GetSessionID());
  payload[2] = 2;
  uint64_t end = i2p::util::GetMillisecondsSinceEpoch() + 600000;
  for (int i = 0; i < 2; i++) {
    uint8_t* lease = payload.data() + 3 + 44 * i;
    // The leases are kept apart by their values: gateways filled with 0x40 and 0x41, tunnels 1000
    // and 1001.
    std::memset(lease, 0x40 + i, 32);
    htobe32buf(lease + 32, 1000 + i);
    htobe64buf(lease + 36, end);
  }
  // Owner and payload are captured by value, since Start may have returned before the function
  // runs, and Stop may have cleared m_Owner.
  RunOnDestinationThread([owner, payload] {
    owner->SendI2CPMessage(I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE, payload.data(), payload.size());
  });
}

// Lets go of the session, so destination and session do not keep each other alive. Work already
// posted holds its own reference; a later Answer finds no owner and does nothing.
void RecordingDestination::Stop() {
  m_Stopped = true;
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Owner = nullptr;
}

std::shared_ptr<I2CPSession> RecordingDestination::GetOwner() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Owner;
}

// Without a service, or on its own thread, f has finished when this returns. Otherwise it is
// queued and not waited for, so f must not refer to the caller's locals.
void RecordingDestination::RunOnDestinationThread(std::function<void()> f) {
  if (m_Service && !m_Service->get_executor().running_in_this_thread())
    boost::asio::post(*m_Service, std::move(f));
  else
    f();
}

// The option fail=1 lets a client provoke a refusal; the parameters are recorded in either case.
bool RecordingDestination::Reconfigure(const i2p::util::Mapping& params) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Reconfigurations.push_back(params);
  return params["fail"] != "1";
}

void RecordingDestination::SetEncryptionPrivateKey(uint16_t type, const uint8_t* key) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The length follows from the key type, so the caller's buffer must hold that many bytes.
  m_Keys.push_back({type, Bytes(key, key + i2p::crypto::GetCryptoPrivateKeyLen(type))});
}

void RecordingDestination::SetECIESx25519EncryptionPrivateKey(uint16_t type, const uint8_t* key) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Keys.push_back({type, Bytes(key, key + i2p::crypto::GetCryptoPrivateKeyLen(type))});
}

void RecordingDestination::LeaseSetCreated(const uint8_t*, size_t len) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // This call brings no store type, so 1 is recorded in its place. Of the lease set itself just
  // the length is kept.
  m_LeaseSets.push_back({1, len});
  m_Ready = true;
}

void RecordingDestination::LeaseSet2Created(uint8_t storeType, const uint8_t*, size_t len) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_LeaseSets.push_back({storeType, len});
  m_Ready = true;
}

void RecordingDestination::SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident,
                                     uint32_t nonce) {
  {
    // The lock ends before Answer, which takes the same mutex again through GetOwner; std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Sent.push_back({Bytes(payload, payload + len), ident, nonce});
  }
  Answer(payload, len, nonce);
}

// Reads the message as text whose first word may be an order: "BIG 5000" returns one payload of
// 5000 bytes, "STORM 100" and "FLOOD 100 2000" many. A missing number counts as 0. Any other text
// is just acknowledged.
void RecordingDestination::Answer(const uint8_t* payload, size_t len, uint32_t nonce) {
  auto owner = GetOwner();
  if (!owner) return;
  std::string order(reinterpret_cast<const char*>(payload), len);
  std::istringstream in(order);
  std::string word;
  in >> word;
  if (word == "BIG") {
    size_t n = 0;
    in >> n;
    owner->SendMessagePayloadMessage(Bytes(n, 'b').data(), n);
  } else if (word == "STORM") {
    size_t count = 0;
    in >> count;
    // Each round sends a payload and also works on the session's table of routing sessions, so
    // both are exercised from this thread while the server serves the client. The payload is the
    // round's number, by which a receiver can notice loss or a changed order.
    for (size_t i = 0; i < count; i++) {
      uint8_t four[4];
      htobe32buf(four, static_cast<uint32_t>(i));
      owner->SendMessagePayloadMessage(four, sizeof(four));
      i2p::data::Tag<32> key;
      // One byte fills the whole tag, so tags repeat after 256 rounds: round 256 uses that of
      // round 0 again.
      key.Fill(static_cast<uint8_t>(i));
      owner->AddRoutingSession(key, std::make_shared<OwnerlessRoutingSession>());
      owner->FindRoutingSession(key);
      if (i % 8 == 0) owner->CleanupRoutingSessions();
    }
  } else if (word == "FLOOD") {
    size_t count = 0, size = 0;
    in >> count >> size;
    // At least 4 bytes are allocated so that the counter fits, but size bytes are sent: with a
    // size of 2 the client gets the first two bytes of the counter.
    Bytes frame(std::max<size_t>(size, 4), 'f');
    for (size_t i = 0; i < count; i++) {
      htobe32buf(frame.data(), static_cast<uint32_t>(i));
      owner->SendMessagePayloadMessage(frame.data(), size);
    }
    // every frame of the flood is on its way to the server's thread
    LogPrint(eLogInfo, "I2CP test: flood posted");
  }
  // Sent after the payloads of the order, and for unknown orders as well, so a client can wait for
  // its nonce to know that the answer has been issued.
  owner->SendMessageStatusMessage(nonce, eI2CPMessageStatusGuaranteedSuccess);
}

// Refuses whatever comes by way of a routing session, and records nothing of it.
bool RecordingDestination::SendMsg(const uint8_t*, size_t, std::shared_ptr<i2p::garlic::GarlicRoutingSession>,
                                   uint32_t) {
  return false;
}

std::shared_ptr<i2p::data::LeaseSet> RecordingDestination::FindLeaseSet(const i2p::data::IdentHash&) {
  return nullptr;
}

// Accepts each request and then reports that nothing was found. Without a service, or on the
// destination's thread, complete is called before this returns.
bool RecordingDestination::RequestDestination(const i2p::data::IdentHash&, RequestComplete complete) {
  RunOnDestinationThread([complete] {
    if (complete) complete(nullptr);
  });
  return true;
}

// Returns a copy, as do the getters below, so a test can look through it while the session goes on
// recording.
std::vector<SentMessage> RecordingDestination::Sent() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Sent;
}

std::vector<HandedKey> RecordingDestination::Keys() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Keys;
}

std::vector<std::pair<uint8_t, size_t> > RecordingDestination::LeaseSets() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_LeaseSets;
}

std::vector<i2p::util::Mapping> RecordingDestination::Reconfigurations() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Reconfigurations;
}

// Matches the exact name. The map is read without a lock, so fill it before a session can ask.
std::shared_ptr<const Address> FakeResolver::ResolveName(const std::string& name) {
  auto it = names.find(name);
  return it != names.end() ? std::make_shared<const Address>(it->second) : nullptr;
}

// ServerHarness

ServerHarness::ServerHarness(bool singleThread, I2CPServer::DestinationFactory custom) {
  if (!singleThread) {
    // The guard keeps run() from returning while no work is queued, which would leave later posts
    // undone.
    m_Work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type> >(
        m_DestService.get_executor());
    m_DestThread = std::thread([this] { m_DestService.run(); });
  }
  // Ignores the server's io_context and uses the harness's own, so that destinations run on
  // another thread than the server; in single-thread mode they get none. It captures this, so the
  // harness must outlive the server's use of it.
  auto factory = [this](boost::asio::io_context&, std::shared_ptr<I2CPSession> owner,
                        std::shared_ptr<const i2p::data::IdentityEx> identity, bool single,
                        const i2p::util::Mapping& params) -> std::shared_ptr<I2CPSessionDestination> {
    auto d = std::make_shared<RecordingDestination>(single ? nullptr : &m_DestService, std::move(owner),
                                                    std::move(identity), params);
    std::lock_guard<std::mutex> l(m_Mutex);
    // The harness keeps its own reference, so a double can still be examined after its session has
    // ended.
    m_Doubles.push_back(d);
    return d;
  };
  // With a custom factory none of the doubles are made, and Destinations() stays empty.
  m_Server = std::make_unique<I2CPServer>("127.0.0.1", 0, singleThread, ServiceSources{&names, &destinations},
                                          custom ? std::move(custom) : factory);
  m_Server->Start();
}

// The server stops first, while the destination thread can still run what was posted. Dropping the
// guard then lets run() return once the queue is empty; without that the join would not end.
ServerHarness::~ServerHarness() {
  Stop();
  if (m_Work) {
    m_Work.reset();
    m_DestThread.join();
  }
}

// The destructor calls this again after a test has done so, so the server's Stop must bear a
// second call.
void ServerHarness::Stop() { m_Server->Stop(); }

std::vector<std::shared_ptr<RecordingDestination> > ServerHarness::Destinations() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Doubles;
}

// Expects 64 lowercase hex digits, as "%02x" writes them; uppercase does not match. If several
// sessions share an identity, the earliest is returned.
std::shared_ptr<RecordingDestination> ServerHarness::Destination(const std::string& hashHex) const {
  for (auto& d : Destinations()) {
    const auto& h = d->GetIdentity()->GetIdentHash();
    std::string hex;
    char two[3];
    for (size_t i = 0; i < 32; i++) {
      std::snprintf(two, sizeof(two), "%02x", h[i]);
      hex += two;
    }
    if (hex == hashHex) return d;
  }
  return nullptr;
}

// Scenarios

ScenarioResults RunScenarios(const std::vector<std::string>& requests) {
  // Each line of the script's output is one JSON result. The first line that is not JSON or
  // carries an "error" ends the reading with ok false, though results read before it stay in the
  // list.
  ScenarioResults out;
  auto res = testutil::RunPythonScript("protocols/py/i2cp_scenarios.py", requests);
  // Copied before the check of ok, so the caller can see why there are no results.
  out.skipped = res.skipped;
  out.error = res.error;
  if (!res.ok) return out;
  for (const auto& line : res.lines) {
    boost::property_tree::ptree tree;
    try {
      std::istringstream in(line);
      boost::property_tree::read_json(in, tree);
    } catch (const std::exception& e) {
      out.error = "not JSON: " + line;
      return out;
    }
    if (tree.count("error")) {
      out.error = tree.get<std::string>("error");
      return out;
    }
    out.results.push_back(tree);
  }
  out.ok = true;
  return out;
}

std::string PortArgs(uint16_t port) { return "{\"port\": " + std::to_string(port) + "}"; }

std::vector<int> Ints(const boost::property_tree::ptree& tree, const std::string& path) {
  std::vector<int> out;
  // A missing path gives an empty list, the same as an empty array; an element that is not an
  // integer throws.
  auto child = tree.get_child_optional(path);
  if (!child) return out;
  for (const auto& [key, value] : *child) out.push_back(value.get_value<int>());
  return out;
}

// RawClient

RawClient::RawClient(uint16_t port, bool protocolByte) {
  // No failure throws here: m_Fd is left at -1, and the first Send then returns false.
  m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_Fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(m_Fd);
    m_Fd = -1;
    return;
  }
  int one = 1;
  // Sends small writes at once, where TCP might otherwise hold them back to join them.
  setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Without protocolByte the connection starts silent, and the test chooses the first byte itself.
  if (protocolByte) Send({I2CP_PROTOCOL_BYTE});
}

RawClient::~RawClient() {
  if (m_Fd >= 0) close(m_Fd);
}

// send may take just a part, so the loop goes on from where it stopped. MSG_NOSIGNAL turns a
// connection closed by the server into a false result, where SIGPIPE would end the test process.
bool RawClient::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool RawClient::SendFrame(uint8_t type, const Bytes& payload) {
  Bytes frame(I2CP_HEADER_SIZE + payload.size());
  WriteI2CPFrameHeader(frame.data(), type, payload.size());
  if (!payload.empty()) std::memcpy(frame.data() + I2CP_HEADER_SIZE, payload.data(), payload.size());
  return Send(frame);
}

// Returns the number of bytes added to m_Buffer, 0 if the peer closed or the read failed, and -1
// if the deadline passed or poll failed. WaitClosed relies on the difference between 0 and -1.
long RawClient::Receive(std::chrono::steady_clock::time_point deadline) {
  int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  if (left <= 0) return -1;
  pollfd p{m_Fd, POLLIN, 0};
  if (poll(&p, 1, left) <= 0) return -1;
  uint8_t buf[65536];
  ssize_t got = recv(m_Fd, buf, sizeof(buf), 0);
  if (got <= 0) return 0;
  m_Buffer.insert(m_Buffer.end(), buf, buf + got);
  return got;
}

bool RawClient::Fill(size_t n, int ms) {
  // One deadline covers all the reads, so data trickling in does not extend the wait. The buffer
  // may end up with more than n bytes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (m_Buffer.size() < n)
    if (Receive(deadline) <= 0) return false;
  return true;
}

// Nothing is taken from m_Buffer until the whole frame is there, so after a timeout a later call
// resumes with the same frame. Header and body each get the full ms, so the wait can reach twice
// that.
bool RawClient::ReadFrame(uint8_t& type, Bytes& payload, int ms) {
  if (!Fill(I2CP_HEADER_SIZE, ms)) return false;
  auto header = ReadI2CPFrameHeader(m_Buffer.data());
  if (!Fill(I2CP_HEADER_SIZE + header.length, ms)) return false;
  type = header.type;
  payload.assign(m_Buffer.begin() + I2CP_HEADER_SIZE, m_Buffer.begin() + I2CP_HEADER_SIZE + header.length);
  // Removes this frame alone; bytes of the next one may have come in the same read.
  m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + I2CP_HEADER_SIZE + header.length);
  return true;
}

// True if the connection ended, false if time ran out. Data that arrives meanwhile is thrown away.
bool RawClient::WaitClosed(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    long got = Receive(deadline);
    if (got <= 0) return got == 0;
    m_Buffer.clear();
  }
}

bool RawClient::CreateSession(const i2p::data::PrivateKeys& keys, uint16_t& sessionID) {
  if (!SendFrame(I2CP_CREATE_SESSION_MESSAGE, CreateSessionPayload(keys))) return false;
  uint8_t type = 0;
  Bytes payload;
  // Frames of other types that come before the status are skipped. The status must be 3 bytes,
  // session ID and code; on failure sessionID keeps its old value.
  while (ReadFrame(type, payload))
    if (type == I2CP_SESSION_STATUS_MESSAGE) {
      if (payload.size() != 3 || payload[2] != eI2CPSessionStatusCreated) return false;
      sessionID = bufbe16toh(payload.data());
      return true;
    }
  return false;
}

// Keys and payloads

i2p::data::PrivateKeys MakeKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                  i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
}

Bytes CreateSessionPayload(const i2p::data::PrivateKeys& keys, const std::map<std::string, std::string>& options) {
  auto identity = keys.GetPublic();
  i2p::util::Mapping params;
  for (const auto& [k, v] : options) params.Insert(k, v);
  // Allocated generously: 2 + 1024 bytes leave room for the options and 8 hold the date. The
  // unused rest is cut off at the end.
  Bytes out(identity->GetFullLen() + 2 + 1024 + 8 + keys.GetSignatureLen());
  size_t offset = identity->ToBuffer(out.data(), out.size());
  offset += params.ToBuffer(out.data() + offset, out.size() - offset);
  htobe64buf(out.data() + offset, i2p::util::GetMillisecondsSinceEpoch());
  offset += 8;
  // The signature covers all that stands before it, identity, options and date, so it has to be
  // made last.
  keys.Sign(out.data(), int(offset), out.data() + offset);
  out.resize(offset + keys.GetSignatureLen());
  return out;
}

namespace {

// now is in seconds, as creationTime has 32 bits and milliseconds would not fit.
std::vector<i2p::data::InboundTunnelInfo> OneTunnel(uint64_t now) {
  i2p::data::InboundTunnelInfo tunnel;
  tunnel.gateway.Fill(0x33);
  tunnel.tunnelID = 77;
  tunnel.creationTime = static_cast<uint32_t>(now);
  return {tunnel};
}

}  // namespace

std::shared_ptr<i2p::crypto::LocalEncryptionKey> MakeX25519Key() {
  auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  key->GenerateKeys();
  return key;
}

// After the session ID and store type comes the signed lease set, then the private keys: a count
// of 1, and type, length and bytes of the key. A 32-byte key makes that last part 1 + 4 + 32 = 37
// bytes.
Bytes CreateLeaseSet2Payload(const i2p::data::PrivateKeys& keys, const i2p::crypto::LocalEncryptionKey& key,
                             uint16_t sessionID) {
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  // The lease set takes shared pointers, so it gets a copy and the caller's key need not be
  // shared.
  auto shared = std::make_shared<const i2p::crypto::LocalEncryptionKey>(key);
  i2p::data::LocalLeaseSet2 ls(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, keys, {shared}, OneTunnel(now), true,
                               now);
  Bytes out(3);
  htobe16buf(out.data(), sessionID);
  out[2] = i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2;
  out.insert(out.end(), ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
  out.push_back(1);
  uint8_t entry[4];
  htobe16buf(entry, key.keyType);
  htobe16buf(entry + 2, static_cast<uint16_t>(key.priv.size()));
  out.insert(out.end(), entry, entry + 4);
  out.insert(out.end(), key.priv.begin(), key.priv.end());
  return out;
}

Bytes CreateLeaseSetPayload(const i2p::data::PrivateKeys& keys, const uint8_t* elgamalPriv, const uint8_t* elgamalPub,
                            uint16_t sessionID) {
  i2p::data::LocalLeaseSet ls(keys.GetPublic(), elgamalPub, OneTunnel(i2p::util::GetSecondsSinceEpoch()));
  size_t len = ls.GetBufferLen();
  // The lease set was built from the public identity alone, so it is signed here, over all its
  // bytes but the signature.
  keys.Sign(ls.GetBuffer(), int(len - ls.GetSignatureLen()), ls.GetSignature());
  // The ElGamal key starts at 2 + 20 = 22; the 20 bytes before it stay zero. The lease set follows
  // at 278.
  Bytes out(2 + 20 + 256);
  htobe16buf(out.data(), sessionID);
  std::memcpy(out.data() + 22, elgamalPriv, 256);
  out.insert(out.end(), ls.GetBuffer(), ls.GetBuffer() + len);
  return out;
}

// The layout is session ID, the remote identity, the body's length in 4 bytes, the body and the
// nonce. An empty body is allowed: the length is then 0 and the nonce follows directly.
Bytes SendMessagePayload(uint16_t sessionID, const i2p::data::IdentityEx& remote, const Bytes& body, uint32_t nonce) {
  Bytes out(2 + remote.GetFullLen() + 4 + body.size() + 4);
  htobe16buf(out.data(), sessionID);
  size_t offset = 2 + remote.ToBuffer(out.data() + 2, out.size() - 2);
  htobe32buf(out.data() + offset, uint32_t(body.size()));
  offset += 4;
  if (!body.empty()) std::memcpy(out.data() + offset, body.data(), body.size());
  offset += body.size();
  htobe32buf(out.data() + offset, nonce);
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace i2cptest
