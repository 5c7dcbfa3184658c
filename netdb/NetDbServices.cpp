/*
 * Keeps one process-wide slot for the transports' functions and one for the tunnels', and answers
 * the database's questions through them. Registering swaps in a whole new group, while a view
 * takes the group current at its construction and uses it for all its calls. A view that outlives
 * a swap therefore goes on calling the old functions, so views are best made afresh for each piece
 * of work. Each call checks that its entry is filled before using it.
 */
#include "netdb/NetDbServices.h"

#include <atomic>
#include <utility>

namespace i2p {
namespace data {

namespace {

template <typename Entries>
class Slot {
 public:
  // Starting with an empty group is what lets Get promise a non-null pointer before any
  // registration.
  Slot() : m_Current(std::make_shared<const Entries>()) {}
  void Set(Entries entries) {
    m_Current.store(std::make_shared<const Entries>(std::move(entries)));
  }
  std::shared_ptr<const Entries> Get() const { return m_Current.load(); }

 private:
  // A reader gets either the old group or the new one, whole, and the old one is freed when its
  // last holder lets go.
  std::atomic<std::shared_ptr<const Entries>> m_Current;
};

// Function-local, so that services registering from static initialisers
// find them constructed.
Slot<NetDbTransportsEntries>& TransportsSlot() {
  static Slot<NetDbTransportsEntries> slot;
  return slot;
}
Slot<NetDbTunnelsEntries>& TunnelsSlot() {
  static Slot<NetDbTunnelsEntries> slot;
  return slot;
}

}  // namespace

void SetNetDbTransportsEntries(NetDbTransportsEntries entries) {
  TransportsSlot().Set(std::move(entries));
}
void SetNetDbTunnelsEntries(NetDbTunnelsEntries entries) { TunnelsSlot().Set(std::move(entries)); }

std::shared_ptr<const NetDbTransportsEntries> GetNetDbTransportsEntries() {
  return TransportsSlot().Get();
}
std::shared_ptr<const NetDbTunnelsEntries> GetNetDbTunnelsEntries() { return TunnelsSlot().Get(); }

// Both entries must be filled, and IsRunning is asked only when IsOnline has said yes.
bool NetDbTransportsView::IsOnlineAndRunning() const {
  return m_Entries->IsOnline && m_Entries->IsRunning && m_Entries->IsOnline() &&
         m_Entries->IsRunning();
}

bool NetDbTransportsView::IsConnected(const IdentHash& ident) const {
  return m_Entries->IsConnected && m_Entries->IsConnected(ident);
}

bool NetDbTransportsView::IsTrustedRouter(const IdentHash& ident) const {
  return m_Entries->IsTrustedRouter && m_Entries->IsTrustedRouter(ident);
}

size_t NetDbTransportsView::GetNumPeers() const {
  return m_Entries->GetNumPeers ? m_Entries->GetNumPeers() : 0;
}

bool NetDbTransportsView::RoutesRestricted() const {
  return m_Entries->RoutesRestricted && m_Entries->RoutesRestricted();
}

void NetDbTransportsView::SendMessage(const IdentHash& ident,
                                      std::shared_ptr<I2NPMessage> msg) const {
  if (m_Entries->SendMessage) m_Entries->SendMessage(ident, std::move(msg));
}

double NetDbTunnelsView::GetPreciseTunnelCreationSuccessRate() const {
  return m_Entries->GetPreciseTunnelCreationSuccessRate
             ? m_Entries->GetPreciseTunnelCreationSuccessRate()
             : 100.0;
}

std::shared_ptr<NetDbTunnelPool> NetDbTunnelsView::GetExploratoryPool() const {
  return m_Entries->GetExploratoryPool ? m_Entries->GetExploratoryPool() : nullptr;
}

}  // namespace data
}  // namespace i2p
