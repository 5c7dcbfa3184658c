/*
 * Queues log messages from other threads and writes them from one logging thread to standard
 * output, a file, a stream or syslog. Append puts a message on the queue, Run takes messages off
 * it, and Process formats each for the current destination. The SendTo overloads can switch the
 * destination while the thread runs, so the stream and the syslog sink are exchanged under
 * m_StreamMutex. Stop lowers the running flag, wakes the thread and joins it, and the queue is
 * drained before the thread ends.
 */
#include "base/Log.h"

#include <syslog.h>

#include <cctype>
#include <fstream>
#include <iostream>

#include "base/Thread.h"

namespace i2p {
namespace log {

// The order must follow LogLevel, because SetLogLevel turns a matching index straight into a
// level.
const char* const g_LogLevelStr[eNumLogLevels] = {"none", "critical", "error",
                                                  "warn", "info",     "debug"};

namespace {

// Indexed by level, with the reset code in the extra slot at eNumLogLevels.
const char* const LogMsgColors[] = {
    "\033[1;32m",  // none
    "\033[1;41m",  // critical
    "\033[1;31m",  // error
    "\033[1;33m",  // warn
    "\033[1;36m",  // info
    "\033[1;34m",  // debug
    "\033[0m"      // reset
};

std::mutex g_ThrowMutex;
ThrowFunction g_ThrowFunction;

}  // namespace

int GetSyslogPrio(LogLevel l) {
  switch (l) {
    case eLogNone:
    case eLogCritical:
      return LOG_CRIT;
    case eLogError:
      return LOG_ERR;
    case eLogWarning:
      return LOG_WARNING;
    case eLogInfo:
      return LOG_INFO;
    default:
      return LOG_DEBUG;
  }
}

void SyslogSink::Open(const std::string& ident, int option, int facility) {
  // openlog keeps the pointer, so the text must outlive the log.
  static std::string s_Ident;
  s_Ident = ident;
  openlog(s_Ident.c_str(), option, facility);
}

void SyslogSink::Write(int priority, const std::string& line) {
  // The fixed format keeps percent signs in the message from being read as conversions.
  syslog(priority, "%s", line.c_str());
}

void SyslogSink::Close() { closelog(); }

Log::Log()
    : m_Destination(eLogStdout),
      m_MinLevel(eLogInfo),
      m_LastTimestamp(0),
      m_LastDateTime{},
      m_TimeFormat("%H:%M:%S"),
      m_IsRunning(false),
      m_Syslog(std::make_shared<SyslogSink>()) {}

Log::~Log() {
  // A logger still running at exit would have a thread outliving it.
  if (m_Thread) Stop();
}

void Log::Start() {
  if (m_IsRunning) return;
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

void Log::Stop() {
  // The flag must fall before the wake-up, or the thread could check it, find it still set and go
  // back to waiting.
  m_IsRunning = false;
  m_Queue.WakeUp();
  if (m_Thread) {
    // Joining first ensures that the logging thread has written its last line before the sink is
    // closed or the stream flushed below.
    m_Thread->join();
    m_Thread.reset();
  }
  switch (m_Destination) {
    case eLogSyslog:
      m_Syslog->Close();
      break;
    case eLogFile:
    case eLogStream: {
      auto s = CurrentStream();
      if (s) s->flush();
      break;
    }
    default:
      break;
  }
}

void Log::SetLogLevel(const std::string& level) {
  std::string l(level);
  for (auto& c : l) c = std::tolower(static_cast<unsigned char>(c));
  for (int i = 0; i < eNumLogLevels; i++) {
    if (l == g_LogLevelStr[i]) {
      m_MinLevel = static_cast<LogLevel>(i);
      LogPrint(eLogInfo, "Log: Logging level set to ", l);
      return;
    }
  }
  LogPrint(eLogCritical, "Log: Unknown loglevel: ", l);
}

std::shared_ptr<std::ostream> Log::CurrentStream() {
  std::lock_guard<std::mutex> l(m_StreamMutex);
  return m_LogStream;
}

void Log::SendTo(const std::string& path) {
  std::lock_guard<std::mutex> l(m_StreamMutex);
  m_LogStream.reset();
  // Append mode keeps earlier lines when the same path is opened again.
  auto flags = std::ofstream::out | std::ofstream::binary | std::ofstream::app;
  auto os = std::make_shared<std::ofstream>(path, flags);
  if (os->is_open()) {
    m_Logfile = path;
    m_Destination = eLogFile;
    m_LogStream = os;
    return;
  }
  LogPrint(eLogCritical, "Log: Can't open file ", path);
}

void Log::SendTo(std::shared_ptr<std::ostream> os) {
  std::lock_guard<std::mutex> l(m_StreamMutex);
  m_Destination = eLogStream;
  m_LogStream = std::move(os);
}

void Log::SendTo(const char* ident, int facility) {
  // At level none the call changes nothing, so the former destination stays.
  if (m_MinLevel == eLogNone) return;
  {
    std::lock_guard<std::mutex> l(m_StreamMutex);
    m_Destination = eLogSyslog;
    m_LogStream.reset();
  }
  m_Syslog->Open(ident, LOG_CONS | LOG_PID, facility);
}

void Log::SetSyslogSink(std::shared_ptr<SyslogSink> sink) {
  std::lock_guard<std::mutex> l(m_StreamMutex);
  // A null sink is replaced by a default one, so Process and Stop can use m_Syslog without a
  // check.
  m_Syslog = sink ? std::move(sink) : std::make_shared<SyslogSink>();
}

// Opening the path anew makes logging continue in a fresh file after the old one was renamed.
void Log::Reopen() {
  if (m_Destination != eLogFile) return;
  std::string path;
  {
    // The path is copied and the lock released before SendTo, which takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> l(m_StreamMutex);
    path = m_Logfile;
  }
  SendTo(path);
}

void Log::Append(std::shared_ptr<LogMsg>& msg) { m_Queue.Put(msg); }

void Log::Run() {
  i2p::util::SetThreadName("Logging");
  Reopen();
  auto drain = [this] {
    while (auto msg = m_Queue.Get()) Process(msg);
    auto s = CurrentStream();
    if (s) s->flush();
  };
  while (m_IsRunning) {
    drain();
    m_Queue.WaitWhileEmpty([this] { return m_IsRunning.load(); });
  }
  // Lines queued before the stop are still written.
  drain();
}

const char* Log::TimeAsString(std::time_t ts) {
  // Messages of the same second reuse the formatted text. The cache has no lock, so calls must
  // stay on one thread.
  if (ts != m_LastTimestamp) {
    struct tm tm;
    localtime_r(&ts, &tm);
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so it is
    // made an empty string.
    if (!strftime(m_LastDateTime, sizeof(m_LastDateTime), m_TimeFormat.c_str(), &tm))
      m_LastDateTime[0] = 0;
    m_LastTimestamp = ts;
  }
  return m_LastDateTime;
}

void Log::Process(const std::shared_ptr<LogMsg>& msg) {
  if (!msg) return;
  std::hash<std::thread::id> hasher;
  // Reduced to 0 through 999, so a prefix such as "[042] " takes six characters and fits the
  // eight-byte buffer below. Two threads may share a number.
  unsigned short short_tid = static_cast<unsigned short>(hasher(msg->tid) % 1000);
  int level = msg->level;
  // Keeps the index inside the name and colour tables.
  if (level < 0 || level >= eNumLogLevels) level = eLogDebug;
  std::shared_ptr<std::ostream> stream;
  std::shared_ptr<SyslogSink> syslogSink;
  LogType dest;
  {
    // Takes copies under the lock and writes without it, so slow output does not block SendTo, and
    // the shared pointers keep a replaced stream alive until its line is written.
    std::lock_guard<std::mutex> l(m_StreamMutex);
    dest = m_Destination;
    stream = m_LogStream;
    syslogSink = m_Syslog;
  }
  switch (dest) {
    case eLogSyslog: {
      char prefix[8];
      snprintf(prefix, sizeof(prefix), "[%03u] ", short_tid);
      syslogSink->Write(GetSyslogPrio(msg->level), prefix + msg->text);
      break;
    }
    case eLogFile:
    case eLogStream:
      if (stream)
        *stream << TimeAsString(msg->timestamp) << "@" << short_tid << "/"
                << g_LogLevelStr[level] << " - " << msg->text << std::endl;
      break;
    case eLogStdout:
    default:
      std::cout << TimeAsString(msg->timestamp) << "@" << short_tid << "/"
                << LogMsgColors[level] << g_LogLevelStr[level] << LogMsgColors[eNumLogLevels]
                << " - " << msg->text << std::endl;
      break;
  }
}

Log& Logger() {
  // Built on first use, so logging from other static initialisers is safe.
  static Log logger;
  return logger;
}

// Returns by value, so the caller runs the function outside the lock and a concurrent
// SetThrowFunction cannot change it midway.
ThrowFunction GetThrowFunction() {
  std::lock_guard<std::mutex> l(g_ThrowMutex);
  return g_ThrowFunction;
}

void SetThrowFunction(ThrowFunction f) {
  std::lock_guard<std::mutex> l(g_ThrowMutex);
  g_ThrowFunction = std::move(f);
}

}  // namespace log
}  // namespace i2p
