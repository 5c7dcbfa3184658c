// SipHash-2-4 against the reference implementation's vectors and, for every
// message length up to three words and random keys, against OpenSSL's
// SIPHASH as an independent implementation.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/Hex.h"
#include "crypto/SipHash.h"

using i2p::crypto::SipHash24;
using testutil::ToHex;

namespace {

std::vector<uint8_t> Range(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

std::vector<uint8_t> OpenSSLSipHash(const uint8_t* key, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> out(8);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  size_t size = 8, len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx, key, 16, params) && EVP_MAC_update(ctx, msg.data(), msg.size()) &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) && len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) out.clear();
  return out;
}

}  // namespace

// Key 00..0f, message 00..(n-1); digests as the reference code writes them.
TEST(SipHash, ReferenceVectors) {
  struct {
    size_t len;
    const char* digest;
  } cases[] = {
      {0, "310e0edd47db6f72"},
      {7, "37d1018bf50002ab"},
      {8, "6224939a79f5f593"},  // one word, as the frame-length masks hash
      {15, "e545be4961ca29a1"},  // the worked example of the paper
  };
  auto key = Range(16);
  SipHash24 h(key.data());
  for (const auto& c : cases) {
    auto msg = Range(c.len);
    std::vector<uint8_t> out(8);
    h.Hash(msg.data(), msg.size(), out.data());
    EXPECT_EQ(ToHex(out), c.digest) << c.len;
  }
}

TEST(SipHash, MatchesOpenSSL) {
  for (int round = 0; round < 8; round++) {
    uint8_t key[16];
    RAND_bytes(key, sizeof(key));
    SipHash24 h(key);
    for (size_t len = 0; len <= 24; len++) {
      std::vector<uint8_t> msg(len);
      RAND_bytes(msg.data(), static_cast<int>(len));
      auto want = OpenSSLSipHash(key, msg);
      ASSERT_EQ(want.size(), 8u);
      std::vector<uint8_t> out(8);
      h.Hash(msg.data(), msg.size(), out.data());
      EXPECT_EQ(ToHex(out), ToHex(want)) << "length " << len;
    }
  }
}

// The masks hash their own output in place.
TEST(SipHash, InPlace) {
  auto key = Range(16);
  SipHash24 h(key.data());
  auto buf = Range(8);
  h.Hash(buf.data(), 8, buf.data());
  EXPECT_EQ(ToHex(buf), "6224939a79f5f593");
}
