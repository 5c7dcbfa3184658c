/*
 * Turns one section of a tunnel file, a property tree of text values, into typed settings or into
 * the text options of a destination. Lookups go through Find, which yields the raw text or null;
 * Required and Optional then decide what absence means, and Convert rejects text that does not fit
 * the type. The client and server readers fill a struct whose initialisers double as defaults.
 * Destination options take another path: they stay text and go into a mapping without any
 * conversion. No state is shared between calls, so sections can be read in any order.
 */
#include "client/TunnelSection.h"

#include <charconv>
#include <stdexcept>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>

#include "base/Mapping.h"

namespace i2p {
namespace client {

namespace {

constexpr uint16_t DEFAULT_TUNNEL_SIGNATURE_TYPE = 7;

// A key is matched whole: the INI reader's path lookups would split
// "i2cp.closeIdleTime" at its dot.
const std::string* Find(const TunnelSection& section, const std::string& key) {
  // The returned pointer refers to text inside the section, so it holds only while the section
  // lives unchanged. Null means absent, which differs from a key present with empty text.
  auto it = section.find(key);
  return it == section.not_found() ? nullptr : &it->second.data();
}

// Being noreturn lets the bool branch of Convert end in this call without a return value.
[[noreturn]] void BadValue(const std::string& key, const std::string& text) {
  throw std::invalid_argument("bad value \"" + text + "\" of " + key);
}

template <typename T>
T Convert(const std::string& key, const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Only these four lower-case spellings count; "yes" or "True" throws instead of falling back
    // to the default.
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    BadValue(key, text);
  } else {
    // decimal digits only: no sign slips into an unsigned port
    T value{};
    // T sets the range: for uint16_t "65535" converts, while "70000" gives an out-of-range error
    // and throws. A signed T still accepts a leading minus.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check catches trailing text: "80x" parses as 80 but stops at the x, so it is
    // refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) BadValue(key, text);
    return value;
  }
}

template <typename T>
T Required(const TunnelSection& section, const std::string& key) {
  // Only absence fails here; a string key present with empty text passes as an empty string.
  auto text = Find(section, key);
  if (!text) throw std::invalid_argument("no such node (" + key + ")");
  return Convert<T>(key, *text);
}

template <typename T>
T Optional(const TunnelSection& section, const std::string& key, T defaultValue) {
  // The default covers only a missing key. A present but malformed value still throws, so a typing
  // error is not silently replaced.
  auto text = Find(section, key);
  return text ? Convert<T>(key, *text) : defaultValue;
}

uint16_t SignatureType(const TunnelSection& section) {
  auto sigType = Optional<uint16_t>(section, "signaturetype", DEFAULT_TUNNEL_SIGNATURE_TYPE);
  // A number above the maximum falls back without an error: 11 stays 11 and 12 becomes 7. Text
  // that is no uint16_t, such as "70000", has already thrown in Optional.
  return sigType > MAX_TUNNEL_SIGNATURE_TYPE ? DEFAULT_TUNNEL_SIGNATURE_TYPE : sigType;
}

}  // namespace

SectionSide SideOf(std::string_view type) {
  // Whole, case-sensitive matches; a type in neither list ends as unknown.
  for (auto t : {"client", "socks", "httpproxy", "websocks", "udpclient"})
    if (type == t) return SectionSide::client;
  for (auto t : {"server", "http", "irc", "udpserver"})
    if (type == t) return SectionSide::server;
  return SectionSide::unknown;
}

ClientTunnelSettings ReadClientTunnelSettings(const TunnelSection& section, std::string_view type) {
  ClientTunnelSettings s;
  const bool client = type == "client", udp = type == "udpclient", socks = type == "socks",
             http = type == "httpproxy";
  if (client || udp) s.destination = Required<std::string>(section, "destination");
  s.port = Required<uint16_t>(section, "port");
  // Passing the field as its own default keeps the default in the struct alone, and the field's
  // type selects the conversion and its range.
  s.matchTunnels = Optional(section, "matchtunnels", s.matchTunnels);
  s.keys = Optional(section, "keys", s.keys);
  s.address = Optional(section, "address", s.address);
  s.destinationPort = Optional(section, "destinationport", s.destinationPort);
  s.sigType = SignatureType(section);
  s.cryptoType = Optional(section, "cryptotype", s.cryptoType);
  if (udp) {
    s.gzip = Optional(section, "gzip", s.gzip);
    s.datagramVersion = Optional(section, "datagramversion", s.datagramVersion);
  }
  if (client || udp) s.keepAliveInterval = Optional(section, "keepaliveinterval", s.keepAliveInterval);
  if (socks || http) s.outproxy = Optional(section, "outproxy", s.outproxy);
  if (http) {
    s.addressHelper = Optional(section, "addresshelper", s.addressHelper);
    s.sendUserAgent = Optional(section, "senduseragent", s.sendUserAgent);
  }
  if (client || socks || http) {
    s.connectTimeout = Optional(section, "connecttimeout", s.connectTimeout);
    s.closeIdleTime = Optional(section, "i2cp.closeIdleTime", s.closeIdleTime);
    // With an idle time of 0 this key is not even looked up, so a bad value of it throws only when
    // an idle time is set.
    if (s.closeIdleTime) s.newDestOnResume = Optional(section, "i2cp.newDestOnResume", s.newDestOnResume);
  }
  return s;
}

ServerTunnelSettings ReadServerTunnelSettings(const TunnelSection& section, std::string_view type) {
  ServerTunnelSettings s;
  s.host = Required<std::string>(section, "host");
  s.port = Required<uint16_t>(section, "port");
  s.keys = Required<std::string>(section, "keys");
  // Needs s.port already read: with port 8080 and no "inport", inPort becomes 8080.
  s.inPort = Optional(section, "inport", s.port);
  s.accessList = Optional(section, "accesslist", s.accessList);
  // The second lookup also runs when "accesslist" is present but empty. With neither key the list
  // stays empty.
  if (s.accessList.empty()) s.accessList = Optional(section, "whitelist", s.accessList);
  s.gzip = Optional(section, "gzip", s.gzip);
  s.sigType = SignatureType(section);
  s.cryptoType = Optional(section, "cryptotype", s.cryptoType);
  s.address = Optional(section, "address", s.address);
  // The default depends on the host read above, so host must come first; an explicit value wins
  // even for "::1".
  s.uniqueLocal = Optional(section, "enableuniquelocal", s.host != "::1");
  s.ssl = Optional(section, "ssl", s.ssl);
  if (type == "http") {
    s.hostOverride = Optional(section, "hostoverride", s.hostOverride);
    s.i2pHeaders = Optional(section, "i2pheaders", s.i2pHeaders);
  }
  if (type == "irc") s.webircPassword = Optional(section, "webircpassword", s.webircPassword);
  return s;
}

std::string GetI2CPOption(const TunnelSection& section, const std::string& name, int defaultValue) {
  auto text = Find(section, name);
  // The section's text is returned as written, with no check that it is a number.
  return text ? *text : std::to_string(defaultValue);
}

std::string GetI2CPStringOption(const TunnelSection& section, const std::string& name,
                                const std::string& defaultValue) {
  auto text = Find(section, name);
  return text ? *text : defaultValue;
}

void ReadI2CPOptionsGroup(const TunnelSection& section, std::string_view prefix, util::Mapping& options) {
  // Matches are stored under their full key, prefix included: "i2cp.leaseSetClient.dh.1" is taken
  // for the prefix "i2cp.leaseSetClient.dh". A key shorter than the prefix simply does not match.
  for (const auto& [key, value] : section)
    if (key.compare(0, prefix.size(), prefix) == 0) options.Insert(key, value.data());
}

void ReadI2CPOptions(const TunnelSection& section, bool isServer, util::Mapping& options) {
  static const std::pair<const char*, int> numbers[] = {
      {"inbound.length", 3},
      {"outbound.length", 3},
      {"inbound.quantity", 5},
      {"outbound.quantity", 5},
      {"inbound.lengthVariance", 0},
      {"outbound.lengthVariance", 0},
      {"crypto.tagsToSend", 40},
      {"latency.min", 0},
      {"latency.max", 0},
      {"i2p.streaming.initialAckDelay", 200},
      {"i2p.streaming.maxOutboundSpeed", 1730000000},
      {"i2p.streaming.maxInboundSpeed", 1730000000},
      {"i2p.streaming.maxConcurrentStreams", 2048},
      {"i2p.streaming.maxConnsPerMinute", 0},
      {"i2p.streaming.answerPings", -1},  // by side, below
      {"i2p.streaming.dontSign", 0},
      {"i2p.streaming.profile", 1},
      {"i2p.streaming.maxWindowSize", 512},
      {"i2cp.leaseSetType", 3},
      {"i2p.streaming.maxResends", 10},
  };
  for (auto [name, value] : numbers) {
    // A negative table entry marks a default that depends on the side: 1 for a server, 0 for a
    // client. It replaces only the default, so text in the section still wins.
    if (value < 0) value = isServer ? 1 : 0;
    options.Insert(name, GetI2CPOption(section, name, value));
  }
  // An empty value is left out of the mapping rather than stored. A key written with empty text
  // therefore also suppresses a default, as for the encryption types below.
  auto putUnlessEmpty = [&](const char* name, const std::string& defaultValue) {
    auto value = GetI2CPStringOption(section, name, defaultValue);
    if (!value.empty()) options.Insert(name, value);
  };
  putUnlessEmpty("i2cp.leaseSetEncType", isServer ? "6,4" : "6,4,0");
  putUnlessEmpty("i2cp.leaseSetPrivKey", "");
  auto authType = GetI2CPOption(section, "i2cp.leaseSetAuthType", 0);
  // Type 0 is expressed by leaving the option out. The same text then selects which group of
  // client keys is copied, and for values other than "1" and "2" no group is.
  if (authType != "0") options.Insert("i2cp.leaseSetAuthType", authType);
  for (auto name : {"explicitPeers", "trustedRouters", "crypto.ratchet.inboundTags", "inbound.randomKey",
                    "outbound.randomKey"})
    putUnlessEmpty(name, "");
  if (authType == "1")
    ReadI2CPOptionsGroup(section, "i2cp.leaseSetClient.dh", options);
  else if (authType == "2")
    ReadI2CPOptionsGroup(section, "i2cp.leaseSetClient.psk", options);
}

}  // namespace client
}  // namespace i2p
