/*
 * Checks how router identities are built, parsed, serialized, copied and used to verify
 * signatures. On the wire an identity is 387 bytes (a 256-byte encryption area, a 128-byte signing
 * area and a 3-byte certificate header) followed by the certificate's payload. The helpers make
 * such buffers by hand, and most tests send them through IdentityEx and compare the bytes, the
 * SHA-256 hash and the key positions with the input. Signatures from a Python script and records
 * from a real reseed bundle give results that do not depend on the router's own code.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "DataTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "crypto/SignatureDSA.h"
#include "crypto/SignatureECDSA.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/SignatureGost.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"

using namespace i2p::data;
using namespace i2p::crypto;
using datatest::FromHex;
using datatest::ToHex;

namespace {

// The buffer has exactly the length the identity claims, and ToBuffer must report the same number,
// so each use also checks that the two agree.
std::vector<uint8_t> Serialize(const IdentityEx& id) {
  std::vector<uint8_t> buf(id.GetFullLen());
  EXPECT_EQ(id.ToBuffer(buf.data(), buf.size()), buf.size());
  return buf;
}

// Calls OpenSSL directly, so that GetIdentHash is compared with a value worked out apart from the
// identity code.
IdentHash Sha256(const uint8_t* buf, size_t len) {
  IdentHash h;
  SHA256(buf, len, h);
  return h;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  RAND_bytes(v.data(), n);
  return v;
}

// A standard identity with the given certificate type and payload.
std::vector<uint8_t> WithCertificate(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> buf = RandomBytes(DEFAULT_IDENTITY_SIZE);
  // The certificate header follows the two key areas: the type at byte 384, then the payload
  // length as two big-endian bytes. A payload of 20 bytes gives a buffer of 407.
  buf[384] = type;
  htobe16buf(buf.data() + 385, payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  return buf;
}

// The signing type comes before the encryption type, both big-endian, so types 7 and 4 give the
// bytes 0, 7, 0, 4.
std::vector<uint8_t> KeyCertificate(uint16_t signingType, uint16_t cryptoType) {
  std::vector<uint8_t> p(4);
  htobe16buf(p.data(), signingType);
  htobe16buf(p.data() + 2, cryptoType);
  return p;
}

}  // namespace

TEST(Identity, NullCertificateIs387Bytes) {
  Keys keys = CreateRandomKeys();
  IdentityEx id{Identity(keys)};
  auto buf = Serialize(id);
  ASSERT_EQ(buf.size(), 387u);
  EXPECT_EQ(std::memcmp(buf.data(), keys.publicKey, 256), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 256, keys.signingKey, 128), 0);
  // The type and both length bytes are joined with OR, so a single comparison shows that all three
  // are zero.
  EXPECT_EQ(buf[384] | buf[385] | buf[386], 0);
  EXPECT_EQ(id.GetIdentHash(), Sha256(buf.data(), buf.size()));
  // Without a key certificate there is nothing to state the types, and both count as 0, which goes
  // with a 40-byte signature.
  EXPECT_EQ(id.GetSigningKeyType(), 0);
  EXPECT_EQ(id.GetCryptoKeyType(), 0);
  EXPECT_EQ(id.GetSignatureLen(), 40u);

  IdentityEx parsed;
  EXPECT_EQ(parsed.FromBuffer(buf.data(), buf.size()), 387u);
  EXPECT_EQ(parsed, id);
}

// The layout every router of today publishes: X25519 key then seven copies
// of the filler, three copies of the same filler before the Ed25519 key.
TEST(Identity, Ed25519X25519FillerLayout) {
  auto xkey = RandomBytes(32), edkey = RandomBytes(32);
  IdentityEx id(xkey.data(), edkey.data(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  auto buf = Serialize(id);
  ASSERT_EQ(buf.size(), 391u);
  // Certificate type 5, payload length 4, signing type 7, encryption type 4.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 384, buf.end()),
            (std::vector<uint8_t>{5, 0, 4, 0, 7, 0, 4}));
  EXPECT_EQ(std::memcmp(buf.data(), xkey.data(), 32), 0);
  EXPECT_EQ(std::memcmp(buf.data() + 352, edkey.data(), 32), 0);
  // Byte 256 starts the signing area, where the filler's copies before the key begin. The loop
  // visits offsets 32 to 320: seven blocks behind the encryption key and three in front of the
  // signing key at 352. The block at 256 is compared with itself.
  const uint8_t* filler = buf.data() + 256;
  for (size_t off = 32; off < 352; off += 32)
    EXPECT_EQ(std::memcmp(buf.data() + off, filler, 32), 0) << "offset " << off;
  EXPECT_EQ(id.GetIdentHash(), Sha256(buf.data(), buf.size()));
  EXPECT_EQ(id.GetSigningKeyType(), 7);
  EXPECT_EQ(id.GetCryptoKeyType(), 4);

  // Without an encryption key the whole area is the filler.
  IdentityEx dest(nullptr, edkey.data(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                  CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  auto d = Serialize(dest);
  for (size_t off = 0; off < 352; off += 32)
    EXPECT_EQ(std::memcmp(d.data() + off, d.data() + 256, 32), 0) << "offset " << off;
  EXPECT_NE(std::memcmp(d.data() + 256, filler, 32), 0);  // a fresh filler each time
}

// An identity keeps its filler once only when its keys leave ten copies of
// it between them; every other layout comes back byte for byte as read, and
// its keys are read from the right places.
TEST(Identity, EveryFillerLayoutIsKeptByteForByte) {
  // Each row sets the key types and how regular the bytes between the keys are. The rows that come
  // close to the compact layout matter most: a P-256 signing key starts at 384 - 64 = 320, so the
  // tenth copy is really the first half of the key, and a 64-byte ECIES key likewise covers the
  // first copy at byte 32.
  struct Case {
    const char* name;
    uint16_t signingType, cryptoType;
    int fillerCopies;  // of one 32-byte filler from byte 32; the rest random
    int changedByte;   // -1: none, else flipped after the filler is laid
    size_t cryptoKeyLen, signingKeyLen;
  } cases[] = {
      {"Ed25519 and X25519, today's layout", 7, 4, 10, -1, 32, 32},
      {"RedDSA and X25519 with ML-KEM-768", 11, 6, 10, -1, 32, 32},
      {"ML-KEM-512", 7, 5, 10, -1, 32, 32},
      {"ML-KEM-1024", 7, 7, 10, -1, 32, 32},
      {"random padding of older routers", 7, 4, 0, -1, 32, 32},
      {"nine copies, the last random", 7, 4, 9, -1, 32, 32},
      {"first filler byte changed", 7, 4, 10, 32, 32, 32},
      {"last filler byte changed", 7, 4, 10, 351, 32, 32},
      {"filler byte before the signing area changed", 7, 4, 10, 255, 32, 32},
      {"ElGamal key with a repeating end", 7, 0, 10, -1, 256, 32},
      {"P-256 signing key with a repeating start", 1, 4, 10, -1, 32, 64},
      {"ECIES P-256 key", 7, 1, 10, -1, 64, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = WithCertificate(CERTIFICATE_TYPE_KEY, KeyCertificate(c.signingType, c.cryptoType));
    // Copy 0 is the random block already at byte 32, so the loop starts at 1. Ten copies fill
    // bytes 32 to 351, nine leave 320 to 351 random, and a count of 0 changes nothing.
    for (int i = 1; i < c.fillerCopies; i++)
      std::memcpy(buf.data() + 32 + 32 * i, buf.data() + 32, 32);
    // One flipped bit is enough to make the filler irregular, so storing it only once would lose
    // that bit.
    if (c.changedByte >= 0) buf[size_t(c.changedByte)] ^= 0x01;
    auto check = [&](const IdentityEx& id) {
      EXPECT_EQ(Serialize(id), buf);
      EXPECT_EQ(id.GetIdentHash(), Sha256(buf.data(), buf.size()));
      const Identity standard = id.GetStandardIdentity();
      EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(standard), buf.data(), 387), 0);
      EXPECT_EQ(ToHex(id.GetEncryptionPublicKey(), c.cryptoKeyLen),
                ToHex(buf.data(), c.cryptoKeyLen));
      // An ASSERT in a lambda leaves only the lambda. That is enough to keep the comparison below
      // from reading past a shorter key.
      ASSERT_EQ(id.GetSigningPublicKeyLen(), c.signingKeyLen);
      EXPECT_EQ(ToHex(id.GetSigningPublicKeyBuffer(), c.signingKeyLen),
                ToHex(buf.data() + 384 - c.signingKeyLen, c.signingKeyLen));
      EXPECT_EQ(id.GetSigningKeyType(), c.signingType);
      EXPECT_EQ(id.GetCryptoKeyType(), c.cryptoType);
    };
    // The same bytes are checked after parsing, after copy construction and after assignment,
    // since each of them has to carry over the form in which the filler is kept.
    auto pooled = NewIdentity(buf.data(), buf.size());
    check(*pooled);
    IdentityEx copy(*pooled);
    check(copy);
    IdentityEx assigned;
    assigned = copy;
    check(assigned);
  }
}

// Owners change the filler of their own keys in place: the bytes written
// then, and the hash recalculated, are what the identity serializes.
TEST(Identity, EditedFillerIsSerialized) {
  auto xkey = RandomBytes(32), edkey = RandomBytes(32);
  IdentityEx id(xkey.data(), edkey.data(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  auto before = Serialize(id);
  // Only bytes 32 to 255 are overwritten. The three copies in the signing area keep the old
  // filler, so the result no longer has ten equal blocks.
  std::memset(id.EditStandardIdentity().publicKey + 32, 0x5A, 224);
  // Has to come after the edit, because the hash covers the filler as well.
  id.RecalculateIdentHash();
  auto after = Serialize(id);
  EXPECT_TRUE(std::all_of(after.begin() + 32, after.begin() + 256, [](uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::equal(after.begin() + 256, after.end(), before.begin() + 256));
  EXPECT_EQ(id.GetIdentHash(), Sha256(after.data(), after.size()));
  EXPECT_EQ(std::memcmp(id.GetEncryptionPublicKey(), xkey.data(), 32), 0);
  EXPECT_EQ(std::memcmp(id.GetSigningPublicKeyBuffer(), edkey.data(), 32), 0);
}

// Public keys and signatures made by the cryptography package: the verifier
// only accepts them when the key is read from the right place, P-521's last
// four bytes from the certificate.
TEST(Identity, VerifiesSignaturesOfAnotherImplementation) {
  // The full length is 387 plus the payload: 4 bytes for the two types, and for P-521 another 4
  // for the end of its 132-byte key, which makes 395.
  struct Case {
    const char* scheme;
    uint16_t type;
    size_t fullLen, keyLen, sigLen;
  } cases[] = {
      {"ed25519", SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 391, 32, 64},
      {"p256", SIGNING_KEY_TYPE_ECDSA_SHA256_P256, 391, 64, 64},
      {"p384", SIGNING_KEY_TYPE_ECDSA_SHA384_P384, 391, 96, 96},
      {"p521", SIGNING_KEY_TYPE_ECDSA_SHA512_P521, 395, 132, 132},
  };
  std::string msg = "identity test message";
  std::string msgHex = ToHex(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(std::string("sign ") + c.scheme + " " + msgHex);
  auto res = datatest::RunPython("keyfile.py", requests);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.scheme);
    // Each answer line holds the public key and the signature in hex with a space between them.
    size_t space = res.lines[i].find(' ');
    auto pub = FromHex(res.lines[i].substr(0, space));
    auto sig = FromHex(res.lines[i].substr(space + 1));
    ASSERT_EQ(pub.size(), c.keyLen);
    ASSERT_EQ(sig.size(), c.sigLen);
    IdentityEx built(nullptr, pub.data(), c.type, CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
    auto buf = Serialize(built);
    ASSERT_EQ(buf.size(), c.fullLen);
    const uint8_t* area = buf.data() + 256;
    // A key that fits sits at the end of the 128-byte area: P-384 with 96 bytes starts 32 bytes
    // into it.
    if (c.keyLen <= 128) {
      EXPECT_EQ(std::memcmp(area + 128 - c.keyLen, pub.data(), c.keyLen), 0);
      ASSERT_NE(built.GetSigningPublicKeyBuffer(), nullptr);
      EXPECT_EQ(std::memcmp(built.GetSigningPublicKeyBuffer(), pub.data(), c.keyLen), 0);
    } else {
      // The 132-byte key is split: 128 bytes fill the area, and the last 4 follow the two types in
      // the certificate, at 387 + 4 = 391.
      EXPECT_EQ(std::memcmp(area, pub.data(), 128), 0);
      EXPECT_EQ(std::memcmp(buf.data() + 391, pub.data() + 128, 4), 0);
      EXPECT_EQ(buf[386], 8);  // certificate payload: two types and four key bytes
      // The key does not lie in one piece, so there is no single address to return. Callers have
      // to expect null for this type.
      EXPECT_EQ(built.GetSigningPublicKeyBuffer(), nullptr);
    }
    auto parsed = NewIdentity(buf.data(), buf.size());
    // The built identity and the one parsed from its bytes take different ways to their verifier,
    // so both are tried.
    for (const IdentityEx* id : {static_cast<const IdentityEx*>(&built), parsed.get()}) {
      EXPECT_EQ(id->GetSigningPublicKeyLen(), c.keyLen);
      EXPECT_EQ(id->GetSignatureLen(), c.sigLen);
      EXPECT_TRUE(id->Verify(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sig.data()));
      auto bad = sig;
      // One changed bit must be noticed; otherwise a verifier that accepts everything would pass
      // the check above.
      bad[bad.size() / 2] ^= 1;
      EXPECT_FALSE(id->Verify(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), bad.data()));
    }
    EXPECT_EQ(parsed->GetIdentHash(), built.GetIdentHash());
  }
}

TEST(Identity, ShortBuffersFailWithTheirLengths) {
  auto full = Serialize(*PrivateKeys::CreateRandomKeys(7, 4).GetPublic());
  ASSERT_EQ(full.size(), 391u);
  testutil::LogCapture cap(eLogError);
  IdentityEx id;
  // One byte less than the fixed 387, so not even the certificate header is complete.
  EXPECT_EQ(id.FromBuffer(full.data(), 386), 0u);
  EXPECT_TRUE(cap.WaitFor("Identity: Buffer length 386 is too small"));
  // Here the header is complete and announces 4 payload bytes, but 390 - 387 leaves only 3.
  EXPECT_EQ(id.FromBuffer(full.data(), 390), 0u);
  EXPECT_TRUE(cap.WaitFor("Identity: Certificate length 4 exceeds buffer length 3"));
  EXPECT_FALSE(id.HasVerifier());
  EXPECT_EQ(GetIdentityBufferLen(full.data(), 386), 0u);
  EXPECT_EQ(GetIdentityBufferLen(full.data(), 390), 0u);
}

// The quick measure must give exactly what parsing gives, trailing data or not.
TEST(Identity, BufferLenAgreesWithParser) {
  auto ed = Serialize(*PrivateKeys::CreateRandomKeys(7, 4).GetPublic());
  auto p521 = Serialize(*PrivateKeys::CreateRandomKeys(3, 4).GetPublic());
  auto nullCert = WithCertificate(CERTIFICATE_TYPE_NULL, {});
  auto opaque = WithCertificate(3, RandomBytes(20));  // stored on the heap
  struct Case {
    const char* name;
    std::vector<uint8_t> buf;
    // The number of bytes the identity takes up, or 0 when the buffer has to be rejected.
    size_t expected;
  } cases[] = {
      {"null certificate", nullCert, 387},
      {"null certificate and more", [&] { auto b = nullCert; b.resize(500, 7); return b; }(), 387},
      {"key certificate", ed, 391},
      {"key certificate and more", [&] { auto b = ed; b.resize(1000, 1); return b; }(), 391},
      {"P-521", p521, 395},
      {"P-521 cut", std::vector<uint8_t>(p521.begin(), p521.end() - 1), 0},
      {"opaque certificate", opaque, 407},
      {"too short", std::vector<uint8_t>(ed.begin(), ed.begin() + 200), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetIdentityBufferLen(c.buf.data(), c.buf.size()), c.expected);
    IdentityEx id;
    size_t n = id.FromBuffer(c.buf.data(), c.buf.size());
    EXPECT_EQ(n, c.expected);
    // A rejected buffer leaves no identity to compare.
    if (!n) continue;
    EXPECT_EQ(id.GetFullLen(), n);
    // Only the first n bytes may come back and enter the hash; what follows them in the buffer
    // belongs to somebody else.
    EXPECT_EQ(Serialize(id), std::vector<uint8_t>(c.buf.begin(), c.buf.begin() + n));
    EXPECT_EQ(id.GetIdentHash(), Sha256(c.buf.data(), n));
  }
}

// A type is read only if its two bytes are there, and counts as 0 otherwise: a payload of 0, 7, 0
// gives signing type 7 and encryption type 0. Payload bytes that cannot be used must still be
// kept, since the length and the hash depend on them.
TEST(Identity, CertificateTypesAndShortPayloads) {
  struct Case {
    const char* name;
    uint8_t certType;
    std::vector<uint8_t> payload;
    uint16_t signingType, cryptoType;
  } cases[] = {
      {"two bytes", CERTIFICATE_TYPE_KEY, {0, 7}, 7, 0},
      {"three bytes", CERTIFICATE_TYPE_KEY, {0, 7, 0}, 7, 0},
      {"one byte", CERTIFICATE_TYPE_KEY, {7}, 0, 0},
      {"not a key certificate", 1, {0, 7, 0, 4}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = WithCertificate(c.certType, c.payload);
    IdentityEx id(buf.data(), buf.size());
    EXPECT_EQ(id.GetFullLen(), buf.size());
    EXPECT_EQ(id.GetSigningKeyType(), c.signingType);
    EXPECT_EQ(id.GetCryptoKeyType(), c.cryptoType);
    EXPECT_EQ(Serialize(id), buf);
  }
}

// A P-521 certificate too short to hold the last key bytes must not make the
// verifier read past the payload; the identity gets no verifier.
TEST(Identity, P521WithoutItsKeyBytesHasNoVerifier) {
  testutil::LogCapture cap(eLogError);
  // The payload holds just the two types and lacks the 4 key bytes that P-521 stores behind them.
  auto buf = WithCertificate(CERTIFICATE_TYPE_KEY, KeyCertificate(3, 4));
  IdentityEx id(buf.data(), buf.size());
  EXPECT_EQ(id.GetFullLen(), 391u);
  EXPECT_EQ(id.GetSigningKeyType(), 3);
  EXPECT_FALSE(id.HasVerifier());
  uint8_t sig[132] = {};
  // The caller gets a plain false when there is no verifier, so it does not have to ask
  // HasVerifier first.
  EXPECT_FALSE(id.Verify(sig, 10, sig));
  EXPECT_TRUE(cap.WaitFor("Identity: Certificate length 4 is too short for signing key type 3"));
}

TEST(Identity, TypesWithoutVerifier) {
  struct Case {
    uint16_t type;
    const char* log;
  } cases[] = {
      {4, "Identity: RSA signing key type 4 is not supported"},
      {6, "Identity: RSA signing key type 6 is not supported"},
      {8, "Identity: Signing key type 8 is not supported"},
      {99, "Identity: Signing key type 99 is not supported"},
  };
  auto key = RandomBytes(128);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    testutil::LogCapture cap(eLogError);
    IdentityEx id(nullptr, key.data(), c.type, 4);
    EXPECT_TRUE(cap.WaitFor(c.log));
    EXPECT_FALSE(id.HasVerifier());
    EXPECT_EQ(id.IsRSA(), c.type <= 6);
    // Without a verifier the lengths fall back to those of type 0: 40 for the signature, 128 for
    // the public key and 20 for the private key. The certificate still carries the type that was
    // asked for.
    EXPECT_EQ(id.GetSignatureLen(), 40u);
    EXPECT_EQ(id.GetSigningPublicKeyLen(), 128u);
    EXPECT_EQ(id.GetSigningPrivateKeyLen(), 20u);
    EXPECT_FALSE(id.Verify(key.data(), 10, key.data()));
    auto buf = Serialize(id);
    ASSERT_EQ(buf.size(), 391u);
    // The signing type is the first payload field, right after the 387 fixed bytes.
    EXPECT_EQ(bufbe16toh(buf.data() + 387), c.type);
    IdentityEx parsed(buf.data(), buf.size());
    EXPECT_EQ(parsed, id);
  }
}

// Nothing of the memory an identity is built in may reach the wire: the
// signing area of a type that has no placement stays zero.
TEST(Identity, UnplacedSigningAreaIsZero) {
  // The objects are built in memory filled with 0xAA, so a byte that the constructor fails to set
  // shows up as 0xAA instead of happening to be zero.
  alignas(IdentityEx) unsigned char storage[sizeof(IdentityEx)];
  auto key = RandomBytes(132);
  auto xkey = RandomBytes(32);
  for (uint16_t type : {4, 5, 6, 8, 12, 0xFFFF}) {
    SCOPED_TRACE(type);
    std::memset(storage, 0xAA, sizeof(storage));
    auto* id = new (storage) IdentityEx(xkey.data(), key.data(), type, 4);
    const Identity standard = id->GetStandardIdentity();
    const uint8_t* area = standard.signingKey;
    EXPECT_TRUE(std::all_of(area, area + 128, [](uint8_t b) { return b == 0; }));
    // An object made by placement new has to be destroyed by hand, here before the next round
    // fills its storage again.
    id->~IdentityEx();
  }
  std::memset(storage, 0xAA, sizeof(storage));
  auto* empty = new (storage) IdentityEx();
  const Identity emptyStandard = empty->GetStandardIdentity();
  const uint8_t* all = emptyStandard;
  EXPECT_TRUE(std::all_of(all, all + 387, [](uint8_t b) { return b == 0; }));
  empty->~IdentityEx();
}

// The P-521 identity takes 395 bytes and the buffer has 394. The fixed part would fit, but the
// length must be checked before the first byte is written, and the 0x5A pattern would show a
// partial write.
TEST(Identity, ToBufferOneByteShortWritesNothing) {
  auto id = PrivateKeys::CreateRandomKeys(3, 4).GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen() - 1, 0x5A);
  EXPECT_EQ(id->ToBuffer(buf.data(), buf.size()), 0u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST(Identity, CopiesAreIndependent) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  uint8_t msg[] = "copy", sig[64];
  keys.Sign(msg, sizeof(msg), sig);
  auto original = std::make_unique<IdentityEx>(*keys.GetPublic());
  IdentityEx copy(*original);
  EXPECT_EQ(copy, *original);
  // The original is destroyed before the copy is used, so a copy that still relied on the
  // original's verifier or payload would be caught here.
  original.reset();
  EXPECT_TRUE(copy.Verify(msg, sizeof(msg), sig));

  // Long payloads live apart from the object; assignment in both directions
  // must carry the right bytes.
  auto longBuf = WithCertificate(3, RandomBytes(40));
  IdentityEx longId(longBuf.data(), longBuf.size());
  IdentityEx target(copy);
  target = longId;
  EXPECT_EQ(Serialize(target), longBuf);
  target = copy;
  EXPECT_EQ(Serialize(target), Serialize(copy));
  EXPECT_TRUE(target.Verify(msg, sizeof(msg), sig));
  IdentityEx& self = target;  // through a reference, as a caller would
  // Assigning an object to itself must not release or overwrite its payload or verifier before
  // they have been read.
  target = self;
  EXPECT_TRUE(target.Verify(msg, sizeof(msg), sig));
}

TEST(Identity, Base64) {
  auto id = PrivateKeys::CreateRandomKeys(7, 4).GetPublic();
  std::string text = id->ToBase64();
  // 391 bytes are 130 groups of three and one byte over, so 131 groups of 4 characters.
  EXPECT_EQ(text.size(), 524u);
  IdentityEx back;
  EXPECT_EQ(back.FromBase64(text), 391u);
  EXPECT_EQ(back, *id);
  // Four characters decode to only 3 bytes, which is valid Base64 but far below 387.
  EXPECT_EQ(back.FromBase64("AAAA"), 0u);
  EXPECT_EQ(back.FromBase64(""), 0u);
}

TEST(Identity, VerifierFactory) {
  struct Case {
    uint16_t type;
    size_t keyLen;  // 0: no verifier
    // Compares the concrete class, since the key length alone cannot tell type 1 from type 9, or
    // type 0 from type 10. It is null for types without a verifier, and the loop leaves before
    // calling it.
    bool (*isExpected)(const Verifier*);
  } cases[] = {
      {0, 128, [](const Verifier* v) { return dynamic_cast<const DSAVerifier*>(v) != nullptr; }},
      {1, 64, [](const Verifier* v) { return dynamic_cast<const ECDSAP256Verifier*>(v) != nullptr; }},
      {2, 96, [](const Verifier* v) { return dynamic_cast<const ECDSAP384Verifier*>(v) != nullptr; }},
      {3, 132, [](const Verifier* v) { return dynamic_cast<const ECDSAP521Verifier*>(v) != nullptr; }},
      {4, 0, nullptr},
      {5, 0, nullptr},
      {6, 0, nullptr},
      {7, 32, [](const Verifier* v) { return dynamic_cast<const EDDSA25519Verifier*>(v) != nullptr; }},
      {8, 0, nullptr},
      {9, 64, [](const Verifier* v) { return dynamic_cast<const GOSTR3410_256_Verifier*>(v) != nullptr; }},
      {10, 128, [](const Verifier* v) { return dynamic_cast<const GOSTR3410_512_Verifier*>(v) != nullptr; }},
      {11, 32, [](const Verifier* v) { return dynamic_cast<const EDDSA25519Verifier*>(v) != nullptr; }},
      {12, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto v = IdentityEx::CreateVerifier(c.type);
    if (!c.keyLen) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_TRUE(c.isExpected(v.get()));
    EXPECT_EQ(v->GetPublicKeyLen(), c.keyLen);
  }
}

// The GOST types pick their parameter sets in the signer and verifier
// factories alike.
TEST(Identity, GostKeysSignAndVerify) {
  for (uint16_t type : {9, 10}) {
    SCOPED_TRACE(type);
    auto keys = PrivateKeys::CreateRandomKeys(type, 4);
    // The serialized vector is a temporary that lives until the end of this statement, so its
    // bytes are valid during the call but not afterwards, when the identity is used to verify.
    auto parsed = NewIdentity(Serialize(*keys.GetPublic()).data(), keys.GetPublic()->GetFullLen());
    std::vector<uint8_t> sig(keys.GetSignatureLen());
    uint8_t msg[] = "gost";
    keys.Sign(msg, sizeof(msg), sig.data());
    EXPECT_TRUE(parsed->Verify(msg, sizeof(msg), sig.data()));
  }
}

TEST(Identity, EncryptorFactory) {
  // 256 bytes are what an ElGamal key takes; the X25519 types need only the first 32.
  auto key = RandomBytes(256);
  EXPECT_TRUE(std::dynamic_pointer_cast<ElGamalEncryptor>(IdentityEx::CreateEncryptor(0, key.data())));
  for (uint16_t type : {4, 5, 6, 7})
    EXPECT_TRUE(std::dynamic_pointer_cast<ECIESX25519AEADRatchetEncryptor>(
        IdentityEx::CreateEncryptor(type, key.data())));
  // The ECIES P-256 encryptor gets a generated key, because random bytes would hardly ever be a
  // point on the curve.
  uint8_t p256priv[256], p256pub[256];
  CreateECIESP256RandomKeys(p256priv, p256pub);
  EXPECT_TRUE(std::dynamic_pointer_cast<ECIESP256Encryptor>(IdentityEx::CreateEncryptor(1, p256pub)));
  testutil::LogCapture cap(eLogError);
  EXPECT_FALSE(IdentityEx::CreateEncryptor(2, key.data()));
  EXPECT_TRUE(cap.WaitFor("Identity: Unknown crypto key type 2"));

  // Without a key the identity encrypts to its own encryption area; the X25519
  // "encryption" hands that key on.
  auto id = PrivateKeys::CreateRandomKeys(7, 4).GetPublic();
  auto enc = id->CreateEncryptor(nullptr);
  ASSERT_TRUE(enc);
  uint8_t out[32];
  enc->Encrypt(nullptr, out);
  EXPECT_EQ(std::memcmp(out, id->GetEncryptionPublicKey(), 32), 0);
}

// Every record of a real reseed bundle starts with its router's identity;
// the independent reader's view of each is in routerinfos.json. The record's
// own signature, over everything before it, checks the verifier's key.
TEST(Identity, RealRouterIdentities) {
  namespace pt = boost::property_tree;
  // The top-level keys are the names of the record files, and each holds the expected values for
  // its identity.
  pt::ptree expected;
  pt::read_json(testutil::FixturesDir() + "/routerinfos.json", expected);
  size_t checked = 0;
  for (const auto& entry : expected) {
    SCOPED_TRACE(entry.first);
    const auto& ident = entry.second.get_child("identity");
    auto buf = datatest::ReadFile(testutil::FixturesDir() + "/routerinfos/" + entry.first);
    ASSERT_FALSE(buf.empty());
    size_t len = ident.get<size_t>("length");
    // The buffer holds the whole record, so this also checks that the data after the identity is
    // not counted.
    EXPECT_EQ(GetIdentityBufferLen(buf.data(), buf.size()), len);
    auto id = NewIdentity(buf.data(), buf.size());
    ASSERT_EQ(id->GetFullLen(), len);
    EXPECT_EQ(id->GetIdentHash().ToBase64(), ident.get<std::string>("hash"));
    EXPECT_EQ(id->GetSigningKeyType(), ident.get<int>("signing_type"));
    EXPECT_EQ(id->GetCryptoKeyType(), ident.get<int>("crypto_type"));
    EXPECT_EQ(id->GetSignatureLen(), ident.get<size_t>("signature_length"));
    ASSERT_EQ(id->GetSigningPublicKeyLen(), ident.get<size_t>("signing_key_length"));
    EXPECT_EQ(ToHex(id->GetSigningPublicKeyBuffer(), id->GetSigningPublicKeyLen()),
              ident.get<std::string>("signing_key"));
    size_t cryptoLen = ident.get<size_t>("crypto_key_length");
    EXPECT_EQ(ToHex(id->GetEncryptionPublicKey(), cryptoLen), ident.get<std::string>("crypto_key"));
    size_t sigLen = id->GetSignatureLen();
    // The signature is the last sigLen bytes of the record and covers all that comes before it.
    EXPECT_TRUE(id->Verify(buf.data(), buf.size() - sigLen, buf.data() + buf.size() - sigLen));
    checked++;
  }
  EXPECT_EQ(checked, 100u);  // every fixture record was read
}

TEST(Identity, PooledIdentitiesFromManyThreads) {
  auto good = Serialize(*PrivateKeys::CreateRandomKeys(7, 4).GetPublic());
  auto expectedHash = Sha256(good.data(), good.size());
  std::vector<std::thread> threads;
  // Several threads count at once, hence the atomic. The expectation itself is checked only after
  // the threads have been joined.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value, because the loop changes t while the threads run;
    // the rest outlives them and is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        // One parse in five gets only 100 bytes and fails, in a different round for each thread:
        // thread 0 starts with round 0, thread 1 with round 4. This mixes failed identities with
        // good ones. Even a failed parse must return an object, so null counts as an error, while
        // the hash is compared only for the full buffer.
        auto id = NewIdentity(good.data(), (i + t) % 5 ? good.size() : 100);
        if (!id) mismatches++;
        else if ((i + t) % 5 && id->GetIdentHash() != expectedHash) mismatches++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// One object parsed again and again, as the pool's reused identities are: the
// payload (inline, or apart from the object when longer) and the way its
// signatures are checked always follow the latest bytes.
TEST(Identity, EachParseReplacesPayloadAndVerifier) {
  auto ed = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4);
  auto p256 = PrivateKeys::CreateRandomKeys(SIGNING_KEY_TYPE_ECDSA_SHA256_P256, 4);
  uint8_t msg[] = "parse again", edSig[64], p256Sig[64];
  ed.Sign(msg, sizeof(msg), edSig);
  p256.Sign(msg, sizeof(msg), p256Sig);
  auto edBuf = Serialize(*ed.GetPublic());
  auto p256Buf = Serialize(*p256.GetPublic());
  // The order of the steps matters, because each one starts from what the step before left in the
  // object: a long payload is followed by a shorter one, a key certificate by an opaque one, and
  // the Ed25519 bytes come back later.
  struct Step {
    const char* name;
    std::vector<uint8_t> buf;
    const uint8_t* goodSig;  // null: nothing verifies
    size_t sigLen;
  } steps[] = {
      {"Ed25519", edBuf, edSig, 64},
      {"40-byte payload", WithCertificate(3, RandomBytes(40)), nullptr, 40},
      {"20-byte payload in the longer one's place", WithCertificate(3, RandomBytes(20)), nullptr,
       40},
      {"P-256", p256Buf, p256Sig, 64},
      {"100-byte payload", WithCertificate(3, RandomBytes(100)), nullptr, 40},
      {"Ed25519 again", edBuf, edSig, 64},
      {"null certificate", WithCertificate(CERTIFICATE_TYPE_NULL, {}), nullptr, 40},
  };
  // Declared outside the loop on purpose, so that all steps reuse this one object.
  IdentityEx id;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(id.FromBuffer(s.buf.data(), s.buf.size()), s.buf.size());
    EXPECT_EQ(Serialize(id), s.buf);
    EXPECT_EQ(id.GetIdentHash(), Sha256(s.buf.data(), s.buf.size()));
    EXPECT_EQ(id.GetSignatureLen(), s.sigLen);
    // Where no signature fits, the Ed25519 one is tried and must fail. Its 64 bytes are more than
    // the 40 those steps expect, so nothing is read past its end.
    EXPECT_EQ(id.Verify(msg, sizeof(msg), s.goodSig ? s.goodSig : edSig), s.goodSig != nullptr);
    if (s.goodSig)  // the other key's signature never passes
      EXPECT_FALSE(id.Verify(msg, sizeof(msg), s.goodSig == edSig ? p256Sig : edSig));
    // A copy taken after each step must carry the latest payload and nothing left from a longer
    // one.
    IdentityEx copy(id);
    EXPECT_EQ(Serialize(copy), s.buf);
  }
}
