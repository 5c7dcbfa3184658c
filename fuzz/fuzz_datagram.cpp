// Received datagrams as the datagram endpoint of a client destination reads
// them: a gzip member of protocol 17 to 20, with or without the ratchet
// session it came over. The first byte picks the protocol, whether a ratchet
// session is given, and whether the rest is the member itself or the content
// of a stored-block member around it.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/Gzip.h"
#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace {

struct Harness {
  Harness() {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    dest = std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
    endpoint = dest->CreateDatagramDestination(false, i2p::datagram::eDatagramV1);
    endpoint->SetReceiver(
        [this](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t* buf, size_t len,
               const i2p::util::Mapping* options) {
          FUZZ_CHECK(len <= i2p::datagram::MAX_DATAGRAM_SIZE);
          if (len) sum += buf[len - 1];
          if (options) sum += options->GetOptions().size();
        },
        0);
    endpoint->SetRawReceiver(
        [this](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
          FUZZ_CHECK(len <= i2p::datagram::MAX_DATAGRAM_SIZE);
          if (len) sum += buf[0];
        },
        0);
    ratchet = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(dest.get(), false);
    uint8_t key[32] = {9};
    ratchet->SetRemoteStaticKey(4, key);
  }

  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> dest;
  std::shared_ptr<i2p::datagram::DatagramDestination> endpoint;
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> ratchet;
  unsigned sum = 0;
};

Harness& Get() {
  static Harness* harness = new Harness();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  auto& h = Get();
  uint8_t protocol = i2p::client::PROTOCOL_TYPE_DATAGRAM + (data[0] & 0x03);
  auto* from = (data[0] & 0x04) ? h.ratchet.get() : nullptr;
  const uint8_t* member = data + 1;
  size_t len = size - 1;
  std::vector<uint8_t> stored;
  if (data[0] & 0x08) {
    stored.resize(len + i2p::data::GZIP_STORED_OVERHEAD);
    i2p::data::GzipBuffers pieces;
    if (len) pieces.emplace_back(member, len);
    stored.resize(i2p::data::GzipNoCompression(pieces, stored.data(), stored.size()));
    member = stored.data();
    len = stored.size();
  }
  h.endpoint->HandleDataMessagePayload(1, 2, member, len, protocol, from);
  FUZZ_CHECK(!h.endpoint->GetReceivingSession());
  // What a datagram started stays posted, never run: drop it between inputs.
  h.io.restart();
  h.io.poll();
  return 0;
}
