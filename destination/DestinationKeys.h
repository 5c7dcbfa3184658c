#ifndef DESTINATION_DESTINATION_KEYS_H
#define DESTINATION_DESTINATION_KEYS_H

// The encryption keys of a client destination: one pair per crypto type,
// kept for a public destination in "destinations/<b32>.<type>.dat" (the
// public key, then the private key, raw; an older 512-byte layout of two
// 256-byte halves is read for type 4 too), the order in which a lease set
// lists them, and the key that opens a garlic block of a given type.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "crypto/CryptoKey.h"
#include "data/Tag.h"

namespace i2p {
namespace client {

using EncryptionKeys = std::map<uint16_t, std::shared_ptr<i2p::crypto::LocalEncryptionKey> >;

std::string GetTemporaryKeysPath(const data::IdentHash& ident, uint16_t cryptoType);

// Reads key from its file, or makes a fresh pair and writes it (a failed
// write is logged and the fresh pair used anyway). The decryptor is left to
// the caller.
void LoadOrCreateTemporaryKeys(const data::IdentHash& ident, i2p::crypto::LocalEncryptionKey& key);
// false when the file is missing or too short.
bool ReadTemporaryKeys(const std::string& path, i2p::crypto::LocalEncryptionKey& key);

// With several keys: the preferred type first (when present), then the
// others by descending type.
std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey> > OrderLeaseSetKeys(
    const EncryptionKeys& keys, uint16_t preferredType);

// The highest key when it has cryptoType, else the key of cryptoType, else
// the highest; null without keys.
std::shared_ptr<i2p::crypto::LocalEncryptionKey> ChooseDecryptionKey(const EncryptionKeys& keys,
                                                                     uint16_t cryptoType);

}  // namespace client
}  // namespace i2p

#endif
