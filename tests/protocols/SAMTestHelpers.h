#ifndef TESTS_PROTOCOLS_SAM_TEST_HELPERS_H
#define TESTS_PROTOCOLS_SAM_TEST_HELPERS_H

// What the SAM tests share: a blocking loopback client whose every read has
// a deadline, and a bridge of this process on ports of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocols/sam/SAMBridge.h"

namespace samtest {

using namespace std::chrono_literals;

class SamClient {
 public:
  explicit SamClient(uint16_t port);
  // A connection accepted elsewhere, whose descriptor it takes over.
  static std::unique_ptr<SamClient> FromFd(int fd);
  ~SamClient();
  SamClient(const SamClient&) = delete;
  SamClient& operator=(const SamClient&) = delete;

  bool Connected() const { return m_Fd >= 0; }
  void Send(std::string_view bytes);
  // The next line without its line feed; nothing once the connection has
  // ended or the deadline has passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline = 20s);
  // The next n bytes, fewer when the connection ends or the deadline passes.
  std::string Read(size_t n, std::chrono::milliseconds deadline = 30s);
  // Everything until the bridge ends the connection; nothing when the
  // deadline passes first.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds deadline = 30s);
  // Whether nothing arrives within the wait (which it always waits out).
  bool Quiet(std::chrono::milliseconds wait);
  int Fd() const { return m_Fd; }
  // True when the bridge ends the connection within the deadline without
  // sending anything more.
  bool Closed(std::chrono::milliseconds deadline = 20s);
  // "HELLO VERSION" with the versions given, and the reply line.
  std::optional<std::string> Greet(const std::string& params = "MIN=3.0 MAX=3.3");
  // Sends line and a line feed, then reads the reply line.
  std::optional<std::string> Command(const std::string& line, std::chrono::milliseconds deadline = 20s);
  void Close();
  // Ends the connection both ways while another thread may still be reading
  // it: the descriptor stays open (and unchanged) until Close.
  void Shutdown();

 private:
  SamClient() = default;
  // false at the end of the connection or the deadline.
  bool Fill(std::chrono::steady_clock::time_point until);

  int m_Fd = -1;
  std::string m_Pending;
  bool m_Ended = false;
};

// A listener on 127.0.0.1 (a port of its own) for the bridge to connect to.
class Listener {
 public:
  Listener();
  ~Listener();
  uint16_t Port() const { return m_Port; }
  // The next connection, or none by the deadline.
  std::unique_ptr<SamClient> Accept(std::chrono::milliseconds deadline = 20s);

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

// A started bridge on 127.0.0.1, TCP port chosen by the system, UDP port
// free, for one test; the client context has the test options (no SAM of
// its own) and is started only by the tests that need its shared
// destination or address book.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void StartBridge(bool singleThread = true);
  void StartContext();
  uint16_t Port() const { return m_Bridge->GetTCPEndpoint().port(); }
  std::unique_ptr<SamClient> Connect();
  // A connection greeted with the versions given.
  std::unique_ptr<SamClient> Greeted(const std::string& params = "MIN=3.0 MAX=3.3");
  // Ends the connections of a session name as the bridge ends one whose
  // application has gone (a control connection that waits for its
  // destination reads nothing, so it would not see its client go).
  void EndConnections(const std::string& name);

  std::unique_ptr<i2p::client::SAMBridge> m_Bridge;
  bool m_ContextStarted = false;
};

// The value of key in a reply line ("KEY=value" words), empty when absent.
std::string ReplyValue(const std::string& line, const std::string& key);

}  // namespace samtest

#endif
