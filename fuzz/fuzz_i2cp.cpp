// What an I2CP application sends: the frame reader over arbitrary streams
// (first byte 0), or one of the eleven message handlers over an arbitrary
// payload (first byte the handler's index plus one, then a flags byte), on
// a session without a socket whose destination is a double. With flag 1
// the session first creates its destination from a valid CreateSession;
// with flag 2 the payload's first two bytes are replaced by the session's
// id, so that the checks behind it are reached.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

#include "FuzzCommon.h"
#include "base/ByteOrder.h"
#include "base/Mapping.h"
#include "base/Timestamp.h"
#include "crypto/Signature.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"
#include "protocols/i2cp/I2CPFrames.h"
#include "protocols/i2cp/I2CPMessages.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/i2cp/I2CPSession.h"

using namespace i2p::client;

namespace {

class FuzzDestination : public I2CPSessionDestination {
 public:
  explicit FuzzDestination(std::shared_ptr<const i2p::data::IdentityEx> identity) : m_Identity(std::move(identity)) {}
  void Start() override {}
  void Stop() override {}
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool IsReady() const override { return true; }
  void RunOnDestinationThread(std::function<void()> f) override { f(); }
  bool Reconfigure(const i2p::util::Mapping&) override { return true; }
  void SetEncryptionPrivateKey(uint16_t, const uint8_t* key) override { sum += key[0]; }
  void SetECIESx25519EncryptionPrivateKey(uint16_t, const uint8_t* key) override { sum += key[0]; }
  void LeaseSetCreated(const uint8_t* buf, size_t len) override {
    if (len) sum += buf[len - 1];
  }
  void LeaseSet2Created(uint8_t, const uint8_t* buf, size_t len) override {
    if (len) sum += buf[len - 1];
  }
  void SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash&, uint32_t) override {
    if (len) sum += payload[len - 1];
  }
  bool SendMsg(const uint8_t*, size_t, std::shared_ptr<i2p::garlic::GarlicRoutingSession>, uint32_t) override {
    return false;
  }
  std::shared_ptr<i2p::data::LeaseSet> FindLeaseSet(const i2p::data::IdentHash&) override { return nullptr; }
  bool RequestDestination(const i2p::data::IdentHash&, RequestComplete complete) override {
    if (complete) complete(nullptr);
    return true;
  }
  std::shared_ptr<LeaseSetDestination> GetLeaseSetDestination() override { return nullptr; }
  unsigned sum = 0;

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
};

struct World {
  World()
      : server("127.0.0.1", 0, true, ServiceSources{nullptr, nullptr},
               [](boost::asio::io_context&, std::shared_ptr<I2CPSession>,
                  std::shared_ptr<const i2p::data::IdentityEx> identity, bool,
                  const i2p::util::Mapping&) -> std::shared_ptr<I2CPSessionDestination> {
                 return std::make_shared<FuzzDestination>(std::move(identity));
               }) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    auto identity = keys.GetPublic();
    create.resize(identity->GetFullLen() + 2 + 8 + keys.GetSignatureLen());
    size_t offset = identity->ToBuffer(create.data(), create.size());
    htobe16buf(create.data() + offset, 0);  // no options
    offset += 2;
    htobe64buf(create.data() + offset, i2p::util::GetMillisecondsSinceEpoch());
    offset += 8;
    keys.Sign(create.data(), int(offset), create.data() + offset);
  }
  // Runs f where the session's work runs: on the server's (unstarted)
  // service, driven here.
  template <class F>
  void Run(F&& f) {
    boost::asio::post(server.GetService(), std::forward<F>(f));
    server.GetService().restart();
    server.GetService().poll();
  }
  I2CPServer server;
  std::vector<uint8_t> create;
};

World& Get() {
  static World world;
  return world;
}

constexpr uint8_t kTypes[] = {
    I2CP_CREATE_SESSION_MESSAGE,     I2CP_RECONFIGURE_SESSION_MESSAGE, I2CP_DESTROY_SESSION_MESSAGE,
    I2CP_CREATE_LEASESET_MESSAGE,    I2CP_SEND_MESSAGE_MESSAGE,        I2CP_GET_BANDWIDTH_LIMITS_MESSAGE,
    I2CP_GET_DATE_MESSAGE,           I2CP_DEST_LOOKUP_MESSAGE,         I2CP_SEND_MESSAGE_EXPIRES_MESSAGE,
    I2CP_HOST_LOOKUP_MESSAGE,        I2CP_CREATE_LEASESET2_MESSAGE};

void Stream(const uint8_t* data, size_t size) {
  size_t bytes = 0;
  I2CPStreamReader reader([&](uint8_t, const uint8_t*, size_t len) {
    FUZZ_CHECK(len <= I2CP_MAX_MESSAGE_LENGTH);
    bytes += I2CP_HEADER_SIZE + len;
  });
  // in two pieces, split where the input says
  size_t split = size ? data[0] % (size + 1) : 0;
  size_t taken = reader.Feed(data, split);
  if (taken == split) taken += reader.Feed(data + split, size - split);
  FUZZ_CHECK(taken <= size);
  FUZZ_CHECK(bytes + 1 <= taken || bytes == 0);  // the protocol byte before any frame
  if (!reader.HasEnded()) FUZZ_CHECK(taken == size);
}

void Handler(const uint8_t* data, size_t size) {
  if (size < 2) return;
  uint8_t type = kTypes[(data[0] - 1) % sizeof(kTypes)];
  uint8_t flags = data[1];
  // the payload in a block of its own size, so that a read beyond it is seen
  std::unique_ptr<uint8_t[]> payload(new uint8_t[size - 2 ? size - 2 : 1]);
  std::memcpy(payload.get(), data + 2, size - 2);
  auto& world = Get();
  world.Run([&] {
    auto session = std::make_shared<I2CPSession>(world.server, nullptr);
    if (flags & 1) session->HandleMessage(I2CP_CREATE_SESSION_MESSAGE, world.create.data(), world.create.size());
    if ((flags & 2) && size - 2 >= 2) htobe16buf(payload.get(), session->GetSessionID());
    session->HandleMessage(type, size - 2 ? payload.get() : nullptr, size - 2);
    session->Stop();
  });
  FUZZ_CHECK(world.server.GetSessions().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  if (data[0] == 0)
    Stream(data + 1, size - 1);
  else
    Handler(data, size);
  return 0;
}
