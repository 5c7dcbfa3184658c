// The network database with many records. For N = 10,000 and 50,000 signed
// records of their own routers written to a fresh "netDb" folder, a fresh
// process loads the folder as the router's start does and reports:
// - the load's wall time;
// - resident bytes per record (the process's resident set after the load
//   minus before it, divided by the records loaded), beside the records'
//   size on disk;
// - the cost of one random tunnel-hop pick (NetDb::GetRandomRouter) from the
//   loaded table, and for scale, in the same process, the walk that stepped
//   from the table's start to the drawn entry, over a copy of the table.
// The summary prints each figure beside its target, and what a record keeps
// at least by its data model (the objects it is made of, at their sizes).
//
// "bench_netdb --write N DIR NETID" writes the records alone into DIR for a
// network of that id (bench/idle_netdb.sh starts a router on them).

#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Base.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/SignatureEdDSA.h"
#include "data/NetworkSettings.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbSelection.h"
#include "support/RecordBytes.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kSizes[] = {10000, 50000};
constexpr double kTargetBytesPerRecord = 1024;
constexpr double kTargetLoadSeconds = 1.0;  // at 50,000 records
constexpr double kTargetPickRatio = 1.5;    // pick cost at 50,000 / at 10,000
constexpr int kPicks = 20000;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// This thread's CPU seconds: the load and the picks run on it alone, so that
// other load on the machine does not count.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The database's own start-up load, on a folder of the caller's.
class LoadingNetDb : public i2p::data::NetDb {
 public:
  void LoadFrom(const std::string& dataDir) {
    m_Storage.SetPlace(dataDir);
    m_Storage.Init(i2p::data::GetBase64SubstitutionTable(), 64);
    Load();
  }
};

// What an ordinary published router's record holds: NTCP2 and SSU2 on one
// host, caps, version, and one in twenty a floodfill, on network netId.
// Returns bytes written.
size_t WriteRecords(const std::string& dataDir, size_t n, const std::string& netId = "2") {
  i2p::fs::HashedStorage storage("netDb", "r", "routerInfo-", "dat");
  storage.SetPlace(dataDir);
  storage.Init(i2p::data::GetBase64SubstitutionTable(), 64);
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  size_t bytes = 0;
  for (size_t i = 0; i < n; i++) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
        i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
        i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
    std::string host = "127." + std::to_string((i >> 16) & 255) + "." +
                       std::to_string((i >> 8) & 255) + "." + std::to_string(1 + (i & 127));
    ritest::RecordSpec spec;
    spec.published = now - (i % 3600) * 1000;
    spec.addresses.push_back({5, 0, "NTCP2", ritest::NTCP2Published(host, 10000 + int(i % 40000),
                                                                     uint8_t(i % 200)), {}});
    spec.addresses.push_back({3, 0, "SSU2", ritest::SSU2Published(host, 10001 + int(i % 40000),
                                                                   uint8_t(i % 200 + 1)), {}});
    spec.properties = ritest::DefaultProperties(i % 20 == 0 ? "XfR" : "XR", "0.9.64", netId);
    auto record = ritest::SignRecord(keys, ritest::EncodeBody(spec));
    std::ofstream out(storage.Path(keys.GetPublic()->GetIdentHash().ToBase64()), std::ios::binary);
    out.write(reinterpret_cast<const char*>(record.data()), std::streamsize(record.size()));
    bytes += record.size();
  }
  return bytes;
}

bool Usable(const std::shared_ptr<const i2p::data::RouterInfo>& r) {
  return r && !r->IsUnreachable() && i2p::data::IsTunnelHopCandidate(*r, {});
}

// The walk random picks made before: from the table's start to each place.
std::shared_ptr<const i2p::data::RouterInfo> SteppingPick(
    const std::unordered_map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo>>&
        table,
    const uint16_t rnd[3]) {
  auto scan = i2p::data::MakeRandomScan(table.size(), rnd[0], rnd[1], rnd[2]);
  auto first = std::next(table.begin(), scan.first);
  if (Usable(first->second)) return first->second;
  auto start = std::next(table.begin(), scan.start);
  auto stop = std::next(first, scan.stop - scan.first);
  using It = decltype(start);
  std::pair<It, It> ranges[] = {{start, stop}, {table.begin(), start}, {stop, table.end()}};
  for (auto [from, to] : ranges)
    for (auto it = from; it != to; ++it)
      if (Usable(it->second)) return it->second;
  return nullptr;
}

