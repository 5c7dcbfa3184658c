// The options of UDP tunnel datagrams ("seqn", "acked", "flags") as an end
// of a UDP tunnel handles them, interleaved with its own packets and the
// expiry of its acknowledgement wait, at either end. Each input is a list
// of steps; the first byte of a step picks it:
//   0 a local packet, 1 the options mapping that follows (its size field
//   says how long), 2 the clock moves by the next byte x 100 ms,
//   3 the acknowledgement wait expires.
// The end's own invariants are checked after every step.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/ByteOrder.h"
#include "base/Mapping.h"
#include "client/UDPConnection.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Datagram.h"
#include "destination/DatagramSession.h"
#include "destination/Destination.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace client {

class UDPConnectionTestAccess {
 public:
  static void Expire(UDPConnection& c) {
    std::lock_guard<std::mutex> l(c.m_ConnectionMutex);
    c.HandleAckTimeout();
  }
  static void Check(UDPConnection& c) {
    std::lock_guard<std::mutex> l(c.m_ConnectionMutex);
    FUZZ_CHECK(c.m_UnackedDatagrams.size() <= UDP_MAX_PACKETS_AHEAD + 1);
    uint32_t last = 0;
    for (const auto& [seqn, sent] : c.m_UnackedDatagrams) {
      FUZZ_CHECK(seqn > last);  // oldest first, each once
      last = seqn;
    }
    FUZZ_CHECK(c.GetRepliableInterval() <= UDP_REPLIABLE_DATAGRAM_INTERVAL);
  }
};

namespace {

class FuzzConnection : public UDPConnection {
 public:
  FuzzConnection(boost::asio::io_context& io, std::shared_ptr<datagram::DatagramDestination> endpoint, End end)
      : UDPConnection(io, std::move(endpoint)), m_End(end) {}
  void Forward(uint64_t now) {
    static const uint8_t packet[4] = {1, 2, 3, 4};
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    if (m_End == eClientEnd && !MayForwardWhileHeldBack(now)) return;
    if (!MaySendMore()) return;
    ForwardFirst(packet, sizeof(packet), 1, 2, datagram::eDatagramV3, m_End);
    EndBurst(0);
  }
  void Receive(const util::Mapping& options) {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    HandleOptions(options, m_End, 1, 2);
  }
  static End Pick(bool client) { return client ? eClientEnd : eServerEnd; }

 private:
  End m_End;
};

}  // namespace
}  // namespace client
}  // namespace i2p

namespace {

struct Harness {
  Harness() {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    dest = std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
    endpoint = dest->CreateDatagramDestination(false, i2p::datagram::eDatagramV3);
    peer.Randomize();
    i2p::garlic::SetGarlicClock([this] { return now; });
  }

  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> dest;
  std::shared_ptr<i2p::datagram::DatagramDestination> endpoint;
  i2p::data::IdentHash peer;
  uint64_t now = 1700000000000;
};

Harness& Get() {
  static Harness* harness = new Harness();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  auto& h = Get();
  using i2p::client::FuzzConnection;
  auto c = std::make_shared<FuzzConnection>(h.io, h.endpoint, FuzzConnection::Pick(data[0] & 1));
  c->SetIdentity(h.peer);
  size_t offset = 1;
  while (offset < size) {
    uint8_t step = data[offset++] & 0x03;
    switch (step) {
      case 0:
        c->Forward(h.now);
        break;
      case 1: {
        i2p::util::Mapping options;
        size_t used = options.FromBuffer(data + offset, size - offset);
        if (!used) {
          offset = size;
          break;
        }
        offset += used;
        c->Receive(options);
        break;
      }
      case 2:
        if (offset < size) h.now += 100 * uint64_t(data[offset++]);
        break;
      default:
        i2p::client::UDPConnectionTestAccess::Expire(*c);
    }
    i2p::client::UDPConnectionTestAccess::Check(*c);
  }
  c->Stop();
  c.reset();
  // What the sends started stays posted, never run: drop it between inputs.
  h.io.restart();
  h.io.poll();
  return 0;
}
