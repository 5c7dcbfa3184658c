/*
 * Answers the keys of a control request by writing JSON members, separated by commas and without
 * enclosing braces, into the caller's stream. The constructor fills three tables from key to
 * function, and the request handlers pass their parameters through ForEachKnown to call what the
 * tables hold. Router figures come from one reading per request, network settings are applied
 * first and reported afterwards, and client services are built as property trees. The InsertParam
 * overloads write the members, which keeps commas and quoting in one place.
 */
#include "console/I2PControlHandlers.h"

#include <charconv>
#include <climits>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "base/Log.h"
#include "console/I2PControlRequest.h"

namespace i2p {
namespace client {

namespace {

// The stream must be empty before the first member, as its position alone tells whether a comma is
// due. After "a":1 it stands at 5, so the next member becomes ,"b":2; text such as an opening
// brace would bring a comma right after it.
void Separate(std::ostringstream& ss) {
  if (ss.tellp() > 0) ss << ',';
}

void Key(std::ostringstream& ss, const std::string& name) {
  Separate(ss);
  ss << control::JsonString(name) << ':';
}

}  // namespace

void I2PControlHandlers::InsertParam(std::ostringstream& ss, const std::string& name, int value) {
  Key(ss, name);
  // A stream may group digits by its locale; std::to_string writes them plain.
  ss << std::to_string(value);
}

void I2PControlHandlers::InsertParam(std::ostringstream& ss, const std::string& name, const std::string& value,
                                     bool quote) {
  Key(ss, name);
  // Empty text becomes null whether quote is set or not. With quote false the value goes in as it
  // is, so it has to be valid JSON already.
  if (value.empty())
    ss << "null";
  else if (quote)
    ss << control::JsonString(value);
  else
    ss << value;
}

void I2PControlHandlers::InsertParam(std::ostringstream& ss, const std::string& name, double value) {
  Key(ss, name);
  char buf[64];
  // to_chars ignores the locale, so the decimal sign is a point: 1234.5 gives 1234.50. A number
  // too long for the 64 characters, such as 1e70, is written as 0.00.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 2);
  ss << (ec == std::errc() ? std::string(buf, end) : std::string("0.00"));
}

void I2PControlHandlers::InsertParam(std::ostringstream& ss, const std::string& name,
                                     const boost::property_tree::ptree& value) {
  std::ostringstream tree;
  // Without pretty printing the tree is one line, but it may end in a newline, removed below. The
  // writer puts leaves in quotes, numbers too: a port of 80 goes out as "80".
  boost::property_tree::write_json(tree, value, false);
  std::string text = tree.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Key(ss, name);
  ss << text;
}

int LeadingLimit(const std::string& value) {
  size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') digits++;
  // A value without leading digits gives 0, so "-5" and "abc" both do; "128KB" gives 128.
  if (!digits) return 0;
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + digits, n);
  (void)end;
  // from_chars leaves n at 0 on overflow, so 99999999999 needs this case to give INT_MAX.
  return ec == std::errc::result_out_of_range ? INT_MAX : n;
}

I2PControlHandlers::I2PControlHandlers(I2PControlRouter& router) : m_Router(router) {
  using F = const RouterFigures&;
  using S = std::ostringstream&;
  // These functions capture nothing and see the router only through the figures handed in. Those
  // of the other two tables hold this, so the object must stay where it is.
  auto& r = m_RouterInfoHandlers;
  // Milliseconds from seconds: 75 gives 75000. Passed as text with quote false, it stays a bare
  // number and does not go through int.
  r["i2p.router.uptime"] = [](F f, S s) { InsertParam(s, "i2p.router.uptime", std::to_string(f.uptimeSeconds * 1000), false); };
  r["i2p.router.version"] = [](F f, S s) { InsertParam(s, "i2p.router.version", f.version); };
  r["i2p.router.status"] = [](F f, S s) {
    InsertParam(s, "i2p.router.status", std::string(f.sharedDestinationReady ? "1" : "0"));
  };
  r["i2p.router.netdb.knownpeers"] = [](F f, S s) { InsertParam(s, "i2p.router.netdb.knownpeers", f.knownPeers); };
  r["i2p.router.netdb.activepeers"] = [](F f, S s) { InsertParam(s, "i2p.router.netdb.activepeers", f.activePeers); };
  r["i2p.router.netdb.floodfills"] = [](F f, S s) { InsertParam(s, "i2p.router.netdb.floodfills", f.floodfills); };
  r["i2p.router.netdb.leasesets"] = [](F f, S s) { InsertParam(s, "i2p.router.netdb.leasesets", f.leaseSets); };
  r["i2p.router.net.bw.inbound.1s"] = [](F f, S s) { InsertParam(s, "i2p.router.net.bw.inbound.1s", f.inbound1s); };
  r["i2p.router.net.bw.inbound.15s"] = [](F f, S s) { InsertParam(s, "i2p.router.net.bw.inbound.15s", f.inbound15s); };
  r["i2p.router.net.bw.outbound.1s"] = [](F f, S s) { InsertParam(s, "i2p.router.net.bw.outbound.1s", f.outbound1s); };
  r["i2p.router.net.bw.outbound.15s"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.bw.outbound.15s", f.outbound15s);
  };
  r["i2p.router.net.status"] = [](F f, S s) { InsertParam(s, "i2p.router.net.status", f.status); };
  r["i2p.router.net.status.v6"] = [](F f, S s) { InsertParam(s, "i2p.router.net.status.v6", f.statusV6); };
  r["i2p.router.net.error"] = [](F f, S s) { InsertParam(s, "i2p.router.net.error", f.error); };
  r["i2p.router.net.error.v6"] = [](F f, S s) { InsertParam(s, "i2p.router.net.error.v6", f.errorV6); };
  r["i2p.router.net.testing"] = [](F f, S s) { InsertParam(s, "i2p.router.net.testing", f.testing ? 1 : 0); };
  r["i2p.router.net.testing.v6"] = [](F f, S s) { InsertParam(s, "i2p.router.net.testing.v6", f.testingV6 ? 1 : 0); };
  r["i2p.router.net.tunnels.participating"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.tunnels.participating", f.transitTunnels);
  };
  r["i2p.router.net.tunnels.inbound"] = [](F f, S s) { InsertParam(s, "i2p.router.net.tunnels.inbound", f.inboundTunnels); };
  r["i2p.router.net.tunnels.outbound"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.tunnels.outbound", f.outboundTunnels);
  };
  r["i2p.router.net.tunnels.successrate"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.tunnels.successrate", f.successRate);
  };
  r["i2p.router.net.tunnels.totalsuccessrate"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.tunnels.totalsuccessrate", f.totalSuccessRate);
  };
  r["i2p.router.net.tunnels.queue"] = [](F f, S s) { InsertParam(s, "i2p.router.net.tunnels.queue", f.tunnelQueue); };
  r["i2p.router.net.tunnels.tbmqueue"] = [](F f, S s) { InsertParam(s, "i2p.router.net.tunnels.tbmqueue", f.tbmQueue); };
  r["i2p.router.net.total.received.bytes"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.total.received.bytes", f.received);
  };
  r["i2p.router.net.total.sent.bytes"] = [](F f, S s) { InsertParam(s, "i2p.router.net.total.sent.bytes", f.sent); };
  r["i2p.router.net.total.transit.bytes"] = [](F f, S s) {
    InsertParam(s, "i2p.router.net.total.transit.bytes", f.transitSent);
  };
  r["i2p.router.net.bw.transit.15s"] = [](F f, S s) { InsertParam(s, "i2p.router.net.bw.transit.15s", f.transit15s); };

  // These only change the limit; NetworkSettingHandler writes the members once the settings are
  // made.
  m_NetworkSettingHandlers["i2p.router.net.bw.in"] = [this](const std::string& v) { InboundBandwidthLimit(v); };
  m_NetworkSettingHandlers["i2p.router.net.bw.out"] = [this](const std::string& v) { OutboundBandwidthLimit(v); };

  auto& c = m_ClientServicesInfoHandlers;
  c["I2PTunnel"] = [this](S s) { I2PTunnelInfoHandler(s); };
  c["HTTPProxy"] = [this](S s) { HTTPProxyInfoHandler(s); };
  c["SOCKS"] = [this](S s) { SOCKSInfoHandler(s); };
  c["SAM"] = [this](S s) { SAMInfoHandler(s); };
  c["BOB"] = [this](S s) { BOBInfoHandler(s); };
  c["I2CP"] = [this](S s) { I2CPInfoHandler(s); };
}

void I2PControlHandlers::RouterInfoHandler(const Params& params, std::ostringstream& results) {
  std::optional<RouterFigures> figures;  // read once, at the first known key
  ForEachKnown(params, m_RouterInfoHandlers, "I2PControl: RouterInfo request: ",
               "I2PControl: RouterInfo unknown request ", [&](const std::string&, const Params&, const auto& write) {
                 // The members of one reply share this reading, so they show the same moment. A
                 // request with no known key costs no reading.
                 if (!figures) figures = m_Router.ReadFigures();
                 write(*figures, results);
               });
}

// Both keys act on the router's one limit: every setting is made first, so
// that the members written all show the limit the request leaves.
void I2PControlHandlers::NetworkSettingHandler(const Params& params, std::ostringstream& results) {
  std::vector<std::string> known;
  ForEachKnown(params, m_NetworkSettingHandlers, "I2PControl: NetworkSetting request: ",
               "I2PControl: NetworkSetting unknown request: ",
               [&](const std::string& key, const Params& value, const auto& set) {
                 set(value.data());
                 known.push_back(key);
               });
  // After 100 and then 200 were set, both members show what the router returns following the 200.
  // Unknown keys are not in known and get no member.
  for (const auto& key : known) InsertParam(results, key, m_Router.GetBandwidthLimit());
}

void I2PControlHandlers::ClientServicesInfoHandler(const Params& params, std::ostringstream& results) {
  ForEachKnown(params, m_ClientServicesInfoHandlers, "I2PControl: ClientServicesInfo request: ",
               "I2PControl: ClientServicesInfo unknown request ",
               [&](const std::string&, const Params&, const auto& write) { write(results); });
}

// The JSON reader turns null into the text "null": that only reads the limit.
void I2PControlHandlers::InboundBandwidthLimit(const std::string& value) {
  if (value != "null") m_Router.SetBandwidthLimit(LeadingLimit(value));
}

void I2PControlHandlers::OutboundBandwidthLimit(const std::string& value) { InboundBandwidthLimit(value); }

namespace {

// Names are paths: a tunnel named a.b nests as a, holding b. A name with an
// empty step (a tree cannot take those as a path) stays whole.
void AddNamed(boost::property_tree::ptree& tree, const std::string& name, const boost::property_tree::ptree& child) {
  // "a.b" is a path; "", ".a", "a." and "a..b" each have an empty step and become one key.
  bool path = !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos;
  // Neither branch replaces an entry of the same name: add_child and push_back both add another,
  // so two tunnels named alike are both listed.
  if (path)
    tree.add_child(boost::property_tree::ptree::path_type(name, '.'), child);
  else
    tree.push_back(std::make_pair(name, child));
}

}  // namespace

void I2PControlHandlers::I2PTunnelInfoHandler(std::ostringstream& results) {
  using boost::property_tree::ptree;
  auto tunnels = m_Router.ReadTunnels();
  ptree clients, servers;
  for (const auto& t : tunnels.clients) {
    ptree one;
    one.put("address", t.address);
    AddNamed(clients, t.name, one);
  }
  for (const auto& t : tunnels.servers) {
    ptree one;
    one.put("address", t.address);
    // A negative port means there is none to show, and the member is left out.
    if (t.port >= 0) one.put("port", t.port);
    AddNamed(servers, t.name, one);
  }
  ptree info;
  // Both branches are present even without tunnels; the writer then gives an empty one as "" and
  // not as {}.
  info.add_child("client", clients);
  info.add_child("server", servers);
  InsertParam(results, "I2PTunnel", info);
}

namespace {

boost::property_tree::ptree ProxyInfo(const std::optional<std::string>& address) {
  boost::property_tree::ptree info;
  // The tree holds text, so enabled is sent as "true" or "false" in quotes. Without an address the
  // proxy counts as off, and there is no address member.
  info.put("enabled", address ? "true" : "false");
  if (address) info.put("address", *address);
  return info;
}

boost::property_tree::ptree EnabledInfo(bool enabled) {
  boost::property_tree::ptree info;
  info.put("enabled", enabled ? "true" : "false");
  return info;
}

}  // namespace

void I2PControlHandlers::HTTPProxyInfoHandler(std::ostringstream& results) {
  InsertParam(results, "HTTPProxy", ProxyInfo(m_Router.HttpProxyAddress()));
}

void I2PControlHandlers::SOCKSInfoHandler(std::ostringstream& results) {
  InsertParam(results, "SOCKS", ProxyInfo(m_Router.SocksProxyAddress()));
}

void I2PControlHandlers::SAMInfoHandler(std::ostringstream& results) {
  using boost::property_tree::ptree;
  auto sessions = m_Router.ReadSamSessions();
  ptree info;
  // No value means disabled, without a sessions member; a value holding no sessions is still
  // enabled, with that member present but empty.
  info.put("enabled", sessions ? "true" : "false");
  if (sessions) {
    ptree all;
    for (const auto& session : *sessions) {
      ptree one, sockets;
      one.put("name", session.name);
      one.put("address", session.address);
      for (const auto& socket : session.sockets) {
        ptree s;
        s.put("type", socket.type);
        s.put("peer", socket.peer);
        // Children that all have empty keys are written as a JSON array. One named child among
        // them would turn the whole into an object.
        sockets.push_back(std::make_pair("", s));
      }
      one.add_child("sockets", sockets);
      // The session id is the key, and an id with points in it nests as tunnel names do.
      AddNamed(all, session.id, one);
    }
    info.add_child("sessions", all);
  }
  InsertParam(results, "SAM", info);
}

void I2PControlHandlers::BOBInfoHandler(std::ostringstream& results) {
  InsertParam(results, "BOB", EnabledInfo(m_Router.HasBob()));
}

void I2PControlHandlers::I2CPInfoHandler(std::ostringstream& results) {
  InsertParam(results, "I2CP", EnabledInfo(m_Router.HasI2cp()));
}

}  // namespace client
}  // namespace i2p
