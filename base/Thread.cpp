#include "base/Thread.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace i2p {
namespace util {

void SetThreadName(const char* name) {
  // The kernel refuses names longer than 15 characters outright.
  std::string n(name ? name : "");
  if (n.size() > 15) n.resize(15);
#if defined(__APPLE__)
  pthread_setname_np(n.c_str());
#else
  pthread_setname_np(pthread_self(), n.c_str());
#endif
}

}  // namespace util
}  // namespace i2p
