/*
 * Collects the process logger's output in a string that tests can search while logging goes on.
 * Buf guards the string with a mutex, and readers work on a copy taken by Snapshot. Contains and
 * Lines first call Flush, which logs a marker and polls until it shows up, while WaitFor polls
 * without a marker.
 */
#include "common/LogCapture.h"

#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

namespace testutil {

class LogCapture::Buf : public std::streambuf {
 public:
  std::string Snapshot() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Data;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Data.clear();
  }

 protected:
  // No put area is ever set, so single characters arrive here and blocks go to xsputn.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Data.push_back(static_cast<char>(ch));
    }
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Data.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex m_Mutex;
  std::string m_Data;
};

namespace {
struct BufStream : std::ostream {
  // The base class is initialised first, so b.get() is read before b is moved from. Holding the
  // pointer keeps the buffer alive as long as the stream, even if the LogCapture is gone.
  explicit BufStream(std::shared_ptr<std::streambuf> b) : std::ostream(b.get()), keep(std::move(b)) {}
  std::shared_ptr<std::streambuf> keep;
};
}  // namespace

LogCapture::LogCapture(LogLevel level) : m_Buf(std::make_shared<Buf>()) {
  auto& log = i2p::log::Logger();
  log.SendTo(std::make_shared<BufStream>(m_Buf));
  log.SetLogLevel(i2p::log::g_LogLevelStr[level]);
  log.Start();
  // Flushing before clearing keeps messages queued earlier, and the marker itself, out of the
  // capture.
  Flush();
  Clear();
}

LogCapture::~LogCapture() {
  auto& log = i2p::log::Logger();
  log.Stop();
  log.SendTo(std::shared_ptr<std::ostream>());
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (Written(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look catches text written during the final sleep, and gives a zero deadline one check.
  return Written(text);
}

void LogCapture::Flush() {
  // A marker at level none always passes; once it is out, so is all before it.
  static std::atomic<int> counter{0};
  // The growing number keeps an earlier flush's marker from satisfying this wait.
  std::string marker = "LogCapture flush " + std::to_string(++counter);
  LogPrint(eLogNone, marker);
  WaitFor(marker, std::chrono::seconds(10));
}

bool LogCapture::Written(const std::string& text) {
  return m_Buf->Snapshot().find(text) != std::string::npos;
}

bool LogCapture::Contains(const std::string& text) {
  // Everything logged before the call counts, written out yet or not.
  Flush();
  return Written(text);
}

std::vector<std::string> LogCapture::Lines() {
  Flush();
  std::vector<std::string> lines;
  std::istringstream in(m_Buf->Snapshot());
  std::string line;
  // Flush markers are left out, so callers see only what was really logged.
  while (std::getline(in, line))
    if (line.find("LogCapture flush ") == std::string::npos) lines.push_back(line);
  return lines;
}

void LogCapture::Clear() { m_Buf->Clear(); }

}  // namespace testutil
