/*
 * Formats arguments into one log line and passes it to a process-wide logger. LogPrint checks the
 * level, builds the text on the calling thread, packs it with the time and thread id into a LogMsg
 * and hands that to the Log from Logger(). Log holds a queue, a thread and the current
 * destination, with syslog output behind a replaceable SyslogSink. ThrowFatal formats the same way
 * but calls a settable hook instead.
 */
#ifndef BASE_LOG_H
#define BASE_LOG_H

#include <atomic>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/Queue.h"

// Lower numbers are more severe, so a threshold admits its own level and those numbered below it.
// eNumLogLevels is 6 and sizes g_LogLevelStr.
enum LogLevel : int {
  eLogNone = 0,
  eLogCritical,
  eLogError,
  eLogWarning,
  eLogInfo,
  eLogDebug,
  eNumLogLevels
};

enum LogType { eLogStdout = 0, eLogStream, eLogFile, eLogSyslog };

namespace i2p {
namespace log {

extern const char* const g_LogLevelStr[eNumLogLevels];
int GetSyslogPrio(LogLevel l);

struct LogMsg {
  std::time_t timestamp;
  std::string text;
  LogLevel level;
  std::thread::id tid;

  // Takes over the caller's string; tid names no thread until LogPrint fills it in.
  LogMsg(LogLevel lvl, std::time_t ts, std::string&& txt)
      : timestamp(ts), text(std::move(txt)), level(lvl) {}
};

// Where syslog lines go. The default opens and writes to the system log; tests
// install their own to see what would have been sent.
class SyslogSink {
 public:
  virtual ~SyslogSink() = default;
  virtual void Open(const std::string& ident, int option, int facility);
  virtual void Write(int priority, const std::string& line);
  virtual void Close();
};

class Log {
 public:
  Log();
  ~Log();

  LogType GetLogType() const { return m_Destination; }
  LogLevel GetLogLevel() const { return m_MinLevel.load(std::memory_order_relaxed); }

  void Start();
  void Stop();

  void SetLogLevel(const std::string& level);
  void SetTimeFormat(std::string format) { m_TimeFormat = std::move(format); }

  void SendTo(const std::string& path);
  void SendTo(std::shared_ptr<std::ostream> os);
  void SendTo(const char* ident, int facility);

  void Reopen();
  void Append(std::shared_ptr<LogMsg>& msg);

  void SetSyslogSink(std::shared_ptr<SyslogSink> sink);

 private:
  void Run();
  void Process(const std::shared_ptr<LogMsg>& msg);
  const char* TimeAsString(std::time_t ts);
  std::shared_ptr<std::ostream> CurrentStream();

  std::atomic<LogType> m_Destination;
  std::atomic<LogLevel> m_MinLevel;
  std::shared_ptr<std::ostream> m_LogStream;  // guarded by m_StreamMutex
  std::string m_Logfile;
  std::time_t m_LastTimestamp;
  char m_LastDateTime[64];
  i2p::util::Queue<std::shared_ptr<LogMsg>> m_Queue;
  std::string m_TimeFormat;
  std::atomic<bool> m_IsRunning;
  std::unique_ptr<std::thread> m_Thread;
  std::mutex m_StreamMutex;  // target switches happen between lines
  std::shared_ptr<SyslogSink> m_Syslog;
};

Log& Logger();

using ThrowFunction = std::function<void(const std::string&)>;
ThrowFunction GetThrowFunction();
void SetThrowFunction(ThrowFunction f);

}  // namespace log
}  // namespace i2p

inline bool CheckLogLevel(LogLevel level) noexcept {
  return i2p::log::Logger().GetLogLevel() >= level;
}

template <typename TValue>
void LogPrint(std::stringstream& s, TValue&& arg) noexcept {
  s << std::forward<TValue>(arg);
}

template <typename... TArgs>
void LogPrint(LogLevel level, TArgs&&... args) noexcept {
  // Tested before the stream is built, so a filtered message costs no formatting, though its
  // arguments are still evaluated at the call. With the threshold at eLogWarning (3), eLogError
  // (2) goes on and eLogInfo (4) returns.
  if (!CheckLogLevel(level)) return;
  std::stringstream ss;
  (LogPrint(ss, std::forward<TArgs>(args)), ...);
  auto msg = std::make_shared<i2p::log::LogMsg>(level, std::time(nullptr), ss.str());
  msg->tid = std::this_thread::get_id();
  i2p::log::Logger().Append(msg);
}

namespace i2p {
namespace log {

// Hands a formatted message to the process-wide fatal-error hook, if one is set.
template <typename... TArgs>
void ThrowFatal(TArgs&&... args) noexcept {
  // A local copy, so the hook tested for empty is the one called even if SetThrowFunction runs in
  // between.
  auto f = GetThrowFunction();
  if (!f) return;
  std::stringstream ss;
  (::LogPrint(ss, std::forward<TArgs>(args)), ...);
  f(ss.str());
}

}  // namespace log
}  // namespace i2p

#endif
