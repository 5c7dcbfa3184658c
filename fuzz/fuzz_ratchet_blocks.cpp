// The blocks of a decrypted ratchet payload on an existing session: next
// keys in both directions, acknowledgements and their requests, termination,
// cloves, options and padding. The first byte picks whether the payload came
// on a tag set of the session (as existing-session messages do) or on none
// (as a router's one-shot messages do); several next-key blocks in one
// payload drive the ratchet through its states.

#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCommon.h"
#include "FuzzGarlic.h"
#include "garlic/RatchetTagSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  uint8_t mode = data[0];
  fuzzgarlic::Endpoint endpoint;
  auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(&endpoint, false);
  uint8_t remote[32];
  std::memset(remote, 9, sizeof(remote));
  session->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, remote);
  FUZZ_CHECK(endpoint.AddECIESx25519Session(remote, session));

  std::shared_ptr<i2p::garlic::ReceiveRatchetTagSet> tagset;
  if (mode & 0x01) {
    tagset = std::make_shared<i2p::garlic::ReceiveRatchetTagSet>(session);
    static const uint8_t rootKey[32] = {3}, key[32] = {4};
    tagset->DHInitialize(rootKey, key);
    tagset->NextSessionTagRatchet();
  }
  session->HandlePayload(data + 1, size - 1, tagset, mode >> 1);

  // what the blocks left behind is usable
  auto next = session->GetNextReceiveRatchet();
  if (next) FUZZ_CHECK(next->key);
  FUZZ_CHECK(tagset || session->GetNumPendingAcks() == 0);
  session->IsResponseRequired();
  session->CleanupUnconfirmedTags();
  endpoint.CleanupExpiredTags();
  session->SetOwner(nullptr);
  return 0;
}
