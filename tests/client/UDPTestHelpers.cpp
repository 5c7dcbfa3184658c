/*
 * Gives the UDP tunnel tests a controlled surrounding. A test makes a ClientDestination on its own
 * io_context and installs a RecordingEndpoint on it, so what a tunnel sends lands in a list
 * guarded by a mutex until Take hands it over. StoppedClock replaces the garlic clock while it
 * lives, and Drain runs the handlers that are ready on the io_context.
 */
#include "UDPTestHelpers.h"

#include <chrono>

#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/DatagramSession.h"
#include "garlic/GarlicClock.h"
#include "base/Timestamp.h"

namespace i2p {
namespace client {

int64_t UDPConnectionTestAccess::AckTimerIn(UDPConnection& c) {
  // Negative once the expiry has passed, and cut toward zero: 1999.6 ms left reads as 1999.
  auto left = c.m_AckTimer->expiry() - boost::asio::steady_timer::clock_type::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

}  // namespace client
}  // namespace i2p

namespace udptest {

RecordingEndpoint::RecordingEndpoint(std::shared_ptr<i2p::client::ClientDestination> owner,
                                     i2p::datagram::DatagramVersion version)
    : DatagramDestination(std::move(owner), false, version) {}

void RecordingEndpoint::SendDatagram(std::shared_ptr<i2p::datagram::DatagramSession> session, const uint8_t* payload,
                                     size_t len, uint16_t fromPort, uint16_t toPort,
                                     const i2p::util::Mapping* options) {
  Sent sent;
  sent.repliable = true;
  if (session) sent.to = session->GetRemoteIdentHash();
  sent.fromPort = fromPort;
  sent.toPort = toPort;
  sent.payload.assign(payload, payload + len);
  // what the session's version would carry
  if (options && session && session->GetVersion() == i2p::datagram::eDatagramV3) {
    // For a session of another version withOptions stays false and the map empty, even when the
    // caller passed options.
    sent.withOptions = true;
    for (const auto& [key, value] : options->GetOptions()) sent.options[key] = value;
  }
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Sent.push_back(std::move(sent));
}

void RecordingEndpoint::SendRawDatagram(std::shared_ptr<i2p::datagram::DatagramSession> session,
                                        const uint8_t* payload, size_t len, uint16_t fromPort, uint16_t toPort) {
  Sent sent;
  if (session) sent.to = session->GetRemoteIdentHash();
  sent.fromPort = fromPort;
  sent.toPort = toPort;
  sent.payload.assign(payload, payload + len);
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Sent.push_back(std::move(sent));
}

void RecordingEndpoint::FlushSendQueue(std::shared_ptr<i2p::datagram::DatagramSession>) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Flushes++;
}

std::vector<Sent> RecordingEndpoint::Take() {
  std::lock_guard<std::mutex> l(m_Mutex);
  // The move leaves m_Sent empty, so a call returns just what was sent since the previous one. The
  // result is built before the lock is released.
  return std::move(m_Sent);
}

int RecordingEndpoint::Flushes() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Flushes;
}

std::shared_ptr<i2p::client::ClientDestination> MakeDestination(boost::asio::io_context& io) {
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  return std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
}

std::shared_ptr<RecordingEndpoint> InstallEndpoint(i2p::client::ClientDestination& dest,
                                                   i2p::datagram::DatagramVersion version) {
  // shared_from_this needs dest to be owned by a shared_ptr already, as the result of
  // MakeDestination is.
  auto endpoint = std::make_shared<RecordingEndpoint>(
      std::static_pointer_cast<i2p::client::ClientDestination>(dest.shared_from_this()), version);
  dest.SetDatagramDestination(endpoint);
  return endpoint;
}

StoppedClock::StoppedClock()
    : m_Now(std::make_shared<std::atomic<uint64_t> >(i2p::util::GetMillisecondsSinceEpoch())) {
  // The lambda shares ownership of the counter and does not point at this object, so a copy of the
  // function outlives it.
  auto now = m_Now;
  i2p::garlic::SetGarlicClock([now] { return now->load(); });
}

StoppedClock::~StoppedClock() { i2p::garlic::SetGarlicClock(nullptr); }

void Drain(boost::asio::io_context& io) {
  // A poll that runs out of work leaves the io_context stopped, and the next poll would return
  // without running anything; restart clears that state.
  io.restart();
  io.poll();
}

}  // namespace udptest
