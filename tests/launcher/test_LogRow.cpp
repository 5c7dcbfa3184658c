// Reading a row of the name log and writing an entry's canonical text,
// against texts worked out by hand from the log's rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/LogRow.h"
#include "launcher/NameLog.h"

namespace {

using quillgate::DomainLogEntry;
using quillgate::DomainLogRow;

// The three expected values default to empty, and an accepted line is checked against all of them.
// A case that names only a domain therefore also demands that entryHash and signature stay empty.
// For a refused line they go unused.
struct ReadCase {
  const char* what;
  std::string line;
  bool readable;
  std::string domain = "", entryHash = "", signature = "";
};

// Each case gives the reader one line and compares the verdict and three members of the row. A
// number or boolean is refused for a known member but skipped under an unknown key, so the same
// value can make one line unreadable and leave another fine.
TEST(LogRowReader, CasesAndTypes) {
  const std::vector<ReadCase> cases = {
      {"plain", R"({"entry":{"domain":"a.i2p"},"entry_hash":"h","signature":"s"})", true, "a.i2p", "h", "s"},
      {"white space around, carriage return at the end", " \t{\"entry\": {\"domain\": \"a.i2p\"}}\r", true, "a.i2p"},
      {"keys in other letter case", R"({"ENTRY":{"DoMaIn":"a.i2p"},"Entry_Hash":"h","SIGNATURE":"s"})", true,
       "a.i2p", "h", "s"},
      {"a long s and a Kelvin sign fold too", "{\"\xC5\xBFignature\":\"s\",\"entry\":{\"domain\":\"x\"}}", true, "x", "",
       "s"},
      {"a near miss is an unknown key", R"({"entry":{"domains":"a.i2p"},"entryhash":"h"})", true},
      {"null leaves the member empty", R"({"entry":null,"entry_hash":null,"signature":"s"})", true, "", "", "s"},
      {"null after a value keeps the value", R"({"entry_hash":"h","ENTRY_HASH":null})", true, "", "h"},
      {"the later of two values wins", R"({"entry_hash":"h1","Entry_hash":"h2"})", true, "", "h2"},
      {"two entry objects are merged",
       R"({"entry":{"domain":"a.i2p"},"entry":{"destination":"D"}})", true, "a.i2p"},
      {"unknown keys of any type", R"({"x":[1,-2.5e+3,{"y":[true,false,null]}],"entry":{"z":{}},"w":""})", true},
      {"escapes", R"({"entry":{"domain":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"}})", true,
       "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80"},
      {"a lone surrogate becomes U+FFFD", R"({"entry":{"domain":"a\ud800b"}})", true, "a\xEF\xBF\xBD" "b"},
      {"bytes that are not UTF-8 are kept", "{\"entry\":{\"domain\":\"a\xFF\xE2\x82z\"}}", true, "a\xFF\xE2\x82z"},
      {"empty object", "{}", true},
      {"a number", R"({"entry":{"timestamp":1700000000}})", false},
      {"a boolean", R"({"signature":true})", false},
      {"an array for the entry", R"({"entry":["a"]})", false},
      {"a string for the entry", R"({"entry":"a"})", false},
      {"trailing garbage", R"({"entry":{}} x)", false},
      {"two objects", R"({} {})", false},
      {"an array", R"([{"entry":{}}])", false},
      {"null row", "null", false},
      {"a raw control byte in a string", "{\"signature\":\"a\x01\"}", false},
      {"an unknown escape", R"({"signature":"\x41"})", false},
      {"a short \\u", R"({"signature":"\u12"})", false},
      {"a trailing comma", R"({"signature":"s",})", false},
      {"a leading zero in a skipped number", R"({"n":01})", false},
      {"unterminated", R"({"signature":"s")", false},
      {"a form feed is no JSON white space", "\f{}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // A new row for each case, so that no value from an earlier line can stand in for one the
    // reader failed to set.
    DomainLogRow row;
    EXPECT_EQ(quillgate::ReadDomainLogRow(c.line, row), c.readable) << c.what;
    // After a refusal only the verdict counts; what the row then holds is left open.
    if (!c.readable) continue;
    EXPECT_EQ(row.entry.domain, c.domain) << c.what;
    EXPECT_EQ(row.entryHash, c.entryHash) << c.what;
    EXPECT_EQ(row.signature, c.signature) << c.what;
  }
}

// prev_hash occurs at two depths: the outer p belongs to the row, the inner q to the entry, and
// neither may overwrite the other. Domain and owner come from the first entry object and the rest
// from the second, so the second must add to the first and not replace it.
TEST(LogRowReader, MergedEntryAndAllMembers) {
  DomainLogRow row;
  ASSERT_TRUE(quillgate::ReadDomainLogRow(
      R"({"prev_hash":"p","entry":{"domain":"a.i2p","owner_ident":"o"},"entry":{"destination":"D","prev_hash":"q","timestamp":"t"}})",
      row));
  EXPECT_EQ(row.prevHash, "p");
  EXPECT_EQ(row.entry.domain, "a.i2p");
  EXPECT_EQ(row.entry.destination, "D");
  EXPECT_EQ(row.entry.ownerIdent, "o");
  EXPECT_EQ(row.entry.prevHash, "q");
  EXPECT_EQ(row.entry.timestamp, "t");
}

