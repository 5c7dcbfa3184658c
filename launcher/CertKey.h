#ifndef LAUNCHER_CERT_KEY_H
#define LAUNCHER_CERT_KEY_H

// The operator's signing key, taken from its certificate (vantro_admin.crt):
// the first PEM block, read as a DER X.509 certificate whose public key must
// be RSA. Dates, issuer and the certificate's own signature are not looked
// at: the file is trusted as it was fetched.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillgate {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// Null with the reason on failure ("no se pudo decodificar el PEM del
// certificado", a parse error, "la clave publica no es RSA").
PublicKey PublicKeyFromPem(std::string_view pem, std::string& error);
// The same from a file; a read error is the reason too.
PublicKey LoadPublicKeyFromCert(const std::string& certPath, std::string& error);

}  // namespace quillgate

#endif
