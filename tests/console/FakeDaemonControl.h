#ifndef TESTS_CONSOLE_FAKE_DAEMON_CONTROL_H
#define TESTS_CONSOLE_FAKE_DAEMON_CONTROL_H

#include <atomic>

#include "console/DaemonControl.h"

namespace testutil {

// Counts what the console asks of the daemon; safe to call from any thread.
struct DaemonControlCalls {
  std::atomic<int> stops{0}, intervalSets{0}, lastInterval{-1};
};

class FakeDaemonControl : public i2p::util::DaemonControl {
 public:
  FakeDaemonControl(DaemonControlCalls& calls, int secondsLeft) : m_Calls(calls), m_SecondsLeft(secondsLeft) {}

  void StopNow() override { m_Calls.stops++; }
  void SetGracefulShutdownInterval(int seconds) override {
    m_Calls.intervalSets++;
    m_Calls.lastInterval = seconds;
  }
  int GetGracefulShutdownInterval() const override { return m_SecondsLeft; }
  bool IsRunning() const override { return m_Calls.stops == 0; }

 private:
  DaemonControlCalls& m_Calls;
  const int m_SecondsLeft;
};

}  // namespace testutil

#endif
