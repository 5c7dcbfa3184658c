/*
 * Turns the fixture's text into Vector records by collecting lines in one map and converting it at
 * each line without '='; a fixture that cannot be opened gives an empty list, not an error.
 */
#ifndef TESTS_CRYPTO_MLKEM_VECTORS_H
#define TESTS_CRYPTO_MLKEM_VECTORS_H

// Reader for tests/fixtures/mlkem-vectors.txt: blocks of key=value lines
// separated by blank lines.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/TestPaths.h"

namespace mlkemtest {

using Bytes = std::vector<uint8_t>;

using testutil::FromHex;
using testutil::ToHex;

struct Vector {
  std::string alg;
  Bytes seed_dz, msg, pk, sk, ct, ss, ct_bad, ss_bad;
};

inline std::vector<Vector> LoadVectors() {
  std::ifstream in(testutil::FixturesDir() + "/mlkem-vectors.txt");
  std::vector<Vector> out;
  std::map<std::string, std::string> block;
  auto flush = [&] {
    // Several separators in a row add no empty record.
    if (block.empty()) return;
    Vector v;
    // A key the block lacks reads as an empty string here, with no error.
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
    // In a file with CRLF line ends the '\r' would otherwise stay at the end of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      flush();
      continue;
    }
    block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block may end with the file, with no separator after it.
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
