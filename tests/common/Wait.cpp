/*
 * Repeats a test against a steady-clock deadline; a condition that already holds returns without
 * sleeping.
 */
#include "common/Wait.h"

#include <thread>

namespace testutil {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testutil
