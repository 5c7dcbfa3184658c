/*
 * Reads one JSON line of the name log into a DomainLogRow and writes an entry back as the exact
 * text that gets hashed. ReadDomainLogRow runs a RowParser, whose methods share one cursor, m_Pos;
 * the callbacks given to Object pick by key the string that receives each value.
 * CanonicalEntryJSON goes the other way through AppendJSONString. Both directions decode with
 * UTF8SequenceAt: KeyMatches to compare keys, the writer to tell characters from stray bytes.
 */
#include "launcher/LogRow.h"

#include <cstdint>
#include <vector>

namespace quillgate {

namespace {

// Deeper nesting in a skipped value makes the row unreadable.
constexpr size_t MAX_NESTING = 10000;

// Packs six bits into each continuation byte: U+20AC becomes E2 82 AC. cp must not be a surrogate,
// which UnicodeEscape sees to before it calls.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Keys of the row are ASCII lower case; a key matches one when they are
// equal under Unicode simple case folding, under which only the long s
// (U+017F) and the Kelvin sign (U+212A) fold onto ASCII letters from outside.
bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char32_t cp;
    size_t n = UTF8SequenceAt(key, i, cp);
    if (n == 0) return false;
    i += n;
    if (cp == static_cast<unsigned char>(want)) continue;
    // The letter test keeps "_" out of the case shift, which would otherwise let "?" (0x3F) stand
    // for "_" (0x5F).
    if (want >= 'a' && want <= 'z' && cp == static_cast<char32_t>(want - 'a' + 'A')) continue;
    if ((want == 's' && cp == 0x17F) || (want == 'k' && cp == 0x212A)) continue;
    return false;
  }
  // Bytes left over mean a longer key, so "entry_hash" does not pass for "entry".
  return i == key.size();
}

class RowParser {
 public:
  explicit RowParser(std::string_view s) : m_S(s) {}

  bool Row(DomainLogRow& row) {
    SkipSpace();
    if (!Object([&](std::string_view key) { return RowMember(key, row); })) return false;
    SkipSpace();
    return m_Pos == m_S.size();
  }

 private:
  enum class Kind { String, Object, Other };

  // A repeated key is read again into the same row: the later string wins, and a second "entry"
  // object overwrites just the members it names.
  bool RowMember(std::string_view key, DomainLogRow& row) {
    if (KeyMatches(key, "entry")) {
      if (Peek() == '{')
        return Object([&](std::string_view k) { return EntryMember(k, row.entry); });
      return Null();
    }
    if (KeyMatches(key, "entry_hash")) return StringOrNull(row.entryHash);
    if (KeyMatches(key, "prev_hash")) return StringOrNull(row.prevHash);
    if (KeyMatches(key, "signature")) return StringOrNull(row.signature);
    return SkipValue();
  }

  bool EntryMember(std::string_view key, DomainLogEntry& e) {
    if (KeyMatches(key, "destination")) return StringOrNull(e.destination);
    if (KeyMatches(key, "domain")) return StringOrNull(e.domain);
    if (KeyMatches(key, "owner_ident")) return StringOrNull(e.ownerIdent);
    if (KeyMatches(key, "prev_hash")) return StringOrNull(e.prevHash);
    if (KeyMatches(key, "timestamp")) return StringOrNull(e.timestamp);
    return SkipValue();
  }

