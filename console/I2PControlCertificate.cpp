/*
 * Makes an RSA key and a certificate signed by that same key, stores both as PEM files and loads
 * them into the TLS context. LoadCertificate uses the files on disk when both exist and calls
 * CreateCertificateFiles otherwise; when loading fails, it tries once more with a new pair.
 * OpenSSL objects are held in Owned pointers, so an early return frees them.
 */
#include "console/I2PControlCertificate.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/FS.h"
#include "base/Log.h"
#include "base/PrivateFile.h"

namespace i2p {
namespace client {

namespace {

constexpr int KEY_BITS = 4096;
// 3650 * 86400 = 315360000, which still fits a long of 32 bits.
constexpr long VALIDITY_SECONDS = 315360000;  // 3650 days

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

std::string BioText(BIO* bio) {
  // data points into the BIO's own memory, so the text is copied while the BIO lives.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

Owned<X509> SelfSigned(EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // No version set: version 1, without extensions.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS);
  X509_set_pubkey(cert.get(), key);
  // The name belongs to the certificate: entries added through it change the certificate itself,
  // and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("A1"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(I2P_CONTROL_CERTIFICATE_ORGANIZATION), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(I2P_CONTROL_CERTIFICATE_COMMON_NAME), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate is its own authority. Signing comes
  // last because it covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), key, EVP_sha1())) return nullptr;
  return cert;
}

}  // namespace

bool CreateCertificateFiles(const std::string& certPath, const std::string& keyPath) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(KEY_BITS));
  if (!key) {
    LogPrint(eLogError, "I2PControl: Can't generate a key");
    return false;
  }
  auto cert = SelfSigned(key.get());
  if (!cert) {
    LogPrint(eLogError, "I2PControl: Can't sign the certificate");
    return false;
  }
  // Both texts are complete in memory before a file is touched, so a failure up to here leaves an
  // existing pair alone.
  Owned<BIO> certPem(BIO_new(BIO_s_mem())), keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || !PEM_write_bio_X509(certPem.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return false;
  bool ok = true;
  std::string error, text = BioText(certPem.get());
  LogPrint(eLogInfo, "I2PControl: Saving new cert to ", certPath);
  if (!i2p::fs::ReplaceFile(certPath, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error)) {
    LogPrint(eLogError, "I2PControl: Can't write cert: ", error);
    ok = false;
  }
  // The key never exists readable by others, not even for a moment.
  text = BioText(keyPem.get());
  LogPrint(eLogInfo, "I2PControl: saving cert key to ", keyPath);
  if (!i2p::fs::WritePrivateFile(keyPath, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error)) {
    LogPrint(eLogError, "I2PControl: Can't write key: ", error);
    ok = false;
  }
  // Wipes this copy of the private key before its memory is released.
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

namespace {

bool LoadPair(boost::asio::ssl::context& ctx, const std::string& certPath, const std::string& keyPath,
              std::string& error) {
  boost::system::error_code ec;
  // The certificate goes in first: OpenSSL then refuses a key of the same type that does not match
  // it.
  ctx.use_certificate_file(certPath, boost::asio::ssl::context::pem, ec);
  if (!ec) ctx.use_private_key_file(keyPath, boost::asio::ssl::context::pem, ec);
  if (ec) error = ec.message();
  return !ec;
}

}  // namespace

bool LoadCertificate(boost::asio::ssl::context& ctx, const std::string& certPath, const std::string& keyPath) {
  // One file without the other is no use, as a new certificate needs its own key: both are made
  // again.
  if (i2p::fs::Exists(certPath) && i2p::fs::Exists(keyPath)) {
    LogPrint(eLogDebug, "I2PControl: Using cert from ", certPath, " key ", keyPath);
  } else {
    LogPrint(eLogInfo, "I2PControl: Creating new certificate for control connection ", certPath, " key ", keyPath);
    CreateCertificateFiles(certPath, keyPath);
  }
  std::string error;
  if (LoadPair(ctx, certPath, keyPath, error)) return true;
  LogPrint(eLogInfo, "I2PControl: Failed to load ceritifcate: ", error, ". Recreating");
  // This replaces both files, also when they were readable but did not belong together.
  CreateCertificateFiles(certPath, keyPath);
  if (LoadPair(ctx, certPath, keyPath, error)) return true;
  LogPrint(eLogError, "I2PControl: Can't load certificates");
  return false;
}

}  // namespace client
}  // namespace i2p
