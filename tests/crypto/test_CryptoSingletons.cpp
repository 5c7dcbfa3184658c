#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "crypto/CryptoConstants.h"
#include "crypto/Ed25519.h"
#include "crypto/Elligator.h"

using namespace i2p::crypto;

// ctest runs every test in a process of its own, so here the first uses of
// the process-wide objects really race: all threads must get one instance
// each, built completely before anybody uses it.
TEST(CryptoSingletons, FirstUsesFromManyThreadsShareOneInstance) {
  constexpr int kThreads = 8;
  struct Seen {
    const CryptoConstants* constants = nullptr;
    const Ed25519* ed = nullptr;
    const Elligator2* ell = nullptr;
    bool baseOk = false, ellOk = false, constOk = false;
  };
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Seen& s = seen[i];
      // alternate the order so that each object is somebody's first use
      if (i % 2) {
        s.ed = GetEd25519().get();
        s.ell = GetElligator().get();
        s.constants = &GetCryptoConstants();
      } else {
        s.constants = &GetCryptoConstants();
        s.ell = GetElligator().get();
        s.ed = GetEd25519().get();
      }
      uint8_t one[32] = {1}, enc[32];
      BN_CTX* ctx = BN_CTX_new();
      s.ed->EncodePublicKey(s.ed->MulB(one, ctx), enc, ctx);
      BN_CTX_free(ctx);
      s.baseOk = enc[0] == 0x58 && enc[31] == 0x66;
      uint8_t r[32] = {}, key[32];
      s.ellOk = s.ell->Decode(r, key);  // representative 0 decodes to u = 0
      for (uint8_t b : key) s.ellOk = s.ellOk && b == 0;
      s.constOk = BN_num_bits(s.constants->elgp) == 2048 && BN_is_word(s.constants->rsae, 65537);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(seen[i].constants, seen[0].constants);
    EXPECT_EQ(seen[i].ed, seen[0].ed);
    EXPECT_EQ(seen[i].ell, seen[0].ell);
    EXPECT_TRUE(seen[i].baseOk) << i;
    EXPECT_TRUE(seen[i].ellOk) << i;
    EXPECT_TRUE(seen[i].constOk) << i;
  }
  EXPECT_EQ(seen[0].ed, GetEd25519().get());
  EXPECT_EQ(seen[0].ell, GetElligator().get());
  EXPECT_EQ(seen[0].constants, &GetCryptoConstants());
}
