/*
 * Turns a destination's text parameters into typed settings. Each public reader starts from
 * defaults or an empty result and fills in what the map supplies. The readers do not depend on one
 * another and keep no state between calls. An exception thrown while tunnel, lease-set or
 * streaming options are read ends there: it is logged, and the fields read up to that point are
 * returned with the rest at their defaults.
 */
#include "destination/DestinationOptions.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <string_view>

#include "base/Base.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "crypto/CryptoKey.h"

namespace i2p {
namespace client {

namespace {

void ReadInt(const util::Mapping& params, std::string_view name, int& value) {
  int32_t v;
  if (params.Get(name, v)) value = v;
}

// At least 16 decoded bytes make a peer-ordering key.
std::optional<std::array<uint8_t, 32> > ReadOrderingKey(const util::Mapping& params, std::string_view name) {
  auto text = params[name];
  if (text.empty()) return std::nullopt;
  // Zero-filled because a shorter text is accepted: 20 decoded bytes leave the last 12 of the 32
  // at zero, while 15 are refused.
  std::array<uint8_t, 32> key{};
  if (i2p::data::Base64ToByteStream(text, key.data(), key.size()) < 16) return std::nullopt;
  return key;
}

void ReadTunnelOptions(const util::Mapping& params, LeaseSetDestinationOptions& o) {
  ReadInt(params, "inbound.length", o.inboundLength);
  ReadInt(params, "outbound.length", o.outboundLength);
  ReadInt(params, "inbound.quantity", o.inboundQuantity);
  ReadInt(params, "outbound.quantity", o.outboundQuantity);
  ReadInt(params, "inbound.lengthVariance", o.inboundVariance);
  ReadInt(params, "outbound.lengthVariance", o.outboundVariance);
  ReadInt(params, "crypto.tagsToSend", o.numTags);
  int32_t inboundTags;
  // Zero passes through and other values are raised to at least 24: 0 stays 0, 10 becomes 24, 100
  // stays 100, and a negative number becomes 24.
  if (params.Get("crypto.ratchet.inboundTags", inboundTags))
    o.ratchetInboundTags = (inboundTags == 0 || inboundTags >= MIN_RATCHET_INBOUND_TAGS)
                               ? inboundTags : MIN_RATCHET_INBOUND_TAGS;
  o.explicitPeers = i2p::data::ExtractIdentHashes(params["explicitPeers"]);
  o.trustedRouters = i2p::data::ExtractIdentHashes(params["trustedRouters"]);
  o.inboundRandomKey = ReadOrderingKey(params, "inbound.randomKey");
  o.outboundRandomKey = ReadOrderingKey(params, "outbound.randomKey");
  o.nickname = std::string(params["inbound.nickname"]);
  if (o.nickname.empty()) o.nickname = std::string(params["outbound.nickname"]);
}

void ReadLeaseSetPrivKey(const util::Mapping& params, LeaseSetDestinationOptions& o) {
  if (!params.Contains("i2cp.leaseSetPrivKey")) return;
  auto text = params["i2cp.leaseSetPrivKey"];
  std::array<uint8_t, 32> key{};
  // Twice the needed room, so that a longer value, say 40 bytes, shows its own length and is
  // refused instead of being cut to 32.
  uint8_t buf[64];
  size_t len = i2p::data::Base64ToByteStream(text, buf, sizeof(buf));
  if (len == key.size()) {
    std::copy(buf, buf + len, key.begin());
    o.leaseSetPrivKey = key;
  } else
    LogPrint(eLogCritical, "Destination: Invalid value i2cp.leaseSetPrivKey: decoded length ", len,
             " instead of 32");
}

void ReadLeaseSetOptions(const util::Mapping& params, LeaseSetDestinationOptions& o) {
  bool dontPublish;
  // Stored inverted, and only if the option is present; otherwise isPublic stays empty and the
  // flag given to the destination's constructor stands.
  if (params.Get("i2cp.dontPublishLeaseSet", dontPublish)) o.isPublic = !dontPublish;
  ReadInt(params, "i2cp.leaseSetType", o.leaseSetType);
  // The lease-set type must be read first, because the authorisation type is looked up for an
  // encrypted lease set alone. A value outside 0 to 2 leaves authType at 0.
  if (o.leaseSetType == LEASESET_TYPE_ENCRYPTED) {
    int authType = 0;
    ReadInt(params, "i2cp.leaseSetAuthType", authType);
    if (authType >= 0 && authType <= 2)
      o.authType = authType;
    else
      LogPrint(eLogError, "Destination: Unknown auth type: ", authType);
  }
  ReadLeaseSetPrivKey(params, o);
  int profile;
  if (params.Get("i2p.streaming.profile", profile) && profile == STREAMING_PROFILE_INTERACTIVE)
    o.isHighBandwidth = false;
  int minLatency = 0, maxLatency = 0;
  ReadInt(params, "latency.min", minLatency);
  ReadInt(params, "latency.max", maxLatency);
  // The bounds apply as a pair: latency.min=100 without latency.max leaves both at 0.
  if (minLatency > 0 && maxLatency > 0) {
    o.minLatency = minLatency;
    o.maxLatency = maxLatency;
  }
}

}  // namespace

LeaseSetDestinationOptions ReadLeaseSetDestinationOptions(const util::Mapping* params) {
  LeaseSetDestinationOptions o;
  if (!params) return o;
  try {
    ReadTunnelOptions(*params, o);
    ReadLeaseSetOptions(*params, o);
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Destination: Unable to parse parameters for destination: ", ex.what());
  }
  return o;
}

StreamingSettings ReadStreamingSettings(const util::Mapping* params) {
  StreamingSettings s;
  if (!params) return s;
  try {
    ReadInt(*params, "i2p.streaming.initialAckDelay", s.ackDelay);
    ReadInt(*params, "i2p.streaming.maxOutboundSpeed", s.outboundSpeed);
    ReadInt(*params, "i2p.streaming.maxInboundSpeed", s.inboundSpeed);
    ReadInt(*params, "i2p.streaming.maxConcurrentStreams", s.maxConcurrentStreams);
    ReadInt(*params, "i2p.streaming.maxConnsPerMinute", s.maxConnsPerMinute);
    int window;
    // A window below 3 is raised to 3; there is no upper limit here, so 600 stays 600.
    if (params->Get("i2p.streaming.maxWindowSize", window))
      s.maxWindowSize = std::max(window, MIN_WINDOW_SIZE);
    params->Get("i2p.streaming.answerPings", s.answerPings);
    params->Get("i2p.streaming.dontSign", s.dontSign);
    ReadInt(*params, "i2p.streaming.maxResends", s.maxResends);
  } catch (std::exception& ex) {
    LogPrint(eLogCritical, "Destination: Unable to parse parameters for destination: ", ex.what());
  }
  return s;
}

namespace {

// A whole decimal number from 0 to 65535.
bool ParseCryptoType(std::string_view item, uint16_t& type, std::string& error) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
  // Covers numbers too big for unsigned as well as those that fit but exceed 65535. It comes
  // before the test for trailing text, so 70000x is out of range, while 4x, -1 and an empty item
  // are not numbers.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > 0xFFFF)) {
    error = "out of range";
    return false;
  }
  if (ec != std::errc() || end != item.data() + item.size()) {
    error = "not a number";
    return false;
  }
  type = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

CryptoTypesChoice ReadCryptoTypes(const util::Mapping* params, uint16_t identityCryptoType) {
  CryptoTypesChoice choice;
  std::set<uint16_t> types;
  std::string_view list = params ? (*params)["i2cp.leaseSetEncType"] : std::string_view();
  // Walks the comma-separated items and skips a bad one. For "6,x,4" the set ends as {4, 6} and
  // preferred is 6, the first nonzero type in list order, not in sorted order.
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    uint16_t type;
    std::string error;
    if (!ParseCryptoType(item, type, error)) {
      LogPrint(eLogInfo, "Destination: Unexpected crypto type ", item, ". ", error);
      continue;
    }
    if (!choice.preferred && type) choice.preferred = type;
    types.insert(type);
  }
  // Reached without the option or without one valid item. The set drops the duplicate if the
  // identity's type is itself one of the other two.
  if (types.empty()) {
    types = {identityCryptoType, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768,
             i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET};
    choice.preferred = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768;
  }
  choice.types.assign(types.begin(), types.end());
  return choice;
}

std::shared_ptr<std::vector<data::IdentHash> > ReadAuthKeys(const util::Mapping* params, int authType) {
  std::string_view prefix;
  if (authType == 1)
    prefix = "i2cp.leaseSetClient.dh";
  else if (authType == 2)
    prefix = "i2cp.leaseSetClient.psk";
  else {
    LogPrint(eLogError, "Destination: Unexpected auth type: ", authType);
    return nullptr;
  }
  auto keys = std::make_shared<std::vector<data::IdentHash> >();
  if (params)
    for (const auto& [name, value] : params->GetOptions()) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      auto colon = value.find(':');
      // The key is the text after the first colon; a value without a colon gives an empty text,
      // which cannot yield 32 bytes and is refused.
      std::string_view keyText = colon == std::string::npos ? std::string_view() : std::string_view(value).substr(colon + 1);
      uint8_t buf[64];
      size_t len = i2p::data::Base64ToByteStream(keyText, buf, sizeof(buf));
      if (len == 32)
        keys->emplace_back(buf);
      else
        LogPrint(eLogCritical, "Destination: Unexpected auth key: ", name, " decoded length ", len,
                 " instead of 32");
    }
  // No usable entry gives null, not an empty list, so callers need to test the pointer alone.
  if (keys->empty()) {
    LogPrint(eLogCritical, "Destination: No auth keys read for auth type: ", authType);
    return nullptr;
  }
  LogPrint(eLogInfo, "Destination: ", keys->size(), " auth keys read");
  return keys;
}

}  // namespace client
}  // namespace i2p
