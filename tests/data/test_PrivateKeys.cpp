#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "DataTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "crypto/SignatureDSA.h"
#include "crypto/SignatureECDSA.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/SignatureGost.h"
#include "data/PrivateKeys.h"

using namespace i2p::data;
using namespace i2p::crypto;
using datatest::FromHex;
using datatest::ToHex;

namespace {

std::vector<uint8_t> Serialize(const PrivateKeys& keys) {
  std::vector<uint8_t> buf(keys.GetFullLen());
  EXPECT_EQ(keys.ToBuffer(buf.data(), buf.size()), buf.size());
  return buf;
}

uint32_t Now() { return static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()); }

// The whole signing public key, P-521's last bytes taken from the certificate.
std::vector<uint8_t> SigningKeyOf(const IdentityEx& id) {
  size_t len = id.GetSigningPublicKeyLen();
  if (id.GetSigningPublicKeyBuffer())
    return std::vector<uint8_t>(id.GetSigningPublicKeyBuffer(), id.GetSigningPublicKeyBuffer() + len);
  const Identity standard = id.GetStandardIdentity();
  std::vector<uint8_t> key(standard.signingKey, standard.signingKey + 128);
  key.insert(key.end(), id.GetExtendedBuffer() + 4, id.GetExtendedBuffer() + 4 + len - 128);
  return key;
}

// A key file of owner's identity whose offline block (transient key of type,
// valid until expires) was signed by signer's long-term key.
std::vector<uint8_t> OfflineFile(const PrivateKeys& owner, const PrivateKeys& signer, uint16_t type,
                                 uint32_t expires) {
  auto offline = signer.CreateOfflineKeys(type, expires);
  auto id = owner.GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen() + owner.GetPrivateKeyLen());
  id->ToBuffer(buf.data(), buf.size());
  std::memcpy(buf.data() + id->GetFullLen(), owner.GetPrivateKey(), owner.GetPrivateKeyLen());
  buf.resize(buf.size() + id->GetSigningPrivateKeyLen(), 0);
  const auto& block = offline.GetOfflineSignature();
  buf.insert(buf.end(), block.begin(), block.end());
  auto tv = IdentityEx::CreateVerifier(type);
  buf.insert(buf.end(), offline.GetSigningPrivateKey(),
             offline.GetSigningPrivateKey() + tv->GetPrivateKeyLen());
  return buf;
}

// Signature of keys over msg, verified as the other side would: with the
// identity, or with the transient key published in the block.
bool SignatureVerifies(const PrivateKeys& keys, const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> sig(keys.GetSignatureLen());
  keys.Sign(msg.data(), msg.size(), sig.data());
  if (!keys.IsOfflineSignature()) return keys.GetPublic()->Verify(msg.data(), msg.size(), sig.data());
  const auto& block = keys.GetOfflineSignature();
  auto v = IdentityEx::CreateVerifier(bufbe16toh(block.data() + 4));
  v->SetPublicKey(block.data() + 6);
  return v->Verify(msg.data(), msg.size(), sig.data());
}

}  // namespace

// Key files of each layout, read back by the
// independent reader, which also derives every public key from its private
// key and checks the offline block's signature.
TEST(PrivateKeys, KeyFilesReadIndependently) {
  auto router = PrivateKeys::CreateRandomKeys(7, 4);
  struct Case {
    const char* name;
    PrivateKeys keys;
    size_t len;
    bool encryptionKeyChecked;
    bool offline;
  } cases[] = {
      {"Ed25519 and X25519 destination", PrivateKeys::CreateRandomKeys(7, 4, true), 455, false, false},
      {"Ed25519 and X25519 router", router, 455, true, false},
      {"Ed25519 with an Ed25519 transient key", router.CreateOfflineKeys(7, Now() + 3600), 589, true, true},
      {"DSA and ElGamal", PrivateKeys::CreateRandomKeys(0), 663, true, false},
      {"P-521 and ECIES-P256", PrivateKeys::CreateRandomKeys(3, 1), 395 + 256 + 66, true, false},
      {"P-256 with a P-521 transient key",
       PrivateKeys::CreateRandomKeys(1, 4).CreateOfflineKeys(3, Now() + 60),
       391 + 32 + 32 + 6 + 132 + 64 + 66, true, true},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back("keyfile " + ToHex(Serialize(c.keys)));
  auto res = datatest::RunPython("keyfile.py", requests);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto facts = datatest::ParseFacts(res.lines[i]);
    auto buf = Serialize(c.keys);
    EXPECT_EQ(buf.size(), c.len);
    EXPECT_EQ(facts["len"], std::to_string(c.len));
    EXPECT_EQ(facts["identity_len"], std::to_string(c.keys.GetPublic()->GetFullLen()));
    EXPECT_EQ(facts["hash"], c.keys.GetPublic()->GetIdentHash().ToBase64());
    EXPECT_EQ(facts["signing_key_ok"], "1");
    if (c.encryptionKeyChecked) {
      EXPECT_EQ(facts["encryption_key_ok"], "1");
    }
    EXPECT_EQ(facts["offline"], c.offline ? "1" : "0");
    EXPECT_EQ(c.keys.IsOfflineSignature(), c.offline);
    if (c.offline) {
      EXPECT_EQ(facts["block_ok"], "1");
    }

    PrivateKeys back;
    ASSERT_EQ(back.FromBuffer(buf.data(), buf.size()), c.len);
    EXPECT_EQ(Serialize(back), buf);
    std::string text = back.ToBase64();
    EXPECT_EQ(text.size(), (c.len + 2) / 3 * 4);
    PrivateKeys fromText;
    ASSERT_EQ(fromText.FromBase64(text), c.len);
    EXPECT_EQ(Serialize(fromText), buf);
    EXPECT_TRUE(SignatureVerifies(fromText, {1, 2, 3, 4}));
  }
}

