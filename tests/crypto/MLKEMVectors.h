#ifndef TESTS_CRYPTO_MLKEM_VECTORS_H
#define TESTS_CRYPTO_MLKEM_VECTORS_H

// Reader for tests/fixtures/mlkem-vectors.txt: blocks of key=value lines
// separated by blank lines.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/TestPaths.h"

namespace mlkemtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

struct Vector {
  std::string alg;
  Bytes seed_dz, msg, pk, sk, ct, ss, ct_bad, ss_bad;
};

inline std::vector<Vector> LoadVectors() {
  std::ifstream in(testutil::FixturesDir() + "/mlkem-vectors.txt");
  std::vector<Vector> out;
  std::map<std::string, std::string> block;
  auto flush = [&] {
    if (block.empty()) return;
    Vector v;
    v.alg = block["alg"];
    v.seed_dz = FromHex(block["seed_dz"]);
    v.msg = FromHex(block["msg"]);
    v.pk = FromHex(block["pk"]);
    v.sk = FromHex(block["sk"]);
    v.ct = FromHex(block["ct"]);
    v.ss = FromHex(block["ss"]);
    v.ct_bad = FromHex(block["ct_bad"]);
    v.ss_bad = FromHex(block["ss_bad"]);
    out.push_back(std::move(v));
    block.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      flush();
      continue;
    }
    block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  flush();
  return out;
}

// k of the parameter set named by alg: 2, 3, 4, or 0 when unknown.
inline int KOf(const std::string& alg) {
  if (alg == "ML-KEM-512") return 2;
  if (alg == "ML-KEM-768") return 3;
  if (alg == "ML-KEM-1024") return 4;
  return 0;
}

}  // namespace mlkemtest

#endif
