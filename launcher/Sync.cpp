/*
 * Downloads a certificate, a reseed bundle and a signed name log through a WebApi, and turns the
 * log into a hosts file. The steps hand data on through the files that SyncFiles names, not
 * through memory, so their order matters: the certificate must be on disk before a log can be
 * verified, and the log must be stored before hosts.txt is built from it. HeartbeatLoop asks for
 * the certificate before its loop, then repeats SyncCycle until its StopSignal is set.
 */
#include "launcher/Sync.h"

#include <openssl/sha.h>

#include <string_view>

#include "launcher/CertKey.h"
#include "launcher/FileOps.h"
#include "launcher/NameLog.h"

namespace quillgate {

namespace {

// Every SU3 file starts so; anything else (an error page served with 200,
// say) would only replace a bundle the router can use.
constexpr std::string_view SU3_MAGIC = "I2Psu3";

std::string Base64UrlNoPadding(const unsigned char* data, size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | data[i];
    bits += 8;
    // Fewer than six bits stay pending after each byte, so old bits that shift off the top of acc
    // have been written already.
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3F];
    }
  }
  // A SHA-256 digest has 256 bits: 42 full characters and 4 bits over, which move left by 2 to
  // form the 43rd.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// The test for empty comes first because back() needs a character. An empty dir gives "/name", a
// path at the root.
std::string InDir(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// Request paths begin with "/", so the slashes at the end of base are cut off to keep the joined
// address from doubling them.
HttpsWebApi::HttpsWebApi(std::string base, std::string caFile) : m_Base(std::move(base)) {
  while (!m_Base.empty() && m_Base.back() == '/') m_Base.pop_back();
  m_Options.caFile = std::move(caFile);
  m_Options.httpsOnly = true;
}

bool HttpsWebApi::Get(const std::string& path, std::chrono::milliseconds timeout, std::string& body,
                      std::string& error) {
  return HttpGetBytes(m_Base + path, timeout, m_Options, body, error);
}

bool HttpsWebApi::PostJSON(const std::string& path, const nlohmann::json& payload, std::chrono::milliseconds timeout) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const nlohmann::json::exception&) {
    // an encoding failure is ignored: the empty body goes out
  }
  long status = 0;
  std::string reply, error;
  // The status is not looked at, so true does not mean that the API accepted the payload.
  if (!HttpPost(m_Base + path, text, timeout, m_Options, status, reply, error)) return false;
  // decoded and dropped: nothing of the reply is used
  const nlohmann::json decoded = nlohmann::json::parse(reply, nullptr, false);
  (void)decoded;
  return true;
}

SyncFiles::SyncFiles(const std::string& dataDir)
    : routerKeys(InDir(dataDir, "router.keys")),
      domainLog(InDir(dataDir, "domain_log.jsonl")),
      cert(InDir(dataDir, "vantro_admin.crt")),
      hostsTxt(InDir(dataDir, "hosts.txt")),
      reseed(InDir(dataDir, "vantroseeds.su3")) {}

bool ComputeRouterIdent(const std::string& routerKeysPath, std::string& ident, std::string& error) {
  std::string keys;
  if (!ReadWholeFile(routerKeysPath, keys, error)) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keys.data()), keys.size(), digest);
  ident = Base64UrlNoPadding(digest, sizeof(digest));
  return true;
}

void EnsureDomainCert(WebApi& api, const std::string& certPath) {
  // A file that exists is neither checked nor refreshed: a new certificate is fetched only after
  // the old file is gone.
  if (PathExists(certPath)) return;
  std::string body, error;
  if (!api.Get("/api/domain-cert", CERT_TIMEOUT, body, error)) return;
  // The parsed key serves only as a test; what gets stored is the body as received.
  if (!PublicKeyFromPem(body, error)) return;
  ReplaceFile(certPath, body, error);
}

void DownloadReseed(WebApi& api, const std::string& su3Path) {
  std::string body, error;
  if (!api.Get("/api/reseed.su3", RESEED_TIMEOUT, body, error)) return;
  // substr cuts at the end of a short body, so an empty or truncated reply just compares unequal.
  if (std::string_view(body).substr(0, SU3_MAGIC.size()) != SU3_MAGIC) return;
  ReplaceFile(su3Path, body, error);
}

void DownloadAndVerifyDomainLog(WebApi& api, const std::string& domainLogPath, const std::string& certPath) {
  std::string body, error;
  // The key is loaded before the request, so nothing is downloaded that could not be verified.
  PublicKey key = LoadPublicKeyFromCert(certPath, error);
  if (!key) return;
  if (!api.Get("/api/domains/log", LOG_TIMEOUT, body, error)) return;
  if (!VerifyDomainLog(body, key.get())) return;
  // stored as downloaded, blank lines and line ends included
  ReplaceFile(domainLogPath, body, error);
}

void BridgeDomainLogToAddressbook(const std::string& domainLogPath, const std::string& hostsTxtPath) {
  std::string log, error;
  if (!ReadWholeFile(domainLogPath, log, error)) return;
  // renamed into place: a router that starts meanwhile never imports half a file
  ReplaceFile(hostsTxtPath, HostsFromLog(log), error);
}

void FirstSync(WebApi& api, const SyncFiles& files) {
  EnsureDomainCert(api, files.cert);
  DownloadReseed(api, files.reseed);
  DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
  BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
}

void SyncCycle(WebApi& api, const SyncFiles& files) {
  std::string ident, error;
  // Without a readable key file there is no ident to report, but the downloads below still run.
  if (ComputeRouterIdent(files.routerKeys, ident, error)) {
    api.PostJSON("/api/nodes/register",
                 {{"ip_address", NODE_ADDRESS}, {"port", NODE_PORT}, {"router_ident", ident}, {"wallet_address", ""}},
                 POST_TIMEOUT);
    api.PostJSON("/api/nodes/heartbeat", {{"router_ident", ident}}, POST_TIMEOUT);
  }
  DownloadReseed(api, files.reseed);
  DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
  BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
}

void StopSignal::Stop() {
  {
    // The flag changes under the mutex so that a waiter between its check and its sleep can't miss
    // the wake-up.
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Stopped = true;
  }
  m_Cv.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(m_Mutex);
  // The predicate is tested before sleeping and after each wake-up: an earlier Stop returns at
  // once, and a spurious wake-up does not end the pause.
  return m_Cv.wait_for(l, d, [this] { return m_Stopped; });
}

void HeartbeatLoop(WebApi& api, const std::string& dataDir, std::chrono::milliseconds pause, StopSignal& stop) {
  const SyncFiles files(dataDir);
  EnsureDomainCert(api, files.cert);
  // The stop signal is read only between cycles, so one cycle runs even when it is already set.
  do {
    SyncCycle(api, files);
  } while (!stop.WaitFor(pause));
}

}  // namespace quillgate
