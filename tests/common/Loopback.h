#ifndef TESTS_COMMON_LOOPBACK_H
#define TESTS_COMMON_LOOPBACK_H

#include <cstdint>

namespace testutil {

// A TCP port on 127.0.0.1 that nothing listens on right now (0 on failure).
uint16_t FreeLoopbackPort();

}  // namespace testutil

#endif
