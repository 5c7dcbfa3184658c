// A record replaced while other threads read it: every DatabaseStore message
// built from it carries one whole signed version, and its caps and transports
// are always those of one version, never a state in between. The same for
// the own record while it is re-signed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "data/LocalRouterInfo.h"
#include "data/NetworkSettings.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"

namespace {

using i2p::data::LocalRouterInfo;
using i2p::data::PrivateKeys;
using i2p::data::RouterInfo;
using Bytes = std::vector<uint8_t>;

constexpr int kUpdates = 1500;
constexpr int kReaders = 3;

// Made on first use and then shared, because the versions a reader may see must belong to one
// router: Verifies checks them against this one identity.
const PrivateKeys& SharedKeys() {
  static const PrivateKeys keys = PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, true);
  return keys;
}

Bytes BufferBytes(const RouterInfo& r) {
  // Holding the shared buffer takes the bytes and their length from one version, even if the
  // record is replaced during the copy.
  auto b = r.GetSharedBuffer();
  return b ? Bytes(b->data(), b->data() + b->GetBufferLen()) : Bytes();
}

// Fills the own-record fields of a version: one published address and caps.
void Describe(LocalRouterInfo& r, bool ntcp2, const std::string& caps) {
  uint8_t key[32], intro[32];
  for (int i = 0; i < 32; i++) {
    key[i] = static_cast<uint8_t>(i + 1);
    intro[i] = static_cast<uint8_t>(i + 101);
  }
  // The flag picks the transport, so two versions can differ in their supported transports as well
  // as in their caps.
  if (ntcp2)
    r.AddNTCP2Address(key, intro, boost::asio::ip::make_address("8.8.8.8"), 12345);
  else
    r.AddSSU2Address(key, intro, boost::asio::ip::make_address("8.8.4.4"), 12346);
  r.SetProperty("caps", caps);
  r.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_NETID, std::to_string(i2p::data::GetNetID()));
  r.SetProperty(i2p::data::ROUTER_INFO_PROPERTY_VERSION, "0.9.66");
}

Bytes SignedVersion(bool ntcp2, const std::string& caps) {
  LocalRouterInfo r;
  // The identity must belong to the same keys that sign in CreateBuffer, or the record would not
  // verify.
  r.SetRouterIdentity(SharedKeys().GetPublic());
  Describe(r, ntcp2, caps);
  EXPECT_TRUE(r.CreateBuffer(SharedKeys()));
  return BufferBytes(r);
}

// The record bytes a DatabaseStore message carries; empty when it carries
// none.
Bytes CarriedRecord(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  if (!msg) return {};
  const uint8_t* payload = msg->GetPayload();
  size_t len = msg->GetPayloadLength();
  size_t at = i2p::DATABASE_STORE_HEADER_SIZE;
  // A non-zero reply token is followed by further reply fields, which would move the record, so
  // such a message counts as carrying none. Otherwise a two-byte big-endian length stands right
  // after the header.
  if (len < at + 2 || bufbe32toh(payload + i2p::DATABASE_STORE_REPLY_TOKEN_OFFSET)) return {};
  size_t size = bufbe16toh(payload + at);
  // The stated size must fit in the payload before the inflator is told to read that many bytes.
  if (len < at + 2 + size) return {};
  // Room for the largest record; the buffer is cut to the inflated length afterwards so that it
  // can be compared byte for byte.
  Bytes out(i2p::data::MAX_RI_BUFFER_SIZE);
  i2p::data::GzipInflator inflator;
  size_t n = inflator.Inflate(payload + at + 2, size, out.data(), out.size());
  out.resize(n);
  return out;
}

bool Verifies(const Bytes& record) {
  auto identity = SharedKeys().GetPublic();
  size_t sigLen = identity->GetSignatureLen();
  // The signature covers everything before it. The guard also keeps the subtractions below from
  // wrapping around on the empty record that CarriedRecord returns on failure.
  if (record.size() <= identity->GetFullLen() + sigLen) return false;
  return identity->Verify(record.data(), record.size() - sigLen,
                          record.data() + record.size() - sigLen);
}

