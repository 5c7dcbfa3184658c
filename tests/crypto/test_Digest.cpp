#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Hex.h"
#include "crypto/Digest.h"

namespace {

std::string HashHex(const std::string& text) {
  uint8_t out[i2p::crypto::SHA256_SIZE];
  i2p::crypto::Sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return testutil::ToHex(out, sizeof(out));
}

// FIPS 180-4 examples and NIST's long-message vector.
TEST(Digest, Sha256KnownAnswers) {
  const struct {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashHex(c.in), c.hex) << c.in.size() << " bytes";
}

// Each thread keeps a context of its own: hashes made at once on several
// threads come out as they do alone.
TEST(Digest, Sha256OnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 200; k++) got[i] = HashHex("abc");
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
