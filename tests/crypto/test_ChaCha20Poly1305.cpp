/*
 * Tests the ChaCha20 stream, its single and paired block functions, and the ChaCha20-Poly1305
 * forms built for one-shot, reusable and scattered use. Expected bytes come from RFC 8439,
 * OpenSSL, a Python script, or another form of the same cipher that has its own known-answer test.
 * Sealed messages are laid out as ciphertext followed by a 16-byte tag, and the length arguments
 * count the message without that tag. Many tests reuse one object or work in place, since callers
 * may depend on both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "SIMDPaths.h"
#include "common/Hex.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/PyRunner.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

// Takes the characters without a terminating zero, so the size equals the string's length.
std::vector<uint8_t> BytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The upper end is exclusive: Range(0x80, 0xa0) gives the 32 bytes 0x80 to 0x9f, a full key.
std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; i++) v.push_back(static_cast<uint8_t>(i));
  return v;
}

// 114 bytes long: one whole 64-byte cipher block and 50 bytes of a second, so a partial last block
// is covered too.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

// OpenSSL's ChaCha20 stream from block counter onwards: its 16-byte IV is
// the 32-bit little-endian counter, then the nonce.
bool OpenSSLStreamBlock(const uint8_t* key, const uint8_t* nonce, uint32_t counter, uint8_t* out) {
  // A stream cipher XORs its key stream into the input, so encrypting zeros yields the key stream
  // itself.
  uint8_t iv[16], zeros[CHACHA20_BLOCK_SIZE] = {};
  // Lowest byte first: counter 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; i++) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  std::memcpy(iv + 4, nonce, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The && chain stops at the first failure, so a null context is never passed to the init call;
  // freeing null is a no-op in OpenSSL.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, zeros, sizeof zeros) == 1 && len == sizeof zeros;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// RFC 8439, 2.4.2: ChaCha20 with block counter 1.
const char* kChaChaNonce = "000000000000004a00000000";
// 228 hex digits, the 114 bytes of kSunscreen; plain ChaCha20 adds no tag.
const char* kChaChaCipher =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
    "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
    "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
    "5af90bbf74a35be6b40b8eedf2785e42874d";

// RFC 8439, 2.8.2: the AEAD.
const char* kAeadNonce = "070000004041424344454647";
const char* kAeadAD = "50515253c0c1c2c3c4c5c6c7";
// The tag is held in a constant of its own; tests join the two to get the layout the functions
// write and read.
const char* kAeadCipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
    "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
    "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
const char* kAeadTag = "1ae10b594f09e26a7e902ecbd0600691";

// RFC 8439, A.5: AEAD decryption.
const char* kA5Key = "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0";
const char* kA5Nonce = "000000000102030405060708";
const char* kA5AD = "f33388860000000000004e91";
const char* kA5Cipher =
    "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb2"
    "4c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf"
    "332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
    "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4"
    "b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
    "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
    "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a10"
    "49e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29"
    "a6ad5cb4022b02709b";
const char* kA5Tag = "eead9d67890cbb22392336fea1851f38";
// The quotation marks are spelled as their UTF-8 bytes because the ciphertext covers exactly these
// bytes. A \x escape takes as many hex digits as follow it, so a letter from a to f must not come
// directly after one.
const std::string kA5Plain =
    "Internet-Drafts are draft documents valid for a maximum of six months and may be "
    "updated, replaced, or obsoleted by other documents at any time. It is inappropriate "
    "to use Internet-Drafts as reference material or to cite them other than as "
    "/\xe2\x80\x9cwork in progress./\xe2\x80\x9d";

}  // namespace

// The one-shot function and the context object must give the same ciphertext for the RFC's
// message.
TEST(ChaCha20, MatchesRfc8439WithCounterOne) {
  auto key = Range(0, 32), nonce = FromHex(kChaChaNonce), plain = BytesOf(kSunscreen);
  std::vector<uint8_t> out(plain.size());
  ChaCha20(plain.data(), plain.size(), key.data(), nonce.data(), out.data());
  EXPECT_EQ(ToHex(out), kChaChaCipher);

  ChaCha20Context ctx;
  auto buf = plain;
  ctx(buf.data(), buf.size(), key.data(), nonce.data(), buf.data());  // in place
  EXPECT_EQ(ToHex(buf), kChaChaCipher);
  // Encrypting again under the same key and nonce XORs the same stream a second time and restores
  // the plaintext. Had the context carried on from where its last call ended, the result would
  // differ.
  ctx(buf.data(), buf.size(), key.data(), nonce.data(), buf.data());  // fresh stream per call
  EXPECT_EQ(buf, plain);
}

// 64 zero bytes give the key stream itself: block 1 of RFC 8439 A.1 test
// vector #2, not block 0 (76b8e0ad...), which the stream never uses.
TEST(ChaCha20, KeystreamStartsAtBlockOne) {
  uint8_t key[32] = {}, nonce[12] = {}, zeros[64] = {}, out[64];
  ChaCha20(zeros, sizeof zeros, key, nonce, out);
  EXPECT_EQ(ToHex(out, 64),
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
            "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
}

// RFC 8439, 2.3.2: the block function's own vector (counter 1), on the path
// chosen now.
namespace {
// A shared helper, so the same vector is checked both on the default path and on each path that
// the parameterised suite selects.
void ExpectRfc8439Block() {
  auto key = Range(0, 32), nonce = FromHex("000000090000004a00000000");
  uint8_t out[CHACHA20_BLOCK_SIZE];
  ChaCha20Block(key.data(), 1, nonce.data(), out);
  EXPECT_EQ(ToHex(out, sizeof out),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}
}  // namespace

// Does not choose a path, so it checks the one in force when the test starts.
TEST(ChaCha20Block, MatchesRfc8439Block) { ExpectRfc8439Block(); }

// Against OpenSSL's stream under varied keys and nonces: block k of the
// stream, counted from 1, is the block for counter k + 1.
TEST(ChaCha20Block, EqualsTheCipherStreamBlockByBlock) {
  // A fixed seed makes the "random" keys the same in each run, so a failing trial can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32 by definition; the byte is taken from bits 16 to 23
    // because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int trial = 0; trial < 64; trial++) {
    SCOPED_TRACE(trial);
    uint8_t key[32], nonce[12], zeros[4 * CHACHA20_BLOCK_SIZE] = {}, stream[sizeof zeros];
    for (auto& b : key) b = next();
    for (auto& b : nonce) b = next();
    ChaCha20(zeros, sizeof zeros, key, nonce, stream);
    // The stream starts at counter 1: k = 0 compares bytes 0 to 63 with the block for counter 1,
    // and k = 3 compares bytes 192 to 255 with that for counter 4.
    for (uint32_t k = 0; k < 4; k++) {
      uint8_t block[CHACHA20_BLOCK_SIZE];
      ChaCha20Block(key, k + 1, nonce, block);
      EXPECT_EQ(ToHex(block, sizeof block), ToHex(stream + k * CHACHA20_BLOCK_SIZE, CHACHA20_BLOCK_SIZE));
    }
  }
}

// A pair: each block as the cipher's stream has it under its own key and
// nonce, for the counters the header masks and others use.
TEST(ChaCha20Block, PairEqualsTheCipherStreamOfEach) {
  uint8_t key1[32], key2[32], nonce1[12], nonce2[12];
  // Two unlike patterns, 1, 8, 15 and so on against 255, 252, 249 and so on, so that swapped or
  // mixed-up inputs cannot pass unnoticed.
  for (int i = 0; i < 32; i++) key1[i] = static_cast<uint8_t>(i * 7 + 1), key2[i] = static_cast<uint8_t>(255 - i * 3);
  for (int i = 0; i < 12; i++) nonce1[i] = static_cast<uint8_t>(i * 11), nonce2[i] = static_cast<uint8_t>(i + 0x80);
  uint8_t zeros[3 * CHACHA20_BLOCK_SIZE] = {}, stream1[sizeof zeros], stream2[sizeof zeros];
  ChaCha20(zeros, sizeof zeros, key1, nonce1, stream1);
  ChaCha20(zeros, sizeof zeros, key2, nonce2, stream2);
  for (uint32_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    uint8_t out1[CHACHA20_BLOCK_SIZE], out2[CHACHA20_BLOCK_SIZE];
    // Both blocks share one counter: for k = 2 it is 3, and each result must equal bytes 128 to
    // 191 of its own stream.
    ChaCha20BlockPair(key1, nonce1, key2, nonce2, k + 1, out1, out2);
    EXPECT_EQ(ToHex(out1, sizeof out1), ToHex(stream1 + k * CHACHA20_BLOCK_SIZE, CHACHA20_BLOCK_SIZE));
    EXPECT_EQ(ToHex(out2, sizeof out2), ToHex(stream2 + k * CHACHA20_BLOCK_SIZE, CHACHA20_BLOCK_SIZE));
  }
}

// Each vector path of the block function, alone and in pairs, against
// OpenSSL's stream: varied keys and nonces, the pair's two under different
// ones, counters from 1 (the header masks') to where the counter word's top
// bits are set; and the RFC's own block.
class ChaCha20BlockPaths : public cryptotest::PerSIMDPath {};

// The fixture has already switched to the path under test, or skipped the test if the CPU lacks
// it, so the calls below run on that path.
TEST_P(ChaCha20BlockPaths, SingleAndPairEqualTheCipherStream) {
  ExpectRfc8439Block();
  uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int trial = 0; trial < 64; trial++) {
    SCOPED_TRACE(trial);
    uint8_t key1[32], key2[32], nonce1[12], nonce2[12];
    // Key bytes are drawn before nonce bytes, all from one sequence, so the pair gets two
    // different keys and two different nonces.
    for (auto* b : {key1, key2})
      for (int i = 0; i < 32; i++) b[i] = next();
    for (auto* b : {nonce1, nonce2})
      for (int i = 0; i < 12; i++) b[i] = next();
    // 0x01020304 has four different bytes and shows a wrong byte order; 0x80000001 has the top bit
    // set and shows a counter treated as signed or cut short.
    for (uint32_t counter : {1u, 2u, 0x01020304u, 0x80000001u}) {
      SCOPED_TRACE(counter);
      uint8_t stream1[CHACHA20_BLOCK_SIZE], stream2[CHACHA20_BLOCK_SIZE];
      // An assertion, not an expectation: without the reference block the comparisons below would
      // read an array that was not filled.
      ASSERT_TRUE(OpenSSLStreamBlock(key1, nonce1, counter, stream1));
      ASSERT_TRUE(OpenSSLStreamBlock(key2, nonce2, counter, stream2));
      uint8_t single[CHACHA20_BLOCK_SIZE], out1[CHACHA20_BLOCK_SIZE], out2[CHACHA20_BLOCK_SIZE];
      ChaCha20Block(key1, counter, nonce1, single);
      // The first half takes the same inputs as the single call above, so the two forms are held
      // to the same OpenSSL block.
      ChaCha20BlockPair(key1, nonce1, key2, nonce2, counter, out1, out2);
      EXPECT_EQ(ToHex(single, sizeof single), ToHex(stream1, sizeof stream1));
      EXPECT_EQ(ToHex(out1, sizeof out1), ToHex(stream1, sizeof stream1));
      EXPECT_EQ(ToHex(out2, sizeof out2), ToHex(stream2, sizeof stream2));
    }
  }
}
// A TEST_P body does not run until its suite is instantiated; this creates one instance for the
// portable path and one for AVX2.
INSTANTIATE_PER_SIMD_PATH(ChaCha20BlockPaths);

// Checks the one-shot function and then a reused encryptor against the RFC's ciphertext and tag.
TEST(AEADChaCha20Poly1305, EncryptMatchesRfc8439) {
  auto key = Range(0x80, 0xa0), nonce = FromHex(kAeadNonce), ad = FromHex(kAeadAD);
  auto plain = BytesOf(kSunscreen);
  const std::string expected = std::string(kAeadCipher) + kAeadTag;

  // The 16 extra bytes hold the tag, which is written directly behind the ciphertext: 114 + 16 =
  // 130 bytes.
  std::vector<uint8_t> out(plain.size() + 16);
  EXPECT_TRUE(AEADChaCha20Poly1305(plain.data(), plain.size(), ad.data(), ad.size(), key.data(),
                                   nonce.data(), out.data(), out.size(), true));
  EXPECT_EQ(ToHex(out), expected);

  AEADChaCha20Poly1305Encryptor enc;
  for (int round = 0; round < 2; round++) {  // the object's context is reusable
    auto buf = plain;
    // Growing the copy keeps the message at the front and makes room for the tag, so source and
    // destination can be one buffer.
    buf.resize(plain.size() + 16);
    EXPECT_TRUE(enc.Encrypt(buf.data(), plain.size(), ad.data(), ad.size(), key.data(),
                            nonce.data(), buf.data(), buf.size()));
    EXPECT_EQ(ToHex(buf), expected) << "round " << round;
  }
}

TEST(AEADChaCha20Poly1305, DecryptMatchesRfc8439A5) {
  auto key = FromHex(kA5Key), nonce = FromHex(kA5Nonce), ad = FromHex(kA5AD);
  auto msg = FromHex(std::string(kA5Cipher) + kA5Tag);
  // The length passed to decryption leaves out the tag, which is still expected in the 16 bytes
  // after it: 281 bytes of input make len 265.
  const size_t len = msg.size() - 16;

  std::vector<uint8_t> out(len);
  EXPECT_TRUE(AEADChaCha20Poly1305(msg.data(), len, ad.data(), ad.size(), key.data(),
                                   nonce.data(), out.data(), out.size(), false));
  EXPECT_EQ(out, BytesOf(kA5Plain));

  AEADChaCha20Poly1305Decryptor dec;
  EXPECT_TRUE(dec.Decrypt(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                          msg.data(), len));  // in place, buffer exactly msgLen
  // The plaintext replaced the first len bytes; the old tag behind them has to be cut off before
  // comparing.
  msg.resize(len);
  EXPECT_EQ(msg, BytesOf(kA5Plain));
}

// Any change to ciphertext, tag or associated data is caught, by the one-shot
// form and by a reused decryptor alike.
TEST(AEADChaCha20Poly1305, AnyFlippedByteFailsDecryption) {
  auto key = Range(0x80, 0xa0), nonce = FromHex(kAeadNonce), ad = FromHex(kAeadAD);
  auto msg = FromHex(std::string(kAeadCipher) + kAeadTag);
  const size_t len = msg.size() - 16;
  AEADChaCha20Poly1305Decryptor dec;
  std::vector<uint8_t> out(len);
  // The unchanged message must open first, otherwise the failures below would prove nothing about
  // the flipped bytes.
  ASSERT_TRUE(dec.Decrypt(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                          out.data(), out.size()));

  // Covers 130 positions: 0 to 113 are ciphertext and 114 to 129 are the tag. These go through the
  // one decryptor, while the associated data below goes through the one-shot function.
  for (size_t i = 0; i < msg.size(); i++) {
    auto bad = msg;
    bad[i] ^= 0x01;
    EXPECT_FALSE(dec.Decrypt(bad.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                             out.data(), out.size()))
        << "message byte " << i;
  }
  for (size_t i = 0; i < ad.size(); i++) {
    auto bad = ad;
    bad[i] ^= 0x80;
    EXPECT_FALSE(AEADChaCha20Poly1305(msg.data(), len, bad.data(), bad.size(), key.data(),
                                      nonce.data(), out.data(), out.size(), false))
        << "associated data byte " << i;
  }
  // The decryptor still works after failures.
  EXPECT_TRUE(dec.Decrypt(msg.data(), len, ad.data(), ad.size(), key.data(), nonce.data(),
                          out.data(), out.size()));
  // Also shows that the earlier refusals left no trace in the result of a valid message.
  EXPECT_EQ(out, BytesOf(kSunscreen));
}

// Sealing needs room for message and tag, opening for the message alone; one byte less than that
// must be refused before anything is written.
TEST(AEADChaCha20Poly1305, ShortBuffersAreRefusedUntouched) {
  auto key = Range(0x80, 0xa0), nonce = FromHex(kAeadNonce), ad = FromHex(kAeadAD);
  auto plain = BytesOf(kSunscreen);
  const size_t n = plain.size();

  // The vector really has n + 16 bytes and only the stated size is smaller, so a write that
  // ignored the limit would stay inside the memory and show up as a changed 0xEE.
  std::vector<uint8_t> out(n + 16, 0xEE);
  AEADChaCha20Poly1305Encryptor enc;
  EXPECT_FALSE(enc.Encrypt(plain.data(), n, ad.data(), ad.size(), key.data(), nonce.data(),
                           out.data(), n + 15));
  EXPECT_FALSE(AEADChaCha20Poly1305(plain.data(), n, ad.data(), ad.size(), key.data(),
                                    nonce.data(), out.data(), n + 15, true));
  EXPECT_EQ(out, std::vector<uint8_t>(n + 16, 0xEE)) << "nothing may be written";

  auto msg = FromHex(std::string(kAeadCipher) + kAeadTag);
  AEADChaCha20Poly1305Decryptor dec;
  // The message itself is valid, so the refusal can come only from the output size of n - 1.
  EXPECT_FALSE(dec.Decrypt(msg.data(), n, ad.data(), ad.size(), key.data(), nonce.data(),
                           out.data(), n - 1));
  EXPECT_EQ(out, std::vector<uint8_t>(n + 16, 0xEE));
}

// Empty plaintext: the output is the tag alone (values from Python's
// cryptography package).
TEST(AEADChaCha20Poly1305, EmptyPlaintextIsTagOnly) {
  auto key = Range(0x80, 0xa0), nonce = FromHex(kAeadNonce), ad = FromHex(kAeadAD);
  struct {
    bool withAD;
    const char* tag;
  } cases[] = {{true, "e622e5647a38d967a7ecbcb46c7f675c"},
               {false, "a0784d7a4716f3feb4f64e7f4b39bf04"}};
  for (const auto& c : cases) {
    // Without associated data the pointer is null and the length 0, a pair that both directions
    // must accept.
    const uint8_t* a = c.withAD ? ad.data() : nullptr;
    size_t aLen = c.withAD ? ad.size() : 0;
    uint8_t tag[16];
    EXPECT_TRUE(AEADChaCha20Poly1305(nullptr, 0, a, aLen, key.data(), nonce.data(), tag, 16, true));
    EXPECT_EQ(ToHex(tag, 16), c.tag);
    uint8_t none[1];
    // With length 0 the input pointer already points at the tag. The output has capacity 0, and
    // the one-byte array just supplies a pointer.
    EXPECT_TRUE(AEADChaCha20Poly1305(tag, 0, a, aLen, key.data(), nonce.data(), none, 0, false));
  }
}

// The scatter form encrypts its buffers as one message without associated data.
TEST(AEADChaCha20Poly1305, ScatterEqualsOneShot) {
  // The reference is a one-shot seal; the scatter form must give the same bytes however the
  // message is cut, with the tag going to a separate buffer.
  auto key = Range(0x80, 0xa0), nonce = FromHex(kAeadNonce);
  auto plain = BytesOf(kSunscreen);
  std::vector<uint8_t> expected(plain.size() + 16);
  ASSERT_TRUE(AEADChaCha20Poly1305(plain.data(), plain.size(), nullptr, 0, key.data(),
                                   nonce.data(), expected.data(), expected.size(), true));
  const size_t n = plain.size();

  struct {
    std::vector<size_t> cuts;  // lengths of the leading pieces; the rest is the last piece
  } cases[] = {{{3, 13}}, {{1}}, {{0, 50, 0}}, {{}}};
  AEADChaCha20Poly1305Encryptor enc;
  for (const auto& c : cases) {
    auto buf = plain;
    std::vector<std::pair<uint8_t*, size_t>> bufs;
    size_t off = 0;
    // For {3, 13} the pieces are 3, 13 and the remaining 98 bytes. {0, 50, 0} puts empty pieces
    // before and between the data, and {{}} leaves the whole message as one piece.
    for (size_t cut : c.cuts) {
      bufs.emplace_back(buf.data() + off, cut);
      off += cut;
    }
    // Together the pieces always cover the 114 bytes of buf, which the call encrypts in place.
    bufs.emplace_back(buf.data() + off, n - off);
    uint8_t mac[16];
    enc.Encrypt(bufs, key.data(), nonce.data(), mac);
    EXPECT_EQ(ToHex(buf), ToHex(expected.data(), n));
    EXPECT_EQ(ToHex(mac, 16), ToHex(expected.data() + n, 16));
  }

  // The 3 + 13 split over exactly 16 bytes.
  uint8_t sixteen[16], a[3], b[13];
  for (int i = 0; i < 16; i++) sixteen[i] = static_cast<uint8_t>(0xA0 + i);
  memcpy(a, sixteen, 3);
  memcpy(b, sixteen + 3, 13);
  uint8_t oneShot[32], mac[16];
  ASSERT_TRUE(
      AEADChaCha20Poly1305(sixteen, 16, nullptr, 0, key.data(), nonce.data(), oneShot, 32, true));
  // Here the pieces lie in separate arrays, unlike the cuts above, which were neighbours in one
  // buffer.
  enc.Encrypt({{a, 3}, {b, 13}}, key.data(), nonce.data(), mac);
  EXPECT_EQ(ToHex(a, 3) + ToHex(b, 13), ToHex(oneShot, 16));
  EXPECT_EQ(ToHex(mac, 16), ToHex(oneShot + 16, 16));
}

TEST(AEADChaCha20Poly1305, ScatterWithEmptyListWritesNothing) {
  uint8_t key[32] = {}, nonce[12] = {}, mac[16];
  memset(mac, 0xEE, sizeof mac);
  AEADChaCha20Poly1305Encryptor enc;
  // An empty list is not the same as an empty message: no tag is produced, and mac keeps its fill.
  enc.Encrypt({}, key, nonce, mac);
  for (auto b : mac) EXPECT_EQ(b, 0xEE);
}

// Frame-sized messages, whose lengths take the sealing and opening through
// more than one update of the cipher (a run of 4 to 7 blocks over a multiple
// of 8), in one piece and in pieces that end inside a block, against the
// cryptography package's ChaCha20-Poly1305.
// The classes keep the last key set: alternating keys, repeating one, and
// a failed opening in between each give what a fresh context gives.
TEST(AEADChaCha20Poly1305, KeptContextsFollowEveryKeyChange) {
  const auto keyA = Range(0x10, 0x30), keyB = Range(0x40, 0x60), plain = BytesOf(kSunscreen);
  AEADChaCha20Poly1305Encryptor enc;
  AEADChaCha20Poly1305Decryptor dec;
  // The order covers a repeat (A, A), switches both ways, and a repeat after a switch (B, B).
  const std::vector<uint8_t>* keys[] = {&keyA, &keyA, &keyB, &keyA, &keyB, &keyB};
  for (size_t i = 0; i < std::size(keys); i++) {
    SCOPED_TRACE(i);
    const auto& key = *keys[i];
    // Byte 4 holds the round number, so the nonce differs per round. Its first five bytes also
    // serve as associated data, which therefore changes as well.
    uint8_t nonce[12] = {0, 0, 0, 0, static_cast<uint8_t>(i)};
    std::vector<uint8_t> expected(plain.size() + 16), sealed(plain.size() + 16), opened(plain.size());
    ASSERT_TRUE(AEADChaCha20Poly1305(plain.data(), plain.size(), nonce, 5, key.data(), nonce, expected.data(),
                                     expected.size(), true));
    ASSERT_TRUE(enc.Encrypt(plain.data(), plain.size(), nonce, 5, key.data(), nonce, sealed.data(), sealed.size()));
    EXPECT_EQ(sealed, expected);
    // under the other key the tag fails; the right key then opens it
    const auto& other = &key == &keyA ? keyB : keyA;
    // This call leaves the decryptor with the wrong key, so the next must replace it. Over the
    // rounds the decryptor is given B, A, B, A, A, B and so on, which includes repeats straight
    // after a success.
    EXPECT_FALSE(dec.Decrypt(sealed.data(), plain.size(), nonce, 5, other.data(), nonce, opened.data(), opened.size()));
    ASSERT_TRUE(dec.Decrypt(sealed.data(), plain.size(), nonce, 5, key.data(), nonce, opened.data(), opened.size()));
    EXPECT_EQ(opened, plain);
  }
}

TEST(AEADChaCha20Poly1305, LongMessagesMatchPython) {
  auto key = Range(0x10, 0x30), nonce = FromHex(kA5Nonce);
  // Requests carry just the length, so the script has to build the same pattern: 3, 10, 17 and so
  // on, modulo 256.
  auto plaintext = [](size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 7 + 3) % 256);
    return v;
  };
  // The sizes lie on and off block borders: 128 is 2 blocks, 16448 is 257, and 16455 is 7 bytes
  // more. The largest, 65519, makes 65535 bytes with its tag, the highest 16-bit value.
  const size_t lengths[] = {127, 128, 200, 16384, 16448, 16455, 17382, 60000, 65519};
  std::vector<std::string> req;
  for (size_t n : lengths) req.push_back("seal " + ToHex(key) + " " + kA5Nonce + " " + std::to_string(n));
  auto res = testutil::RunPython("chacha20poly1305.py", req);
  ASSERT_PY_OK(res);
  // Answers are matched to lengths by index below, so the counts must agree first.
  ASSERT_EQ(res.lines.size(), std::size(lengths));

  AEADChaCha20Poly1305Encryptor enc;
  AEADChaCha20Poly1305Decryptor dec;
  for (size_t i = 0; i < std::size(lengths); i++) {
    size_t n = lengths[i];
    SCOPED_TRACE(n);
    auto plain = plaintext(n);
    // Hex of ciphertext and tag together, 2 * (n + 16) digits.
    const std::string& expected = res.lines[i];
    std::vector<uint8_t> sealed(n + 16);
    ASSERT_TRUE(enc.Encrypt(plain.data(), n, nullptr, 0, key.data(), nonce.data(), sealed.data(), sealed.size()));
    EXPECT_EQ(ToHex(sealed), expected);

    // Pieces as a frame of several messages has them: a short one, then
    // long ones that start and end inside a block.
    auto buf = plain;
    std::vector<std::pair<uint8_t*, size_t>> pieces;
    const size_t cuts[] = {5, 1036, 9300, 16455};
    // The sizes repeat in a cycle and the last piece is cut to what remains: 16384 becomes 5,
    // 1036, 9300 and 6043. The step reads pieces.back(), which is there because the body has just
    // added an entry.
    for (size_t off = 0, k = 0; off < n; off += pieces.back().second, k++)
      pieces.emplace_back(buf.data() + off, std::min(cuts[k % std::size(cuts)], n - off));
    uint8_t mac[16];
    enc.Encrypt(pieces, key.data(), nonce.data(), mac);
    EXPECT_EQ(ToHex(buf) + ToHex(mac, 16), expected);

    // Opens the script's output and not the one sealed above, so the decryptor is checked
    // independently of the encryptor.
    auto wire = FromHex(expected);
    std::vector<uint8_t> opened(n);
    ASSERT_TRUE(dec.Decrypt(wire.data(), n, nullptr, 0, key.data(), nonce.data(), opened.data(), n));
    EXPECT_EQ(opened, plain);
    // Index n / 2 lies in the ciphertext, before the tag, so this changes the data and leaves the
    // tag as it was.
    wire[n / 2] ^= 1;
    EXPECT_FALSE(dec.Decrypt(wire.data(), n, nullptr, 0, key.data(), nonce.data(), opened.data(), n));
  }
}
