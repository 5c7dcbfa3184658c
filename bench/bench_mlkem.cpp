// ML-KEM key generation, encapsulation and decapsulation through MLKEMKeys,
// the way the handshakes use it, for every parameter set and every vector
// path the CPU has; then Keccak and SHAKE. Each figure sits beside a
// reference measured in the same run: Python's `cryptography` for ML-KEM
// (bench/py/mlkem_reference.py, skipped with a note when Python lacks it) and
// OpenSSL's EVP SHAKE, one-shot, for Keccak. Figures are the best of several
// rounds of processor time, which a shared machine disturbs least; the
// rounds of ours and OpenSSL's are interleaved, and Python runs before and
// after ours. What counts is the ratio.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/Keccak.h"
#include "crypto/MLKEM.h"
#include "crypto/SIMD.h"

using namespace i2p::crypto;

namespace {

constexpr int ROUNDS = 7;
constexpr double ROUND_SECONDS = 0.05;

// Best processor time per iteration of each benchmark over its rounds; the
// library's own per-round lines are not printed.
class BestOf : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      double perIteration = run.cpu_accumulated_time / double(run.iterations);
      auto& best = m_Best[run.run_name.function_name];
      if (best == 0 || perIteration < best) best = perIteration;
    }
  }
  // Iterations per second, 0 when the benchmark did not run.
  double Rate(const std::string& name) const {
    auto it = m_Best.find(name);
    return it == m_Best.end() || it->second == 0 ? 0 : 1 / it->second;
  }

 private:
  std::map<std::string, double> m_Best;
};

template <typename F>
void Register(const std::string& name, F fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn)
      ->Repetitions(ROUNDS)
      ->MinTime(ROUND_SECONDS)
      ->ReportAggregatesOnly(false);
}

// ---- ML-KEM

const char* OPERATIONS[] = {"keygen", "encaps", "decaps", "setkey+encaps"};

std::vector<SIMDPath> Paths() {
  std::vector<SIMDPath> paths = {SIMDPath::Portable};
  if (CPUSupports(SIMDPath::AVX2)) paths.push_back(SIMDPath::AVX2);
  return paths;
}

std::string MLKEMName(SIMDPath path, MLKEMTypes type, const std::string& op) {
  return std::string("mlkem/") + SIMDPathName(path) + "/" + std::string(MLKEMS[type].name) + "/" +
         op;
}

// A key pair, its public key as bytes and room for a ciphertext.
struct Pair {
  explicit Pair(MLKEMTypes type) : keys(type), pub(keys.GetKeyLen()), ct(keys.GetCTLen()) {
    keys.GenerateKeys();
    keys.GetPublicKey(pub.data());
  }
  MLKEMKeys keys;
  std::vector<uint8_t> pub, ct;
  uint8_t ss[MLKEM_SHARED_SECRET_LEN];
};

void RegisterMLKEM(SIMDPath path, MLKEMTypes type) {
  Register(MLKEMName(path, type, "keygen"), [=](benchmark::State& state) {
    LimitSIMDPath(path);
    MLKEMKeys keys(type);
    for (auto _ : state) keys.GenerateKeys();
  });
  Register(MLKEMName(path, type, "encaps"), [=](benchmark::State& state) {
    LimitSIMDPath(path);
    Pair pair(type);
    MLKEMKeys peer(type);
    peer.SetPublicKey(pair.pub.data());
    for (auto _ : state) {
      peer.Encaps(pair.ct.data(), pair.ss);
      benchmark::DoNotOptimize(pair.ss);
    }
  });
  Register(MLKEMName(path, type, "decaps"), [=](benchmark::State& state) {
    LimitSIMDPath(path);
    Pair pair(type);
    MLKEMKeys peer(type);
    peer.SetPublicKey(pair.pub.data());
    peer.Encaps(pair.ct.data(), pair.ss);
    for (auto _ : state) {
      pair.keys.Decaps(pair.ct.data(), pair.ss);
      benchmark::DoNotOptimize(pair.ss);
    }
  });
  // What the side that answers a handshake pays: a key it has not seen before.
  Register(MLKEMName(path, type, "setkey+encaps"), [=](benchmark::State& state) {
    LimitSIMDPath(path);
    Pair pair(type);
    MLKEMKeys peer(type);
    for (auto _ : state) {
      peer.SetPublicKey(pair.pub.data());
      peer.Encaps(pair.ct.data(), pair.ss);
      benchmark::DoNotOptimize(pair.ss);
    }
  });
}

