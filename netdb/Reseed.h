#ifndef NETDB_RESEED_H
#define NETDB_RESEED_H

// Bootstrap of the network database from reseed bundles: a local SU3 or ZIP
// file, one HTTPS URL, or reseed servers chosen at random (HTTPS, and plain
// HTTP over the Yggdrasil mesh). Every router record found goes to the
// database through its AddRouterInfo.
//
// Split by concern: Reseed.cpp (bootstrap, server rounds, bundle
// processing), ReseedSU3.cpp (header and signature), ReseedZIP.cpp (archive
// entries), ReseedCertificates.cpp (signer certificates), ReseedHTTPS.cpp
// (downloads) and ReseedProxy.cpp (the HTTP CONNECT and SOCKS5 exchanges of
// downloads through a proxy).
//
// Everything runs synchronously on the calling thread; a download runs its
// own private I/O service for the one request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/Tag.h"
#include "netdb/ReseedSU3.h"

namespace i2p {
namespace data {

class NetDb;
extern NetDb netdb;

constexpr int MAX_NUM_RESEED_ATTEMPTS = 10;
constexpr int RESEED_WAITING_INTERVAL = 30;         // seconds between server rounds
constexpr uint64_t RESEED_SERVERS_TOTAL_TIME = 180;  // seconds of server rounds
constexpr int RESEED_CONNECT_TIMEOUT = 5;           // seconds per HTTPS connection attempt
constexpr int RESEED_YGGDRASIL_CONNECT_TIMEOUT = 10;  // seconds per mesh connection attempt
// Limits of the steps that have no fixed one: resolving, connecting to a
// proxy, each read and write of a proxy exchange, the TLS handshake, and
// each read of the response (seconds).
constexpr int RESEED_IO_TIMEOUT = 30;
// The whole response, however slowly a server sends it (seconds).
constexpr int RESEED_RESPONSE_TIMEOUT = 120;
// Bytes of one response, headers included: a real bundle of some hundred
// records is below 100 KB, so this leaves room for bundles 40 times as
// large and still keeps an endless server from filling the memory.
constexpr size_t RESEED_MAX_RESPONSE_SIZE = 4 * 1024 * 1024;
constexpr int RESEED_MAX_REDIRECTS = 5;  // in a row, within one download
constexpr char RESEED_SU3_FILE_NAME[] = "i2pseeds.su3";
constexpr uint64_t RESEED_ROUTER_OUTDATED = 972000000;  // ms after the record's timestamp

class Reseeder {
 public:
  explicit Reseeder(NetDb& db = netdb);
  virtual ~Reseeder() = default;
  Reseeder(const Reseeder&) = delete;
  Reseeder& operator=(const Reseeder&) = delete;

  // Reads the signer certificates of the certificates folder's "reseed".
  void LoadCertificates();
  const ReseedSigningKeys& GetSigningKeys() const { return m_SigningKeys; }

  // One reseed: reseed.file alone when set, else reseed.zipfile alone, else
  // server rounds every 30 s for up to 180 s. Blocks the calling thread, but
  // gives up within a fraction of a second when the router is asked to stop
  // (base/StopRequest.h), a download in progress included.
  void Bootstrap();
  // Records added; 0 when every server tried failed, -1 when none is set.
  int ReseedFromServers();
  // Downloads one bundle (HTTPS, else plain HTTP over the mesh) and
  // processes it; 0 on failure.
  int ReseedFromSU3Url(const std::string& url, bool isHttps = true);

  // Records the database accepted; 0 on failure.
  int ProcessSU3File(const std::string& path);
  int ProcessZIPFile(const std::string& path);
  int ProcessSU3Stream(std::istream& s);
  int ProcessZIPStream(std::istream& s, uint64_t contentLength);

  // Response bodies; empty on any failure, after logging why.
  std::string HttpsRequest(const std::string& url);
  std::string YggdrasilRequest(const std::string& url);

 protected:
  // Which address families the router itself can use.
  struct NetworkSupport {
    bool v4 = false, v6 = false, mesh = false;
  };
  virtual NetworkSupport GetNetworkSupport() const;  // the router context's
  // The clock and the pause of the server rounds.
  virtual uint64_t GetMonotonicSeconds() const;
  // Ends early when the router is asked to stop.
  virtual void Wait(int seconds);
  // The time limits of a download's steps.
  struct Timeouts {
    std::chrono::milliseconds io{std::chrono::seconds(RESEED_IO_TIMEOUT)};
    std::chrono::milliseconds response{std::chrono::seconds(RESEED_RESPONSE_TIMEOUT)};
  };
  virtual Timeouts GetTimeouts() const { return Timeouts(); }

 private:
  // The routers a bundle brought: every one the database took from it, and
  // those it did not know before.
  struct BundleRecords {
    std::unordered_set<IdentHash> taken;
    std::vector<IdentHash> added;
  };

  void LoadCertificate(const std::string& path);
  // True, and logged, when the router is asked to stop: no more servers,
  // rounds or pauses.
  static bool IsAbandoned();
  // Hands one record of a bundle to the database; true when it was taken.
  bool AddBundleRecord(const uint8_t* data, size_t len, BundleRecords& records);
  // Refuses the bundle when more than half as many of its num records are
  // outdated: the routers it added leave the database again, what the
  // database held before stays. The count to report.
  int CheckOutdated(int num, const BundleRecords& records);

  std::string HttpsRequest(const std::string& url, int redirects);
  std::string YggdrasilRequest(const std::string& url, int redirects);
  template <typename Stream>
  std::string ReseedRequest(Stream& s, const std::string& url, int redirects);

  NetDb& m_NetDb;
  ReseedSigningKeys m_SigningKeys;
};

}  // namespace data
}  // namespace i2p

#endif
