#ifndef LAUNCHER_NAME_LOG_H
#define LAUNCHER_NAME_LOG_H

// The whole name log: the rows' verification against the operator's key and
// the address-book import file made from a stored log. No files and no
// network here (Sync does both).

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillgate {

constexpr char ZERO_HASH[] = "0000000000000000000000000000000000000000000000000000000000000000";

// Unicode white space at both ends removed.
std::string_view TrimSpace(std::string_view s);

// The body trimmed and cut at every line feed, without the pieces that are
// empty or white space only; the pieces themselves are not trimmed.
std::vector<std::string_view> LogPieces(std::string_view body);

// SHA-256 in lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);

// Standard base64 with its padding; false on any other form.
bool DecodeBase64(std::string_view text, std::string& out);

// RSASSA-PKCS1-v1_5 with SHA-256.
bool VerifyRSASignature(EVP_PKEY* key, std::string_view data, std::string_view signature);

// True when every row reads, hashes to its "entry_hash", links to the one
// before it (outer and signed "prev_hash" both; 64 zeros before the first)
// and carries a valid signature of its canonical text by key. A body with
// no row passes.
bool VerifyDomainLog(std::string_view body, EVP_PKEY* key);

// The hosts.txt made from a stored log: "name=destination\n" per name, the
// later row of a name winning; unreadable rows are skipped, and so are names
// that hold CR, LF, "=" or "#" and destinations that hold CR, LF or "#",
// which would break the file's lines. Rows are not verified again here.
std::string HostsFromLog(std::string_view log);

}  // namespace quillgate

#endif
