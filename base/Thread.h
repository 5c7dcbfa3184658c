#ifndef BASE_THREAD_H
#define BASE_THREAD_H

namespace i2p {
namespace util {

// Names the calling thread as the system shows it (cut to 15 characters).
void SetThreadName(const char* name);

}  // namespace util
}  // namespace i2p

#endif
