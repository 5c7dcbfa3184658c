// Name lookups by datagram: the address book's questions on port 54 of the
// shared local destination, and the resolvers that answer on port 53 of the
// local destinations that own a domain.

#include "client/AddressResolver.h"

#include <cstring>
#include <shared_mutex>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "client/AddressBook.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

namespace {

// A receiver reaches its object only through the gate: a call in progress
// holds it shared, and closing it waits for that call and makes later ones
// do nothing, so the object may go right after.
template <typename T>
struct CallGate {
  // Receivers hold it shared and Close takes it exclusively, so receivers don't block one another
  // while Close waits until none is inside. Close must not be called from within a receiver, whose
  // thread already holds this mutex.
  std::shared_mutex mutex;
  // Null once closed; read only with the mutex held.
  T* target;
  explicit CallGate(T* t) : target(t) {}
  void Close() {
    std::unique_lock<std::shared_mutex> l(mutex);
    target = nullptr;
  }
};

// The parent domain: the text after the first ".", or empty.
std::string ParentDomain(const std::string& name) {
  size_t pos = name.find('.');
  return pos == std::string::npos ? std::string() : name.substr(pos + 1);
}

}  // namespace

// An 11-byte name makes 20 bytes: the nonce at 4, the value 11 at 8, the name from 9. A name over
// 255 bytes would have its length cut to the low eight bits, so LookupAddress refuses it
// beforehand.
std::vector<uint8_t> MakeLookupRequest(uint32_t nonce, std::string_view name) {
  std::vector<uint8_t> request(LOOKUP_REQUEST_HEADER_SIZE + name.size(), 0);
  htobe32buf(request.data() + 4, nonce);
  request[8] = static_cast<uint8_t>(name.size());
  if (!name.empty()) std::memcpy(request.data() + LOOKUP_REQUEST_HEADER_SIZE, name.data(), name.size());
  return request;
}

// Each check precedes the read it covers: the first makes the length byte readable, the second the
// name. A length byte of 20 needs at least 29 bytes. Extra bytes are ignored, and name is
// untouched on failure.
bool ParseLookupRequest(const uint8_t* buf, size_t len, std::string& name) {
  if (len < LOOKUP_REQUEST_HEADER_SIZE) return false;
  size_t n = buf[8];
  if (len < LOOKUP_REQUEST_HEADER_SIZE + n) return false;
  name.assign(reinterpret_cast<const char*>(buf + LOOKUP_REQUEST_HEADER_SIZE), n);
  return true;
}

// The nonce is copied as raw bytes, with no byte-order change, so the asker gets back what it
// sent. The array starts zeroed, so a null hash leaves the zeros that HandleLookupResponse takes
// as not found.
std::array<uint8_t, LOOKUP_RESPONSE_SIZE> MakeLookupResponse(const uint8_t* request,
                                                             const i2p::data::IdentHash* hash) {
  std::array<uint8_t, LOOKUP_RESPONSE_SIZE> response{};
  std::memcpy(response.data() + 4, request + 4, 4);
  if (hash) std::memcpy(response.data() + 8, hash->data(), 32);
  return response;
}

// Checks the length only. Whether the nonce is pending and the sender was asked is for
// HandleLookupResponse to decide.
bool ParseLookupResponse(const uint8_t* buf, size_t len, uint32_t& nonce, i2p::data::IdentHash& hash) {
  if (len < LOOKUP_RESPONSE_SIZE) return false;
  nonce = bufbe32toh(buf + 4);
  hash = i2p::data::IdentHash(buf + 8);
  return true;
}

// Resolver

struct AddressResolver::Gate : CallGate<AddressResolver> {
  using CallGate::CallGate;
};

// The receiver shares ownership of the gate, not of the resolver, so a late call still finds a
// valid gate, sees the null target and returns.
AddressResolver::AddressResolver(std::shared_ptr<ClientDestination> destination)
    : m_LocalDestination(std::move(destination)), m_Gate(std::make_shared<Gate>(this)) {
  auto endpoint = m_LocalDestination->CreateDatagramDestination(true, i2p::datagram::eDatagramV1);
  endpoint->SetReceiver(
      [gate = m_Gate](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                      size_t len, const i2p::util::Mapping*) {
        std::shared_lock<std::shared_mutex> l(gate->mutex);
        if (gate->target) gate->target->HandleRequest(from, fromPort, toPort, buf, len);
      },
      ADDRESS_RESOLVER_DATAGRAM_PORT);
}

