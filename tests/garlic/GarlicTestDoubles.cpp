/*
 * Stands in for the surroundings of the garlic code so that tests can watch and steer it. A
 * destination with real random keys sits on a fake pool, and the two point at each other: incoming
 * messages pass through the pool to the destination, which records what is delivered locally,
 * while outbound tunnels record what is sent. The garlic clock and transports are replaced through
 * free functions and reset by destructors, so such an object must live as long as the test relies
 * on it. A Python model run as a child process supplies independent answers to compare with.
 */
#include "GarlicTestDoubles.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "base/Timestamp.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPBuilders.h"

namespace garlictest {

Bytes Payload(const i2p::I2NPMessage& msg) {
  return Bytes(msg.GetPayload(), msg.GetPayload() + msg.GetPayloadLength());
}

Bytes Whole(const i2p::I2NPMessage& msg) {
  return Bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetLength());
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

// Takes two digits at a time and drops an odd last one, so "abc" gives the single byte 0xab. The
// test i + 1 < size also keeps empty input out of the loop.
Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// The payload opens with a big-endian length, so 00 00 02 10 reads as 528. The payload must hold
// at least four bytes.
uint32_t GarlicLength(const i2p::I2NPMessage& msg) {
  const uint8_t* p = msg.GetPayload();
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::shared_ptr<i2p::I2NPMessage> GarlicMessage(const Bytes& garlic) {
  return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, garlic.data(), garlic.size());
}

// Only the bytes are handed over; what a message keeps beside its buffer, such as fromTunnel, does
// not come along.
std::shared_ptr<i2p::I2NPMessage> Copy(const i2p::I2NPMessage& msg) {
  return i2p::CreateI2NPMessage(msg.GetBuffer(), msg.GetLength());
}

// Starts at the real time and then stands still until the shared value is changed.
TestClock::TestClock() : m_Now(std::make_shared<uint64_t>(i2p::util::GetMillisecondsSinceEpoch())) {
  auto now = m_Now;
  // The closure holds its own share of the value, so it stays valid however long the garlic code
  // keeps it.
  i2p::garlic::SetGarlicClock([now]() { return *now; });
}

TestClock::~TestClock() { i2p::garlic::SetGarlicClock(nullptr); }

// The pool owns its tunnels, so the way back is a weak pointer, which avoids a cycle; the result
// is null once the pool is gone.
std::shared_ptr<i2p::I2NPPoolHandler> FakeInboundTunnel::GetPoolHandler() const {
  return m_Pool.lock();
}

void FakeOutboundTunnel::SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                                             std::shared_ptr<i2p::I2NPMessage> msg) {
  TunnelSend s;
  // A null hash is recorded as hasGateway false, which keeps it distinct from an all-zero gateway.
  s.hasGateway = gatewayHash != nullptr;
  if (gatewayHash) s.gateway = i2p::data::IdentHash(gatewayHash);
  s.tunnelID = gatewayTunnelID;
  s.msg = std::move(msg);
  sent.push_back(std::move(s));
}

void FakePool::ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage> msg) {
  if (destination) destination->ProcessGarlicMessage(std::move(msg));
}

void FakePool::ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage> msg) {
  if (destination) destination->ProcessDeliveryStatusMessage(std::move(msg));
}

// Both arguments are ignored: even a caller that names a tunnel to avoid gets the first one again.
std::shared_ptr<i2p::I2NPTunnelView> FakePool::GetNextInboundTunnel(
    std::shared_ptr<const i2p::I2NPTunnelView>, uint8_t) {
  return inbound.empty() ? nullptr : inbound.front();
}

std::shared_ptr<i2p::garlic::GarlicOutboundTunnel> FakePool::GetNextOutboundTunnel(
    std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel>, uint8_t) {
  return outbound.empty() ? nullptr : outbound.front();
}

TransportsRegistration::TransportsRegistration() : transports(std::make_shared<CaptureTransports>()) {
  i2p::garlic::SetGarlicTransports(transports);
}

TransportsRegistration::~TransportsRegistration() { i2p::garlic::SetGarlicTransports(nullptr); }

