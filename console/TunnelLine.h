#ifndef CONSOLE_TUNNEL_LINE_H
#define CONSOLE_TUNNEL_LINE_H

// The markup the destination, tunnel, transport and service pages share:
// headings, list entries, and the one-line rendering of an own tunnel (its
// hops, id, mean latency, state and traffic). Runs on the console's thread.

#include <cstdint>
#include <ostream>
#include <string_view>

#include "data/Identity.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace http {

// The label (translated) and a colon in bold, then one br.
void ShowHeading(std::ostream& s, std::string_view label);
// The state span, the exploratory mark, ", " and the byte count, and the
// line end.
void ShowTunnelDetails(std::ostream& s, i2p::tunnel::TunnelState state, bool exploratory, uint64_t bytes);
// The first four base64 characters of the hop's hash, and its bandwidth
// class when the database holds its record.
void ShowHop(std::ostream& s, const i2p::data::IdentityEx& hop);
// One list entry for an own tunnel: an inbound line reads towards its own
// id and ":me", an outbound one from it.
void ShowInboundTunnelLine(std::ostream& s, const i2p::tunnel::InboundTunnel& tunnel, bool exploratory);
void ShowOutboundTunnelLine(std::ostream& s, const i2p::tunnel::OutboundTunnel& tunnel, bool exploratory);

}  // namespace http
}  // namespace i2p

#endif
