#ifndef LAUNCHER_SYNC_H
#define LAUNCHER_SYNC_H

// The launcher's link to the operator's web API: the signing certificate,
// the reseed bundle and the signed name log it downloads into the router's
// data folder, the address-book import file it makes from the log, and the
// registration and heartbeat it sends. No step reports a failure: a step
// that fails leaves its files as they were, and the next cycle tries again.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/Http.h"

namespace quillgate {

constexpr std::chrono::seconds CERT_TIMEOUT{10};
constexpr std::chrono::seconds RESEED_TIMEOUT{15};
constexpr std::chrono::seconds LOG_TIMEOUT{15};
constexpr std::chrono::seconds POST_TIMEOUT{10};
constexpr std::chrono::seconds CYCLE_PAUSE{60};

// The node's registration as the API expects it.
constexpr char NODE_ADDRESS[] = "0.0.0.0";
constexpr int NODE_PORT = 17850;

// The calls, by path below the API's base address.
class WebApi {
 public:
  virtual ~WebApi() = default;
  // The body of a final status 200.
  virtual bool Get(const std::string& path, std::chrono::milliseconds timeout, std::string& body,
                   std::string& error) = 0;
  // The payload, an object, as compact JSON with its members sorted by key;
  // the reply is read, decoded and dropped. False only when nothing could be
  // exchanged.
  virtual bool PostJSON(const std::string& path, const nlohmann::json& payload,
                        std::chrono::milliseconds timeout) = 0;
};

// The API over HTTPS at base (no "/" at its end), its certificate checked
// against caFile or, when empty, the system's roots.
class HttpsWebApi : public WebApi {
 public:
  HttpsWebApi(std::string base, std::string caFile);
  bool Get(const std::string& path, std::chrono::milliseconds timeout, std::string& body,
           std::string& error) override;
  bool PostJSON(const std::string& path, const nlohmann::json& payload, std::chrono::milliseconds timeout) override;

 private:
  std::string m_Base;
  HttpOptions m_Options;
};

// The launcher's files in the router's data folder.
struct SyncFiles {
  explicit SyncFiles(const std::string& dataDir);
  std::string routerKeys, domainLog, cert, hostsTxt, reseed;
};

// URL-safe base64 without padding of the SHA-256 of router.keys.
bool ComputeRouterIdent(const std::string& routerKeysPath, std::string& ident, std::string& error);

// Fetches the certificate while the file is missing; it is stored only when
// it is a PEM certificate with an RSA key (an error page would otherwise
// stop every verification for good).
void EnsureDomainCert(WebApi& api, const std::string& certPath);
// Replaces the bundle with a downloaded SU3 file.
void DownloadReseed(WebApi& api, const std::string& su3Path);
// Replaces the stored log, byte for byte, when the downloaded one verifies
// against the certificate's key.
void DownloadAndVerifyDomainLog(WebApi& api, const std::string& domainLogPath, const std::string& certPath);
// Rebuilds hosts.txt from the stored log, if there is one.
void BridgeDomainLogToAddressbook(const std::string& domainLogPath, const std::string& hostsTxtPath);

// The synchronisation before the router starts: no registration, no heartbeat.
void FirstSync(WebApi& api, const SyncFiles& files);
// One cycle of the background task.
void SyncCycle(WebApi& api, const SyncFiles& files);

// Lets a test end the background task, which otherwise runs until the
// process ends.
class StopSignal {
 public:
  void Stop();
  // Waits up to d; true when stopped.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Stopped = false;
};

// The background task: the certificate while missing, then SyncCycle and a
// pause, for ever (until stop, which the launcher never sets).
void HeartbeatLoop(WebApi& api, const std::string& dataDir, std::chrono::milliseconds pause, StopSignal& stop);

}  // namespace quillgate

#endif
