// Streaming packets from a peer: the Data-message payload is inflated into a
// packet, dispatched (first packets make incoming streams, pings throw-away
// ones) and its options walked and checked. The first input byte picks
// whether the rest is the packet itself, wrapped here in a stored gzip
// member, or a gzip member as it came.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/Gzip.h"
#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "destination/Streaming.h"

namespace {

constexpr size_t MAX_SAVED = 64;

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> dest;
  std::shared_ptr<i2p::stream::StreamingDestination> streaming;

  Harness() {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    dest = std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
    Renew();
  }
  // Early packets wait 10 s for their stream; a fresh endpoint keeps the
  // run's memory bounded.
  void Renew() {
    if (streaming) streaming->Stop();
    streaming = std::make_shared<i2p::stream::StreamingDestination>(dest);
    streaming->SetAcceptor([](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) s->Close();
    });
  }
};

Harness& Get() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size || size > 8192) return 0;
  auto& h = Get();
  if (data[0] & 1)
    h.streaming->HandleDataMessagePayload(data + 1, size - 1, nullptr);
  else {
    std::vector<uint8_t> member(size - 1 + i2p::data::GZIP_STORED_OVERHEAD);
    size_t len = i2p::data::GzipNoCompression(data + 1, static_cast<uint16_t>(size - 1), member.data(), member.size());
    FUZZ_CHECK(len == size - 1 + i2p::data::GZIP_STORED_OVERHEAD);
    h.streaming->HandleDataMessagePayload(member.data(), len, nullptr);
  }
  h.io.restart();
  h.io.poll();
  if (h.streaming->GetNumSavedPackets() > MAX_SAVED || h.streaming->GetNumStreams() > MAX_SAVED) {
    h.Renew();
    h.io.restart();
    h.io.poll();
  }
  return 0;
}