TEST(PrivateKeys, OfflineLayoutAndSigning) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4, true);
  auto offline = keys.CreateOfflineKeys(7, Now() + 3600);
  auto buf = Serialize(offline);
  ASSERT_EQ(buf.size(), 589u);
  EXPECT_EQ(ToHex(keys.GetPublic()->GetIdentHash(), 32), ToHex(offline.GetPublic()->GetIdentHash(), 32));
  EXPECT_TRUE(std::all_of(buf.begin() + 423, buf.begin() + 455, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(bufbe16toh(buf.data() + 459), 7);
  EXPECT_EQ(offline.GetOfflineSignature().size(), 4u + 2 + 32 + 64);
  EXPECT_EQ(offline.GetSignatureLen(), 64u);
  // Signing uses the transient key, so the identity's key does not verify it.
  std::vector<uint8_t> msg{9, 8, 7};
  EXPECT_TRUE(SignatureVerifies(offline, msg));
  uint8_t sig[64];
  offline.Sign(msg.data(), msg.size(), sig);
  EXPECT_FALSE(offline.GetPublic()->Verify(msg.data(), msg.size(), sig));
}

// The same block is checked in key files and, by ProcessOfflineSignature,
// inside records; both readers must agree on every row.
TEST(PrivateKeys, OfflineSignatureTable) {
  auto owner = PrivateKeys::CreateRandomKeys(7, 4, true);
  auto stranger = PrivateKeys::CreateRandomKeys(7, 4, true);
  struct Case {
    const char* name;
    int expiryDelta;
    bool ownSigner;
    uint16_t transientType;
    bool accepted;
    const char* log;
  } cases[] = {
      {"expires this second", 0, true, 7, true, nullptr},
      {"expires in an hour", 3600, true, 1, true, nullptr},
      {"expired a second ago", -1, true, 7, false, "Identity: Offline signature expired"},
      {"signed by another key", 3600, false, 7, false, "Identity: Offline signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture cap(eLogError);
    // A row about "now" must not straddle a second boundary.
    std::vector<uint8_t> file;
    size_t read = 0, offset = 0;
    std::shared_ptr<Verifier> fromRecord;
    size_t blockLen = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
      uint32_t start = Now();
      file = OfflineFile(owner, c.ownSigner ? owner : stranger, c.transientType, start + c.expiryDelta);
      PrivateKeys keys;
      read = keys.FromBuffer(file.data(), file.size());
      // The block inside a record, followed by the rest of the record.
      size_t blockStart = owner.GetPublic()->GetFullLen() + owner.GetPrivateKeyLen() +
                          owner.GetPublic()->GetSigningPrivateKeyLen();
      auto tv = IdentityEx::CreateVerifier(c.transientType);
      blockLen = 6 + tv->GetPublicKeyLen() + owner.GetSignatureLen();
      std::vector<uint8_t> record(file.begin() + blockStart, file.begin() + blockStart + blockLen);
      record.push_back(0);
      offset = 0;
      fromRecord = ProcessOfflineSignature(owner.GetPublic(), record.data(), record.size(), offset);
      if (Now() == start) break;
    }
    EXPECT_EQ(read, c.accepted ? file.size() : 0u);
    EXPECT_EQ(fromRecord != nullptr, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(offset, blockLen);
    }
    if (c.log) {
      EXPECT_TRUE(cap.WaitFor(c.log));
    }
  }
}

TEST(PrivateKeys, ProcessOfflineSignatureBounds) {
  auto owner = PrivateKeys::CreateRandomKeys(7, 4, true);
  auto block = owner.CreateOfflineKeys(7, Now() + 600).GetOfflineSignature();
  std::vector<uint8_t> record = block;
  record.push_back(0);
  const IdentityEx* plain = owner.GetPublic().get();
  std::shared_ptr<Verifier> verifier = IdentityEx::CreateVerifier(7);
  verifier->SetPublicKey(owner.GetPublic()->GetSigningPublicKeyBuffer());
  size_t offset = 0;
  EXPECT_TRUE(ProcessOfflineSignature(plain, record.data(), record.size(), offset));
  offset = 0;
  EXPECT_TRUE(ProcessOfflineSignature(verifier, record.data(), record.size(), offset));
  // The checks are strict: the block alone, with nothing after it, fails.
  offset = 0;
  EXPECT_FALSE(ProcessOfflineSignature(plain, block.data(), block.size(), offset));
  // An unknown transient type and a cut block fail too.
  auto unknown = record;
  htobe16buf(unknown.data() + 4, 4);
  offset = 0;
  EXPECT_FALSE(ProcessOfflineSignature(plain, unknown.data(), unknown.size(), offset));
  for (size_t len : {0, 6, 7, 38, 39, 101}) {
    offset = 0;
    EXPECT_FALSE(ProcessOfflineSignature(plain, record.data(), len, offset)) << len;
  }
}

TEST(PrivateKeys, ToBufferOneByteShort) {
  auto plain = PrivateKeys::CreateRandomKeys(7, 4);
  auto offline = plain.CreateOfflineKeys(7, Now() + 600);
  for (const PrivateKeys* keys : {&plain, &offline}) {
    std::vector<uint8_t> buf(keys->GetFullLen() - 1);
    EXPECT_EQ(keys->ToBuffer(buf.data(), buf.size()), 0u);
  }
}

TEST(PrivateKeys, UpdateOfflineSignatureSwitchesTransientKey) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  auto first = keys.CreateOfflineKeys(7, Now() + 600);
  auto second = keys.CreateOfflineKeys(7, Now() + 1200);
  PrivateKeys current(first);
  current.UpdateOfflineSignature(second);
  EXPECT_EQ(current.GetOfflineSignature(), second.GetOfflineSignature());
  std::vector<uint8_t> msg{1, 1, 2, 3, 5};
  uint8_t sig[64];
  current.Sign(msg.data(), msg.size(), sig);
  auto verifierFor = [](const PrivateKeys& k) {
    std::shared_ptr<Verifier> v = IdentityEx::CreateVerifier(7);
    v->SetPublicKey(k.GetOfflineSignature().data() + 6);
    return v;
  };
  EXPECT_TRUE(verifierFor(second)->Verify(msg.data(), msg.size(), sig));
  EXPECT_FALSE(verifierFor(first)->Verify(msg.data(), msg.size(), sig));
  EXPECT_EQ(Serialize(current), Serialize(second));
}

