#include "client/ServiceSources.h"

#include <mutex>

namespace i2p {
namespace client {

namespace {

// Function-local, so that a registration from a static initialiser finds
// them constructed.
std::mutex& DefaultsMutex() {
  static std::mutex mutex;
  return mutex;
}
ServiceSources& Defaults() {
  static ServiceSources sources;
  return sources;
}

}  // namespace

ServiceSources GetDefaultServiceSources() {
  std::lock_guard<std::mutex> l(DefaultsMutex());
  return Defaults();
}

void SetDefaultServiceSources(ServiceSources sources) {
  std::lock_guard<std::mutex> l(DefaultsMutex());
  Defaults() = sources;
}

std::shared_ptr<ClientDestination> GetDefaultSharedDestination() {
  auto sources = GetDefaultServiceSources();
  return sources.destinations ? sources.destinations->GetSharedLocalDestination() : nullptr;
}

}  // namespace client
}  // namespace i2p
