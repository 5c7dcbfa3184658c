#ifndef GARLIC_EPHEMERAL_KEY_SOURCE_H
#define GARLIC_EPHEMERAL_KEY_SOURCE_H

// Where the garlic layer gets its ephemeral X25519 pairs. The transports keep
// a supply of pre-generated pairs, which the router's wiring plugs in here
// while they run; until then, and whenever the plugged-in source has none, a
// pair is generated on the spot. Callable from any thread.

#include <functional>
#include <memory>

#include "crypto/X25519.h"

namespace i2p {
namespace garlic {

struct EphemeralKeySource {
  // A fresh pair; may return null, which falls back to generating one.
  std::function<std::shared_ptr<i2p::crypto::X25519Keys>()> acquire;
  // Takes back a pair the caller did not use (e.g. one with no Elligator2
  // representative, which the transports can still use).
  std::function<void(std::shared_ptr<i2p::crypto::X25519Keys>)> reuse;
};

// Replaces the source; a default-constructed one restores the built-in one.
void SetEphemeralKeySource(EphemeralKeySource source);

std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair();
void ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> keys);

}  // namespace garlic
}  // namespace i2p

#endif
