/*
 * Hands out X25519 key pairs from a replaceable source, generating one when the source has no
 * acquire function or returns null, and passes unused pairs back to it.
 */
#include "garlic/EphemeralKeySource.h"

#include <utility>

#include "base/AtomicSharedPtr.h"

namespace i2p {
namespace garlic {

namespace {

i2p::util::AtomicSharedPtr<const EphemeralKeySource>& Current() {
  static i2p::util::AtomicSharedPtr<const EphemeralKeySource> current{
      std::make_shared<const EphemeralKeySource>()};
  return current;
}

}  // namespace

void SetEphemeralKeySource(EphemeralKeySource source) {
  Current().store(std::make_shared<const EphemeralKeySource>(std::move(source)));
}

std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() {
  // This reference keeps the source alive during the call even if SetEphemeralKeySource replaces
  // it meanwhile.
  auto source = Current().load();
  if (source->acquire) {
    auto keys = source->acquire();
    if (keys) return keys;
  }
  auto keys = std::make_shared<i2p::crypto::X25519Keys>();
  keys->GenerateKeys();
  return keys;
}

void ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> keys) {
  if (!keys) return;
  auto source = Current().load();
  // Without a reuse function the pair is simply released.
  if (source->reuse) source->reuse(std::move(keys));
}

}  // namespace garlic
}  // namespace i2p