struct LoadFigures {
  size_t records = 0;
  double loadSeconds = 0, loadCpuSeconds = 0, bytesPerRecord = 0, pickNs = 0, steppingNs = 0;
};

// In the child: load, measure, print one line.
int RunLoad(const std::string& dataDir) {
  i2p::log::Logger().SetLogLevel(getenv("BENCH_LOG") ? getenv("BENCH_LOG") : "error");
  i2p::log::Logger().Start();
  // The records' hosts are on loopback, as a test network's are.
  i2p::data::SetCheckReserved(false);
  LoadingNetDb db;
  long before = ResidentBytes();
  auto start = Clock::now();
  double cpu = ThreadSeconds();
  db.LoadFrom(dataDir);
  LoadFigures f;
  f.loadSeconds = Seconds(start);
  f.loadCpuSeconds = ThreadSeconds() - cpu;
  f.records = db.GetNumRouters();
  if (!f.records) {
    std::printf("no records loaded from %s\n", dataDir.c_str());
    return 1;
  }
  f.bytesPerRecord = double(ResidentBytes() - before) / double(f.records);

  db.GetRandomRouter(nullptr, false, false, false);  // the index is built on the first pick
  cpu = ThreadSeconds();
  size_t found = 0;
  for (int i = 0; i < kPicks; i++) found += db.GetRandomRouter(nullptr, false, false, false) != nullptr;
  f.pickNs = (ThreadSeconds() - cpu) * 1e9 / kPicks;

  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo>> copy;
  db.VisitRouterInfos([&copy](std::shared_ptr<const i2p::data::RouterInfo> r) {
    copy.emplace(r->GetIdentHash(), r);
  });
  std::vector<uint16_t> rnd(3 * kPicks);
  RAND_bytes(reinterpret_cast<uint8_t*>(rnd.data()), int(rnd.size() * sizeof(uint16_t)));
  cpu = ThreadSeconds();
  for (int i = 0; i < kPicks; i++) found += SteppingPick(copy, &rnd[3 * i]) != nullptr;
  f.steppingNs = (ThreadSeconds() - cpu) * 1e9 / kPicks;
  if (found != 2 * size_t(kPicks)) {
    std::printf("%zu of %d picks found a router\n", found, 2 * kPicks);
    return 1;
  }
  std::printf("%zu %.6f %.6f %.1f %.1f %.1f\n", f.records, f.loadSeconds, f.loadCpuSeconds,
              f.bytesPerRecord, f.pickNs, f.steppingNs);
  return 0;
}

bool SpawnLoad(const char* self, const std::string& dataDir, LoadFigures& f) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--load", dataDir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return false;
  }
  // The figures are the last line, after anything the log wrote.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out = out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
  return std::sscanf(out.c_str(), "%zu %lf %lf %lf %lf %lf", &f.records, &f.loadSeconds,
                     &f.loadCpuSeconds, &f.bytesPerRecord, &f.pickNs, &f.steppingNs) == 6;
}