// The nested arrays sit under an unknown key, so this exercises the skipping of values. The exact
// limit is not fixed here: 500 levels must pass and 200000 must be refused without exhausting the
// stack.
TEST(LogRowReader, DeepNestingIsBoundedNotRecursive) {
  DomainLogRow row;
  const size_t deep = 200000;
  // Every bracket is closed, so the text is well formed and only its depth can be the reason for
  // the refusal.
  EXPECT_FALSE(quillgate::ReadDomainLogRow("{\"x\":" + std::string(deep, '[') + std::string(deep, ']') + "}", row));
  EXPECT_TRUE(quillgate::ReadDomainLogRow("{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}", row));
}

// The text is compared byte for byte: keys in alphabetical order, one space after each colon and
// comma, and all five members present even when empty.
TEST(CanonicalEntry, KnownTexts) {
  // The members are filled by position: destination, domain, owner, previous hash, timestamp.
  // Reordering them in DomainLogEntry would put these values under the wrong keys.
  DomainLogEntry e{"AAAA~-", "x.i2p", "owner", std::string(64, '0'), "2025-01-01T00:00:00Z"};
  EXPECT_EQ(quillgate::CanonicalEntryJSON(e),
            "{\"destination\": \"AAAA~-\", \"domain\": \"x.i2p\", \"owner_ident\": \"owner\", \"prev_hash\": \"" +
                std::string(64, '0') + "\", \"timestamp\": \"2025-01-01T00:00:00Z\"}");
  EXPECT_EQ(quillgate::CanonicalEntryJSON({}),
            R"({"destination": "", "domain": "", "owner_ident": "", "prev_hash": "", "timestamp": ""})");
}

TEST(CanonicalEntry, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // their neighbours stay
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // every byte outside valid UTF-8 on its own: a lone byte, a cut
      // sequence, an overlong form, an encoded surrogate, beyond U+10FFFF
      {"\xFF", R"("\ufffd")"},
      {"\xE2\x82" "z", R"("\ufffd\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD itself is copied
  };
  for (const auto& [value, text] : cases) {
    // AppendJSONString adds to what is there, so it starts from an empty string to make the
    // comparison cover its output alone.
    std::string out;
    quillgate::AppendJSONString(out, value);
    EXPECT_EQ(out, text);
  }
}

// White space here includes Unicode's, so trimming has to recognise whole UTF-8 sequences and must
// not cut into one.
TEST(NameLogText, TrimSpaceAndPieces) {
  EXPECT_EQ(quillgate::TrimSpace(" \t\r\n\v\f x \xC2\xA0\xE2\x80\xA8\xE3\x80\x80"), "x");
  // U+0085 in front and U+200A behind are both removed, while the space inside stays. The literal
  // is split because the a would otherwise be read as part of the hex escape.
  EXPECT_EQ(quillgate::TrimSpace("\xC2\x85" "a b" "\xE2\x80\x8A"), "a b");
  EXPECT_EQ(quillgate::TrimSpace("\xFF "), "\xFF");  // not UTF-8: not white space
  EXPECT_EQ(quillgate::TrimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B");  // a zero width space is none
  // White space at the two ends of the whole text goes, which is why the first piece is x without
  // its space. Inside, only line feeds separate, and pieces that are blank, such as a lone
  // carriage return, are dropped.
  const auto pieces = quillgate::LogPieces("\n x\n a\r\n\r\n \t\nb\n\xC2\xA0\n");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "x");
  EXPECT_EQ(pieces[1], " a\r");  // the pieces themselves are not trimmed
  EXPECT_EQ(pieces[2], "b");
  EXPECT_TRUE(quillgate::LogPieces(" \r\n\t\n").empty());
}

TEST(NameLogText, Base64WithPaddingOnly) {
  std::string out;
  EXPECT_TRUE(quillgate::DecodeBase64("", out));
  // Q is 16, or 010000; two of them give 01000001 and four spare zero bits, which is the letter A.
  EXPECT_TRUE(quillgate::DecodeBase64("QQ==", out));
  EXPECT_EQ(out, "A");
  // The same string is passed again and must hold AB, not AAB: a decode replaces the earlier
  // result.
  EXPECT_TRUE(quillgate::DecodeBase64("QUI=", out));
  EXPECT_EQ(out, "AB");
  EXPECT_TRUE(quillgate::DecodeBase64("+/+/", out));
  EXPECT_EQ(out, "\xFB\xFF\xBF");
  // In turn: padding missing or of the wrong length, text after the padding, the URL alphabet,
  // white space, and padding with too little or misplaced data.
  for (const char* bad : {"QQ", "QUI", "QQ=", "Q===", "QQ==QQ==", "-_-_", "QQ= =", "QQ\n==", "====", "Q=Q="})
    EXPECT_FALSE(quillgate::DecodeBase64(bad, out)) << bad;
}

TEST(NameLogText, HostsLeaveOutWhatBreaksALine) {
  const std::string log =
      R"({"entry":{"domain":"a.i2p","destination":"A"}})" "\n"
      R"({"entry":{"domain":"b=c.i2p","destination":"B"}})" "\n"
      R"({"entry":{"domain":"c.i2p","destination":"C#x"}})" "\n"
      R"({"entry":{"domain":"d\r.i2p","destination":"D"}})" "\n"
      R"({"entry":{"domain":"e.i2p","destination":"E\nF"}})" "\n"
      R"({"entry":{"domain":"a.i2p","destination":"A2=="}})" "\n"
      "not a row\n";
  // "=" pads a base64 destination; the reader splits at the first one
  EXPECT_EQ(quillgate::HostsFromLog(log), "a.i2p=A2==\n");
}

}  // namespace
