#ifndef TESTS_CONSOLE_CONSOLE_TEST_HELPERS_H
#define TESTS_CONSOLE_CONSOLE_TEST_HELPERS_H

// What the console tests share: the process's options and data folder, a
// router control that records what the commands ask, a site of test parts,
// and a raw loopback client that sees exactly what a connection gets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/HTTP.h"
#include "console/RequestHandler.h"
#include "console/RouterControl.h"

namespace consoletest {

// What a page writer writes, as one string.
inline std::string Text(const std::function<void(std::ostream&)>& write) {
  std::stringstream s;
  write(s);
  return s.str();
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The options of a command line (e.g. "--http.auth=true"), the rest at
// their defaults, over the test data folder (made once, empty but for the
// router's keys; the router context is initialised on it once).
void SetOptions(const std::vector<std::string>& args = {});
// The test data folder.
std::string DataDir();

// Records every request and answers from its fields.
class RecordingControl : public i2p::http::RouterControl {
 public:
  std::vector<std::string> calls;  // "name" or "name value"
  bool acceptsTransit = true;
  int secondsLeft = 0;
  int logLevel = 3;
  std::string language = "english";
  uint32_t maxTransit = 5000;
  // the destinations that exist, by base32, with what they hold
  std::string destination;  // the one local destination's base32
  uint64_t stream = 0;      // its one stream's id
  std::string leaseSet;     // the one remote lease set it holds
  std::string base64 = "IDENTITY~BASE64";

  void RunPeerTest() override { calls.push_back("peertest"); }
  void ReloadTunnelsConfig() override { calls.push_back("reload"); }
  bool AcceptsTransit() const override { return acceptsTransit; }
  void SetAcceptsTransit(bool accept) override {
    acceptsTransit = accept;
    calls.push_back(accept ? "transit on" : "transit off");
  }
  int GracefulShutdownSecondsLeft() const override { return secondsLeft; }
  void StartGracefulShutdown() override {
    secondsLeft = 600;
    calls.push_back("graceful");
  }
  void CancelGracefulShutdown() override {
    secondsLeft = 0;
    calls.push_back("cancel");
  }
  void StopNow() override { calls.push_back("stop"); }
  int GetLogLevel() const override { return logLevel; }
  void SetLogLevel(const std::string& level) override { calls.push_back("loglevel " + level); }
  std::string GetLanguage() const override { return language; }
  void SetLanguage(const std::string& lang) override { calls.push_back("language " + lang); }
  uint32_t GetMaxTransitTunnels() const override { return maxTransit; }
  void SetMaxTransitTunnels(uint32_t limit) override {
    maxTransit = limit;
    calls.push_back("limit " + std::to_string(limit));
  }
  Outcome CloseStream(const std::string& b32, uint64_t id) override {
    calls.push_back("close " + std::to_string(id));
    if (b32 != destination) return Outcome::eNoDestination;
    return id == stream ? Outcome::eDone : Outcome::eNotFound;
  }
  Outcome ExpireLeaseSet(const std::string& b32, const std::string& lease) override {
    calls.push_back("expire " + lease);
    if (b32 != destination) return Outcome::eNoDestination;
    return lease == leaseSet ? Outcome::eDone : Outcome::eNotFound;
  }
  bool GetDestinationBase64(const std::string& b32, std::string& out) const override {
    if (b32 != destination) return false;
    out = base64;
    return true;
  }
  std::string SignAsDestination(const std::string& b32, const std::string& text) const override {
    return b32 == destination ? "SIG(" + text + ")" : "";
  }
};

// A site whose frame and pages write their names ("[head]", "[main]",
// "[commands 1234]" with the token, "[local_destination b32 1234]"), acting
// on control.
std::unique_ptr<i2p::http::ConsoleSite> MarkerSite(i2p::http::RouterControl& control);

// The reply of site to a GET of target from 127.0.0.1 with the Host
// 127.0.0.1, to a console on 127.0.0.1 without authentication.
i2p::http::HTTPRes Handle(i2p::http::ConsoleSite& site, const std::string& target);

// What a raw connection got.
struct Exchange {
  bool connected = false;
  std::string received;  // every byte until the end or the deadline
  bool closed = false;   // the server closed (or reset) the connection
};

// Connects to 127.0.0.1:port, writes each part (pause between them), then
// reads until the server closes or deadline passes.
Exchange Talk(uint16_t port, const std::vector<std::string>& parts,
              std::chrono::milliseconds deadline = std::chrono::seconds(5),
              std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// A GET of target with the given headers (Host first), as one write.
std::string Get(const std::string& target, const std::vector<std::string>& headers = {"Host: 127.0.0.1"});

// The replies in received (a reply whose head does not parse ends the list).
std::vector<i2p::http::HTTPRes> Replies(const std::string& received);

}  // namespace consoletest

#endif