// What each loaded record keeps at least: the objects its data model is made
// of, counted at their sizes. The RSS figure adds the allocator's block
// headers and rounding to these. An Ed25519 identity (every record here) is
// verified from its own signing area, with no verifier object, and keeps the
// filler between its keys once.
void PrintKeptFloor() {
  using i2p::data::RouterInfo;
  constexpr size_t kCounts = 16;  // a shared object's use and weak counts
  const size_t identity = sizeof(i2p::data::IdentityEx) + kCounts;
  const size_t record = sizeof(RouterInfo) + kCounts;
  const size_t addresses = 2 * (sizeof(RouterInfo::Address) + kCounts) + sizeof(RouterInfo::SSUExt) +
                           sizeof(RouterInfo::Addresses) + kCounts;
  // the table's node (its link, the key and the pointer), its bucket and the
  // position index of random picks
  const size_t table =
      sizeof(void*) + sizeof(std::pair<const i2p::data::IdentHash, std::shared_ptr<RouterInfo>>) +
      2 * sizeof(void*);
  std::printf("kept per record by its data model, at the objects' sizes: %zu B = identity %zu "
              "(its two keys, the filler once, the certificate and the 32-byte hash), record %zu, "
              "NTCP2 and SSU2 addresses with their array %zu (address %zu each, SSU2 part %zu, "
              "array %zu), table entry %zu\n",
              identity + record + addresses + table, identity, record, addresses,
              sizeof(RouterInfo::Address) + kCounts, sizeof(RouterInfo::SSUExt),
              sizeof(RouterInfo::Addresses) + kCounts, table);
  std::printf("What the record must keep in memory: its identity (the key of every lookup and "
              "the verifying key; the filler repeated between an X25519 and an Ed25519 key is kept "
              "once, padding of no repeats apart, and other key types keep all 387 bytes), its "
              "publication time, caps and version, and "
              "each transport "
              "address (host, port, keys, caps, mtu, introducers); the signed bytes are read "
              "from the file again when they are sent or saved.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return RunLoad(argv[2]);
  // The records alone, into a data folder of the caller's and for a network
  // of its own (the idle measurement of a router started on them).
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) {
    i2p::log::Logger().SetLogLevel("error");
    size_t n = std::strtoul(argv[2], nullptr, 10);
    if (!n) return 1;
    size_t bytes = WriteRecords(argv[3], n, argv[4]);
    std::printf("%zu records, %zu bytes written to %s/netDb\n", n, bytes, argv[3]);
    return 0;
  }
  i2p::log::Logger().SetLogLevel("error");
  std::vector<std::pair<LoadFigures, double>> rows;  // figures, bytes per record on disk
  for (size_t n : kSizes) {
    char dir[] = "/tmp/bench_netdb-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    size_t bytes = WriteRecords(dir, n);
    LoadFigures f;
    bool ok = SpawnLoad("/proc/self/exe", dir, f);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ok || f.records != n) {
      std::fprintf(stderr, "bench_netdb: the load of %zu records failed\n", n);
      return 1;
    }
    rows.emplace_back(f, double(bytes) / double(n));
  }
  std::printf("\nThe network database loading N signed records of their own routers, in a fresh\n"
              "process: load time, resident bytes per record (after minus before the load), and\n"
              "one random tunnel-hop pick from the table, beside the walk that stepped from the\n"
              "table's start (the cost before). Targets: at most %.0f B/record, a load of 50,000\n"
              "records in at most %.1f s, a pick at 50,000 at most %.1f times its cost at 10,000.\n",
              kTargetBytesPerRecord, kTargetLoadSeconds, kTargetPickRatio);
  std::printf("Pick and load CPU: the loading thread's CPU time.\n");
  std::printf("%8s %8s %8s %11s %11s %9s %13s\n", "records", "load s", "CPU s", "RSS B/rec",
              "disk B/rec", "pick ns", "stepping ns");
  for (const auto& [f, disk] : rows)
    std::printf("%8zu %8.3f %8.3f %11.0f %11.0f %9.0f %13.0f\n", f.records, f.loadSeconds,
                f.loadCpuSeconds, f.bytesPerRecord, disk, f.pickNs, f.steppingNs);
  const auto& small = rows.front().first;
  const auto& large = rows.back().first;
  std::printf("pick cost 50,000 / 10,000: %.2f (target at most %.1f; stepping: %.2f)\n",
              large.pickNs / small.pickNs, kTargetPickRatio, large.steppingNs / small.steppingNs);
  std::printf("load of 50,000: %.3f s, %.3f CPU s (target at most %.1f s); RSS per record at "
              "50,000: %.0f B (target at most %.0f B)\n",
              large.loadSeconds, large.loadCpuSeconds, kTargetLoadSeconds, large.bytesPerRecord,
              kTargetBytesPerRecord);
  PrintKeptFloor();
  return 0;
}
