/*
 * Turns certificate text into an RSA public key in three steps: PEM to DER bytes, DER to an X.509
 * object, then the key out of that. A step that fails sets error and returns null, and OpenSSL's
 * error queue is emptied after each one so that no stale entry misleads later calls on the thread.
 */
#include "launcher/CertKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

#include "launcher/FileOps.h"

namespace quillgate {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

void FreeOpenSSL(unsigned char* p) { OPENSSL_free(p); }
void FreeOpenSSLChars(char* p) { OPENSSL_free(p); }

}  // namespace

PublicKey PublicKeyFromPem(std::string_view pem, std::string& error) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT32_MAX))));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // any block type: the label is not checked
  int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
  std::unique_ptr<char, Deleter<char, FreeOpenSSLChars>> n(name), h(header);
  std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpenSSL>> d(data);
  ERR_clear_error();
  if (ok != 1) {
    error = "no se pudo decodificar el PEM del certificado";
    return nullptr;
  }
  // d2i_X509 moves p past what it parsed while data stays at the start; comparing p with data +
  // len then refuses a block with bytes after the certificate.
  const unsigned char* p = data;
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(d2i_X509(nullptr, &p, len));
  ERR_clear_error();
  if (!cert || p != data + len) {
    error = "x509: certificado mal formado";
    return nullptr;
  }
  // This is a reference of its own, so the key outlives cert; it is freed here on refusal,
  // otherwise by the returned pointer's deleter.
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    error = "la clave publica no es RSA";
    return nullptr;
  }
  return PublicKey(key, EVP_PKEY_free);
}

PublicKey LoadPublicKeyFromCert(const std::string& certPath, std::string& error) {
  std::string pem;
  if (!ReadWholeFile(certPath, pem, error)) return nullptr;
  return PublicKeyFromPem(pem, error);
}

}  // namespace quillgate
