/*
 * Reads the input twice from its first byte, once as a public identity and once as a private key
 * set, then runs verification, signing and cipher set-up with whatever keys were parsed; the
 * outcome of those calls is not checked.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"

// Arbitrary bytes as an identity and as a key set. Whatever parses must
// measure, write back and copy to exactly the bytes it was read from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t measured = i2p::data::GetIdentityBufferLen(data, size);
  i2p::data::IdentityEx id;
  size_t n = id.FromBuffer(data, size);
  FUZZ_CHECK(n == measured);
  if (n) {
    FUZZ_CHECK(n == id.GetFullLen() && n <= size);
    std::vector<uint8_t> out(n);
    FUZZ_CHECK(id.ToBuffer(out.data(), n) == n);
    FUZZ_CHECK(std::memcmp(out.data(), data, n) == 0);
    // One byte too little room must yield 0; n is nonzero here, so n - 1 cannot wrap.
    FUZZ_CHECK(id.ToBuffer(out.data(), n - 1) == 0);
    i2p::data::IdentityEx copy(id);
    FUZZ_CHECK(copy == id && copy.GetFullLen() == n);
    size_t keyLen = id.GetSigningPublicKeyLen();
    const uint8_t* key = id.GetSigningPublicKeyBuffer();
    FUZZ_CHECK(key ? keyLen <= 128 : keyLen > 128);
    size_t sigLen = id.GetSignatureLen();
    // The signature is taken from the end of the input, and the size test keeps it from
    // overlapping the identity.
    if (size >= n + sigLen) id.Verify(data, n, data + size - sigLen);
    id.CreateEncryptor(nullptr);
  }

  i2p::data::PrivateKeys keys;
  size_t k = keys.FromBuffer(data, size);
  if (k) {
    FUZZ_CHECK(k <= size && k == keys.GetFullLen());
    std::vector<uint8_t> out(k);
    FUZZ_CHECK(keys.ToBuffer(out.data(), k) == k);
    FUZZ_CHECK(std::memcmp(out.data(), data, k) == 0);
    FUZZ_CHECK(keys.ToBuffer(out.data(), k - 1) == 0);
    i2p::data::PrivateKeys copy(keys);
    FUZZ_CHECK(copy.GetFullLen() == k);
    std::vector<uint8_t> sig(keys.GetSignatureLen());
    keys.Sign(data, static_cast<int>(size < 64 ? size : 64), sig.data());
    keys.CreateDecryptor(nullptr);
  }
  return 0;
}
