// Identities are shared read-only by every thread once built. Readers take
// the bytes, keys and signature checks of a compact identity (its filler kept
// once) and of a whole one while another thread parses and lets go of pooled
// identities of both kinds, whose blocks the pool hands out again.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "data/Identity.h"
#include "data/PrivateKeys.h"

namespace {

using IdentityBytes = std::vector<uint8_t>;

constexpr int kIdentityReadRounds = 300;
constexpr int kIdentityReaders = 3;

IdentityBytes SerializedIdentity(const i2p::data::IdentityEx& id) {
  IdentityBytes out(id.GetFullLen());
  id.ToBuffer(out.data(), out.size());
  return out;
}

// Every read of id gives the bytes it was parsed from.
bool ReadsAsParsed(const i2p::data::IdentityEx& id, const IdentityBytes& bytes,
                   const uint8_t* msg, size_t msgLen, const uint8_t* signature) {
  const i2p::data::Identity standard = id.GetStandardIdentity();
  return SerializedIdentity(id) == bytes &&
         std::memcmp(static_cast<const uint8_t*>(standard), bytes.data(), 387) == 0 &&
         std::memcmp(id.GetEncryptionPublicKey(), bytes.data(), 32) == 0 &&
         std::memcmp(id.GetSigningPublicKeyBuffer(), bytes.data() + 352, 32) == 0 &&
         id.Verify(msg, msgLen, signature);
}

}  // namespace

TEST(IdentityConcurrency, SharedIdentitiesAreReadWhileThePoolRecycles) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  IdentityBytes compactBytes = SerializedIdentity(*keys.GetPublic());
  // The same keys with random padding: kept whole, and the signature still
  // checks, as it depends on the Ed25519 key alone.
  IdentityBytes wholeBytes = compactBytes;
  RAND_bytes(wholeBytes.data() + 32, 320);
  uint8_t msg[] = "read by every thread", signature[64];
  keys.Sign(msg, sizeof(msg), signature);
  auto compact = i2p::data::NewIdentity(compactBytes.data(), compactBytes.size());
  auto whole = i2p::data::NewIdentity(wholeBytes.data(), wholeBytes.size());
  ASSERT_TRUE(ReadsAsParsed(*compact, compactBytes, msg, sizeof(msg), signature));
  ASSERT_TRUE(ReadsAsParsed(*whole, wholeBytes, msg, sizeof(msg), signature));

  IdentityBytes others[2] = {SerializedIdentity(*i2p::data::PrivateKeys::CreateRandomKeys(7, 4).GetPublic()),
                             {}};
  others[1] = others[0];
  RAND_bytes(others[1].data() + 32, 320);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread recycler([&] {
    std::vector<std::shared_ptr<const i2p::data::IdentityEx>> held;
    for (size_t i = 0; !stop.load(); i++) {
      const auto& bytes = others[i % 2];
      held.push_back(i2p::data::NewIdentity(bytes.data(), bytes.size()));
      if (SerializedIdentity(*held.back()) != bytes) wrong++;
      if (held.size() == 8) held.clear();  // back to the pool, reused next
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kIdentityReaders; t++)
    readers.emplace_back([&] {
      for (int i = 0; i < kIdentityReadRounds; i++) {
        if (!ReadsAsParsed(*compact, compactBytes, msg, sizeof(msg), signature)) wrong++;
        if (!ReadsAsParsed(*whole, wholeBytes, msg, sizeof(msg), signature)) wrong++;
      }
    });
  for (auto& r : readers) r.join();
  stop = true;
  recycler.join();
  EXPECT_EQ(wrong.load(), 0);
}
