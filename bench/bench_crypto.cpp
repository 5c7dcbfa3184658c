// The hot public-key and AEAD operations through our classes, each next to the
// same operation done with OpenSSL directly, so that the cost of the wrapping
// shows: Ed25519 sign and verify of a 1 KB message, X25519 agreement with a
// peer key given as bytes, ChaCha20-Poly1305 over 1 KB and 16 KB. The direct
// versions keep what our classes keep (a derive context, a cipher context set
// up once) so that the two columns do the same work. The one exception is
// Ed25519 verification: our verifier keeps the 32 key bytes alone (every
// stored identity holds one) and builds OpenSSL's key for each verification,
// while the direct version builds it once; the gap is that key's cost.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto/ChaCha20Poly1305.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/X25519.h"

using namespace i2p::crypto;

namespace {

// The bytes come from OpenSSL's random generator, and n must fit in an int, the type RAND_bytes
// takes. The benchmarks call it before their timed loops, so generating data adds nothing to a
// figure.
std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

constexpr size_t kMessageLen = 1024;

// A fresh key pair for each benchmark run. The constructor fills both arrays, and the raw 32-byte
// halves can go to our classes and to OpenSSL's raw key loaders alike.
struct Ed25519Keys {
  uint8_t priv[32], pub[32];
  Ed25519Keys() { CreateEDDSA25519RandomKeys(priv, pub); }
};

}  // namespace

