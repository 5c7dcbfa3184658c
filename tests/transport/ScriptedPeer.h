#ifndef TESTS_TRANSPORT_SCRIPTED_PEER_H
#define TESTS_TRANSPORT_SCRIPTED_PEER_H

// The far end of a proxy exchange: a thread that accepts one loopback TCP
// connection (or takes one end of a socket pair) and runs a script of reads
// and writes on it. Every read has a deadline, so a client that stops short
// ends the script instead of hanging it.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> bytes);
Bytes B(const std::string& text);
Bytes operator+(Bytes a, const Bytes& b);

class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  ScriptedPeer() = default;
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Listens on 127.0.0.1 and returns the port; the script runs once a
  // client connects (within the deadline). 0 when the socket failed. With
  // more connections, each connection but the last is closed when its script
  // ends, and the next one (within the deadline) gets the script again.
  uint16_t Listen(Script script, int connections = 1);
  // Connections accepted so far.
  int Accepted() const { return m_Accepted; }
  // Runs the script on an already connected descriptor, which it then owns.
  void Adopt(int fd, Script script);
  // Waits for the script to end.
  void Join();

  // For scripts: exactly n bytes, or fewer at end of stream or deadline.
  Bytes Read(size_t n);
  // Up to and including delimiter, or what came before end of stream.
  std::string ReadUntil(const std::string& delimiter);
  // Bytes that arrive until the other side closes.
  size_t ReadToEnd();
  bool Write(const Bytes& data);
  void Close();

 private:
  int m_Fd = -1;
  std::atomic<int> m_Accepted{0};
  std::thread m_Thread;
};

}  // namespace proxytest

#endif