// Closing the gate waits for a HandleRequest in progress; only then are the names and the
// destination it uses destroyed. The last reference must not be dropped from within HandleRequest.
AddressResolver::~AddressResolver() {
  if (auto endpoint = m_LocalDestination->GetDatagramDestination())
    endpoint->ResetReceiver(ADDRESS_RESOLVER_DATAGRAM_PORT);
  m_Gate->Close();
}

// A repeated name replaces the earlier hash. Requests may already be arriving, since the
// constructor registers the receiver.
void AddressResolver::AddAddress(const std::string& name, const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_NamesMutex);
  m_LocalAddresses[name] = ident;
}

void AddressResolver::HandleRequest(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                    const uint8_t* buf, size_t len) {
  std::string name;
  if (len <= 8 || !ParseLookupRequest(buf, len, name)) {
    LogPrint(eLogError, "Addressbook: Address request is too short ", len);
    return;
  }
  LogPrint(eLogDebug, "Addressbook: Address request ", name);
  std::array<uint8_t, LOOKUP_RESPONSE_SIZE> response;
  {
    std::lock_guard<std::mutex> l(m_NamesMutex);
    auto it = m_LocalAddresses.find(name);
    // Built under the lock, because the hash is copied through a pointer into the map.
    response = MakeLookupResponse(buf, it != m_LocalAddresses.end() ? &it->second : nullptr);
  }
  // The ports are swapped: a question from 54 to 53 is answered from 53 to 54. An unknown name is
  // answered too, so the asker need not wait for its lookup to go stale.
  if (auto endpoint = m_LocalDestination->GetDatagramDestination())
    endpoint->SendDatagramTo(response.data(), response.size(), from.GetIdentHash(), toPort, fromPort);
}

// The address book's side

struct AddressBook::ReceiverGate : CallGate<AddressBook> {
  using CallGate::CallGate;
};

// Runs at start, before the shared destination has tunnels or a lease set,
// so no Data message reaches its endpoint while it is made.
void AddressBook::StartLookups() {
  auto destination = GetSharedDestination();
  if (!destination) return;
  auto endpoint = destination->CreateDatagramDestination(true, i2p::datagram::eDatagramV1);
  auto gate = std::make_shared<ReceiverGate>(this);
  std::shared_ptr<ReceiverGate> old;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    old = std::exchange(m_LookupGate, gate);
    // Held weakly, so the book doesn't keep a replaced destination alive. LookupAddress compares
    // it with the current shared destination before it sends.
    m_LookupDestination = destination;
    m_LookupEndpoint = endpoint;
  }
  // an answer in progress behind the old gate takes the lookups mutex
  if (old) old->Close();
  endpoint->SetReceiver(
      [gate](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const i2p::util::Mapping*) {
        std::shared_lock<std::shared_mutex> l(gate->mutex);
        if (gate->target) gate->target->HandleLookupResponse(from, fromPort, toPort, buf, len);
      },
      ADDRESS_RESPONSE_DATAGRAM_PORT);
}

// The gate is closed after the mutex is released: a response being handled holds the gate shared
// and may be waiting for this mutex, so closing under it could deadlock. Pending lookups are
// dropped without a result.
void AddressBook::StopLookups() {
  std::shared_ptr<ReceiverGate> gate;
  std::shared_ptr<i2p::datagram::DatagramDestination> endpoint;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    gate = std::move(m_LookupGate);
    endpoint = m_LookupEndpoint.lock();
    m_LookupEndpoint.reset();
    m_LookupDestination.reset();
    m_Lookups.clear();
  }
  if (endpoint) endpoint->ResetReceiver(ADDRESS_RESPONSE_DATAGRAM_PORT);
  // An answer being handled now ends before the book may go.
  if (gate) gate->Close();
}

// The caller holds m_LookupsMutex. A lookup sent at second 100 is kept at 159 and dropped at 160,
// since 100 + 60 <= 160. No timer does this; entries go when the next lookup or answer comes.
void AddressBook::ForgetStaleLookups(uint64_t now) {
  for (auto it = m_Lookups.begin(); it != m_Lookups.end();) {
    if (it->second.sent + LOOKUP_TIMEOUT <= now)
      it = m_Lookups.erase(it);
    else
      ++it;
  }
}

