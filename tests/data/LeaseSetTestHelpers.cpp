/*
 * Builds signed lease set records byte by byte and has a Python reader decode them, so tests can
 * compare the router's parsing with an independent one. WriteLS1 and WriteLS2 append the fields in
 * wire order and sign what they have written. ReadWithPython sends the records as hex and returns
 * one JSON tree for each. AtNetworkSecond shifts the clock for tests that depend on the exact
 * second.
 */
#include "LeaseSetTestHelpers.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "DataTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"

namespace lstest {

namespace {

void Append(Bytes& out, const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }

// Writes the lowest n bytes of value, highest first: 0x0102 with n = 2 shifts by 8 and then by 0,
// giving 01 02. Any higher bytes are dropped.
void AppendBE(Bytes& out, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(value >> (8 * (n - 1 - i))));
}

Bytes IdentityBytes(const i2p::data::IdentityEx& identity) {
  Bytes out(identity.GetFullLen());
  identity.ToBuffer(out.data(), out.size());
  return out;
}

}  // namespace

i2p::data::IdentHash Gateway(uint8_t seed) {
  i2p::data::IdentHash h;
  h.Fill(seed);
  return h;
}

// A null encryptionKey fills the 256-byte key field with 0x42 bytes; otherwise the pointer must
// lead to 256 readable bytes.
Bytes WriteLS1(const i2p::data::PrivateKeys& keys, const std::vector<LeaseSpec>& leases,
               const uint8_t* encryptionKey) {
  auto identity = keys.GetPublic();
  Bytes out = IdentityBytes(*identity);
  if (encryptionKey)
    Append(out, encryptionKey, 256);
  else
    out.resize(out.size() + 256, 0x42);
  out.resize(out.size() + identity->GetSigningPublicKeyLen(), 0);
  out.push_back(static_cast<uint8_t>(leases.size()));
  for (const auto& l : leases) {
    Append(out, Gateway(l.gatewaySeed), 32);
    AppendBE(out, l.tunnelID, 4);
    AppendBE(out, l.endDate, 8);
  }
  // The length is taken before the buffer grows, so the signature covers everything but itself and
  // lands right behind the signed bytes.
  size_t signedLen = out.size();
  out.resize(signedLen + keys.GetSignatureLen());
  keys.Sign(out.data(), static_cast<int>(signedLen), out.data() + signedLen);
  return out;
}

Bytes WriteLS2(const i2p::data::PrivateKeys& keys, const LS2Spec& spec) {
  // The store type goes first because the signature covers it; it is cut off again once the record
  // is signed.
  Bytes out{spec.storeType};
  Bytes identity = IdentityBytes(*keys.GetPublic());
  Append(out, identity.data(), identity.size());
  AppendBE(out, spec.published, 4);
  AppendBE(out, spec.expires, 2);
  uint16_t flags = spec.flags;
  // Bit 0 announces the offline signature block appended below, so the flag and the block must
  // depend on the same condition.
  if (keys.IsOfflineSignature()) flags |= 0x0001;
  AppendBE(out, flags, 2);
  if (keys.IsOfflineSignature())
    Append(out, keys.GetOfflineSignature().data(), keys.GetOfflineSignature().size());
  AppendBE(out, 0, 2);  // properties
  out.push_back(static_cast<uint8_t>(spec.keys.size()));
  for (const auto& k : spec.keys) {
    AppendBE(out, k.type, 2);
    AppendBE(out, k.key.size(), 2);
    Append(out, k.key.data(), k.key.size());
  }
  out.push_back(static_cast<uint8_t>(spec.leases.size()));
  for (const auto& l : spec.leases) {
    Append(out, Gateway(l.gatewaySeed), 32);
    AppendBE(out, l.tunnelID, 4);
    AppendBE(out, l.endDate, 4);
  }
  size_t signedLen = out.size();
  out.resize(signedLen + keys.GetSignatureLen());
  keys.Sign(out.data(), static_cast<int>(signedLen), out.data() + signedLen);
  return Bytes(out.begin() + 1, out.end());  // the store type is not part of the record
}

// Sets ok only when every request has a reading. A missing python3 or Python module sets skipped
// instead, so the caller can tell an unsuitable machine from a real failure; error holds the
// reason in both cases.
PyReadings ReadWithPython(const std::vector<PyRequest>& requests) {
  PyReadings res;
  std::string python = datatest::FindProgram("python3");
  if (python.empty()) {
    res.skipped = true;
    res.error = "python3 is not installed";
    return res;
  }
  // The reader's own command line, once per request, in one process.
  static const char* driver =
      "import shlex, sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import leaseset\n"
      "for request in sys.argv[2:]:\n"
      "    leaseset.main(shlex.split(request))\n"
      "    sys.stdout.flush()\n";
  // After -c, argv[1] is the script folder and each later argument is one whole request, which the
  // driver splits by shell rules. An argument containing spaces would therefore need quoting.
  std::vector<std::string> cmd{python, "-c", driver, testutil::SourceDir() + "/tests/data/py"};
  for (const auto& r : requests) {
    std::string line = "read " + r.kind + " " + datatest::ToHex(r.record);
    for (const auto& a : r.args) line += " " + a;
    cmd.push_back(line);
  }
  auto run = testutil::RunProcess(cmd, std::chrono::seconds(60));
  if (!run.exited || run.status != 0) {
    if (run.err.find("ModuleNotFoundError") != std::string::npos) {
      res.skipped = true;
      res.error = "python3 lacks a module the reader needs: " + run.err;
    } else {
      res.error = "leaseset.py failed: " + run.err;
    }
    return res;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    Tree t;
    try {
      std::istringstream in(line);
      boost::property_tree::read_json(in, t);
    } catch (const std::exception& e) {
      res.error = std::string("leaseset.py output is not JSON: ") + e.what();
      return res;
    }
    res.trees.push_back(t);
  }
  // Readings are matched to requests by position, so a differing count makes the whole result
  // unusable.
  if (res.trees.size() != requests.size()) {
    res.error = "leaseset.py gave " + std::to_string(res.trees.size()) + " readings for " +
                std::to_string(requests.size()) + " records";
    return res;
  }
  res.ok = true;
  return res;
}

// Sets the offset so that network time reads the wanted second: for 1000 at local time 1600 it is
// -600. If the local second changes while body runs, the result is discarded through clear, when
// given, and body runs again, up to five times. The body must therefore be repeatable, and the
// offset stays in force after the return.
bool AtNetworkSecond(uint64_t second, const std::function<void()>& body,
                     const std::function<void()>& clear) {
  for (int attempt = 0; attempt < 5; attempt++) {
    uint64_t local = i2p::util::GetLocalSecondsSinceEpoch();
    i2p::util::SetTimeOffset(static_cast<int64_t>(second) - static_cast<int64_t>(local));
    body();
    if (i2p::util::GetLocalSecondsSinceEpoch() == local) return true;
    if (clear) clear();
  }
  return false;
}

}  // namespace lstest
