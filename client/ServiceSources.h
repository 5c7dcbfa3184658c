#ifndef CLIENT_SERVICE_SOURCES_H
#define CLIENT_SERVICE_SOURCES_H

// What a local service asks of its surroundings: names resolved to
// addresses, and the destinations it runs on. The client context provides
// both for the services it builds; a service made elsewhere (a test, say)
// is handed its own.

#include <cstdint>
#include <memory>
#include <string>

#include "data/Tag.h"

namespace i2p {
namespace client {

class ClientDestination;
struct Address;

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Empty when the name does not resolve (yet: a lookup may have started).
  virtual std::shared_ptr<const Address> ResolveName(const std::string& name) = 0;
};

class DestinationSource {
 public:
  virtual ~DestinationSource() = default;
  // A new destination with fresh keys of this signing type, started.
  virtual std::shared_ptr<ClientDestination> MakeTransientDestination(uint16_t sigType) = 0;
  virtual std::shared_ptr<ClientDestination> GetSharedLocalDestination() const = 0;
  // After a destination took new keys: its registration follows them.
  virtual bool ReplaceLocalDestinationHash(const data::IdentHash& oldHash, const data::IdentHash& newHash) = 0;
};

// Either may be empty: a service then resolves only literal addresses and
// makes no destination of its own.
struct ServiceSources {
  NameResolver* names = nullptr;
  DestinationSource* destinations = nullptr;
};

// What services use when they are given nothing else: the client
// context's, once it exists. Safe from any thread.
ServiceSources GetDefaultServiceSources();
void SetDefaultServiceSources(ServiceSources sources);
// The default sources' shared local destination; empty without one.
std::shared_ptr<ClientDestination> GetDefaultSharedDestination();

}  // namespace client
}  // namespace i2p

#endif
