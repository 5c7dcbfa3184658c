#ifndef LAUNCHER_LOG_ROW_H
#define LAUNCHER_LOG_ROW_H

// One row of the operator's signed name log (a line of domain_log.jsonl) and
// the canonical text of its entry, the bytes that are hashed and signed. Pure
// functions over bytes, apart from the download and the files, so that the
// fuzz target drives exactly what the launcher runs.
//
// Values are kept as the bytes the row carries: a byte that is not UTF-8
// stays as it is, and the canonical text writes it as \ufffd, so the hash
// does not depend on how a reader would have repaired it.

#include <string>
#include <string_view>

namespace quillgate {

struct DomainLogEntry {
  std::string destination, domain, ownerIdent, prevHash, timestamp;
};

struct DomainLogRow {
  DomainLogEntry entry;
  std::string entryHash, prevHash, signature;
};

// Reads one line as a row. Keys match exactly or without regard to letter
// case, unknown keys are skipped, a missing member or a null leaves the
// member as it was (empty in a fresh row); a value of another type than
// the member's, invalid JSON or anything but white space after the object
// makes the row unreadable (false).
bool ReadDomainLogRow(std::string_view line, DomainLogRow& row);

// {"destination": "...", "domain": "...", "owner_ident": "...", "prev_hash": "...", "timestamp": "..."}
// with the values escaped as AppendJSONString does.
std::string CanonicalEntryJSON(const DomainLogEntry& e);

// A JSON string literal: \" \\ \b \f \n \r \t, \u00xx for the other bytes
// below 0x20 and for < > &, \u2028 and \u2029, \ufffd for each byte that is
// not part of valid UTF-8; everything else as its bytes.
void AppendJSONString(std::string& out, std::string_view value);

// The length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the
// byte there starts none (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). cp receives the character.
size_t UTF8SequenceAt(std::string_view s, size_t i, char32_t& cp);

}  // namespace quillgate

#endif
