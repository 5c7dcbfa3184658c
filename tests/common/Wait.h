#ifndef TESTS_COMMON_WAIT_H
#define TESTS_COMMON_WAIT_H

#include <chrono>
#include <functional>

namespace testutil {

// Polls every 10 ms until pred holds or the deadline passes; the result is
// pred's last answer, so a condition met at the deadline still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline);

}  // namespace testutil

#endif
