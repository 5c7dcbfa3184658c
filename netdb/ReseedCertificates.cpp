// The reseed signers' certificates: PEM X.509 files named *.crt in the
// "reseed" folder of the certificates folder. Only each certificate's issuer
// name and RSA modulus are kept; the name is a key of the map and never
// names a file.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/FS.h"
#include "base/Log.h"
#include "crypto/BigNum.h"
#include "netdb/Reseed.h"

namespace i2p {
namespace data {

namespace {

constexpr char RESEED_CERTIFICATES_FOLDER[] = "reseed";
constexpr char RESEED_CERTIFICATE_SUFFIX[] = ".crt";
constexpr int RESEED_SIGNER_NAME_MAX = 100;  // 99 characters and the terminator

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The common name of the issuer's one-line form "/C=../CN=name/...".
bool GetIssuerCommonName(X509* cert, std::string& name) {
  char oneline[RESEED_SIGNER_NAME_MAX];
  if (!X509_NAME_oneline(X509_get_issuer_name(cert), oneline, sizeof(oneline))) return false;
  std::string text(oneline);
  auto pos = text.find("CN=");
  if (pos == std::string::npos) return false;
  pos += 3;
  auto end = text.find('/', pos);
  name = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  return true;
}

bool GetRSAModulus(X509* cert, Tag<SU3_RSA_MODULUS_LENGTH>& modulus) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  BIGNUM* n = nullptr;
  if (!key || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) || !n) return false;
  bool ok = i2p::crypto::bn2buf(n, modulus.data(), modulus.size());
  BN_free(n);
  return ok;
}

}  // namespace

void Reseeder::LoadCertificates() {
  std::string folder = i2p::fs::GetCertsDir() + i2p::fs::dirSep + RESEED_CERTIFICATES_FOLDER;
  std::vector<std::string> files;
  if (!i2p::fs::ReadDir(folder, files)) {
    LogPrint(eLogWarning, "Reseed: Can't load reseed certificates from ", folder);
    return;
  }
  int numCertificates = 0;
  for (const auto& path : files) {
    if (!EndsWith(path, RESEED_CERTIFICATE_SUFFIX)) {
      LogPrint(eLogWarning, "Reseed: Ignoring file ", path);
      continue;
    }
    LoadCertificate(path);
    numCertificates++;
  }
  LogPrint(eLogInfo, "Reseed: ", numCertificates, " certificates loaded");
}

void Reseeder::LoadCertificate(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) {
    LogPrint(eLogCritical, "Reseed: Can't open certificate file ", path);
    return;
  }
  std::string signer;
  bool hasName = GetIssuerCommonName(cert.get(), signer);
  Tag<SU3_RSA_MODULUS_LENGTH> modulus;
  modulus.Fill(0);
  if (!GetRSAModulus(cert.get(), modulus)) {
    LogPrint(eLogError, "Reseed: Can't extract RSA key from ", path);
    return;
  }
  if (!hasName) {
    LogPrint(eLogError, "Reseed: Can't find CN field in ", path);
    return;
  }
  m_SigningKeys[signer] = modulus;
}

}  // namespace data
}  // namespace i2p
