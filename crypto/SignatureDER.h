#ifndef CRYPTO_SIGNATURE_DER_H
#define CRYPTO_SIGNATURE_DER_H

// OpenSSL signs DSA and ECDSA into DER (a sequence of the two integers r and
// s); on the wire they are fixed-width big-endian halves r || s.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

// Writes r and s of the DER signature as half bytes each. False when the DER is
// malformed or a number does not fit.
bool DERToSignature(const uint8_t* der, size_t derLen, uint8_t* signature, size_t half);

// The DER form of r || s (half bytes each) into der; its length, or 0 when it
// does not fit in derLen bytes. Leading zero bytes of the halves disappear.
size_t SignatureToDER(const uint8_t* signature, size_t half, uint8_t* der, size_t derLen);

}  // namespace crypto
}  // namespace i2p

#endif
