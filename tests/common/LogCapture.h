#ifndef TESTS_COMMON_LOG_CAPTURE_H
#define TESTS_COMMON_LOG_CAPTURE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"

namespace testutil {

// Sends the process logger to an in-memory stream for the life of the object
// and lets a test wait for a line. The previous target is not restored: tests
// that capture should own the logger for their duration.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = eLogDebug);
  ~LogCapture();

  // True once a line containing text has been written, within the deadline.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Waits until everything queued so far has been written.
  void Flush();
  // Whether a line containing text was logged before the call (waits until
  // everything queued so far is written).
  bool Contains(const std::string& text);
  std::vector<std::string> Lines();
  void Clear();

 private:
  bool Written(const std::string& text);

  class Buf;
  std::shared_ptr<Buf> m_Buf;
};

}  // namespace testutil

#endif
