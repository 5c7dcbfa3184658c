#ifndef DAEMON_DAEMON_H
#define DAEMON_DAEMON_H

// The router's life cycle: initialisation from the options, the start and stop
// of every service in a fixed order, and the main loop with its signals.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace i2p {
namespace util {

class Daemon_Singleton_Private;

class Daemon_Singleton {
 public:
  virtual bool init(int argc, char* argv[], std::shared_ptr<std::ostream> logstream);
  virtual bool init(int argc, char* argv[]);
  virtual bool start();
  virtual bool stop();
  virtual void run() {}
  virtual int GetGracefulShutdownInterval() const { return 0; }
  virtual ~Daemon_Singleton();

  bool IsService() const;
  void setDataDir(const std::string& path);

  std::atomic<bool> isDaemon{false};
  std::atomic<bool> running{true};

 protected:
  Daemon_Singleton();

 private:
  void StartTimeSync();
  void StopTimeSync();

  std::unique_ptr<Daemon_Singleton_Private> d;
  std::string m_DataDir;
};

class DaemonUnix : public Daemon_Singleton {
 public:
  static DaemonUnix& Instance() {
    static DaemonUnix instance;
    return instance;
  }

  bool start() override;
  bool stop() override;
  void run() override;
  int GetGracefulShutdownInterval() const override { return gracefulShutdownInterval; }

  // What a received signal does; runs on the main thread, never in the
  // signal handler itself.
  void HandleSignal(int sig);

  std::atomic<int> gracefulShutdownInterval{0};  // seconds left, 0 when none

 private:
  DaemonUnix() = default;

  std::string pidfile;
  int pidFH = -1;
};

// One second of the main loop during a graceful shutdown: counts the interval
// down and tells whether the loop ends (time is up, or no transit tunnel is
// left). Outside a graceful shutdown it does nothing and returns false.
bool GracefulShutdownTick(std::atomic<int>& interval, const std::function<int()>& countTransit);

// Applies option `bandwidth` to the router context.
void ApplyBandwidthOption(const std::string& bandwidth, bool floodfill);
// The transit tunnel limit: at least 2; doubled for a floodfill that kept the default.
uint32_t TransitTunnelLimit(uint32_t option, bool isDefault, bool floodfill);

// Applies the trust.* options: route restrictions to families and routers, hidden mode.
void ApplyTrustOptions();

// Status summary for a windowed front end, with formats of its own: the web
// console's main page words status, uptime and traffic differently.
void PrintMainWindowText(std::ostream& s);
void ShowNetworkStatus(std::ostream& s, int status, bool testing, int error);
void ShowUptime(std::ostream& s, int seconds);
void ShowTransfered(std::ostream& s, size_t transfer);

}  // namespace util
}  // namespace i2p

#endif
