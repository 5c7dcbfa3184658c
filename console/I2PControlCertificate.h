#ifndef CONSOLE_I2P_CONTROL_CERTIFICATE_H
#define CONSOLE_I2P_CONTROL_CERTIFICATE_H

// The control interface's self-signed TLS certificate: made when missing or
// unusable, kept beside the router's other files.

#include <string>

#include <boost/asio/ssl/context.hpp>

#define I2P_CONTROL_CERTIFICATE_ORGANIZATION "vantro"
#define I2P_CONTROL_CERTIFICATE_COMMON_NAME "norvad.i2pcontrol"

namespace i2p {
namespace client {

// A new RSA key of 4096 bits and its version 1 certificate, serial 1, valid
// for 3650 days, signed with SHA-1: the certificate at certPath, the key
// (PKCS#8, unencrypted, mode 0600 whatever the umask) at keyPath. Failures
// are logged; false when either file was not written.
bool CreateCertificateFiles(const std::string& certPath, const std::string& keyPath);

// Loads the pair into ctx, making a new one when either is missing or the
// two do not load together. False, logged, when even a new pair fails.
bool LoadCertificate(boost::asio::ssl::context& ctx, const std::string& certPath, const std::string& keyPath);

}  // namespace client
}  // namespace i2p

#endif