  // The NUL returned at the end looks the same as a NUL byte in the line; AtEnd tells them apart.
  char Peek() const { return m_Pos < m_S.size() ? m_S[m_Pos] : '\0'; }
  bool AtEnd() const { return m_Pos >= m_S.size(); }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) m_Pos++;
  }

  bool Consume(char c) {
    if (Peek() != c || AtEnd()) return false;
    m_Pos++;
    return true;
  }

  // An object whose member values member() reads, positioned at each value.
  template <class F>
  bool Object(F member) {
    // member() must leave the cursor just past its value, since a comma or the closing brace is
    // looked for next. A comma leads back to String, so a trailing comma fails.
    if (!Consume('{')) return false;
    SkipSpace();
    if (Consume('}')) return true;
    for (;;) {
      std::string key;
      SkipSpace();
      if (!String(&key)) return false;
      SkipSpace();
      if (!Consume(':')) return false;
      SkipSpace();
      if (!member(key)) return false;
      SkipSpace();
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  // A string keeps the new value; null leaves the old one.
  bool StringOrNull(std::string& out) {
    if (Peek() != '"') return Null();
    // Read into a local first, so that a string broken halfway leaves out untouched.
    std::string value;
    if (!String(&value)) return false;
    out = std::move(value);
    return true;
  }

  bool Null() { return Literal("null"); }

  bool Literal(std::string_view word) {
    // substr clips at the end of the line, so a cut-off word compares unequal. What follows the
    // word is left to the caller: in "nullx" the x fails where a comma or bracket is due.
    if (m_S.substr(m_Pos, word.size()) != word) return false;
    m_Pos += word.size();
    return true;
  }

  bool Hex4(uint32_t& v) {
    if (m_Pos + 4 > m_S.size()) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      char c = m_S[m_Pos++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // \uXXXX after the backslash and the u: a surrogate pair is one
  // character, a lone surrogate becomes U+FFFD.
  bool UnicodeEscape(std::string* out) {
    uint32_t v;
    if (!Hex4(v)) return false;
    char32_t cp = v;
    if (v >= 0xD800 && v < 0xDC00 && m_S.substr(m_Pos, 2) == "\\u") {
      size_t save = m_Pos;
      m_Pos += 2;
      uint32_t low;
      if (!Hex4(low)) return false;
      if (low >= 0xDC00 && low < 0xE000)
        cp = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      else
        m_Pos = save;  // the next escape stands on its own
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    if (out) AppendUTF8(*out, cp);
    return true;
  }

  // A string literal; its value goes to out when out is set.
  bool String(std::string* out) {
    // Bytes from 0x80 up are copied without a UTF-8 check, so an invalid byte survives here until
    // AppendJSONString replaces it. With a null out the literal is checked and nothing is kept.
    if (!Consume('"')) return false;
    for (;;) {
      if (AtEnd()) return false;
      unsigned char c = static_cast<unsigned char>(m_S[m_Pos++]);
      if (c == '"') return true;
      // c has to be unsigned: as a signed char, bytes from 0x80 up would be negative and rejected
      // as control characters.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (AtEnd()) return false;
      char e = m_S[m_Pos++];
      char plain;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          if (!UnicodeEscape(out)) return false;
          continue;
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  bool Digits() {
    size_t start = m_Pos;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') m_Pos++;
    return m_Pos > start;
  }

  // Stops at the first character that cannot continue the number. "01" ends after the 0, and the
  // caller then fails on the 1.
  bool Number() {
    Consume('-');
    if (Consume('0')) {
      // no leading zeros
    } else if (Peek() >= '1' && Peek() <= '9') {
      Digits();
    } else {
      return false;
    }
    if (Consume('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      m_Pos++;
      if (!Consume('+')) Consume('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // At the end of the line Peek gives NUL, which falls through to Number and fails there.
  bool Scalar() {
    switch (Peek()) {
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  // Any JSON value, checked and dropped; containers are tracked on a stack
  // of their own, so that nesting costs no recursion.
  bool SkipValue() {
    // Holds the closing bracket each open container waits for, so its size is the depth. In
    // [1,{"a":2}] the 1 ends and the comma loops, "{" pushes its brace and reads the key, and
    // after the 2 both brackets pop and the empty stack ends the value.
    std::vector<char> open;
    for (;;) {
      SkipSpace();
      bool ended;
      if (Consume('{')) {
        SkipSpace();
        ended = Consume('}');
        if (!ended) {
          open.push_back('}');
          // The loop expects the cursor at a value, so an object's key and colon are read before
          // going round.
          if (!MemberKey()) return false;
        }
      } else if (Consume('[')) {
        SkipSpace();
        ended = Consume(']');
        if (!ended) open.push_back(']');
      } else {
        if (!Scalar()) return false;
        ended = true;
      }
      // 10000 open containers still pass; the next one fails.
      if (open.size() > MAX_NESTING) return false;
      // After a value: close what ends here, then find where the next begins.
      while (ended) {
        // The comma or brace after the outermost value stays unread, for Object to handle.
        if (open.empty()) return true;
        SkipSpace();
        if (Consume(open.back())) {
          open.pop_back();
          continue;
        }
        if (!Consume(',')) return false;
        // In an array the value follows the comma directly, so [1,] fails in Scalar on the
        // bracket.
        if (open.back() == '}' && !MemberKey()) return false;
        ended = false;
      }
    }
  }

  bool MemberKey() {
    SkipSpace();
    if (!String(nullptr)) return false;
    SkipSpace();
    return Consume(':');
  }

  // A view: the line must outlive the parser.
  std::string_view m_S;
  // Stays at or below m_S.size(), which substr needs in order not to throw.
  size_t m_Pos = 0;
};

// Lower case matters: these digits enter the hashed text.
const char HEX[] = "0123456789abcdef";

}  // namespace

// i must be below s.size(), as the first byte is read unchecked. cp is not written when the result
// is 0.
size_t UTF8SequenceAt(std::string_view s, size_t i, char32_t& cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    // The bound is tested before the byte is read, so a sequence cut off by the end of s gives 0.
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(i);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // C0 and C1 could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(i + 1)) return 0;
    cp = ((b & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // E0 80 80 would be an overlong NUL and ED A0 80 the surrogate U+D800, so the second byte's
    // range narrows for these two.
    unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2)) return 0;
    cp = ((b & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 90 80 80 is U+10000, the first character that needs four bytes, and F4 8F BF BF is
    // U+10FFFF, the last one there is.
    unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return 0;
    cp = ((b & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// Parses into a fresh row: a failed line leaves the caller's row as it was, and a successful one
// replaces it whole, with missing members empty.
bool ReadDomainLogRow(std::string_view line, DomainLogRow& row) {
  DomainLogRow parsed;
  if (!RowParser(line).Row(parsed)) return false;
  row = std::move(parsed);
  return true;
}

void AppendJSONString(std::string& out, std::string_view value) {
  out += '"';
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = UTF8SequenceAt(value, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else {
        if (cp == 0x2028 || cp == 0x2029)
          out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        else
          out.append(value.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The member order, the space after each comma and colon, and the escapes are all part of what
// VerifyDomainLog hashes and checks the signature over; changing one byte makes existing rows
// fail.
std::string CanonicalEntryJSON(const DomainLogEntry& e) {
  const std::pair<const char*, const std::string*> members[] = {{"destination", &e.destination},
                                                                {"domain", &e.domain},
                                                                {"owner_ident", &e.ownerIdent},
                                                                {"prev_hash", &e.prevHash},
                                                                {"timestamp", &e.timestamp}};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += key;
    out += "\": ";
    AppendJSONString(out, *value);
  }
  out += '}';
  return out;
}

}  // namespace quillgate
