#ifndef CLIENT_MATCHED_DESTINATION_H
#define CLIENT_MATCHED_DESTINATION_H

// A client destination that always talks to one remote destination: each
// of its outbound tunnels ends at an inbound gateway of the remote lease
// set, so that a message leaves the outbound tunnel straight into the
// remote inbound tunnel.
//
// The lease set is found on the destination's own thread (and retried
// every second while it cannot be); the tunnel pool asks for paths on the
// "Tunnels" thread. The remote hash and lease set are swapped whole under
// a lock of their own, so a path is always chosen from one lease set.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "client/ServiceSources.h"
#include "data/Tag.h"
#include "destination/Destination.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace data {
class LeaseSet;
}
namespace client {

constexpr int MATCHED_RESOLVE_RETRY_INTERVAL = 1;  // seconds

class MatchedTunnelDestination : public RunnableClientDestination, public i2p::tunnel::ITunnelPeerSelector {
 public:
  // remoteName: the name or address that names resolves (it outlives us).
  MatchedTunnelDestination(const data::PrivateKeys& keys, const std::string& remoteName, NameResolver& names,
                           const util::Mapping* params = nullptr);
  ~MatchedTunnelDestination() override;

  void Start() override;
  void Stop() override;

  // Outbound paths gain a gateway of the remote lease set as their last hop.
  bool SelectPeers(i2p::tunnel::Path& path, int hops, bool inbound) override;

  void ResolveCurrentLeaseSet();
  // Empty: looked up again a second later.
  void HandleFoundCurrentLeaseSet(std::shared_ptr<const data::LeaseSet> leaseSet);
  std::shared_ptr<const data::LeaseSet> GetRemoteLeaseSet() const;

 private:
  std::string m_RemoteName;
  NameResolver& m_Names;
  mutable std::mutex m_RemoteMutex;
  data::IdentHash m_RemoteIdent;
  std::shared_ptr<const data::LeaseSet> m_RemoteLeaseSet;
  std::shared_ptr<boost::asio::steady_timer> m_ResolveTimer;
  std::atomic<bool> m_IsRunning{false};
};

}  // namespace client
}  // namespace i2p

#endif
