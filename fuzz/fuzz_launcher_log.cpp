// The launcher's name-log reader, canonical encoder and verification on
// arbitrary bytes: a row that reads yields a canonical text that is valid
// UTF-8 with nothing raw that the rules escape, and that reads back to the
// same entry whenever its values were valid UTF-8; the hosts.txt of any log
// holds only well-formed lines.

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "FuzzCommon.h"
#include "launcher/CertKey.h"
#include "launcher/LogRow.h"
#include "launcher/NameLog.h"

namespace {

using namespace quillgate;

// Any RSA key will do: the signatures of fuzzed rows never verify, but every
// step before the last runs.
EVP_PKEY* Key() {
  static PublicKey key = [] {
    std::ifstream in(VANTRO_SOURCE_DIR "/tests/netdb/certs/signer.crt");
    std::stringstream s;
    s << in.rdbuf();
    std::string error;
    return PublicKeyFromPem(s.str(), error);
  }();
  FUZZ_CHECK(key);
  return key.get();
}

bool ValidUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceAt(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void CheckCanonical(const DomainLogEntry& e) {
  const std::string text = CanonicalEntryJSON(e);
  FUZZ_CHECK(ValidUTF8(text));
  for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos);
  DomainLogRow again;
  FUZZ_CHECK(ReadDomainLogRow("{\"entry\": " + text + "}", again));
  if (ValidUTF8(e.destination) && ValidUTF8(e.domain) && ValidUTF8(e.ownerIdent) && ValidUTF8(e.prevHash) &&
      ValidUTF8(e.timestamp)) {
    FUZZ_CHECK(again.entry.destination == e.destination && again.entry.domain == e.domain &&
               again.entry.ownerIdent == e.ownerIdent && again.entry.prevHash == e.prevHash &&
               again.entry.timestamp == e.timestamp);
    FUZZ_CHECK(CanonicalEntryJSON(again.entry) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DomainLogRow row;
  if (ReadDomainLogRow(text, row)) CheckCanonical(row.entry);
  for (std::string_view piece : LogPieces(text)) {
    FUZZ_CHECK(!TrimSpace(piece).empty() && piece.find('\n') == std::string_view::npos);
    DomainLogRow r;
    if (ReadDomainLogRow(piece, r)) CheckCanonical(r.entry);
  }
  (void)VerifyDomainLog(text, Key());
  std::string signature;
  if (DecodeBase64(text, signature)) FUZZ_CHECK(signature.size() <= size * 3 / 4);

  const std::string hosts = HostsFromLog(text);
  std::istringstream lines(hosts);
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    FUZZ_CHECK(line.find('\r') == std::string::npos && line.find('#') == std::string::npos);
    // a reader splitting at the first "=" gets the name back, once only
    // (destinations keep their base64 padding)
    const size_t equals = line.find('=');
    FUZZ_CHECK(equals != std::string::npos);
    FUZZ_CHECK(names.insert(line.substr(0, equals)).second);
  }
  FUZZ_CHECK(hosts.empty() || hosts.back() == '\n');
  return 0;
}