// Keys, signer and message are made once, outside the loop, so only Sign is timed. DoNotOptimize
// keeps the compiler from dropping a signature that nobody reads.
static void BM_Ed25519Sign_Vantro(benchmark::State& state) {
  Ed25519Keys k;
  EDDSA25519Signer signer(k.priv);
  auto msg = Random(kMessageLen);
  uint8_t sig[64];
  for (auto _ : state) {
    signer.Sign(msg.data(), msg.size(), sig);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign_Vantro);

static void BM_Ed25519Sign_OpenSSL(benchmark::State& state) {
  Ed25519Keys k;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.priv, 32);
  auto msg = Random(kMessageLen);
  uint8_t sig[64];
  for (auto _ : state) {
    // A new digest context for each signature, so its allocation and release are part of the
    // measured cost. The private key object above is loaded once and reused.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof(sig);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest named here. The message then has to go through the one-shot EVP_DigestSign, which has
    // no update step for this key type. len goes in as the room in sig and comes out as the
    // signature's length, so it is set again for each round.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Ed25519Sign_OpenSSL);

static void BM_Ed25519Verify_Vantro(benchmark::State& state) {
  Ed25519Keys k;
  auto msg = Random(kMessageLen);
  uint8_t sig[64];
  // The signature is made once, before timing, and matches both the key and the message, so the
  // loop measures verification that runs to its end and not an early refusal.
  EDDSA25519Signer(k.priv).Sign(msg.data(), msg.size(), sig);
  EDDSA25519Verifier verifier;
  verifier.SetPublicKey(k.pub);
  for (auto _ : state) benchmark::DoNotOptimize(verifier.Verify(msg.data(), msg.size(), sig));
}
BENCHMARK(BM_Ed25519Verify_Vantro);

static void BM_Ed25519Verify_OpenSSL(benchmark::State& state) {
  Ed25519Keys k;
  auto msg = Random(kMessageLen);
  uint8_t sig[64];
  EDDSA25519Signer(k.priv).Sign(msg.data(), msg.size(), sig);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.pub, 32);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    // The result is passed to DoNotOptimize so that the call stays in the loop; its value is not
    // checked. The signature comes from our own signer, as in the benchmark above, so both
    // verifiers get the same kind of input.
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, sizeof(sig), msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Ed25519Verify_OpenSSL);

static void BM_X25519Agree_Vantro(benchmark::State& state) {
  X25519Keys ours, peer;
  ours.GenerateKeys();
  peer.GenerateKeys();
  uint8_t shared[32];
  for (auto _ : state) {
    // Only our side's key object agrees; the peer contributes its public bytes alone, as a key
    // received from the network would.
    ours.Agree(peer.GetPublicKey(), shared);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519Agree_Vantro);

// The same work as Agree: load the peer's raw key, then derive on a context
// made once.
static void BM_X25519Derive_OpenSSL(benchmark::State& state) {
  X25519Keys peer;
  peer.GenerateKeys();
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  uint8_t shared[32];
  for (auto _ : state) {
    EVP_PKEY* peerKey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.GetPublicKey(), 32);
    size_t len = sizeof(shared);
    // The init call starts a new derivation on the reused context and has to come before the peer
    // is set. The peer key is freed only after the derive that uses it, and len is set to the
    // buffer's size each time because the derive writes it.
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peerKey);
    EVP_PKEY_derive(ctx, shared, &len);
    EVP_PKEY_free(peerKey);
    benchmark::DoNotOptimize(shared);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_X25519Derive_OpenSSL);

static void BM_ChaCha20Poly1305Encrypt_Vantro(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  auto key = Random(32), nonce = Random(12), ad = Random(32), msg = Random(len);
  // Room for the text and the 16-byte Poly1305 tag: 1024 bytes of text need 1040. Key, nonce and
  // message stay the same for all iterations, which is acceptable only because the output is
  // thrown away.
  std::vector<uint8_t> out(len + 16);
  AEADChaCha20Poly1305Encryptor enc;
  for (auto _ : state) {
    enc.Encrypt(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(), out.data(),
                out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts the message bytes alone, without the 32 bytes of associated data or the tag.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ChaCha20Poly1305Encrypt_Vantro)->Arg(1024)->Arg(16384);

static void BM_ChaCha20Poly1305Encrypt_OpenSSL(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  auto key = Random(32), nonce = Random(12), ad = Random(32), msg = Random(len);
  std::vector<uint8_t> out(len + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // This call only picks the cipher. The calls in the loop pass a null cipher to keep that choice
  // and set key and nonce, which also starts a new message on the same context.
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int outLen = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    // A null output marks the input as associated data, which must go in before the text. The 32
    // it leaves in outLen is overwritten by the next update, so the offset used for the final call
    // counts text only.
    EVP_EncryptUpdate(ctx, nullptr, &outLen, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &outLen, msg.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, out.data() + outLen, &outLen);
    // The tag exists only after the final call, so this step comes last. It is stored right behind
    // the text, at offset len.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ChaCha20Poly1305Encrypt_OpenSSL)->Arg(1024)->Arg(16384);

static void BM_ChaCha20Poly1305Decrypt_Vantro(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  auto key = Random(32), nonce = Random(12), ad = Random(32), msg = Random(len);
  std::vector<uint8_t> ct(len + 16), out(len);
  // The last argument selects encryption here. It runs once before timing, so that the loop opens
  // a message with a valid tag.
  AEADChaCha20Poly1305(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                       ct.data(), ct.size(), true);
  AEADChaCha20Poly1305Decryptor dec;
  for (auto _ : state)
    benchmark::DoNotOptimize(dec.Decrypt(ct.data(), len, ad.data(), ad.size(), key.data(),
                                         nonce.data(), out.data(), out.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ChaCha20Poly1305Decrypt_Vantro)->Arg(1024)->Arg(16384);

static void BM_ChaCha20Poly1305Decrypt_OpenSSL(benchmark::State& state) {
  size_t len = static_cast<size_t>(state.range(0));
  auto key = Random(32), nonce = Random(12), ad = Random(32), msg = Random(len);
  std::vector<uint8_t> ct(len + 16), out(len);
  AEADChaCha20Poly1305(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                       ct.data(), ct.size(), true);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int outLen = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &outLen, ad.data(), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(ctx, out.data(), &outLen, ct.data(), static_cast<int>(len));
    // The expected tag must be set before the final call, which compares it and reports the
    // result. The text is already in out by then, so that return value alone tells whether it is
    // authentic.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + len);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + outLen, &outLen));
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_ChaCha20Poly1305Decrypt_OpenSSL)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
