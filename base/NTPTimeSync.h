#ifndef BASE_NTP_TIME_SYNC_H
#define BASE_NTP_TIME_SYNC_H

// Sets the network clock's correction from an SNTP server, at start and then
// every few hours, on a "Timesync" thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace i2p {
namespace util {

// The kinds of address the router can reach; asked before every query, since
// the transports may switch families while the router runs.
struct NTPReachability {
  bool v4 = false;
  bool v6 = false;    // IPv6 outside the Yggdrasil range
  bool mesh = false;  // Yggdrasil IPv6
};
using NTPReachabilityFn = std::function<NTPReachability()>;

class NTPTimeSync {
 public:
  struct Settings {
    std::vector<std::string> servers;  // an empty list counts as one empty name
    uint16_t port = 123;
    std::chrono::milliseconds syncInterval = std::chrono::hours(72);
    // The reply is waited for in this many steps of this length.
    int replyPolls = 10;
    std::chrono::milliseconds replyPollInterval = std::chrono::seconds(1);
  };

  // Servers and interval from options nettime.ntpservers and
  // nettime.ntpsyncinterval. Without a reachability function no address
  // counts as reachable.
  explicit NTPTimeSync(NTPReachabilityFn reachable);
  NTPTimeSync(Settings settings, NTPReachabilityFn reachable);
  ~NTPTimeSync();

  NTPTimeSync(const NTPTimeSync&) = delete;
  NTPTimeSync& operator=(const NTPTimeSync&) = delete;

  void Start();
  void Stop();

  // One query to one server; blocks the caller until a reply arrives or the
  // wait runs out. A valid reply replaces the clock's correction.
  void SyncTimeWithNTP(const std::string& address);

  static Settings SettingsFromOptions();
  // Split at every comma, empty items kept: "" gives one empty name.
  static std::vector<std::string> SplitServerList(const std::string& list);
  // The first endpoint with a specified address of a reachable kind.
  static std::optional<boost::asio::ip::udp::endpoint> PickEndpoint(
      const std::vector<boost::asio::ip::udp::endpoint>& endpoints, const NTPReachability& r);

 private:
  void Run();
  void Sync();

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  boost::asio::io_context m_Service;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work;
  boost::asio::steady_timer m_Timer;
  Settings m_Settings;
  NTPReachabilityFn m_Reachable;
};

}  // namespace util
}  // namespace i2p

#endif