// Figures of the Python reference, by "<set> <operation>".
struct Reference {
  std::string note;  // why there are none, or the library version
  std::map<std::string, double> rates;

  void KeepBetter(const Reference& other) {
    for (const auto& [name, rate] : other.rates) rates[name] = std::max(rates[name], rate);
    if (note.empty()) note = other.note;
  }
};

Reference RunPythonReference() {
  Reference ref;
  std::string cmd = "python3 '" VANTRO_SOURCE_DIR "/bench/py/mlkem_reference.py' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    ref.note = "python3 could not be started";
    return ref;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SKIP ", 0) == 0) {
      ref.note = line.substr(5);
    } else if (line.rfind("VERSION ", 0) == 0) {
      ref.note = "Python " + line.substr(8);
    } else {
      std::istringstream words(line);
      std::string set, op;
      double rate = 0;
      if (words >> set >> op >> rate) ref.rates[set + " " + op] = rate;
    }
  }
  if (ref.rates.empty() && ref.note.empty())
    ref.note = "python3 gave no figures (status " + std::to_string(status) + "): " + out;
  return ref;
}

void PrintRatio(double ours, double reference) {
  if (ours > 0 && reference > 0)
    printf(" %8.2fx", ours / reference);
  else
    printf(" %9s", "-");
}

void PrintMLKEM(const BestOf& best, const Reference& ref) {
  auto paths = Paths();
  printf("\nML-KEM through MLKEMKeys, operations per second on one core\n");
  printf("reference: %s, measured in this run\n\n", ref.note.c_str());
  printf("%-12s %-14s", "set", "operation");
  for (auto path : paths) printf(" %10s", SIMDPathName(path));
  printf(" %10s", "reference");
  for (auto path : paths) printf(" %9s", (std::string(SIMDPathName(path)) + "/ref").c_str());
  printf("\n");
  for (int t = 0; t < int(MLKEMS.size()); t++) {
    std::string set(MLKEMS[t].name);
    for (const char* op : OPERATIONS) {
      auto it = ref.rates.find(set + " " + op);
      double reference = it == ref.rates.end() ? 0 : it->second;
      printf("%-12s %-14s", set.c_str(), op);
      for (auto path : paths) printf(" %10.0f", best.Rate(MLKEMName(path, MLKEMTypes(t), op)));
      if (reference > 0)
        printf(" %10.0f", reference);
      else
        printf(" %10s", "-");
      for (auto path : paths) PrintRatio(best.Rate(MLKEMName(path, MLKEMTypes(t), op)), reference);
      printf("\n");
    }
  }
}

// ---- Keccak

constexpr size_t LONG_OUTPUT = 16384;
struct XofCase {
  const char* label;
  bool shake256;
  size_t inLen, outLen;
};
// Long output for the squeeze rate; the matrix and noise streams of ML-KEM.
const XofCase XOF_CASES[] = {
    {"SHAKE-128, 32 B in, 16 KiB out", false, 32, LONG_OUTPUT},
    {"SHAKE-256, 32 B in, 16 KiB out", true, 32, LONG_OUTPUT},
    {"SHAKE-128, 34 B in, 504 B out", false, 34, 504},
    {"SHAKE-256, 33 B in, 128 B out", true, 33, 128},
};

std::string XofName(SIMDPath path, const XofCase& c) {
  return std::string("keccak/ours/") + SIMDPathName(path) + "/" + c.label;
}

