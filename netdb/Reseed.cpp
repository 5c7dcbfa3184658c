// Bootstrap: where a bundle comes from, the rounds over the reseed servers,
// and handing the records of a bundle to the network database.

#include "netdb/Reseed.h"

#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Config.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "base/StopRequest.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "netdb/NetDb.h"
#include "netdb/ReseedZIP.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

namespace {

constexpr char HTTPS_PREFIX[] = "https://";

// Pieces between commas, empty ones included; none for an empty list.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> pieces;
  if (list.empty()) return pieces;
  size_t pos = 0;
  while (true) {
    auto comma = list.find(',', pos);
    // For "a,,b" the passes give "a", then an empty piece (comma found at pos itself), then "b" up
    // to the end.
    pieces.push_back(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pieces;
}

}  // namespace

Reseeder::Reseeder(NetDb& db) : m_NetDb(db) {}

Reseeder::NetworkSupport Reseeder::GetNetworkSupport() const {
  NetworkSupport support;
  support.v4 = i2p::context.SupportsV4();
  support.v6 = i2p::context.SupportsV6();
  support.mesh = i2p::context.SupportsMesh();
  return support;
}

uint64_t Reseeder::GetMonotonicSeconds() const { return i2p::util::GetMonotonicSeconds(); }

// Sleeps in slices of at most STOP_POLL_INTERVAL so that a stop request cuts the wait short; the
// last slice is trimmed to the time left.
void Reseeder::Wait(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!i2p::util::IsStopRequested() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        i2p::util::STOP_POLL_INTERVAL, end - std::chrono::steady_clock::now()));
}

bool Reseeder::IsAbandoned() {
  if (!i2p::util::IsStopRequested()) return false;
  LogPrint(eLogWarning, "Reseed: Abandoned: the router is stopping");
  return true;
}

// The sources are tried in a fixed order: reseed.file, reseed.zipfile, then the servers. A
// configured file is the sole source, so its failure is logged and does not fall through to the
// next one.
void Reseeder::Bootstrap() {
  std::string file = i2p::config::Option<std::string>("reseed.file");
  if (!file.empty()) {
    // Only a string longer than the eight-character prefix counts as a URL; anything else is
    // opened as a local path.
    int num = (file.size() > 8 && file.compare(0, 8, HTTPS_PREFIX) == 0)
                  ? ReseedFromSU3Url(file, true)
                  : ProcessSU3File(file);
    if (!num) LogPrint(eLogWarning, "Reseed: Failed to reseed from ", file);
    return;
  }
  std::string zipFile = i2p::config::Option<std::string>("reseed.zipfile");
  if (!zipFile.empty()) {
    if (!ProcessZIPFile(zipFile)) LogPrint(eLogWarning, "Reseed: Failed to reseed from ", zipFile);
    return;
  }
  uint64_t start = GetMonotonicSeconds();
  int num = 0;
  while (true) {
    num = ReseedFromServers();
    // Checked before num, so a round cut short by a stop is not reported as a failed reseed.
    if (IsAbandoned()) return;
    // Only 0 leads to another round: a positive count is success and -1 means no servers are
    // configured, which waiting would not change. The time limit is tested between rounds, so at
    // least one round runs and a round already begun may pass the limit.
    if (num != 0 || GetMonotonicSeconds() - start >= RESEED_SERVERS_TOTAL_TIME) break;
    LogPrint(eLogWarning, "Reseed: Failed to reseed from servers. Waiting for ",
             RESEED_WAITING_INTERVAL, " seconds");
    Wait(RESEED_WAITING_INTERVAL);
    if (IsAbandoned()) return;
  }
  if (num <= 0) LogPrint(eLogWarning, "Reseed: Failed to reseed from servers. Give up");
}

// Returns the record count of the first server that delivers, 0 when none did, or -1 when there is
// no server to ask.
int Reseeder::ReseedFromServers() {
  std::vector<std::string> httpsUrls, yggUrls;
  if (i2p::config::Option<bool>("ipv4") || i2p::config::Option<bool>("ipv6")) httpsUrls = SplitList(i2p::config::Option<std::string>("reseed.urls"));
  if (i2p::config::Option<bool>("meshnets.yggdrasil") && !i2p::util::net::GetYggdrasilAddress().is_unspecified()) {
    LogPrint(eLogInfo, "Reseed: Yggdrasil is supported");
    yggUrls = SplitList(i2p::config::Option<std::string>("reseed.yggurls"));
  }
  if (httpsUrls.empty() && yggUrls.empty()) {
    LogPrint(eLogWarning, "Reseed: No reseed servers specified");
    return -1;
  }
  size_t total = httpsUrls.size() + yggUrls.size();
  int attempts = static_cast<int>(std::min<size_t>(total, MAX_NUM_RESEED_ATTEMPTS));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(
      i2p::util::GetMonotonicMicroseconds() % 1000000));
  for (int i = 0; i < attempts && !i2p::util::IsStopRequested(); i++) {
    // One index covers both lists, HTTPS entries first. With 3 HTTPS and 2 Yggdrasil servers,
    // index 4 is not below 3 and so picks entry 4 - 3 = 1 of yggUrls.
    size_t index = rng() % total;
    bool isHttps = index < httpsUrls.size();
    auto& list = isHttps ? httpsUrls : yggUrls;
    size_t entry = isHttps ? index : index - httpsUrls.size();
    int num = ReseedFromSU3Url(list[entry] + RESEED_SU3_FILE_NAME, isHttps);
    if (num > 0) return num;
    // A server that failed is not drawn again in this round; the next round builds the lists anew
    // from the configuration.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(entry));
    // total must shrink together with the list to keep index in range, and the loop has to end at
    // zero because rng() % 0 is undefined.
    if (!--total) break;
  }
  LogPrint(eLogWarning, "Reseed: Failed to reseed from ", total, " servers after ", attempts,
           " attempts");
  return 0;
}

