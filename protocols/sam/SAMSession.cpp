/*
 * Ties SAM sessions to the destinations that carry their traffic and takes both down again. A
 * single session holds one counted use of its destination and gives it up once, in
 * StopLocalDestination or in the destructor. A master session tracks its sub-sessions by name, and
 * these borrow its destination, adding at most a streaming destination on their own port. Work on
 * a destination is handed to the bridge's RunOnDestination.
 */
#include "protocols/sam/SAMSession.h"

#include "client/ClientContext.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace client {

SAMSession::SAMSession(SAMBridge& bridge, std::string_view name, SAMSessionType type)
    : m_Bridge(bridge), m_Name(name), m_Type(type) {}

void SAMSession::CloseStreams() {
  for (auto& socket : m_Bridge.ListSockets(m_Name)) socket->Terminate();
}

// The destination must not be null, as it is dereferenced here. No use is counted here, though one
// is released later.
SAMSingleSession::SAMSingleSession(SAMBridge& bridge, std::string_view name, SAMSessionType type,
                                   std::shared_ptr<ClientDestination> destination)
    : SAMSession(bridge, name, type),
      m_LocalDestination(std::move(destination)),
      m_RunsOnBridge(bridge.RunsOnBridge(*m_LocalDestination)) {}

// m_Released keeps a use given up by StopLocalDestination from being released twice.
SAMSingleSession::~SAMSingleSession() {
  if (!m_Released) m_LocalDestination->Release();
  // Another session on the same keys, or another service, still uses it.
  if (m_LocalDestination->GetRefCounter() > 0) return;
  context.DeleteLocalDestination(m_LocalDestination);
  // One that ran on the bridge's loop takes no more work there: the loop
  // goes with the bridge.
  if (m_RunsOnBridge) m_LocalDestination->SetPostsClosed(true);
}

void SAMSingleSession::StopLocalDestination() {
  if (m_Released) return;
  m_Released = true;
  m_LocalDestination->Release();
  if (m_LocalDestination->GetRefCounter() > 0) return;
  // The task holds its own pointer to the destination and nothing of the session, which may be
  // gone when it runs.
  m_Bridge.RunOnDestination(m_LocalDestination, [dest = m_LocalDestination] {
    dest->StopAcceptingStreams();
    if (auto streaming = dest->GetStreamingDestination()) streaming->Stop();
  });
}

SAMMasterSession::SAMMasterSession(SAMBridge& bridge, std::string_view name,
                                   std::shared_ptr<ClientDestination> destination)
    : SAMSingleSession(bridge, name, eSAMSessionTypeMaster, std::move(destination)) {}

void SAMMasterSession::Close() {
  CloseStreams();
  // The names are moved out first, so a RemoveSubSession call made while they are being closed
  // cannot disturb the loop; it finds no name and returns false.
  auto subSessions = std::move(m_SubSessions);
  m_SubSessions.clear();
  for (const auto& name : subSessions) m_Bridge.CloseSession(name);
}

bool SAMMasterSession::RemoveSubSession(std::string_view name) {
  auto it = m_SubSessions.find(name);
  if (it == m_SubSessions.end()) return false;
  m_SubSessions.erase(it);
  return true;
}

// The bridge is read from master before the pointer is moved, because the base class is
// initialized before the members.
SAMSubSession::SAMSubSession(std::shared_ptr<SAMMasterSession> master, std::string_view name, SAMSessionType type,
                             uint16_t port)
    : SAMSession(master->GetBridge(), name, type), m_MasterSession(std::move(master)), m_Port(port) {
  auto dest = GetLocalDestination();
  // Other types, or port 0, start nothing here; StopLocalDestination tests the same conditions, so
  // it removes only what this could have created.
  if (!dest || type != eSAMSessionTypeStream || !port) return;
  m_Bridge.RunOnDestination(dest, [dest, port] { dest->CreateStreamingDestination(port, true)->Start(); });
}

std::shared_ptr<ClientDestination> SAMSubSession::GetLocalDestination() {
  return m_MasterSession ? m_MasterSession->GetLocalDestination() : nullptr;
}

void SAMSubSession::StopLocalDestination() {
  auto dest = GetLocalDestination();
  if (!dest || GetType() != eSAMSessionTypeStream || !m_Port) return;
  // Only this port's streaming destination is stopped; the master's destination itself keeps
  // running for the other sessions.
  m_Bridge.RunOnDestination(dest, [dest, port = m_Port] {
    if (auto removed = dest->RemoveStreamingDestination(port)) removed->Stop();
  });
}

}  // namespace client
}  // namespace i2p