// One object reading one key file after another must not keep the first
// file's offline block: it would write zeros in place of the second key.
TEST(PrivateKeys, ReadingPlainKeysAfterOfflineKeys) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  auto offlineFile = Serialize(keys.CreateOfflineKeys(7, Now() + 600));
  auto plainFile = Serialize(PrivateKeys::CreateRandomKeys(7, 4));
  PrivateKeys reader;
  ASSERT_EQ(reader.FromBuffer(offlineFile.data(), offlineFile.size()), offlineFile.size());
  ASSERT_TRUE(reader.IsOfflineSignature());
  ASSERT_EQ(reader.FromBuffer(plainFile.data(), plainFile.size()), plainFile.size());
  EXPECT_FALSE(reader.IsOfflineSignature());
  EXPECT_EQ(Serialize(reader), plainFile);
  EXPECT_TRUE(SignatureVerifies(reader, {4, 5, 6}));
}

TEST(PrivateKeys, OfflineKeysAreMadeFromLongTermKeysOnly) {
  testutil::LogCapture cap(eLogError);
  auto p521 = PrivateKeys::CreateRandomKeys(7, 4).CreateOfflineKeys(3, Now() + 600);
  auto again = p521.CreateOfflineKeys(7, Now() + 600);
  EXPECT_TRUE(cap.WaitFor("Identity: Can't create offline keys from offline keys"));
  EXPECT_EQ(again.GetOfflineSignature(), p521.GetOfflineSignature());
}