TestDestination::TestDestination(uint8_t gatewaySeed, uint32_t tunnelID)
    : pool(std::make_shared<FakePool>()),
      m_Keys(i2p::data::PrivateKeys::CreateRandomKeys(
          i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) {
  m_Decryptor = m_Keys.CreateDecryptor(nullptr);
  i2p::data::IdentHash gateway;
  // Seed 16 gives the bytes 16 to 47; sums past 255 wrap to 0. Different seeds therefore give
  // different gateways.
  for (int i = 0; i < 32; i++) gateway.data()[i] = static_cast<uint8_t>(gatewaySeed + i);
  auto in = std::make_shared<FakeInboundTunnel>(gateway, tunnelID);
  in->SetPool(pool);
  pool->inbound.push_back(in);
  pool->outbound.push_back(std::make_shared<FakeOutboundTunnel>());
  // A raw pointer to this object, so it must stay at its address while the pool can deliver to it.
  pool->destination = this;
}

// The pool is shared and may outlive the destination; with the pointer cleared it drops later
// messages.
TestDestination::~TestDestination() { pool->destination = nullptr; }

bool TestDestination::Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const {
  // Counted before the checks, so attempts refused for their key type show up too.
  decryptAttempts++;
  if (preferredCrypto != i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL || !m_Decryptor) return false;
  return m_Decryptor->Decrypt(encrypted, data);
}

std::shared_ptr<const i2p::data::LocalLeaseSet> TestDestination::GetLeaseSet() {
  if (!hasLeaseSet) return nullptr;
  // Built on the first call and then kept: later changes to the pool's inbound tunnels do not
  // reach it.
  if (!m_LeaseSet) {
    std::vector<i2p::data::InboundTunnelInfo> tunnels;
    for (const auto& t : pool->inbound) {
      i2p::data::InboundTunnelInfo info;
      info.gateway = t->GetNextIdentHash();
      info.tunnelID = t->GetNextTunnelID();
      info.creationTime = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
      tunnels.push_back(info);
    }
    m_LeaseSet = std::make_shared<i2p::data::LocalLeaseSet>(GetIdentity(), GetElGamalPublicKey(), tunnels);
    // The signature sits at the end of the buffer and covers everything before it.
    size_t signedLen = m_LeaseSet->GetBufferLen() - m_LeaseSet->GetSignatureLen();
    m_Keys.Sign(m_LeaseSet->GetBuffer(), static_cast<int>(signedLen), m_LeaseSet->GetSignature());
  }
  return m_LeaseSet;
}

// Parses the local lease set's bytes again, as a remote side would. Needs hasLeaseSet to be true,
// since the local one is dereferenced.
std::shared_ptr<const i2p::data::LeaseSet> TestDestination::PublishedLeaseSet() {
  auto local = GetLeaseSet();
  return std::make_shared<i2p::data::LeaseSet>(local->GetBuffer(), local->GetBufferLen());
}

void TestDestination::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  size_t msgLen = i2p::GetI2NPMessageLength(buf, len);
  LocalDelivery d;
  d.type = buf[0];
  d.msgID = (uint32_t(buf[1]) << 24) | (uint32_t(buf[2]) << 16) | (uint32_t(buf[3]) << 8) | buf[4];
  // The payload ends where the header's length says, while offered keeps the whole len. With 100
  // bytes offered and a message of 60, the payload stops at byte 60.
  d.payload.assign(buf + i2p::I2NP_HEADER_SIZE, buf + msgLen);
  d.offered = len;
  delivered.push_back(d);
  // As a client destination does: a status confirms what went out under its ID.
  if (d.type == i2p::eI2NPDeliveryStatus && d.payload.size() >= 4) {
    // This is the ID being confirmed, read from the payload, not the status message's own ID in
    // d.msgID.
    uint32_t id = (uint32_t(d.payload[0]) << 24) | (uint32_t(d.payload[1]) << 16) |
                  (uint32_t(d.payload[2]) << 8) | d.payload[3];
    HandleDeliveryStatusMessage(id);
  }
}

// Only tells whether the first 8 bytes equal the tag set by the test; nothing is decrypted. A
// non-empty ratchetTag must hold at least 8 bytes.
bool TestDestination::HandleECIESx25519TagMessage(uint8_t* buf, size_t len) {
  ratchetTagLookups++;
  return !ratchetTag.empty() && len >= 8 && std::memcmp(buf, ratchetTag.data(), 8) == 0;
}

void TestDestination::Receive(std::shared_ptr<i2p::I2NPMessage> msg) {
  msg->fromTunnel = Inbound();
  pool->ProcessGarlicMessage(std::move(msg));
}

FakeRouter::FakeRouter(const TestDestination& keysOf) {
  // The destination's own keys under a router-style identity.
  m_Identity = keysOf.GetIdentity();
}

void FakeRouter::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  auto encryptor = m_Identity->CreateEncryptor(nullptr);
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

namespace {

std::string FindPython() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory, so "/usr/bin::/bin" tries ./python3 second.
    std::string candidate = (dir.empty() ? "." : dir) + "/python3";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

// Sends each request as one line and expects one JSON line back for each, so a request must not
// contain a line break. A missing interpreter or module sets skipped as well as error; other
// failures set error alone.
ModelResult RunModel(const std::vector<std::string>& requests) {
  ModelResult res;
  std::string python = FindPython();
  if (python.empty()) {
    res.skipped = true;
    res.error = "python3 is not installed";
    return res;
  }
  // With -c, argv[1] is the model's directory and the rest are the requests. They are put in place
  // of stdin before main runs, so the model reads them as if piped in.
  static const char* driver =
      "import io, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import elgamal_aes_model\n"
      "sys.stdin = io.StringIO('\\n'.join(sys.argv[2:]) + '\\n')\n"
      "elgamal_aes_model.main()\n";
  std::vector<std::string> cmd{python, "-c", driver, testutil::SourceDir() + "/tests/garlic/py"};
  cmd.insert(cmd.end(), requests.begin(), requests.end());
  auto run = testutil::RunProcess(cmd, std::chrono::seconds(60));
  if (!run.exited || run.status != 0) {
    if (run.err.find("ModuleNotFoundError") != std::string::npos) {
      res.skipped = true;
      res.error = "python3 lacks a module the model needs: " + run.err;
    } else
      res.error = "elgamal_aes_model.py failed: " + run.err;
    return res;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    boost::property_tree::ptree t;
    try {
      std::istringstream in(line);
      boost::property_tree::read_json(in, t);
    } catch (const std::exception& e) {
      res.error = std::string("model output is not JSON: ") + e.what();
      return res;
    }
    res.answers.push_back(t);
  }
  if (res.answers.size() != requests.size())
    res.error = "model answered " + std::to_string(res.answers.size()) + " of " +
                std::to_string(requests.size()) + " requests";
  return res;
}

}  // namespace garlictest