// Sends one question and returns, with no retry and no result for the caller. The name turns up in
// m_Addresses once HandleLookupResponse accepts an answer.
void AddressBook::LookupAddress(const std::string& address) {
  if (address.size() > MAX_LOOKUP_NAME_LENGTH) {
    LogPrint(eLogError, "Addressbook: Can't look up a name of ", address.size(), " bytes, at most ",
             MAX_LOOKUP_NAME_LENGTH, " fit a request");
    return;
  }
  // The parent's ident hash is needed twice: as the target of the datagram and as the sender the
  // answer must come from.
  auto parent = FindAddress(ParentDomain(address));
  if (!parent || !parent->IsIdentHash()) {
    LogPrint(eLogError, "Addressbook: Can't find domain for ", address);
    return;
  }
  // the answer would become a line of addresses.csv
  if (!IsStorableName(address)) {
    LogPrint(eLogError, "Addressbook: Malformed domain: ", address);
    return;
  }
  auto destination = GetSharedDestination();
  std::shared_ptr<i2p::datagram::DatagramDestination> endpoint;
  uint32_t nonce;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    // Answers come back only to the destination whose port 54 listens.
    if (!destination || m_LookupDestination.lock() != destination) return;
    endpoint = m_LookupEndpoint.lock();
    if (!endpoint) return;
    uint64_t now = m_Now();
    ForgetStaleLookups(now);
    try {
      // Drawn again while a pending lookup has the same nonce, as storing the new one would
      // overwrite it.
      do {
        i2p::crypto::RandBytes(&nonce, sizeof(nonce));
      } while (m_Lookups.count(nonce));
    } catch (const i2p::crypto::RandomSourceError&) {
      return;  // logged by the source; a guessable nonce is not sent
    }
    // Recorded before the datagram goes out: the answer is handled on the destination's thread and
    // would be ignored if it came ahead of its entry.
    m_Lookups[nonce] = {address, parent->identHash, now};
  }
  LogPrint(eLogDebug, "Addressbook: Lookup of ", address, " to ", parent->identHash.ToBase32(), " nonce=", nonce);
  auto request = MakeLookupRequest(nonce, address);
  endpoint->SendDatagramTo(request.data(), request.size(), parent->identHash, ADDRESS_RESPONSE_DATAGRAM_PORT,
                           ADDRESS_RESOLVER_DATAGRAM_PORT);
}

void AddressBook::HandleLookupResponse(const i2p::data::IdentityEx& from, uint16_t, uint16_t, const uint8_t* buf,
                                       size_t len) {
  uint32_t nonce;
  i2p::data::IdentHash hash;
  if (!ParseLookupResponse(buf, len, nonce, hash)) {
    LogPrint(eLogError, "Addressbook: Lookup response is too short ", len);
    return;
  }
  LogPrint(eLogDebug, "Addressbook: Lookup response received from ", from.GetIdentHash().ToBase32(),
           " nonce=", nonce);
  std::string name;
  {
    std::lock_guard<std::mutex> l(m_LookupsMutex);
    // Done before the search, so that an answer arriving after the timeout finds no entry.
    ForgetStaleLookups(m_Now());
    auto it = m_Lookups.find(nonce);
    if (it == m_Lookups.end()) return;
    // Another sender that guessed the nonce neither answers nor cancels the lookup.
    if (it->second.to != from.GetIdentHash()) {
      LogPrint(eLogWarning, "Addressbook: Lookup response for ", it->second.name, " from ",
               from.GetIdentHash().ToBase32(), " which was not asked");
      return;
    }
    name = std::move(it->second.name);
    // Removed with the first accepted answer, so a repeated one is ignored.
    m_Lookups.erase(it);
  }
  if (hash.IsZero()) {
    LogPrint(eLogInfo, "AddressBook: Lookup response: ", name, " not found");
    return;
  }
  {
    // Taken after m_LookupsMutex is released, so the two are not nested here. A known name gets a
    // new Address object, and holders of the old pointer keep an unchanged one.
    std::lock_guard<std::mutex> l(m_AddressBookMutex);
    m_Addresses[name] = std::make_shared<const Address>(hash);
  }
  LogPrint(eLogInfo, "Addressbook: Lookup response: ", name, " -> ", GetB32Address(hash));
}

void AddressBook::LoadLocal() {
  auto storage = GetStorage();
  if (!storage) return;
  AddressMap localAddresses;
  storage->LoadLocal(localAddresses);
  for (const auto& [name, address] : localAddresses) {
    if (!address->IsIdentHash()) continue;
    if (name.find('.') == std::string::npos) continue;
    auto parent = FindAddress(ParentDomain(name));
    if (!parent || !parent->IsIdentHash()) continue;
    auto destination = m_LocalDestinations ? m_LocalDestinations(parent->identHash) : nullptr;
    if (!destination) continue;
    // One resolver per parent hash: a second on the same destination would register on port 53
    // again.
    auto& resolver = m_Resolvers[parent->identHash];
    if (!resolver) resolver = std::make_shared<AddressResolver>(destination);
    resolver->AddAddress(name, address->identHash);
  }
}

}  // namespace client
}  // namespace i2p
