// Header protection against an independent reading in Python
// (tests/transport/py/ssu2_header.py, `cryptography`): for every packet type
// with the keys its row names, the Python side unmasks what we mask and we
// unmask what it masks, byte for byte; nonces and connection IDs agree too.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/PyRunner.h"
#include "crypto/HKDF.h"
#include "support/SSU2SessionTestHelpers.h"
#include "transport/ssu2/SSU2Header.h"

namespace {

using namespace i2p::transport;
using testutil::FromHex;
using testutil::ToHex;
using Bytes = std::vector<uint8_t>;
namespace pt = boost::property_tree;

constexpr char kScript[] = "transport/py/ssu2_header.py";

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

const Bytes kIntro = Pattern(32, 1), kCK = Pattern(32, 2), kDataKey = Pattern(64, 3);

struct Row {
  SSU2MessageType type;
  size_t extLen;
};
const Row kRows[] = {{eSSU2SessionRequest, 48}, {eSSU2SessionCreated, 48}, {eSSU2SessionConfirmed, 0},
                     {eSSU2Data, 0},           {eSSU2PeerTest, 16},      {eSSU2Retry, 16},
                     {eSSU2TokenRequest, 16},  {eSSU2HolePunch, 16}};

// k2 of a row, as our handshake and data phase take it.
Bytes K2(SSU2MessageType type) {
  Bytes k2(32);
  switch (type) {
    case eSSU2SessionCreated:
      i2p::crypto::HKDF(kCK.data(), nullptr, 0, "SessCreateHeader", k2.data(), 32);
      return k2;
    case eSSU2SessionConfirmed:
      i2p::crypto::HKDF(kCK.data(), nullptr, 0, "SessionConfirmed", k2.data(), 32);
      return k2;
    case eSSU2Data:
      return Bytes(kDataKey.begin() + 32, kDataKey.end());
    default:
      return kIntro;
  }
}

// A finished datagram of the row's type in the clear: header, extension,
// then ciphertext standing in for the payload.
Bytes ClearDatagram(const Row& row) {
  SSU2Header h;
  h.SetConnID(0x1122334455667788ULL + row.type);
  h.SetPacketNum(258 + row.type);
  h.SetType(row.type);
  h.buf[13] = row.type == eSSU2SessionConfirmed ? 0x01 : 2;
  h.buf[14] = row.type == eSSU2Data || row.type == eSSU2SessionConfirmed ? 0 : 2;
  Bytes d(h.buf, h.buf + 16);
  Bytes rest = Pattern(row.extLen + 48, static_cast<uint8_t>(0x40 + row.type));
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// Our protection: word 1, word 2, then the extension through the context
// that sessions share. The masks read only the datagram's tail, so the same
// steps also take the protection off.
Bytes Mask(const Row& row, Bytes d) {
  ssu2session::TestHost host;
  const Bytes k2 = K2(row.type);
  SSU2Header h;
  std::copy(d.begin(), d.begin() + 16, h.buf);
  MaskHeader(h, kIntro.data(), k2.data(), d.data() + d.size());
  std::copy(h.buf, h.buf + 16, d.begin());
  if (row.extLen) host.ChaCha20(d.data() + 16, row.extLen, k2.data(), SSU2_ZERO_NONCE, d.data() + 16);
  return d;
}

std::string Request(const std::string& cmd, const Row& row, const Bytes& datagram) {
  std::ostringstream s;
  s << "{\"cmd\": \"" << cmd << "\", \"type\": " << static_cast<int>(row.type) << ", \"intro\": \"" << ToHex(kIntro)
    << "\", \"ck\": \"" << ToHex(kCK) << "\", \"data_key\": \"" << ToHex(kDataKey) << "\", \"datagram\": \""
    << ToHex(datagram) << "\"}";
  return s.str();
}

pt::ptree Parse(const std::string& line) {
  pt::ptree t;
  std::istringstream in(line);
  pt::read_json(in, t);
  return t;
}

TEST(SSU2HeaderPython, EveryRowOfTheKeyTableMatchesBothWays) {
  std::vector<std::string> requests;
  std::vector<Bytes> clear, ours;
  for (const auto& row : kRows) {
    clear.push_back(ClearDatagram(row));
    ours.push_back(Mask(row, clear.back()));
    requests.push_back(Request("unmask", row, ours.back()));
    requests.push_back(Request("mask", row, clear.back()));
  }
  auto res = testutil::RunPythonScript(kScript, requests, true);
  ASSERT_PY_OK(res);
  ASSERT_EQ(res.lines.size(), requests.size());
  for (size_t i = 0; i < std::size(kRows); i++) {
    const auto& row = kRows[i];
    SCOPED_TRACE(static_cast<int>(row.type));
    // Python unmasks ours
    auto unmasked = Parse(res.lines[2 * i]);
    EXPECT_EQ(unmasked.get<std::string>("datagram"), ToHex(clear[i]));
    EXPECT_EQ(unmasked.get<int>("header.type"), row.type);
    EXPECT_EQ(unmasked.get<std::string>("header.dest_id"), std::to_string(0x1122334455667788ULL + row.type));
    // ours matches Python's mask, and we unmask Python's
    auto masked = FromHex(Parse(res.lines[2 * i + 1]).get<std::string>("datagram"));
    EXPECT_EQ(ToHex(masked), ToHex(ours[i]));
    EXPECT_EQ(ToHex(Mask(row, masked)), ToHex(clear[i]));
    EXPECT_EQ(ReadDestConnID(masked.data(), masked.size(), kIntro.data()), 0x1122334455667788ULL + row.type);
  }
}

TEST(SSU2HeaderPython, NoncesAndMasksAgree) {
  std::vector<std::string> requests = {"{\"cmd\": \"nonce\", \"n\": 1}", "{\"cmd\": \"nonce\", \"n\": 258}"};
  const Bytes nonce = Pattern(12, 9);
  requests.push_back("{\"cmd\": \"header_mask\", \"key\": \"" + ToHex(kIntro) + "\", \"nonce\": \"" + ToHex(nonce) +
                     "\"}");
  auto res = testutil::RunPythonScript(kScript, requests, true);
  ASSERT_PY_OK(res);
  ASSERT_EQ(res.lines.size(), 3u);
  uint8_t ours[12];
  CreateNonce(1, ours);
  EXPECT_EQ(Parse(res.lines[0]).get<std::string>("nonce"), ToHex(ours, 12));
  CreateNonce(258, ours);
  EXPECT_EQ(Parse(res.lines[1]).get<std::string>("nonce"), ToHex(ours, 12));
  const uint64_t mask = CreateHeaderMask(kIntro.data(), nonce.data());
  EXPECT_EQ(Parse(res.lines[2]).get<std::string>("mask"), ToHex(reinterpret_cast<const uint8_t*>(&mask), 8));
}

}  // namespace
