#ifndef BENCH_BENCH_TUNNEL_PAIR_H
#define BENCH_BENCH_TUNNEL_PAIR_H

// The carrier the fetch benchmarks share: both sides of the in-process link
// (tests/support/StreamingLink.h) on threads of their own, as in the router,
// the origin behind a server tunnel on side 1 and a plain client tunnel to
// it on side 0, the figure every front end is compared with.

#include <memory>

#include "BenchOrigin.h"
#include "client/AddressBook.h"
#include "client/I2PTunnel.h"
#include "destination/Destination.h"
#include "support/StreamingLink.h"

namespace benchorigin {

struct TunnelPair {
  streamtest::ServiceThread t0, t1;
  std::unique_ptr<streamtest::StreamingLink> link;
  Origin origin;
  std::shared_ptr<i2p::client::I2PServerTunnel> server;
  std::shared_ptr<i2p::client::I2PClientTunnel> client;

  TunnelPair() {
    link = std::make_unique<streamtest::StreamingLink>(t0.Io(), t1.Io(), 5);
    t0.Wait([&] { link->StartSide(0); });
    t1.Wait([&] { link->StartSide(1); });
    t1.Wait([&] { link->ShareLeaseSet(0); });
    t0.Wait([&] { link->ShareLeaseSet(1); });
    server = std::make_shared<i2p::client::I2PServerTunnel>("origin", "127.0.0.1", origin.Port(), link->Side(1));
    server->Start();
    client = std::make_shared<i2p::client::I2PClientTunnel>(
        "tunnel", i2p::client::GetB32Address(link->Side(1)->GetIdentHash()), "127.0.0.1", 0, link->Side(0));
    client->Start();
  }
  TunnelPair(const TunnelPair&) = delete;
  TunnelPair& operator=(const TunnelPair&) = delete;
  ~TunnelPair() { Stop(); }

  // The tunnels, then the link; a second call finds nothing left.
  void Stop() {
    if (!link) return;
    client->Stop();
    server->Stop();
    client.reset();
    server.reset();
    streamtest::StopLink(link, t0, t1);
    link.reset();
  }
};

}  // namespace benchorigin

#endif