// Every signing type through the whole chain: generate, write, read back,
// sign, and verify with the identity of the file; where the cryptography
// package knows the scheme it verifies too.
TEST(PrivateKeys, EverySigningType) {
  const uint16_t types[] = {0, 1, 2, 3, 7, 9, 10, 11};
  std::vector<uint8_t> msg{'k', 'e', 'y', 's'};
  std::vector<std::string> requests;
  for (uint16_t type : types) {
    SCOPED_TRACE(type);
    auto keys = PrivateKeys::CreateRandomKeys(type, 4);
    EXPECT_EQ(keys.GetPublic()->GetSigningKeyType(), type);
    auto buf = Serialize(keys);
    PrivateKeys back;
    ASSERT_EQ(back.FromBuffer(buf.data(), buf.size()), buf.size());
    std::vector<uint8_t> sig(back.GetSignatureLen());
    back.Sign(msg.data(), msg.size(), sig.data());
    auto id = NewIdentity(buf.data(), buf.size());
    EXPECT_TRUE(id->Verify(msg.data(), msg.size(), sig.data()));
    requests.push_back("verify " + std::to_string(type) + " " + ToHex(SigningKeyOf(*id)) + " " +
                       ToHex(msg) + " " + ToHex(sig));
  }
  auto res = datatest::RunPython("keyfile.py", requests);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < std::size(types); i++) {
    bool gost = types[i] == 9 || types[i] == 10;
    EXPECT_EQ(res.lines[i], gost ? "na" : "1") << "type " << types[i];
  }
}

TEST(PrivateKeys, SignerFactory) {
  uint8_t priv[128] = {1};
  for (uint16_t type : {1, 2, 3, 7, 9, 10, 11}) EXPECT_TRUE(PrivateKeys::CreateSigner(type, priv)) << type;
  EXPECT_TRUE(dynamic_cast<RedDSA25519Signer*>(PrivateKeys::CreateSigner(11, priv).get()));
  struct Case {
    uint16_t type;
    const char* log;
  } none[] = {
      {0, "Identity: Signing key type 0 is not supported"},
      {5, "Identity: RSA signing key type 5 is not supported"},
      {8, "Identity: Signing key type 8 is not supported"},
  };
  for (const auto& c : none) {
    testutil::LogCapture cap(eLogError);
    EXPECT_FALSE(PrivateKeys::CreateSigner(c.type, priv)) << c.type;
    EXPECT_TRUE(cap.WaitFor(c.log));
  }
}

// A key file whose identity has no signer reads, but signs nothing: the
// output is zeros, not whatever the caller's buffer held.
TEST(PrivateKeys, KeysWithoutSignerWriteNoStaleSignature) {
  std::vector<uint8_t> key(128, 3);
  IdentityEx rsa(nullptr, key.data(), 4, 4);
  std::vector<uint8_t> file(rsa.GetFullLen());
  rsa.ToBuffer(file.data(), file.size());
  file.resize(file.size() + 32 + 20, 0x11);
  PrivateKeys keys;
  ASSERT_EQ(keys.FromBuffer(file.data(), file.size()), file.size());
  testutil::LogCapture cap(eLogError);
  std::vector<uint8_t> sig(keys.GetSignatureLen(), 0xEE);
  keys.Sign(file.data(), 10, sig.data());
  EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(cap.WaitFor("Identity: No signer for signing key type 4"));
}

