#ifndef LAUNCHER_LAUNCHER_H
#define LAUNCHER_LAUNCHER_H

// The launcher's flow: check the bundle, prepare the data folder and the
// browser profile, synchronise with the web API, start (or reuse) the
// router, wait for its console, run the browser, stop the router it started.
// Every message is Spanish and goes to standard output.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillgate {

// The router's web console, which the launcher probes and opens.
constexpr char CONSOLE_URL[] = "http://127.0.0.1:7070";
constexpr std::chrono::seconds PROBE_TIMEOUT{1};
constexpr int READINESS_PROBES = 60;
constexpr char REMOTING_NAME[] = "Brindlewood";

struct Settings {
  std::string apiBase;    // the operator's web API, https
  std::string apiCaFile;  // empty: the system's roots
  // Between two readiness probes, and between two background cycles.
  std::chrono::milliseconds readinessPause{std::chrono::seconds(1)};
  std::chrono::milliseconds cyclePause{std::chrono::seconds(60)};
  // Starts the background task for the data folder; unset, a detached
  // thread that lives until the process ends.
  std::function<void(const std::string& dataDir)> startBackground;
  // For a test that runs the flow in its own process: the bundle's program
  // folder in place of the running program's. The programs leave it empty.
  std::string programDir;
};

// The 21 options the router is started with.
std::vector<std::string> RouterArguments(const std::string& dataDir);
// The browser's four.
std::vector<std::string> BrowserArguments(const std::string& profileDir);

// One GET of the console: true on a final status 200 within PROBE_TIMEOUT.
bool VantroReady();
// Up to maxProbes probes, pause apart, each failed one followed by the
// waiting message; true at the first success.
bool WaitForVantro(int maxProbes, std::chrono::milliseconds pause);

// The whole flow; its result is the process's exit status. Returns with the
// background task still running: the caller ends the process without
// running static destructors under it.
int RunLauncher(const Settings& settings);

}  // namespace quillgate

#endif
