// The cloves a client destination handles once garlic is opened, as a
// destination without tunnels sees them: DatabaseStore (the remote lease-set
// cache), DatabaseSearchReply, DeliveryStatus, Data (to endpoints by port
// and protocol) and tunnel tests. The first byte picks the clove type.

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"

namespace {

class Destination : public i2p::client::ClientDestination {
 public:
  using ClientDestination::ClientDestination;
};

// Takes the place of the real streaming parser, so a Data clove's payload stops here. Reading its
// last byte touches the far end of the range, so a length that overruns the buffer becomes a bad
// read that a memory checker can see.
class Endpoint : public i2p::stream::StreamingDestination {
 public:
  using StreamingDestination::StreamingDestination;
  void HandleDataMessagePayload(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    if (len) sum += buf[len - 1];
  }
  unsigned sum = 0;
};

class Datagrams : public i2p::datagram::DatagramDestination {
 public:
  using DatagramDestination::DatagramDestination;
  void HandleDataMessagePayload(uint16_t, uint16_t, const uint8_t* buf, size_t len, uint8_t,
                                i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    if (len) sum += buf[0];
  }
  unsigned sum = 0;
};

// Builds the destination on the first call and keeps it for the whole run, so what one input
// leaves in it is still there for the next. The service is declared first because the destination
// refers to it and must be destroyed before it.
Destination& Get() {
  static boost::asio::io_context io;
  static std::shared_ptr<Destination> dest = [] {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4,0");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    auto d = std::make_shared<Destination>(io, keys, false, &params);
    d->SetStreamingDestination(0, std::make_shared<Endpoint>(d));
    d->SetStreamingDestination(80, std::make_shared<Endpoint>(d, 80));
    d->SetDatagramDestination(std::make_shared<Datagrams>(d, false, i2p::datagram::eDatagramV1));
    return d;
  }();
  return *dest;
}

// The order is part of the input format: moving an entry changes what saved inputs mean.
constexpr i2p::I2NPMessageType kTypes[] = {i2p::eI2NPDatabaseStore, i2p::eI2NPDatabaseSearchReply,
                                           i2p::eI2NPDeliveryStatus, i2p::eI2NPData, i2p::eI2NPTunnelTest};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  auto& dest = Get();
  // Any first byte picks a valid entry: 7 % 5 is 2, a DeliveryStatus.
  auto type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  dest.HandleCloveI2NPMessage(type, data + 1, size - 1, 0, nullptr);
  // The destination is shared, so a lookup left pending could fail later inputs too.
  FUZZ_CHECK(dest.GetNumPendingLookups() == 0);
  return 0;
}