TEST(PrivateKeys, NewKeysOfUnsupportedTypesAreEd25519) {
  for (uint16_t type : {4, 99}) {
    testutil::LogCapture cap(eLogWarning);
    auto keys = PrivateKeys::CreateRandomKeys(type, 4);
    EXPECT_EQ(keys.GetPublic()->GetSigningKeyType(), SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
    EXPECT_TRUE(cap.WaitFor("Identity: Signing key type " + std::to_string(type) +
                            " is not supported. Creating EdDSA"));
    EXPECT_TRUE(SignatureVerifies(keys, {1}));
  }
}

TEST(PrivateKeys, DecryptorFactory) {
  uint8_t key[256] = {7};
  auto four = PrivateKeys::CreateDecryptor(4, key);
  auto five = PrivateKeys::CreateDecryptor(5, key);
  ASSERT_TRUE(four && five);
  const auto& fourRef = *four;
  const auto& fiveRef = *five;
  EXPECT_EQ(typeid(fourRef), typeid(fiveRef));
  EXPECT_TRUE(std::dynamic_pointer_cast<ECIESX25519AEADRatchetDecryptor>(four));
  EXPECT_FALSE(PrivateKeys::CreateDecryptor(4, nullptr));
  testutil::LogCapture cap(eLogError);
  EXPECT_FALSE(PrivateKeys::CreateDecryptor(2, key));
  EXPECT_TRUE(cap.WaitFor("Identity: Unknown crypto key type 2"));
}

// The identity's encryptor and the key set's decryptor must belong together.
TEST(PrivateKeys, OwnDecryptorOpensWhatTheIdentityEncrypts) {
  for (uint16_t cryptoType : {0, 1}) {
    SCOPED_TRACE(cryptoType);
    auto keys = PrivateKeys::CreateRandomKeys(7, cryptoType);
    auto enc = keys.GetPublic()->CreateEncryptor(nullptr);
    auto dec = keys.CreateDecryptor(nullptr);
    ASSERT_TRUE(enc && dec);
    uint8_t data[CRYPTO_KEY_DATA_LEN], out[CRYPTO_KEY_DATA_LEN], block[CRYPTO_KEY_ENCRYPTED_LEN];
    for (size_t i = 0; i < sizeof(data); i++) data[i] = static_cast<uint8_t>(i);
    enc->Encrypt(data, block);
    ASSERT_TRUE(dec->Decrypt(block, out));
    EXPECT_EQ(std::memcmp(data, out, sizeof(data)), 0);
  }
}

TEST(PrivateKeys, PaddingOfEd25519Keys) {
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  uint8_t* padding = keys.GetPadding();
  ASSERT_NE(padding, nullptr);
  auto before = keys.GetPublic()->GetIdentHash();
  std::memset(padding, 0x42, 96);
  keys.RecalculateIdentHash();
  EXPECT_NE(keys.GetPublic()->GetIdentHash(), before);
  // The padding is bytes 256 to 351 of the identity, before the signing key.
  const Identity standard = keys.GetPublic()->GetStandardIdentity();
  EXPECT_TRUE(std::all_of(standard.signingKey, standard.signingKey + 96,
                          [](uint8_t b) { return b == 0x42; }));
  EXPECT_EQ(std::memcmp(standard.signingKey + 96, keys.GetPublic()->GetSigningPublicKeyBuffer(), 32), 0);
  EXPECT_TRUE(SignatureVerifies(keys, {3}));
  auto p256 = PrivateKeys::CreateRandomKeys(1, 4);
  EXPECT_EQ(p256.GetPadding(), nullptr);
}

TEST(PrivateKeys, LegacyKeys) {
  Keys legacy = CreateRandomKeys();
  PrivateKeys keys(legacy);
  EXPECT_EQ(keys.GetPublic()->GetFullLen(), 387u);
  EXPECT_EQ(std::memcmp(keys.GetPrivateKey(), legacy.privateKey, 256), 0);
  EXPECT_EQ(std::memcmp(keys.GetSigningPrivateKey(), legacy.signingPrivateKey, 20), 0);
  EXPECT_EQ(keys.GetFullLen(), 663u);
  EXPECT_TRUE(SignatureVerifies(keys, {1, 2}));
}

TEST(PrivateKeys, MalformedFilesAreRefused) {
  auto good = Serialize(PrivateKeys::CreateRandomKeys(7, 4));
  PrivateKeys keys;
  for (size_t len : {0, 100, 390, 391, 422, 454}) EXPECT_EQ(keys.FromBuffer(good.data(), len), 0u) << len;
  // All-zero signing key but no room for an offline block.
  auto zeroed = good;
  std::fill(zeroed.begin() + 423, zeroed.end(), 0);
  EXPECT_EQ(keys.FromBuffer(zeroed.data(), zeroed.size()), 0u);
  EXPECT_EQ(keys.FromBase64("not base64 at all"), 0u);
}

// Keys that never had a signing key write zeros in its slot, not whatever the
// caller's buffer held.
TEST(PrivateKeys, EmptyKeysWriteNoStaleBytes) {
  PrivateKeys empty;
  std::vector<uint8_t> buf(empty.GetFullLen(), 0xEE);
  ASSERT_EQ(empty.ToBuffer(buf.data(), buf.size()), buf.size());
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
}
