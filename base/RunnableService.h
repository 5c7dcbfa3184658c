#ifndef BASE_RUNNABLE_SERVICE_H
#define BASE_RUNNABLE_SERVICE_H

// An event loop run by one named thread, for components to inherit. This
// pulls in Boost.Asio: include it only where a service is run, never from a
// widely used header.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace i2p {
namespace util {

class RunnableService {
 public:
  explicit RunnableService(std::string_view name) : m_Name(name), m_IsRunning(false) {}
  // Owners stop the service first; this only keeps a forgotten thread from
  // taking the process down.
  virtual ~RunnableService();
  RunnableService(const RunnableService&) = delete;
  RunnableService& operator=(const RunnableService&) = delete;

  boost::asio::io_context& GetIOService() { return m_Service; }
  bool IsRunning() const { return m_IsRunning; }

  void StartIOService();
  // With stopService false the loop is not interrupted: the call returns once
  // the loop has run out of work. A plain service needs its owner to keep work
  // pending (an acceptor, socket or timer) while it runs.
  void StopIOService(bool stopService = true);
  // Cut to 15 characters, the longest thread name the system keeps.
  void SetName(std::string_view name);

 private:
  void Run();

  std::string m_Name;
  std::atomic<bool> m_IsRunning;
  std::mutex m_RestartMutex;
  std::unique_ptr<std::thread> m_Thread;
  boost::asio::io_context m_Service;
};

// Keeps its loop alive while nothing is pending, until
// StopWorkAndFinishTasks or destruction.
class RunnableServiceWithWork : public RunnableService {
 public:
  explicit RunnableServiceWithWork(std::string_view name)
      : RunnableService(name), m_Work(GetIOService().get_executor()) {}

  // Drops the work guard and lets the loop run every handler already queued
  // (and any they post) before the thread ends; returns after it has.
  void StopWorkAndFinishTasks();

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
};

}  // namespace util
}  // namespace i2p

#endif