// Runs kReaders threads of read until update returns; the failures the
// readers counted.
int WhileUpdating(const std::function<void()>& update, const std::function<bool()>& read) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++)
    readers.emplace_back([&] {
      while (!done)
        if (!read()) failures++;
    });
  update();
  // A failing ASSERT inside update leaves only that lambda, so control still gets here. Without
  // the flag the readers would loop on and the joins would not return.
  done = true;
  for (auto& t : readers) t.join();
  return failures;
}

TEST(RouterInfoConcurrency, ReadersSeeOneWholeVersionWhileItIsUpdated) {
  const Bytes a = SignedVersion(true, "XfR"), b = SignedVersion(false, "LU");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  RouterInfo ri(a.data(), a.size());
  ASSERT_FALSE(ri.IsUnreachable());
  const uint8_t capsA = ri.GetCaps(), transportsA = ri.GetCompatibleTransports(false);
  ASSERT_TRUE(ri.Update(b.data(), b.size()));
  const uint8_t capsB = ri.GetCaps(), transportsB = ri.GetCompatibleTransports(false);
  // Caps and transports must both differ between the versions, or checking them below would say
  // little about which version was read.
  ASSERT_NE(capsA, capsB);
  ASSERT_NE(transportsA, transportsB);

  // The record lives on the stack and the message builder takes a shared pointer, so the deleter
  // does nothing; the default one would try to free a stack object.
  std::shared_ptr<const RouterInfo> shared(&ri, [](const RouterInfo*) {});
  std::atomic<int> messages{0};
  int failures = WhileUpdating(
      [&] {
        for (int i = 0; i < kUpdates; i++) {
          // The record holds b at this point, so round 0 installs a and each update really changes
          // the version.
          const Bytes& next = (i % 2) ? b : a;
          ASSERT_TRUE(ri.Update(next.data(), next.size()));
        }
      },
      [&] {
        bool ok = true;
        Bytes carried = CarriedRecord(i2p::CreateDatabaseStoreMsg(shared));
        if (carried != a && carried != b) ok = false;
        if (!Verifies(carried)) ok = false;
        messages++;
        // These are two separate calls and an update may fall between them. Each value is
        // therefore checked on its own against both versions, and a pair taken from two versions
        // is not counted as a failure.
        uint8_t caps = ri.GetCaps(), transports = ri.GetCompatibleTransports(false);
        if (caps != capsA && caps != capsB) ok = false;
        if (transports != transportsA && transports != transportsB) ok = false;
        if (ri.IsUnreachable()) ok = false;
        return ok;
      });
  EXPECT_EQ(failures, 0) << "of " << messages << " reads";
  // The readers could in principle start after the last update; without a single read, zero
  // failures would prove nothing.
  EXPECT_GT(messages, 0);
}

TEST(RouterInfoConcurrency, OwnRecordIsReadWholeWhileItIsResigned) {
  LocalRouterInfo own;
  own.SetRouterIdentity(SharedKeys().GetPublic());
  Describe(own, true, "XfR");
  ASSERT_TRUE(own.CreateBuffer(SharedKeys()));
  std::shared_ptr<const RouterInfo> shared(&own, [](const RouterInfo*) {});
  std::atomic<int> messages{0};
  int failures = WhileUpdating(
      [&] {
        for (int i = 0; i < kUpdates; i++) {
          // The caps alternate, so each CreateBuffer signs content that differs from the round
          // before.
          own.UpdateCaps(i % 2 ? RouterInfo::eReachable : RouterInfo::eFloodfill);
          ASSERT_TRUE(own.CreateBuffer(SharedKeys()));
        }
      },
      [&] {
        messages++;
        // The re-signed bytes are not known beforehand, so the signature is the test: a mix of two
        // versions would not verify.
        return Verifies(CarriedRecord(i2p::CreateDatabaseStoreMsg(shared)));
      });
  EXPECT_EQ(failures, 0) << "of " << messages << " messages";
}

}  // namespace
