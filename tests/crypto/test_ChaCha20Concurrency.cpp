// The ChaCha20 block function and the AEAD objects from several threads at
// once: each SSU2 server works on threads of its own, and every one of them
// computes header masks. The choice of vector path is the one state the
// block's callers share (read at each call); each AEAD object keeps the key
// it was given last and belongs to one thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/ChaCha20Poly1305.h"
#include "crypto/SIMD.h"

namespace {

using namespace i2p::crypto;

struct MaskCase {
  uint8_t key1[32], key2[32], nonce1[12], nonce2[12];
  uint8_t block1[CHACHA20_BLOCK_SIZE], block2[CHACHA20_BLOCK_SIZE];
};

std::vector<MaskCase> MakeMaskCases(uint32_t seed, size_t count) {
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  std::vector<MaskCase> cases(count);
  for (auto& c : cases) {
    for (auto* b : {c.key1, c.key2})
      for (int i = 0; i < 32; i++) b[i] = next();
    for (auto* b : {c.nonce1, c.nonce2})
      for (int i = 0; i < 12; i++) b[i] = next();
    // the answers on one thread, before the others start
    ChaCha20Block(c.key1, 1, c.nonce1, c.block1);
    ChaCha20Block(c.key2, 1, c.nonce2, c.block2);
  }
  return cases;
}

// Four threads compute blocks alone and in pairs at once, as each server's
// threads do for their header masks, while a fifth switches the vector path
// (the state all calls share) back and forth: every path gives the same
// bytes, and the block function keeps nothing between calls.
TEST(ChaCha20Concurrency, BlocksOnSeveralThreadsWhileThePathChanges) {
  const SIMDPath before = GetSIMDPath();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; t++)
    threads.emplace_back([t, &wrong] {
      const auto cases = MakeMaskCases(1000 + t, 64);
      for (int round = 0; round < 200; round++)
        for (const auto& c : cases) {
          uint8_t single[CHACHA20_BLOCK_SIZE], out1[CHACHA20_BLOCK_SIZE], out2[CHACHA20_BLOCK_SIZE];
          ChaCha20Block(c.key2, 1, c.nonce2, single);
          ChaCha20BlockPair(c.key1, c.nonce1, c.key2, c.nonce2, 1, out1, out2);
          if (std::memcmp(single, c.block2, sizeof single) || std::memcmp(out1, c.block1, sizeof out1) ||
              std::memcmp(out2, c.block2, sizeof out2))
            wrong++;
        }
    });
  std::thread switcher([&done] {
    for (int i = 0; !done; i++) {
      LimitSIMDPath(i % 2 ? SIMDPath::AVX2 : SIMDPath::Portable);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  switcher.join();
  LimitSIMDPath(before);
  EXPECT_EQ(wrong.load(), 0);
}

// An encryptor and a decryptor per thread, each thread with keys of its own
// that it alternates and repeats: what one thread's objects keep of their
// last key never meets another thread's.
TEST(ChaCha20Concurrency, AEADObjectsPerThreadKeepTheirOwnKeys) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &wrong] {
      AEADChaCha20Poly1305Encryptor enc;
      AEADChaCha20Poly1305Decryptor dec;
      uint8_t keys[2][32], nonce[12] = {};
      for (int k = 0; k < 2; k++)
        for (int i = 0; i < 32; i++) keys[k][i] = static_cast<uint8_t>(t * 64 + k * 32 + i);
      uint8_t msg[100], sealed[sizeof msg + 16], expected[sizeof sealed], opened[sizeof msg];
      for (int i = 0; i < 500; i++) {
        const uint8_t* key = keys[(i / 3) % 2];  // runs of one key, then the other
        std::memset(msg, i & 0xff, sizeof msg);
        nonce[0] = static_cast<uint8_t>(i);
        if (!enc.Encrypt(msg, sizeof msg, nullptr, 0, key, nonce, sealed, sizeof sealed) ||
            !AEADChaCha20Poly1305(msg, sizeof msg, nullptr, 0, key, nonce, expected, sizeof expected, true) ||
            std::memcmp(sealed, expected, sizeof sealed) ||
            !dec.Decrypt(sealed, sizeof msg, nullptr, 0, key, nonce, opened, sizeof opened) ||
            std::memcmp(opened, msg, sizeof msg))
          wrong++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