void RegisterKeccak() {
  for (auto path : Paths()) {
    Register(std::string("keccak/ours/permutation/") + SIMDPathName(path),
             [path](benchmark::State& state) {
               LimitSIMDPath(path);
               uint64_t lanes[25] = {1, 2, 3};
               for (auto _ : state) {
                 KeccakF1600(lanes);
                 benchmark::DoNotOptimize(lanes);
               }
             });
    Register(std::string("keccak/ours/permutation-x4/") + SIMDPathName(path),
             [path](benchmark::State& state) {
               LimitSIMDPath(path);
               alignas(32) uint64_t lanes[25][4] = {{1, 2, 3, 4}};
               for (auto _ : state) {
                 KeccakF1600x4(lanes);
                 benchmark::DoNotOptimize(lanes);
               }
             });
  }
  for (const auto& c : XOF_CASES) {
    for (auto path : Paths()) {
      Register(XofName(path, c), [c, path](benchmark::State& state) {
        LimitSIMDPath(path);
        std::vector<uint8_t> in(c.inLen, 0x5A), out(c.outLen);
        for (auto _ : state) {
          if (c.shake256) {
            SHAKE256 xof;
            xof.Absorb(in.data(), in.size());
            xof.Squeeze(out.data(), out.size());
          } else {
            SHAKE128 xof;
            xof.Absorb(in.data(), in.size());
            xof.Squeeze(out.data(), out.size());
          }
          benchmark::DoNotOptimize(out.data());
        }
      });
    }
    Register(std::string("keccak/openssl/") + c.label, [c](benchmark::State& state) {
      EVP_MD* md = EVP_MD_fetch(nullptr, c.shake256 ? "SHAKE256" : "SHAKE128", nullptr);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      std::vector<uint8_t> in(c.inLen, 0x5A), out(c.outLen);
      for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinalXOF(ctx, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
      }
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    });
  }
}

void PrintKeccak(const BestOf& best) {
  printf("\nKeccak and SHAKE beside OpenSSL's EVP SHAKE (one-shot XOF), %s, in this run\n\n",
         OPENSSL_VERSION_TEXT);
  printf("%-52s %12s %12s %9s\n", "", "ours", "OpenSSL", "ratio");
  printf("(the permutation against OpenSSL's long SHAKE-128 squeeze in 168-byte blocks per s)\n");
  // OpenSSL has no permutation of its own to call: its long SHAKE-128
  // squeeze, in blocks per second, is one permutation per block.
  const double openSSLBlocks =
      best.Rate(std::string("keccak/openssl/") + XOF_CASES[0].label) * LONG_OUTPUT / 168.0;
  auto row = [&](const std::string& label, double ours, double reference) {
    printf("%-52s %12.0f %12.0f", label.c_str(), ours, reference);
    PrintRatio(ours, reference);
    printf("\n");
  };
  for (auto path : Paths())
    row(std::string("Keccak-f[1600] per s, ") + SIMDPathName(path),
        best.Rate(std::string("keccak/ours/permutation/") + SIMDPathName(path)), openSSLBlocks);
  for (auto path : Paths())
    row(std::string("Keccak-f[1600] x4, states per s, ") + SIMDPathName(path),
        4 * best.Rate(std::string("keccak/ours/permutation-x4/") + SIMDPathName(path)),
        openSSLBlocks);
  for (const auto& c : XOF_CASES) {
    double theirs = best.Rate(std::string("keccak/openssl/") + c.label);
    for (auto path : Paths()) {
      double ours = best.Rate(XofName(path, c));
      std::string label = std::string(c.label) + ", " + SIMDPathName(path);
      if (c.outLen == LONG_OUTPUT)
        row(label + ", MB/s", ours * c.outLen / 1e6, theirs * c.outLen / 1e6);
      else
        row(label + ", per s", ours, theirs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (auto path : Paths())
    for (int t = 0; t < int(MLKEMS.size()); t++) RegisterMLKEM(path, MLKEMTypes(t));
  RegisterKeccak();
  // rounds of all benchmarks in random order, so that a change of load
  // on a shared machine falls on ours and OpenSSL's alike
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  // Python runs before and after ours and keeps its better figure: a
  // load that came or went meanwhile can only favour the reference
  Reference ref = RunPythonReference();
  BestOf best;
  benchmark::RunSpecifiedBenchmarks(&best);
  LimitSIMDPath(SIMDPath::AVX2);
  ref.KeepBetter(RunPythonReference());
  PrintMLKEM(best, ref);
  PrintKeccak(best);
  benchmark::Shutdown();
  return 0;
}
