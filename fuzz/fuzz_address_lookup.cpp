// Name-lookup datagrams as they reach port 53 and port 54: a request read by
// a resolver that knows one name, and an answer read by an address book
// with one lookup pending. The first byte picks whether the answer carries
// the pending nonce and whether it comes from the destination asked.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "FuzzCommon.h"
#include "base/ByteOrder.h"
#include "base/Mapping.h"
#include "client/AddressBook.h"
#include "client/AddressResolver.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "tests/client/AddressBookTestAccess.h"


namespace {

std::shared_ptr<i2p::client::ClientDestination> MakeDestination(boost::asio::io_context& io) {
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  return std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
}

struct Harness {
  Harness() : asker(MakeDestination(io)), owner(MakeDestination(io)), resolver(owner) {
    resolver.AddAddress("sub.web.i2p", asker->GetIdentHash());
    book.SetSharedDestinationSource([this] { return asker; });
    book.StartLookups();
    book.InsertAddress("web.i2p", owner->GetIdentHash().ToBase32() + ".b32.i2p");
  }
  // Sends nothing the fuzzer would wait for: the destinations never start,
  // and what their sends post runs here.
  void Drain() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> asker, owner;
  i2p::client::AddressResolver resolver;
  i2p::client::AddressBook book;  // never started: no files
};

Harness& Get() {
  static Harness* harness = new Harness();
  return *harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  auto& h = Get();
  uint8_t mode = data[0];
  const uint8_t* buf = data + 1;
  size_t len = size - 1;

  std::string name;
  if (i2p::client::ParseLookupRequest(buf, len, name)) {
    FUZZ_CHECK(len >= 9 && name.size() == buf[8] && len >= 9 + name.size());
    auto answer = i2p::client::MakeLookupResponse(buf, nullptr);
    FUZZ_CHECK(std::memcmp(answer.data() + 4, buf + 4, 4) == 0);
  } else {
    FUZZ_CHECK(len < 9 || len < 9u + buf[8]);
  }
  h.resolver.HandleRequest(*h.asker->GetIdentity(), 54, 53, buf, len);

  if (!i2p::client::AddressBookTestAccess::PendingNonce(h.book)) h.book.LookupAddress("sub.web.i2p");
  std::string answer(reinterpret_cast<const char*>(buf), len);
  uint32_t nonce = i2p::client::AddressBookTestAccess::PendingNonce(h.book);
  if ((mode & 1) && answer.size() >= 8) htobe32buf(&answer[4], nonce);
  auto& from = (mode & 2) ? *h.owner->GetIdentity() : *h.asker->GetIdentity();
  h.book.HandleLookupResponse(from, 53, 54, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  auto found = h.book.FindAddress("sub.web.i2p");
  // only a full answer of the asked destination with the pending nonce lands
  if (found) FUZZ_CHECK(found->IsIdentHash());
  h.Drain();
  return 0;
}
