#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/GostHash.h"

#include "common/Hex.h"

using i2p::crypto::GOSTR3411_2012_256;
using i2p::crypto::GOSTR3411_2012_512;

namespace {

using testutil::FromHex;
using testutil::ToHex;


std::string Hash256(const std::vector<uint8_t>& m) {
  uint8_t d[32];
  GOSTR3411_2012_256(m.data(), m.size(), d);
  return ToHex(d, sizeof d);
}

std::string Hash512(const std::vector<uint8_t>& m) {
  uint8_t d[64];
  GOSTR3411_2012_512(m.data(), m.size(), d);
  return ToHex(d, sizeof d);
}

struct KnownAnswer {
  const char* name;
  const char* message;  // hex, in buffer order
  const char* digest256;
  const char* digest512;
};

// RFC 6986 writes its example messages and digests as numbers, most significant
// byte first. Our hash reads the buffer and writes the digest in that same
// order, so the RFC's hex strings are used here exactly as printed (M1 is the
// ASCII text "2109876543...210", the RFC's number read from the left). A
// library that reads memory least significant byte first would need the RFC's
// strings reversed on both sides: for it, M1 is "0123456789...012".
const KnownAnswer kRfc6986[] = {
    {"empty", "", "bbe19c8d2025d99f943a932a0b365a822aa36a4c479d22cc02c8973e219a533f",
     "8a1a1c4cbf909f8ecb81cd1b5c713abad26a4cac2a5fda3ce86e352855712f36"
     "a7f0be98eb6cf51553b507b73a87e97946aebc29859255049f86aa09a25d948e"},
    {"M1",
     "32313039383736353433323130393837363534333231303938373635343332"
     "3130393837363534333231303938373635343332313039383736353433323130",
     "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d",
     "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
     "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b"},
    {"M2",
     "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2f120fff0eeec20f120faf2fee5"
     "e2202ce8f6f3ede220e8e6eee1e8f0f2d1202ce8f0f2e5e220e5d1",
     "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d",
     "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f03"
     "7613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996fcabf2622e6881e"},
};

}  // namespace

TEST(GostHash, Rfc6986Examples) {
  for (const auto& v : kRfc6986) {
    SCOPED_TRACE(v.name);
    auto m = FromHex(v.message);
    EXPECT_EQ(Hash256(m), v.digest256);
    EXPECT_EQ(Hash512(m), v.digest512);
  }
}

// Messages of many lengths (one to several blocks, all-0xFF blocks whose sum
// carries through every word) against digests made by an independent
// implementation; tests/crypto/py/streebog_vectors.py wrote the file.
TEST(GostHash, IndependentVectors) {
  std::ifstream in(std::string(VANTRO_SOURCE_DIR) + "/tests/crypto/vectors/streebog.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string msg, d256, d512;
    ASSERT_TRUE(fields >> msg >> d256 >> d512) << line;
    auto m = msg == "-" ? std::vector<uint8_t>{} : FromHex(msg);
    SCOPED_TRACE("length " + std::to_string(m.size()));
    EXPECT_EQ(Hash256(m), d256);
    EXPECT_EQ(Hash512(m), d512);
    lines++;
  }
  EXPECT_GT(lines, 0);
}
