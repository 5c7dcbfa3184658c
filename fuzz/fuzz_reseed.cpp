#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "FuzzCommon.h"
#include "netdb/ReseedSU3.h"
#include "netdb/ReseedZIP.h"

namespace {

using namespace i2p::data;

// What reaches the database: bounded entries with bounded names. Every
// other entry is refused so that the count is checked too.
struct Handler {
  int calls = 0, taken = 0;
  bool operator()(const std::string& name, const uint8_t*, size_t len) {
    FUZZ_CHECK(name.size() <= ZIP_MAX_FILE_NAME_LENGTH);
    FUZZ_CHECK(len <= ZIP_MAX_ENTRY_LENGTH);
    bool take = (calls++ % 2) == 0;
    if (take) taken++;
    return take;
  }
};

void ReadZIP(std::istream& s, uint64_t length) {
  Handler h;
  int n = ReadZIPEntries(s, length, std::ref(h));
  FUZZ_CHECK(n == h.taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream s(input);
    ReadZIP(s, size);
  }
  std::istringstream s(input);
  SU3Header header;
  if (!ReadSU3Header(s, header)) return 0;
  FUZZ_CHECK(header.fileType == SU3_FILE_TYPE_ZIP);
  FUZZ_CHECK(header.contentType == SU3_CONTENT_TYPE_RESEED_DATA);
  FUZZ_CHECK(header.version.size() == header.versionLength);
  FUZZ_CHECK(header.signerId.size() == header.signerIdLength);
  // A key for whatever signer the bundle names, so the check runs to the end.
  ReseedSigningKeys keys;
  Tag<SU3_RSA_MODULUS_LENGTH> modulus;
  modulus.Fill(0xC5);
  keys[header.signerId] = modulus;
  VerifySU3Signature(s, header, keys);
  FUZZ_CHECK(s.good() && s.tellg() == header.contentStart);
  ReadZIP(s, header.contentLength);
  return 0;
}
