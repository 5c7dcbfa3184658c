#ifndef DATA_FAMILY_H
#define DATA_FAMILY_H

// Router families. A member publishes its family name and an ECDSA P-256
// signature, made with the family's key, over the name followed by its ident
// hash. The registry holds the public keys of the families whose certificates
// are in the "family" folder of the certificates folder; a family is named by
// its certificate issuer's common name, less a ".family" suffix.
//
// The registry is filled once at start, before any reader exists, and only
// read afterwards, from several threads without a lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "data/Tag.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace i2p {
namespace data {

// Name plus ident hash may not exceed this, so a name has at most 68 bytes.
constexpr size_t FAMILY_MAX_SIGNED_LEN = 100;
constexpr size_t FAMILY_SIGNATURE_LEN = 64;  // r and s, 32 bytes each

class Families {
 public:
  Families() = default;
  ~Families();
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  void LoadCertificates();  // every *.crt of <certificates>/family
  void LoadCertificate(const std::string& path);

  // True when the signature text (base64 of r and s) proves the claim, and
  // also for a family without certificate, which nothing can check.
  bool VerifyFamily(const std::string& family, const IdentHash& ident,
                    std::string_view signature) const;
  int32_t GetFamilyID(const std::string& family) const;  // 0 when unknown

 private:
  std::map<std::string, std::pair<EVP_PKEY*, int32_t>> m_SigningKeys;
};

// The base64 signature text for the own router, made with the key in
// <data>/family/<family>.key; empty on any failure (logged).
std::string CreateFamilySignature(const std::string& family, const IdentHash& ident);

// The process-wide registry; the network database loads it when it starts.
Families& GetFamilies();

}  // namespace data
}  // namespace i2p

#endif
