#ifndef DESTINATION_DESTINATION_OPTIONS_H
#define DESTINATION_DESTINATION_OPTIONS_H

// The I2CP options of a client destination, read once from its parameter
// map: the tunnel, tag and lease-set settings every destination has, and
// the keys, streaming settings and client authorisation of a client
// destination. A value that does not parse keeps the default; a refused
// value is logged. Secret values (lease-set private key, pre-shared keys)
// are never logged, only their option name and decoded length.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/Tag.h"

namespace i2p {
namespace util {
class Mapping;
}

namespace client {

constexpr int DEFAULT_INBOUND_TUNNEL_LENGTH = 3;
constexpr int DEFAULT_OUTBOUND_TUNNEL_LENGTH = 3;
constexpr int DEFAULT_INBOUND_TUNNELS_QUANTITY = 5;
constexpr int DEFAULT_OUTBOUND_TUNNELS_QUANTITY = 5;
constexpr int DEFAULT_TAGS_TO_SEND = 40;
constexpr int MIN_RATCHET_INBOUND_TAGS = 24;
constexpr int DEFAULT_LEASESET_TYPE = 3;
constexpr int LEASESET_TYPE_ENCRYPTED = 5;
constexpr int STREAMING_PROFILE_INTERACTIVE = 2;

constexpr int DEFAULT_INITIAL_ACK_DELAY = 200;  // ms
constexpr int DEFAULT_MAX_OUTBOUND_SPEED = 1730000000;
constexpr int DEFAULT_MAX_INBOUND_SPEED = 1730000000;
constexpr int DEFAULT_MAX_CONCURRENT_STREAMS = 2048;
constexpr int DEFAULT_MAX_CONNS_PER_MINUTE = 0;
constexpr int DEFAULT_MAX_WINDOW_SIZE = 512;
constexpr int MIN_WINDOW_SIZE = 3;
constexpr int DEFAULT_MAX_RESENDS = 10;

struct LeaseSetDestinationOptions {
  int inboundLength = DEFAULT_INBOUND_TUNNEL_LENGTH;
  int outboundLength = DEFAULT_OUTBOUND_TUNNEL_LENGTH;
  int inboundQuantity = DEFAULT_INBOUND_TUNNELS_QUANTITY;
  int outboundQuantity = DEFAULT_OUTBOUND_TUNNELS_QUANTITY;
  int inboundVariance = 0;
  int outboundVariance = 0;
  int numTags = DEFAULT_TAGS_TO_SEND;
  std::optional<int> ratchetInboundTags;
  std::vector<data::IdentHash> explicitPeers, trustedRouters;
  // Set only when at least 16 bytes decoded; the rest is zero.
  std::optional<std::array<uint8_t, 32> > inboundRandomKey, outboundRandomKey;
  std::string nickname;
  std::optional<bool> isPublic;  // from "i2cp.dontPublishLeaseSet"
  int leaseSetType = DEFAULT_LEASESET_TYPE;
  int authType = 0;
  std::optional<std::array<uint8_t, 32> > leaseSetPrivKey;
  bool isHighBandwidth = true;
  int minLatency = 0, maxLatency = 0;  // ms; both above 0 to apply
};

// params may be null: every default holds.
LeaseSetDestinationOptions ReadLeaseSetDestinationOptions(const util::Mapping* params);

struct StreamingSettings {
  int ackDelay = DEFAULT_INITIAL_ACK_DELAY;
  int outboundSpeed = DEFAULT_MAX_OUTBOUND_SPEED;
  int inboundSpeed = DEFAULT_MAX_INBOUND_SPEED;
  int maxConcurrentStreams = DEFAULT_MAX_CONCURRENT_STREAMS;
  int maxConnsPerMinute = DEFAULT_MAX_CONNS_PER_MINUTE;
  int maxWindowSize = DEFAULT_MAX_WINDOW_SIZE;
  int maxResends = DEFAULT_MAX_RESENDS;
  bool answerPings = true;
  bool dontSign = false;
};

StreamingSettings ReadStreamingSettings(const util::Mapping* params);

struct CryptoTypesChoice {
  std::vector<uint16_t> types;  // ascending, no duplicates
  uint16_t preferred = 0;
};

// "i2cp.leaseSetEncType", or the identity's type with 6 and 4.
CryptoTypesChoice ReadCryptoTypes(const util::Mapping* params, uint16_t identityCryptoType);

// The client keys of an encrypted lease set with authorisation type 1 (DH)
// or 2 (PSK); null when none could be read (logged).
std::shared_ptr<std::vector<data::IdentHash> > ReadAuthKeys(const util::Mapping* params, int authType);

}  // namespace client
}  // namespace i2p

#endif