int Reseeder::ReseedFromSU3Url(const std::string& url, bool isHttps) {
  LogPrint(eLogInfo, "Reseed: Downloading SU3 from ", url);
  std::string su3 = isHttps ? HttpsRequest(url) : YggdrasilRequest(url);
  if (su3.empty()) {
    LogPrint(eLogWarning, "Reseed: SU3 download failed");
    return 0;
  }
  std::istringstream s(std::move(su3));
  return ProcessSU3Stream(s);
}

int Reseeder::ProcessSU3File(const std::string& path) {
  std::ifstream s(path, std::ios::binary);
  if (!s.is_open()) {
    LogPrint(eLogCritical, "Reseed: Can't open file ", path);
    return 0;
  }
  return ProcessSU3Stream(s);
}

int Reseeder::ProcessZIPFile(const std::string& path) {
  std::ifstream s(path, std::ios::binary);
  if (!s.is_open()) {
    LogPrint(eLogCritical, "Reseed: Can't open file ", path);
    return 0;
  }
  s.seekg(0, std::ios::end);
  auto length = s.tellg();
  s.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, so an unreadable length ends like an empty file, with 0 records.
  return length > 0 ? ProcessZIPStream(s, static_cast<uint64_t>(length)) : 0;
}

int Reseeder::ProcessSU3Stream(std::istream& s) {
  SU3Header header;
  if (!ReadSU3Header(s, header)) return 0;
  // Runs before the ZIP content is processed, so a bundle that fails the check adds nothing to the
  // database.
  if (i2p::config::Option<bool>("reseed.verify") && !VerifySU3Signature(s, header, m_SigningKeys)) {
    LogPrint(eLogCritical, "Reseed: SU3 verification failed");
    return 0;
  }
  return ProcessZIPStream(s, header.contentLength);
}

int Reseeder::ProcessZIPStream(std::istream& s, uint64_t contentLength) {
  BundleRecords records;
  int num = ReadZIPEntries(s, contentLength,
                           [this, &records](const std::string&, const uint8_t* data, size_t len) {
                             return AddBundleRecord(data, len, records);
                           });
  // Zero or a negative result passes through unchanged; the age check needs at least one record.
  return num > 0 ? CheckOutdated(num, records) : num;
}

bool Reseeder::AddBundleRecord(const uint8_t* data, size_t len, BundleRecords& records) {
  IdentityEx identity;
  if (!identity.FromBuffer(data, len)) return false;
  const IdentHash ident = identity.GetIdentHash();
  // Must be looked up before AddRouterInfo, since afterwards a new router could not be told from
  // one already held.
  bool known = m_NetDb.FindRouter(ident) != nullptr;
  bool updated = false;
  if (!m_NetDb.AddRouterInfo(ident, data, static_cast<int>(len), updated)) return false;
  // taken holds each accepted record, updated or not, and decides whose age is judged. added holds
  // only routers new to the database, so refusing the bundle later does not remove routers known
  // before it.
  records.taken.insert(ident);
  if (!known && updated) records.added.push_back(ident);
  return true;
}

int Reseeder::CheckOutdated(int num, const BundleRecords& records) {
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  int numOutdated = 0;
  // Only the bundle is judged: in a small network the records the router
  // already had may well be old, and they are no reason to refuse fresh ones.
  m_NetDb.VisitRouterInfos([&](std::shared_ptr<const RouterInfo> r) {
    if (!records.taken.count(r->GetIdentHash())) return;
    // Adding to the timestamp, rather than subtracting it from now, keeps a record dated in the
    // future from wrapping the unsigned difference. Inside the branch the timestamp is below now,
    // so the subtraction for the log holds: 7200000 ms prints as 2 hours.
    if (r->GetTimestamp() + RESEED_ROUTER_OUTDATED < now) {
      LogPrint(eLogError, "Reseed: Router ", r->GetIdentHash().ToBase64(), " is outdated by ",
               (now - r->GetTimestamp()) / 3600000, " hours");
      numOutdated++;
    }
  });
  // Refuses the bundle when more than half of num is outdated. With num 10 five outdated records
  // pass and six do not; with num 5 the half rounds down to 2, so three are enough.
  if (num / 2 < numOutdated) {
    LogPrint(eLogError,
             "Reseed: Mammoth's shit\n\t   *_____*\n\t  *_*****_*\n\t *_(O)_(O)_*\n\t**____V____**"
             "\n\t**_________**\n\t**_________**\n\t *_________*\n\t  ***___***");
    m_NetDb.RemoveRouters(records.added);
    // Zero makes the bundle count as a failed download, so ReseedFromServers drops that server and
    // goes on to another.
    return 0;
  }
  return num;
}

}  // namespace data
}  // namespace i2p
