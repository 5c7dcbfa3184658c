/*
 * Loads or creates the encryption key pairs of a destination and picks among them. Creation first
 * tries the pair's file, choosing the layout from the key type and, for type 4, the file size; a
 * missing or unreadable file leads to a new pair written to the same path. The two selection
 * functions work on the type-ordered key map alone and do no file access.
 */
#include "destination/DestinationKeys.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/FS.h"
#include "base/Log.h"
#include "base/PrivateFile.h"

namespace i2p {
namespace client {

namespace {

constexpr size_t LEGACY_KEYS_FILE_SIZE = 512;  // two 256-byte halves
constexpr size_t LEGACY_HALF_SIZE = 256;

bool ReadExact(std::ifstream& f, uint8_t* buf, size_t len) {
  f.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(len));
  return static_cast<size_t>(f.gcount()) == len;
}

// Only the ratchet type is measured, as its files come in two layouts. The stream must be rewound
// afterwards, since the caller reads from the first byte. A failed tellg gives 0, which selects
// the plain layout.
size_t ExpectedFileLength(std::ifstream& f, const i2p::crypto::LocalEncryptionKey& key) {
  if (key.keyType == i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL) return LEGACY_KEYS_FILE_SIZE;
  if (key.keyType == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {
    f.seekg(0, std::ios::end);
    auto size = f.tellg();
    f.seekg(0, std::ios::beg);
    return size < 0 ? 0 : static_cast<size_t>(size);
  }
  return key.pub.size() + key.priv.size();
}

void WriteTemporaryKeys(const std::string& path, const i2p::crypto::LocalEncryptionKey& key) {
  std::vector<uint8_t> buf(key.pub);
  // No padding is written, so two 32-byte halves make a 64-byte file, which is read back through
  // the plain layout.
  buf.insert(buf.end(), key.priv.begin(), key.priv.end());
  std::string error;
  if (!i2p::fs::WritePrivateFile(path, buf.data(), buf.size(), error))
    LogPrint(eLogError, "Destination: Can't save keys to ", path, ": ", error);
}

}  // namespace

std::string GetTemporaryKeysPath(const data::IdentHash& ident, uint16_t cryptoType) {
  return i2p::fs::DataDirPath("destinations", ident.ToBase32() + "." + std::to_string(cryptoType) + ".dat");
}

// The caller must have sized pub and priv already, as their sizes decide how much is read. On
// false, key may be partly overwritten.
bool ReadTemporaryKeys(const std::string& path, i2p::crypto::LocalEncryptionKey& key) {
  std::ifstream f(path, std::ios::binary);
  if (!f.is_open()) return false;
  size_t len = ExpectedFileLength(f, key);
  if (len == LEGACY_KEYS_FILE_SIZE && key.pub.size() <= LEGACY_HALF_SIZE && key.priv.size() <= LEGACY_HALF_SIZE) {
    uint8_t half[LEGACY_HALF_SIZE];
    if (!ReadExact(f, half, sizeof(half))) return false;
    // Each key sits at the front of its half: with 32-byte keys, bytes 0-31 and 256-287. The rest
    // is skipped.
    std::copy(half, half + key.pub.size(), key.pub.begin());
    if (!ReadExact(f, half, sizeof(half))) return false;
    std::copy(half, half + key.priv.size(), key.priv.begin());
    return true;
  }
  return ReadExact(f, key.pub.data(), key.pub.size()) && ReadExact(f, key.priv.data(), key.priv.size());
}

void LoadOrCreateTemporaryKeys(const data::IdentHash& ident, i2p::crypto::LocalEncryptionKey& key) {
  auto path = GetTemporaryKeysPath(ident, key.keyType);
  if (i2p::fs::Exists(path)) {
    if (ReadTemporaryKeys(path, key)) return;
    LogPrint(eLogWarning, "Destination: Can't read keys from ", path);
  }
  LogPrint(eLogInfo, "Destination: Creating new temporary keys of type ", key.keyType, " for address ",
           ident.ToBase32(), ".b32.i2p");
  // A failed read may have left part of the old pair here.
  std::fill(key.pub.begin(), key.pub.end(), 0);
  std::fill(key.priv.begin(), key.priv.end(), 0);
  key.GenerateKeys();
  WriteTemporaryKeys(path, key);
}

std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey> > OrderLeaseSetKeys(
    const EncryptionKeys& keys, uint16_t preferredType) {
  std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey> > ordered;
  auto preferred = keys.find(preferredType);
  if (keys.size() > 1 && preferred != keys.end()) ordered.push_back(preferred->second);
  // Keys of types 0, 4 and 6 with 4 preferred give 4, 6, 0. A single key is listed whatever its
  // type.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (keys.size() == 1 || it->first != preferredType || preferred == keys.end()) ordered.push_back(it->second);
  return ordered;
}

std::shared_ptr<i2p::crypto::LocalEncryptionKey> ChooseDecryptionKey(const EncryptionKeys& keys,
                                                                     uint16_t cryptoType) {
  if (keys.empty()) return nullptr;
  auto highest = keys.rbegin()->second;
  if (highest->keyType == cryptoType) return highest;
  auto it = keys.find(cryptoType);
  // The result's keyType can therefore differ from cryptoType: with types 0 and 4, asking for 6
  // gives 4.
  return it != keys.end() ? it->second : highest;
}

}  // namespace client
}  // namespace i2p
