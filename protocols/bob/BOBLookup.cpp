// The commands of a BOB session that reach into the network: "lookup",
// "lookuplocal" and "ping". "lookup" and "ping" may answer later, on the
// thread of the destination that does the work; the connection reads
// nothing meanwhile, and the pending callback holds the session.

#include <string>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "protocols/bob/BOBCommandSession.h"
#include "protocols/bob/BOBDestination.h"
#include "protocols/bob/BOBPing.h"

namespace i2p {
namespace client {

namespace {

std::string OperandString(const char* operand, size_t len) { return len ? std::string(operand, len) : std::string(); }

}  // namespace

// The current nickname's destination while it runs, else the shared one.
std::shared_ptr<ClientDestination> BOBCommandSession::GetWorkingDestination() const {
  if (m_CurrentDestination && m_CurrentDestination->IsRunning()) return m_CurrentDestination->GetLocalDestination();
  return m_Environment->GetSharedLocalDestination();
}

// The address and the working destination of "lookup" and "ping", or a
// refusal replied and nothing.
std::shared_ptr<ClientDestination> BOBCommandSession::PrepareLookup(const std::string& name,
                                                                    std::string_view emptyError,
                                                                    std::shared_ptr<const Address>& address) {
  if (name.empty()) {
    SendReplyError(emptyError);
    return nullptr;
  }
  address = m_Environment->ResolveName(name);
  if (!address) {
    SendReplyError("Address Not found");
    return nullptr;
  }
  auto destination = GetWorkingDestination();
  if (!destination) SendReplyError("No local destination");
  return destination;
}

namespace {

// By identity hash, or by the blinded key of an encrypted lease set.
void RequestLeaseSet(const std::shared_ptr<ClientDestination>& destination, const Address& address,
                     const RequestComplete& done) {
  if (address.IsIdentHash())
    destination->RequestDestination(address.identHash, done);
  else
    destination->RequestDestinationWithEncryptedLeaseSet(address.blindedPublicKey, done);
}

}  // namespace

void BOBCommandSession::LookupCommandHandler(const char* operand, size_t len) {
  auto name = OperandString(operand, len);
  LogPrint(eLogDebug, "BOB: lookup ", name);
  std::shared_ptr<const Address> address;
  auto destination = PrepareLookup(name, "empty lookup address", address);
  if (!destination) return;
  if (address->IsIdentHash()) {
    if (auto leaseSet = destination->FindLeaseSet(address->identHash)) {
      SendReplyOK(leaseSet->GetIdentity()->ToBase64());
      return;
    }
  }
  RequestLeaseSet(destination, *address, [self = shared_from_this()](std::shared_ptr<data::LeaseSet> leaseSet) {
    if (leaseSet)
      self->SendReplyOK(leaseSet->GetIdentity()->ToBase64());
    else
      self->SendReplyError("LeaseSet Not found");
  });
}

void BOBCommandSession::LookupLocalCommandHandler(const char* operand, size_t len) {
  auto name = OperandString(operand, len);
  LogPrint(eLogDebug, "BOB: lookup local ", name);
  if (name.empty()) {
    SendReplyError("empty lookup address");
    return;
  }
  auto address = m_Environment->ResolveName(name);
  if (!address) {
    SendReplyError("Address Not found");
    return;
  }
  auto leaseSet = address->IsIdentHash() ? m_Environment->FindLocalLeaseSet(address->identHash) : nullptr;
  if (leaseSet)
    SendReplyOK(leaseSet->GetIdentity()->ToBase64());
  else
    SendReplyError("Local LeaseSet Not found");
}

void BOBCommandSession::PingCommandHandler(const char* operand, size_t len) {
  auto name = OperandString(operand, len);
  LogPrint(eLogDebug, "BOB: ping ", name);
  std::shared_ptr<const Address> address;
  auto destination = PrepareLookup(name, "empty ping address", address);
  if (!destination) return;
  auto self = shared_from_this();
  if (address->IsIdentHash()) {
    if (auto leaseSet = destination->FindLeaseSet(address->identHash)) {
      destination->Post([self, leaseSet] { self->SendPing(leaseSet); });
      return;
    }
  }
  RequestLeaseSet(destination, *address,
                  [self](std::shared_ptr<data::LeaseSet> leaseSet) { self->SendPing(std::move(leaseSet)); });
}

// On the working destination's thread.
void BOBCommandSession::SendPing(std::shared_ptr<const data::LeaseSet> leaseSet) {
  if (!leaseSet) {
    SendReplyError("LeaseSet Not found");
    return;
  }
  // chosen again: the nickname may have stopped meanwhile
  auto destination = GetWorkingDestination();
  if (!destination) {
    SendReplyError("No local destination");
    return;
  }
  if (!destination->GetService().get_executor().running_in_this_thread()) {
    // its timer and its pong handler belong to that destination's thread
    destination->Post([self = shared_from_this(), leaseSet] { self->SendPing(leaseSet); });
    return;
  }
  auto streaming = destination->GetStreamingDestination();
  if (!streaming) {
    SendReplyError("No streaming destination");
    return;
  }
  auto ping = std::make_shared<BOBPing>(destination, streaming,
                                        [self = shared_from_this()](bool ok, const std::string& text) {
                                          if (ok)
                                            self->SendReplyOK(text);
                                          else
                                            self->SendReplyError(text);
                                        });
  {
    std::lock_guard<std::mutex> l(m_SocketMutex);
    m_PendingPing = ping;
  }
  ping->Send(std::move(leaseSet));
}

}  // namespace client
}  // namespace i2p
