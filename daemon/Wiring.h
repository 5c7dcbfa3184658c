#ifndef DAEMON_WIRING_H
#define DAEMON_WIRING_H

// How the router's parts reach each other. The lower layers (the message
// layer, the garlic layer, the router context, the network database) cannot
// call the services above them by name: they call through slots and hooks,
// and those the running router fills are filled here, never by the services
// themselves.
//
// The daemon wires each part as it starts and unwires it, in the reverse
// order, as it stops; test programs and tools wire the instances they run
// the same way. Unwiring an instance that is not the wired one changes
// nothing, so another instance of a service (a test's, or one that never
// started) leaves the registration of the wired one alone.

namespace i2p {
class RouterContext;
namespace data {
class NetDb;
}
namespace transport {
class Transports;
}
namespace tunnel {
class Tunnels;
}

namespace util {

// Before the data folder is initialised: saved session tags that have
// outlived their lifetime are removed from the tags folder.
void WireDataFolder();

// Once the context's Init has made the router's identity: the message
// layer's entries of the router (garlic and delivery status messages, the own
// identity and record, the floodfill flag).
void WireRouterContext(RouterContext& context);
void UnwireRouterContext(const RouterContext& context);

// Router records reach their shared profiles (part of WireNetDb; on its own
// for programs that keep profiles without a running database).
void WireProfiles();

// Before the database starts, after it has stopped: its entries for the
// message layer and the router context, and the profiles.
void WireNetDb(i2p::data::NetDb& netdb);
void UnwireNetDb(const i2p::data::NetDb& netdb);

// The NTCP2 and SSU2 servers that the transports manager creates at start.
void WireTransportServers();

// Once the manager has started, before it stops: its entries for the network
// database, the router context and the garlic layer (direct delivery and the
// ephemeral keys). Not earlier: the manager makes its servers in Start, and a
// message handed in before would reach them while they are being made.
void WireTransports(i2p::transport::Transports& transports);
void UnwireTransports(const i2p::transport::Transports& transports);

// Before the manager starts, after it has stopped: its entries for the
// message layer, the router context and the network database, and the build
// success rate that the profiles read.
void WireTunnels(i2p::tunnel::Tunnels& tunnels);
void UnwireTunnels(const i2p::tunnel::Tunnels& tunnels);

}  // namespace util
}  // namespace i2p

#endif
