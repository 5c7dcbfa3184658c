// ML-KEM-768 key generation, encapsulation and decapsulation through MLKEMKeys,
// the way the handshakes use it.

#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/MLKEM.h"

using i2p::crypto::eMLKEM768;
using i2p::crypto::MLKEM_SHARED_SECRET_LEN;
using i2p::crypto::MLKEMKeys;

static void BM_MLKEM768_KeyGen(benchmark::State& state) {
  MLKEMKeys keys(eMLKEM768);
  for (auto _ : state) keys.GenerateKeys();
}
BENCHMARK(BM_MLKEM768_KeyGen);

static void BM_MLKEM768_Encaps(benchmark::State& state) {
  MLKEMKeys pair(eMLKEM768), peer(eMLKEM768);
  pair.GenerateKeys();
  std::vector<uint8_t> pub(pair.GetKeyLen()), ct(pair.GetCTLen());
  uint8_t ss[MLKEM_SHARED_SECRET_LEN];
  pair.GetPublicKey(pub.data());
  peer.SetPublicKey(pub.data());
  for (auto _ : state) {
    peer.Encaps(ct.data(), ss);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_MLKEM768_Encaps);

static void BM_MLKEM768_Decaps(benchmark::State& state) {
  MLKEMKeys pair(eMLKEM768), peer(eMLKEM768);
  pair.GenerateKeys();
  std::vector<uint8_t> pub(pair.GetKeyLen()), ct(pair.GetCTLen());
  uint8_t ss[MLKEM_SHARED_SECRET_LEN];
  pair.GetPublicKey(pub.data());
  peer.SetPublicKey(pub.data());
  peer.Encaps(ct.data(), ss);
  for (auto _ : state) {
    pair.Decaps(ct.data(), ss);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_MLKEM768_Decaps);

BENCHMARK_MAIN();
