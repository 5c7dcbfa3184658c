#include "SSU2TestHelpers.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"

namespace ssu2test {

using namespace i2p::transport;

uint32_t TestSession::SendData(const uint8_t* buf, size_t len, uint8_t) {
  dataSent.emplace_back(buf, buf + len);
  Note("send");
  // Nothing is transmitted; the result counts the payloads so far, so the first call returns 1.
  return static_cast<uint32_t>(dataSent.size());
}

void TestSession::FillWindow() {
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  // The bound is inclusive, so one packet more than the window is left unacknowledged: a window of
  // 2 gets numbers 1000000 to 1000002. They carry the current time, so they look freshly sent.
  for (uint32_t n = 0; n <= m_WindowSize; n++) {
    auto packet = std::make_shared<i2p::transport::SSU2SentPacket>();
    packet->payloadSize = 20;
    packet->sendTime = now;
    m_SentPackets[1000000 + n] = packet;
  }
}

void TestSession::FlushData() {
  flushes++;
  Note("flush");
  SSU2Session::FlushData();
}

void TestSession::ProcessData(uint8_t*, size_t, const Endpoint&) {
  dataPackets++;
  Note("data");
}

bool TestSession::ProcessSessionConfirmed(uint8_t*, size_t) {
  Note("confirmed");
  return acceptSessionConfirmed;
}

bool TestSession::ProcessSessionCreated(uint8_t*, size_t) {
  Note("created");
  return acceptSessionCreated;
}

bool TestSession::ProcessRetry(uint8_t*, size_t) {
  Note("retry");
  return false;
}

bool TestSession::ProcessHolePunch(uint8_t*, size_t) {
  Note("holepunch");
  return false;
}

bool TestSession::ProcessPeerTest(uint8_t*, size_t) {
  Note("peertest");
  return false;
}

bool TestSession::ProcessFirstIncomingMessage(uint64_t, uint8_t*, size_t) {
  firstMessages++;
  Note("first");
  return false;
}

size_t TestSession::Resend(uint64_t) {
  resends++;
  Note("resend");
  return resendResult;
}

void TestSession::CleanUp(uint64_t now) {
  cleanUps++;
  SSU2Session::CleanUp(now);
}

void TestSession::Done() {
  doneCalls++;
  SSU2Session::Done();
}

int TestSession::LastTerminationReason() const {
  if (dataSent.empty()) return -1;
  const Bytes& p = dataSent.back();
  // Only the last payload is searched. The reason follows 8 bytes of the block's body, hence the
  // minimum size of 9; for a block at offset 0 it is byte 11.
  for (size_t offset = 0; offset + 3 <= p.size();) {
    const size_t size = bufbe16toh(p.data() + offset + 1);
    if (p[offset] == eSSU2BlkTermination && size >= 9 && offset + 3 + size <= p.size()) return p[offset + 3 + 8];
    offset += 3 + size;
  }
  return -1;
}

void TestSession::Note(const std::string& what) {
  if (log) log->Add(name + ":" + what);
}

// Stopped here, while the overrides, m_Mutex and m_Batches still exist; the base destructor runs
// after they are gone.
TestServer::~TestServer() { Stop(); }

std::shared_ptr<SSU2Session> TestServer::CreateIncomingSession() {
  incoming++;
  lastIncoming = std::make_shared<TestSession>(*this);
  return lastIncoming;
}

void TestServer::InsertToReceivedPacketsQueue(Packet* packet) {
  {
    // The lock covers only the note, and is released before the base class queues the packet.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Batches.push_back(1);
  }
  SSU2Server::InsertToReceivedPacketsQueue(packet);
}

void TestServer::InsertToReceivedPacketsQueue(Packets& packets) {
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Batches.push_back(packets.size());
  }
  SSU2Server::InsertToReceivedPacketsQueue(packets);
}

size_t TestServer::Poll() {
  // Without the restart, a service that had run out of work would return at once and leave new
  // handlers waiting.
  GetService().restart();
  return GetService().poll();
}

std::vector<size_t> TestServer::Batches() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Batches;
}

Bytes TestServer::DatagramFor(uint64_t connID, size_t len, uint8_t fill) const {
  Bytes d(len, fill);
  SSU2Header h;
  h.SetConnID(connID);
  // The mask depends on the datagram's tail, so the fill must be in place first. len must keep
  // that tail clear of the 8 bytes written at the front.
  MaskHeaderWord1(h, GetIntroKey(), d.data() + d.size());
  std::memcpy(d.data(), h.buf, 8);
  return d;
}

std::shared_ptr<TestSession> TestServer::AddTestSession(uint64_t connID, SSU2SessionState state,
                                                        std::shared_ptr<const i2p::data::IdentityEx> ident) {
  auto s = std::make_shared<TestSession>(*this);
  // The ID is set before AddSession; if that refuses the session, the caller gets null.
  s->SetSourceConnID(connID);
  s->SetRemoteIdentity(std::move(ident));
  s->SetState(state);
  if (!AddSession(s)) return nullptr;
  return s;
}

}  // namespace ssu2test
