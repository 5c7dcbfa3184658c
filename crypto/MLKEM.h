#ifndef CRYPTO_MLKEM_H
#define CRYPTO_MLKEM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace i2p {
namespace crypto {

// Index into MLKEMS; crypto-key types 5, 6 and 7 map to 0, 1 and 2.
enum MLKEMTypes { eMLKEM512 = 0, eMLKEM768, eMLKEM1024 };

struct MLKEMParameters {
  std::string_view name;  // the algorithm name
  size_t keyLen;          // encapsulation (public) key
  size_t ctLen;           // ciphertext
};

constexpr std::array<MLKEMParameters, 3> MLKEMS = {{
    {"ML-KEM-512", 800, 768},
    {"ML-KEM-768", 1184, 1088},
    {"ML-KEM-1024", 1568, 1568},
}};

constexpr size_t MLKEM_SHARED_SECRET_LEN = 32;

// One ML-KEM key: a full pair on the side that decapsulates, only the
// encapsulation key on the side that encapsulates. Failures are logged and
// leave the outputs unwritten.
class MLKEMKeys {
 public:
  explicit MLKEMKeys(MLKEMTypes type);
  ~MLKEMKeys();
  MLKEMKeys(const MLKEMKeys&) = delete;
  MLKEMKeys& operator=(const MLKEMKeys&) = delete;

  void GenerateKeys();
  // Writes GetKeyLen() bytes; nothing without a key.
  void GetPublicKey(uint8_t* pub) const;
  // Reads GetKeyLen() bytes; a key that fails validation leaves no key.
  void SetPublicKey(const uint8_t* pub);
  // Writes GetCTLen() bytes of ciphertext and the 32-byte shared secret.
  void Encaps(uint8_t* ciphertext, uint8_t* sharedSecret);
  // Reads GetCTLen() bytes; needs the key pair.
  void Decaps(const uint8_t* ciphertext, uint8_t* sharedSecret);

  size_t GetKeyLen() const { return m_KeyLen; }
  size_t GetCTLen() const { return m_CTLen; }
  void FreeKeys();

 private:
  struct Key;
  friend struct MLKEMKeysAccess;

  std::string m_Name;
  size_t m_KeyLen;
  size_t m_CTLen;
  std::unique_ptr<Key> m_Key;  // absent until generated or set
};

// Lengths for crypto-key types 5, 6 and 7; 0 for any other type.
size_t GetMLKEMPublicKeyLen(uint16_t cryptoKeyType);
size_t GetMLKEMCipherTextLen(uint16_t cryptoKeyType);
// A fresh, keyless MLKEMKeys for crypto-key types 5, 6 and 7; none otherwise.
std::unique_ptr<MLKEMKeys> CreateMLKEMKeys(uint16_t cryptoKeyType);

}  // namespace crypto
}  // namespace i2p

#endif
